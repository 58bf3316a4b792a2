"""Inputs just outside the guard of each shortcut that the builder and its
helpers take, against the Python reference or the general call: the same
result (values, types, key order), exception, traceback lines and log of
what is done to the inputs.

Each case sits on the wrong side of one guard: an int or str subclass with
operations of its own, a list or tuple subclass with its own iteration, a
container changed under the walk, a core id one past a bound, a callable of
the neighbouring calling convention, an object without the usual lookup slot.
"""

import builtins
import gc
import json
import os
import weakref

import pytest

from guard_inputs import (
    METH_FASTCALL, METH_O, LoudInt, LoudList, LoudStr, LoudTuple, Vanishing, class_without_lookup_slot, copy_of,
    edge_of_the_stack, general, result_with_error, slotless_maker,
)
from support import LOG, SHORTCUTS, SOURCES, Fake, describe, functions_of, outcome, reference, run_child
from tessilon.analysis import multicore
from tessilon.domain.enums import MemoryRegionCategory as Cat

BUILD = multicore.build_multicore_summary
REFERENCE = reference("tessilon.analysis.multicore")
OWN = {name: getattr(multicore, name) for name in functions_of(multicore.__name__)}


class LoudMember:
    """A category member with its own ==, logged."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        LOG.append(f"member {self.name} == {type(other).__name__}")
        return other is self

    __hash__ = object.__hash__


LOUD_CATEGORIES = type("Categories", (), {m.name: LoudMember(m.name) for m in Cat})


def section(i, name, size=4, execution=None, load=None):
    return Fake(LOG, f"s{i}", name=name, size=size, execution_region=execution, load_region=load)


def symbol(i, section_name, size=2, object_file=None):
    return Fake(LOG, f"y{i}", section_name=section_name, object_file=object_file, name=f"f{i}", size=size)


def model_of(assignments, sections=(), symbols=(), regions=(("a", Cat.FLASH), ("b", Cat.RAM)), walk=list):
    return Fake(LOG, "model", core_assignments=assignments,
                memory_regions=walk(Fake(LOG, f"r{i}", name=n, category=c) for i, (n, c) in enumerate(regions)),
                sections=walk(sections), symbols=walk(symbols))


# case: a function of no arguments giving (model, inference table), called
# once for each side, so that each side has inputs of its own. A name the
# table lacks infers no core.
CASES = {
    # --- per-core totals and the membership test: exact ints within 64 bits only
    "int subclass core id from the assignments": lambda: (
        model_of({"a": LoudInt(0), "b": 1}, [section(0, ".t", 4, "a"), section(1, ".d", 6, "b")],
                 [symbol(0, ".t"), symbol(1, ".d")]), {}),
    "int subclass core id from the inference": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "x"), section(1, ".d", 6, "a")], [symbol(0, ".t")]),
        {".t": LoudInt(1)}),
    "int subclass core id not among the cores": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "x")]), {".t": LoudInt(7)}),
    "bool core ids": lambda: (
        model_of({"a": True, "b": 2}, [section(0, ".t", 4, "a"), section(1, ".d", 6, "x")], [symbol(0, ".d")]),
        {".d": 1}),
    "int subclass section sizes": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", LoudInt(5), "a"), section(1, ".d", LoudInt(-3), "b"),
                                     section(2, ".e", 2, "a")]), {}),
    "bool section size": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", True, "a"), section(1, ".d", 3, "a")]), {}),
    "int subclass symbol sizes": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a")], [symbol(0, ".t", LoudInt(4)), symbol(1, ".t", 1)]),
        {}),
    "symbol sizes past 64 bits": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a"), section(1, ".d", 4, "b")],
                 [symbol(0, ".t", 2**63), symbol(1, ".t", 1), symbol(2, ".d", -(2**63) - 1),
                  symbol(3, ".d", 2**64 + 5)]), {}),
    "symbol sizes whose sum passes 64 bits": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a")],
                 [symbol(0, ".t", 2**63 - 1), symbol(1, ".t", 1), symbol(2, ".t", 2)]), {}),
    "section sizes whose sum passes 64 bits": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 2**63 - 2, "a"), section(1, ".d", 5, "a")]), {}),
    "core ids 64 and past it against small cores": lambda: (
        model_of({"a": 0, "b": 1}, [section(i, f".s{i}", 2, "x") for i in range(5)],
                 [symbol(0, ".s0"), symbol(1, ".s4")]),
        {".s0": 64, ".s1": 65, ".s2": 128, ".s3": -1, ".s4": 1}),
    "negative core ids against small cores": lambda: (
        model_of({"a": 0, "b": 63}, [section(i, f".s{i}", 2, "x") for i in range(3)]),
        {".s0": -1, ".s1": -64, ".s2": 63}),
    "core 64 among the cores": lambda: (
        model_of({"a": 1, "b": 64}, [section(0, ".t", 2, "b"), section(1, ".d", 3, "x"), section(2, ".e", 3, "x")]),
        {".d": 0, ".e": 64}),
    "a core id that is no member among large cores": lambda: (
        model_of({"a": 0, "b": 100}, [section(i, f".s{i}", 2, "x") for i in range(4)]),
        {".s0": 5, ".s1": 100, ".s2": 99, ".s3": 0}),
    "cores past the direct table of totals": lambda: (
        model_of({"a": 15, "b": 16, "c": -1}, [section(0, ".t", 2, "a"), section(1, ".d", 3, "b"),
                                               section(2, ".e", 4, "c"), section(3, ".f", 5, "b")]), {}),
    # --- walking exact lists and tuples by index
    "list subclasses with their own iteration": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a"), section(1, ".d", 6, "b")],
                 [symbol(0, ".t"), symbol(1, ".d")], walk=LoudList), {}),
    "tuple subclasses with their own iteration": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a"), section(1, ".d", 6, "b")],
                 [symbol(0, ".t"), symbol(1, ".d")], walk=LoudTuple), {}),
    # --- the inline truth test: None, bools, exact ints and exact strs only
    "int subclass region with its own truth": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, LoudInt(0, truth=True), "a"),
                                     section(1, ".d", 4, LoudInt(3, truth=False), "b")]), {".t": 1}),
    "str subclass region with its own length": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, LoudStr(""), "a"), section(1, ".d", 4, "x", LoudStr("b"))]),
        {}),
    "int subclass inference answer with its own truth": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a")],
                 [symbol(0, None, 2, "o0"), symbol(1, None, 2, "o1")]),
        {"o0": LoudInt(0, truth=True), "o1": LoudInt(1, truth=False), "f1": 0}),
    # --- `key in d` plus `d[key]` as one lookup: exact-str keys of the builder's own dicts only
    "str subclass region names": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, LoudStr("a")), section(1, ".d", 4, "x", LoudStr("b"))]),
        {}),
    "str subclass section names of symbols": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a")], [symbol(0, LoudStr(".t")), symbol(1, LoudStr(""))]),
        {}),
    "empty region name among the assignments": lambda: (
        model_of({"": 0, "a": 1}, [section(0, ".t", 4, "", "a"), section(1, ".d", 4, "", ""),
                                    section(2, ".e", 4, "a", "")], [symbol(0, ""), symbol(1, ".t")]), {}),
    "str subclass key among the assignments": lambda: (
        model_of({"a": 0, LoudStr("b"): 1}, [section(0, ".t", 4, "b"), section(1, ".d", 4, "x", "b")],
                 [symbol(0, ".t")]), {}),
    # --- `==` by identity only when both types keep the default comparison
    "category members with their own ==": lambda: (
        model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a"), section(1, ".d", 4, "b")],
                 regions=[("a", object()), ("b", LOUD_CATEGORIES.RAM)]), {}),
}

# The category class a case compares against, where it is not the enumeration.
CATEGORIES = {"category members with their own ==": LOUD_CATEGORIES}


def run(module, case, monkeypatch):
    """The outcome of `module`'s builder (the native module or its reference) on
    inputs of its own, with the case's categories and inference bound on it."""
    LOG.clear()
    model, table = CASES[case]()

    def infer(text):
        LOG.append(f"infer {text!r}")
        return table.get(text) if type(text) is str else None

    monkeypatch.setattr(module, "MemoryRegionCategory", CATEGORIES.get(case, Cat))
    monkeypatch.setattr(module, "infer_core_from_text", infer)
    return outcome(module.build_multicore_summary, model, describe=describe), list(LOG)


