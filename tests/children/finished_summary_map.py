"""The watch on the builder's own dicts ends with its call: the region_to_core
of a finished summary, given a str-subclass key with its own ==, is looked
up by _section_core_id as Python looks it up. In a fresh interpreter, where
the builder's first call finds the str-key dicts' places free. Prints the
helper's answer and the key's comparisons, natively and in the reference, as
JSON."""

import json

from common import logging_str
from support import reference  # noqa: E402  (common puts the tests directory on the path)
import tessilon.analysis.multicore as multicore
from tessilon.toolchains.base import NormalizedBuildModel, Section

log = []
Key = logging_str(log)


def side(module):
    model = NormalizedBuildModel([], [Section(".t", 4, "a")], [], {"a": 0, "b": 1})
    region_to_core = module.build_multicore_summary(model)["region_to_core"]
    region_to_core[Key("c")] = 1
    del log[:]
    return [module._section_core_id(".t", "c", None, region_to_core), list(log)]


print(json.dumps([side(multicore), side(reference("tessilon.analysis.multicore"))]))
