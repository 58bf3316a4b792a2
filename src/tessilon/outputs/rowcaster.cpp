// tessilon.outputs.rowcaster: an analysis report as CSV text, and as a file.
//
// Each body reads like the Python it stands for; `call.line = N` before a step
// names the line that the traceback entry reports if that step fails.
#include "ops.hpp"

namespace {

// Bodies are written in the frame's vocabulary: Ref, Const, Call, attr, ...
using namespace frame;

frame::Constants constants;

// Parameter names.
Const k_report{constants, "report"};
Const k_path{constants, "path"};

// Module-level names, resolved at each use.
Const g_io{constants, "io"};
Const g_csv{constants, "csv"};
Const g_ensure_parent_dir{constants, "ensure_parent_dir"};
Const g_render_csv_report{constants, "render_csv_report"};

// Attributes and keywords.
Const k_StringIO{constants, "StringIO"};
Const k_write{constants, "write"};
Const k_writer{constants, "writer"};
Const k_writerow{constants, "writerow"};
Const k_getvalue{constants, "getvalue"};
Const k_metadata{constants, "metadata"};
Const k_tool_version{constants, "tool_version"};
Const k_schema_version{constants, "schema_version"};
Const k_analysis_timestamp{constants, "analysis_timestamp"};
Const k_regions{constants, "regions"};
Const k_summary{constants, "summary"};
Const k_utilization_by_region{constants, "utilization_by_region"};
Const k_get{constants, "get"};
Const k_name{constants, "name"};
Const k_size{constants, "size"};
Const k_category{constants, "category"};
Const k_value{constants, "value"};
Const k_sections{constants, "sections"};
Const k_execution_region{constants, "execution_region"};
Const k_load_region{constants, "load_region"};
Const k_components{constants, "components"};
Const k_total_flash{constants, "total_flash"};
Const k_total_ram{constants, "total_ram"};
Const k_symbols{constants, "symbols"};
Const k_issues{constants, "issues"};
Const k_id{constants, "id"};
Const k_severity{constants, "severity"};
Const k_title{constants, "title"};
Const k_description{constants, "description"};
Const k_write_text{constants, "write_text"};
Const k_encoding{constants, "encoding"};
Const k_newline{constants, "newline"};
Const write_text_keywords{constants, {&k_encoding, &k_newline}};

// Texts of the report.
constexpr auto kText = Const::Kind::text;
Const t_banner_version{constants, "# Tessilon CSV export \u2014 version=", kText};
Const t_banner_schema{constants, " schema=", kText};
Const t_banner_generated{constants, " generated=", kText};
Const t_line_feed{constants, "\n", kText};
Const t_kind{constants, "kind", kText};
Const t_name{constants, "name", kText};
Const t_metric_1{constants, "metric_1", kText};
Const t_metric_2{constants, "metric_2", kText};
Const t_metric_3{constants, "metric_3", kText};
Const t_notes{constants, "notes", kText};
Const t_region{constants, "region", kText};
Const t_section{constants, "section", kText};
Const t_component{constants, "component", kText};
Const t_issue{constants, "issue", kText};
Const t_empty{constants, "", kText};
Const t_zero{constants, "0", kText};
Const t_fixed_6{constants, ".6f", kText};
Const t_utf_8{constants, "utf-8", kText};

Const n_zero_float{constants, 0.0};

// ---------------------------------------------------------------------------
// render_csv_report(report)

// The six fields of one row after its kind, each a new reference.
using Fields = Ref[5];

// `writer.writerow([kind, ...fields])`: `writerow` is looked up first, then
// the fields are evaluated, then the list is built and passed.
// The two lines of a row: the `writerow` lookup and call, and building the list.
struct RowLines {
    Line call;
    Line list;
};

template <class FillFields>
bool write_row(Call& call, PyObject* writer, RowLines lines, PyObject* kind,
               FillFields&& fill_fields) noexcept {
    call.line = lines.call;
    Ref writerow = attr(writer, k_writerow);
    if (!writerow) return false;
    Fields fields;
    if (!fill_fields(fields)) return false;
    call.line = lines.list;
    Ref row = Ref::steal(PyList_New(6));
    if (!row) return false;
    PyList_SET_ITEM(row.get(), 0, Py_NewRef(kind));
    for (Py_ssize_t i = 0; i < 5; ++i) PyList_SET_ITEM(row.get(), i + 1, fields[i].release());
    call.line = lines.call;
    return Ref::steal(PyObject_CallOneArg(writerow.get(), row.get())) ? true : false;
}

// One field read off `obj` at `line`: the attribute, or `attr.value` for a
// nested member.
Ref read(Call& call, Line line, PyObject* obj, const Const& name) noexcept {
    call.line = line;
    return attr(obj, name);
}

Ref read_value(Call& call, Line line, PyObject* obj, const Const& name) noexcept {
    Ref member = read(call, line, obj, name);
    return member ? attr(member.get(), k_value) : Ref();
}

Ref read_str(Call& call, Line line, PyObject* obj, const Const& name) noexcept {
    Ref member = read(call, line, obj, name);
    return member ? Ref::steal(PyObject_Str(member.get())) : Ref();
}

// `obj.name or ""`.
Ref read_or_empty(Call& call, Line line, PyObject* obj, const Const& name) noexcept {
    Ref member = read(call, line, obj, name);
    if (!member) return {};
    const int present = PyObject_IsTrue(member.get());
    if (present < 0) return {};
    return present ? std::move(member) : Ref::borrow(t_empty);
}

// f"# Tessilon CSV export — version={...} schema={...} generated={...}\n"
Ref banner(Call& call, PyObject* report) noexcept {
    struct Value {
        const Const& name;
        Line line;
    };
    const Value values[] = {
        {k_tool_version, Line{19}}, {k_schema_version, Line{20}}, {k_analysis_timestamp, Line{21}}};
    Ref formatted[3];
    for (std::size_t i = 0; i < 3; ++i) {
        Ref metadata = read(call, values[i].line, report, k_metadata);
        if (!metadata) return {};
        Ref value = attr(metadata.get(), values[i].name);
        if (!value) return {};
        formatted[i] = Ref::steal(PyObject_Format(value.get(), t_empty));
        if (!formatted[i]) return {};
    }
    call.line = Line{19};
    PyObject* const pieces[] = {t_banner_version,   formatted[0].get(), t_banner_schema, formatted[1].get(),
                                t_banner_generated, formatted[2].get(), t_line_feed};
    return frame::join(pieces);
}

bool region_row(Call& call, PyObject* report, PyObject* writer, PyObject* region) noexcept {
    call.line = Line{27};
    Ref summary = attr(report, k_summary);
    if (!summary) return false;
    Ref utilization_by_region = attr(summary.get(), k_utilization_by_region);
    if (!utilization_by_region) return false;
    Ref get = attr(utilization_by_region.get(), k_get);
    if (!get) return false;
    Ref name = attr(region, k_name);
    if (!name) return false;
    PyObject* const get_args[] = {name.get(), n_zero_float};
    Ref utilization = Ref::steal(PyObject_Vectorcall(get.get(), get_args, 2, nullptr));
    if (!utilization) return false;

    return write_row(call, writer, {.call = Line{28}, .list = Line{29}}, t_region, [&](Fields& f) noexcept {
        if (!(f[0] = read(call, Line{31}, region, k_name))) return false;
        Ref size = read(call, Line{32}, region, k_size);
        if (!size) return false;
        const int has_size = PyObject_IsTrue(size.get());
        if (has_size < 0) return false;
        if (!(f[1] = has_size ? Ref::steal(PyObject_Str(size.get())) : Ref::borrow(t_zero))) return false;
        call.line = Line{33};
        if (!(f[2] = Ref::steal(PyObject_Format(utilization.get(), t_fixed_6)))) return false;
        if (!(f[3] = read_value(call, Line{34}, region, k_category))) return false;
        f[4] = Ref::borrow(t_empty);
        return true;
    });
}

bool section_row(Call& call, PyObject* writer, PyObject* section) noexcept {
    return write_row(call, writer, {.call = Line{40}, .list = Line{41}}, t_section, [&](Fields& f) noexcept {
        return (f[0] = read(call, Line{43}, section, k_name)) &&
               (f[1] = read_str(call, Line{44}, section, k_size)) &&
               (f[2] = read_or_empty(call, Line{45}, section, k_execution_region)) &&
               (f[3] = read_or_empty(call, Line{46}, section, k_load_region)) &&
               (f[4] = Ref::borrow(t_empty));
    });
}

bool component_row(Call& call, PyObject* writer, PyObject* component) noexcept {
    return write_row(call, writer, {.call = Line{52}, .list = Line{53}}, t_component,
                     [&](Fields& f) noexcept {
                         if (!(f[0] = read(call, Line{55}, component, k_name))) return false;
                         if (!(f[1] = read_str(call, Line{56}, component, k_total_flash))) return false;
                         if (!(f[2] = read_str(call, Line{57}, component, k_total_ram))) return false;
                         Ref symbols = read(call, Line{58}, component, k_symbols);
                         if (!symbols) return false;
                         const Py_ssize_t count = PyObject_Length(symbols.get());
                         if (count < 0) return false;
                         Ref number = Ref::steal(PyLong_FromSsize_t(count));
                         if (!number || !(f[3] = Ref::steal(PyObject_Str(number.get())))) return false;
                         f[4] = Ref::borrow(t_empty);
                         return true;
                     });
}

bool issue_row(Call& call, PyObject* writer, PyObject* issue) noexcept {
    return write_row(call, writer, {.call = Line{64}, .list = Line{65}}, t_issue, [&](Fields& f) noexcept {
        return (f[0] = read(call, Line{67}, issue, k_id)) &&
               (f[1] = read_value(call, Line{68}, issue, k_severity)) &&
               (f[2] = read_value(call, Line{69}, issue, k_category)) &&
               (f[3] = read(call, Line{70}, issue, k_title)) &&
               (f[4] = read(call, Line{71}, issue, k_description));
    });
}

// `for item in report.<collection>: <row>` at `line`.
template <class Row>
bool rows(Call& call, PyObject* report, const Const& collection, Line line, Row&& row) noexcept {
    Ref items = read(call, line, report, collection);
    return items && for_each(call, items.get(), row);
}

Ref render_csv_report(Call& call, PyObject* const* args) noexcept {
    PyObject* report = args[0];

    call.line = Line{14};
    Ref io = call.global(g_io);
    if (!io) return {};
    Ref string_io = attr(io.get(), k_StringIO);
    if (!string_io) return {};
    Ref buffer = Ref::steal(PyObject_CallNoArgs(string_io.get()));
    if (!buffer) return {};

    call.line = Line{18};
    Ref write = attr(buffer.get(), k_write);
    if (!write) return {};
    Ref banner_text = banner(call, report);
    if (!banner_text) return {};
    call.line = Line{18};
    if (!Ref::steal(PyObject_CallOneArg(write.get(), banner_text.get()))) return {};

    call.line = Line{23};
    Ref csv = call.global(g_csv);
    if (!csv) return {};
    Ref make_writer = attr(csv.get(), k_writer);
    if (!make_writer) return {};
    Ref writer = Ref::steal(PyObject_CallOneArg(make_writer.get(), buffer.get()));
    if (!writer) return {};
    PyObject* w = writer.get();

    const bool written =
        write_row(call, w, {.call = Line{24}, .list = Line{24}}, t_kind,
                  [](Fields& f) noexcept {
                      f[0] = Ref::borrow(t_name);
                      f[1] = Ref::borrow(t_metric_1);
                      f[2] = Ref::borrow(t_metric_2);
                      f[3] = Ref::borrow(t_metric_3);
                      f[4] = Ref::borrow(t_notes);
                      return true;
                  }) &&
        rows(call, report, k_regions, Line{26},
             [&](PyObject* region) noexcept { return region_row(call, report, w, region); }) &&
        rows(call, report, k_sections, Line{39},
             [&](PyObject* section) noexcept { return section_row(call, w, section); }) &&
        rows(call, report, k_components, Line{51},
             [&](PyObject* component) noexcept { return component_row(call, w, component); }) &&
        rows(call, report, k_issues, Line{63},
             [&](PyObject* issue) noexcept { return issue_row(call, w, issue); });
    if (!written) return {};

    call.line = Line{75};
    return Ref::steal(PyObject_CallMethodNoArgs(buffer.get(), k_getvalue));
}

// ---------------------------------------------------------------------------
// write_csv_report(path, report)

Ref write_csv_report(Call& call, PyObject* const* args) noexcept {
    PyObject* path = args[0];
    PyObject* report = args[1];

    call.line = Line{79};
    PyObject* const ensure_args[] = {path};
    if (!call_global(call, g_ensure_parent_dir, ensure_args)) return {};

    call.line = Line{80};
    PyObject* const render_args[] = {report};
    Ref text = call_global(call, g_render_csv_report, render_args);
    if (!text) return {};
    // write_text would empty the file before failing to encode; fail first
    // with the same UnicodeEncodeError so an existing report survives.
    if (PyUnicode_Check(text.get()) && PyUnicode_AsUTF8AndSize(text.get(), nullptr) == nullptr) return {};
    PyObject* const write_args[] = {path, text.get(), t_utf_8, t_empty};
    if (!Ref::steal(PyObject_VectorcallMethod(k_write_text, write_args, 2, write_text_keywords))) return {};
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// The module.

const frame::Function functions[] = {
    {"render_csv_report", Line{13}, {&k_report}, render_csv_report},
    {"write_csv_report", Line{78}, {&k_path, &k_report}, write_csv_report},
};

using frame::Statement;
const Statement statements[] = {
    Statement::import(Line{5}, "csv"),
    Statement::import(Line{6}, "io"),
    Statement::from_import(Line{7}, "pathlib", "Path"),
    Statement::from_import(Line{9}, "tessilon.domain", "AnalysisReport"),
    Statement::from_import(Line{10}, "tessilon.outputs.pathing", "ensure_parent_dir"),
    Statement::def(functions[0]),
    Statement::def(functions[1]),
    Statement::test_dict(Line{1}),
};

const frame::Description description{
    "tessilon.outputs.rowcaster",
    "rowcaster",
    "src/tessilon/outputs/rowcaster",
    constants,
    functions,
    statements,
};

frame::Module module{description};

}  // namespace

PyMODINIT_FUNC PyInit_rowcaster() { return frame::Deliverable<module>::init(); }