@pytest.mark.parametrize("case", CASES)
def test_builder_outside_each_guard_does_what_the_reference_does(monkeypatch, case):
    assert run(multicore, case, monkeypatch) == run(REFERENCE, case, monkeypatch)


# --- A key put into one of the builder's own dicts while it runs: a helper
# bound in the module's place adds it, then hands over. The builder's own
# helpers must then look keys up as Python does.


def adding(key_of, inner):
    """A replacement for one of the module's helpers that first adds a key to
    the map it is given, then runs `inner` (the module's own, or the reference's)."""
    def replacement(*args):
        if "added" not in LOG:
            LOG.append("added")
            args[3][key_of()] = 1
        return inner(*args)
    return replacement


REFERENCE_HELPERS = {name: getattr(REFERENCE, name) for name in ["_section_core_id", "_symbol_core_id"]}


@pytest.mark.parametrize("key", ["str subclass", "exact str"])
@pytest.mark.parametrize("helper", sorted(REFERENCE_HELPERS))
def test_key_added_to_a_working_map_is_looked_up_as_python_looks_it_up(monkeypatch, helper, key):
    key_of = (lambda: LoudStr(".x")) if key == "str subclass" else (lambda: ".x")

    def side(own):
        LOG.clear()
        monkeypatch.setattr(multicore, helper, adding(key_of, OWN[helper] if own else REFERENCE_HELPERS[helper]))
        model = model_of({"a": 0, "b": 1}, [section(0, ".t", 4, "a"), section(1, ".u", 2, ".x")],
                         [symbol(0, ".t"), symbol(1, ".x")])
        return outcome(BUILD, model, describe=describe), list(LOG)

    assert side(own=True) == side(own=False)


