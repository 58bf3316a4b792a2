// tessilon.analysis.multicore: the per-core summary of a normalised build model.
//
// Each body reads like the Python it stands for; `call.line = N` before a step
// names the line that the traceback entry reports if that step fails.
#include <cstdint>

#include "ops.hpp"

namespace {

// Bodies are written in the frame's vocabulary: Ref, Const, Call, attr, ...
using namespace frame;

frame::Constants constants;

// Parameter names.
Const k_model{constants, "model"};
Const k_section_name{constants, "section_name"};
Const k_execution_region{constants, "execution_region"};
Const k_load_region{constants, "load_region"};
Const k_region_to_core{constants, "region_to_core"};
Const k_object_file{constants, "object_file"};
Const k_symbol_name{constants, "symbol_name"};
Const k_section_to_core{constants, "section_to_core"};
Const k_values{constants, "values"};

// Module-level names, resolved at each use.
Const g_infer_core_from_text{constants, "infer_core_from_text"};
Const g_MemoryRegionCategory{constants, "MemoryRegionCategory"};
Const g_section_core_id{constants, "_section_core_id"};
Const g_symbol_core_id{constants, "_symbol_core_id"};
Const g_sorted_int_map{constants, "_sorted_int_map"};

// Attributes.
Const k_items{constants, "items"};
Const k_core_assignments{constants, "core_assignments"};
Const k_memory_regions{constants, "memory_regions"};
Const k_sections{constants, "sections"};
Const k_symbols{constants, "symbols"};
Const k_name{constants, "name"};
Const k_category{constants, "category"};
Const k_size{constants, "size"};
Const k_FLASH{constants, "FLASH"};
Const k_EXTERNAL_FLASH{constants, "EXTERNAL_FLASH"};
Const k_RAM{constants, "RAM"};
Const k_TCM{constants, "TCM"};
Const k_RETENTION{constants, "RETENTION"};
Const k_EXTERNAL_RAM{constants, "EXTERNAL_RAM"};

// Keys of the summary, in the order they are stored.
Const k_cores{constants, "cores"};
Const k_section_counts_by_core{constants, "section_counts_by_core"};
Const k_section_bytes_by_core{constants, "section_bytes_by_core"};
Const k_flash_bytes_by_core{constants, "flash_bytes_by_core"};
Const k_ram_bytes_by_core{constants, "ram_bytes_by_core"};
Const k_symbol_counts_by_core{constants, "symbol_counts_by_core"};
Const k_symbol_bytes_by_core{constants, "symbol_bytes_by_core"};
Const k_unassigned_sections{constants, "unassigned_sections"};
Const k_unassigned_symbols{constants, "unassigned_symbols"};
Const k_inference_sources{constants, "inference_sources"};

// Inference labels and other texts.
Const t_region_name{constants, "region-name", Const::Kind::text};
Const t_execution_region{constants, "execution-region", Const::Kind::text};
Const t_load_region{constants, "load-region", Const::Kind::text};
Const t_section_name{constants, "section-name", Const::Kind::text};
Const t_symbol_owner{constants, "symbol-owner", Const::Kind::text};
Const t_empty{constants, "", Const::Kind::text};

Const n_zero{constants, 0L};
Const n_one{constants, 1L};

// The functions' places in the table at the end, for the calls between them.
enum FunctionIndex : std::size_t { kBuilder, kSectionCoreId, kSymbolCoreId, kSortedIntMap };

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
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(mapping, k_items));
    if (!items) return {};
    Ref list = sorted_list(items.get());
    if (!list) return {};
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), list.get()));
}

// `max(size, 0)`: 0 when `0 > size`, otherwise the size object itself.
Ref clamped(Ref size) noexcept {
    if (!size) return {};
    const int negative = PyObject_RichCompareBool(n_zero, size.get(), Py_GT);
    if (negative < 0) return {};
    return negative ? Ref::borrow(n_zero) : std::move(size);
}

