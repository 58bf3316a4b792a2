"""A module that exec imports and that cannot be imported fails the import
with that very exception and an entry at the statement's line; once it can be
imported again, an import builds a fresh module.

argv: full module name, the module that cannot be imported, the line.
"""

import csv  # noqa: F401  (imports io, so that blocking io stops only exec's own import)
import importlib
import sys

from common import failure, init_entry, native_entries

full_name, blocked, line = sys.argv[1], sys.argv[2], int(sys.argv[3])
seen = []


class Blocker:
    """A finder that refuses `blocked`, noting the module under exec then."""

    def find_spec(self, name, path=None, target=None):
        if name != blocked:
            return None
        seen.append(sys.modules.get(full_name))
        raise ModuleNotFoundError(f"No module named {name!r}", name=name)


sys.modules.pop(blocked, None)
blocker = Blocker()
sys.meta_path.insert(0, blocker)
exc = failure(ModuleNotFoundError, importlib.import_module, full_name)
assert exc.name == blocked and str(exc) == f"No module named {blocked!r}", repr(exc)
assert native_entries(exc) == [init_entry(full_name, line)], native_entries(exc)
failed = seen[0]
assert failed is not None
assert full_name not in sys.modules

sys.meta_path.remove(blocker)
module = importlib.import_module(full_name)
assert module is not failed
assert blocked in sys.modules
assert isinstance(module.__test__, dict)
