"""What the allocation-failure sweeps share: the inputs, the check that a
render took the native CSV writer, and a fork that runs one point in a copy of
the process.

Each point of a sweep makes one allocation fail, numbered from the moment
`_testcapi.set_nomemory(point, point + 1)` is called; every later allocation
succeeds, so the code that handles the failure can run as it would.

A constructor that takes its object from one of the interpreter's free lists
allocates nothing while the list holds one, and a point never fails it; so
each sweep runs a second time with those lists emptied first (FREE_LISTS).
"""

import gc
import os
import types

# The host's classes and the csv modules are imported where they are used,
# so that the import sweep can start without them.


def live_standard_writers():
    """How many objects of the standard library's C CSV writer are alive."""
    import _csv

    return sum(1 for obj in gc.get_objects() if type(obj) is _csv.Writer)


class WriterProbe:
    """A field whose str() notes how many standard CSV writers are alive as
    the row is written: none on the renderer's native path, one on the
    general path, which writes through such a writer."""

    def __init__(self):
        self.seen = []

    def __str__(self):
        self.seen.append(live_standard_writers())
        return "probe"


def probed_report():
    from tessilon.domain import AnalysisReport, ComponentUsage, Issue, RegionUsage, ReportMetadata
    from tessilon.domain import SectionUsage, UsageSummary
    from tessilon.domain.enums import MemoryRegionCategory as Category

    probe = WriterProbe()
    report = AnalysisReport(
        ReportMetadata("1.0", 2, "t"),
        regions=[RegionUsage("FLASH", 4096, Category.FLASH), RegionUsage("SRAM", None, Category.RAM)],
        summary=UsageSummary({"FLASH": 0.25}),
        sections=[SectionUsage(".text", 70_000, "FLASH", None)],
        components=[ComponentUsage("drv", 10, 2, ["a", "b"])],
        issues=[Issue("I-1", types.SimpleNamespace(value="warning"), types.SimpleNamespace(value="flash"),
                      "high, \"quoted\"", probe)],
    )
    return report, probe


def render_path(rowcaster):
    """The text of a render and the live writers its probe saw."""
    report, probe = probed_report()
    return rowcaster.render_csv_report(report), probe.seen


def dual_core_model():
    from tessilon.domain.enums import MemoryRegionCategory as Category
    from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

    return NormalizedBuildModel(
        memory_regions=[MemoryRegion("F0", Category.FLASH), MemoryRegion("R0", Category.RAM),
                        MemoryRegion("F1", Category.EXTERNAL_FLASH), MemoryRegion("T1", Category.TCM)],
        sections=[Section(".text", 100_000, "F0"), Section(".data", 800, "R0", "F0"),
                  Section(".t1", 5_000, "F1"), Section(".d1", -4_000, None, "T1"),
                  Section("core1_x", 700), Section("orphan", 300)],
        symbols=[Symbol("main", 1_000, ".text"), Symbol("f", 500, None, "cpu1_f.o"), Symbol("g", 1_000, "orphan"),
                 Symbol("core0_h", 20)],
        core_assignments={"T1": 1, "F1": 1, "R0": 0, "F0": 0},
    )


# The ways a sweep runs: with the interpreter's free lists as the code before
# it left them, or emptied right before the swept code starts.
FREE_LISTS = ["as left", "emptied"]

# More objects of each kind than the interpreter's free list of that kind
# keeps: 80 dicts, dict key tables and lists, 100 floats and ints, 16 built-in
# function objects, 2,000 tuples of each size.
_MORE_THAN_KEPT = 120
_MORE_THAN_KEPT_TUPLES = 2_020


def empty_free_lists(tuple_sizes=()):
    """Takes every object off the interpreter's free lists of dicts (and of
    their small key tables), lists, floats, ints, built-in function objects
    and tuples of `tuple_sizes`, by making more objects of each kind than the
    lists keep: while the returned objects are held, the next object of each
    kind is a new allocation."""
    held = [[{i: i} for i in range(_MORE_THAN_KEPT)], [[] for _ in range(_MORE_THAN_KEPT)],
            [i + 0.5 for i in range(_MORE_THAN_KEPT)], [i + 1_000_000 for i in range(_MORE_THAN_KEPT)],
            [held_by.append for held_by in [[]] * _MORE_THAN_KEPT]]
    for size in tuple_sizes:
        held.append([tuple(range(i, i + size)) for i in range(_MORE_THAN_KEPT_TUPLES)])
    return held


