// tessilon.analysis.multicore: the per-core summary of a normalised build model.
//
// Each body reads like the Python it stands for. The caller of a step sets
// `call.line` to the step's line before it, so a failing step is reported at
// the line named in multicore_lines.hpp; a helper that runs several steps
// sets each one's line from its own table. The builder's tables live in
// core_tables.hpp.
#include "core_tables.hpp"
#include "frame.hpp"
#include "multicore_lines.hpp"

// Standard headers after the interpreter's, which come first.
#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Bodies are written in the frame's vocabulary: Ref, Name, Call, attr, ...
using namespace frame;
using core_tables::CoreId;
using core_tables::Cores;
using core_tables::OneAmount;
using core_tables::SizeAmount;
using core_tables::Totals;
using core_tables::try_find;

frame::Constants constants;

// Parameter, attribute and key names.
namespace name {
Name model{constants, "model"};
Name section_name{constants, "section_name"};
Name execution_region{constants, "execution_region"};
Name load_region{constants, "load_region"};
Name region_to_core{constants, "region_to_core"};
Name object_file{constants, "object_file"};
Name symbol_name{constants, "symbol_name"};
Name section_to_core{constants, "section_to_core"};
Name values{constants, "values"};

Name items{constants, "items"};
Name core_assignments{constants, "core_assignments"};
Name memory_regions{constants, "memory_regions"};
Name sections{constants, "sections"};
Name symbols{constants, "symbols"};
Name name{constants, "name"};
Name category{constants, "category"};
Name size{constants, "size"};
Name FLASH{constants, "FLASH"};
Name EXTERNAL_FLASH{constants, "EXTERNAL_FLASH"};
Name RAM{constants, "RAM"};
Name TCM{constants, "TCM"};
Name RETENTION{constants, "RETENTION"};
Name EXTERNAL_RAM{constants, "EXTERNAL_RAM"};

// Keys of the summary, in the order they are stored.
Name cores{constants, "cores"};
Name section_counts_by_core{constants, "section_counts_by_core"};
Name section_bytes_by_core{constants, "section_bytes_by_core"};
Name flash_bytes_by_core{constants, "flash_bytes_by_core"};
Name ram_bytes_by_core{constants, "ram_bytes_by_core"};
Name symbol_counts_by_core{constants, "symbol_counts_by_core"};
Name symbol_bytes_by_core{constants, "symbol_bytes_by_core"};
Name unassigned_sections{constants, "unassigned_sections"};
Name unassigned_symbols{constants, "unassigned_symbols"};
Name inference_sources{constants, "inference_sources"};
}  // namespace name

// Module-level names, resolved at each use.
namespace global {
Global infer_core_from_text{constants, "infer_core_from_text"};
Global MemoryRegionCategory{constants, "MemoryRegionCategory"};
Global section_core_id{constants, "_section_core_id"};
Global symbol_core_id{constants, "_symbol_core_id"};
Global sorted_int_map{constants, "_sorted_int_map"};
}  // namespace global

// Inference labels and other texts.
namespace text {
Text region_name{constants, "region-name"};
Text execution_region{constants, "execution-region"};
Text load_region{constants, "load-region"};
Text section_name{constants, "section-name"};
Text symbol_owner{constants, "symbol-owner"};
Text empty{constants, ""};
}  // namespace text

namespace number {
Number zero{constants, 0L};
Number one{constants, 1L};
}  // namespace number

// ---------------------------------------------------------------------------
// Small operations shared by the bodies.

// Python's `sorted(iterable)`: a new list, sorted in place.
Ref sorted_list(PyObject* iterable) noexcept {
    Ref list = Ref::steal(PySequence_List(iterable));
    if (!list || PyList_Sort(list.get()) < 0) return {};
    return list;
}

// `dict(sorted(mapping.items()))`.
Ref sorted_items_dict(PyObject* mapping) noexcept {
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(mapping, name::items.get()));
    if (!items) return {};
    Ref list = sorted_list(items.get());
    if (!list) return {};
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), list.get()));
}

// `MemoryRegionCategory.<member>`: the class and its member are looked up
// anew for every comparison.
Ref category_member(const Call& call, const Name& member, ReadSite& site) noexcept {
    Ref cls = call.global(global::MemoryRegionCategory);
    return cls ? attr(cls.get(), member, site) : Ref();
}

