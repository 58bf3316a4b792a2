// tessilon.outputs.rowcaster: an analysis report as CSV text, and as a file.
//
// Each body reads like the Python it stands for. The caller of a step sets
// `call.line` to the step's line before it, so a failing step is reported at
// the line named in rowcaster_lines.hpp; a step made of several statements
// (`banner`, `write_row`, `write_collection`) sets each one's line from its
// own table. The rows go to a row sink chosen once, at the `csv.writer`
// line: the writer object that it returns, or, when `io.StringIO` and
// `csv.writer` are the standard library's own, the CSV text writer of
// csv_text.hpp.
#include "csv_text.hpp"
#include "frame.hpp"
#include "rowcaster_lines.hpp"

// Standard headers after the interpreter's, which come first.
#include <cstring>
#include <utility>

namespace {

// Bodies are written in the frame's vocabulary: Ref, Name, Call, attr, ...
using namespace frame;
using csv_text::columns;

frame::Constants constants;

// Parameter, attribute and keyword names.
namespace name {
Name report{constants, "report"};
Name path{constants, "path"};

Name StringIO{constants, "StringIO"};
Name write{constants, "write"};
Name writer{constants, "writer"};
Name writerow{constants, "writerow"};
Name getvalue{constants, "getvalue"};
Name metadata{constants, "metadata"};
Name tool_version{constants, "tool_version"};
Name schema_version{constants, "schema_version"};
Name analysis_timestamp{constants, "analysis_timestamp"};
Name regions{constants, "regions"};
Name summary{constants, "summary"};
Name utilization_by_region{constants, "utilization_by_region"};
Name get{constants, "get"};
Name name{constants, "name"};
Name size{constants, "size"};
Name category{constants, "category"};
Name value{constants, "value"};
Name sections{constants, "sections"};
Name execution_region{constants, "execution_region"};
Name load_region{constants, "load_region"};
Name components{constants, "components"};
Name total_flash{constants, "total_flash"};
Name total_ram{constants, "total_ram"};
Name symbols{constants, "symbols"};
Name issues{constants, "issues"};
Name id{constants, "id"};
Name severity{constants, "severity"};
Name title{constants, "title"};
Name description{constants, "description"};
Name write_text{constants, "write_text"};
Name encoding{constants, "encoding"};
Name newline{constants, "newline"};
NameTuple write_text_keywords{constants, {&encoding, &newline}};
}  // namespace name

// Module-level names, resolved at each use.
namespace global {
Global io{constants, "io"};
Global csv{constants, "csv"};
Global ensure_parent_dir{constants, "ensure_parent_dir"};
Global render_csv_report{constants, "render_csv_report"};
}  // namespace global

// Texts of the report.
namespace text {
Text banner_version{constants, "# Tessilon CSV export \u2014 version="};
Text banner_schema{constants, " schema="};
Text banner_generated{constants, " generated="};
Text line_feed{constants, "\n"};
Text column_kind{constants, "kind"};
Text column_name{constants, "name"};
Text column_metric_1{constants, "metric_1"};
Text column_metric_2{constants, "metric_2"};
Text column_metric_3{constants, "metric_3"};
Text column_notes{constants, "notes"};
Text region{constants, "region"};
Text section{constants, "section"};
Text component{constants, "component"};
Text issue{constants, "issue"};
Text empty{constants, ""};
Text zero{constants, "0"};
Text fixed_6{constants, ".6f"};
Text utf_8{constants, "utf-8"};
}  // namespace text

namespace number {
Number zero_float{constants, 0.0};
}  // namespace number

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

// ---------------------------------------------------------------------------
// The row sinks: where the rows of one render go.
//
// A row statement `writer.writerow([kind, ...])` runs as four steps, each
// after its line is set: `begin` as the statement begins (the standard
// writer's method is looked up), the fields evaluated into `row.fields`,
// `list` at the line of the list (the standard writer builds it), then
// `write` at the statement's line. `str` is str() of a field value, and
// `text` the whole text once the last row is written.

struct Row {
    Ref writerow;
    Ref fields[columns];
    Ref list;
};

// The writer object that `csv.writer(buffer)` returned, and its buffer.
class StandardRows {
public:
    StandardRows(Ref writer, PyObject* buffer) noexcept : writer_(std::move(writer)), buffer_(buffer) {}

