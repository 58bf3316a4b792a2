// The extension module frame that both deliverables stand on.
//
// A deliverable is described by data: its names, the source path of its
// traceback entries, the statements its exec runs, its functions and the
// constants its function bodies use. The frame turns that description into a
// multi-phase module (create/exec), binds vectorcall function objects that
// parse their arguments, resolves module-level names at each use and adds a
// traceback entry to every failure that leaves a function. Two shortcuts
// leave all of that as it is seen from Python: a lookup's answer is kept
// until a dict watcher sees the module namespace or the builtins change, and
// a body that calls one of its module's own function objects runs that
// function's body directly.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "ref.hpp"

namespace frame {

class Const;

// The constants of one deliverable. Each Const adds itself here when it is
// defined, so a module lists each text once; exec makes them all.
class Constants {
public:
    constexpr Constants() noexcept = default;
    bool make() noexcept;

private:
    friend class Const;
    Const* first_ = nullptr;
};

// A constant made once at exec and kept until the process ends: an interned
// identifier (hashed then), a plain text, or a number.
class Const {
public:
    enum class Kind { identifier, text, integer, real, tuple };
    static constexpr std::size_t kMaxTuple = 4;

    Const(Constants& table, const char* text, Kind kind = Kind::identifier) noexcept
        : text_(text), kind_(kind), next_(std::exchange(table.first_, this)) {}
    Const(Constants& table, long value) noexcept
        : integer_(value), kind_(Kind::integer), next_(std::exchange(table.first_, this)) {}
    Const(Constants& table, double value) noexcept
        : real_(value), kind_(Kind::real), next_(std::exchange(table.first_, this)) {}
    // A tuple of other constants, such as the keyword names of a call.
    Const(Constants& table, std::array<const Const*, kMaxTuple> items) noexcept
        : items_(items), kind_(Kind::tuple), next_(std::exchange(table.first_, this)) {}
    Const(const Const&) = delete;
    Const& operator=(const Const&) = delete;

    // Borrowed: constants live as long as the process.
    operator PyObject*() const noexcept { return obj_; }
    PyObject* get() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend class Constants;
    friend class Module;
    bool make() const noexcept;

    const char* text_ = nullptr;
    long integer_ = 0;
    double real_ = 0.0;
    std::array<const Const*, kMaxTuple> items_ = {};
    Kind kind_;
    Const* next_;
    mutable PyObject* obj_ = nullptr;

    // The module-global lookup's last answer for this name (borrowed from
    // the dict that holds it) and the namespace stamp it is valid for; see
    // Module::global.
    mutable PyObject* found_ = nullptr;
    mutable std::uint64_t found_stamp_ = 0;
    mutable bool found_in_builtins_ = false;
};

class Module;

// A line of the Python source that a body stands for, as its traceback entry
// reports it. A type of its own, so that a line cannot be swapped with a count,
// an index or another kind of number, and a literal says what it is: Line{48}.
enum class Line : int {};

// What a function body sees of its call: the line of the step under way,
// which the one failure exit reports, and the module-global lookup.
class Call {
public:
    Call(const Module& module, Line first_line) noexcept : line(first_line), module_(module) {}

    Line line;

    // The module namespace first, then the builtins module, else NameError.
    Ref global(const Const& name) const noexcept;

    const Module& module() const noexcept { return module_; }

private:
    const Module& module_;
};

using Body = Ref (*)(Call& call, PyObject* const* args) noexcept;

inline constexpr std::size_t kMaxParams = 4;
inline constexpr std::size_t kMaxFunctions = 8;

struct Function {
    const char* name;
    Line def_line;
    std::array<const Const*, kMaxParams> params;  // interned names, in order
    Body body;

    std::size_t arity() const noexcept {
        std::size_t n = 0;
        while (n < kMaxParams && params[n] != nullptr) ++n;
        return n;
    }
};

// One statement of the module body that exec runs, with its line.
struct Statement {
    enum class Kind { import_module, import_from, bind_function, test_dict };

    Kind kind;
    Line line;
    const char* module = nullptr;  // import_module, import_from
    const char* name = nullptr;    // import_from
    const Function* function = nullptr;

