"""What the child scripts of the loading tests share.

Each child runs in a fresh interpreter, since a module is loaded once per
process; its parameters come on the command line.
"""

import ctypes
import importlib
import importlib.machinery
import os
import sys
import types

sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support import SOURCES, native_entries  # noqa: E402  (the tests directory is on the path only now)

__all__ = ["SOURCES", "Boom", "Request", "extension_file", "failure", "free_dict_watcher_ids", "init_entry",
           "logging_str", "native_entries", "stub_module", "take_every_dict_watcher"]


class Boom(Exception):
    pass


def stub_module(name, **attrs):
    """Stands in sys.modules for a host module, with only the given names."""
    stub = types.ModuleType(name)
    stub.__dict__.update(attrs)
    sys.modules[name] = stub
    return stub


def extension_file(full_name):
    package, _, short = full_name.rpartition(".")
    directory = os.path.dirname(importlib.import_module(package).__file__)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if os.path.exists(os.path.join(directory, short + suffix)):
            return os.path.join(directory, short + suffix)
    raise AssertionError("no extension file for " + full_name)


class Request:
    """What the import system hands to create: the name to load the module
    under, the file it comes from, and whichever other attributes a case sets."""

    def __init__(self, name, origin, **attrs):
        self.name, self.origin = name, origin
        vars(self).update(attrs)


def failure(exc_type, call, *args):
    """The exception of `exc_type` that `call(*args)` raises."""
    try:
        call(*args)
    except exc_type as exc:
        return exc
    raise AssertionError(f"{call.__name__}{args} raised no {exc_type.__name__}")


def init_entry(full_name, line):
    """The traceback entry of a failing exec at `line`."""
    return (SOURCES[full_name], "init " + full_name, line)


_WatchCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
# The callback of the watchers taken below; it lives as long as the process.
_IGNORE_EVENT = _WatchCallback(lambda *args: 0)


def take_every_dict_watcher():
    """Registers dict watchers until the interpreter has no id left; returns the
    ids taken (none when every id was taken already)."""
    add_watcher = ctypes.pythonapi.PyDict_AddWatcher
    add_watcher.argtypes = [_WatchCallback]
    add_watcher.restype = ctypes.c_int
    taken = []
    while True:
        try:
            taken.append(add_watcher(_IGNORE_EVENT))
        except RuntimeError:  # no more ids
            return taken


def free_dict_watcher_ids():
    """The dict-watcher ids that no one has taken, found with the interpreter's
    test extension (each taken, then given back)."""
    import _testcapi

    taken = []
    while True:
        try:
            taken.append(_testcapi.add_dict_watcher(0))
        except RuntimeError:  # no more ids
            break
    for watcher in taken:
        _testcapi.clear_dict_watcher(watcher)
    return set(taken)


def logging_str(log):
    """A str subclass that hashes as a str does and logs each of its == in `log`."""

    class Key(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            log.append(f"{str(self)!r} == {str(other)!r}")
            return str.__eq__(self, other)

    return Key
