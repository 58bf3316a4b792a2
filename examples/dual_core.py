"""The main job: a per-core summary and a CSV report of an example dual-core build.

    python examples/dual_core.py [OUTPUT.csv]

Prints the summary and writes the report (by default to
build/example/dual_core_report.csv beside this checkout). The example is
typed; the test suite checks it with mypy --strict against the modules' stubs.
"""

import os
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from tessilon.analysis.multicore import build_multicore_summary
from tessilon.domain import (
    AnalysisReport,
    ComponentUsage,
    Issue,
    IssueCategory,
    IssueSeverity,
    RegionUsage,
    ReportMetadata,
    SectionUsage,
    UsageSummary,
)
from tessilon.domain.enums import MemoryRegionCategory as Category
from tessilon.outputs.rowcaster import write_csv_report
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

if TYPE_CHECKING:
    # Exists only in the stubs: the summary's keys and their types.
    from tessilon.analysis.multicore import MulticoreSummary

REGIONS = [
    MemoryRegion("FLASH_CORE0", Category.FLASH, 0x0800_0000, 512 * 1024),
    MemoryRegion("FLASH_CORE1", Category.FLASH, 0x0808_0000, 256 * 1024),
    MemoryRegion("SRAM_CORE0", Category.RAM, 0x2000_0000, 128 * 1024),
    MemoryRegion("DTCM_CORE1", Category.TCM, 0x2002_0000, 64 * 1024),
    MemoryRegion("BACKUP_SRAM", Category.RETENTION, 0x4002_4000, 4 * 1024),
    MemoryRegion("SHARED_SRAM", Category.RAM, 0x3000_0000, 32 * 1024),
]

MODEL = NormalizedBuildModel(
    memory_regions=REGIONS,
    sections=[
        Section(".text", 182_304, "FLASH_CORE0"),
        Section(".rodata", 24_576, "FLASH_CORE0"),
        Section(".data", 2_048, "SRAM_CORE0", "FLASH_CORE0"),
        Section(".bss", 40_960, "SRAM_CORE0"),
        Section(".text_cpu1", 96_512, "FLASH_CORE1"),
        Section(".dtcm_data", 8_192, "DTCM_CORE1", "FLASH_CORE1"),
        Section(".backup", 512, None, "BACKUP_SRAM"),
        Section(".ipc_core1_mailbox", 1_024, "SHARED_SRAM"),
        Section(".comment", 0),
    ],
    symbols=[
        Symbol("main", 1_204, ".text", "main.o"),
        Symbol("motor_control_isr", 3_276, ".text_cpu1", "motor.o"),
        Symbol("fft_twiddles", 16_384, ".rodata", "dsp.o"),
        Symbol("rx_ring", 4_096, ".bss", "uart.o"),
        Symbol("sample_buffer", 8_192, ".dtcm_data", "adc.o"),
        Symbol("ipc_send", 312, None, "core1_ipc.o"),
        Symbol("crc_table", 1_024, None, "crc.o"),
    ],
    core_assignments={
        "SRAM_CORE0": 0,
        "FLASH_CORE1": 1,
        "FLASH_CORE0": 0,
        "DTCM_CORE1": 1,
        "BACKUP_SRAM": 0,
    },
)


def report_for(model: NormalizedBuildModel) -> AnalysisReport:
    sizes: dict[str, int] = {}
    for section in model.sections:
        if section.execution_region:
            sizes[section.execution_region] = sizes.get(section.execution_region, 0) + section.size
    regions = [RegionUsage(r.name, r.length, r.category) for r in model.memory_regions]
    utilization = {r.name: sizes.get(r.name, 0) / r.length for r in model.memory_regions}
    flash0 = utilization["FLASH_CORE0"]
    return AnalysisReport(
        metadata=ReportMetadata("0.1.0", 3, "2026-12-22T09:00:00Z"),
        regions=regions,
        summary=UsageSummary(utilization),
        sections=[SectionUsage(s.name, s.size, s.execution_region, s.load_region) for s in model.sections],
        components=[
            ComponentUsage("app", 182_304 + 24_576, 43_008, ["main", "fft_twiddles", "rx_ring"]),
            ComponentUsage("motor", 96_512 + 8_192, 8_192, ["motor_control_isr", "sample_buffer"]),
        ],
        issues=[
            Issue("MEM-001", IssueSeverity.WARNING, IssueCategory.FLASH, "Core 0 flash close to its limit",
                  f"Usage is {flash0:.2%}, limit 40%"),
        ],
    )


def print_summary(summary: "MulticoreSummary[int]") -> None:
    width = max(len(key) for key in summary)
    for key, value in summary.items():
        print(f"  {key:<{width}}  {value}")


def main(argv: list[str]) -> int:
    output = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent / "build" / "example" / "dual_core_report.csv"
    summary = build_multicore_summary(MODEL)
    if summary is None:
        print("The example build has fewer than two cores.", file=sys.stderr)
        return 1
    print("Multicore summary of the example dual-core build:")
    print_summary(summary)
    write_csv_report(output, report_for(MODEL))
    # The file as the user named it.
    shown = argv[0] if argv else os.path.relpath(output)
    print(f"\nCSV report written to {shown}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
