"""A non-str key in the builtins dict before the modules load: lookups that
reach the builtins stay uncached, so each one meets the key again."""

import builtins

compared = []


class CollidingKey:
    def __hash__(self):
        return hash("infer_core_from_text")

    def __eq__(self, other):
        compared.append(other)
        return self is other


vars(builtins)[CollidingKey()] = None

import tessilon.analysis.multicore as multicore  # noqa: E402

infer = multicore.infer_core_from_text
del multicore.infer_core_from_text
# The name goes in after the key, so each lookup of it meets the key first.
builtins.infer_core_from_text = lambda text: infer(text)
# How often one plain lookup of the name meets the key: once or more, as the
# probe sequence of the dict's hashing goes.
del compared[:]
vars(builtins).get("infer_core_from_text")
per_lookup = len(compared)
assert per_lookup >= 1
del compared[:]
results = [multicore._section_core_id("core1_x", None, None, {}) for _ in range(3)]
assert results == [1, 1, 1], results
assert compared == ["infer_core_from_text"] * (3 * per_lookup), compared
