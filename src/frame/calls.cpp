// The vectorcall entry of a module's own functions, and the result check of
// the direct C call.
#include "calls.hpp"

#include "arguments.hpp"

namespace frame {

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