bool default_comparison(PyObject* obj) noexcept {
    return Py_TYPE(obj)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// `category == member`, tested for truth. Two objects whose types both keep
// the default comparison are equal exactly when they are one object, and
// nothing runs to find that out.
[[nodiscard]] Shortcut<int> try_equals(PyObject* category, PyObject* member) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (!default_comparison(category) || !default_comparison(member)) return not_taken;
    return category == member;
}

int equals(PyObject* category, PyObject* member) noexcept {
    if (auto answer = try_equals(category, member)) return *answer;
    Ref equal = Ref::steal(PyObject_RichCompare(category, member, Py_EQ));
    return equal ? is_true(equal.get()) : -1;
}

// `if key and key in d: return d[key]`, for a dict given to a helper: a
// false key is not looked for. The test is at the line under way, the
// lookup at `lookup_line`; the shortcut looks the value up with the test.
core_tables::Found look_up_if_present(Call& call, PyObject* d, PyObject* key, Line lookup_line) noexcept {
    if (auto answer = try_find(call.module().str_key_dicts(), d, key)) return std::move(*answer);
    core_tables::Found found;
    found.present = is_true(key);
    if (found.present > 0) found.present = PySequence_Contains(d, key);
    if (found.present <= 0) return found;
    call.line = lookup_line;
    found.value = Ref::steal(PyObject_GetItem(d, key));
    if (!found.value) found.present = -1;
    return found;
}

// A memory class: its `MemoryRegionCategory` members in the order they are
// tested, each looked up at its own line, and the line of the comparisons.
struct MemberTest {
    const Name* name = nullptr;
    Line lookup_line{};
    mutable ReadSite site{};
};
struct MemoryClass {
    std::array<MemberTest, 4> members;
    std::size_t count;
    Line compare_line;
};
const MemoryClass flash_class{
    {{{&name::FLASH, lines::flash_test}, {&name::EXTERNAL_FLASH, lines::flash_test}}}, 2, lines::flash_test};
// Each RAM member is looked up on its own line; every comparison is line 60's.
const MemoryClass ram_class{{{{&name::RAM, lines::ram_member},
                              {&name::TCM, lines::tcm_member},
                              {&name::RETENTION, lines::retention_member},
                              {&name::EXTERNAL_RAM, lines::external_ram_member}}},
                            4,
                            lines::ram_test};

