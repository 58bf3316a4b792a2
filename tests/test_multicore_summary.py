"""build_multicore_summary: the per-core summary of a normalised build model."""

import gc
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import (
    SOURCES, Boom, Fake, ItemsOf, Raise, Recorder, Staged, StagedFake, entries, native_entries, outcome, reference,
)
from tessilon.analysis import multicore
from tessilon.domain.enums import MemoryRegionCategory as Cat
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

SOURCE = SOURCES["tessilon.analysis.multicore"]
REFERENCE = reference("tessilon.analysis.multicore")
BUILDER = "build_multicore_summary"
KEYS = [
    "cores",
    "region_to_core",
    "section_counts_by_core",
    "section_bytes_by_core",
    "flash_bytes_by_core",
    "ram_bytes_by_core",
    "symbol_counts_by_core",
    "symbol_bytes_by_core",
    "unassigned_sections",
    "unassigned_symbols",
    "inference_sources",
]
CATEGORY_MEMBERS = ["FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM"]


def key_orders(value):
    """The key order of every dict in `value`, depth first."""
    if isinstance(value, dict):
        return [list(value)] + [order for item in value.values() for order in key_orders(item)]
    if isinstance(value, list):
        return [order for item in value for order in key_orders(item)]
    return []


def build_model(assignments, regions=(), sections=(), symbols=()):
    return NormalizedBuildModel(
        memory_regions=[MemoryRegion(name, category) for name, category in regions],
        sections=[Section(name, size, execution, load) for name, size, execution, load in sections],
        symbols=[Symbol(name, size, section_name, object_file) for name, size, section_name, object_file in symbols],
        core_assignments=dict(assignments),
    )


