// Traceback entries of native functions and of exec.
#include "traceback.hpp"

#include <frameobject.h>

#include <cassert>

namespace frame {

void add_traceback_entry(const EntryPlace& place, const char* function, Line line) noexcept {
    // The frame of the entry needs a dict of globals.
    assert(place.globals != nullptr && PyDict_Check(place.globals));
    char name[256];
    if (function != nullptr) {
        PyOS_snprintf(name, sizeof name, "%s.%s", place.full_name, function);
    } else {
        PyOS_snprintf(name, sizeof name, "init %s", place.full_name);
    }
    // Made with the exception set aside; should either fail, the original
    // exception is what the caller gets, without this entry.
    PyObject* pending = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(place.source_path, name, static_cast<int>(line));
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, place.globals, nullptr) : nullptr;
    Py_XDECREF(code);
    if (frame == nullptr) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace frame