    bool begin(Row& row) const noexcept {
        row.writerow = attr(writer_.get(), name::writerow);
        return static_cast<bool>(row.writerow);
    }
    static Ref str(Ref value) noexcept { return value ? Ref::steal(PyObject_Str(value.get())) : Ref(); }
    static bool list(Row& row) noexcept {
        row.list = Ref::steal(PyList_New(columns));
        if (!row.list) return false;
        for (std::size_t i = 0; i < columns; ++i)
            PyList_SET_ITEM(row.list.get(), static_cast<Py_ssize_t>(i), row.fields[i].release());
        return true;
    }
    static bool write(Row& row) noexcept {
        PyObject* const writerow_args[] = {row.list.get()};
        return static_cast<bool>(call_foreign(row.writerow.get(), writerow_args));
    }
    Ref text() const noexcept { return Ref::steal(PyObject_CallMethodNoArgs(buffer_, name::getvalue.get())); }

private:
    Ref writer_;
    PyObject* buffer_;  // borrowed from the renderer, which holds it
};

// The CSV text written natively: what the standard writer would write into
// the standard buffer, converting the fields in the same order as it does
// inside `writerow`.
class NativeRows {
public:
    bool start(PyObject* banner) noexcept { return text_.start() && text_.plain(banner); }

    static bool begin(Row&) noexcept { return true; }
    static Ref str(Ref value) noexcept {
        if (!value) return {};
        if (auto kept = try_keep_int(value)) return std::move(*kept);
        return StandardRows::str(std::move(value));
    }
    static bool list(Row&) noexcept { return true; }
    bool write(const Row& row) noexcept {
        PyObject* const fields[] = {row.fields[0].get(), row.fields[1].get(), row.fields[2].get(),
                                    row.fields[3].get(), row.fields[4].get(), row.fields[5].get()};
        static_assert(std::size(fields) == columns);
        return text_.row(fields);
    }
    Ref text() noexcept { return text_.finish(); }

private:
    // An exact int of one machine digit is kept as it is: the text writer
    // writes the same digits, and str() of such an int runs no Python code and
    // cannot fail, so converting it later is invisible.
    [[nodiscard]] static Shortcut<Ref> try_keep_int(Ref& value) noexcept {
        if constexpr (!shortcuts) return not_taken;
        if (!PyLong_CheckExact(value.get()) ||
            !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value.get())))
            return not_taken;
        return std::move(value);
    }

    csv_text::TextRows text_;
};

// ---------------------------------------------------------------------------
// render_csv_report(report)

// `obj.name.value`, its two reads at `sites`.
Ref value_of(PyObject* obj, const Name& name, ReadSite (&sites)[2]) noexcept {
    Ref member = attr(obj, name, sites[0]);
    return member ? attr(member.get(), name::value, sites[1]) : Ref();
}

// `value or ""`
Ref or_empty(Ref value) noexcept {
    if (!value) return {};
    const int present = is_true(value.get());
    if (present < 0) return {};
    return present ? std::move(value) : Ref::borrow(text::empty.get());
}

// f"{value:.6f}"
Ref fixed_6(PyObject* value) noexcept {
    if (auto text = csv_text::try_fixed_6(value)) return std::move(*text);
    return Ref::steal(PyObject_Format(value, text::fixed_6.get()));
}

// f"# Tessilon CSV export — version={...} schema={...} generated={...}\n"
Ref banner(Call& call, PyObject* report) noexcept {
    struct Value {
        const Name& name;
        Line line;
    };
    const Value values[] = {{name::tool_version, lines::banner_tool_version},
                            {name::schema_version, lines::banner_schema_version},
                            {name::analysis_timestamp, lines::banner_analysis_timestamp}};
    Ref formatted[std::size(values)];
    for (std::size_t i = 0; i < std::size(values); ++i) {
        call.line = values[i].line;
        Ref metadata = attr(report, name::metadata);
        if (!metadata) return {};
        Ref value = attr(metadata.get(), values[i].name);
        if (!value) return {};
        formatted[i] = Ref::steal(PyObject_Format(value.get(), text::empty.get()));
        if (!formatted[i]) return {};
    }
    call.line = lines::banner_tool_version;
    PyObject* const pieces[] = {
        text::banner_version.get(),   formatted[0].get(), text::banner_schema.get(), formatted[1].get(),
        text::banner_generated.get(), formatted[2].get(), text::line_feed.get()};
    return frame::join(pieces);
}