// `totals[core] = totals.get(core, 0) + amount()`, the lookup before `amount`
// is evaluated.
template <class Amount>
bool add_to(PyObject* totals, PyObject* core, Amount&& amount) noexcept {
    Ref current;
    const int found = PyDict_GetItemRef(totals, core, current.out());
    if (found < 0) return false;
    if (found == 0) current = Ref::borrow(n_zero);
    Ref value = amount();
    if (!value) return false;
    Ref sum = Ref::steal(PyNumber_Add(current.get(), value.get()));
    return sum && PyDict_SetItem(totals, core, sum.get()) == 0;
}

// The value of an exact int that fits in 64 bits. Hashing, comparing and
// adding exact ints runs no Python code, which is what lets the totals below
// be kept outside their dict.
bool exact_int64(PyObject* obj, std::int64_t& value) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
    auto* number = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(number)) {
        value = PyUnstable_Long_CompactValue(number);
        return true;
    }
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return false;
    value = wide;
    return true;
}

// A core id found for a section or symbol, with its value when it is an exact
// int within 64 bits; worked out once, as every map it goes into asks for it.
struct CoreId {
    explicit CoreId(PyObject* core) noexcept : obj(core), exact(exact_int64(core, value)) {}
    PyObject* obj;  // borrowed from the caller, which holds it for the item
    std::int64_t value = 0;
    bool exact;
};

// One per-core map, `totals[core] = totals.get(core, 0) + amount`.
//
// While every core id and every amount is an exact int within 64 bits, the
// totals are kept here and the dict stays empty: no caller can tell, since a
// lookup among exact-int keys runs no Python code. The first other core id or
// amount, too many cores, or a total beyond 64 bits writes what is held into
// the dict in first-update order (the order the general path inserts keys in)
// and every later update goes through the dict.
class Totals {
public:
    Totals() noexcept = default;
    Totals(const Totals&) = delete;
    Totals& operator=(const Totals&) = delete;
    ~Totals() { drop_held(); }

    bool make() noexcept {
        dict_ = Ref::steal(PyDict_New());
        return static_cast<bool>(dict_);
    }
    PyObject* dict() const noexcept { return dict_.get(); }

    // `totals[core] = totals.get(core, 0) + 1`
    bool add_one(const CoreId& id) noexcept {
        PyObject* core = id.obj;
        if (holding_) {
            if (id.exact) {
                Entry* entry = entry_for(core, id.value);
                if (entry != nullptr && entry->total < INT64_MAX) {
                    ++entry->total;
                    return true;
                }
            }
            if (!flush()) return false;
        }
        return add_to(dict_.get(), core, [] { return Ref::borrow(n_one); });
    }

    // `totals[core] = totals.get(core, 0) + max(read_size(), 0)`, the lookup
    // before the size is read.
    template <class ReadSize>
    bool add_size(const CoreId& id, ReadSize&& read_size) noexcept {
        PyObject* core = id.obj;
        if (holding_) {
            if (!id.exact) {
                if (!flush()) return false;
                return add_to(dict_.get(), core, [&read_size] { return clamped(read_size()); });
            }
            // Reading the size before the lookup goes unseen: the keys are
            // exact ints, so the lookup runs no Python code.
            Ref size = read_size();
            if (!size) return false;
            std::int64_t amount = 0;
            if (exact_int64(size.get(), amount)) {
                Entry* entry = entry_for(core, id.value);
                std::int64_t sum = 0;
                if (entry != nullptr &&
                    !__builtin_add_overflow(entry->total, amount < 0 ? 0 : amount, &sum)) {
                    entry->total = sum;
                    return true;
                }
            }
            if (!flush()) return false;
            return add_to(dict_.get(), core, [&size] { return clamped(std::move(size)); });
        }
        return add_to(dict_.get(), core, [&read_size] { return clamped(read_size()); });
    }