    static constexpr Statement import(Line line, const char* module) noexcept {
        return {Kind::import_module, line, module};
    }
    static constexpr Statement from_import(Line line, const char* module, const char* name) noexcept {
        return {Kind::import_from, line, module, name};
    }
    static constexpr Statement def(const Function& function) noexcept {
        return {Kind::bind_function, function.def_line, nullptr, nullptr, &function};
    }
    static constexpr Statement test_dict(Line line) noexcept { return {Kind::test_dict, line}; }
};

// An object that exec takes note of once its statements have run: the
// attribute `attribute` of the module bound under `global`, kept in `*slot`
// (a strong reference, never released). Only a plain module's own dict is
// read, and only while it and the namespace hold exact-str keys alone, so
// taking note runs no Python code; when the global is no plain module or
// lacks the attribute, `*slot` stays null. Running out of memory while taking
// note fails exec at the line of the import that bound the global. Fast
// paths compare against these objects by identity.
struct Capture {
    const char* global;     // "csv"
    const char* attribute;  // "writer"
    PyObject** slot;
};

struct Description {
    const char* full_name;    // "tessilon.analysis.multicore"
    const char* short_name;   // "multicore"
    const char* source_path;  // file name of the traceback entries
    Constants& constants;
    std::span<const Function> functions;
    std::span<const Statement> statements;
    std::span<const Capture> captures = {};
};

// A deliverable: its description and its process-wide state, which is never
// released (there is no free, clear or traverse function).
class Module {
public:
    explicit constexpr Module(const Description& description) noexcept : desc_(description) {}

    PyObject* create(PyObject* spec) noexcept;
    using Entries = std::span<const PyCFunctionFastWithKeywords>;
    int exec(PyObject* module, Entries entries) noexcept;
    PyObject* call(std::size_t index, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

    const Description& description() const noexcept { return desc_; }
    PyObject* namespace_dict() const noexcept { return ns_; }
    PyObject* builtins() const noexcept { return builtins_; }

    // The module-global lookup (see Call::global).
    Ref global(const Const& name) const noexcept;

    // The function of this module whose object exec bound is `fn`, when it
    // takes `nargs` parameters; null for any other callable.
    const Function* own_function(PyObject* fn, std::size_t nargs) const noexcept {
        // Every object exec bound is an exact built-in function made from its
        // own record in `methods`, so the record tells which one `fn` could
        // be; identity with that object then decides. Nothing is searched.
        if (!Py_IS_TYPE(fn, &PyCFunction_Type)) return nullptr;
        const auto record = reinterpret_cast<std::uintptr_t>(reinterpret_cast<PyCFunctionObject*>(fn)->m_ml);
        const auto first = reinterpret_cast<std::uintptr_t>(&methods[0]);
        if (record < first || record >= first + sizeof methods) return nullptr;
        const std::size_t index = (record - first) / sizeof(PyMethodDef);
        return is_bound(index, fn, nargs) ? &desc_.functions[index] : nullptr;
    }
    // Calls an own function with exactly its parameters, as its vectorcall
    // entry would after parsing them, without going through the object.
    // `body` is fn.body, or that very function where the caller knows it.
    Ref call_own(const Function& fn, Body body, PyObject* const* args) const noexcept;

    // Is `fn` the object exec bound for function number `index`, which takes
    // `nargs` parameters? One comparison, for a body that knows which of its
    // module's functions a name is meant to hold.
    bool is_bound(std::size_t index, PyObject* fn, std::size_t nargs) const noexcept {
        return bound_[index].object == fn && bound_[index].arity == nargs;
    }
    // call_own for a function whose body is known where it is called, so
    // that the compiler can put the body in place.
    template <Body body>
    Ref call_own_known(std::size_t index, PyObject* const* args) const noexcept {
        return call_own(desc_.functions[index], body, args);
    }

    // Adds a traceback entry to the pending exception. `name` is the part
    // after the full module name ("." and a function name), or null for exec.
    void add_traceback(const char* name, Line line) const noexcept;

    PyMethodDef methods[kMaxFunctions] = {};

private:
    // A function object made by exec, kept for identity tests, with its
    // function's arity, counted once rather than at every call.
    struct Bound {
        PyObject* object = nullptr;
        std::size_t arity = 0;
    };

    int run_statement(const Statement& statement, Entries entries) noexcept;
    int import_module(const Statement& statement) noexcept;
    int import_from(const Statement& statement) noexcept;
    int bind_function(const Statement& statement, Entries entries) noexcept;
    int bind_test_dict() noexcept;
    int release_held() noexcept;
    int take_captures() const noexcept;
    int take_capture(const Capture& capture) const noexcept;
    Ref run_body(const Function& fn, Body body, PyObject* const* params) const noexcept;
    Ref global_uncached(const Const& name) const noexcept;
    void watch_namespaces() noexcept;
    void rescan() const noexcept;
    static int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key,
                             PyObject* value) noexcept;

