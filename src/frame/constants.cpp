// Making the constants of a module's table at exec.
#include "constants.hpp"

namespace frame {

bool Constant::make() const noexcept {
    // Made at most once: a failed exec may have made it already, and a tuple
    // makes its items first, whatever their place in the table.
    if (obj_ != nullptr) return true;
    Ref made;
    switch (kind_) {
        case Kind::identifier: made = Ref::steal(PyUnicode_InternFromString(text_)); break;
        case Kind::text: made = Ref::steal(PyUnicode_FromString(text_)); break;
        case Kind::integer: made = Ref::steal(PyLong_FromLong(integer_)); break;
        case Kind::real: made = Ref::steal(PyFloat_FromDouble(real_)); break;
        case Kind::tuple: {
            Py_ssize_t n = 0;
            while (n < static_cast<Py_ssize_t>(kMaxItems) && items_[static_cast<std::size_t>(n)]) ++n;
            made = Ref::steal(PyTuple_New(n));
            if (!made) return false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                const Constant* item = items_[static_cast<std::size_t>(i)];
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
    for (Constant* c = first_; c != nullptr; c = c->next_) {
        if (!c->make()) return false;
    }
    return true;
}

}  // namespace frame
