"""What the allocation-failure sweeps share: the inputs, the check that a
render took the native CSV writer, and a fork that runs one point in a copy of
the process.

Each point of a sweep makes one allocation fail, numbered from the moment
`_testcapi.set_nomemory(point, point + 1)` is called; every later allocation
succeeds, so the code that handles the failure can run as it would.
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
