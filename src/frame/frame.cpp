// Create, exec, argument parsing, the module-global lookup with the dict
// watcher that lets it keep answers, calls between a module's own functions
// and traceback entries: everything a deliverable does that is not its
// function bodies.
#include "frame.hpp"

#include <frameobject.h>

#include <cstdio>
#include <cstring>

namespace frame {

namespace {

// The interpreter version the module was built for. Test builds may claim
// another one to exercise the mismatch warning.
#ifdef FRAME_CLAIMED_PYTHON_MAJOR
constexpr int kBuiltMajor = FRAME_CLAIMED_PYTHON_MAJOR;
constexpr int kBuiltMinor = FRAME_CLAIMED_PYTHON_MINOR;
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

// Does keyword `key` (a str) name `param`? Exact strs compare by text; a str
// subclass goes through its own ==, which may run Python code and fail.
int keyword_equals(PyObject* key, PyObject* param) noexcept {
    if (PyUnicode_CheckExact(key)) return PyUnicode_Equal(key, param);
    return PyObject_RichCompareBool(key, param, Py_EQ);
}

bool count_error(const Function& fn, std::size_t arity, std::size_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fn.name,
                 "exactly", static_cast<Py_ssize_t>(arity), arity == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(given));
    return false;
}

// Finds the parameter from `first` on that keyword `key` names: first by
// identity with the interned names, then by text. Returns 1 and sets `*slot`,
// 0 when none matches, -1 with an exception set.
int keyword_slot(const Function& fn, PyObject* key, std::size_t first, std::size_t arity,
                 std::size_t* slot) noexcept {
    for (std::size_t i = first; i < arity; ++i) {
        if (key == fn.params[i]->get()) {
            *slot = i;
            return 1;
        }
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fn.name);
        return -1;
    }
    for (std::size_t i = first; i < arity; ++i) {
        const int equal = keyword_equals(key, *fn.params[i]);
        if (equal < 0) return -1;
        if (equal) {
            *slot = i;
            return 1;
        }
    }
    return 0;
}

// A keyword that names no parameter still open: either one of the first
// `nargs`, already given by position, or none at all.
bool unmatched_keyword_error(const Function& fn, PyObject* key, std::size_t nargs) noexcept {
    for (std::size_t i = 0; i < nargs; ++i) {
        const int equal = keyword_equals(key, *fn.params[i]);
        if (equal < 0) return false;
        if (equal) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fn.name, key);
            return false;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.name, key);
    return false;
}

// Fills `out` with the parameters in order (borrowed) from `nargs`
// positional arguments and the keyword arguments after them, or fails with
// the interpreter's own wording for argument errors.
bool parse_arguments(const Function& fn, std::size_t arity, PyObject* const* args, std::size_t nargs,
                     PyObject* kwnames, PyObject** out) noexcept {
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (nkw == 0 ? nargs != arity : nargs > arity) return count_error(fn, arity, nargs);
    for (std::size_t i = 0; i < arity; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
        std::size_t slot = 0;
        const int found = keyword_slot(fn, key, nargs, arity, &slot);
        if (found < 0) return false;
        if (found == 0) return unmatched_keyword_error(fn, key, nargs);
        out[slot] = args[nargs + k];
    }
    for (std::size_t i = nargs; i < arity; ++i) {
        if (out[i] == nullptr) return count_error(fn, arity, i);
    }
    return true;
}

// Stamps are unique across the modules of this shared object, so that an
// answer kept under one module's stamp never passes for another's.
std::uint64_t last_stamp = 0;
std::uint64_t next_stamp() noexcept { return ++last_stamp; }

// The modules whose namespaces this shared object's dict watcher serves.
constexpr std::size_t kMaxWatching = 4;
Module* watching[kMaxWatching] = {};
int watcher_id = -1;

}  // namespace

void add_attribute_error_context(PyObject* obj, PyObject* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    PyObject* raised = PyErr_GetRaisedException();
    const auto* error = reinterpret_cast<PyAttributeErrorObject*>(raised);
    if (PyErr_GivenExceptionMatches(raised, PyExc_AttributeError) && error->name == nullptr &&
        error->obj == nullptr) {
        if (PyObject_SetAttrString(raised, "name", name) < 0 ||
            PyObject_SetAttrString(raised, "obj", obj) < 0) {
            // The store's own exception is the one that stands.
            Py_DECREF(raised);
            return;
        }
    }
    PyErr_SetRaisedException(raised);
}

Ref unexpected_result(PyObject* fn, PyObject* result) noexcept {
    if (result == nullptr) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", fn);
        return {};
    }
    // A result, so an exception is set: checked_result passes on every other.
    Py_DECREF(result);
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_SystemError, "%R returned a result with an exception set", fn);
    PyObject* error = PyErr_GetRaisedException();
    // Both steal a reference; the raised one is the cause and the context.
    PyException_SetCause(error, Py_NewRef(cause));
    PyException_SetContext(error, cause);
    PyErr_SetRaisedException(error);
    return {};
}