// How the field of a row in one column is evaluated, from the object of
// the row and a member's name, or from a text.
enum class Field : unsigned char {
    text,         // "<text>"
    member,       // obj.<name>
    str,          // str(obj.<name>)
    str_or_zero,  // str(obj.<name> or 0)
    or_empty,     // obj.<name> or ""
    value,        // obj.<name>.value
    count,        // str(len(obj.<name>))
    utilization,  // f"{utilization:.6f}", of the region's utilization
};

struct Cell {
    constexpr Cell(Line at, Field kind, const Name* of) noexcept : line(at), how(kind), member(of) {}
    constexpr Cell(Line at, Field kind, const Text* is) noexcept : line(at), how(kind), text(is) {}
    constexpr Cell(Line at, Field kind) noexcept : line(at), how(kind) {}

    Line line;
    Field how;
    const Name* member = nullptr;  // for every field but a text
    const Text* text = nullptr;
};

// Every row statement, `writer.writerow([...])`, by its place: the header,
// then the rows of each collection, in the order they are written.
enum RowKind : std::size_t { header_row, region_row, section_row, component_row, issue_row, row_kinds };

// The cells of every row statement, `columns` a row, in the order of RowKind.
// Read at compile time: each row statement is compiled for its own cells.
constexpr Cell cells[] = {
    // ["kind", "name", "metric_1", "metric_2", "metric_3", "notes"]
    {lines::header_row, Field::text, &text::column_kind},
    {lines::header_row, Field::text, &text::column_name},
    {lines::header_row, Field::text, &text::column_metric_1},
    {lines::header_row, Field::text, &text::column_metric_2},
    {lines::header_row, Field::text, &text::column_metric_3},
    {lines::header_row, Field::text, &text::column_notes},
    // ["region", region.name, str(region.size or 0), f"{utilization:.6f}", region.category.value, ""]
    {lines::region_writerow, Field::text, &text::region},
    {lines::region_name, Field::member, &name::name},
    {lines::region_size, Field::str_or_zero, &name::size},
    {lines::region_utilization_text, Field::utilization},
    {lines::region_category_value, Field::value, &name::category},
    {lines::region_row, Field::text, &text::empty},
    // ["section", section.name, str(section.size), section.execution_region or "",
    //  section.load_region or "", ""]
    {lines::section_writerow, Field::text, &text::section},
    {lines::section_name, Field::member, &name::name},
    {lines::section_size, Field::str, &name::size},
    {lines::section_execution_region, Field::or_empty, &name::execution_region},
    {lines::section_load_region, Field::or_empty, &name::load_region},
    {lines::section_row, Field::text, &text::empty},
    // ["component", component.name, str(component.total_flash), str(component.total_ram),
    //  str(len(component.symbols)), ""]
    {lines::component_writerow, Field::text, &text::component},
    {lines::component_name, Field::member, &name::name},
    {lines::component_total_flash, Field::str, &name::total_flash},
    {lines::component_total_ram, Field::str, &name::total_ram},
    {lines::component_symbol_count, Field::count, &name::symbols},
    {lines::component_row, Field::text, &text::empty},
    // ["issue", issue.id, issue.severity.value, issue.category.value, issue.title, issue.description]
    {lines::issue_writerow, Field::text, &text::issue},
    {lines::issue_id, Field::member, &name::id},
    {lines::issue_severity_value, Field::value, &name::severity},
    {lines::issue_category_value, Field::value, &name::category},
    {lines::issue_title, Field::member, &name::title},
    {lines::issue_description, Field::member, &name::description},
};
static_assert(std::size(cells) == row_kinds * columns);

// The lines of each row statement and of the list in it, and for the rows of
// a collection the loop `for obj in report.<collection>:` around it.
struct RowPlan {
    Line statement;
    Line list;
    Line loop;
    const Name* collection;
};

constexpr RowPlan plans[] = {
    {lines::header_row, lines::header_row, {}, nullptr},
    {lines::region_writerow, lines::region_row, lines::regions, &name::regions},
    {lines::section_writerow, lines::section_row, lines::sections, &name::sections},
    {lines::component_writerow, lines::component_row, lines::components, &name::components},
    {lines::issue_writerow, lines::issue_row, lines::issues, &name::issues},
};
static_assert(std::size(plans) == row_kinds);

// `str(len(value))`
template <class Sink>
Ref count_text(Ref value) noexcept {
    if (!value) return {};
    const Py_ssize_t count = length(value.get());
    return count < 0 ? Ref() : Sink::str(Ref::steal(PyLong_FromSsize_t(count)));
}

