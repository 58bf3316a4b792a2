// A module and its lifecycle, from its description (description.hpp).
//
// Module turns a description into a multi-phase module (create, then exec,
// which runs the statements and takes note of the captures), binding one
// vectorcall function object per function, and runs the function bodies:
// from their vectorcall entries and, for calls between the module's own
// functions, in place (calls.hpp). What a function body sees of its call is a
// Call: the line of the step under way, which the one failure exit reports,
// and the module-global lookup.
#pragma once

#include <Python.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "constants.hpp"
#include "description.hpp"
#include "globals.hpp"
#include "line.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace frame {

class Module;

// What a function body sees of its call.
class Call {
public:
    Call(const Module& module, Line first_line) noexcept : line(first_line), module_(module) {}

    // The line of the step under way: set before each step that may fail.
    Line line;

    // The module namespace first, then the builtins module, else NameError.
    [[nodiscard]] Ref global(const Global& name) const noexcept;

    const Module& module() const noexcept { return module_; }

private:
    const Module& module_;
};

// A module: its description and its process-wide state, which is never
// released (there is no free, clear or traverse function).
class Module {
public:
    explicit constexpr Module(const Description& description) noexcept : desc_(description) {}
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The lifecycle (module.cpp).
    PyObject* create(PyObject* spec) noexcept;
    using Entries = std::span<const PyCFunctionFastWithKeywords>;
    int exec(PyObject* module, Entries entries) noexcept;

    const Description& description() const noexcept { return desc_; }
    const Globals& globals() const noexcept { return globals_; }
    PyObject* namespace_dict() const noexcept { return globals_.namespace_dict(); }
    PyObject* builtins() const noexcept { return globals_.builtins(); }
    // The module's str-key dicts: its own dicts known to hold only exact-str keys.
    StrKeyDicts& str_key_dicts() const noexcept { return globals_.str_key_dicts(); }

    // Adds a traceback entry to the pending exception. `function` is a
    // function's name, or null for exec.
    void add_traceback(const char* function, Line line) const noexcept {
        add_traceback_entry({desc_.source_path, desc_.full_name, globals_.namespace_dict()}, function, line);
    }

    // Running the functions.
    //
    // The vectorcall entry of function number `index`.
    PyObject* call(std::size_t index, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
    // The function of this module whose object exec bound is `fn`, when it
    // takes `nargs` parameters; null for any other callable.
    const Function* own_function(PyObject* fn, std::size_t nargs) const noexcept;
    // Is `fn` the object exec bound for function number `index`, which takes
    // `nargs` parameters? One comparison, for a body that knows which of its
    // module's functions a name is meant to hold.
    bool is_bound(std::size_t index, PyObject* fn, std::size_t nargs) const noexcept {
        return bound_[index].object == fn && bound_[index].arity == nargs;
    }
    // Calls an own function with exactly its parameters, as its vectorcall
    // entry would after parsing them, without going through the object.
    // `body` is fn.body, or that very function where the caller knows it.
    [[nodiscard]] Ref call_own(const Function& fn, Body body, PyObject* const* args) const noexcept;
    // call_own for a function whose body is known where it is called, so
    // that the compiler can put the body in place.
    template <OwnFunction fn>
    [[nodiscard]] Ref call_own(PyObject* const* args) const noexcept {
        return call_own(desc_.functions[fn.index], fn.body, args);
    }

private:
    // A function object made by exec, kept for identity tests, with its
    // function's arity, counted once rather than at every call.
    struct Bound {
        PyObject* object = nullptr;
        std::size_t arity = 0;
    };

    [[nodiscard]] int run_statement(const Statement& statement, Entries entries) noexcept;
    [[nodiscard]] int import_module(const Statement& statement) noexcept;
    [[nodiscard]] int import_from(const Statement& statement) noexcept;
    [[nodiscard]] int bind_function(const Statement& statement, Entries entries) noexcept;
    [[nodiscard]] int bind_dunder_test() noexcept;
    int release_held() noexcept;
    [[nodiscard]] int take_captures() const noexcept;
    [[nodiscard]] int take_capture(const Capture& capture) const noexcept;
    [[nodiscard]] Ref run_body(const Function& fn, Body body, PyObject* const* params) const noexcept;

    const Description& desc_;
    int64_t interpreter_ = -1;
    PyObject* held_ = nullptr;
    PyObject* full_name_ = nullptr;
    Globals globals_;
    Bound bound_[kMaxFunctions] = {};
    // The method records of the bound function objects, one per function.
    PyMethodDef methods_[kMaxFunctions] = {};
};

inline Ref Call::global(const Global& name) const noexcept {
    return module_.globals().lookup(name.get(), name.cache());
}

inline const Function* Module::own_function(PyObject* fn, std::size_t nargs) const noexcept {
    // Every object exec bound is an exact built-in function made from its own
    // record in `methods_`, so the record tells which one `fn` could be;
    // identity with that object then decides. Nothing is searched.
    if (!Py_IS_TYPE(fn, &PyCFunction_Type)) return nullptr;
    const auto record = reinterpret_cast<std::uintptr_t>(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml);
    const auto first = reinterpret_cast<std::uintptr_t>(&methods_[0]);
    if (record < first || record >= first + sizeof methods_) return nullptr;
    const std::size_t index = (record - first) / sizeof(PyMethodDef);
    return is_bound(index, fn, nargs) ? &desc_.functions[index] : nullptr;
}

// The single exit of every body: the traceback entry of a failure.
inline Ref Module::run_body(const Function& fn, Body body, PyObject* const* params) const noexcept {
    Call call(*this, fn.def_line);
    Ref result = body(call, params);
    if (!result) add_traceback(fn.name, call.line);
    assert(result_xor_exception(result.get()));
    return result;
}

// Inline, as the builder calls its helpers once per section and symbol.
inline Ref Module::call_own(const Function& fn, Body body, PyObject* const* args) const noexcept {
    // The interpreter's call of a built-in function checks the recursion
    // depth around it, and fails before the function adds any entry.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return {};
    Ref result = run_body(fn, body, args);
    Py_LeaveRecursiveCall();
    return result;
}

// The C entry points of one module: create, exec, one vectorcall entry per
// function index, and the static module definition.
template <Module& M>
struct Deliverable {
    static PyObject* create(PyObject* spec, PyModuleDef*) noexcept { return M.create(spec); }
    static int exec(PyObject* module) noexcept;

    template <std::size_t I>
    static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return M.call(I, args, nargs, kwnames);
    }

    template <std::size_t... I>
    static constexpr std::array<PyCFunctionFastWithKeywords, sizeof...(I)> make_entries(
        std::index_sequence<I...>) noexcept {
        return {&entry<I>...};
    }
    static constexpr auto entries = make_entries(std::make_index_sequence<kMaxFunctions>{});

    static inline PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(&create)},
        {Py_mod_exec, reinterpret_cast<void*>(&exec)},
        {0, nullptr},
    };
    static inline PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    static inline PyModuleDef definition = {
        PyModuleDef_HEAD_INIT,
        M.description().short_name,
        nullptr,
        0,
        no_methods,
        slots,
        nullptr,
        nullptr,
        nullptr,
    };

    static PyObject* init() noexcept { return PyModuleDef_Init(&definition); }
};

template <Module& M>
int Deliverable<M>::exec(PyObject* module) noexcept {
    return M.exec(module, entries);
}

}  // namespace frame
