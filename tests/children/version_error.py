"""With warnings as errors, the version mismatch fails the import, with no
entry; once the filter allows it, the import succeeds."""

import importlib
import sys
import warnings

from common import failure, native_entries

full_name = sys.argv[1]
exc = failure(RuntimeWarning, importlib.import_module, full_name)
assert str(exc) == (
    f"compile time Python version 3.13 of module '{full_name}' does not match runtime version 3.14"
), str(exc)
assert native_entries(exc) == [], native_entries(exc)
assert full_name not in sys.modules
warnings.simplefilter("ignore", RuntimeWarning)
module = importlib.import_module(full_name)
assert isinstance(module.__test__, dict)
