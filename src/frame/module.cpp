// The lifecycle of a module (create, exec with its statements, the
// captures) and the vectorcall entry of its functions.
#include "module.hpp"

#include <cstring>

#include "arguments.hpp"

namespace frame {

namespace {

// The interpreter version the module was built for. Test builds may claim
// another one to exercise the mismatch warning.
#ifdef TESSILON_CLAIMED_PYTHON_MAJOR
constexpr int kBuiltMajor = TESSILON_CLAIMED_PYTHON_MAJOR;
constexpr int kBuiltMinor = TESSILON_CLAIMED_PYTHON_MINOR;
#else
constexpr int kBuiltMajor = PY_MAJOR_VERSION;
constexpr int kBuiltMinor = PY_MINOR_VERSION;
#endif

Ref intern(const char* text) noexcept { return Ref::steal(PyUnicode_InternFromString(text)); }

// The line of the plain import statement that binds `global`, else 1.
Line binding_line(std::span<const Statement> statements, const char* global) noexcept {
    for (const Statement& statement : statements) {
        if (statement.kind == Statement::Kind::import_module && std::strcmp(statement.module, global) == 0) {
            return statement.line;
        }
    }
    return Line{1};
}

}  // namespace

PyObject* Module::create(PyObject* spec) noexcept {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (interpreter_ == -1) {
        interpreter_ = id;
    } else if (interpreter_ != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (held_ != nullptr) return Py_NewRef(held_);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());

    struct Copy {
        const char* from;
        const char* to;
        bool unless_none;
    };
    static constexpr Copy copies[] = {
        {"loader", "__loader__", false},
        {"origin", "__file__", false},
        {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true},
    };
    for (const Copy& copy : copies) {
        Ref value;
        const int found = PyObject_GetOptionalAttrString(spec, copy.from, value.out());
        if (found < 0) return nullptr;
        if (found == 0 || (copy.unless_none && value.get() == Py_None)) continue;
        if (PyDict_SetItemString(dict, copy.to, value.get()) < 0) return nullptr;
    }
    return module.release();
}

int Module::exec(PyObject* module, Entries entries) noexcept {
    if (held_ != nullptr) {
        if (held_ == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     desc_.short_name);
        return -1;
    }
    // Held first, so that a create during this exec returns this module.
    held_ = Py_NewRef(module);
    if (!globals_.bind(PyModule_GetDict(module))) return release_held();
    if (PyObject_SetAttrString(module, "__builtins__", globals_.builtins()) < 0) return release_held();

    const unsigned long runtime = Py_Version;
    const int runtime_major = static_cast<int>((runtime >> 24) & 0xFF);
    const int runtime_minor = static_cast<int>((runtime >> 16) & 0xFF);
    if (runtime_major != kBuiltMajor || runtime_minor != kBuiltMinor) {
        char message[200];
        PyOS_snprintf(message, sizeof message,
                      "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                      kBuiltMajor, kBuiltMinor, desc_.full_name, "does not match", runtime_major,
                      runtime_minor);
        if (PyErr_WarnEx(nullptr, message, 1) < 0) return release_held();
    }

    if (!desc_.constants.make()) return release_held();
    if (full_name_ == nullptr && (full_name_ = PyUnicode_InternFromString(desc_.full_name)) == nullptr) {
        return release_held();
    }

    if (PyDict_SetDefaultRef(PyImport_GetModuleDict(), full_name_, module, nullptr) < 0) {
        add_traceback(nullptr, Line{1});
        return release_held();
    }
    for (const Statement& statement : desc_.statements) {
        if (run_statement(statement, entries) < 0) {
            add_traceback(nullptr, statement.line);
            return release_held();
        }
    }
    if (take_captures() < 0) return release_held();
    globals_.watch();
    return 0;
}

int Module::take_captures() const noexcept {
    for (const Capture& capture : desc_.captures) {
        if (*capture.slot != nullptr) continue;  // noted by an earlier exec of this process
        if (take_capture(capture) < 0) {
            // Reported like a failure of the statement that bound the global,
            // so that the import fails and a retry takes note again.
            add_traceback(nullptr, binding_line(desc_.statements, capture.global));
            return -1;
        }
    }
    return 0;
}

int Module::take_capture(const Capture& capture) const noexcept {
    // Dicts with a key that is not an exact str are left unread: their lookup
    // could run Python code. Then only making the names can fail.
    PyObject* ns = globals_.namespace_dict();
    if (!only_str_keys(ns)) return 0;
    Ref global = intern(capture.global);
    if (!global) return -1;
    Ref bound;
    if (PyDict_GetItemRef(ns, global.get(), bound.out()) < 0) return -1;
    if (!bound || !PyModule_CheckExact(bound.get())) return 0;
    PyObject* dict = PyModule_GetDict(bound.get());
    if (!only_str_keys(dict)) return 0;
    Ref attribute = intern(capture.attribute);
    if (!attribute) return -1;
    Ref value;
    if (PyDict_GetItemRef(dict, attribute.get(), value.out()) < 0) return -1;
    *capture.slot = value.release();
    return 0;
}

int Module::release_held() noexcept {
    Py_CLEAR(held_);
    return -1;
}

int Module::run_statement(const Statement& statement, Entries entries) noexcept {
    switch (statement.kind) {
        case Statement::Kind::import_module: return import_module(statement);
        case Statement::Kind::import_from: return import_from(statement);
        case Statement::Kind::bind_function: return bind_function(statement, entries);
        case Statement::Kind::dunder_test: return bind_dunder_test();
    }
    return 0;
}

// `import M`: the entry of sys.modules, else an absolute import.
int Module::import_module(const Statement& statement) noexcept {
    PyObject* ns = globals_.namespace_dict();
    Ref name = intern(statement.module);
    if (!name) return -1;
    Ref module = Ref::steal(PyImport_GetModule(name.get()));
    if (!module) {
        if (PyErr_Occurred()) return -1;
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return -1;
        module = Ref::steal(PyImport_ImportModuleLevelObject(name.get(), ns, locals.get(), nullptr, 0));
        if (!module) return -1;
    }
    return PyDict_SetItem(ns, name.get(), module.get());
}

// `from M import N`: the entry of sys.modules when it has N, else an
// absolute import with N in the from-list; then its attribute N, or the
// submodule entry M.N.
int Module::import_from(const Statement& statement) noexcept {
    PyObject* ns = globals_.namespace_dict();
    Ref module_name = intern(statement.module);
    Ref name = intern(statement.name);
    if (!module_name || !name) return -1;
    Ref module = Ref::steal(PyImport_GetModule(module_name.get()));
    if (!module && PyErr_Occurred()) return -1;
    if (module) {
        const int has = PyObject_HasAttrWithError(module.get(), name.get());
        if (has < 0) return -1;
        if (has == 0) module = Ref();
    }
    if (!module) {
        Ref locals = Ref::steal(PyDict_New());
        Ref fromlist = Ref::steal(PyTuple_Pack(1, name.get()));
        if (!locals || !fromlist) return -1;
        module = Ref::steal(
            PyImport_ImportModuleLevelObject(module_name.get(), ns, locals.get(), fromlist.get(), 0));
        if (!module) return -1;
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name.get()));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // A submodule that its package does not (yet) expose as an attribute.
        PyErr_Clear();
        Ref qualified = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name.get()));
        if (qualified) value = Ref::steal(PyImport_GetModule(qualified.get()));
    }
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
        return -1;
    }
    return PyDict_SetItem(ns, name.get(), value.get());
}