    // Writes the held totals into the dict; from then on the dict is used.
    bool flush() noexcept {
        holding_ = false;
        for (std::size_t i = 0; i < held_; ++i) {
            Ref total = Ref::steal(PyLong_FromLongLong(entries_[i].total));
            if (!total || PyDict_SetItem(dict_.get(), entries_[i].core, total.get()) < 0) return false;
        }
        drop_held();
        return true;
    }

private:
    struct Entry {
        PyObject* core;  // strong: the first key object, as the dict would keep it
        std::int64_t key;
        std::int64_t total;
    };
    static constexpr std::size_t kCapacity = 16;

    // The entry of `key`, made with a total of 0 on its first update; null
    // when there is no room left. Keys below kCapacity, the usual core ids,
    // are found through `small_`; the others by a search.
    Entry* entry_for(PyObject* core, std::int64_t key) noexcept {
        const auto slot = static_cast<std::size_t>(key);  // negative keys wrap past kCapacity
        const bool small = slot < kCapacity;
        if (small) {
            if (const std::uint8_t place = small_[slot]; place != 0) return &entries_[place - 1];
        } else {
            for (std::size_t i = 0; i < held_; ++i) {
                if (entries_[i].key == key) return &entries_[i];
            }
        }
        if (held_ == kCapacity) return nullptr;
        entries_[held_] = Entry{Py_NewRef(core), key, 0};
        if (small) small_[slot] = static_cast<std::uint8_t>(held_ + 1);
        return &entries_[held_++];
    }

    void drop_held() noexcept {
        for (std::size_t i = 0; i < held_; ++i) Py_DECREF(entries_[i].core);
        held_ = 0;
        small_.fill(0);
    }

    Ref dict_;
    std::array<Entry, kCapacity> entries_{};
    std::array<std::uint8_t, kCapacity> small_{};  // key to its place in entries_ plus one, or 0
    std::size_t held_ = 0;
    bool holding_ = true;
};

// The two lines of one category test: the member's lookup, then the comparison.
struct CategoryLines {
    Line lookup;
    Line compare;
};

bool default_comparison(PyObject* obj) noexcept {
    return Py_TYPE(obj)->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// `category == MemoryRegionCategory.<member>`, tested for truth; the class
// and its member are looked up anew for every comparison.
int category_is(Call& call, PyObject* category, const Const& member, CategoryLines lines) noexcept {
    call.line = lines.lookup;
    Ref cls = call.global(g_MemoryRegionCategory);
    if (!cls) return -1;
    Ref value = attr(cls.get(), member);
    if (!value) return -1;
    call.line = lines.compare;
    // Two objects whose types both keep the default comparison are equal
    // exactly when they are one object, and nothing runs to find that out.
    if (default_comparison(category) && default_comparison(value.get())) return category == value.get();
    Ref equal = Ref::steal(PyObject_RichCompare(category, value.get(), Py_EQ));
    if (!equal) return -1;
    return is_true(equal.get());
}

// ---------------------------------------------------------------------------
// Dicts of the builder whose every key is an exact str.
//
// In such a dict a lookup of an exact str compares keys without running
// Python code, so `key in d` followed by `d[key]` may be done as one lookup.
// The builder registers its `region_to_core` (when its keys are all exact
// strs) and its `section_to_core` (made empty) for the length of its call;
// a dict watcher drops a dict from the register the moment anyone adds a key
// of another type or copies keys into it wholesale. A dict the helpers are
// given from anywhere else is not registered and takes the general path.
class PlainKeyDicts {
public:
    // Registers `dict`, an exact dict all of whose keys are exact strs; a
    // dict that finds no room (or no watcher) stays unregistered.
    void add(PyObject* dict) noexcept {
        if (!ensure_watcher()) return;
        for (PyObject*& slot : dicts_) {
            if (slot != nullptr) continue;
            if (PyDict_Watch(watcher_, dict) < 0) {
                PyErr_Clear();
                return;
            }
            slot = dict;
            return;
        }
    }

    void remove(PyObject* dict) noexcept {
        if (watcher_ < 0) return;
        forget(dict);
        // Unwatching a dict that is not watched is no error; nothing else can fail here.
        if (PyDict_Unwatch(watcher_, dict) < 0) PyErr_Clear();
    }

    bool holds(PyObject* dict) const noexcept {
        for (PyObject* slot : dicts_) {
            if (slot == dict) return true;
        }
        return false;
    }

private:
    bool ensure_watcher() noexcept {
        if (watcher_ >= 0) return true;
        if (no_watcher_) return false;
        watcher_ = PyDict_AddWatcher(&on_change);
        if (watcher_ < 0) {
            // All watcher ids are taken: the helpers keep to the general path.
            PyErr_Clear();
            no_watcher_ = true;
            return false;
        }
        return true;
    }

    void forget(PyObject* dict) noexcept {
        for (PyObject*& slot : dicts_) {
            if (slot == dict) slot = nullptr;
        }
    }

    // Called before each change of a watched dict; it may not fail.
    static int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept;

    static constexpr std::size_t kCapacity = 16;  // two per builder call under way
    std::array<PyObject*, kCapacity> dicts_{};
    int watcher_ = -1;
    bool no_watcher_ = false;
};

PlainKeyDicts plain_key_dicts;

int PlainKeyDicts::on_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    if (!keeps_str_keys(event, key)) plain_key_dicts.forget(dict);
    return 0;
}

