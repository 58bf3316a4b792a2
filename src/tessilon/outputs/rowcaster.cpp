// tessilon.outputs.rowcaster: an analysis report as CSV text, and as a file.
//
// Each body reads like the Python it stands for; `call.line = N` before a step
// names the line that the traceback entry reports if that step fails. When
// `io.StringIO` and `csv.writer` are the standard library's own, the rows are
// written by the CSV text writer of csv_text.hpp instead of through them.
#include "csv_text.hpp"
#include "ops.hpp"

// Standard headers after the interpreter's, which come first.
#include <cstring>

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
// The standard library's own StringIO and CSV writer

// Taken from the `io` and `csv` modules that exec bound (never released).
PyObject* captured_string_io = nullptr;
PyObject* captured_writer = nullptr;

const frame::Capture captures[] = {
    {"io", "StringIO", &captured_string_io},
    {"csv", "writer", &captured_writer},
};

// Is `obj` the interpreter's C StringIO class? A class statement cannot make
// an immutable type, so a type that is immutable and carries the C name
// "_io.StringIO" comes from the `_io` module itself, whatever module stood in
// sys.modules as `io` when exec ran (a Python class may take any name, but
// never that flag, and neither does a subclass of the real one).
bool is_c_string_io(PyObject* obj) noexcept {
    if (!PyType_Check(obj)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(obj);
    return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) &&
           std::strcmp(type->tp_name, "_io.StringIO") == 0;
}

// Is `obj` the `writer` function of the interpreter's C `_csv` module? A
// built-in function's method record and self are set by C code only, and a
// module made in Python has no module definition, so a function of that
// name bound to a module made from the definition "_csv" is the real one.
bool is_c_csv_writer(PyObject* obj) noexcept {
    if (!PyCFunction_Check(obj)) return false;
    const PyMethodDef* record = reinterpret_cast<PyCFunctionObject*>(obj)->m_ml;
    if (record == nullptr || std::strcmp(record->ml_name, "writer") != 0) return false;
    PyObject* self = PyCFunction_GET_SELF(obj);
    if (self == nullptr || !PyModule_Check(self)) return false;
    const PyModuleDef* definition = PyModule_GetDef(self);
    return definition != nullptr && definition->m_name != nullptr &&
           std::strcmp(definition->m_name, "_csv") == 0;
}

// The renderer writes its text natively only when both objects that it
// resolved at this call are, by identity, the ones captured at exec and
// those are the C implementations: then no Python code could see the buffer
// or the writer, and the text is the same.
bool is_own_string_io(PyObject* obj) noexcept { return obj == captured_string_io && is_c_string_io(obj); }
bool is_own_writer(PyObject* obj) noexcept { return obj == captured_writer && is_c_csv_writer(obj); }

// ---------------------------------------------------------------------------
// render_csv_report(report)

// Where the rows of one render go: the writer object that `csv.writer`
// returned, or the native text when that would be the standard library's
// writer on the standard library's buffer.
struct Output {
    PyObject* writer = nullptr;
    csv_text::TextRows* text = nullptr;

    bool native() const noexcept { return text != nullptr; }
};

// `writer.writerow([kind, ...])`: the method is looked up as the statement
// begins, then the fields are evaluated into the row, then the list is built
// and passed.
struct Row {
    Ref writerow;
    Ref fields[6];
};

// The two lines of a row statement: the `writerow` lookup and call, and
// building the list.
struct RowLines {
    Line call;
    Line list;
};

// The lookup of `writer.writerow`; the native writer has nothing to look up.
bool begin_row(const Output& out, Row& row, PyObject* kind) noexcept {
    row.fields[0] = Ref::borrow(kind);
    if (out.native()) return true;
    row.writerow = attr(out.writer, k_writerow);
    return static_cast<bool>(row.writerow);
}

// Builds the list and calls `writerow` with it; the native writer writes the
// row's text instead, converting its fields in the same order as the
// standard library's writer does inside `writerow`.
bool end_row(Call& call, const Output& out, Row& row, RowLines lines) noexcept {
    if (out.native()) {
        call.line = lines.call;
        PyObject* const fields[] = {row.fields[0].get(), row.fields[1].get(), row.fields[2].get(),
                                    row.fields[3].get(), row.fields[4].get(), row.fields[5].get()};
        return out.text->row(fields);
    }
    call.line = lines.list;
    Ref list = Ref::steal(PyList_New(6));
    if (!list) return false;
    for (Py_ssize_t i = 0; i < 6; ++i) PyList_SET_ITEM(list.get(), i, row.fields[i].release());
    call.line = lines.call;
    return static_cast<bool>(Ref::steal(PyObject_CallOneArg(row.writerow.get(), list.get())));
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

// `str(value)`. For the native writer an exact int of one machine digit is
// kept as it is: the writer writes the same digits, and str() of such an int
// runs no Python code and cannot fail, so converting it later is invisible.
Ref str_of(const Output& out, Ref value) noexcept {
    if (out.native() && PyLong_CheckExact(value.get()) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value.get()))) {
        return value;
    }
    return Ref::steal(PyObject_Str(value.get()));
}

