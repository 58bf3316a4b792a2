// Member reads and class-attribute reads answered from what the last read at
// the same place found.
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
// A read that a body makes again and again (once per item of a loop, say)
// names its `ReadSite`, which remembers the type it last read from, the tag it
// found that type under and what the read resolved to. A read site answers
// with one comparison of type and tag, whatever the addresses of the objects
// involved. A remembered type is only compared, never read through, unless
// it is the very type of the object being read, so a site may outlive its
// type: a type allocated later at the same address has another tag (tags
// count up per interpreter, and a module loads in one interpreter per
// process). Sites are static, one set per shared object; no watcher is taken.
//
// What the interpreter offers for this outside its limited API, and a new
// minor version must keep: `_PyType_Lookup` (a borrowed answer, no exception
// set, no code run for a str name when every namespace on the way holds str
// keys only), `PyUnstable_Type_AssignVersionTag`, the layout of
// `PyMemberDescrObject` and `PyMemberDef`, and tags that change as said.
#pragma once

#include <Python.h>

#include "ref.hpp"
#include "shortcut.hpp"

namespace frame {

namespace slot_reads {

// Slots and class namespaces are read here without the locks that the
// interpreter's lookup takes in a build without the GIL.
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

}  // namespace slot_reads

// One place in a body that reads one name, `obj.<name>`, again and again.
//
// For an object of a type with the generic attribute lookup: `offset`, the
// place of the slot that the read gives under tag `version`, or 0 when the
// read is anything else (an instance dict, a property, another kind of
// member). For a class whose metaclass keeps the type's own lookup: `value`,
// the plain value in the class's namespace (borrowed from it, so valid while
// the tag is) that the read gives while the class keeps `version` and its
// metaclass `meta_version`, or null when the read is anything else.
struct ReadSite {
    const PyTypeObject* type = nullptr;
    unsigned int version = 0;  // never 0 once filled
    unsigned int meta_version = 0;
    Py_ssize_t offset = 0;
    PyObject* value = nullptr;
};

namespace slot_reads {

// Look the read up as the interpreter's attribute lookup would and note what
// it found at `site`. They run no Python code and answer nothing: the read
// that missed takes the general path. A type whose namespaces (its own, its
// bases', for a class read its metaclass's) hold a key other than an exact
// str is noted as read on the general path, never looked up: a lookup there
// can run that key's `__eq__`.
void note_member(PyTypeObject* type, PyObject* name, ReadSite& site) noexcept;
void note_class(PyTypeObject* cls, PyObject* name, ReadSite& site) noexcept;

}  // namespace slot_reads

// `obj.name` for an object whose type keeps the generic attribute lookup,
// when `name` is a slot of that type holding a value.
[[nodiscard]] inline Shortcut<Ref> try_member_read(PyObject* obj, PyObject* name, ReadSite& site) noexcept {
    if constexpr (!shortcuts) return not_taken;
    PyTypeObject* type = Py_TYPE(obj);
    if (site.type != type || site.version != type->tp_version_tag) {
        slot_reads::note_member(type, name, site);
        return not_taken;
    }
    if (site.offset == 0) return not_taken;
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + site.offset);
    // An empty slot fails on the general path, with the interpreter's own error.
    if (value == nullptr) return not_taken;
    return Ref::borrow(value);
}

// `cls.name` for a class whose metaclass keeps the type's own attribute
// lookup, when `name` is a plain value in the namespace of the class or a
// base and the metaclass has nothing of that name.
[[nodiscard]] inline Shortcut<Ref> try_class_read(PyTypeObject* cls, PyObject* name,
                                                  ReadSite& site) noexcept {
    if constexpr (!shortcuts) return not_taken;
    const PyTypeObject* meta = Py_TYPE(cls);
    if (site.type != cls || site.version != cls->tp_version_tag ||
        site.meta_version != meta->tp_version_tag) {
        slot_reads::note_class(cls, name, site);
        return not_taken;
    }
    // The value's own type may have gained a __get__ (or the value another
    // type) without any tag of the class moving.
    if (site.value == nullptr || Py_TYPE(site.value)->tp_descr_get != nullptr) return not_taken;
    return Ref::borrow(site.value);
}

// The read `obj.name` (`name` an exact str, always the same one at `site`)
// from what the last read at `site` found, where the type's attribute lookup
// is one of the interpreter's two generic ones.
[[nodiscard]] inline Shortcut<Ref> try_remembered_read(PyObject* obj, PyObject* name,
                                                       ReadSite& site) noexcept {
    if constexpr (!shortcuts) return not_taken;
    if constexpr (slot_reads::free_threaded) return not_taken;
    const PyTypeObject* type = Py_TYPE(obj);
    // An object of a plain class, with its instance dict, is left to the
    // general path first of all: a remembered slot would answer as well, but
    // such a class rarely has one, and its reads are most of all.
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) return not_taken;
    const getattrofunc lookup = type->tp_getattro;
    if (lookup == PyObject_GenericGetAttr) return try_member_read(obj, name, site);
    if (lookup == PyType_Type.tp_getattro && PyType_Check(obj)) {
        return try_class_read(reinterpret_cast<PyTypeObject*>(obj), name, site);
    }
    return not_taken;
}

}  // namespace frame