// `str(value or 0)`
template <class Sink>
Ref str_or_zero(Ref value) noexcept {
    if (!value) return {};
    const int present = is_true(value.get());
    if (present < 0) return {};
    return present ? Sink::str(std::move(value)) : Ref::borrow(text::zero.get());
}

// The field of cell number `index` for `obj`. Each cell's reads are a place
// of their own.
template <class Sink, std::size_t index>
Ref cell_value(PyObject* obj, PyObject* utilization) noexcept {
    constexpr Cell cell = cells[index];
    static ReadSite sites[2];
    if constexpr (cell.how == Field::text) return Ref::borrow(cell.text->get());
    if constexpr (cell.how == Field::member) return attr(obj, *cell.member, sites[0]);
    if constexpr (cell.how == Field::str) return Sink::str(attr(obj, *cell.member, sites[0]));
    if constexpr (cell.how == Field::str_or_zero) return str_or_zero<Sink>(attr(obj, *cell.member, sites[0]));
    if constexpr (cell.how == Field::or_empty) return or_empty(attr(obj, *cell.member, sites[0]));
    if constexpr (cell.how == Field::value) return value_of(obj, *cell.member, sites);
    if constexpr (cell.how == Field::count) return count_text<Sink>(attr(obj, *cell.member, sites[0]));
    if constexpr (cell.how == Field::utilization) return fixed_6(utilization);
}

// The fields of row statement `kind`, evaluated in order, each at its line.
template <class Sink, RowKind kind, std::size_t... column>
bool evaluate_fields(Call& call, Ref (&fields)[columns], PyObject* obj, PyObject* utilization,
                     std::index_sequence<column...>) noexcept {
    return (
        (call.line = cells[kind * columns + column].line,
         static_cast<bool>(fields[column] = cell_value<Sink, kind * columns + column>(obj, utilization))) &&
        ...);
}

// The row statement `kind` for `obj`: the method is looked up as the
// statement begins, the fields are evaluated, then the list is built and
// passed.
template <class Sink, RowKind kind>
bool write_row(Call& call, Sink& sink, PyObject* obj, PyObject* utilization) noexcept {
    constexpr RowPlan plan = plans[kind];
    Row row;
    call.line = plan.statement;
    if (!sink.begin(row) ||
        !evaluate_fields<Sink, kind>(call, row.fields, obj, utilization, std::make_index_sequence<columns>{}))
        return false;
    call.line = plan.list;
    if (!sink.list(row)) return false;
    call.line = plan.statement;
    return sink.write(row);
}

// `utilization = report.summary.utilization_by_region.get(region.name, 0.0)`
Ref region_utilization(PyObject* report, PyObject* region) noexcept {
    static ReadSite summary_site, utilization_site, get_site, name_site;
    Ref summary = attr(report, name::summary, summary_site);
    if (!summary) return {};
    Ref utilization_by_region = attr(summary.get(), name::utilization_by_region, utilization_site);
    if (!utilization_by_region) return {};
    Ref get = attr(utilization_by_region.get(), name::get, get_site);
    if (!get) return {};
    Ref key = attr(region, name::name, name_site);
    if (!key) return {};
    PyObject* const get_args[] = {key.get(), number::zero_float.get()};
    return call_foreign(get.get(), get_args);
}

// `for obj in report.<collection>:` around row statement `kind`.
template <class Sink, RowKind kind>
bool write_collection(Call& call, Sink& sink, PyObject* report) noexcept {
    call.line = plans[kind].loop;
    Ref items = attr(report, *plans[kind].collection);
    return items && for_each(call, items.get(), [&](PyObject* obj) noexcept {
               if constexpr (kind != region_row) {
                   return write_row<Sink, kind>(call, sink, obj, nullptr);
               } else {
                   // Looked up before the row statement begins.
                   call.line = lines::region_utilization;
                   Ref utilization = region_utilization(report, obj);
                   return utilization && write_row<Sink, kind>(call, sink, obj, utilization.get());
               }
           });
}

// Everything after `writer = csv.writer(buffer)`: the rows, then the text.
template <class Sink>
Ref write_rows(Call& call, PyObject* report, Sink& sink) noexcept {
    const bool written = write_row<Sink, header_row>(call, sink, nullptr, nullptr) &&
                         write_collection<Sink, region_row>(call, sink, report) &&
                         write_collection<Sink, section_row>(call, sink, report) &&
                         write_collection<Sink, component_row>(call, sink, report) &&
                         write_collection<Sink, issue_row>(call, sink, report);
    if (!written) return {};
    call.line = lines::getvalue;
    return sink.text();
}

