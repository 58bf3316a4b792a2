"""Other native code takes the module's dict watch away once names have been
looked up (it clears the module's watcher id, or unwatches the namespace or
the builtins dict for it); then the name is rebound and its old object let
go of. Lookups go on answering objects that are alive: the new one or, while
something else still holds it, the old one; never freed memory. Then the name
is deleted, and lookups fail. Prints the answers, before and after the
change, and after the deletion, as JSON.

argv: how the watch is taken away, a key of TAKE_AWAY; then "freed" (nothing
else holds the old object) or "kept" (the child does), or "during a build"
(the watcher id is cleared by the inference while the builder runs; prints
whether its summaries, before and after, are the reference's).
"""

import builtins
import gc
import json
import sys

import _testcapi

from common import free_dict_watcher_ids
from support import reference  # noqa: E402  (common puts the tests directory on the path)

free = free_dict_watcher_ids()
import tessilon.analysis.multicore as multicore  # noqa: E402
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol  # noqa: E402
from tessilon.domain.enums import MemoryRegionCategory as Cat  # noqa: E402

NAME = "infer_core_from_text"
how, what = sys.argv[1], sys.argv[2]


def section_core():
    return multicore._section_core_id("x", None, None, {})


section_core()
# The module's id: none in a build without shortcuts, which takes no watch.
ours = free - free_dict_watcher_ids()
TAKE_AWAY = {
    "watcher cleared": lambda watcher: _testcapi.clear_dict_watcher(watcher),
    "namespace unwatched": lambda watcher: _testcapi.unwatch_dict(watcher, vars(multicore)),
    "builtins unwatched": lambda watcher: _testcapi.unwatch_dict(watcher, vars(builtins)),
}


def take_away():
    for watcher in ours:
        TAKE_AWAY[how](watcher)


def inference(answer):
    def infer(text):
        return answer
    return infer


def rebound():
    # Found on the builtins module when the builtins dict loses the watch.
    holder = builtins if how == "builtins unwatched" else multicore
    if holder is builtins:
        delattr(multicore, NAME)
    setattr(holder, NAME, inference("old"))
    answers = [section_core()]
    take_away()
    old = getattr(holder, NAME) if what == "kept" else None
    setattr(holder, NAME, inference("new"))
    gc.collect()
    # Objects the size of the old one, made now, may take the memory it had.
    fillers = [inference("filler") for _ in range(1000)]
    answers.append(section_core())
    del old, fillers
    # The name deleted, its object goes with it: every later lookup fails.
    delattr(holder, NAME)
    for _ in range(2):
        try:
            answers.append(section_core())
        except NameError as exc:
            answers.append(str(exc))
    return answers


def model():
    return NormalizedBuildModel(
        memory_regions=[MemoryRegion("F", Cat.FLASH), MemoryRegion("R", Cat.RAM)],
        sections=[Section(".t", 4, "F"), Section("core1_x", 8, None, "R"), Section("s", 2, "X")],
        symbols=[Symbol("f", 3, ".t"), Symbol("g", 5, "s", "cpu1.o"), Symbol("h", 1, "core1_x")],
        core_assignments={"R": 1, "F": 0},
    )


def during_a_build():
    python = reference("tessilon.analysis.multicore")
    infer = multicore.infer_core_from_text

    def clearing(text):
        take_away()
        ours.clear()
        return infer(text)

    expected = python.build_multicore_summary(model())
    multicore.infer_core_from_text = clearing
    summaries = [multicore.build_multicore_summary(model())]
    multicore.infer_core_from_text = infer
    summaries.append(multicore.build_multicore_summary(model()))
    return [summary == expected for summary in summaries]


print(json.dumps(during_a_build() if what == "during a build" else rebound()))
