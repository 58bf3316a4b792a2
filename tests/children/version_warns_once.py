"""A build claiming another interpreter version warns once per module: not
again on a second import after deleting it, nor on a reload.

argv: the directory the claiming build is installed in, then the full module names.
"""

import importlib
import sys
import warnings

site, names = sys.argv[1], sys.argv[2:]


def mismatch(full_name):
    return f"compile time Python version 3.13 of module '{full_name}' does not match runtime version 3.14"


with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for name in names:
        module = importlib.import_module(name)
        assert module.__file__.startswith(site), module.__file__
        del sys.modules[name]
        assert importlib.import_module(name) is module
        importlib.reload(module)
got = [(w.category, str(w.message)) for w in caught]
assert got == [(RuntimeWarning, mismatch(name)) for name in names], got
