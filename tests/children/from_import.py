"""The from-import of NormalizedBuildModel from a stub host module whose
module-level __getattr__ acts as the case says.

argv: the case, the line of the from-import.
"""

import importlib
import sys
import types

from common import failure, init_entry, native_entries, stub_module

HOST = "tessilon.toolchains.base"
SUBMODULE = types.ModuleType(HOST + ".NormalizedBuildModel")
MULTICORE = "tessilon.analysis.multicore"


def missing(name):
    raise AttributeError(name)


def test_raises(name):
    raise LookupError("from the test")


def present_then(exc):
    calls = []

    def getattr_(name):
        calls.append(name)
        if len(calls) == 1:
            return "present"
        raise exc
    return getattr_


# case: (module __getattr__, has a submodule entry, (exception type, message) or None for SUBMODULE)
CASES = {
    "name missing": (missing, False, (ImportError, "cannot import name NormalizedBuildModel")),
    "name missing, submodule entry present": (missing, True, None),
    "attribute test raises": (test_raises, False, (LookupError, "from the test")),
    "test passes, read raises": (present_then(KeyError("from the read")), False,
                                 (ImportError, "cannot import name NormalizedBuildModel")),
    "read raises AttributeError, submodule entry present": (
        present_then(AttributeError("NormalizedBuildModel")), True, None),
}

getattr_, submodule_entry, outcome = CASES[sys.argv[1]]
stub_module(HOST, __getattr__=getattr_)
if submodule_entry:
    sys.modules[HOST + ".NormalizedBuildModel"] = SUBMODULE
if outcome is None:
    module = importlib.import_module(MULTICORE)
    assert module.NormalizedBuildModel is SUBMODULE
else:
    exc_type, message = outcome
    exc = failure(Exception, importlib.import_module, MULTICORE)
    assert type(exc) is exc_type, repr(exc)
    assert str(exc) == message, str(exc)
    assert native_entries(exc) == [init_entry(MULTICORE, int(sys.argv[2]))], native_entries(exc)
