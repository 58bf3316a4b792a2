// Member reads answered from what an earlier read of the same type found.
//
// A slot of a class with `__slots__` is read through a member descriptor of
// the interpreter's own type, at a fixed offset in the object; a class
// attribute that is a plain value (an enum member, say) is the value in the
// class's namespace. Both answers hold exactly as long as the types involved
// keep their version tag: the interpreter gives a type a new tag, never an
// old one, whenever the type, one of its bases or their attributes change
// (an attribute assigned or deleted, `__bases__` replaced, `__getattribute__`
// or `__getattr__` added), which is what its own attribute caches rely on.
//
// Each read is remembered per (type, name) in a small direct-mapped table,
// with the tag it was found under. A remembered type is only compared, never
// read through, unless it is the very type of the object being read, so a
// table entry may outlive its type: a type allocated later at the same
// address has another tag (tags count up per interpreter, and a module loads
// in one interpreter per process). The tables are the frame's, one pair per
// module; no watcher is taken.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "ref.hpp"
#include "shortcut.hpp"

namespace frame {

namespace slot_reads {

// What `type.<name>` resolved to for an instance of `type` under tag
// `version`: the offset of a slot's value, or 0 when the read is anything
// else (an instance dict, a property, another kind of member).
struct MemberEntry {
    PyTypeObject* type = nullptr;
    PyObject* name = nullptr;  // held
    unsigned int version = 0;  // never 0 once filled
    Py_ssize_t offset = 0;
};

// What `cls.<name>` resolved to for the class `cls` under tag `version`,
// its metaclass under `meta_version`: a value in the class's namespace
// (borrowed from it, so valid while the tag is), or null when the read is
// anything else.
struct ClassEntry {
    PyTypeObject* cls = nullptr;
    PyObject* name = nullptr;  // held
    unsigned int version = 0;
    unsigned int meta_version = 0;
    PyObject* value = nullptr;
};

// Slots and class namespaces are read here without the locks that the
// interpreter's lookup takes in a build without the GIL.
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

inline constexpr std::size_t kMemberEntries = 512;
inline constexpr std::size_t kClassEntries = 256;
extern std::array<MemberEntry, kMemberEntries> member_entries;
extern std::array<ClassEntry, kClassEntries> class_entries;

// The entry of `table` for (type, name). Types and strs lie at least 16
// bytes apart, so the bits above the lowest four of each tell apart the few
// pairs a body reads; entries are 32 bytes, so those bits moved up by one
// are the entry's place in the table, found without an index.
template <class Entry, std::size_t Entries>
Entry& entry_for(std::array<Entry, Entries>& table, const void* type, const void* name) noexcept {
    static_assert((Entries & (Entries - 1)) == 0 && sizeof(Entry) == 32);
    const std::uintptr_t mixed =
        reinterpret_cast<std::uintptr_t>(type) ^ reinterpret_cast<std::uintptr_t>(name);
    const std::uintptr_t place = (mixed << 1) & ((Entries - 1) * sizeof(Entry));
    return *reinterpret_cast<Entry*>(reinterpret_cast<char*>(table.data()) + place);
}

// Look the read up as the interpreter's attribute lookup would and note what
// it found in `entry`. They run no Python code and answer nothing: the read
// that missed takes the general path.
void note_member(PyTypeObject* type, PyObject* name, MemberEntry& entry) noexcept;
void note_class(PyTypeObject* cls, PyObject* name, ClassEntry& entry) noexcept;

}  // namespace slot_reads

// `obj.name` for an object whose type keeps the generic attribute lookup,
// when `name` is a slot of that type holding a value.
inline Shortcut<Ref> try_member_read(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    auto& entry = slot_reads::entry_for(slot_reads::member_entries, type, name);
    if (entry.type != type || entry.name != name || entry.version != type->tp_version_tag) {
        slot_reads::note_member(type, name, entry);
        return not_taken;
    }
    if (entry.offset == 0) return not_taken;
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + entry.offset);
    // An empty slot fails on the general path, with the interpreter's own error.
    if (value == nullptr) return not_taken;
    return Ref::borrow(value);
}

// `cls.name` for a class whose metaclass keeps the type's own attribute
// lookup, when `name` is a plain value in the namespace of the class or a
// base and the metaclass has nothing of that name.
inline Shortcut<Ref> try_class_read(PyTypeObject* cls, PyObject* name) noexcept {
    PyTypeObject* meta = Py_TYPE(cls);
    auto& entry = slot_reads::entry_for(slot_reads::class_entries, cls, name);
    if (entry.cls != cls || entry.name != name || entry.version != cls->tp_version_tag ||
        entry.meta_version != meta->tp_version_tag) {
        slot_reads::note_class(cls, name, entry);
        return not_taken;
    }
    // The value's own type may have gained a __get__ (or the value another
    // type) without any tag of the class moving.
    if (entry.value == nullptr || Py_TYPE(entry.value)->tp_descr_get != nullptr) return not_taken;
    return Ref::borrow(entry.value);
}

// The member read `obj.name` (`name` an exact str) from what an earlier read
// of the same type found, where the type's attribute lookup is one of the
// interpreter's two generic ones.
inline Shortcut<Ref> try_remembered_read(PyObject* obj, PyObject* name) noexcept {
    if constexpr (!shortcuts || slot_reads::free_threaded) return not_taken;
    const PyTypeObject* type = Py_TYPE(obj);
    // An object of a plain class, with its instance dict, is left to the
    // general path first of all: a remembered slot would answer as well, but
    // such a class rarely has one, and its reads are most of all.
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) return not_taken;
    const getattrofunc lookup = type->tp_getattro;
    if (lookup == PyObject_GenericGetAttr) return try_member_read(obj, name);
    if (lookup == PyType_Type.tp_getattro && PyType_Check(obj)) {
        return try_class_read(reinterpret_cast<PyTypeObject*>(obj), name);
    }
    return not_taken;
}

}  // namespace frame