class Member:
    """A stand-in category member, equal only to itself."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Member({self.name})"


# --- Fewer than two cores -----------------------------------------------------


@pytest.mark.parametrize("assignments", [{}, {"flash0": 1, "ram0": 1}, {"ram0": None}])
def test_fewer_than_two_cores_give_none_without_reading_more(assignments):
    log = []
    model = Fake(log, "model", core_assignments=assignments)
    assert multicore.build_multicore_summary(model) is None
    assert log == ["model.core_assignments"]


# --- Read order ---------------------------------------------------------------


def test_reads_follow_the_walk_with_rereads_only_for_assigned_sections(monkeypatch):
    log = []
    members = {name: Member(name) for name in CATEGORY_MEMBERS}
    monkeypatch.setattr(multicore, "MemoryRegionCategory", Fake(log, "Cat", **members))

    def region(label, name, category):
        return Fake(log, label, name=name, category=members[category])

    def section(label, name, execution, load, size):
        return Fake(log, label, name=name, execution_region=execution, load_region=load, size=size)

    def symbol(label, name, section_name, object_file, size):
        return Fake(log, label, name=name, section_name=section_name, object_file=object_file, size=size)

    model = Fake(
        log, "model",
        core_assignments={"ram0": 0, "flash1": 1, "flash0": 0},
        memory_regions=[region("r1", "flash0", "FLASH"), region("r2", "ram0", "TCM"),
                        region("r3", "flash1", "EXTERNAL_FLASH")],
        sections=[
            section("s1", ".tcm", "ram0", "flash0", 8),  # execution region, TCM
            section("s2", ".data", None, "flash1", 4),  # load region, no category
            section("s3", ".orphan", "sram", None, 2),  # no core at all
            section("s4", ".text", "flash1", "flash1", -3),  # external flash
            section("s5", "core0_init", "nowhere", "", 16),  # the section name
        ],
        symbols=[
            symbol("y1", "a", ".tcm", "x.o", 5),  # owning section
            symbol("y2", "b", ".orphan", "lib.o", 1),  # nothing names a core
            symbol("y3", "c", None, "core1_drv.o", 0),  # the object file
        ],
    )
    result = multicore.build_multicore_summary(model)

    call_reads = ["name", "execution_region", "load_region"]

    def cat(*names):
        return [f"Cat.{name}" for name in names]

    expected = ["model.core_assignments", "model.memory_regions"]
    expected += ["r1.name", "r1.category", "r2.name", "r2.category", "r3.name", "r3.category"]
    expected += ["model.sections"]
    expected += [f"s1.{n}" for n in call_reads + ["name", "size", "execution_region"]]
    expected += cat("FLASH", "EXTERNAL_FLASH", "RAM", "TCM") + ["s1.size", "s1.execution_region"]
    expected += [f"s2.{n}" for n in call_reads + ["name", "size", "execution_region"]]
    expected += cat(*CATEGORY_MEMBERS) + ["s2.execution_region", "s2.load_region"]
    expected += [f"s3.{n}" for n in call_reads]
    expected += [f"s4.{n}" for n in call_reads + ["name", "size", "execution_region"]]
    expected += cat("FLASH", "EXTERNAL_FLASH") + ["s4.size", "s4.execution_region"]
    expected += [f"s5.{n}" for n in call_reads + ["name", "size", "execution_region"]]
    expected += cat(*CATEGORY_MEMBERS) + ["s5.execution_region", "s5.load_region"]
    expected += ["model.symbols"]
    expected += ["y1.section_name", "y1.object_file", "y1.name", "y1.size"]
    expected += ["y2.section_name", "y2.object_file", "y2.name"]
    expected += ["y3.section_name", "y3.object_file", "y3.name", "y3.size"]
    assert log == expected

    assert result == {
        "cores": [0, 1],
        "region_to_core": {"flash0": 0, "flash1": 1, "ram0": 0},
        "section_counts_by_core": {0: 2, 1: 2},
        "section_bytes_by_core": {0: 24, 1: 4},
        "flash_bytes_by_core": {1: 0},
        "ram_bytes_by_core": {0: 8},
        "symbol_counts_by_core": {0: 1, 1: 1},
        "symbol_bytes_by_core": {0: 5, 1: 0},
        "unassigned_sections": 1,
        "unassigned_symbols": 1,
        "inference_sources": ["execution-region", "load-region", "region-name", "section-name", "symbol-owner"],
    }


class Core:
    """A core id whose hashing is logged: it shows each per-core lookup and store."""

    def __init__(self, log, number):
        self.log = log
        self.number = number

    def __hash__(self):
        self.log.append(f"core{self.number}.hash")
        return self.number

    def __lt__(self, other):
        return self.number < other.number


def test_each_total_is_looked_up_before_the_size_is_read_and_stored_after():
    log = []
    c0, c1 = Core(log, 0), Core(log, 1)
    model = Fake(
        log, "model",
        core_assignments={"f": c0, "r": c1},
        memory_regions=[MemoryRegion("f", Cat.FLASH)],
        sections=[Fake(log, "s", name=".text", execution_region="f", load_region=None, size=4)],
        symbols=[Fake(log, "y", section_name=".text", object_file=None, name="main", size=2)],
    )
    result = multicore.build_multicore_summary(model)
    h0 = "core0.hash"
    assert log == [
        "model.core_assignments", h0, "core1.hash",  # the set of cores
        "model.memory_regions", "model.sections",
        "s.name", "s.execution_region", "s.load_region", h0,  # helper call, then `in cores`
        "s.name", h0, h0,  # section count: get, store
        h0, "s.size", h0,  # section bytes: get, size, store
        "s.execution_region", h0, "s.size", h0,  # flash bytes
        "s.execution_region",  # the label
        "model.symbols", "y.section_name", "y.object_file", "y.name", h0,
        h0, h0,  # symbol count
        h0, "y.size", h0,  # symbol bytes
        h0, h0, h0, h0, h0,  # the five non-empty maps, copied in key order
    ]
    assert result["flash_bytes_by_core"] == {c0: 4}


class Probe:
    """A category or member whose == is logged and answers `answer`."""

    def __init__(self, log, name, answer=NotImplemented):
        self.log, self.name, self.answer = log, name, answer

    def __eq__(self, other):
        self.log.append(f"{self.name}=={other.name}")
        return self.answer

    __hash__ = object.__hash__


def test_categories_are_compared_category_first_without_identity_shortcut(monkeypatch):
    log = []
    members = {name: Probe(log, name) for name in CATEGORY_MEMBERS}
    # a member equal to nothing, not even itself
    members["TCM"] = Probe(log, "TCM", answer=False)
    monkeypatch.setattr(multicore, "MemoryRegionCategory", type("Cat", (), members))
    model = build_model(
        {"x": 0, "y": 1}, [("x", Probe(log, "cat")), ("y", members["TCM"])],
        [(".a", 1, "x", None), (".b", 2, "y", None)],
    )
    result = multicore.build_multicore_summary(model)
    first = [entry for name in CATEGORY_MEMBERS for entry in (f"cat=={name}", f"{name}==cat")]
    assert log[:12] == first
    # TCM answers False itself, so there is no reflected call; against itself too
    assert log[12:] == [f"TCM=={name}" for name in CATEGORY_MEMBERS]
    assert result["flash_bytes_by_core"] == {} and result["ram_bytes_by_core"] == {}


# --- Helper calls -------------------------------------------------------------


def test_helpers_are_called_once_per_item_with_the_working_maps(monkeypatch):
    recorders = {}
    for name in ("_section_core_id", "_symbol_core_id", "_sorted_int_map"):
        recorders[name] = Recorder(getattr(multicore, name))
        monkeypatch.setattr(multicore, name, recorders[name])
    model = build_model(
        {"ram1": 1, "flash0": 0},
        regions=[("flash0", Cat.FLASH), ("ram1", Cat.RAM)],
        sections=[(".data", 6, "ram1", "flash0"), (".text", 10, "flash0", "flash0"),
                  (".data", 3, "flash0", None), ("core3_x", 1, None, None)],
        symbols=[("main", 4, ".text", "main.o"), ("buf", 2, ".data", None), ("lost", 1, "core3_x", "a.o")],
    )
    core_assignments = model.core_assignments
    result = multicore.build_multicore_summary(model)

    region_to_core = result["region_to_core"]
    assert region_to_core is not core_assignments and list(region_to_core) == ["flash0", "ram1"]
    section_calls = recorders["_section_core_id"].calls
    assert [call[:3] for call in section_calls] == [
        (".data", "ram1", "flash0"), (".text", "flash0", "flash0"), (".data", "flash0", None), ("core3_x", None, None)
    ]
    assert all(call[3] is region_to_core for call in section_calls)

    symbol_calls = recorders["_symbol_core_id"].calls
    assert [call[:3] for call in symbol_calls] == [(".text", "main.o", "main"), (".data", None, "buf"),
                                                   ("core3_x", "a.o", "lost")]
    (section_to_core,) = {id(call[3]): call[3] for call in symbol_calls}.values()
    assert list(section_to_core.items()) == [(".data", 1), (".text", 0)]  # the first .data keeps core 1

    # the six maps, in result order, unsorted on the way in and the helper's objects on the way out
    sorted_calls = recorders["_sorted_int_map"]
    assert [list(args[0].items()) for args in sorted_calls.calls] == [
        [(1, 1), (0, 2)], [(1, 6), (0, 13)], [(0, 13)], [(1, 6)], [(0, 1), (1, 1)], [(0, 4), (1, 2)]
    ]
    assert [id(result[key]) for key in KEYS[2:8]] == [id(value) for value in sorted_calls.results]
    assert list(result["section_bytes_by_core"].items()) == [(0, 13), (1, 6)]


class RebindsOnRead:
    """An item whose first member (a section's name, a symbol's section name)
    calls `rebind` when read; it names no core."""

    def __init__(self, rebind):
        self.rebind = rebind

    @property
    def name(self):
        self.rebind()
        return "x"

    section_name = name
    execution_region = load_region = object_file = None
    size = 1


@pytest.mark.parametrize("helper, items", [("_section_core_id", "sections"), ("_symbol_core_id", "symbols")])
def test_helper_is_resolved_before_the_items_members_are_read(monkeypatch, helper, items):
    calls = []

    def answering(label):
        def fn(*args):
            calls.append(label)
        return fn

    monkeypatch.setattr(multicore, helper, answering("old"))
    rebind = lambda: monkeypatch.setattr(multicore, helper, answering("new"))  # noqa: E731
    model = build_model({"a": 0, "b": 1})
    setattr(model, items, [RebindsOnRead(rebind), RebindsOnRead(rebind)])
    result = multicore.build_multicore_summary(model)
    # the first item's member read rebinds the name after the helper was resolved
    assert calls == ["old", "new"]
    assert result[f"unassigned_{items}"] == 2


def test_a_none_core_is_unassigned_even_when_none_is_one_of_the_cores():
    def run(module):
        log = []
        model = Fake(
            log, "model", core_assignments={"a": 0, "n": None}, memory_regions=[],
            sections=[Fake(log, "s0", name=".x", execution_region="n", load_region=None, size=1),
                      Fake(log, "s1", name=".y", execution_region="a", load_region=None, size=1)],
            symbols=[Fake(log, "y0", section_name="nowhere", object_file=None, name="main", size=1)],
        )
        # None among the cores passes the two-core test; sorting the cores then fails
        with pytest.raises(TypeError, match="not supported between instances") as info:
            module.build_multicore_summary(model)
        # the None section and symbol were counted as unassigned: no further reads of them
        assert [entry for entry in log if entry.startswith("s0.")] == ["s0.name", "s0.execution_region",
                                                                        "s0.load_region"]
        assert [entry for entry in log if entry.startswith("s1.")][3:] == ["s1.name", "s1.size",
                                                                            "s1.execution_region",
                                                                            "s1.execution_region"]
        assert [entry for entry in log if entry.startswith("y0.")] == ["y0.section_name", "y0.object_file", "y0.name"]
        return entries(info.value)

    native = run(multicore)
    assert [name for name, _ in native] == [BUILDER]
    assert native == run(REFERENCE)


class Fickle:
    """Core ids of one hash whose first comparison (the `in cores` test)
    finds them equal and whose later ones refuse."""

    def __init__(self, comparisons):
        self.comparisons = comparisons

    def __hash__(self):
        return 12345

    def __eq__(self, other):
        self.comparisons.append(other)
        if len(self.comparisons) > 1:
            raise Boom("eq")
        return True


@pytest.mark.parametrize("helper, items", [("_section_core_id", "sections"), ("_symbol_core_id", "symbols")])
def test_core_ids_that_refuse_each_other_fail_at_the_count_update(monkeypatch, helper, items):
    def run(module):
        comparisons = []
        first, second = Fickle(comparisons), Fickle(comparisons)
        answers = iter([first, second])
        monkeypatch.setattr(module, helper, lambda *args: next(answers))
        model = build_model({"a": first, "b": 0})
        item = Section if items == "sections" else Symbol
        setattr(model, items, [item(".x", 1, None, None), item(".y", 1, None, None)])
        with pytest.raises(Boom, match="eq") as info:
            module.build_multicore_summary(model)
        assert comparisons == [second, second]  # `in cores`, then the lookup in the count map
        return entries(info.value)

    native = run(multicore)
    assert [name for name, _ in native] == [BUILDER]
    assert native == run(REFERENCE)


def test_replaced_helpers_decide_the_cores(monkeypatch):
    monkeypatch.setattr(multicore, "_section_core_id", lambda name, execution, load, regions: 1)
    monkeypatch.setattr(multicore, "_symbol_core_id", lambda section, obj, name, owners: 0)
    monkeypatch.setattr(multicore, "_sorted_int_map", lambda values: ("sorted", dict(values)))
    model = build_model({"a": 0, "b": 1}, sections=[("x", 2, None, None)], symbols=[("y", 3, None, None)])
    result = multicore.build_multicore_summary(model)
    assert result["section_counts_by_core"] == ("sorted", {1: 1})
    assert result["symbol_bytes_by_core"] == ("sorted", {0: 3})
    assert result["inference_sources"] == ["region-name", "section-name", "symbol-owner"]


# --- Results --------------------------------------------------------------------


def test_two_cores_without_sections_or_symbols_give_the_empty_summary():
    model = build_model({"ram1": 1, "flash0": 0})
    result = multicore.build_multicore_summary(model)
    assert list(result) == KEYS
    assert result == {
        "cores": [0, 1],
        "region_to_core": {"flash0": 0, "ram1": 1},
        **{key: {} for key in KEYS[2:8]},
        "unassigned_sections": 0,
        "unassigned_symbols": 0,
        "inference_sources": ["region-name"],
    }
    assert [type(result[key]) for key in KEYS] == [list] + [dict] * 7 + [int, int, list]
    assert list(result["region_to_core"]) == ["flash0", "ram1"]
    assert result["region_to_core"] is not model.core_assignments
    assert len({id(result[key]) for key in KEYS[1:8]}) == 7  # seven distinct dicts
    assert model.core_assignments == {"ram1": 1, "flash0": 0}


class LikeTcm:
    """A category that is not a member but compares equal to TCM."""

    def __eq__(self, other):
        return other is Cat.TCM

    __hash__ = object.__hash__


# Each case: assignments, regions, sections, symbols, and the expected result entries.
EDGE_CASES = {
    "inferred-core-without-region": (
        {"r0": 0, "r1": 1}, [], [("core2_x", 10, None, None)], [("s", 4, "core2_x", "core1.o")],
        {"section_counts_by_core": {}, "section_bytes_by_core": {}, "unassigned_sections": 1,
         "symbol_counts_by_core": {1: 1}, "inference_sources": ["region-name", "symbol-owner"]},
    ),
    "zero-and-negative-sizes-create-keys": (
        {"flash0": 0, "ram1": 1}, [("flash0", Cat.FLASH), ("ram1", Cat.RAM)],
        [(".a", 0, "flash0", None), (".b", -5, "ram1", None)], [("x", 0, ".a", None), ("y", -2, ".a", None)],
        {"section_counts_by_core": {0: 1, 1: 1}, "section_bytes_by_core": {0: 0, 1: 0},
         "flash_bytes_by_core": {0: 0}, "ram_bytes_by_core": {1: 0},
         "symbol_counts_by_core": {0: 2}, "symbol_bytes_by_core": {0: 0}},
    ),
    "execution-region-without-category-is-neither": (
        {"flash0": 0, "ram9": 1}, [("flash0", Cat.FLASH)],
        [(".a", 1, None, "flash0"), (".b", 2, "", "flash0"), (".c", 4, "ghost", "flash0"), (".d", 8, "ram9", "flash0")],
        [],
        {"section_counts_by_core": {0: 3, 1: 1}, "section_bytes_by_core": {0: 7, 1: 8},
         "flash_bytes_by_core": {}, "ram_bytes_by_core": {},
         "inference_sources": ["execution-region", "load-region", "region-name"]},
    ),
    "ram-execution-over-flash-load": (
        {"flash0": 0, "ram0": 0, "ram1": 1}, [("flash0", Cat.FLASH), ("ram0", Cat.RAM)],
        [(".data", 12, "ram0", "flash0")], [],
        {"flash_bytes_by_core": {}, "ram_bytes_by_core": {0: 12}, "section_bytes_by_core": {0: 12}},
    ),
    "every-core-listed-even-without-sections": (
        {"c": 2, "a": 0, "b": 1}, [("a", Cat.FLASH), ("b", Cat.EXTERNAL_FLASH)],
        [(".text", 5, "a", None), (".rodata", 7, "b", None)], [],
        {"cores": [0, 1, 2], "region_to_core": {"a": 0, "b": 1, "c": 2},
         "flash_bytes_by_core": {0: 5, 1: 7}, "ram_bytes_by_core": {}},
    ),
    "every-category-in-its-class": (
        {"f": 0, "xf": 0, "r": 1, "t": 1, "rt": 1, "xr": 1, "p": 0, "u": 0, "l": 1},
        [("f", Cat.FLASH), ("xf", Cat.EXTERNAL_FLASH), ("r", Cat.RAM), ("t", Cat.TCM), ("rt", Cat.RETENTION),
         ("xr", Cat.EXTERNAL_RAM), ("p", Cat.PERIPHERAL), ("u", Cat.UNKNOWN), ("l", LikeTcm())],
        [(".f", 1, "f", None), (".xf", 2, "xf", None), (".r", 4, "r", None), (".t", 8, "t", None),
         (".rt", 16, "rt", None), (".xr", 32, "xr", None), (".p", 64, "p", None), (".u", 128, "u", None),
         (".l", 256, "l", None)],
        [],
        {"flash_bytes_by_core": {0: 3}, "ram_bytes_by_core": {1: 316}, "section_bytes_by_core": {0: 195, 1: 316}},
    ),
    "later-region-of-a-name-decides": (
        {"m": 0, "n": 1}, [("m", Cat.FLASH), ("m", Cat.RAM)], [(".a", 3, "m", None)], [],
        {"flash_bytes_by_core": {}, "ram_bytes_by_core": {0: 3}},
    ),
    "first-assigned-section-of-a-name-owns-its-symbols": (
        {"r0": 0, "r1": 1}, [],
        [(".text", 4, "ghost", None), (".text", 4, "r0", None), (".text", 6, "r1", None)],
        [("f", 1, ".text", "core1.o")],
        {"section_counts_by_core": {0: 1, 1: 1}, "unassigned_sections": 1, "symbol_counts_by_core": {0: 1}},
    ),
    "every-label": (
        {"r0": 0, "r1": 1}, [],
        [("a", 1, "r0", None), ("b", 1, "x", "r1"), ("core1_c", 1, None, None), ("d", 1, None, None)],
        [("f", 1, "a", None)],
        {"unassigned_sections": 1,
         "inference_sources": ["execution-region", "load-region", "region-name", "section-name", "symbol-owner"]},
    ),
    "no-assigned-symbol-no-owner-label": (
        {"r0": 0, "r1": 1}, [], [("a", 1, "r0", None)], [("f", 1, "nowhere", "lib.o"), ("g", 1, None, None)],
        {"symbol_counts_by_core": {}, "symbol_bytes_by_core": {}, "unassigned_symbols": 2,
         "inference_sources": ["execution-region", "region-name"]},
    ),
    "symbol-of-unassigned-section-uses-its-names": (
        {"r0": 0, "r1": 1}, [], [(".x", 1, "ghost", None)],
        [("f", 2, ".x", "cpu1.o"), ("core0_g", 3, ".x", "lib.o"), ("h", 4, ".x", "lib.o")],
        # the object file names core 1; the symbol name core 0, which is returned as it is
        {"symbol_counts_by_core": {0: 1, 1: 1}, "symbol_bytes_by_core": {0: 3, 1: 2}, "unassigned_symbols": 1},
    ),
    "false-execution-region-takes-the-category-of-the-empty-name": (
        {"flash0": 0, "ram1": 1}, [("", Cat.RAM)], [(".a", 5, None, "flash0"), (".b", 7, "", "ram1")], [],
        {"ram_bytes_by_core": {0: 5, 1: 7}, "flash_bytes_by_core": {}},
    ),
    "label-test-has-no-truth-test": (
        # "" is skipped when the core is found, but is a key when the label is chosen
        {"": 0, "b": 1}, [], [(".a", 1, "", "b")], [],
        {"section_counts_by_core": {1: 1}, "inference_sources": ["execution-region", "region-name"]},
    ),
    "sizes-are-added-as-they-are": (
        {"f0": 0, "f1": 1}, [("f0", Cat.FLASH)], [(".a", 1.5, "f0", None), (".b", 2, "f0", None)],
        [("s", 0.25, ".a", None)],
        {"section_bytes_by_core": {0: 3.5}, "flash_bytes_by_core": {0: 3.5}, "symbol_bytes_by_core": {0: 0.25}},
    ),
}


@pytest.mark.parametrize("case", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_summary_edge_cases(case):
    assignments, regions, sections, symbols, expected = case
    result = multicore.build_multicore_summary(build_model(assignments, regions, sections, symbols))
    assert list(result) == KEYS
    assert {key: result[key] for key in expected} == expected
    for key in KEYS[2:8]:
        assert list(result[key]) == sorted(result[key])


class Size:
    """A size that shows how it was compared and added."""

    def __init__(self, text):
        self.text = text

    def __lt__(self, other):  # reached through `0 > size`
        assert other == 0 and type(other) is int
        return False

    def __radd__(self, other):
        return f"({other}+{self.text})"


def test_sizes_are_clamped_then_added_to_the_running_total():
    model = build_model(
        {"f0": 0, "f1": 1}, [("f0", Cat.FLASH)],
        [(".a", Size("a"), "f0", None), (".b", Size("b"), "f0", None), (".c", -2.5, "f1", None),
         (".d", 0.0, "f1", None)],
        [("x", Size("x"), ".a", None), ("y", False, ".c", None)],
    )
    result = multicore.build_multicore_summary(model)
    assert result["section_bytes_by_core"] == {0: "((0+a)+b)", 1: 0.0}
    assert result["flash_bytes_by_core"] == {0: "((0+a)+b)"}
    assert result["symbol_bytes_by_core"] == {0: "(0+x)", 1: 0}
    # a negative size becomes the integer 0; a size equal to 0 is kept as it is
    assert type(result["section_bytes_by_core"][1]) is float
    assert type(result["symbol_bytes_by_core"][1]) is int


def test_duplicate_assignment_pairs_are_ordered_by_core_and_the_last_wins():
    log = []
    pairs = [("b", 1), ("a", 3), ("a", 0)]
    model = Fake(log, "model", core_assignments=ItemsOf(pairs), memory_regions=[], sections=[], symbols=[])
    result = multicore.build_multicore_summary(model)
    assert list(result["region_to_core"].items()) == [("a", 3), ("b", 1)]
    assert result["cores"] == [1, 3]
    assert pairs == [("b", 1), ("a", 3), ("a", 0)]


class EqualToAll:
    """A core id that compares equal to everything, None included."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 7

    def __lt__(self, other):
        return False

    __gt__ = __lt__