// The general `key in d` then `d[key]` as one lookup, when nothing can tell:
// `d` a registered dict and `key` an exact str, whose truth test is its length.
// 1 with the value, 0 when `key` is false or absent, -1 on failure, and -2
// when the general path has to decide.
int plain_lookup(PyObject* d, PyObject* key, Ref& value) noexcept {
    if (!PyUnicode_CheckExact(key) || !plain_key_dicts.holds(d)) return -2;
    if (PyUnicode_GET_LENGTH(key) == 0) return 0;
    return PyDict_GetItemRef(d, key, value.out());
}

// Keeps the builder's two dicts registered for the length of its call. It
// holds them too, so that neither is freed (a failing call drops its result
// with `region_to_core` in it) before it is unwatched.
class PlainKeysHeld {
public:
    PlainKeysHeld() noexcept = default;
    PlainKeysHeld(const PlainKeysHeld&) = delete;
    PlainKeysHeld& operator=(const PlainKeysHeld&) = delete;
    ~PlainKeysHeld() {
        for (const Ref& dict : held_) {
            if (dict) plain_key_dicts.remove(dict.get());
        }
    }
    void add(PyObject* dict) noexcept {
        for (Ref& slot : held_) {
            if (!slot) {
                slot = Ref::borrow(dict);
                plain_key_dicts.add(dict);
                return;
            }
        }
    }

private:
    Ref held_[2];
};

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
    struct Step {
        PyObject* region;
        Line test_line;
        Line lookup_line;
    };
    const Step steps[] = {{args[1], Line{110}, Line{111}}, {args[2], Line{112}, Line{113}}};
    for (const Step& step : steps) {
        call.line = step.test_line;
        Ref core;
        const int plain = plain_lookup(region_to_core, step.region, core);
        if (plain == 1) return core;
        if (plain == -1) return {};
        if (plain == 0) continue;
        int usable = is_true(step.region);
        if (usable > 0) usable = PySequence_Contains(region_to_core, step.region);
        if (usable < 0) return {};
        if (usable) {
            call.line = step.lookup_line;
            return Ref::steal(PyObject_GetItem(region_to_core, step.region));
        }
    }
    call.line = Line{114};
    PyObject* const infer_args[] = {section_name};
    return call_global(call, g_infer_core_from_text, infer_args);
}

// _symbol_core_id(section_name, object_file, symbol_name, section_to_core)

