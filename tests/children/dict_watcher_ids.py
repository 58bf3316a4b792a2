"""How many dict-watcher ids each module takes: the free ones are counted with
the interpreter's test extension before the first import, then after each
module has loaded and run its main function (which is when the builder first
watches dicts of its own). Prints the two counts taken, as `multicore
rowcaster`."""

from common import free_dict_watcher_ids
from tessilon.domain import AnalysisReport, ReportMetadata

before = len(free_dict_watcher_ids())
import tessilon.analysis.multicore as multicore  # noqa: E402
from tessilon.toolchains.base import NormalizedBuildModel, Section  # noqa: E402

model = NormalizedBuildModel([], [Section("core0_text", 8, "FLASH0")], [], {"FLASH0": 0, "FLASH1": 1})
assert multicore.build_multicore_summary(model)["section_counts_by_core"] == {0: 1}
after_multicore = len(free_dict_watcher_ids())

import tessilon.outputs.rowcaster as rowcaster  # noqa: E402

assert rowcaster.render_csv_report(AnalysisReport(metadata=ReportMetadata("1.0", 2, "today"))).endswith("\r\n")
after_rowcaster = len(free_dict_watcher_ids())
print(before - after_multicore, after_multicore - after_rowcaster)