def test_a_core_equal_to_none_is_still_a_core():
    core = EqualToAll()
    model = build_model({"a": core, "b": 1}, [], [(".a", 3, "a", None)], [("f", 2, ".a", None)])
    result = multicore.build_multicore_summary(model)
    assert result["unassigned_sections"] == 0 and result["unassigned_symbols"] == 0
    assert [(key is core, value) for key, value in result["section_counts_by_core"].items()] == [(True, 1)]
    assert [(key is core, value) for key, value in result["symbol_bytes_by_core"].items()] == [(True, 2)]


def test_none_core_fails_at_the_result_after_both_loops():
    log = []
    model = Fake(log, "model", core_assignments={"a": 0, "b": None}, memory_regions=[], sections=[],
                 symbols=[Fake(log, "y", section_name=None, object_file=None, name="core0_f", size=1)])
    with pytest.raises(TypeError, match="not supported between instances"):
        multicore.build_multicore_summary(model)
    assert log[-4:] == ["y.section_name", "y.object_file", "y.name", "y.size"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, r"^build_multicore_summary\(\) takes exactly 1 positional argument \(0 given\)$"),
        (("m", "m"), {}, r"^build_multicore_summary\(\) takes exactly 1 positional argument \(2 given\)$"),
        ((), {"mdl": "m"}, r"^build_multicore_summary\(\) got an unexpected keyword argument 'mdl'$"),
        (("m",), {"model": "m"}, r"^build_multicore_summary\(\) got multiple values for keyword argument 'model'$"),
    ],
)
def test_argument_errors_report_the_def_line_and_touch_no_model(args, kwargs, message):
    log = []
    model = Fake(log, "model")
    with pytest.raises(TypeError, match=message) as info:
        multicore.build_multicore_summary(*[model if a == "m" else a for a in args],
                                          **{k: model for k in kwargs})
    assert entries(info.value) == [(BUILDER, REFERENCE.build_multicore_summary.__code__.co_firstlineno)]
    assert {file for file, _, _ in native_entries(info.value)} == {SOURCE}
    assert log == []