bool only_str_keys(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

bool Const::make() const noexcept {
    // Made at most once: a failed exec may have made it already, and a tuple
    // makes its items first, whatever their place in the table.
    if (obj_ != nullptr) return true;
    Ref made;
    switch (kind_) {
        case Kind::identifier: made = intern(text_); break;
        case Kind::text: made = Ref::steal(PyUnicode_FromString(text_)); break;
        case Kind::integer: made = Ref::steal(PyLong_FromLong(integer_)); break;
        case Kind::real: made = Ref::steal(PyFloat_FromDouble(real_)); break;
        case Kind::tuple: {
            Py_ssize_t n = 0;
            while (n < static_cast<Py_ssize_t>(kMaxTuple) && items_[static_cast<std::size_t>(n)]) ++n;
            made = Ref::steal(PyTuple_New(n));
            if (!made) return false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                const Const* item = items_[static_cast<std::size_t>(i)];
                if (!item->make()) return false;
                PyTuple_SET_ITEM(made.get(), i, Py_NewRef(item->obj_));
            }
            break;
        }
    }
    if (!made) return false;
    // Texts serve as dict keys and set members: hash them now, not per call.
    if (PyUnicode_Check(made.get()) && PyObject_Hash(made.get()) == -1) return false;
    obj_ = made.release();
    return true;
}

bool Constants::make() noexcept {
    for (Const* c = first_; c != nullptr; c = c->next_) {
        if (!c->make()) return false;
    }
    return true;
}

Ref Module::global_uncached(const Const& name) const noexcept {
    if (rescan_) rescan();
    // Lookups on an exact-str dict and on a plain module run no Python code;
    // anything else might change either dict, which moves the stamp on.
    const std::uint64_t stamp = stamp_;
    Ref value;
    const int in_namespace = PyDict_GetItemRef(ns_, name, value.out());
    if (in_namespace < 0) return {};
    if (in_namespace > 0) {
        if (stamp != 0 && stamp == stamp_) {
            name.found_ = value.get();
            name.found_stamp_ = stamp;
            name.found_in_builtins_ = false;
        }
        return value;
    }
    if (builtins_ != nullptr) {
        const int in_builtins = PyObject_GetOptionalAttr(builtins_, name, value.out());
        if (in_builtins < 0) return {};
        if (in_builtins > 0) {
            // Kept only when it is the builtins dict's own entry, not one that
            // a module __getattr__ made up (Module::global checks the class).
            if (stamp != 0 && stamp == stamp_) {
                PyObject* entry = PyDict_GetItemWithError(builtins_dict_, name);  // borrowed
                if (entry == value.get()) {
                    name.found_ = entry;
                    name.found_stamp_ = stamp;
                    name.found_in_builtins_ = true;
                } else if (entry == nullptr) {
                    PyErr_Clear();  // an exact-str dict cannot fail here; be sure nothing is left set
                }
            }
            return value;
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return {};
}

void Module::watch_namespaces() noexcept {
    // Without a free watcher id, a free place in the table, or with a key in
    // either dict that is not an exact str, lookups simply stay uncached.
    std::size_t place = 0;
    while (place < kMaxWatching && watching[place] != nullptr && watching[place] != this) ++place;
    if (place == kMaxWatching) return;
    Py_XSETREF(builtins_dict_, Py_NewRef(PyModule_GetDict(builtins_)));
    if (!only_str_keys(ns_) || !only_str_keys(builtins_dict_)) return;
    if (watcher_id < 0 && (watcher_id = PyDict_AddWatcher(on_dict_event)) < 0) {
        PyErr_Clear();
        return;
    }
    if (PyDict_Watch(watcher_id, ns_) < 0 || PyDict_Watch(watcher_id, builtins_dict_) < 0) {
        PyErr_Clear();
        return;
    }
    watching[place] = this;
    watched_ = true;
    stamp_ = next_stamp();
}

void Module::rescan() const noexcept {
    rescan_ = false;
    if (only_str_keys(ns_) && only_str_keys(builtins_dict_)) stamp_ = next_stamp();
}

int Module::on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
    // Called before the change is made; it must neither fail nor run Python
    // code. A key that is not an exact str stops the caching; once keys are
    // removed, the next lookup scans both dicts (the change is done by then).
    for (Module* module : watching) {
        if (module == nullptr || !module->watched_) continue;
        if (dict != module->ns_ && dict != module->builtins_dict_) continue;
        if (event == PyDict_EVENT_DEALLOCATED) {
            module->watched_ = false;
            module->stamp_ = 0;
            continue;
        }
        const bool removes =
            event == PyDict_EVENT_DELETED || event == PyDict_EVENT_CLEARED || event == PyDict_EVENT_CLONED;
        if (module->stamp_ == 0) {
            module->rescan_ = module->rescan_ || removes;
            continue;
        }
        module->stamp_ = keeps_str_keys(event, key) ? next_stamp() : 0;
        module->rescan_ = event == PyDict_EVENT_CLONED;
    }
    return 0;
}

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
    if (desc_.functions.size() > kMaxFunctions) {
        PyErr_SetString(PyExc_SystemError, "module description has more functions than the frame binds");
        return -1;
    }
    // Held first, so that a create during this exec returns this module.
    held_ = Py_NewRef(module);
    // The namespace and builtins outlive a failed exec: a function object
    // that escaped it must still find a namespace to look names up in.
    Py_XSETREF(ns_, Py_NewRef(PyModule_GetDict(module)));
    Py_XSETREF(builtins_, PyImport_AddModuleRef("builtins"));
    if (builtins_ == nullptr) return release_held();
    if (PyObject_SetAttrString(module, "__builtins__", builtins_) < 0) return release_held();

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
    watch_namespaces();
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
    if (!only_str_keys(ns_)) return 0;
    Ref global = intern(capture.global);
    if (!global) return -1;
    Ref bound;
    if (PyDict_GetItemRef(ns_, global.get(), bound.out()) < 0) return -1;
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
        case Statement::Kind::test_dict: return bind_test_dict();
    }
    return 0;
}

