"""Where the stack runs out on a call that a native body makes, once through
its shortcut and once through the general call of the same callee.

The interpreter refuses a call when the C stack is nearly used up. To reach
that edge on purpose, the call is made from a ctypes callback that receives a
struct by value: each 16 bytes more of struct put every later frame 16 bytes
deeper. The struct grows in coarse steps while the call still succeeds, then
16 bytes at a time, up to the first size at which it raises. There the
deepest check on the way raises, which is the check of the call the body
makes (the call is made below a few layers of C calls, deeper than anything
the callback machinery does). The callee's own body runs no check of its own, so the check that
raises is the shortcut's, or the general call's.

Prints one JSON line per way of calling: the outcome at the edge (exception
type, message with its stack figure masked, native traceback entries), the
callee's calls made at the edge, and the outcome far from the edge.

Usage: recursion_edge.py TARGET, one of the keys of TARGETS.
"""

import ctypes
import functools
import json
import re
import sys
import threading
import types

import tessilon.analysis.multicore as multicore
import tessilon.outputs.rowcaster as rowcaster
from common import native_entries

COARSE = 64  # struct units of 16 bytes: well under the width of the check's window


def outcome(call):
    try:
        return ["result", repr(call())]
    except Exception as exc:
        message = re.sub(r"\d+ kB", "N kB", str(exc))
        return ["raised", type(exc).__name__, message,
                [[name.rpartition(".")[2], line] for _, name, line in native_entries(exc)]]


STRUCTS = {}
# Layers of C calls between the callback and the call, so that the call lies
# deeper than anything the callback's own machinery does (a debug build's
# frames are large).
LAYERS = 8


def through_c(layers, call):
    """`call()` made below `layers` C calls of Python functions (map's next)."""
    return call() if layers == 0 else next(map(through_c, [layers - 1], [call]))


def at_depth(units, call):
    """`call()` made below a struct of 16 * (units + 1) bytes; None when the
    stack ran out before the call was even made."""
    made = STRUCTS.get(units)
    if made is None:
        big = type(f"Pad{units}", (ctypes.Structure,), {"_fields_": [("pad", ctypes.c_char * (16 * units + 16))]})
        made = STRUCTS[units] = (big, ctypes.PYFUNCTYPE(ctypes.c_int, big))
    big, prototype = made
    box = []

    def inner(_):
        box.append(outcome(lambda: through_c(LAYERS, call)))
        return 0

    prototype(inner)(big())
    return box[0] if box else None


def edge(call):
    """The smallest depth where `call` raises."""
    units = 0
    while (seen := at_depth(units + COARSE, call)) is not None and seen[0] == "result":
        units += COARSE
    while (seen := at_depth(units, call)) is not None and seen[0] == "result":
        units += 1
    assert seen is not None, "the stack ran out before the call at every depth"
    return units


def cheap_values():
    """A map for _sorted_int_map whose items() runs no Python code: tuple()."""
    return types.SimpleNamespace(items=tuple)


def section_helper(callee, argument):
    multicore.infer_core_from_text = callee
    return functools.partial(multicore._section_core_id, argument, None, None, {})


def writer(callee, argument):
    # The render and the write are types whose calls make no check: tuple(())
    # and dict((), encoding=..., newline=...).
    rowcaster.ensure_parent_dir = callee
    rowcaster.render_csv_report = tuple
    return functools.partial(rowcaster.write_csv_report, argument, ())


def builder(callee, model):
    # The builder asks `callee` for the core of its one section, which the
    # helper finds in the map; nothing else on the way checks the stack: the
    # model's reads, its items() and their sorting (a partial of tuple giving
    # two-byte bytes objects as the pairs, ordered by their own comparison),
    # the category members (plain objects, compared by identity) and the maps'
    # sorting (bound to dict) make no check. So the helper's call is what refuses.
    multicore._section_core_id = callee
    multicore._sorted_int_map = dict
    members = ["FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM"]
    multicore.MemoryRegionCategory = types.SimpleNamespace(**{member: object() for member in members})
    return functools.partial(multicore.build_multicore_summary, model)


def check_free_model():
    # Regions 0 and 1, assigned to cores 0 and 1; the section executes from 1,
    # whose category is none of the members.
    pairs = functools.partial(tuple, (bytes([1, 1]), bytes([0, 0])))
    section = types.SimpleNamespace(name=".t", execution_region=1, load_region=None, size=4)
    region = types.SimpleNamespace(name=1, category=object())
    return types.SimpleNamespace(core_assignments=types.SimpleNamespace(items=pairs), memory_regions=[region],
                                 sections=[section], symbols=[])


SET_UP = [(multicore, "infer_core_from_text"), (multicore, "_section_core_id"), (multicore, "_sorted_int_map"),
          (multicore, "MemoryRegionCategory"), (rowcaster, "ensure_parent_dir"), (rowcaster, "render_csv_report")]


# target: (how the body's call is set up, the callee, its argument, its calls so far)
def targets():
    calls = []
    table = {}
    return {
        "c-function-one-argument": (section_helper, calls.append, "x", lambda: len(calls)),
        "c-function-vector": (section_helper, table.setdefault, "x", lambda: len(table)),
        "own-function": (section_helper, multicore._sorted_int_map, cheap_values(), lambda: 0),
        "own-function-from-the-builder": (builder, multicore._section_core_id, check_free_model(), lambda: 0),
        "c-function-from-the-writer": (writer, calls.append, types.SimpleNamespace(write_text=dict),
                                       lambda: len(calls)),
    }


def main(name):
    setup, callee, argument, count = targets()[name]
    ways = {"shortcut": callee, "general": functools.partial(callee)}
    saved = [(module, name, getattr(module, name)) for module, name in SET_UP]
    for way, fn in ways.items():
        call = setup(fn, argument)
        far = outcome(call)
        for _ in range(20):  # every call site warmed up before the depth is searched
            at_depth(0, call)
        units = edge(call)
        before = count()
        at_edge = at_depth(units, call)
        print(json.dumps({"way": way, "at_edge": at_edge, "calls_at_edge": count() - before, "far": far}))
        for module, name, value in saved:
            setattr(module, name, value)


sys.unraisablehook = lambda unraisable: None  # a callback refused at the very edge says nothing
threading.stack_size(512 << 10)
finished = []


def work():
    main(sys.argv[1])
    finished.append(True)


worker = threading.Thread(target=work)
worker.start()
worker.join()
sys.exit(0 if finished else 1)