def test_model_given_by_keyword():
    assert multicore.build_multicore_summary(model=build_model({"a": 0, "b": 1}))["cores"] == [0, 1]


# --- Failures -------------------------------------------------------------------


def midway(first, exc=None):
    """A generator that yields `first` and then raises."""
    yield first
    raise exc or Boom("midway")


class NoAdd:
    """A size that compares with 0 but cannot be added."""

    def __lt__(self, other):
        return False

    def __gt__(self, other):
        return False


class BoolBoom:
    def __bool__(self):
        raise Boom("bool")


class Hostile:
    """A category whose == raises (or answers an untestable value) for chosen members."""

    def __init__(self, raising_for, answer=None):
        self.raising_for = raising_for
        self.answer = answer

    def __eq__(self, other):
        if getattr(other, "name", None) in self.raising_for:
            if self.answer is not None:
                return self.answer
            raise Boom("eq")
        return False

    __hash__ = object.__hash__


def failing_model(*, assignments=None, regions=None, sections=None, symbols=None, **section_attrs):
    """A two-core model of one flash region, one section and one symbol; keywords replace parts
    (section attributes by name, symbol attributes with a "sym_" prefix)."""
    log = []
    section = dict(name=".text", execution_region="flash0", load_region="flash0", size=4)
    symbol_attrs = {k[4:]: v for k, v in section_attrs.items() if k.startswith("sym_")}
    section.update({k: v for k, v in section_attrs.items() if not k.startswith("sym_")})
    symbol = dict(name="main", section_name=".text", object_file="main.o", size=2) | symbol_attrs
    attrs = dict(
        core_assignments={"flash0": 0, "ram1": 1} if assignments is None else assignments,
        memory_regions=[Fake(log, "r", name="flash0", category=Cat.FLASH),
                        Fake(log, "r", name="ram1", category=Cat.RAM)] if regions is None else regions,
        sections=[StagedFake(log, "s", **section)] if sections is None else sections,
        symbols=[StagedFake(log, "y", **symbol)] if symbols is None else symbols,
    )
    return StagedFake(log, "model", **{k: v for k, v in attrs.items() if v is not Missing})


