"""Calls of every native function, succeeding and failing, for the leak check.

Run by the debug interpreter (see test_refcounts.py): each case runs many
times and the interpreter's total reference count and allocated blocks must
not grow.
"""

import gc
import sys
import tempfile
from pathlib import Path

from sample_report import example_report
from support import BadBool, Boom, Fake, Raise

from tessilon.analysis import multicore
from tessilon.domain import AnalysisReport, ComponentUsage, ReportMetadata, UsageSummary
from tessilon.domain.enums import MemoryRegionCategory as Category
from tessilon.outputs import rowcaster
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol


def dual_core_model():
    return NormalizedBuildModel(
        memory_regions=[MemoryRegion("F0", Category.FLASH), MemoryRegion("R0", Category.RAM),
                        MemoryRegion("F1", Category.EXTERNAL_FLASH), MemoryRegion("T1", Category.TCM),
                        MemoryRegion("P", Category.PERIPHERAL)],
        # Sizes above the small-int cache: references to them are counted.
        sections=[Section(".text", 100_000, "F0"), Section(".data", 800, "R0", "F0"),
                  Section(".t1", 5_000, "F1"), Section(".d1", -4_000, "P", "T1"),
                  Section("core1_x", 700), Section("orphan", 300)],
        symbols=[Symbol("main", 1_000, ".text"), Symbol("f", 500, None, "cpu1_f.o"),
                 Symbol("g", 1_000, "orphan")],
        core_assignments={"T1": 1, "F1": 1, "R0": 0, "F0": 0},
    )


class Unhashable:
    __hash__ = None


class BadEq:
    def __eq__(self, other):
        raise Boom()

    __hash__ = object.__hash__


class EqKeyword(str):
    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class RaisingEqKeyword(str):
    def __eq__(self, other):
        raise Boom()

    __hash__ = str.__hash__


def failing_midway(items):
    yield from items
    raise Boom()


MODEL = dual_core_model()
REPORT = example_report()
BAD_TEXT_REPORT = example_report()
BAD_TEXT_REPORT.regions[0].name = "X\udc80"
TMP = Path(tempfile.mkdtemp())


def without(module, name):
    """Calls with `name` deleted from `module`, restored afterwards."""
    def case(fn, *args):
        saved = module.__dict__.pop(name)
        try:
            fn(*args)
        finally:
            setattr(module, name, saved)
    return case


def model_with(**changes):
    model = dual_core_model()
    for key, value in changes.items():
        setattr(model, key, value)
    return model


def fake_section(**attrs):
    base = dict(name=".s", execution_region="F0", load_region=None, size=4)
    base.update(attrs)
    return Fake([], "section", **base)