MULTICORE_HELPER Ref symbol_core_id(Call& call, PyObject* const* args) noexcept {
    PyObject* section_name = args[0];
    PyObject* section_to_core = args[3];
    call.line = Line{123};
    Ref owner;
    int owned = plain_lookup(section_to_core, section_name, owner);
    if (owned == 1) return owner;
    if (owned == -1) return {};
    if (owned == -2) {
        owned = is_true(section_name);
        if (owned > 0) owned = PySequence_Contains(section_to_core, section_name);
        if (owned < 0) return {};
    }
    if (owned) {
        call.line = Line{124};
        return Ref::steal(PyObject_GetItem(section_to_core, section_name));
    }
    call.line = Line{125};
    PyObject* const by_object_file[] = {args[1]};
    Ref core = call_global(call, g_infer_core_from_text, by_object_file);
    if (!core) return {};
    const int found = is_true(core.get());
    if (found < 0) return {};
    if (found) return core;
    PyObject* const by_symbol_name[] = {args[2]};
    return call_global(call, g_infer_core_from_text, by_symbol_name);
}

#undef MULTICORE_HELPER

// _sorted_int_map(values)

Ref sorted_int_map(Call& call, PyObject* const* args) noexcept {
    call.line = Line{129};
    return sorted_items_dict(args[0]);
}

// ---------------------------------------------------------------------------
// build_multicore_summary(model)

// The distinct cores: the builder's own set, and the values of its members
// when every one is an exact int within 64 bits. Then `core in cores` for an
// exact int runs no Python code either way and is answered from the values.
class Cores {
public:
    // `set(region_to_core.values())`
    bool make(PyObject* region_to_core) noexcept {
        Ref values = Ref::steal(PyDict_Values(region_to_core));
        if (!values) return false;
        set_ = Ref::steal(PySet_New(values.get()));
        if (!set_) return false;
        // The members are among these values; equal ones may repeat here.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            if (count_ == kCapacity || !exact_int64(PyList_GET_ITEM(values.get(), i), values_[count_])) {
                count_ = kNotKnown;
                break;
            }
            const std::int64_t value = values_[count_++];
            if (static_cast<std::uint64_t>(value) < 64) {
                small_ |= std::uint64_t{1} << value;
            } else {
                all_small_ = false;
            }
        }
        return true;
    }
    PyObject* set() const noexcept { return set_.get(); }

    // The core of a section or symbol counts only when it is one of the cores.
    int is_assigned(const CoreId& core) const noexcept {
        if (core.obj == Py_None) return 0;
        if (count_ != kNotKnown && core.exact) {
            if (all_small_)
                return static_cast<std::uint64_t>(core.value) < 64 && ((small_ >> core.value) & 1) != 0;
            for (std::size_t i = 0; i < count_; ++i) {
                if (values_[i] == core.value) return 1;
            }
            return 0;
        }
        return PySet_Contains(set_.get(), core.obj);
    }

private:
    static constexpr std::size_t kCapacity = 16;
    static constexpr std::size_t kNotKnown = kCapacity + 1;
    Ref set_;
    std::array<std::int64_t, kCapacity> values_{};
    std::size_t count_ = 0;
    // The values as bits, while every one lies in 0..63, the usual core ids.
    std::uint64_t small_ = 0;
    bool all_small_ = true;
};

Ref new_dict(Call& call, Line line) noexcept {
    call.line = line;
    return Ref::steal(PyDict_New());
}

bool new_totals(Call& call, Line line, Totals& totals) noexcept {
    call.line = line;
    return totals.make();
}