Missing = object()


def on_module(monkeypatch, names, module=multicore):
    """Rebinds (or, with Missing, deletes) module names for one case."""
    for name, value in names.items():
        if value is Missing:
            monkeypatch.delattr(module, name)
        else:
            monkeypatch.setattr(module, name, value)


def categories_without(member):
    return Fake([], "Cat", **{name: Member(name) for name in CATEGORY_MEMBERS if name != member})


def raising(*_):
    raise Boom("helper")


def nth_call_raises(target, n):
    calls = []

    def wrapper(*args):
        calls.append(args)
        if len(calls) == n + 1:
            raise Boom(f"call {n}")
        return target(*args)
    return wrapper


RAM_SECTION = dict(execution_region="ram1", load_region="ram1")
LOAD_ONLY = dict(execution_region="ghost", load_region="flash0")
S = BUILDER

# id, model keywords, module names to change, exception, message; the two middle columns
# are made anew for every run, since fakes and generators keep state
FAILURES = [
    # the core assignments and the set of cores
    ("assignments-raise", lambda: dict(assignments=Raise()), None, Boom, None),
    ("assignments-missing", lambda: dict(assignments=Missing), None, AttributeError, "core_assignments"),
    ("assignments-without-items", lambda: dict(assignments=[("a", 0)]), None, AttributeError, "items"),
    ("items-raise", lambda: dict(assignments=ItemsOf(midway(("a", 0)))), None, Boom, None),
    ("region-names-unorderable", lambda: dict(assignments={1: 0, "a": 1}), None, TypeError, "'<' not supported"),
    ("items-not-pairs", lambda: dict(assignments=ItemsOf([(1, 2, 3), (4, 5, 6)])), None, ValueError, None),
    ("region-name-unhashable", lambda: dict(assignments=ItemsOf([(["a"], 0), (["b"], 1)])), None, TypeError,
     "unhashable"),
    ("core-unhashable", lambda: dict(assignments={"a": [0], "b": [1]}), None, TypeError, "unhashable"),
    # the memory regions
    ("regions-missing", lambda: dict(regions=Missing), None, AttributeError, "memory_regions"),
    ("regions-not-iterable", lambda: dict(regions=3), None, TypeError, "not iterable"),
    ("region-name-raises", lambda: dict(regions=[Fake([], "r", name=Raise(), category=Cat.RAM)]), None, Boom, None),
    ("region-category-missing", lambda: dict(regions=[Fake([], "r", name="flash0")]), None, AttributeError, "category"),
    ("memory-region-name-unhashable", lambda: dict(regions=[Fake([], "r", name=["x"], category=Cat.RAM)]), None,
     TypeError, "unhashable"),
    ("regions-fail-midway", lambda: dict(regions=midway(Fake([], "r", name="flash0", category=Cat.FLASH))), None, Boom,
     "midway"),
    # the sections: helper call, assignment, totals, category, label
    ("sections-missing", lambda: dict(sections=Missing), None, AttributeError, "sections"),
    ("sections-fail-midway", lambda: dict(sections=midway(Fake([], "s", name="core9", execution_region=None,
                                                       load_region=None))), None, Boom, "midway"),
    ("section-name-raises", lambda: dict(name=Raise()), None, Boom, None),
    ("section-execution-region-raises", lambda: dict(execution_region=Raise()), None, Boom, None),
    ("section-load-region-missing", lambda: dict(load_region=Raise(AttributeError("load_region"))), None,
     AttributeError, "load_region"),
    ("section-helper-unbound", None, lambda: dict(_section_core_id=Missing), NameError,
     r"^name '_section_core_id' is not defined$"),
    ("section-helper-raises", None, lambda: dict(_section_core_id=raising), Boom, "helper"),
    ("section-helper-fails-inside", lambda: dict(execution_region=["flash0"]), None, TypeError, "unhashable"),
    ("section-inference-raises", lambda: LOAD_ONLY | dict(load_region=None),
     lambda: dict(infer_core_from_text=raising), Boom, "helper"),
    ("section-inference-unbound", lambda: LOAD_ONLY | dict(load_region=None),
     lambda: dict(infer_core_from_text=Missing), NameError, "infer_core_from_text"),
    ("section-core-unhashable", None, lambda: dict(_section_core_id=lambda *a: []), TypeError, "unhashable"),
    ("section-name-reread-raises", lambda: dict(name=Staged(".text", Raise())), None, Boom, None),
    ("section-name-reread-unhashable", lambda: dict(name=Staged(".text", [])), None, TypeError, "unhashable"),
    ("section-size-raises", lambda: dict(size=Raise()), None, Boom, None),
    ("section-size-none", lambda: dict(size=None), None, TypeError, "'>' not supported"),
    ("section-size-not-addable", lambda: dict(size=NoAdd()), None, TypeError, "unsupported operand"),
    ("section-execution-reread-raises", lambda: dict(execution_region=Staged("flash0", Raise())), None, Boom, None),
    ("section-execution-reread-bool", lambda: dict(execution_region=Staged("flash0", BoolBoom())), None, Boom, "bool"),
    ("section-execution-reread-unhashable", lambda: dict(execution_region=Staged("flash0", ["x"])), None, TypeError,
     "unhashable"),
    ("category-class-unbound", None, lambda: dict(MemoryRegionCategory=Missing), NameError,
     r"^name 'MemoryRegionCategory' is not defined$"),
    ("flash-member-missing", None, lambda: dict(MemoryRegionCategory=categories_without("FLASH")), AttributeError,
     "FLASH"),
    ("external-flash-member-missing", None, lambda: dict(MemoryRegionCategory=categories_without("EXTERNAL_FLASH")),
     AttributeError, "EXTERNAL_FLASH"),
    ("ram-member-missing", None, lambda: dict(MemoryRegionCategory=categories_without("RAM")), AttributeError, "RAM"),
    ("tcm-member-missing", None, lambda: dict(MemoryRegionCategory=categories_without("TCM")), AttributeError, "TCM"),
    ("retention-member-missing", None, lambda: dict(MemoryRegionCategory=categories_without("RETENTION")),
     AttributeError, "RETENTION"),
    ("external-ram-member-missing", None, lambda: dict(MemoryRegionCategory=categories_without("EXTERNAL_RAM")),
     AttributeError, "EXTERNAL_RAM"),
    ("flash-comparison-raises", lambda: dict(regions=[Fake([], "r", name="flash0", category=Hostile({"FLASH"}))]), None,
     Boom, "eq"),
    ("external-flash-comparison-untestable",
     lambda: dict(regions=[Fake([], "r", name="flash0", category=Hostile({"EXTERNAL_FLASH"}, BoolBoom()))]), None,
     Boom, "bool"),
    ("flash-size-reread-raises", lambda: dict(size=Staged(4, Raise())), None, Boom, None),
    ("flash-size-reread-none", lambda: dict(size=Staged(4, None)), None, TypeError, "'>' not supported"),
    ("ram-size-reread-raises", lambda: RAM_SECTION | dict(size=Staged(4, Raise())), None, Boom, None),
    ("ram-size-reread-not-addable", lambda: RAM_SECTION | dict(size=Staged(4, NoAdd())), None, TypeError,
     "unsupported operand"),
    ("label-execution-reread-raises", lambda: dict(execution_region=Staged("flash0", "flash0", Raise())), None, Boom,
     None),
    ("label-execution-unhashable", lambda: dict(execution_region=Staged("flash0", "flash0", [])), None, TypeError,
     "unhashable"),
    ("label-load-reread-raises", lambda: LOAD_ONLY | dict(load_region=Staged("flash0", Raise())), None, Boom, None),
    ("label-load-unhashable", lambda: LOAD_ONLY | dict(load_region=Staged("flash0", [])), None, TypeError, "unhashable"),
    # the symbols
    ("symbols-missing", lambda: dict(symbols=Missing), None, AttributeError, "symbols"),
    ("symbols-fail-midway", lambda: dict(symbols=midway(Fake([], "y", section_name=None, object_file=None, name="x"))),
     None, Boom, "midway"),
    ("symbol-section-name-raises", lambda: dict(sym_section_name=Raise()), None, Boom, None),
    ("symbol-object-file-raises", lambda: dict(sym_object_file=Raise()), None, Boom, None),
    ("symbol-name-missing", lambda: dict(sym_name=Raise(AttributeError("name"))), None, AttributeError, "name"),
    ("symbol-helper-unbound", None, lambda: dict(_symbol_core_id=Missing), NameError,
     r"^name '_symbol_core_id' is not defined$"),
    ("symbol-helper-fails-inside", lambda: dict(sym_section_name=["x"]), None, TypeError, "unhashable"),
    ("symbol-inference-raises", lambda: dict(sym_section_name=None), lambda: dict(infer_core_from_text=raising), Boom,
     "helper"),
    ("symbol-core-unhashable", lambda: dict(sym_section_name=None), lambda: dict(infer_core_from_text=lambda text: []),
     TypeError, "unhashable"),
    ("symbol-size-raises", lambda: dict(sym_size=Raise()), None, Boom, None),
    ("symbol-size-none", lambda: dict(sym_size=None), None, TypeError, "'>' not supported"),
    ("symbol-size-not-addable", lambda: dict(sym_size=NoAdd()), None, TypeError, "unsupported operand"),
    # the result
    ("cores-unorderable", lambda: dict(assignments={"flash0": 0, "ram1": "one"}), None, TypeError, "'<' not supported"),
    ("sorted-map-unbound", None, lambda: dict(_sorted_int_map=Missing), NameError,
     r"^name '_sorted_int_map' is not defined$"),
] + [
    (f"sorted-map-call-{n}-raises", None,
     lambda n=n: dict(_sorted_int_map=nth_call_raises(multicore._sorted_int_map, n)), Boom, f"call {n}")
    for n in range(6)
]


