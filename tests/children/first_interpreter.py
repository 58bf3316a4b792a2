"""The first interpreter to create the module is the one recorded, even when it is not the main one."""

import _interpreters
import importlib
import sys

from common import failure

full_name = sys.argv[1]
interp = _interpreters.create(_interpreters.new_config("legacy"))
try:
    info = _interpreters.exec(interp, f"import {full_name}")
finally:
    _interpreters.destroy(interp)
assert info is None, info
exc = failure(ImportError, importlib.import_module, full_name)
assert str(exc) == (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
), str(exc)
