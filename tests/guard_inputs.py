"""Inputs that sit just outside a shortcut's guard, for the guard tests of both
modules: built-in functions of a chosen calling convention, a copy of a
built-in function that is equal in all but identity, a class whose type has
no attribute-lookup slot and objects of such classes, ints, floats and strs
and sequences with operations of their own, and an item that empties its
list; they all write to the suite's LOG (support.py)."""

import ctypes
import functools
import json
import os

import pytest

from support import LOG, run_child, variant_site

METH_VARARGS, METH_NOARGS, METH_O, METH_FASTCALL = 0x0001, 0x0004, 0x0008, 0x0080


class LoudInt(int):
    """An int whose hashing, comparisons, sums, conversions and truth test are
    its own, and logged. Its truth is `truth` when given, else the int's; its
    str() is "<N>", its format "<N:spec>"."""

    def __new__(cls, value, truth=None):
        made = super().__new__(cls, value)
        made.truth = truth
        return made

    def __hash__(self):
        LOG.append(f"hash {int(self)}")
        return int.__hash__(self)

    def __eq__(self, other):
        LOG.append(f"{int(self)} == {int(other) if isinstance(other, int) else type(other).__name__}")
        return int.__eq__(self, other)

    def __lt__(self, other):
        LOG.append(f"{int(self)} < {other!r}")
        return int.__lt__(self, other)

    def __gt__(self, other):
        LOG.append(f"{int(self)} > {other!r}")
        return int.__gt__(self, other)

    def __add__(self, other):
        LOG.append(f"{int(self)} + {other!r}")
        return int(self) + other

    def __radd__(self, other):
        LOG.append(f"{other!r} + {int(self)}")
        return other + int(self)

    def __bool__(self):
        LOG.append(f"bool {int(self)}")
        return int.__bool__(self) if self.truth is None else self.truth

    def __str__(self):
        LOG.append(f"str {int(self)}")
        return f"<{int(self)}>"

    def __format__(self, how):
        LOG.append(f"format {int(self)}")
        return f"<{int(self)}:{how}>"


class LoudFloat(float):
    """A float whose formatting is its own, and logged."""

    def __format__(self, how):
        LOG.append(f"format {float(self)!r} {how}")
        return f"<{float.__format__(self, how)}>"

    def __str__(self):
        LOG.append(f"str {float(self)!r}")
        return "<float>"


class LoudStr(str):
    """A str whose hashing, equality, length (its truth) and str() are its
    own, and logged; its str() is "<str>"."""

    def __hash__(self):
        LOG.append(f"hash {str.__str__(self)!r}")
        return str.__hash__(self)

    def __eq__(self, other):
        LOG.append(f"{str.__str__(self)!r} == {str.__str__(other) if isinstance(other, str) else other!r}")
        return str.__eq__(self, other)

    def __len__(self):
        LOG.append(f"len {str.__str__(self)!r}")
        return str.__len__(self)

    def __str__(self):
        LOG.append(f"str {str.__str__(self)!r}")
        return "<str>"


class LoudList(list):
    """A list whose own iteration, logged, goes backwards: walking it by index
    would be seen; and whose length, logged, is one more than it holds."""

    def __iter__(self):
        LOG.append("list iter")
        return reversed(list(list.__iter__(self)))

    def __len__(self):
        LOG.append("list len")
        return list.__len__(self) + 1


class LoudTuple(tuple):
    """LoudList's tuple."""

    def __iter__(self):
        LOG.append("tuple iter")
        return reversed(tuple(tuple.__iter__(self)))

    def __len__(self):
        LOG.append("tuple len")
        return tuple.__len__(self) + 1


class Vanishing:
    """An item with the given members that empties `holder`, the list it is in,
    at its first read; its reads and its end are logged."""

    def __init__(self, holder, **members):
        self.holder = holder
        for name, value in members.items():
            setattr(self, name, value)

    def __getattribute__(self, member):
        holder = object.__getattribute__(self, "holder")
        if holder:
            LOG.append("emptied")
            holder.clear()
        LOG.append(f"read {member}")
        return object.__getattribute__(self, member)

    def __del__(self):
        LOG.append("freed")

