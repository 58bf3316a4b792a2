"""A module loaded under another name stands in sys.modules under its full
name too, unless that entry existed.

argv: full module name, "1" when the entry existed.
"""

import _imp
import sys

from common import Request, extension_file

full_name, entry_existed = sys.argv[1], sys.argv[2] == "1"
short = full_name.rpartition(".")[2]
existing = object()
if entry_existed:
    sys.modules[full_name] = existing
module = _imp.create_dynamic(Request("elsewhere." + short, extension_file(full_name)))
_imp.exec_dynamic(module)
assert module.__name__ == "elsewhere." + short
assert sys.modules[full_name] is (existing if entry_existed else module)
assert "elsewhere." + short not in sys.modules