def in_copy(fn):
    """Runs `fn()` in a forked copy of this process; returns its exit status
    and the repr of its result (the repr of what it raised, if it raised)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            result = fn()
        except BaseException as exc:  # noqa: BLE001  (anything the harness meets is a finding)
            result = ("raised", repr(exc))
        os.write(write_end, repr(result).encode())
        os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return status, b"".join(chunks).decode()


# ---------------------------------------------------------------------------
# Calls for the sweep of every function: inputs that take the shortcuts and
# inputs that take the general paths (see CONTRIBUTING.md, "Fast paths").


class IntCore(int):
    """A core id that is an int, but not an exact one."""


class OwnStr(str):
    pass


class OwnFloat(float):
    def __str__(self):
        return "own float"


class Regions:
    """Not a dict: `in` and `[]` go through its own methods."""

    def __init__(self, mapping):
        self.mapping = mapping

    def __contains__(self, key):
        return key in self.mapping

    def __getitem__(self, key):
        return self.mapping[key]


class Walked:
    """Not a list: walked through its own iterator, afresh at each call."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Pairs:
    """Core assignments that are not a dict."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return list(self.pairs)


class LikeRam:
    """A category that is no enumeration member: compared by its own ==."""

    def __eq__(self, other):
        return getattr(other, "name", None) == "RAM"

    __hash__ = object.__hash__


def general_model():
    """Core ids beyond 64 bits and an int subclass, sizes that are a float and
    beyond 64 bits, a category with its own ==, walks through iterators."""
    from tessilon.domain.enums import MemoryRegionCategory as Category
    from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

    big = 1 << 70
    return NormalizedBuildModel(
        memory_regions=Walked([MemoryRegion("A", Category.FLASH), MemoryRegion("B", LikeRam()),
                               MemoryRegion("C", Category.RETENTION)]),
        sections=Walked([Section(".a", 1 << 65, "A"), Section(".b", 2.5, "B", "A"), Section(".c", 9, "C"),
                         Section("cpu3_x", 4)]),
        symbols=(Symbol("s", 7, ".a"), Symbol("t", 1 << 66, None, "core3.o"), Symbol("u", 1, ".c")),
        core_assignments=Pairs([("C", IntCore(3)), ("B", big + 1), ("A", big)]),
    )


def many_cores_model():
    """Twenty cores: past the direct table of small core ids, inside the bit test."""
    from tessilon.domain.enums import MemoryRegionCategory as Category
    from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

    cores = range(20)
    return NormalizedBuildModel(
        memory_regions=[MemoryRegion(f"R{c}", Category.RAM if c % 2 else Category.FLASH) for c in cores],
        sections=[Section(f".s{c}", 1000 + c, f"R{c}") for c in cores],
        symbols=[Symbol(f"y{c}", 10 + c, f".s{c}") for c in cores] + [Symbol("core40_z", 3)],
        core_assignments={f"R{c}": 63 - c if c % 3 == 0 else c for c in cores},
    )


def varied_report():
    """Fields the native writer converts: big ints, floats, a str subclass, quoting."""
    from tessilon.domain import AnalysisReport, ComponentUsage, Issue, RegionUsage, ReportMetadata
    from tessilon.domain import SectionUsage, UsageSummary
    from tessilon.domain.enums import MemoryRegionCategory as Category

    return AnalysisReport(
        ReportMetadata("v\u00e9", 1, "t"),
        regions=[RegionUsage("FLASH", 1 << 70, Category.FLASH), RegionUsage("SRAM", None, Category.RAM)],
        summary=UsageSummary({"FLASH": 0.4375, "SRAM": OwnFloat(0.5)}),
        sections=[SectionUsage("s,1", 2**40, "\U0001f600", 'q"'), SectionUsage(OwnStr("own"), -3, None, "")],
        components=[ComponentUsage("drv", 10**30, 2.5, ["a", "b"])],
        issues=[Issue("I-1", types.SimpleNamespace(value="warning"), types.SimpleNamespace(value="flash"),
                      OwnStr('o"s'), "a,\r\nb" * 40)],
    )


def wrapped_writer(buffer):
    import csv

    return csv.writer(buffer)


def own_string_io():
    import io

    return type("OwnStringIO", (io.StringIO,), {})


class Written:
    """A call of the writer: what it returns, and the file it wrote."""

    def __init__(self, call, path):
        self.call, self.path = call, path

    def __call__(self):
        return self.call()

    def product(self, result):
        """The result and the text written, the file then removed for the next call."""
        text = self.path.read_text(encoding="utf-8", newline="") if self.path.exists() else None
        self.path.unlink(missing_ok=True)
        return result, text


def one_core_model():
    from tessilon.toolchains.base import NormalizedBuildModel

    return NormalizedBuildModel(core_assignments={"a": 1, "b": 1})


def call_cases(multicore, rowcaster, folder):
    """label -> (call, the name of the function called, names to rebind on
    its module for the case). Each call is a function of no arguments whose
    one call passes its arguments as the caller's code does, keywords included,
    so that nothing is allocated on the way in. A call's result for the
    writer is the text of the file it wrote, read once memory is restored."""
    from pathlib import Path

    M, R = multicore, rowcaster
    model, many, general, one, bad = (dual_core_model(), many_cores_model(), general_model(), one_core_model(),
                                      general_model_with_bad_size())
    regions, other_regions = {"F0": 0, "R0": 0, "T1": 1}, Regions({"F0": 0, "R0": 0, "T1": 1})
    sections, other_sections = {".text": 0, ".t1": 1}, Regions({".text": 0, ".t1": 1})
    small, pairs = {3: "c", 1: "a", 2: "b"}, Pairs([(1 << 80, 1), (IntCore(2), 2), (-5, 3)])
    report = varied_report()
    path, text_path = Path(folder) / "a" / "r.csv", str(Path(folder) / "s.csv")
    python_helpers = {"_section_core_id": lambda *a: M._section_core_id(*a),
                      "_symbol_core_id": lambda *a: M._symbol_core_id(*a)}
    summary, section, symbol, sort = ("build_multicore_summary", "_section_core_id", "_symbol_core_id",
                                      "_sorted_int_map")
    render, write = "render_csv_report", "write_csv_report"
    return {
        "summary, shortcuts": (lambda: M.build_multicore_summary(model), summary, {}),
        "summary, twenty cores": (lambda: M.build_multicore_summary(many), summary, {}),
        "summary, general paths": (lambda: M.build_multicore_summary(general), summary, {}),
        "summary, helpers called as Python functions": (lambda: M.build_multicore_summary(model), summary,
                                                        python_helpers),
        "summary, one core": (lambda: M.build_multicore_summary(one), summary, {}),
        "summary, failing size": (lambda: M.build_multicore_summary(bad), summary, {}),
        "section core, dict": (lambda: M._section_core_id(".s", "F9", "T1", regions), section, {}),
        "section core, by keyword": (
            lambda: M._section_core_id(".s", load_region="R0", execution_region=None, region_to_core=regions),
            section, {}),
        "section core, inferred": (lambda: M._section_core_id("core7_boot", None, "X", regions), section, {}),
        "section core, not a dict": (lambda: M._section_core_id(".s", "F9", "T1", other_regions), section, {}),
        "symbol core, dict": (lambda: M._symbol_core_id(".t1", "a.o", "f", sections), symbol, {}),
        "symbol core, inferred": (lambda: M._symbol_core_id(".x", "a.o", "cpu2_f", sections), symbol, {}),
        "symbol core, not a dict": (lambda: M._symbol_core_id(".t1", "a.o", "f", other_sections), symbol, {}),
        "sorted map, ints": (lambda: M._sorted_int_map(small), sort, {}),
        "sorted map, not a dict": (lambda: M._sorted_int_map(pairs), sort, {}),
        "render, native": (lambda: R.render_csv_report(report), render, {}),
        "render, other csv": (lambda: R.render_csv_report(report), render,
                              {"csv": types.SimpleNamespace(writer=wrapped_writer)}),
        "render, other io": (lambda: R.render_csv_report(report), render,
                             {"io": types.SimpleNamespace(StringIO=own_string_io())}),
        "write, native": (Written(lambda: R.write_csv_report(path, report), path), write, {}),
        "write, str path": (lambda: R.write_csv_report(report=report, path=text_path), write, {}),
    }


def general_model_with_bad_size():
    model = general_model()
    model.sections = model.sections.items + [types.SimpleNamespace(name=".bad", execution_region="A",
                                                                   load_region=None, size="12")]
    return model