S = multicore
CASES = {
    "summary": lambda: S.build_multicore_summary(MODEL),
    "summary by keyword": lambda: S.build_multicore_summary(model=MODEL),
    "summary none": lambda: S.build_multicore_summary(NormalizedBuildModel(core_assignments={"a": 1})),
    "summary unsortable cores": lambda: S.build_multicore_summary(model_with(core_assignments={"a": 1, "b": None})),
    "summary unsortable names": lambda: S.build_multicore_summary(model_with(core_assignments={1: 1, "b": 0})),
    "summary bad pair": lambda: S.build_multicore_summary(Fake([], "m", core_assignments=Fake([], "ca", items=lambda: [(1, 2, 3)]))),
    "summary iterator fails": lambda: S.build_multicore_summary(model_with(sections=failing_midway(MODEL.sections))),
    "summary symbols fail": lambda: S.build_multicore_summary(model_with(symbols=failing_midway(MODEL.symbols))),
    "summary section attr raises": lambda: S.build_multicore_summary(model_with(sections=[fake_section(size=Raise())])),
    "summary bad size": lambda: S.build_multicore_summary(model_with(sections=[fake_section(size="x")])),
    "summary bad category eq": lambda: S.build_multicore_summary(model_with(memory_regions=[Fake([], "r", name="F0", category=BadEq())])),
    "summary unhashable region": lambda: S.build_multicore_summary(model_with(sections=[fake_section(execution_region=[1])])),
    "summary missing regions": lambda: S.build_multicore_summary(Fake([], "m", core_assignments={"a": 0, "b": 1})),
    "summary no helper": lambda: without(S, "_section_core_id")(S.build_multicore_summary, MODEL),
    "summary no sorter": lambda: without(S, "_sorted_int_map")(S.build_multicore_summary, MODEL),
    "summary no category": lambda: without(S, "MemoryRegionCategory")(S.build_multicore_summary, MODEL),
    "summary no args": lambda: S.build_multicore_summary(),
    "summary unexpected kw": lambda: S.build_multicore_summary(MODEL, x=1),
    "summary multiple values": lambda: S.build_multicore_summary(MODEL, model=MODEL),
    "summary str subclass kw": lambda: S.build_multicore_summary(**{EqKeyword("model"): MODEL}),
    "summary raising kw eq": lambda: S.build_multicore_summary(**{RaisingEqKeyword("model"): MODEL}),
    "section by execution": lambda: S._section_core_id("s", "a", "b", {"a": 1, "b": 2}),
    "section by load": lambda: S._section_core_id("s", "", "b", {"b": 2}),
    "section by name": lambda: S._section_core_id("core3", None, None, None),
    "section keywords": lambda: S._section_core_id("s", region_to_core={}, load_region="x", execution_region=None),
    "section none container": lambda: S._section_core_id("s", "a", None, None),
    "section list container": lambda: S._section_core_id("s", "a", None, ["a"]),
    "section bad bool": lambda: S._section_core_id("s", BadBool(), None, {}),
    "section unhashable": lambda: S._section_core_id("s", [1], None, {}),
    "section missing arg": lambda: S._section_core_id("s", "a", region_to_core={}),
    "section no inference": lambda: without(S, "infer_core_from_text")(S._section_core_id, "s", None, None, None),
    "symbol by section": lambda: S._symbol_core_id(".t", "o", "n", {".t": 0}),
    "symbol by object": lambda: S._symbol_core_id(None, "cpu1.o", "n", {}),
    "symbol by name": lambda: S._symbol_core_id("", None, "core2_f", {}),
    "symbol bad container": lambda: S._symbol_core_id("x", None, None, 5),
    "symbol too many": lambda: S._symbol_core_id(1, 2, 3, 4, 5),
    "sorted": lambda: S._sorted_int_map({2: "b", 0: "a", 1: "c"}),
    "sorted unorderable": lambda: S._sorted_int_map({None: 1, 1: 2}),
    "sorted no items": lambda: S._sorted_int_map(5),
    "render": lambda: rowcaster.render_csv_report(REPORT),
    "render bad regions": lambda: rowcaster.render_csv_report(AnalysisReport(ReportMetadata("a", 1, "t"), regions=None)),
    "render bad utilisation": lambda: rowcaster.render_csv_report(AnalysisReport(ReportMetadata("a", 1, "t"), regions=REPORT.regions, summary=UsageSummary({"FLASH": "x"}))),
    "render bad metadata": lambda: rowcaster.render_csv_report(Fake([], "r", metadata=Raise())),
    "render fails midway": lambda: rowcaster.render_csv_report(AnalysisReport(REPORT.metadata, issues=failing_midway(REPORT.issues))),
    "render bad len": lambda: rowcaster.render_csv_report(AnalysisReport(REPORT.metadata, components=[ComponentUsage("c", 1, 2, 5)])),
    "render no io": lambda: without(rowcaster, "io")(rowcaster.render_csv_report, REPORT),
    "write": lambda: rowcaster.write_csv_report(TMP / "d" / "r.csv", REPORT),
    "write keywords": lambda: rowcaster.write_csv_report(report=REPORT, path=TMP / "k.csv"),
    "write bad text": lambda: rowcaster.write_csv_report(TMP / "bad.csv", BAD_TEXT_REPORT),
    "write text path": lambda: rowcaster.write_csv_report(str(TMP / "s.csv"), REPORT),
    "write bad report": lambda: rowcaster.write_csv_report(TMP / "r2.csv", None),
    "write three args": lambda: rowcaster.write_csv_report(1, 2, 3),
}


