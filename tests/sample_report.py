"""The sample report that the CSV tests share, with the text it renders to."""

from tessilon.domain import (
    AnalysisReport,
    ComponentUsage,
    Issue,
    IssueCategory,
    IssueSeverity,
    MemoryRegionCategory,
    RegionUsage,
    ReportMetadata,
    SectionUsage,
    UsageSummary,
)

HEADER = ["kind", "name", "metric_1", "metric_2", "metric_3", "notes"]


def example_report():
    """A small report of every row kind, built from the host's dataclasses."""
    return AnalysisReport(
        metadata=ReportMetadata("0.9.2", 3, "2025-01-31T08:15:00Z"),
        regions=[
            RegionUsage("FLASH", 512, MemoryRegionCategory.FLASH),
            RegionUsage("SRAM", None, MemoryRegionCategory.RAM),
        ],
        summary=UsageSummary({"FLASH": 0.4375}),
        sections=[
            SectionUsage(".text", 384, "FLASH", None),
            SectionUsage(".bss", None, "SRAM", ""),
        ],
        components=[ComponentUsage("drivers", 120, 16, ["a", "b", "c", "d"])],
        issues=[
            Issue("MEM-001", IssueSeverity.WARNING, IssueCategory.FLASH, "Flash above threshold",
                  "Usage is 43.75%, limit 40%"),
        ],
    )


# What example_report() renders to.
EXAMPLE_TEXT = (
    "# Tessilon CSV export \u2014 version=0.9.2 schema=3 generated=2025-01-31T08:15:00Z\n"
    "kind,name,metric_1,metric_2,metric_3,notes\r\n"
    "region,FLASH,512,0.437500,flash,\r\n"
    "region,SRAM,0,0.000000,ram,\r\n"
    "section,.text,384,FLASH,,\r\n"
    "section,.bss,None,SRAM,,\r\n"
    "component,drivers,120,16,4,\r\n"
    'issue,MEM-001,warning,flash,Flash above threshold,"Usage is 43.75%, limit 40%"\r\n'
)
HEADER_TEXT = "kind,name,metric_1,metric_2,metric_3,notes\r\n"