// `helper(item.a, item.b, item.c, mapping)`: the helper is resolved first,
// then the three members are read in order. `index` is the helper's place in
// the function table, `body` its body.
template <std::size_t index, Body body>
Ref ask_helper(Call& call, const Const& helper_name, PyObject* item,
               const std::array<const Const*, 3>& members, PyObject* mapping) noexcept {
    // Held across the reads, which may run code that rebinds the name or
    // even runs exec again.
    Ref helper = call.global(helper_name);
    if (!helper) return {};
    // Each read made straight into its own Ref: no assignment over an empty one.
    Ref first = attr(item, *members[0]);
    if (!first) return {};
    Ref second = attr(item, *members[1]);
    if (!second) return {};
    Ref third = attr(item, *members[2]);
    if (!third) return {};
    PyObject* const args[] = {first.get(), second.get(), third.get(), mapping};
    return call_expected<body>(call, index, helper.get(), args);
}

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

    bool add_label(PyObject* label, unsigned bit) noexcept;

    bool add_section(Call& call, PyObject* section) noexcept;
    bool add_symbol(Call& call, PyObject* symbol) noexcept;
    int memory_class_is_flash(Call& call, PyObject* category) noexcept;
    int memory_class_is_ram(Call& call, PyObject* category) noexcept;
    Ref result(Call& call) noexcept;
};

bool Summary::add_section(Call& call, PyObject* section) noexcept {
    auto read = [section](const Const& name) noexcept { return attr(section, name); };

    call.line = Line{48};
    Ref core = ask_helper<kSectionCoreId, section_core_id>(call, g_section_core_id, section,
                                                           {&k_name, &k_execution_region, &k_load_region},
                                                           region_to_core.get());
    if (!core) return false;

    call.line = Line{49};
    const CoreId id{core.get()};
    const int assigned = cores.is_assigned(id);
    if (assigned < 0) return false;
    if (!assigned) {
        ++unassigned_sections;
        return true;
    }

    call.line = Line{53};
    Ref name = read(k_name);
    if (!name || PyDict_SetDefaultRef(section_to_core.get(), name.get(), core.get(), nullptr) < 0) {
        return false;
    }

    call.line = Line{54};
    if (!section_counts.add_one(id)) return false;

    auto size = [&read] { return read(k_size); };
    call.line = Line{55};
    if (!section_bytes.add_size(id, size)) return false;

    call.line = Line{57};
    Ref execution_region = read(k_execution_region);
    if (!execution_region) return false;
    const int has_region = is_true(execution_region.get());
    if (has_region < 0) return false;
    PyObject* key = has_region ? execution_region.get() : t_empty.get();
    Ref category;
    if (PyDict_GetItemRef(region_categories.get(), key, category.out()) < 0) return false;
    if (!category) category = Ref::borrow(Py_None);

    const int flash = memory_class_is_flash(call, category.get());
    if (flash < 0) return false;
    if (flash) {
        call.line = Line{59};
        if (!flash_bytes.add_size(id, size)) return false;
    } else {
        const int ram = memory_class_is_ram(call, category.get());
        if (ram < 0) return false;
        if (ram) {
            call.line = Line{66};
            if (!ram_bytes.add_size(id, size)) return false;
        }
    }

    // Which rule found the core; plain membership, no truth test first.
    call.line = Line{68};
    execution_region = read(k_execution_region);
    if (!execution_region) return false;
    int found_by = PyDict_Contains(region_to_core.get(), execution_region.get());
    if (found_by < 0) return false;
    if (found_by) {
        call.line = Line{69};
        return add_label(t_execution_region, 1U);
    }
    call.line = Line{70};
    Ref load_region = read(k_load_region);
    if (!load_region) return false;
    found_by = PyDict_Contains(region_to_core.get(), load_region.get());
    if (found_by < 0) return false;
    call.line = found_by ? Line{71} : Line{73};
    return found_by ? add_label(t_load_region, 2U) : add_label(t_section_name, 4U);
}

bool Summary::add_label(PyObject* label, unsigned bit) noexcept {
    if (labels_added & bit) return true;
    labels_added |= bit;
    return PySet_Add(inference_sources.get(), label) == 0;
}