    const Description& desc_;
    int64_t interpreter_ = -1;
    PyObject* held_ = nullptr;
    PyObject* ns_ = nullptr;
    PyObject* builtins_ = nullptr;
    PyObject* builtins_dict_ = nullptr;
    PyObject* full_name_ = nullptr;
    Bound bound_[kMaxFunctions] = {};
    // Nonzero while lookups may be answered from the Consts' slots: both
    // dicts are watched and hold only exact-str keys. Any change to either
    // dict moves it on, which drops every answer given before; a key that is
    // not an exact str sets it to 0 until a removal lets a scan find none.
    mutable std::uint64_t stamp_ = 0;
    bool watched_ = false;
    mutable bool rescan_ = false;
};

// The C entry points of one deliverable: create, exec, one vectorcall entry
// per function index, and the static module definition.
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

// The answer kept in the name's slot stands while the stamp it was given
// under is current and, for a name found on the builtins module, while that
// module is still a plain module (its class may be reassigned to a subclass
// whose attribute access runs Python code).
inline Ref Module::global(const Const& name) const noexcept {
    if (stamp_ != 0 && name.found_stamp_ == stamp_ &&
        (!name.found_in_builtins_ || Py_IS_TYPE(builtins_, &PyModule_Type))) {
        return Ref::borrow(name.found_);
    }
    return global_uncached(name);
}

inline Ref Call::global(const Const& name) const noexcept { return module_.global(name); }

// Inline, as the builder calls its helpers once per section and symbol.
inline Ref Module::call_own(const Function& fn, Body body, PyObject* const* args) const noexcept {
    // The interpreter's call of a built-in function checks the recursion
    // depth around it, and fails before the function adds any entry.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return {};
    Ref result = run_body(fn, body, args);
    Py_LeaveRecursiveCall();
    return result;
}

inline Ref Module::run_body(const Function& fn, Body body, PyObject* const* params) const noexcept {
    Call call(*this, fn.def_line);
    Ref result = body(call, params);
    if (!result) add_traceback(fn.name, call.line);
    return result;
}

// What PyObject_GetAttr adds to an AttributeError that a type's lookup of
// `name` on `obj` raised: the object and the name, as its `obj` and `name`,
// unless either is set already. Any other exception is left as it is.
void add_attribute_error_context(PyObject* obj, PyObject* name) noexcept;

// What PyObject_Vectorcall makes of a C function's `result`: a null result
// without an exception, or a result with an exception set, is a SystemError.
Ref unexpected_result(PyObject* fn, PyObject* result) noexcept;
inline Ref checked_result(PyObject* fn, PyObject* result) noexcept {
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
inline Ref call_c_function(PyObject* fn, int convention, std::span<PyObject* const> args) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return {};
    PyObject* self = PyCFunction_GET_SELF(fn);
    // The stored pointer has the generic C signature; the convention names the real one.
    auto* const code = reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(fn));
    PyObject* raw = convention == METH_FASTCALL ? reinterpret_cast<PyCFunctionFast>(code)(
                                                      self, args.data(), static_cast<Py_ssize_t>(args.size()))
                                                : reinterpret_cast<PyCFunction>(code)(self, args[0]);
    Py_LeaveRecursiveCall();
    return checked_result(fn, raw);
}

// Dicts whose every key is an exact str: in them a lookup of an exact str
// runs no Python code, which is what lets a lookup be kept or merged. Both
// the frame's global lookups and a module's own dicts rely on it.
//
// Does `dict` hold only exact-str keys? Reads the table, runs no Python code.
bool only_str_keys(PyObject* dict) noexcept;
// Does a dict that holds only exact-str keys still hold only those after the
// change a dict watcher is told of? A copy from another dict may bring any key.
inline bool keeps_str_keys(PyDict_WatchEvent event, PyObject* key) noexcept {
    return event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED || event == PyDict_EVENT_CLEARED ||
           (event == PyDict_EVENT_ADDED && PyUnicode_CheckExact(key));
}

// Joins text pieces into one str, as an f-string or "".join would.
Ref join(std::span<PyObject* const> pieces) noexcept;

}  // namespace frame