def run_failing(monkeypatch, module, model_changes, module_changes):
    """The outcome of `module`'s builder on a failing model made for it alone."""
    model = failing_model(**(model_changes() if model_changes else {}))
    with monkeypatch.context() as patch:
        if module_changes:
            on_module(patch, module_changes(), module)
        return outcome(module.build_multicore_summary, model)


@pytest.mark.parametrize(
    "model_changes, module_changes, exc_type, message",
    [pytest.param(*case[1:], id=case[0]) for case in FAILURES],
)
def test_builder_failure_carries_the_line_of_the_failing_operation(
    monkeypatch, model_changes, module_changes, exc_type, message
):
    native = run_failing(monkeypatch, multicore, model_changes, module_changes)
    assert native[0] == "raised" and native[1] is exc_type and re.search(message or "", native[2])
    assert all(file == SOURCE for file, _, _ in native[3])
    assert native == run_failing(monkeypatch, REFERENCE, model_changes, module_changes)


# The native module reports each comparison and truth test of the RAM test at
# the test's first line, 60; the reference spreads that test over one line per
# member, so these lines are kept here.
@pytest.mark.parametrize("category, message", [(lambda: Hostile({"RAM"}), "eq"),
                                               (lambda: Hostile({"EXTERNAL_RAM"}, BoolBoom()), "bool")],
                         ids=["ram-comparison-raises", "external-ram-comparison-untestable"])
