// The lines of tessilon.outputs.rowcaster, each with the statement that stands on it in
// src/tessilon/outputs/rowcaster.py, the module's Python reference. A traceback entry
// of the module names one of these lines; the test suite checks every quote.
#pragma once

#include "line.hpp"

namespace lines {

using frame::Line;

// clang-format off
inline constexpr Line dunder_test{1};  // __test__ = {}
inline constexpr Line import_csv{5};  // import csv
inline constexpr Line import_io{6};  // import io
inline constexpr Line import_path{7};  // from pathlib import Path
inline constexpr Line import_analysis_report{9};  // from tessilon.domain import AnalysisReport
inline constexpr Line import_ensure_parent_dir{10};  // from tessilon.outputs.pathing import ensure_parent_dir
inline constexpr Line render_def{13};  // def render_csv_report(report):
inline constexpr Line buffer{14};  // buffer = io.StringIO()
inline constexpr Line banner_write{18};  // buffer.write(
inline constexpr Line banner_tool_version{19};  // f"# Tessilon CSV export \u2014 version={report.metadata....
inline constexpr Line banner_schema_version{20};  // f" schema={report.metadata.schema_version}"
inline constexpr Line banner_analysis_timestamp{21};  // f" generated={report.metadata.analysis_timestamp}\n"
inline constexpr Line csv_writer{23};  // writer = csv.writer(buffer)
inline constexpr Line header_row{24};  // writer.writerow(["kind", "name", "metric_1", "metric_2", "metric_...
inline constexpr Line regions{26};  // for region in report.regions:
inline constexpr Line region_utilization{27};  // utilization = report.summary.utilization_by_region.get(re...
inline constexpr Line region_writerow{28};  // writer.writerow(
inline constexpr Line region_row{29};  // [
inline constexpr Line region_name{31};  // region.name,
inline constexpr Line region_size{32};  // str(region.size or 0),
inline constexpr Line region_utilization_text{33};  // f"{utilization:.6f}",
inline constexpr Line region_category_value{34};  // region.category.value,
inline constexpr Line sections{39};  // for section in report.sections:
inline constexpr Line section_writerow{40};  // writer.writerow(
inline constexpr Line section_row{41};  // [
inline constexpr Line section_name{43};  // section.name,
inline constexpr Line section_size{44};  // str(section.size),
inline constexpr Line section_execution_region{45};  // section.execution_region or "",
inline constexpr Line section_load_region{46};  // section.load_region or "",
inline constexpr Line components{51};  // for component in report.components:
inline constexpr Line component_writerow{52};  // writer.writerow(
inline constexpr Line component_row{53};  // [
inline constexpr Line component_name{55};  // component.name,
inline constexpr Line component_total_flash{56};  // str(component.total_flash),
inline constexpr Line component_total_ram{57};  // str(component.total_ram),
inline constexpr Line component_symbol_count{58};  // str(len(component.symbols)),
inline constexpr Line issues{63};  // for issue in report.issues:
inline constexpr Line issue_writerow{64};  // writer.writerow(
inline constexpr Line issue_row{65};  // [
inline constexpr Line issue_id{67};  // issue.id,
inline constexpr Line issue_severity_value{68};  // issue.severity.value,
inline constexpr Line issue_category_value{69};  // issue.category.value,
inline constexpr Line issue_title{70};  // issue.title,
inline constexpr Line issue_description{71};  // issue.description,
inline constexpr Line getvalue{75};  // return buffer.getvalue()
inline constexpr Line write_def{78};  // def write_csv_report(path, report):
inline constexpr Line ensure_parent_dir{79};  // ensure_parent_dir(path)
inline constexpr Line render_and_write_text{80};  // text = render_csv_report(report); path.write_text(text...
// clang-format on

}  // namespace lines
