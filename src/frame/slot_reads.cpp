// Filling the read sites of slot_reads.hpp.
#include "slot_reads.hpp"

namespace frame::slot_reads {

namespace {

// A tag for `type`, or 0 when the interpreter has none left to give it.
unsigned int version_of(PyTypeObject* type) noexcept {
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
}

// Do the namespaces of `type` and its bases hold exact str keys only? Only
// then does looking up a str name in them run no code. A class statement may
// leave any key in the namespace it makes; assigning an attribute later
// stores an exact str and gives the type a new tag, so the answer holds for
// as long as the tag does.
bool str_keys_only(PyTypeObject* type) noexcept {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return false;
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        if (!dict) return false;
        Py_ssize_t at = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(dict.get(), &at, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
        }
    }
    return true;
}

// The offset of `type`'s slot that `found` (what the lookup of a name in
// `type` gave) reads, or 0 when `found` is not such a slot. The interpreter's
// member descriptor reads a value at that offset and fails with its own
// AttributeError when it is empty; nothing else runs unless the member is
// audited, of another kind, or belongs to a type `type` is not a subtype of.
Py_ssize_t slot_offset(PyTypeObject* type, PyObject* found) noexcept {
    if (found == nullptr || !Py_IS_TYPE(found, &PyMemberDescr_Type)) return 0;
    const auto* descr = reinterpret_cast<PyMemberDescrObject*>(found);
    const PyMemberDef* member = descr->d_member;
    if (member->type != Py_T_OBJECT_EX || (member->flags & (Py_AUDIT_READ | Py_RELATIVE_OFFSET)) != 0)
        return 0;
    if (member->offset <= 0 || !PyType_IsSubtype(type, descr->d_common.d_type)) return 0;
    return member->offset;
}

}  // namespace

void note_member(PyTypeObject* type, PyObject* name, ReadSite& site) noexcept {
    const unsigned int version = version_of(type);
    if (version == 0) return;
    site.type = type;
    site.version = version;
    // The lookup the generic attribute read starts with; it leaves no
    // exception set and answers the read's own lookup from the interpreter's
    // cache afterwards.
    site.offset = str_keys_only(type) ? slot_offset(type, _PyType_Lookup(type, name)) : 0;
}

void note_class(PyTypeObject* cls, PyObject* name, ReadSite& site) noexcept {
    PyTypeObject* meta = Py_TYPE(cls);
    const unsigned int version = version_of(cls);
    const unsigned int meta_version = version_of(meta);
    if (version == 0 || meta_version == 0) return;
    site.type = cls;
    site.version = version;
    site.meta_version = meta_version;
    site.value = nullptr;
    if (!str_keys_only(meta) || !str_keys_only(cls)) return;
    // The type's own lookup asks the metaclass first (a data descriptor there
    // wins), then the class; a value found there is the answer as long as its
    // type has no __get__, which the read tests each time.
    if (_PyType_Lookup(meta, name) == nullptr) site.value = _PyType_Lookup(cls, name);
}

}  // namespace frame::slot_reads