# --- The watch on the builder's own dicts ends with its call: the
# region_to_core it hands out is a plain dict from then on.


def test_finished_summary_map_given_a_str_subclass_key_is_looked_up_as_python_does():
    (line,) = run_child("finished_summary_map.py").stdout.splitlines()
    native, python = json.loads(line)
    assert native == python == [1, ["'c' == 'c'", "'c' == 'c'"]]


# --- The current item of an exact list is held while the body runs.


def test_item_taken_out_of_the_list_by_the_body_lives_until_its_step_ends(monkeypatch):
    monkeypatch.setattr(multicore, "infer_core_from_text", lambda text: None)
    sections = []
    sections.append(Vanishing(sections, name=".t", execution_region="a", load_region=None, size=4))
    model = Fake(LOG, "model", core_assignments={"a": 0, "b": 1}, memory_regions=[], sections=sections,
                 symbols=[])
    result = BUILD(model)
    gc.collect()
    steps = LOG[LOG.index("model.sections") + 1:]
    assert steps[:2] == ["emptied", "read name"]
    # every read of the item comes before its end, which comes once, and the walk ends with it
    assert steps.count("freed") == 1 and all(step.startswith("read ") for step in steps[1:steps.index("freed")])
    assert steps[steps.index("freed") + 1:] == ["model.symbols"]
    assert result["section_counts_by_core"] == {0: 1}


# --- Who is called straight from the argument vector, whose body runs in
# place: a name bound to a neighbour of the module's own function or of a
# plain-vector C function gives what the general call of that object gives.

NEIGHBOURS = {
    # (helper name, the object bound in its place)
    "one-argument C function given four": ("_section_core_id", lambda: len),
    "one-argument C function as the symbol helper": ("_symbol_core_id", lambda: [].append),
    "no-argument C function given one": ("infer_core_from_text", lambda: [].copy),
    "tuple-of-arguments C function": ("infer_core_from_text", lambda: vars),
    "vector-with-keywords C function": ("infer_core_from_text", lambda: sorted),
    "vector C function": ("infer_core_from_text", lambda: {"x": 1}.get),
    "vector C function as the map sorter": ("_sorted_int_map", lambda: {}.get),
    "one-argument C function as the map sorter": ("_sorted_int_map", lambda: len),
    "copy of the module's own helper": ("_section_core_id", lambda: copy_of(OWN["_section_core_id"])),
    "copy of the module's own sorter": ("_sorted_int_map", lambda: copy_of(OWN["_sorted_int_map"])),
    "own function of another arity": ("infer_core_from_text", lambda: OWN["_section_core_id"]),
    "own builder as the inference": ("infer_core_from_text", lambda: BUILD),
    "one-argument C function returning a result with an exception set": (
        "infer_core_from_text", lambda: result_with_error(METH_O)),
    "vector C function returning a result with an exception set": (
        "infer_core_from_text", lambda: result_with_error(METH_FASTCALL)),
    "one-argument C function with an exception set, as the helper": (
        "_section_core_id", lambda: result_with_error(METH_O)),
}