// `import M`: the entry of sys.modules, else an absolute import.
int Module::import_module(const Statement& statement) noexcept {
    Ref name = intern(statement.module);
    if (!name) return -1;
    Ref module = Ref::steal(PyImport_GetModule(name.get()));
    if (!module) {
        if (PyErr_Occurred()) return -1;
        Ref locals = Ref::steal(PyDict_New());
        if (!locals) return -1;
        module = Ref::steal(PyImport_ImportModuleLevelObject(name.get(), ns_, locals.get(), nullptr, 0));
        if (!module) return -1;
    }
    return PyDict_SetItem(ns_, name.get(), module.get());
}

// `from M import N`: the entry of sys.modules when it has N, else an
// absolute import with N in the from-list; then its attribute N, or the
// submodule entry M.N.
int Module::import_from(const Statement& statement) noexcept {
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
            PyImport_ImportModuleLevelObject(module_name.get(), ns_, locals.get(), fromlist.get(), 0));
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
    return PyDict_SetItem(ns_, name.get(), value.get());
}

// `def f(...)`: a built-in function object for the function's method record.
int Module::bind_function(const Statement& statement, Entries entries) noexcept {
    const Function& fn = *statement.function;
    const std::size_t index = static_cast<std::size_t>(&fn - desc_.functions.data());
    PyMethodDef& record = methods[index];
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
    return PyDict_SetItem(ns_, name.get(), function.get());
}

int Module::bind_test_dict() noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return -1;
    return PyDict_SetItemString(ns_, "__test__", dict.get());
}

PyObject* Module::call(std::size_t index, PyObject* const* args, Py_ssize_t given,
                       PyObject* kwnames) noexcept {
    const Function& fn = desc_.functions[index];
    const std::size_t arity = bound_[index].arity;
    // A METH_FASTCALL entry gets the plain count, without the offset flag.
    const std::size_t nargs = static_cast<std::size_t>(given);
    // Exactly the parameters, in order: the vector itself is what the body reads.
    if ((kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) && nargs == arity) {
        return run_body(fn, fn.body, args).release();
    }
    PyObject* params[kMaxParams];
    if (!parse_arguments(fn, arity, args, nargs, kwnames, params)) {
        add_traceback(fn.name, fn.def_line);
        return nullptr;
    }
    return run_body(fn, fn.body, params).release();
}

void Module::add_traceback(const char* function, Line line) const noexcept {
    char name[256];
    if (function != nullptr) {
        PyOS_snprintf(name, sizeof name, "%s.%s", desc_.full_name, function);
    } else {
        PyOS_snprintf(name, sizeof name, "init %s", desc_.full_name);
    }
    // Made with the exception set aside; should either fail, the original
    // exception is what the caller gets, without this entry.
    PyObject* pending = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(desc_.source_path, name, static_cast<int>(line));
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, ns_, nullptr) : nullptr;
    Py_XDECREF(code);
    if (frame == nullptr) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

Ref join(std::span<PyObject* const> pieces) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        length += n;
        const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(piece);
        if (m > max_char) max_char = m;
    }
    Ref joined = Ref::steal(PyUnicode_New(length, max_char));
    if (!joined) return {};
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_CopyCharacters(joined.get(), at, piece, 0, n) < 0) return {};
        at += n;
    }
    return joined;
}

}  // namespace frame
