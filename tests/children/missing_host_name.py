"""A host module without a name that exec imports fails the import with an
entry at that statement; once the name is there, an import builds a fresh module.

argv: full module name, host module, the name, the line of its statement.
"""

import importlib
import sys

from common import failure, init_entry, native_entries, stub_module

full_name, host_module, host_name, line = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
seen = []


def record_module_under_exec(name):
    seen.append(sys.modules.get(full_name))
    raise AttributeError(name)


stub = stub_module(host_module, __getattr__=record_module_under_exec)
exc = failure(ImportError, importlib.import_module, full_name)
assert str(exc) == f"cannot import name {host_name}", str(exc)
assert native_entries(exc) == [init_entry(full_name, line)], native_entries(exc)
failed = seen[0]
assert failed is not None
assert full_name not in sys.modules

value = object()
setattr(stub, host_name, value)
module = importlib.import_module(full_name)
assert module is not failed
assert getattr(module, host_name) is value
assert isinstance(module.__test__, dict)