NEIGHBOUR_MODEL = model_of({"a": 0, "b": 1}, [section(0, "x", 4, "a"), section(1, ".d", 2, "q")], [symbol(0, "x")])


@pytest.mark.parametrize("case", NEIGHBOURS)
def test_neighbour_of_a_direct_callee_gives_what_its_general_call_gives(monkeypatch, case):
    name, make = NEIGHBOURS[case]
    fn = make()
    if fn is None:
        pytest.skip("the interpreter's test module is missing")
    monkeypatch.setattr(multicore, name, fn)
    direct = outcome(BUILD, NEIGHBOUR_MODEL, describe=describe)
    monkeypatch.setattr(multicore, name, general(fn))
    assert direct == outcome(BUILD, NEIGHBOUR_MODEL, describe=describe)


def test_result_with_an_exception_set_is_the_system_error_of_the_general_call(monkeypatch):
    fn = result_with_error(METH_O)
    if fn is None:
        pytest.skip("the interpreter's test module is missing")
    monkeypatch.setattr(multicore, "infer_core_from_text", fn)
    assert outcome(OWN["_section_core_id"], "x", None, None, {}) == (
        "raised", SystemError, f"{fn!r} returned a result with an exception set",
        [(SOURCES[multicore.__name__], f"{multicore.__name__}._section_core_id", 114)], (ValueError, ""))


# --- A type without the attribute-lookup slot is read through the general lookup.


def slotless_model():
    """A model whose every object has a type without tp_getattro: its reads,
    logged, go through the type's other lookup slot."""
    make = slotless_maker(LOG)
    regions = [make("r0", name="a", category=Cat.FLASH)]
    sections = [make("s0", name=".t", execution_region="a", load_region=None, size=4),
                make("s1", name=".d", execution_region=None, load_region="b", size=2)]
    symbols = [make("y0", section_name=".t", object_file=None, name="f", size=1)]
    return make("model", core_assignments={"a": 0, "b": 1}, memory_regions=regions, sections=sections,
                symbols=symbols)


def test_type_without_a_lookup_slot_is_read_as_python_reads_it(monkeypatch):
    def run(module):
        LOG.clear()
        monkeypatch.setattr(module, "infer_core_from_text", lambda text: None)
        return outcome(module.build_multicore_summary, slotless_model(), describe=describe), list(LOG)

    native = run(multicore)
    assert native[0][0] == "result"
    assert native == run(REFERENCE)


def test_type_without_any_lookup_slot_fails_as_python_fails():
    cls = class_without_lookup_slot()

    def failure(read, obj):
        with pytest.raises(AttributeError) as raised:
            read(obj)
        return raised.value.args, raised.value.name, raised.value.obj is obj

    obj = cls()
    assert failure(BUILD, obj) == failure(lambda o: o.core_assignments, obj)


# --- Without a free dict-watcher id the builder's own dicts are never str-key dicts.


def test_builder_without_a_free_dict_watcher_looks_keys_up_as_python_does():
    (line,) = run_child("builder_without_watchers.py").stdout.splitlines()
    native, python = json.loads(line)
    assert native == python


# --- The lookup's cache holds its answer only while the dict does.


class Inference:
    def __call__(self, text):
        return "old"


@pytest.mark.parametrize("holder", ["namespace", "builtins"])
def test_rebound_global_goes_when_its_dict_lets_go_of_it(monkeypatch, holder):
    old = Inference()
    gone = weakref.ref(old)
    if holder == "builtins":
        monkeypatch.delattr(multicore, "infer_core_from_text")
    target = builtins if holder == "builtins" else multicore
    monkeypatch.setattr(target, "infer_core_from_text", old, raising=False)
    del old
    assert [OWN["_section_core_id"]("x", None, None, {}) for _ in range(2)] == ["old", "old"]
    # Not through monkeypatch, which would keep the old object to restore it.
    setattr(target, "infer_core_from_text", lambda text: "new")
    assert gone() is None
    assert OWN["_section_core_id"]("x", None, None, {}) == "new"


