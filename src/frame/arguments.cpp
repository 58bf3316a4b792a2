// Argument parsing: positional arguments, then keywords matched to the
// parameters still open, first by identity with the interned names.
#include "arguments.hpp"

namespace frame {

namespace {

// Does keyword `key` (a str) name `param`? Exact strs compare by text; a str
// subclass goes through its own ==, which may run Python code and fail.
int keyword_equals(PyObject* key, PyObject* param) noexcept {
    if (PyUnicode_CheckExact(key)) return PyUnicode_Equal(key, param);
    return PyObject_RichCompareBool(key, param, Py_EQ);
}

bool count_error(const char* name, std::size_t arity, std::size_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
                 "exactly", static_cast<Py_ssize_t>(arity), arity == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(given));
    return false;
}

// Finds the parameter from `first` on that keyword `key` names: first by
// identity with the interned names, then by text. Returns 1 and sets `*slot`,
// 0 when none matches, -1 with an exception set.
int keyword_slot(const char* name, std::span<const Name* const> params, PyObject* key, std::size_t first,
                 std::size_t* slot) noexcept {
    for (std::size_t i = first; i < params.size(); ++i) {
        if (key == params[i]->get()) {
            *slot = i;
            return 1;
        }
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
        return -1;
    }
    for (std::size_t i = first; i < params.size(); ++i) {
        const int equal = keyword_equals(key, params[i]->get());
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
bool unmatched_keyword_error(const char* name, std::span<const Name* const> params, PyObject* key,
                             std::size_t nargs) noexcept {
    for (std::size_t i = 0; i < nargs; ++i) {
        const int equal = keyword_equals(key, params[i]->get());
        if (equal < 0) return false;
        if (equal) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
            return false;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
    return false;
}

}  // namespace

bool parse_arguments(const char* name, std::span<const Name* const> params, PyObject* const* args,
                     std::size_t nargs, PyObject* kwnames, PyObject** out) noexcept {
    const std::size_t arity = params.size();
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    if (nkw == 0 ? nargs != arity : nargs > arity) return count_error(name, arity, nargs);
    for (std::size_t i = 0; i < arity; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
        std::size_t slot = 0;
        const int found = keyword_slot(name, params, key, nargs, &slot);
        if (found < 0) return false;
        if (found == 0) return unmatched_keyword_error(name, params, key, nargs);
        out[slot] = args[nargs + k];
    }
    for (std::size_t i = nargs; i < arity; ++i) {
        if (out[i] == nullptr) return count_error(name, arity, i);
    }
    return true;
}

}  // namespace frame