_api = ctypes.pythonapi
_api.PyCFunction_GetFunction.restype = ctypes.c_void_p
_api.PyCFunction_GetFunction.argtypes = [ctypes.py_object]
_api.PyCFunction_NewEx.restype = ctypes.py_object
_api.PyCFunction_NewEx.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.py_object]
_api.PyType_Modified.argtypes = [ctypes.py_object]


class _MethodDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("meth", ctypes.c_void_p), ("flags", ctypes.c_int),
                ("doc", ctypes.c_char_p)]


# Method records and callbacks that the objects made here point into; never freed.
_KEPT = []


def c_function(source, flags, name=None, self=None):
    """A new built-in function running the C function of the built-in `source`
    under the calling convention `flags`, named `name`, bound to `self`.

    A C function that takes no argument may be given any convention: it
    ignores what it is passed."""
    name = (name or source.__name__).encode()
    definition = _MethodDef(name, _api.PyCFunction_GetFunction(source), flags, None)
    _KEPT.append((name, definition))
    return _api.PyCFunction_NewEx(ctypes.addressof(definition), self, None)


def copy_of(function):
    """A second built-in function object made from the very method record of
    `function`: the same C function, name, flags and self, another object."""
    record = ctypes.c_void_p.from_address(id(function) + object.__basicsize__).value  # its m_ml
    return _api.PyCFunction_NewEx(record, function.__self__, function.__module__)


def result_with_error(flags):
    """A built-in function that returns None with a ValueError set, under the
    calling convention `flags`; None when the interpreter's test module is missing."""
    try:
        import _testcapi
    except ImportError:
        return None
    return c_function(_testcapi.return_result_with_error, flags, "result_with_error")


def class_without_lookup_slot(read=None):
    """A class whose type has no tp_getattro. With `read`, its instances answer
    attribute reads through the other slot (tp_getattr, which takes the name as
    bytes), with `read(obj, name)`; without it, every read is an AttributeError."""
    cls = type("Slotless", (), {"__slots__": ()})
    generic_get = ctypes.cast(_api.PyObject_GenericGetAttr, ctypes.c_void_p).value
    generic_set = ctypes.cast(_api.PyObject_GenericSetAttr, ctypes.c_void_p).value
    words = (ctypes.c_void_p * 40).from_address(id(cls))
    getattro = next(i for i in range(len(words)) if words[i] == generic_get)
    # tp_getattr lies ten words before tp_getattro, tp_setattro right after it.
    getattr_slot = getattro - 10
    assert words[getattro + 1] == generic_set and words[getattr_slot] is None
    words[getattro] = None
    if read is not None:
        callback = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_char_p)(
            lambda obj, name: read(obj, name.decode()))
        _KEPT.append(callback)
        words[getattr_slot] = ctypes.cast(callback, ctypes.c_void_p).value
    _KEPT.append(cls)
    _api.PyType_Modified(cls)
    return cls


def slotless_maker(log):
    """`make(label, **members)`: a new object whose type has no tp_getattro and
    whose members are `members`; each read of one, logged in `log` as
    "label.name", goes through the type's other lookup slot."""
    members_of = {}

    def read(obj, name):
        label, members = members_of[id(obj)]
        log.append(f"{label}.{name}")
        return members[name]

    cls = class_without_lookup_slot(read)

    def make(label, **members):
        obj = cls()
        members_of[id(obj)] = (label, members)
        return obj

    return make


def general(fn):
    """`fn` behind a callable that is no built-in function and adds no Python
    frame: whatever calls it takes the general call, which then calls `fn`."""
    return functools.partial(fn)


def edge_of_the_stack(target, interpreter):
    """The shortcut's and the general call's outcomes at the edge of the stack
    (see children/recursion_edge.py), on the release or the debug interpreter."""
    if interpreter == "release":
        lines = run_child("recursion_edge.py", target).stdout.splitlines()
    else:
        python, site = os.environ.get("TESSILON_DEBUG_PYTHON"), variant_site("debug")
        if not (python and site):
            pytest.skip("needs the debug interpreter and the debug build")
        tests_dir = os.path.dirname(os.path.abspath(__file__))
        lines = run_child("recursion_edge.py", target, python=python,
                          env={"PYTHONPATH": os.pathsep.join([site, tests_dir])}).stdout.splitlines()
    shortcut, general_call = (json.loads(line) for line in lines)
    assert (shortcut.pop("way"), general_call.pop("way")) == ("shortcut", "general")
    return shortcut, general_call