int Summary::memory_class_is_flash(Call& call, PyObject* category) noexcept {
    constexpr CategoryLines lines{.lookup = Line{58}, .compare = Line{58}};
    int is = category_is(call, category, k_FLASH, lines);
    if (is == 0) is = category_is(call, category, k_EXTERNAL_FLASH, lines);
    return is;
}

int Summary::memory_class_is_ram(Call& call, PyObject* category) noexcept {
    struct Member {
        const Const& name;
        Line lookup_line;
    };
    const Member members[] = {
        {k_RAM, Line{61}}, {k_TCM, Line{62}}, {k_RETENTION, Line{63}}, {k_EXTERNAL_RAM, Line{64}}};
    for (const Member& member : members) {
        const int is =
            category_is(call, category, member.name, {.lookup = member.lookup_line, .compare = Line{60}});
        if (is != 0) return is;
    }
    return 0;
}

bool Summary::add_symbol(Call& call, PyObject* symbol) noexcept {
    call.line = Line{79};
    Ref core = ask_helper<kSymbolCoreId, symbol_core_id>(
        call, g_symbol_core_id, symbol, {&k_section_name, &k_object_file, &k_name}, section_to_core.get());
    if (!core) return false;

    call.line = Line{80};
    const CoreId id{core.get()};
    const int assigned = cores.is_assigned(id);
    if (assigned < 0) return false;
    if (!assigned) {
        ++unassigned_symbols;
        return true;
    }
    call.line = Line{83};
    if (!symbol_counts.add_one(id)) return false;
    call.line = Line{84};
    return symbol_bytes.add_size(id, [symbol] { return attr(symbol, k_size); });
}

Ref Summary::result(Call& call) noexcept {
    call.line = Line{90};
    Ref summary = Ref::steal(PyDict_New());
    if (!summary) return {};
    // A value that failed keeps the line of its own step; the store is line 90.
    auto store = [&](const Const& key, Ref value) noexcept {
        if (!value) return false;
        call.line = Line{90};
        return PyDict_SetItem(summary.get(), key, value.get()) == 0;
    };
    if (!store(k_cores, sorted_list(cores.set()))) return {};
    if (!store(k_region_to_core, std::move(region_to_core))) return {};

    struct PerCore {
        const Const& key;
        PyObject* values;
        Line line;
    };
    const PerCore per_core[] = {
        {k_section_counts_by_core, section_counts.dict(), Line{92}},
        {k_section_bytes_by_core, section_bytes.dict(), Line{93}},
        {k_flash_bytes_by_core, flash_bytes.dict(), Line{94}},
        {k_ram_bytes_by_core, ram_bytes.dict(), Line{95}},
        {k_symbol_counts_by_core, symbol_counts.dict(), Line{96}},
        {k_symbol_bytes_by_core, symbol_bytes.dict(), Line{97}},
    };
    for (const PerCore& entry : per_core) {
        call.line = entry.line;
        PyObject* const map_args[] = {entry.values};
        if (!store(entry.key, call_global(call, g_sorted_int_map, map_args))) return {};
    }
    if (!store(k_unassigned_sections, Ref::steal(PyLong_FromSsize_t(unassigned_sections)))) return {};
    if (!store(k_unassigned_symbols, Ref::steal(PyLong_FromSsize_t(unassigned_symbols)))) return {};
    call.line = Line{100};
    if (!store(k_inference_sources, sorted_list(inference_sources.get()))) return {};
    return summary;
}

