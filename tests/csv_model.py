"""The CSV report in plain Python, and the sample report the CSV tests share.

`render` is what `tessilon.outputs.rowcaster.render_csv_report` computes,
written with the standard library's CSV writer, so the native renderer can be
checked against it on generated reports: same text, same reads of the report
in the same order, same exception.
"""

import csv
import io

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


def render(report):
    buffer = io.StringIO()
    buffer.write(
        "# Tessilon CSV export \u2014 "
        f"version={report.metadata.tool_version} "
        f"schema={report.metadata.schema_version} "
        f"generated={report.metadata.analysis_timestamp}\n"
    )
    writer = csv.writer(buffer)
    writer.writerow(list(HEADER))
    for region in report.regions:
        utilization = report.summary.utilization_by_region.get(region.name, 0.0)
        writer.writerow(
            ["region", region.name, str(region.size or 0), f"{utilization:.6f}", region.category.value, ""]
        )
    for section in report.sections:
        writer.writerow(
            ["section", section.name, str(section.size), section.execution_region or "", section.load_region or "", ""]
        )
    for component in report.components:
        writer.writerow(
            [
                "component",
                component.name,
                str(component.total_flash),
                str(component.total_ram),
                str(len(component.symbols)),
                "",
            ]
        )
    for issue in report.issues:
        writer.writerow(
            ["issue", issue.id, issue.severity.value, issue.category.value, issue.title, issue.description]
        )
    return buffer.getvalue()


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
