// The out-of-line parts of the body operations.
#include "ops.hpp"

namespace frame {

void add_attribute_error_context(PyObject* obj, PyObject* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
    // Taking the exception clears the error indicator, so the stores below run with none pending;
    // the reference is owned here until restored or dropped.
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

// The first pass sizes the result, the second fills it, so one allocation is enough; no pieces
// give the empty str.
Ref join(std::span<PyObject* const> pieces) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        // Subtracting keeps the test itself from overflowing, as length + n could.
        if (n > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        length += n;
        // An upper bound from the piece's storage, not its largest character: "ab" and "é" give
        // 127 and 255, so three characters are allocated for 255.
        const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(piece);
        if (m > max_char) max_char = m;
    }
    Ref joined = Ref::steal(PyUnicode_New(length, max_char));
    if (!joined) return {};
    Py_ssize_t at = 0;
    for (PyObject* piece : pieces) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        // On failure, joined releases the partly filled str.
        if (PyUnicode_CopyCharacters(joined.get(), at, piece, 0, n) < 0) return {};
        at += n;
    }
    return joined;
}

}  // namespace frame
