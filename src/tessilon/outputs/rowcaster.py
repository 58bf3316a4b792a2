__test__ = {}
# The CSV report in plain Python: what tessilon.outputs.rowcaster does, each
# statement on the line its native tracebacks name, the comments and blank
# lines padding it down there; the rest as noted in analysis/multicore.py.
import csv
import io
from pathlib import Path

from tessilon.domain import AnalysisReport
from tessilon.outputs.pathing import ensure_parent_dir

# Argument errors of either function: natively an entry at its def line; Python gives none.
def render_csv_report(report):
    buffer = io.StringIO()
    # The banner is plain text, never quoted; the rows go through the csv
    # module's default dialect, each ending in CR LF.

    buffer.write(
        f"# Tessilon CSV export \u2014 version={report.metadata.tool_version}"
        f" schema={report.metadata.schema_version}"
        f" generated={report.metadata.analysis_timestamp}\n"
    )
    writer = csv.writer(buffer)
    writer.writerow(["kind", "name", "metric_1", "metric_2", "metric_3", "notes"])

    for region in report.regions:
        utilization = report.summary.utilization_by_region.get(region.name, 0.0)
        writer.writerow(
            [
                "region",
                region.name,
                str(region.size or 0),
                f"{utilization:.6f}",
                region.category.value,
                "",
            ]
        )

    for section in report.sections:
        writer.writerow(
            [
                "section",
                section.name,
                str(section.size),
                section.execution_region or "",
                section.load_region or "",
                "",
            ]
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
            [
                "issue",
                issue.id,
                issue.severity.value,
                issue.category.value,
                issue.title,
                issue.description,
            ]
        )

    return buffer.getvalue()

# write_text is read only after the rendering; natively, text UTF-8 cannot encode fails before it runs.
def write_csv_report(path, report):
    ensure_parent_dir(path)
    text = render_csv_report(report); path.write_text(text, encoding="utf-8", newline="")