def test_ram_comparison_failure_reports_the_first_line_of_the_ram_test(category, message):
    model = failing_model(regions=[Fake([], "r", name="flash0", category=category())])
    with pytest.raises(Boom, match=message) as info:
        multicore.build_multicore_summary(model)
    assert entries(info.value) == [(S, 60)]
    assert {file for file, _, _ in native_entries(info.value)} == {SOURCE}


def test_failing_model_succeeds_unchanged():
    """The base of the failure table is a sound model: every failure comes from its one change."""
    result = multicore.build_multicore_summary(failing_model())
    assert result["section_counts_by_core"] == {0: 1} and result["flash_bytes_by_core"] == {0: 4}
    assert result["symbol_bytes_by_core"] == {0: 2}


# --- Against the reference ------------------------------------------------------

REGION_NAMES = ["a", "b", "core1_c", ""]
SECTION_NAMES = [".text", ".data", "core1_init", "cpu2_x", "core0", "", None]

region_names = st.sampled_from(REGION_NAMES + [None])
sizes = st.integers(-4, 40)
models = st.builds(
    build_model,
    st.dictionaries(st.sampled_from(REGION_NAMES), st.integers(0, 3), max_size=4),
    st.lists(st.tuples(region_names, st.sampled_from(list(Cat))), min_size=2, max_size=6),
    st.lists(st.tuples(st.sampled_from(SECTION_NAMES), sizes, region_names, region_names), max_size=8),
    st.lists(
        st.tuples(
            st.sampled_from(["core2_f", "f", "core3", "cpu-0_g", None]),
            sizes,
            st.sampled_from(SECTION_NAMES),
            st.sampled_from(["core1.o", "cpu-0.o", "core3_x.o", "main.o", None]),
        ),
        max_size=6,
    ),
)


