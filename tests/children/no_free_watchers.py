"""With every dict-watcher id taken before the modules load, they load and
look names up as always."""

import builtins

from common import failure, take_every_dict_watcher

assert take_every_dict_watcher(), "no watcher id was free to begin with"

import tessilon.analysis.multicore as multicore  # noqa: E402
import tessilon.outputs.rowcaster as rowcaster  # noqa: E402
from tessilon.domain import AnalysisReport, ReportMetadata  # noqa: E402

section_core_id = multicore._section_core_id
assert section_core_id("core3_x", None, None, {}) == 3
multicore.infer_core_from_text = lambda text: "rebound"
assert section_core_id("x", None, None, {}) == "rebound"
del multicore.infer_core_from_text
builtins.infer_core_from_text = lambda text: "builtin"
assert section_core_id("x", None, None, {}) == "builtin"
del builtins.infer_core_from_text
exc = failure(NameError, section_core_id, "x", None, None, {})
assert str(exc) == "name 'infer_core_from_text' is not defined", str(exc)
text = rowcaster.render_csv_report(AnalysisReport(metadata=ReportMetadata("1.0", 2, "today")))
assert text.endswith("\r\n"), repr(text)
