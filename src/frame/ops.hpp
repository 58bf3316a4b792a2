// Small operations that function bodies of both modules are written in: a
// member read, the truth test, `len` and a `for` loop, each a shortcut beside
// its general path, and the join of texts, which has one path only.
#pragma once

#include <Python.h>

#include <span>

#include "calls.hpp"
#include "constants.hpp"
#include "line.hpp"
#include "module.hpp"
#include "ref.hpp"
#include "shortcut.hpp"
#include "slot_reads.hpp"

namespace frame {

// What PyObject_GetAttr adds to an AttributeError that a type's lookup of
// `name` on `obj` raised: the object and the name, as its `obj` and `name`,
// unless either is set already. Any other exception is left as it is.
void add_attribute_error_context(PyObject* obj, PyObject* name) noexcept;

// `obj.name` through the type's attribute lookup, called directly: that is
// all PyObject_GetAttr does with a str name, besides the note on a failure.
[[nodiscard]] inline Shortcut<Ref> try_attr(PyObject* obj, PyObject* name) noexcept {
    if constexpr (!shortcuts) return not_taken;
    const getattrofunc lookup = Py_TYPE(obj)->tp_getattro;
    if (lookup == nullptr) return not_taken;
    PyObject* value = lookup(obj, name);
    if (value == nullptr) add_attribute_error_context(obj, name);
    return Ref::steal(value);
}

// `obj.name`.
[[nodiscard]] inline Ref attr(PyObject* obj, const Name& name) noexcept {
    if (auto answer = try_attr(obj, name.get())) return std::move(*answer);
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

// `obj.name` at a place that reads it again and again, `site`, which reads
// no other name: a slot or a plain class attribute is answered from what the
// last read there found (slot_reads.hpp).
[[nodiscard]] inline Ref attr(PyObject* obj, const Name& name, ReadSite& site) noexcept {
    if (auto answer = try_remembered_read(obj, name.get(), site)) return std::move(*answer);
    return attr(obj, name);
}

// The truth test of None, the bools, exact ints and exact strs, answered as
// their types answer it, without running any code.
[[nodiscard]] inline Shortcut<int> try_is_true(PyObject* obj) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (obj == Py_None || obj == Py_False) return 0;
    if (obj == Py_True) return 1;
    if (PyLong_CheckExact(obj)) {
        auto* number = reinterpret_cast<PyLongObject*>(obj);
        return PyUnstable_Long_IsCompact(number) ? PyUnstable_Long_CompactValue(number) != 0 : 1;
    }
    if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) != 0;
    return not_taken;
}

// The interpreter's truth test: 1, 0, or -1 with an exception set.
[[nodiscard]] inline int is_true(PyObject* obj) noexcept {
    if (auto answer = try_is_true(obj)) return *answer;
    return PyObject_IsTrue(obj);
}

// `len(obj)` of an exact list or tuple: its size, which is all their types'
// length answers, read without the call through the type.
[[nodiscard]] inline Shortcut<Py_ssize_t> try_length(PyObject* obj) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj)) return not_taken;
    return Py_SIZE(obj);
}

// `len(obj)`: the length, or -1 with an exception set.
[[nodiscard]] inline Py_ssize_t length(PyObject* obj) noexcept {
    if (auto answer = try_length(obj)) return *answer;
    return PyObject_Length(obj);
}

// An exact list or tuple walked by index, its size read anew at each step,
// so that a list the body grows or shrinks is walked exactly as its iterator
// would walk it.
template <class Body>
[[nodiscard]] Shortcut<bool> try_for_each(Call& call, PyObject* iterable, Body& body) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (!PyList_CheckExact(iterable) && !PyTuple_CheckExact(iterable)) return not_taken;
    const Line loop_line = call.line;
    for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i) {
        // Held while the body runs: the body may take the item out of the list.
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i));
        if (!body(item.get())) return false;
        call.line = loop_line;
    }
    return true;
}

// A Python `for` loop over `iterable`: `body(item)` runs for each item and
// returns false on failure. Getting the iterator and each next item report
// the line that was current when the loop started.
template <class Body>
[[nodiscard]] bool for_each(Call& call, PyObject* iterable, Body&& body) noexcept {
    if (auto done = try_for_each(call, iterable, body)) return *done;
    const Line loop_line = call.line;
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return false;
    Ref item;
    int more;
    while ((more = PyIter_NextItem(iterator.get(), item.out())) > 0) {
        if (!body(item.get())) return false;
        call.line = loop_line;
    }
    return more == 0;
}

// Joins text pieces, each an exact str, into one str, as an f-string or
// "".join would.
[[nodiscard]] Ref join(std::span<PyObject* const> pieces) noexcept;

}  // namespace frame
