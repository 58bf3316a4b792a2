// Ref: the one owner of a strong reference to a Python object.
//
// Move-only, never built implicitly from a raw pointer: a reference is either
// stolen (the caller hands over ownership, as with every "new reference" the
// API returns) or borrowed (a new strong reference is taken). Null is a valid
// value and means "the step failed, an exception is set". A Ref that is
// returned must be looked at: dropping one unread would drop a failure.
#pragma once

#include <Python.h>

#include <utility>

namespace frame {

class [[nodiscard]] Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject* obj) noexcept { return Ref(Py_XNewRef(obj)); }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller; this Ref is null afterwards.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    // For API calls that fill a PyObject** out-parameter with a new reference.
    PyObject** out() noexcept {
        Py_CLEAR(obj_);
        return &obj_;
    }
    void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// The one invariant of every body and call path: a result, or an exception set.
inline bool result_xor_exception(PyObject* result) noexcept {
    return (result != nullptr) != (PyErr_Occurred() != nullptr);
}

}  // namespace frame
