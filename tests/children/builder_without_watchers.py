"""With every dict-watcher id taken after the modules loaded (the module
namespaces got theirs), the builder cannot vouch for its own dicts: a key put
into one of them while it runs is compared at each lookup, as Python compares
it. Prints the outcome of the builder with its own helper and with the
model's helper in its place, as JSON."""

import ctypes
import json

import common  # noqa: F401  (puts the tests directory on the path)
import multicore_model
import tessilon.analysis.multicore as multicore
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol
from tessilon.domain.enums import MemoryRegionCategory as Cat

Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes = [Callback]
add_watcher.restype = ctypes.c_int
callback = Callback(lambda *args: 0)
taken = []
while True:
    try:
        taken.append(add_watcher(callback))
    except RuntimeError:  # no more ids
        break
assert taken, "no watcher id was free after the import"

log = []


class Key(str):
    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        log.append(f"{str(self)!r} == {str(other)!r}")
        return str.__eq__(self, other)


def side(helper):
    del log[:]

    def replacement(*args):
        if "added" not in log:
            log.append("added")
            args[3][Key(".x")] = 1
        return helper(*args)

    multicore._section_core_id = replacement
    model = NormalizedBuildModel(
        memory_regions=[MemoryRegion("a", Cat.RAM)],
        sections=[Section(".t", 1, "a"), Section(".u", 2, ".x"), Section(".v", 3, None, ".x")],
        symbols=[Symbol("f", 1, ".t")],
        core_assignments={"a": 0, "b": 1},
    )
    result = multicore.build_multicore_summary(model)
    return [repr(result), list(log)]


own = multicore._section_core_id
print(json.dumps([side(own), side(multicore_model.traced_section_core_id)]))