def run(case):
    try:
        case()
    except Exception:
        pass


def settle():
    """Collects garbage and empties the interpreter's own caches (among them the
    type attribute cache, which keeps the names it caches alive), so that what
    a round leaves behind is what its calls left."""
    gc.collect()
    sys._clear_internal_caches()


def measure(rounds=6, calls=60):
    """For each case: growth of total refs and allocated blocks per round."""
    results = {}
    for name, case in CASES.items():
        ref_deltas, block_deltas = [], []
        for _ in range(rounds):
            settle()
            refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
            for _ in range(calls):
                run(case)
            settle()
            ref_deltas.append(sys.gettotalrefcount() - refs)
            block_deltas.append(sys.getallocatedblocks() - blocks)
        results[name] = (ref_deltas, block_deltas)
    return results

# Calls between the module's own functions and kept module-global lookups.
def replaced(module, name, value):
    """Calls with `name` bound to `value` on `module`, restored afterwards."""
    def case(fn, *args):
        saved = module.__dict__[name]
        setattr(module, name, value)
        try:
            fn(*args)
        finally:
            setattr(module, name, saved)
    return case


def from_builtins(module, name):
    """Calls with `name` moved from `module` to builtins, restored afterwards."""
    import builtins

    def case(fn, *args):
        saved = module.__dict__.pop(name)
        setattr(builtins, name, saved)
        try:
            fn(*args)
        finally:
            delattr(builtins, name)
            setattr(module, name, saved)
    return case


def rebinding_infer(text):
    """Rebinds itself on the module at each call, so no kept lookup lasts."""
    multicore.infer_core_from_text = rebinding_infer
    return None


SECTION_CORE_ID = multicore._section_core_id
CASES.update({
    "own helper of the same arity": lambda: replaced(S, "_section_core_id", S._symbol_core_id)(S.build_multicore_summary, MODEL),
    "own helper fails inside": lambda: replaced(S, "_sorted_int_map", S.build_multicore_summary)(S.build_multicore_summary, MODEL),
    "own helper of another arity": lambda: replaced(S, "_section_core_id", S._sorted_int_map)(S.build_multicore_summary, MODEL),
    "own renderer of another arity": lambda: replaced(rowcaster, "render_csv_report", rowcaster.write_csv_report)(rowcaster.write_csv_report, TMP / "a.csv", REPORT),
    "helper found on builtins": lambda: from_builtins(S, "_section_core_id")(S.build_multicore_summary, MODEL),
    "inference found on builtins": lambda: from_builtins(S, "infer_core_from_text")(SECTION_CORE_ID, "core1", None, None, None),
    "inference rebinding itself": lambda: replaced(S, "infer_core_from_text", rebinding_infer)(S.build_multicore_summary, MODEL),
})


# The renderer's own CSV writer and its guards.
import csv as _std_csv  # noqa: E402
import io as _std_io  # noqa: E402
import types as _types  # noqa: E402

from tessilon.domain import Issue, SectionUsage  # noqa: E402


class _Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class _Refuses:
    def __str__(self):
        raise Boom()


class _OwnStr(str):
    pass


class _OwnFloat(float):
    def __str__(self):
        return "own, float"


def _issue(*fields):
    return Issue(fields[0], _types.SimpleNamespace(value=fields[1]), _types.SimpleNamespace(value=fields[2]),
                 fields[3], fields[4])


_VARIED = AnalysisReport(
    ReportMetadata("v\u00e9", 1, "t"),
    regions=REPORT.regions,
    summary=UsageSummary({"FLASH": float("nan"), "SRAM": -0.0}),
    sections=[SectionUsage("s,1", 2**70, "\U0001f600", 'q"'), SectionUsage("x" * 5000, -(2**40), "a" * 3000 + ",")],
    issues=[_issue(None, 10**30, 1.5, _OwnStr('o"s'), _Shown("a,\r\nb")),
            _issue(_OwnFloat(2.5), True, "\u2014", "\udc80", "\x00")],
)
_REFUSING = AnalysisReport(REPORT.metadata, issues=[_issue("a", _Shown("b"), _Refuses(), "d", "e")])
_WRAPPED_CSV = _types.SimpleNamespace(writer=lambda buffer: _std_csv.writer(buffer))
_OWN_IO = _types.SimpleNamespace(StringIO=type("OwnStringIO", (_std_io.StringIO,), {}))