Ref build_multicore_summary(Call& call, PyObject* const* args) noexcept {
    PyObject* model = args[0];
    Summary s;
    PlainKeysHeld plain_keys;

    call.line = Line{32};
    Ref assignments = attr(model, k_core_assignments);
    if (!assignments) return {};
    s.region_to_core = sorted_items_dict(assignments.get());
    if (!s.region_to_core) return {};

    call.line = Line{33};
    if (!s.cores.make(s.region_to_core.get())) return {};

    call.line = Line{34};
    if (PySet_GET_SIZE(s.cores.set()) < 2) return Ref::borrow(Py_None);
    if (only_str_keys(s.region_to_core.get())) plain_keys.add(s.region_to_core.get());

    call.line = Line{37};
    s.region_categories = Ref::steal(PyDict_New());
    if (!s.region_categories) return {};
    Ref regions = attr(model, k_memory_regions);
    if (!regions) return {};
    const bool regions_done = for_each(call, regions.get(), [&s](PyObject* region) noexcept {
        Ref name = attr(region, k_name);
        if (!name) return false;
        Ref category = attr(region, k_category);
        return category && PyDict_SetItem(s.region_categories.get(), name.get(), category.get()) == 0;
    });
    if (!regions_done) return {};

    if (!(s.section_to_core = new_dict(call, Line{39}))) return {};
    plain_keys.add(s.section_to_core.get());
    if (!new_totals(call, Line{40}, s.section_counts)) return {};
    if (!new_totals(call, Line{41}, s.section_bytes)) return {};
    if (!new_totals(call, Line{42}, s.flash_bytes)) return {};
    if (!new_totals(call, Line{43}, s.ram_bytes)) return {};
    call.line = Line{45};
    s.inference_sources = Ref::steal(PySet_New(nullptr));
    if (!s.inference_sources || PySet_Add(s.inference_sources.get(), t_region_name) < 0) return {};

    call.line = Line{47};
    Ref sections = attr(model, k_sections);
    if (!sections) return {};
    if (!for_each(call, sections.get(),
                  [&](PyObject* section) noexcept { return s.add_section(call, section); })) {
        return {};
    }

    if (!new_totals(call, Line{75}, s.symbol_counts)) return {};
    if (!new_totals(call, Line{76}, s.symbol_bytes)) return {};

    call.line = Line{78};
    Ref symbols = attr(model, k_symbols);
    if (!symbols) return {};
    if (!for_each(call, symbols.get(),
                  [&](PyObject* symbol) noexcept { return s.add_symbol(call, symbol); })) {
        return {};
    }

    // The maps are seen from here on, first by the truth test of the symbol counts.
    call.line = Line{86};
    for (Totals* totals : {&s.section_counts, &s.section_bytes, &s.flash_bytes, &s.ram_bytes,
                           &s.symbol_counts, &s.symbol_bytes}) {
        if (!totals->flush()) return {};
    }
    if (PyDict_GET_SIZE(s.symbol_counts.dict()) > 0) {
        call.line = Line{87};
        if (PySet_Add(s.inference_sources.get(), t_symbol_owner) < 0) return {};
    }
    return s.result(call);
}

// ---------------------------------------------------------------------------
// The module.

constexpr frame::Function functions[] = {
    {"build_multicore_summary", Line{25}, {&k_model}, build_multicore_summary},
    {"_section_core_id",
     Line{104},
     {&k_section_name, &k_execution_region, &k_load_region, &k_region_to_core},
     section_core_id},
    {"_symbol_core_id",
     Line{117},
     {&k_section_name, &k_object_file, &k_symbol_name, &k_section_to_core},
     symbol_core_id},
    {"_sorted_int_map", Line{128}, {&k_values}, sorted_int_map},
};

static_assert(functions[kBuilder].body == build_multicore_summary &&
              functions[kSectionCoreId].body == section_core_id &&
              functions[kSymbolCoreId].body == symbol_core_id &&
              functions[kSortedIntMap].body == sorted_int_map);

using frame::Statement;
const Statement statements[] = {
    Statement::from_import(Line{20}, "tessilon.domain.enums", "MemoryRegionCategory"),
    Statement::from_import(Line{21}, "tessilon.toolchains.base", "NormalizedBuildModel"),
    Statement::from_import(Line{22}, "tessilon.toolchains.core_inference", "infer_core_from_text"),
    Statement::def(functions[0]),
    Statement::def(functions[1]),
    Statement::def(functions[2]),
    Statement::def(functions[3]),
    Statement::test_dict(Line{1}),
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
