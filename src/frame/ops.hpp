// Small operations that function bodies of both deliverables are written in.
#pragma once

#include "frame.hpp"
#include "slot_reads.hpp"

namespace frame {

// `obj.name` (`name` an exact str), as PyObject_GetAttr reads it: the type's
// attribute lookup is called directly, which is all PyObject_GetAttr would do
// with a str name, and a failure gets the same note of the object and the
// name. A type without that slot takes PyObject_GetAttr itself. A slot or a
// plain class attribute read before is answered from what that read found.
inline Ref attr(PyObject* obj, PyObject* name) noexcept {
    if (auto value = try_remembered_read(obj, name)) return std::move(*value);
    const getattrofunc lookup = Py_TYPE(obj)->tp_getattro;
    if (lookup == nullptr) return Ref::steal(PyObject_GetAttr(obj, name));
    PyObject* value = lookup(obj, name);
    if (value == nullptr) add_attribute_error_context(obj, name);
    return Ref::steal(value);
}

// The interpreter's truth test. None, the bools, exact ints and exact strs
// are answered here, as their types answer it, without running any code.
inline int is_true(PyObject* obj) noexcept {
    if (obj == Py_None || obj == Py_False) return 0;
    if (obj == Py_True) return 1;
    if (PyLong_CheckExact(obj)) {
        auto* number = reinterpret_cast<PyLongObject*>(obj);
        return PyUnstable_Long_IsCompact(number) ? PyUnstable_Long_CompactValue(number) != 0 : 1;
    }
    if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) != 0;
    return PyObject_IsTrue(obj);
}

// Calls `fn`, a module-level name that the body has resolved, with
// positional arguments. When `fn` is one of this module's own function
// objects and the arguments fit its parameters, its body runs directly: that
// is all its vectorcall entry would do with them. A C function takes its
// arguments straight from the vector (see call_c_function).
inline Ref call_resolved(const Call& call, PyObject* fn, std::span<PyObject* const> args) noexcept {
    if (const int convention = plain_c_convention(fn, args.size()))
        return call_c_function(fn, convention, args);
    if (const Function* own = call.module().own_function(fn, args.size())) {
        return call.module().call_own(*own, own->body, args.data());
    }
    return Ref::steal(PyObject_Vectorcall(fn, args.data(), args.size(), nullptr));
}

// call_resolved for a name that is meant to hold the module's own function
// number `index`, whose body is `body`: when it does, the body runs in place.
template <Body body, std::size_t N>
Ref call_expected(const Call& call, std::size_t index, PyObject* fn, PyObject* const (&args)[N]) noexcept {
    if (call.module().is_bound(index, fn, N)) return call.module().call_own_known<body>(index, args);
    return call_resolved(call, fn, args);
}

// Calls a module-level name, resolved now, with positional arguments.
template <std::size_t N>
Ref call_global(const Call& call, const Const& name, PyObject* const (&args)[N]) noexcept {
    Ref fn = call.global(name);
    if (!fn) return {};
    return call_resolved(call, fn.get(), args);
}

// A Python `for` loop over `iterable`: `body(item)` runs for each item and
// returns false on failure. Getting the iterator and each next item report
// the line that was current when the loop started. An exact list or tuple is
// walked by index, its size read anew at each step, so that a list the body
// grows or shrinks is walked exactly as its iterator would walk it.
template <class Body>
bool for_each(Call& call, PyObject* iterable, Body&& body) noexcept {
    const Line loop_line = call.line;
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i) {
            // Held while the body runs: the body may take the item out of the list.
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i));
            if (!body(item.get())) return false;
            call.line = loop_line;
        }
        return true;
    }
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

}  // namespace frame
