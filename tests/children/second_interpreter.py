"""After a first attempt in this interpreter, a second interpreter that shares
the GIL gets the interpreter-change error.

argv: full module name, first attempt, host module, a name exec imports from it.
"""

import _imp
import _interpreters
import importlib
import sys

from common import Boom, Request, extension_file, stub_module

full_name, first_attempt, host_module, host_name = sys.argv[1:]

if first_attempt == "import succeeded":
    importlib.import_module(full_name)
elif first_attempt == "exec failed":
    stub_module(host_module)
    try:
        importlib.import_module(full_name)
    except ImportError:
        pass
    else:
        raise AssertionError("import succeeded without " + host_name)
    del sys.modules[host_module]
elif first_attempt == "create failed":
    class LoaderRaises(Request):
        @property
        def loader(self):
            raise Boom()

    try:
        _imp.create_dynamic(LoaderRaises(full_name, extension_file(full_name)))
    except Boom:
        pass
    else:
        raise AssertionError("create ignored an attribute that raised")
else:
    raise AssertionError(first_attempt)

interp = _interpreters.create(_interpreters.new_config("legacy"))
try:
    info = _interpreters.exec(interp, f"import {full_name}")
finally:
    _interpreters.destroy(interp)
assert info is not None, "the second interpreter loaded the module"
assert info.type.__name__ == "ImportError", info
assert info.msg == (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
), info.msg