// `category == <first member> or category == <second member> ...`, tested
// for truth: 1, 0, or -1 on failure.
int is_of(Call& call, PyObject* category, const MemoryClass& memory_class) noexcept {
    for (std::size_t i = 0; i < memory_class.count; ++i) {
        const MemberTest& member = memory_class.members[i];
        call.line = member.lookup_line;
        Ref value = category_member(call, *member.name, member.site);
        if (!value) return -1;
        call.line = memory_class.compare_line;
        if (const int is = equals(category, value.get()); is != 0) return is;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The two core helpers are compiled into the builder's call sites, where the
// frame calls them through the function pointer it is given. clang takes
// always_inline at every level and inlines them wherever it resolves that
// call; GCC inlines them there unasked from -O2 on, but at -O1 rejects
// always_inline on a call it has not resolved yet, so only clang is asked.
#ifdef __clang__
#define MULTICORE_HELPER [[gnu::always_inline]] inline
#else
#define MULTICORE_HELPER inline
#endif

// _section_core_id(section_name, execution_region, load_region, region_to_core)

MULTICORE_HELPER Ref section_core_id(Call& call, PyObject* const* args) noexcept {
    PyObject* section_name = args[0];
    PyObject* region_to_core = args[3];
    // `if region and region in region_to_core: return region_to_core[region]`
    struct Test {
        PyObject* region;
        Line test_line;
        Line lookup_line;
    };
    const Test tests[] = {{args[1], lines::execution_region_test, lines::execution_region_core},
                          {args[2], lines::load_region_test, lines::load_region_core}};
    for (const Test& test : tests) {
        call.line = test.test_line;
        core_tables::Found core = look_up_if_present(call, region_to_core, test.region, test.lookup_line);
        if (core.present != 0) return std::move(core.value);
    }
    call.line = lines::section_name_inference;
    PyObject* const infer_args[] = {section_name};
    return call_global_foreign(call, global::infer_core_from_text, infer_args);
}

// _symbol_core_id(section_name, object_file, symbol_name, section_to_core)

MULTICORE_HELPER Ref symbol_core_id(Call& call, PyObject* const* args) noexcept {
    PyObject* section_name = args[0];
    PyObject* section_to_core = args[3];
    call.line = lines::owning_section_test;
    core_tables::Found owner =
        look_up_if_present(call, section_to_core, section_name, lines::owning_section_core);
    if (owner.present != 0) return std::move(owner.value);
    call.line = lines::object_file_and_symbol_inference;
    PyObject* const by_object_file[] = {args[1]};
    Ref core = call_global_foreign(call, global::infer_core_from_text, by_object_file);
    if (!core) return {};
    const int found = is_true(core.get());
    if (found < 0) return {};
    if (found) return core;
    PyObject* const by_symbol_name[] = {args[2]};
    return call_global_foreign(call, global::infer_core_from_text, by_symbol_name);
}

#undef MULTICORE_HELPER

// _sorted_int_map(values)

Ref sorted_int_map(Call& call, PyObject* const* args) noexcept {
    call.line = lines::sorted_items;
    return sorted_items_dict(args[0]);
}

// ---------------------------------------------------------------------------
// The module's functions, for the calls between them; the module itself is
// made at the end.

Ref build_multicore_summary(Call& call, PyObject* const* args) noexcept;

constexpr frame::Function functions[] = {
    {"build_multicore_summary", lines::builder_def, {&name::model}, build_multicore_summary},
    {"_section_core_id",
     lines::section_core_id_def,
     {&name::section_name, &name::execution_region, &name::load_region, &name::region_to_core},
     section_core_id},
    {"_symbol_core_id",
     lines::symbol_core_id_def,
     {&name::section_name, &name::object_file, &name::symbol_name, &name::section_to_core},
     symbol_core_id},
    {"_sorted_int_map", lines::sorted_int_map_def, {&name::values}, sorted_int_map},
};

constexpr OwnFunction section_helper = frame::own(functions, section_core_id);
constexpr OwnFunction symbol_helper = frame::own(functions, symbol_core_id);

// ---------------------------------------------------------------------------
// build_multicore_summary(model)

// `helper(item.a, item.b, item.c, mapping)`: the helper is resolved first,
// then the three members are read in order. `own` is the function the name
// is meant to hold.
template <OwnFunction own>
Ref ask_helper(Call& call, const Global& helper_name, PyObject* item,
               const std::array<const Name*, 3>& members, PyObject* mapping) noexcept {
    // Held across the reads, which may run code that rebinds the name or
    // even runs exec again.
    Ref helper = call.global(helper_name);
    if (!helper) return {};
    // Each read made straight into its own Ref: no assignment over an empty
    // one. The members of one loop are always the same.
    static ReadSite sites[3];
    Ref first = attr(item, *members[0], sites[0]);
    if (!first) return {};
    Ref second = attr(item, *members[1], sites[1]);
    if (!second) return {};
    Ref third = attr(item, *members[2], sites[2]);
    if (!third) return {};
    PyObject* const args[] = {first.get(), second.get(), third.get(), mapping};
    return call_expected<own>(call, helper.get(), args);
}

// The rule that found a section's core, as its place among the label bits.
enum Label : unsigned {
    by_execution_region = 1U << 0,
    by_load_region = 1U << 1,
    by_section_name = 1U << 2,
};

// What the two loops of the builder differ in as they begin:
// `core = <helper>(item.<members>..., <mapping>)` on one line, then
// `if core is None or core not in cores: <unassigned> += 1; continue` on the next.
struct ItemLoop {
    const Global& helper_name;
    OwnFunction helper;
    std::array<const Name*, 3> members;
    Line core_line;
    Line assigned_line;
};

constexpr ItemLoop section_loop{global::section_core_id,
                                section_helper,
                                {&name::name, &name::execution_region, &name::load_region},
                                lines::section_core,
                                lines::section_assigned};
constexpr ItemLoop symbol_loop{global::symbol_core_id,
                               symbol_helper,
                               {&name::section_name, &name::object_file, &name::name},
                               lines::symbol_core,
                               lines::symbol_assigned};

// The working state of one call.
struct Summary {
    Ref region_to_core;
    Cores cores;
    Ref region_categories;
    Ref section_to_core;
    Totals section_counts, section_bytes, flash_bytes, ram_bytes;
    Totals symbol_counts, symbol_bytes;
    Py_ssize_t unassigned_sections = 0;
    Py_ssize_t unassigned_symbols = 0;
    Ref inference_sources;
    // Labels already in `inference_sources`, which holds nothing but these
    // exact strs: adding one again would change nothing.
    unsigned labels_added = 0;

    bool add_label(PyObject* label, Label bit) noexcept;

    // The core of `item` and its id, asked of the loop's helper with
    // `mapping`: 1 when the item goes on with them, 0 when it has been
    // counted as unassigned in `unassigned`, -1 on failure.
    template <const ItemLoop& loop>
    int find_core(Call& call, PyObject* item, PyObject* mapping, Py_ssize_t& unassigned, Ref& core,
                  CoreId& id) noexcept;

    // The items of the loops, as the loops hand them over, are never null.
    [[gnu::nonnull]] bool add_section(Call& call, PyObject* section) noexcept;
    [[gnu::nonnull]] bool add_symbol(Call& call, PyObject* symbol) noexcept;
    Ref result(Call& call) noexcept;
};

template <const ItemLoop& loop>
int Summary::find_core(Call& call, PyObject* item, PyObject* mapping, Py_ssize_t& unassigned, Ref& core,
                       CoreId& id) noexcept {
    call.line = loop.core_line;
    core = ask_helper<loop.helper>(call, loop.helper_name, item, loop.members, mapping);
    if (!core) return -1;
    call.line = loop.assigned_line;
    id = CoreId{core.get()};
    const int assigned = core.get() == Py_None ? 0 : cores.contains(id);
    if (assigned == 0) ++unassigned;
    return assigned;
}

bool Summary::add_section(Call& call, PyObject* section) noexcept {
    Ref core;
    CoreId id;
    const int found =
        find_core<section_loop>(call, section, region_to_core.get(), unassigned_sections, core, id);
    if (found <= 0) return found == 0;

    call.line = lines::section_to_core_setdefault;
    static ReadSite name_site;
    Ref section_name = attr(section, name::name, name_site);
    if (!section_name ||
        PyDict_SetDefaultRef(section_to_core.get(), section_name.get(), core.get(), nullptr) < 0) {
        return false;
    }

    call.line = lines::section_count_add;
    OneAmount one{number::one};
    if (!section_counts.add(id, one)) return false;

    call.line = lines::section_bytes_add;
    static ReadSite size_site;
    SizeAmount size{section, name::size, size_site, number::zero};
    if (!section_bytes.add(id, size)) return false;

    call.line = lines::section_category;
    static ReadSite region_site;
    Ref execution_region = attr(section, name::execution_region, region_site);
    if (!execution_region) return false;
    const int has_region = is_true(execution_region.get());
    if (has_region < 0) return false;
    PyObject* key = has_region ? execution_region.get() : text::empty.get();
    Ref category;
    if (PyDict_GetItemRef(region_categories.get(), key, category.out()) < 0) return false;
    if (!category) category = Ref::borrow(Py_None);

    const int flash = is_of(call, category.get(), flash_class);
    if (flash < 0) return false;
    if (flash) {
        call.line = lines::flash_bytes_add;
        static ReadSite flash_size_site;
        SizeAmount flash_size{section, name::size, flash_size_site, number::zero};
        if (!flash_bytes.add(id, flash_size)) return false;
    } else {
        const int ram = is_of(call, category.get(), ram_class);
        if (ram < 0) return false;
        if (ram) {
            call.line = lines::ram_bytes_add;
            static ReadSite ram_size_site;
            SizeAmount ram_size{section, name::size, ram_size_site, number::zero};
            if (!ram_bytes.add(id, ram_size)) return false;
        }
    }

    // Which rule found the core; plain membership, no truth test first.
    call.line = lines::execution_region_label_test;
    static ReadSite region_label_site;
    execution_region = attr(section, name::execution_region, region_label_site);
    if (!execution_region) return false;
    int found_by = PyDict_Contains(region_to_core.get(), execution_region.get());
    if (found_by < 0) return false;
    if (found_by) {
        call.line = lines::execution_region_label;
        return add_label(text::execution_region.get(), by_execution_region);
    }
    call.line = lines::load_region_label_test;
    static ReadSite load_region_site;
    Ref load_region = attr(section, name::load_region, load_region_site);
    if (!load_region) return false;
    found_by = PyDict_Contains(region_to_core.get(), load_region.get());
    if (found_by < 0) return false;
    if (found_by) {
        call.line = lines::load_region_label;
        return add_label(text::load_region.get(), by_load_region);
    }
    call.line = lines::section_name_label;
    return add_label(text::section_name.get(), by_section_name);
}

bool Summary::add_label(PyObject* label, Label bit) noexcept {
    if (labels_added & bit) return true;
    labels_added |= bit;
    return PySet_Add(inference_sources.get(), label) == 0;
}

bool Summary::add_symbol(Call& call, PyObject* symbol) noexcept {
    Ref core;
    CoreId id;
    const int found =
        find_core<symbol_loop>(call, symbol, section_to_core.get(), unassigned_symbols, core, id);
    if (found <= 0) return found == 0;
    call.line = lines::symbol_count_add;
    OneAmount one{number::one};
    if (!symbol_counts.add(id, one)) return false;
    call.line = lines::symbol_bytes_add;
    static ReadSite size_site;
    SizeAmount size{symbol, name::size, size_site, number::zero};
    return symbol_bytes.add(id, size);
}

Ref Summary::result(Call& call) noexcept {
    call.line = lines::summary;
    Ref summary = Ref::steal(PyDict_New());
    if (!summary) return {};
    // A value that failed keeps the line of its own step; the store is the summary's line.
    auto store = [&](const Name& key, Ref value) noexcept {
        if (!value) return false;
        call.line = lines::summary;
        return PyDict_SetItem(summary.get(), key.get(), value.get()) == 0;
    };
    if (!store(name::cores, sorted_list(cores.set()))) return {};
    if (!store(name::region_to_core, std::move(region_to_core))) return {};

    struct PerCore {
        const Name& key;
        PyObject* values;
        Line line;
    };
    const PerCore per_core[] = {
        {name::section_counts_by_core, section_counts.dict(), lines::sorted_section_counts},
        {name::section_bytes_by_core, section_bytes.dict(), lines::sorted_section_bytes},
        {name::flash_bytes_by_core, flash_bytes.dict(), lines::sorted_flash_bytes},
        {name::ram_bytes_by_core, ram_bytes.dict(), lines::sorted_ram_bytes},
        {name::symbol_counts_by_core, symbol_counts.dict(), lines::sorted_symbol_counts},
        {name::symbol_bytes_by_core, symbol_bytes.dict(), lines::sorted_symbol_bytes},
    };
    for (const PerCore& entry : per_core) {
        call.line = entry.line;
        PyObject* const map_args[] = {entry.values};
        if (!store(entry.key, call_global(call, global::sorted_int_map, map_args))) return {};
    }
    if (!store(name::unassigned_sections, Ref::steal(PyLong_FromSsize_t(unassigned_sections)))) return {};
    if (!store(name::unassigned_symbols, Ref::steal(PyLong_FromSsize_t(unassigned_symbols)))) return {};
    call.line = lines::sorted_inference_sources;
    if (!store(name::inference_sources, sorted_list(inference_sources.get()))) return {};
    return summary;
}

Ref build_multicore_summary(Call& call, PyObject* const* args) noexcept {
    PyObject* model = args[0];
    Summary s;
    StrKeyDicts::ForCall str_key_dicts{call.module().str_key_dicts()};

    call.line = lines::region_to_core;
    Ref assignments = attr(model, name::core_assignments);
    if (!assignments) return {};
    s.region_to_core = sorted_items_dict(assignments.get());
    if (!s.region_to_core) return {};

    call.line = lines::cores;
    if (!s.cores.make(s.region_to_core.get())) return {};

    call.line = lines::two_cores;
    if (PySet_GET_SIZE(s.cores.set()) < 2) return Ref::borrow(Py_None);
    if (only_str_keys(s.region_to_core.get())) str_key_dicts.add(s.region_to_core.get());

    call.line = lines::region_categories;
    s.region_categories = Ref::steal(PyDict_New());
    if (!s.region_categories) return {};
    Ref regions = attr(model, name::memory_regions);
    if (!regions) return {};
    const bool regions_done = for_each(call, regions.get(), [&s](PyObject* region) noexcept {
        static ReadSite name_site, category_site;
        Ref region_name = attr(region, name::name, name_site);
        if (!region_name) return false;
        Ref category = attr(region, name::category, category_site);
        return category && PyDict_SetItem(s.region_categories.get(), region_name.get(), category.get()) == 0;
    });
    if (!regions_done) return {};

    call.line = lines::section_to_core;
    if (!(s.section_to_core = Ref::steal(PyDict_New()))) return {};
    str_key_dicts.add(s.section_to_core.get());
    call.line = lines::section_counts;
    if (!s.section_counts.make(number::zero.get())) return {};
    call.line = lines::section_bytes;
    if (!s.section_bytes.make(number::zero.get())) return {};
    call.line = lines::flash_bytes;
    if (!s.flash_bytes.make(number::zero.get())) return {};
    call.line = lines::ram_bytes;
    if (!s.ram_bytes.make(number::zero.get())) return {};
    call.line = lines::inference_sources;
    s.inference_sources = Ref::steal(PySet_New(nullptr));
    if (!s.inference_sources || PySet_Add(s.inference_sources.get(), text::region_name.get()) < 0) return {};

    call.line = lines::sections;
    Ref sections = attr(model, name::sections);
    if (!sections) return {};
    if (!for_each(call, sections.get(),
                  [&](PyObject* section) noexcept { return s.add_section(call, section); })) {
        return {};
    }

    call.line = lines::symbol_counts;
    if (!s.symbol_counts.make(number::zero.get())) return {};
    call.line = lines::symbol_bytes;
    if (!s.symbol_bytes.make(number::zero.get())) return {};

    call.line = lines::symbols;
    Ref symbols = attr(model, name::symbols);
    if (!symbols) return {};
    if (!for_each(call, symbols.get(),
                  [&](PyObject* symbol) noexcept { return s.add_symbol(call, symbol); })) {
        return {};
    }

    // The maps are seen from here on, first by the truth test of the symbol counts.
    call.line = lines::symbol_owner_test;
    for (Totals* totals : {&s.section_counts, &s.section_bytes, &s.flash_bytes, &s.ram_bytes,
                           &s.symbol_counts, &s.symbol_bytes}) {
        if (!totals->finish()) return {};
    }
    if (PyDict_GET_SIZE(s.symbol_counts.dict()) > 0) {
        call.line = lines::symbol_owner_label;
        if (PySet_Add(s.inference_sources.get(), text::symbol_owner.get()) < 0) return {};
    }
    return s.result(call);
}

// ---------------------------------------------------------------------------
// The module.

using frame::Statement;
const Statement statements[] = {
    Statement::from_import(lines::import_memory_region_category, "tessilon.domain.enums",
                           "MemoryRegionCategory"),
    Statement::from_import(lines::import_normalized_build_model, "tessilon.toolchains.base",
                           "NormalizedBuildModel"),
    Statement::from_import(lines::import_infer_core_from_text, "tessilon.toolchains.core_inference",
                           "infer_core_from_text"),
    Statement::def(functions[0]),
    Statement::def(functions[1]),
    Statement::def(functions[2]),
    Statement::def(functions[3]),
    Statement::dunder_test(lines::dunder_test),
};

const frame::Description description{
    "tessilon.analysis.multicore",
    "multicore",
    "src/tessilon/analysis/multicore",
    constants,
    functions,
    statements,
};

frame::Module module{description};

}  // namespace

PyMODINIT_FUNC PyInit_multicore() { return frame::Deliverable<module>::init(); }
