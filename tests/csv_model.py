"""Kept for tests that still import it: the CSV report of the Python reference
(support.reference), beside the sample report of sample_report.py."""

from sample_report import EXAMPLE_TEXT, HEADER, HEADER_TEXT, example_report  # noqa: F401
from support import reference

render = reference("tessilon.outputs.rowcaster").render_csv_report
