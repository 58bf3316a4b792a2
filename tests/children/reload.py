"""A reload runs nothing again: what exec bound stays as it is."""

import importlib
import sys

full_name = sys.argv[1]
module = importlib.import_module(full_name)
marker = object()
function = next(k for k, v in vars(module).items() if type(v).__name__ == "builtin_function_or_method")
setattr(module, function, marker)


def bound_by_exec(module):
    # Reload itself resets __loader__, __file__ and the like; leave those out.
    return {k: v for k, v in vars(module).items() if not k.startswith("__") or k in ("__test__", "__builtins__")}


before = bound_by_exec(module)
assert importlib.reload(module) is module
after = bound_by_exec(module)
assert after.keys() == before.keys()
assert all(after[k] is before[k] for k in before), (before, after)
assert getattr(module, function) is marker