// `def f(...)`: a built-in function object for the function's method record.
int Module::bind_function(const Statement& statement, Entries entries) noexcept {
    const Function& fn = *statement.function;
    const std::size_t index = static_cast<std::size_t>(&fn - desc_.functions.data());
    PyMethodDef& record = methods_[index];
    record.ml_name = fn.name;
    record.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entries[index]));
    record.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    record.ml_doc = nullptr;
    Ref name = intern(fn.name);
    if (!name) return -1;
    Ref function = Ref::steal(PyCMethod_New(&record, nullptr, full_name_, nullptr));
    if (!function) return -1;
    // Kept for identity tests by calls between the module's own functions.
    Bound& bound = bound_[index];
    Py_XSETREF(bound.object, Py_NewRef(function.get()));
    bound.arity = fn.arity();
    return PyDict_SetItem(globals_.namespace_dict(), name.get(), function.get());
}

// `__test__ = {}`
int Module::bind_dunder_test() noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return -1;
    return PyDict_SetItemString(globals_.namespace_dict(), "__test__", dict.get());
}

// The vectorcall entry of function number `index`: the parameters parsed,
// then the body run.
PyObject* Module::call(std::size_t index, PyObject* const* args, Py_ssize_t given,
                       PyObject* kwnames) noexcept {
    const Function& fn = desc_.functions[index];
    const std::size_t arity = bound_[index].arity;
    // A METH_FASTCALL entry gets the plain count, without the offset flag.
    const std::size_t nargs = static_cast<std::size_t>(given);
    if (auto params = try_exact_positional(args, nargs, kwnames, arity)) {
        return run_body(fn, fn.body, *params).release();
    }
    PyObject* params[kMaxParams];
    if (!parse_arguments(fn.name, {fn.params.data(), arity}, args, nargs, kwnames, params)) {
        add_traceback(fn.name, fn.def_line);
        return nullptr;
    }
    return run_body(fn, fn.body, params).release();
}

}  // namespace frame