Ref read_str(Call& call, const Output& out, Line line, PyObject* obj, const Const& name) noexcept {
    Ref member = read(call, line, obj, name);
    return member ? str_of(out, std::move(member)) : Ref();
}

// `obj.name or ""`.
Ref read_or_empty(Call& call, Line line, PyObject* obj, const Const& name) noexcept {
    Ref member = read(call, line, obj, name);
    if (!member) return {};
    const int present = is_true(member.get());
    if (present < 0) return {};
    return present ? std::move(member) : Ref::borrow(t_empty);
}

// f"{value:.6f}"; an exact float is formatted here as float.__format__ would.
Ref fixed_6(PyObject* value) noexcept {
    if (PyFloat_CheckExact(value)) return csv_text::fixed_6(PyFloat_AS_DOUBLE(value));
    return Ref::steal(PyObject_Format(value, t_fixed_6));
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

bool header_row(Call& call, const Output& out) noexcept {
    Row row;
    call.line = Line{24};
    if (!begin_row(out, row, t_kind)) return false;
    row.fields[1] = Ref::borrow(t_name);
    row.fields[2] = Ref::borrow(t_metric_1);
    row.fields[3] = Ref::borrow(t_metric_2);
    row.fields[4] = Ref::borrow(t_metric_3);
    row.fields[5] = Ref::borrow(t_notes);
    return end_row(call, out, row, {.call = Line{24}, .list = Line{24}});
}

bool region_row(Call& call, const Output& out, PyObject* report, PyObject* region) noexcept {
    call.line = Line{27};
    Ref summary = attr(report, k_summary);
    if (!summary) return false;
    Ref utilization_by_region = attr(summary.get(), k_utilization_by_region);
    if (!utilization_by_region) return false;
    Ref get = attr(utilization_by_region.get(), k_get);
    if (!get) return false;
    Ref key = attr(region, k_name);
    if (!key) return false;
    PyObject* const get_args[] = {key.get(), n_zero_float};
    Ref utilization = Ref::steal(PyObject_Vectorcall(get.get(), get_args, 2, nullptr));
    if (!utilization) return false;

    Row row;
    Ref* f = row.fields;
    call.line = Line{28};
    if (!begin_row(out, row, t_region)) return false;
    if (!(f[1] = read(call, Line{31}, region, k_name))) return false;
    Ref size = read(call, Line{32}, region, k_size);
    if (!size) return false;
    const int has_size = is_true(size.get());
    if (has_size < 0) return false;
    if (!(f[2] = has_size ? str_of(out, std::move(size)) : Ref::borrow(t_zero))) return false;
    call.line = Line{33};
    if (!(f[3] = fixed_6(utilization.get()))) return false;
    if (!(f[4] = read_value(call, Line{34}, region, k_category))) return false;
    f[5] = Ref::borrow(t_empty);
    return end_row(call, out, row, {.call = Line{28}, .list = Line{29}});
}

bool section_row(Call& call, const Output& out, PyObject* section) noexcept {
    Row row;
    Ref* f = row.fields;
    call.line = Line{40};
    return begin_row(out, row, t_section) && (f[1] = read(call, Line{43}, section, k_name)) &&
           (f[2] = read_str(call, out, Line{44}, section, k_size)) &&
           (f[3] = read_or_empty(call, Line{45}, section, k_execution_region)) &&
           (f[4] = read_or_empty(call, Line{46}, section, k_load_region)) && (f[5] = Ref::borrow(t_empty)) &&
           end_row(call, out, row, {.call = Line{40}, .list = Line{41}});
}

bool component_row(Call& call, const Output& out, PyObject* component) noexcept {
    Row row;
    Ref* f = row.fields;
    call.line = Line{52};
    if (!begin_row(out, row, t_component)) return false;
    if (!(f[1] = read(call, Line{55}, component, k_name))) return false;
    if (!(f[2] = read_str(call, out, Line{56}, component, k_total_flash))) return false;
    if (!(f[3] = read_str(call, out, Line{57}, component, k_total_ram))) return false;
    Ref symbols = read(call, Line{58}, component, k_symbols);
    if (!symbols) return false;
    const Py_ssize_t count = PyObject_Length(symbols.get());
    if (count < 0) return false;
    Ref number = Ref::steal(PyLong_FromSsize_t(count));
    if (!number || !(f[4] = str_of(out, std::move(number)))) return false;
    f[5] = Ref::borrow(t_empty);
    return end_row(call, out, row, {.call = Line{52}, .list = Line{53}});
}

bool issue_row(Call& call, const Output& out, PyObject* issue) noexcept {
    Row row;
    Ref* f = row.fields;
    call.line = Line{64};
    return begin_row(out, row, t_issue) && (f[1] = read(call, Line{67}, issue, k_id)) &&
           (f[2] = read_value(call, Line{68}, issue, k_severity)) &&
           (f[3] = read_value(call, Line{69}, issue, k_category)) &&
           (f[4] = read(call, Line{70}, issue, k_title)) &&
           (f[5] = read(call, Line{71}, issue, k_description)) &&
           end_row(call, out, row, {.call = Line{64}, .list = Line{65}});
}

// `for item in report.<collection>: <row>` at `line`.
template <class RowBody>
bool rows(Call& call, PyObject* report, const Const& collection, Line line, RowBody&& row) noexcept {
    Ref items = read(call, line, report, collection);
    return items && for_each(call, items.get(), row);
}

Ref render_csv_report(Call& call, PyObject* const* args) noexcept {
    PyObject* report = args[0];

    // The standard library's StringIO makes a buffer that no Python code can
    // see until it is handed to `csv.writer`, so it is made only once line 23
    // shows that a writer object needs it.
    call.line = Line{14};
    Ref io = call.global(g_io);
    if (!io) return {};
    Ref string_io = attr(io.get(), k_StringIO);
    if (!string_io) return {};
    const bool own_buffer = is_own_string_io(string_io.get());
    Ref buffer;
    if (!own_buffer && !(buffer = Ref::steal(PyObject_CallNoArgs(string_io.get())))) return {};

    call.line = Line{18};
    Ref write;
    if (buffer && !(write = attr(buffer.get(), k_write))) return {};
    Ref banner_text = banner(call, report);
    if (!banner_text) return {};
    if (buffer) {
        call.line = Line{18};
        if (!Ref::steal(PyObject_CallOneArg(write.get(), banner_text.get()))) return {};
    }

    call.line = Line{23};
    Ref csv = call.global(g_csv);
    if (!csv) return {};
    Ref make_writer = attr(csv.get(), k_writer);
    if (!make_writer) return {};
    csv_text::TextRows text;
    Output out;
    Ref writer;
    if (own_buffer && is_own_writer(make_writer.get())) {
        if (!text.start() || !text.plain(banner_text.get())) return {};
        out.text = &text;
    } else {
        if (own_buffer) {
            call.line = Line{14};
            if (!(buffer = Ref::steal(PyObject_CallNoArgs(string_io.get())))) return {};
            call.line = Line{18};
            if (!Ref::steal(PyObject_CallMethodOneArg(buffer.get(), k_write, banner_text.get()))) return {};
            call.line = Line{23};
        }
        if (!(writer = Ref::steal(PyObject_CallOneArg(make_writer.get(), buffer.get())))) return {};
        out.writer = writer.get();
    }

    const bool written =
        header_row(call, out) &&
        rows(call, report, k_regions, Line{26},
             [&](PyObject* region) noexcept { return region_row(call, out, report, region); }) &&
        rows(call, report, k_sections, Line{39},
             [&](PyObject* section) noexcept { return section_row(call, out, section); }) &&
        rows(call, report, k_components, Line{51},
             [&](PyObject* component) noexcept { return component_row(call, out, component); }) &&
        rows(call, report, k_issues, Line{63},
             [&](PyObject* issue) noexcept { return issue_row(call, out, issue); });
    if (!written) return {};

    call.line = Line{75};
    if (out.native()) return text.finish();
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
    Ref write_text = attr(path, k_write_text);
    if (!write_text) return {};
    // write_text would empty the file before failing to encode, so text that
    // UTF-8 cannot encode fails first, with the very UnicodeEncodeError that
    // the encoder raises for it, and an existing report survives.
    if (PyUnicode_Check(text.get()) && !csv_text::utf8_encodable(text.get())) {
        Ref encoded = Ref::steal(PyUnicode_AsUTF8String(text.get()));
        if (!encoded) return {};
    }
    PyObject* const write_args[] = {text.get(), t_utf_8, t_empty};
    if (!Ref::steal(PyObject_Vectorcall(write_text.get(), write_args, 1, write_text_keywords))) return {};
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
    captures,
};

frame::Module module{description};

}  // namespace

PyMODINIT_FUNC PyInit_rowcaster() { return frame::Deliverable<module>::init(); }
