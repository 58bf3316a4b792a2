"""An isolated interpreter turns the module away before its create runs."""

import importlib
import sys
from concurrent import interpreters

full_name = sys.argv[1]
interp = interpreters.create()
try:
    interp.exec(f"import {full_name}")
except interpreters.ExecutionFailed as exc:
    info = exc.excinfo
else:
    raise AssertionError("an isolated interpreter loaded the module")
finally:
    interp.close()
assert info.type.__name__ == "ImportError", info
assert "Interpreter change detected" not in info.msg, info.msg
assert "does not support loading in subinterpreters" in info.msg, info.msg
# Create never ran there, so this interpreter is the first to load it.
importlib.import_module(full_name)