CASES.update({
    "render native varied fields": lambda: rowcaster.render_csv_report(_VARIED),
    "render native str raises": lambda: rowcaster.render_csv_report(_REFUSING),
    "render general csv": lambda: replaced(rowcaster, "csv", _WRAPPED_CSV)(rowcaster.render_csv_report, _VARIED),
    "render general csv fails": lambda: replaced(rowcaster, "csv", _WRAPPED_CSV)(rowcaster.render_csv_report, _REFUSING),
    "render general io": lambda: replaced(rowcaster, "io", _OWN_IO)(rowcaster.render_csv_report, _VARIED),
    "write unencodable wide text": lambda: rowcaster.write_csv_report(TMP / "w.csv", _VARIED),
    "write text path unencodable": lambda: rowcaster.write_csv_report(str(TMP / "t.csv"), BAD_TEXT_REPORT),
})


# The builder's native totals, exact-list walks and identity comparisons: held
# totals written out mid-walk, dropped on failure, and the general paths after.
class IntCore(int):
    pass


def sections_on(cores, size=100_000):
    return [Section(f".s{core}", size, f"R{core}") for core in cores]


def many_core_model(cores, sections, symbols=()):
    return NormalizedBuildModel(
        memory_regions=[MemoryRegion(f"R{c}", Category.FLASH if i % 2 else Category.RAM) for i, c in enumerate(cores)],
        sections=sections, symbols=list(symbols),
        core_assignments={f"R{c}": c for c in cores},
    )


BIG = 1 << 80
FAST = {
    "summary int then subclass core": lambda: S.build_multicore_summary(
        many_core_model([0, 1, IntCore(2)], sections_on([0, 1, IntCore(2), 0]))),
    # Not immortal, unlike small ints: a reference the held totals keep would show.
    "summary mid-size int cores": lambda: S.build_multicore_summary(
        many_core_model([70_000, 70_001], sections_on([70_000, 70_001, 70_000]))),
    "summary big int cores": lambda: S.build_multicore_summary(many_core_model([BIG, BIG + 1], sections_on([BIG, BIG + 1]))),
    "summary totals beyond int64": lambda: S.build_multicore_summary(
        many_core_model([0, 1], sections_on([0, 0, 1], size=(1 << 63) - 1))),
    "summary more cores than held": lambda: S.build_multicore_summary(
        many_core_model(list(range(20)), sections_on(range(20)) + sections_on(range(20)))),
    "summary float size after ints": lambda: S.build_multicore_summary(
        many_core_model([0, 1], sections_on([0, 1]) + [Section(".f", 2.5, "R0")])),
    "summary fails with totals held": lambda: S.build_multicore_summary(
        many_core_model([0, 1], sections_on([0, 1]) + [Section(".bad", "x", "R1")])),
    "summary tuple sections": lambda: S.build_multicore_summary(model_with(sections=tuple(MODEL.sections))),
    "summary list grows while walked": lambda: S.build_multicore_summary(
        model_with(sections=GrowingSections.make())),
    "summary category with own eq": lambda: S.build_multicore_summary(
        model_with(memory_regions=[MemoryRegion("F0", LikeRam())])),
}


class LikeRam:
    def __eq__(self, other):
        return other is Category.RAM

    __hash__ = object.__hash__


class GrowingSections:
    """An exact list whose first section appends one more when its name is read."""

    @staticmethod
    def make():
        sections = list(MODEL.sections)
        first = sections[0]

        class Appending:
            def __getattr__(self, name):
                if len(sections) == len(MODEL.sections):
                    sections.append(Section(".late", 123_456, "F0"))
                return getattr(first, name)

        sections[0] = Appending()
        return sections


CASES.update(FAST)


if __name__ == "__main__":
    for name, (refs, blocks) in measure().items():
        print(f"{name}: refs {refs} blocks {blocks}")
