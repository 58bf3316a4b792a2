// The builder's tables: per-core totals and their amounts, the distinct
// cores, and the lookup in its str-key dicts.
//
// Each table has one general operation, written once, and beside it a
// shortcut `try_<operation>` in the frame's shortcut shape: it answers exactly
// as the general operation would, or says not_taken. What lets a shortcut
// answer is that exact ints and exact strs hash and compare without running
// Python code, so no caller can tell which of the two answered.
#pragma once

#include <Python.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ops.hpp"
#include "shortcut.hpp"

namespace core_tables {

using frame::not_taken;
using frame::Ref;
using frame::Shortcut;
using frame::shortcuts;

// The value of an exact int that fits in 64 bits; nothing for any other object.
inline std::optional<std::int64_t> exact_int64(PyObject* obj) noexcept {
    if (!PyLong_CheckExact(obj)) return std::nullopt;
    auto* number = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number);
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return std::nullopt;
    return wide;
}

// A core id found for a section or symbol, with its value when it is an exact
// int within 64 bits; worked out once, as every table it goes into asks for it.
struct CoreId {
    CoreId() noexcept = default;
    explicit CoreId(PyObject* core) noexcept : obj(core) {
        if constexpr (shortcuts) value = exact_int64(core);
    }
    PyObject* obj = nullptr;  // borrowed from the caller, which holds it for the item
    std::optional<std::int64_t> value;
};

// The amounts that the per-core totals add. An amount offers `raw()`, the
// object as evaluated on first use and kept (null on failure), and
// `value()`, what the general update adds: it is never negative.
//
// `1`, the module's constant.
class OneAmount {
public:
    explicit OneAmount(const frame::Number& one) noexcept : one_(one.get()) {}
    PyObject* raw() const noexcept { return one_; }
    Ref value() const noexcept { return Ref::borrow(one_); }

private:
    PyObject* one_;
};

// `max(obj.<member>, 0)`, the member read once, when first needed, at `site`; 0 is the
// module's constant, given when `0 > size`, otherwise the size object itself.
class SizeAmount {
public:
    SizeAmount(PyObject* obj, const frame::Name& member, frame::ReadSite& site,
               const frame::Number& zero) noexcept
        : obj_(obj), member_(member), site_(site), zero_(zero.get()) {}
    PyObject* raw() noexcept {
        if (!read_) {
            read_ = true;
            size_ = frame::attr(obj_, member_, site_);
        }
        return size_.get();
    }
    Ref value() noexcept {
        if (!raw()) return {};
        const int negative = PyObject_RichCompareBool(zero_, size_.get(), Py_GT);
        if (negative < 0) return {};
        return negative ? Ref::borrow(zero_) : std::move(size_);
    }

private:
    PyObject* obj_;
    const frame::Name& member_;
    frame::ReadSite& site_;
    PyObject* zero_;
    Ref size_;
    bool read_ = false;
};

// One per-core map, `totals[core] = totals.get(core, 0) + amount`.
//
// While every core id and every amount is an exact int within 64 bits, the
// totals are held here and the dict stays empty: no caller can tell, since a
// lookup among exact-int keys runs no Python code. The first other core id or
// amount, too many cores, or a total beyond 64 bits writes what is held into
// the dict in first-update order (the order the general update inserts keys
// in), inside that update, and every later update goes through the dict.
class Totals {
public:
    ~Totals() { drop_held(); }

    // A new empty dict; `zero` is the default of `totals.get(core, 0)`.
    bool make(PyObject* zero) noexcept {
        zero_ = zero;
        dict_ = Ref::steal(PyDict_New());
        return static_cast<bool>(dict_);
    }
    // The dict of the totals, once `finish()` has written what was held.
    PyObject* dict() const noexcept {
        assert(!holding_);
        return dict_.get();
    }

    // Inline: the builder updates several totals for every section and symbol.
    template <class Amount>
    [[gnu::always_inline]] bool add(const CoreId& core, Amount& amount) noexcept {
        if (auto answer = try_add(core, amount)) return *answer;
        // The lookup comes before the amount is evaluated.
        Ref current;
        const int found = PyDict_GetItemRef(dict_.get(), core.obj, current.out());
        if (found < 0) return false;
        if (found == 0) current = Ref::borrow(zero_);
        Ref value = amount.value();
        if (!value) return false;
        Ref sum = Ref::steal(PyNumber_Add(current.get(), value.get()));
        return sum && PyDict_SetItem(dict_.get(), core.obj, sum.get()) == 0;
    }

    // Ends the updates: whatever is still held is written into the dict, so
    // that the dict is what `dict()` gives.
    [[nodiscard]] bool finish() noexcept { return !holding_ || flush(); }

private:
    // The update answered from the held totals. When they cannot answer it
    // (another core id or amount, no room, a total beyond 64 bits) they are
    // written into the dict here, before the general update, which then sees
    // the dict alone, as it would have been all along.
    template <class Amount>
    [[nodiscard, gnu::always_inline]] Shortcut<bool> try_add(const CoreId& core, Amount& amount) noexcept {
        if constexpr (!shortcuts) return not_taken;
        if (!holding_) return not_taken;
        if (!core.value) return give_up();
        // Evaluating the amount before the lookup goes unseen: the dict is
        // empty, and looking an exact int up in it runs no Python code.
        PyObject* raw = amount.raw();
        if (raw == nullptr) return false;
        const std::optional<std::int64_t> number = exact_int64(raw);
        if (!number) return give_up();
        Entry* entry = entry_for(core.obj, *core.value);
        std::int64_t sum = 0;
        if (entry == nullptr || __builtin_add_overflow(entry->total, *number < 0 ? 0 : *number, &sum))
            return give_up();
        entry->total = sum;
        return true;
    }

