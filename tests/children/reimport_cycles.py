"""Deleting the module from sys.modules and importing it again, many times:
each create hands out a reference of its own, so the count stays exact."""

import importlib
import sys

full_name = sys.argv[1]
module = importlib.import_module(full_name)
before = sys.getrefcount(module)
counts = []
for _ in range(12):
    del sys.modules[full_name]
    assert importlib.import_module(full_name) is module
    counts.append(sys.getrefcount(module))
assert counts == [before] * len(counts), (before, counts)
