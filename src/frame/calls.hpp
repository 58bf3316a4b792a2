// The call paths, in the order a call tries them: a function of the module's
// own, run in place; a C function, called straight from the vector; and
// PyObject_Vectorcall for anything else, the general path. The first two are
// shortcuts: each answers exactly as PyObject_Vectorcall would, its
// traceback entries and recursion check included.
//
// The rule for the calls a body makes, with positional arguments:
//
//   call_expected<own>   a module-level name meant to hold the module's own
//                        function `own` (the builder's helpers)
//   call_global          a module-level name that another of the module's own
//                        functions may hold (the writer's renderer)
//   call_global_foreign  a module-level name that none of them is meant to
//                        hold: a host function (the inference, ensure_parent_dir)
//   call_foreign         any other callable the body holds: a method or class
//                        it has read (dict.get, StringIO, writer.writerow)
//
// A body calls the interpreter's own functions only where none of these
// applies: a call with keyword arguments (PyObject_Vectorcall with the names,
// which the C-function path does not take), `obj.name()` with no argument,
// looked up and called in one step as the interpreter does it
// (PyObject_CallMethodNoArgs), and the builtins the reference names
// (`dict(...)`, `sorted`), whose C API the body calls directly. call_resolved
// is what call_global does once the name is resolved.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "module.hpp"
#include "shortcut.hpp"

namespace frame {

// --- An own function -------------------------------------------------------

// `fn(*args)` run in place when `fn` is, by identity, one of this module's
// own function objects and the arguments fit its parameters: that is all its
// vectorcall entry would do with them.
[[nodiscard]] inline Shortcut<Ref> try_call_own(const Call& call, PyObject* fn,
                                                std::span<PyObject* const> args) noexcept {
    if constexpr (!shortcuts) return not_taken;
    const Function* own = call.module().own_function(fn, args.size());
    if (own == nullptr) return not_taken;
    return call.module().call_own(*own, own->body, args.data());
}

// The same for a name meant to hold the module's own function `own`: one
// identity test decides, and the body is compiled in place.
template <OwnFunction own, std::size_t N>
[[nodiscard]] Shortcut<Ref> try_call_expected(const Call& call, PyObject* fn,
                                              PyObject* const (&args)[N]) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if (!call.module().is_bound(own.index, fn, N)) return not_taken;
    return call.module().call_own<own>(args);
}

// --- A C function ----------------------------------------------------------

// What PyObject_Vectorcall makes of a C function's `result`: a null result
// without an exception, or a result with an exception set, is a SystemError.
[[nodiscard]] Ref unexpected_result(PyObject* fn, PyObject* result) noexcept;
[[nodiscard]] inline Ref checked_result(PyObject* fn, PyObject* result) noexcept {
    if (result != nullptr && PyErr_Occurred() == nullptr) [[likely]]
        return Ref::steal(result);
    return unexpected_result(fn, result);
}

// The calling conventions of built-in functions whose C function takes a
// call's positional arguments as they are: METH_FASTCALL, and METH_O for one
// argument. 0 for any other callable.
inline int plain_c_convention(PyObject* fn, std::size_t nargs) noexcept {
    if (!Py_IS_TYPE(fn, &PyCFunction_Type)) return 0;
    // The convention decides which entry the object was given when it was made.
    const int convention = PyCFunction_GET_FLAGS(fn) & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O |
                                                        METH_KEYWORDS | METH_METHOD);
    if (convention == METH_FASTCALL || (convention == METH_O && nargs == 1)) return convention;
    return 0;
}

// A call of such a function made the way its own vectorcall entry would make
// it: the recursion check around the C function, then the check that
// PyObject_Vectorcall makes of what it returns. Nothing else is skipped, so
// no caller can tell; what it saves is the two layers of dispatch.
[[nodiscard]] inline Shortcut<Ref> try_call_c_function(PyObject* fn,
                                                       std::span<PyObject* const> args) noexcept {
    if constexpr (!shortcuts) return not_taken;
    const int convention = plain_c_convention(fn, args.size());
    if (convention == 0) return not_taken;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return Ref();
    PyObject* self = PyCFunction_GET_SELF(fn);
    // The stored pointer has the generic C signature; the convention names the real one.
    auto* const code = reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(fn));
    PyObject* raw = convention == METH_FASTCALL ? reinterpret_cast<PyCFunctionFast>(code)(
                                                      self, args.data(), static_cast<Py_ssize_t>(args.size()))
                                                : reinterpret_cast<PyCFunction>(code)(self, args[0]);
    Py_LeaveRecursiveCall();
    Ref result = checked_result(fn, raw);
    assert(result_xor_exception(result.get()));
    return result;
}

// --- Anything else: the general path ----------------------------------------

[[nodiscard]] inline Ref vectorcall(PyObject* fn, std::span<PyObject* const> args) noexcept {
    Ref result = Ref::steal(PyObject_Vectorcall(fn, args.data(), args.size(), nullptr));
    assert(result_xor_exception(result.get()));
    return result;
}

// --- The calls bodies make -------------------------------------------------

// Calls `fn`, a resolved name that none of the module's functions is meant
// to hold, such as a host function: the own-function shortcut is not tried
// there, as the general path answers a call of one of them alike.
[[nodiscard]] inline Ref call_foreign(PyObject* fn, std::span<PyObject* const> args) noexcept {
    if (auto answer = try_call_c_function(fn, args)) return std::move(*answer);
    return vectorcall(fn, args);
}

// Calls `fn`, a module-level name that the body has resolved, with
// positional arguments.
[[nodiscard]] inline Ref call_resolved(const Call& call, PyObject* fn,
                                       std::span<PyObject* const> args) noexcept {
    if (auto answer = try_call_own(call, fn, args)) return std::move(*answer);
    return call_foreign(fn, args);
}

// call_resolved for a name that is meant to hold the module's own function
// `own`: when it does, the body runs in place.
template <OwnFunction own, std::size_t N>
[[nodiscard]] Ref call_expected(const Call& call, PyObject* fn, PyObject* const (&args)[N]) noexcept {
    if (auto answer = try_call_expected<own>(call, fn, args)) return std::move(*answer);
    return call_resolved(call, fn, args);
}

// Calls a module-level name, resolved now, with positional arguments.
template <std::size_t N>
[[nodiscard]] Ref call_global(const Call& call, const Global& name, PyObject* const (&args)[N]) noexcept {
    Ref fn = call.global(name);
    if (!fn) return {};
    return call_resolved(call, fn.get(), args);
}

// call_global for a name that none of the module's functions is meant to
// hold; put in place at each call site, as bodies call such names once per item.
template <std::size_t N>
[[nodiscard, gnu::always_inline]] inline Ref call_global_foreign(const Call& call, const Global& name,
                                                                 PyObject* const (&args)[N]) noexcept {
    Ref fn = call.global(name);
    if (!fn) return {};
    return call_foreign(fn.get(), args);
}

}  // namespace frame