@settings(max_examples=200, deadline=None, database=None)
@given(models)
def test_summary_matches_the_reference(model):
    expected = REFERENCE.build_multicore_summary(model)
    result = multicore.build_multicore_summary(model)
    assert result == expected
    assert key_orders(result) == key_orders(expected)


# --- Hostile inputs ---------------------------------------------------------------


def test_helper_that_empties_region_to_core_and_unbinds_itself_fails_cleanly(monkeypatch):
    """A helper that clears the map the result would keep and deletes its own
    name: the next section's lookup fails with NameError, no dangling map."""
    def run(module):
        original_section_core_id = module._section_core_id

        def shredding_section_core_id(name, execution, load, regions):
            core = original_section_core_id(name, execution, load, regions)
            regions.clear()  # region_to_core, which the result would keep
            monkeypatch.delattr(module, "_section_core_id")
            return core

        monkeypatch.setattr(module, "_section_core_id", shredding_section_core_id)
        model = build_model({"a": 0, "b": 1}, [("a", Cat.FLASH)], [(".t", 1, "a", None), (".u", 1, "a", None)])
        with pytest.raises(NameError, match="_section_core_id") as info:
            module.build_multicore_summary(model)
        return entries(info.value)

    native = run(multicore)
    assert [name for name, _ in native] == [BUILDER]
    assert native == run(REFERENCE)


def test_category_and_size_that_rebind_module_names_mid_call_are_honoured_at_once(monkeypatch):
    """A category that replaces MemoryRegionCategory while compared, and a size
    that replaces the symbol helper while clamped: the very next lookup of each
    name takes the replacement."""

    def shredding_symbol_core_id(section_name, object_file, name, owners):
        owners.clear()
        owners[section_name] = "junk"
        return 1

    class Rebinding:
        """A category that replaces the class it is compared with."""

        def __eq__(self, other):
            members = dict.fromkeys(CATEGORY_MEMBERS) | {"RAM": self}
            monkeypatch.setattr(multicore, "MemoryRegionCategory", type("Cat", (), members))
            return other is self

        __hash__ = object.__hash__

    class Size:
        """A size that rebinds the symbol helper while it is compared."""

        def __lt__(self, other):
            monkeypatch.setattr(multicore, "_symbol_core_id", shredding_symbol_core_id)
            return False

        def __radd__(self, other):
            return other + 10

    model = build_model({"a": 0, "b": 1}, [("a", Rebinding())], [(".t", Size(), "a", None)],
                        [("f", Size(), ".t", None), ("g", 1, ".t", None)])
    result = multicore.build_multicore_summary(model)
    # from the second comparison on, the replaced class decides: RAM is the category itself
    assert result["ram_bytes_by_core"] == {0: 10} and result["flash_bytes_by_core"] == {}
    # both symbols went through the replacement helper, which wiped the owners map
    assert result["symbol_counts_by_core"] == {1: 2} and result["symbol_bytes_by_core"] == {1: 11}


def test_sections_that_rerun_the_builder_and_strip_the_model_while_iterated():
    """Reentrance: the inner call's working state stays its own, and what the
    outer call already took from the model (its region_to_core) survives the
    model being emptied under it."""

    class Reentrant:
        """Sections that run the builder again and strip the model while iterated."""

        def __init__(self, model):
            self.model = model

        def __iter__(self):
            inner = multicore.build_multicore_summary(build_model({"a": 0, "b": 1}, [], [("x", 1, "a", None)]))
            self.model.core_assignments.clear()
            del self.model.memory_regions
            yield Section("core1_y", 2, None, None)
            del self.model.sections
            yield Section("z", inner["section_counts_by_core"][0], "a", "b")

    model = build_model({"b": 1, "a": 0})
    model.sections = Reentrant(model)
    result = multicore.build_multicore_summary(model)
    assert result["section_counts_by_core"] == {0: 1, 1: 1}
    assert result["region_to_core"] == {"a": 0, "b": 1}


def test_builder_is_sound_after_hostile_calls_are_undone(monkeypatch):
    """After the hostile calls above (run here again) and monkeypatch.undo(), a
    plain model gives exactly the reference's summary: no state leaked between calls."""
    original_section_core_id = multicore._section_core_id
    test_helper_that_empties_region_to_core_and_unbinds_itself_fails_cleanly(monkeypatch)
    monkeypatch.setattr(multicore, "_section_core_id", original_section_core_id, raising=False)
    test_category_and_size_that_rebind_module_names_mid_call_are_honoured_at_once(monkeypatch)
    test_sections_that_rerun_the_builder_and_strip_the_model_while_iterated()
    monkeypatch.undo()
    gc.collect()
    sound = build_model({"a": 0, "b": 1}, [("a", Cat.RAM)], [(".t", 3, "a", None)], [("f", 1, ".t", None)])
    assert multicore.build_multicore_summary(sound) == REFERENCE.build_multicore_summary(sound)