# --- Other native code takes the dict watch away: lookups answer live objects.


@pytest.mark.parametrize("how", ["watcher cleared", "namespace unwatched", "builtins unwatched"])
@pytest.mark.parametrize("old", ["freed", "kept"])
def test_lookup_after_the_watch_is_taken_away_answers_a_live_object(how, old):
    # Under the sanitizer every object is its own allocation, so that a read
    # of a freed one is caught.
    env = {"PYTHONMALLOC": "malloc"} if os.environ.get("TESSILON_SANITIZED") else None
    (line,) = run_child("watch_taken_away.py", how, old, env=env).stdout.splitlines()
    before, after, *deleted = json.loads(line)
    assert before == "old"
    # The old object, which only the module's cache would still hold, is let
    # go of; one that is still held elsewhere may be answered until then.
    assert after in (["new"] if old == "freed" else ["old", "new"])
    assert deleted == ["name 'infer_core_from_text' is not defined"] * 2


def test_builder_whose_watcher_id_is_cleared_while_it_runs_answers_as_python():
    (line,) = run_child("watch_taken_away.py", "watcher cleared", "during a build").stdout.splitlines()
    assert json.loads(line) == [True, True]


# --- A non-str key in the builtins dict keeps every lookup through it uncached.


class CollidingKey:
    """A key that hashes like the inference's name; each comparison is logged."""

    def __hash__(self):
        return hash("infer_core_from_text")

    def __eq__(self, other):
        LOG.append("compared")
        return self is other


def test_non_str_key_in_the_builtins_is_compared_at_every_lookup_after_a_rescan(monkeypatch):
    infer = multicore.infer_core_from_text
    monkeypatch.delattr(multicore, "infer_core_from_text")
    key = CollidingKey()
    try:
        vars(builtins)[key] = None
        # The name goes in after the key, so each lookup of it meets the key first.
        vars(builtins)["infer_core_from_text"] = lambda text: infer(text)
        # A removal makes the next lookup scan both dicts again.
        vars(builtins)["spare"] = 1
        del vars(builtins)["spare"]
        # How often one plain lookup of the name meets the key: once or more,
        # as the probe sequence of the dict's hashing goes.
        LOG.clear()
        vars(builtins).get("infer_core_from_text")
        per_lookup = len(LOG)
        LOG.clear()
        results = [OWN["_section_core_id"]("core1_x", None, None, {}) for _ in range(3)]
        compared = list(LOG)
    finally:
        vars(builtins).pop("infer_core_from_text", None)
        vars(builtins).pop(key, None)
    assert results == [1, 1, 1]
    assert per_lookup >= 1 and compared == ["compared"] * (3 * per_lookup)


def test_non_str_key_in_the_builtins_at_load_keeps_lookups_uncached():
    run_child("builtins_key_at_load.py")


# --- Recursion at the edge of the stack: a direct call refuses at the same
# edge, with the same exception and traceback, as the general call.


# target: the entries of the refused call. "own-function" is the module's own
# function bound as the inference; from the builder, its own helper.
EDGE_ENTRIES = {"c-function-one-argument": [["_section_core_id", 114]],
                "c-function-vector": [["_section_core_id", 114]],
                "own-function": [["_section_core_id", 114]],
                "own-function-from-the-builder": [["build_multicore_summary", 48]]}


@pytest.mark.parametrize("interpreter", ["release", "debug"])
@pytest.mark.parametrize("target", EDGE_ENTRIES)
def test_direct_call_at_the_edge_of_the_stack_raises_as_the_general_call(target, interpreter):
    if target == "own-function-from-the-builder":
        # Its model leaves the helper's call the only one that checks the
        # stack, which holds only where the builder's comparisons of category
        # members are shortcuts, and not under the debug interpreter, whose
        # sort checks each comparison with one that checks the stack.
        if not SHORTCUTS or interpreter == "debug":
            pytest.skip("needs the shortcuts and the release interpreter")
    shortcut, general_call = edge_of_the_stack(target, interpreter)
    assert general_call["at_edge"] == [
        "raised", "RecursionError", "Stack overflow (used N kB) while calling a Python object",
        EDGE_ENTRIES[target]]
    assert shortcut == general_call
    assert shortcut["calls_at_edge"] == 0