    // Stops holding: not_taken once the held totals are in the dict, false
    // when writing them failed.
    Shortcut<bool> give_up() noexcept {
        if (!flush()) return false;
        return not_taken;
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

    struct Entry {
        PyObject* core;  // strong: the first key object, as the dict would keep it
        std::int64_t key;
        std::int64_t total;
    };
    static constexpr std::size_t capacity = 16;

    // The entry of `key`, made with a total of 0 on its first update; null
    // when there is no room left. Keys below `capacity`, the usual core ids,
    // are found through `small_`; the others by a search.
    Entry* entry_for(PyObject* core, std::int64_t key) noexcept {
        const auto slot = static_cast<std::size_t>(key);  // negative keys wrap past capacity
        const bool small = slot < capacity;
        if (small) {
            if (const std::uint8_t place = small_[slot]; place != 0) return &entries_[place - 1];
        } else {
            for (std::size_t i = 0; i < held_; ++i) {
                if (entries_[i].key == key) return &entries_[i];
            }
        }
        if (held_ == capacity) return nullptr;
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
    PyObject* zero_ = nullptr;  // borrowed: the module's constant
    std::array<Entry, capacity> entries_{};
    std::array<std::uint8_t, capacity> small_{};  // key to its place in entries_ plus one, or 0
    std::size_t held_ = 0;
    bool holding_ = shortcuts;
};

// The distinct cores, `set(region_to_core.values())`, and the values of its
// members when every one is an exact int within 64 bits: then `core in cores`
// for an exact int runs no Python code either way and is answered from the
// values. Whether it can be is settled once, when the set is made.
class Cores {
public:
    bool make(PyObject* region_to_core) noexcept {
        Ref values = Ref::steal(PyDict_Values(region_to_core));
        if (!values) return false;
        set_ = Ref::steal(PySet_New(values.get()));
        if (!set_) return false;
        if constexpr (shortcuts) note_values(values.get());
        return true;
    }
    PyObject* set() const noexcept { return set_.get(); }

    // `core in cores`
    int contains(const CoreId& core) const noexcept {
        if (auto answer = try_contains(core)) return *answer;
        return PySet_Contains(set_.get(), core.obj);
    }

private:
    [[nodiscard]] Shortcut<int> try_contains(const CoreId& core) const noexcept {
        if constexpr (!shortcuts) return not_taken;
        if (!known_ || !core.value) return not_taken;
        const std::int64_t value = *core.value;
        if (all_small_) return static_cast<std::uint64_t>(value) < 64 && ((small_ >> value) & 1) != 0;
        for (std::size_t i = 0; i < count_; ++i) {
            if (values_[i] == value) return 1;
        }
        return 0;
    }

    // The members are among `values`; equal ones may repeat there.
    void note_values(PyObject* values) noexcept {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
            const std::optional<std::int64_t> value = exact_int64(PyList_GET_ITEM(values, i));
            if (count_ == capacity || !value) return;
            values_[count_++] = *value;
            if (static_cast<std::uint64_t>(*value) < 64) {
                small_ |= std::uint64_t{1} << *value;
            } else {
                all_small_ = false;
            }
        }
        known_ = true;
    }

    static constexpr std::size_t capacity = 16;
    Ref set_;
    std::array<std::int64_t, capacity> values_{};
    std::size_t count_ = 0;
    bool known_ = false;  // every member is among values_
    // The values as bits, while every one lies in 0..63, the usual core ids.
    std::uint64_t small_ = 0;
    bool all_small_ = true;
};

// The builder's str-key dicts (frame::StrKeyDicts, in globals.hpp).
//
// In such a dict a lookup of an exact str compares keys without running
// Python code, so `key in d` followed by `d[key]` may be done as one lookup.
// The builder makes its `region_to_core` (when its keys are all exact strs)
// and its `section_to_core` (made empty) str-key dicts for the length of its
// call; a dict the helpers are given from anywhere else is none and takes the
// general path.
//
// What `if key and key in d: ... d[key]` found: `present` is 1 with the
// value, 0 when the test failed, -1 on failure.
struct Found {
    int present = 0;
    Ref value;
};

// `if key and key in d:` then `d[key]` as one lookup, for `d` a str-key dict and
// `key` an exact str, whose truth test is its length.
[[nodiscard]] inline Shortcut<Found> try_find(const frame::StrKeyDicts& dicts, PyObject* d,
                                              PyObject* key) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (!PyUnicode_CheckExact(key) || !dicts.contains(d)) return not_taken;
    if (PyUnicode_GET_LENGTH(key) == 0) return Found{};
    Found found;
    found.present = PyDict_GetItemRef(d, key, found.value.out());
    return found;
}

}  // namespace core_tables
