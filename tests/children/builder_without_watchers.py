"""With every dict-watcher id taken after the modules loaded (the module
namespaces got theirs), the builder has no str-key dicts: a key put
into one of them while it runs is compared at each lookup, as Python compares
it. Prints the outcome of the builder with its own helper and with the
reference's helper in its place, as JSON."""

import json

from common import logging_str, take_every_dict_watcher
from support import reference  # noqa: E402  (common puts the tests directory on the path)
import tessilon.analysis.multicore as multicore
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol
from tessilon.domain.enums import MemoryRegionCategory as Cat

REFERENCE = reference("tessilon.analysis.multicore")
assert take_every_dict_watcher(), "no watcher id was free after the import"

log = []
Key = logging_str(log)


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
print(json.dumps([side(own), side(REFERENCE._section_core_id)]))
