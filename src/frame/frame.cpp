// Create, exec, argument parsing, the module-global lookup and traceback
// entries: everything a deliverable does that is not its function bodies.
#include "frame.hpp"

#include <frameobject.h>

#include <cstdio>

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

// Does keyword `key` (a str) name `param`? Exact strs compare by text; a str
// subclass goes through its own ==, which may run Python code and fail.
int keyword_equals(PyObject* key, PyObject* param) noexcept {
    if (PyUnicode_CheckExact(key)) return PyUnicode_Equal(key, param);
    return PyObject_RichCompareBool(key, param, Py_EQ);
}

bool count_error(const Function& fn, std::size_t arity, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fn.name,
                 "exactly", static_cast<Py_ssize_t>(arity), arity == 1 ? "" : "s", given);
    return false;
}

// Fills `out` with the parameters in order (borrowed), or fails with the
// interpreter's own wording for argument errors.
bool parse_arguments(const Function& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out) noexcept {
    const std::size_t arity = fn.arity();
    const Py_ssize_t n = static_cast<Py_ssize_t>(arity);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != n) return count_error(fn, arity, nargs);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = args[i];
        return true;
    }
    if (nargs > n) return count_error(fn, arity, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = nargs; i < n && slot < 0; ++i) {
            if (key == fn.params[static_cast<std::size_t>(i)]->get()) slot = i;
        }
        if (slot < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fn.name);
                return false;
            }
            for (Py_ssize_t i = nargs; i < n && slot < 0; ++i) {
                const int equal = keyword_equals(key, *fn.params[static_cast<std::size_t>(i)]);
                if (equal < 0) return false;
                if (equal) slot = i;
            }
        }
        if (slot < 0) {
            for (Py_ssize_t i = 0; i < nargs; ++i) {
                const int equal = keyword_equals(key, *fn.params[static_cast<std::size_t>(i)]);
                if (equal < 0) return false;
                if (equal) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                                 fn.name, key);
                    return false;
                }
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.name, key);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    for (Py_ssize_t i = nargs; i < n; ++i) {
        if (out[i] == nullptr) return count_error(fn, arity, i);
    }
    return true;
}

}  // namespace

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

Ref Call::global(const Const& name) const noexcept {
    Ref value;
    if (PyDict_GetItemRef(module_.namespace_dict(), name, value.out()) != 0) return value;
    PyObject* builtins = module_.builtins();
    if (builtins != nullptr && PyObject_GetOptionalAttr(builtins, name, value.out()) != 0) return value;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    return {};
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
    take_captures();
    return 0;
}

void Module::take_captures() const noexcept {
    for (const Capture& capture : desc_.captures) {
        if (*capture.slot != nullptr) continue;  // noted by an earlier exec of this process
        PyObject* bound = PyDict_GetItemString(ns_, capture.global);  // borrowed; exec bound a str key
        if (bound == nullptr || !PyModule_CheckExact(bound)) continue;
        Ref value;
        if (PyDict_GetItemStringRef(PyModule_GetDict(bound), capture.attribute, value.out()) < 0) {
            PyErr_Clear();
            continue;
        }
        *capture.slot = value.release();
    }
}

int Module::release_held() noexcept {
    Py_CLEAR(held_);
    return -1;
}

int Module::run_statement(const Statement& statement, Entries entries) noexcept {
    switch (statement.kind) {
        case Statement::Kind::import_module: {
            Ref name = intern(statement.module);
            if (!name) return -1;
            Ref module = Ref::steal(PyImport_GetModule(name.get()));
            if (!module) {
                if (PyErr_Occurred()) return -1;
                Ref locals = Ref::steal(PyDict_New());
                if (!locals) return -1;
                module =
                    Ref::steal(PyImport_ImportModuleLevelObject(name.get(), ns_, locals.get(), nullptr, 0));
                if (!module) return -1;
            }
            return PyDict_SetItem(ns_, name.get(), module.get());
        }
        case Statement::Kind::import_from: {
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
                module = Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), ns_, locals.get(),
                                                                     fromlist.get(), 0));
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
        case Statement::Kind::bind_function: {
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
            return PyDict_SetItem(ns_, name.get(), function.get());
        }
        case Statement::Kind::test_dict: {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return -1;
            return PyDict_SetItemString(ns_, "__test__", dict.get());
        }
    }
    return 0;
}

PyObject* Module::call(std::size_t index, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) noexcept {
    const Function& fn = desc_.functions[index];
    PyObject* params[kMaxParams];
    Call call(*this, fn.def_line);
    Ref result;
    if (parse_arguments(fn, args, PyVectorcall_NARGS(static_cast<std::size_t>(nargsf)), kwnames, params)) {
        result = fn.body(call, params);
    }
    if (!result) add_traceback(fn.name, call.line);
    return result.release();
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
