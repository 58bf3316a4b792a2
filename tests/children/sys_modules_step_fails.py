"""Storing the module in sys.modules fails when a colliding key's == raises:
the exception leaves exec with the entry at line 1, and a later import
builds a fresh module.
"""

import _imp
import importlib
import sys

from common import Boom, Request, extension_file, failure, init_entry, native_entries

full_name = sys.argv[1]


class CollidingKey:
    """Hashes like the full module name; its == raises while armed."""

    armed = False

    def __hash__(self):
        return hash(full_name)

    def __eq__(self, other):
        if CollidingKey.armed:
            raise Boom("__eq__")
        return self is other


key = CollidingKey()
sys.modules[key] = object()
module = _imp.create_dynamic(Request(full_name, extension_file(full_name), loader=None))
CollidingKey.armed = True
try:
    exc = failure(Boom, _imp.exec_dynamic, module)
finally:
    CollidingKey.armed = False
assert native_entries(exc) == [init_entry(full_name, 1)], native_entries(exc)
assert full_name not in sys.modules

del sys.modules[key]
fresh = importlib.import_module(full_name)
assert fresh is not module
assert sys.modules[full_name] is fresh
assert isinstance(fresh.__test__, dict)
