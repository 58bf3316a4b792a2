// Filling the tables of slot_reads.hpp.
#include "slot_reads.hpp"

#include <utility>

namespace frame::slot_reads {

std::array<MemberEntry, kMemberEntries> member_entries{};
std::array<ClassEntry, kClassEntries> class_entries{};

namespace {

// A tag for `type`, or 0 when the interpreter has none left to give it.
unsigned int version_of(PyTypeObject* type) noexcept {
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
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

void hold_name(PyObject*& held, PyObject* name) noexcept {
    // Dropping a str runs no Python code.
    Py_XDECREF(std::exchange(held, Py_NewRef(name)));
}

}  // namespace

void note_member(PyTypeObject* type, PyObject* name, MemberEntry& entry) noexcept {
    const unsigned int version = version_of(type);
    if (version == 0) return;
    // The lookup the generic attribute read starts with; it leaves no
    // exception set and answers the read's own lookup from the interpreter's
    // cache afterwards. Should it run code that changes the type (comparing a
    // key of a namespace with the name), the entry is noted under the old tag
    // and never answers.
    PyObject* found = _PyType_Lookup(type, name);
    entry.type = type;
    hold_name(entry.name, name);
    entry.version = version;
    entry.offset = slot_offset(type, found);
}

void note_class(PyTypeObject* cls, PyObject* name, ClassEntry& entry) noexcept {
    PyTypeObject* meta = Py_TYPE(cls);
    const unsigned int version = version_of(cls);
    const unsigned int meta_version = version_of(meta);
    if (version == 0 || meta_version == 0) return;
    // The type's own lookup asks the metaclass first (a data descriptor there
    // wins), then the class; a value found there is the answer as long as its
    // type has no __get__, which the read tests each time.
    PyObject* on_meta = _PyType_Lookup(meta, name);
    PyObject* found = _PyType_Lookup(cls, name);
    entry.cls = cls;
    hold_name(entry.name, name);
    entry.version = version;
    entry.meta_version = meta_version;
    entry.value = on_meta == nullptr ? found : nullptr;
}

}  // namespace frame::slot_reads
