"""Exec given a second module object refuses it; the first stays held."""

import _imp
import sys

from common import Request, extension_file, failure, native_entries

full_name = sys.argv[1]
short = full_name.rpartition(".")[2]
request = Request(full_name, extension_file(full_name), loader=None)
first = _imp.create_dynamic(request)
other = _imp.create_dynamic(request)
assert other is not first
_imp.exec_dynamic(first)
exc = failure(RuntimeError, _imp.exec_dynamic, other)
assert str(exc) == f"Module '{short}' has already been imported. Re-initialisation is not supported.", str(exc)
assert native_entries(exc) == [], native_entries(exc)
assert "__test__" not in vars(other)
# The first module stays the held one: create hands it out again.
assert _imp.create_dynamic(request) is first
assert sys.modules[full_name] is first
