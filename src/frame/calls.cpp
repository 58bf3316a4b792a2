// The result check of the direct C call.
#include "calls.hpp"

namespace frame {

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

}  // namespace frame
