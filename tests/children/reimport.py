"""An import after deleting the module from sys.modules gives the held module, namespace unchanged."""

import importlib
import sys

full_name = sys.argv[1]
first = importlib.import_module(full_name)
marker = object()
first.rebound = marker
first.__test__ = marker
del sys.modules[full_name]
second = importlib.import_module(full_name)
assert second is first
assert sys.modules[full_name] is first
assert second.rebound is marker and second.__test__ is marker
