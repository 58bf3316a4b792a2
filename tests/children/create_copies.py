"""Create copies loader, origin, parent and search locations of the object it
is given (no importlib filling in module attributes after it).

argv: full module name, then a JSON object: "attrs", the attributes the
object has (by symbol), "expected", module attributes that must be the
objects named, "has_path".
"""

import _imp
import json
import sys

from common import Request, extension_file

full_name, case = sys.argv[1], json.loads(sys.argv[2])
short = full_name.rpartition(".")[2]
SYMBOLS = {
    "LOADER": object(), "PARENT": "some.package", "LOCATIONS": ["/nowhere"],
    "ORIGIN": extension_file(full_name), "None": None,
}
attrs = {name: SYMBOLS[symbol] for name, symbol in case["attrs"].items()}
module = _imp.create_dynamic(Request("elsewhere." + short, SYMBOLS["ORIGIN"], **attrs))
assert module.__name__ == "elsewhere." + short
assert ("__path__" in vars(module)) is case["has_path"]
for name, symbol in case["expected"].items():
    assert vars(module)[name] is SYMBOLS[symbol], name
