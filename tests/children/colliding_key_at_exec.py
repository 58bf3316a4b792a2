"""A non-str key that hashes like a name, put into the module namespace while
exec runs: every lookup that misses the name in the namespace still compares
the key with it, as a plain dict lookup does, however often it ran before.

argv: the line of the inference in _section_core_id.
"""

import builtins
import importlib
import sys

import tessilon.toolchains.core_inference as inference
from common import SOURCES, Boom, failure, native_entries, stub_module

FULL_NAME = "tessilon.analysis.multicore"
NAME = "infer_core_from_text"


class CollidingKey:
    armed = False

    def __hash__(self):
        return hash(NAME)

    def __eq__(self, other):
        if CollidingKey.armed:
            raise Boom("__eq__")
        return self is other


def host_getattr(name):
    # Exec's from-import asks the stub for NAME: the module under exec is in
    # sys.modules by then, so the key goes in before any function ran.
    namespace = vars(sys.modules[FULL_NAME])
    if not any(isinstance(key, CollidingKey) for key in namespace):
        namespace[CollidingKey()] = None
    return getattr(inference, name)


stub_module("tessilon.toolchains.core_inference", __getattr__=host_getattr)
module = importlib.import_module(FULL_NAME)
del module.infer_core_from_text
builtins.infer_core_from_text = lambda text: 7
for _ in range(3):
    assert module._section_core_id("x", None, None, {}) == 7
CollidingKey.armed = True
exc = failure(Boom, module._section_core_id, "x", None, None, {})
assert native_entries(exc) == [
    (SOURCES[FULL_NAME], "tessilon.analysis.multicore._section_core_id", int(sys.argv[1]))
], native_entries(exc)