// The rows written natively, when both objects resolved at this call are,
// by identity, the ones captured at exec and those are the C
// implementations: then no Python code could see the buffer or the writer,
// and the text is the same.
[[nodiscard]] Shortcut<Ref> try_write_native(Call& call, PyObject* report, PyObject* string_io,
                                             PyObject* make_writer, PyObject* banner) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (string_io != captured_string_io || !is_c_string_io(string_io) || make_writer != captured_writer ||
        !is_c_csv_writer(make_writer))
        return not_taken;
    NativeRows sink;
    if (!sink.start(banner)) return Ref();
    return write_rows(call, report, sink);
}

Ref render_csv_report(Call& call, PyObject* const* args) noexcept {
    PyObject* report = args[0];

    call.line = lines::buffer;
    Ref io = call.global(global::io);
    if (!io) return {};
    Ref string_io = attr(io.get(), name::StringIO);
    if (!string_io) return {};
    Ref buffer = call_foreign(string_io.get(), {});
    if (!buffer) return {};

    call.line = lines::banner_write;
    Ref write = attr(buffer.get(), name::write);
    if (!write) return {};
    Ref banner_text = banner(call, report);
    if (!banner_text) return {};
    call.line = lines::banner_write;
    PyObject* const write_args[] = {banner_text.get()};
    if (!call_foreign(write.get(), write_args)) return {};

    call.line = lines::csv_writer;
    Ref csv = call.global(global::csv);
    if (!csv) return {};
    Ref make_writer = attr(csv.get(), name::writer);
    if (!make_writer) return {};
    if (auto text = try_write_native(call, report, string_io.get(), make_writer.get(), banner_text.get()))
        return std::move(*text);
    PyObject* const writer_args[] = {buffer.get()};
    Ref writer = call_foreign(make_writer.get(), writer_args);
    if (!writer) return {};
    StandardRows sink{std::move(writer), buffer.get()};
    return write_rows(call, report, sink);
}

// ---------------------------------------------------------------------------
// write_csv_report(path, report)

Ref write_csv_report(Call& call, PyObject* const* args) noexcept {
    PyObject* path = args[0];
    PyObject* report = args[1];

    call.line = lines::ensure_parent_dir;
    PyObject* const ensure_args[] = {path};
    if (!call_global_foreign(call, global::ensure_parent_dir, ensure_args)) return {};

    call.line = lines::render_and_write_text;
    PyObject* const render_args[] = {report};
    Ref text = call_global(call, global::render_csv_report, render_args);
    if (!text) return {};
    Ref write_text = attr(path, name::write_text);
    if (!write_text) return {};
    // write_text would empty the file before failing to encode, so text that
    // UTF-8 cannot encode fails first, with the very UnicodeEncodeError that
    // the encoder raises for it, and an existing report survives.
    if (PyUnicode_Check(text.get()) && !csv_text::try_utf8_encodable(text.get()).value_or(false)) {
        Ref encoded = Ref::steal(PyUnicode_AsUTF8String(text.get()));
        if (!encoded) return {};
    }
    // Keyword arguments: the one call that takes PyObject_Vectorcall itself.
    PyObject* const write_args[] = {text.get(), text::utf_8.get(), text::empty.get()};
    if (!Ref::steal(PyObject_Vectorcall(write_text.get(), write_args, 1, name::write_text_keywords.get())))
        return {};
    return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// The module.

const frame::Function functions[] = {
    {"render_csv_report", lines::render_def, {&name::report}, render_csv_report},
    {"write_csv_report", lines::write_def, {&name::path, &name::report}, write_csv_report},
};

using frame::Statement;
const Statement statements[] = {
    Statement::import(lines::import_csv, "csv"),
    Statement::import(lines::import_io, "io"),
    Statement::from_import(lines::import_path, "pathlib", "Path"),
    Statement::from_import(lines::import_analysis_report, "tessilon.domain", "AnalysisReport"),
    Statement::from_import(lines::import_ensure_parent_dir, "tessilon.outputs.pathing", "ensure_parent_dir"),
    Statement::def(functions[0]),
    Statement::def(functions[1]),
    Statement::dunder_test(lines::dunder_test),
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
