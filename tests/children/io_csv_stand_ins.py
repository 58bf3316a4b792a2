"""`csv` or `io` stood in for in sys.modules before the renderer loads: exec
notes what it finds there, and the renderer writes natively only when that
is the standard library's C StringIO and `_csv.writer`. Prints what a render
of an empty report gives: its text, or its exception and native entries.

Usage: io_csv_stand_ins.py KIND, one of the keys of STAND_INS.
"""

import _io
import builtins
import csv as real_csv
import io as real_io
import sys
import types

from common import native_entries
from guard_inputs import METH_O, c_function


class ModuleSubclass(types.ModuleType):
    pass


def copy_of_module(real, cls=types.ModuleType, **changed):
    made = cls(real.__name__)
    made.__dict__.update({k: v for k, v in vars(real).items() if not k.startswith("__")})
    made.__dict__.update(changed)
    return made


def namespace(real, **changed):
    return types.SimpleNamespace(**{**{k: v for k, v in vars(real).items() if not k.startswith("__")}, **changed})


# Set once the renderer has loaded.
LOADED = []


def string_io_on_demand(name):
    """A module __getattr__ that supplies StringIO, which only a render may ask for."""
    if name != "StringIO":
        raise AttributeError(name)
    if not LOADED:
        raise RuntimeError("StringIO asked for while the renderer loads")
    return _io.StringIO


def without(real, name, **changed):
    made = copy_of_module(real, **changed)
    del made.__dict__[name]
    return made


# A C function named "writer" that is no `_csv` function: repr's C function
# (which ignores the module it is bound to) under that name.
STAND_INS = {
    "csv a namespace": lambda: {"csv": namespace(real_csv)},
    "csv a module subclass": lambda: {"csv": copy_of_module(real_csv, ModuleSubclass)},
    "io a namespace": lambda: {"io": namespace(real_io)},
    "io a module subclass": lambda: {"io": copy_of_module(real_io, ModuleSubclass)},
    "io whose StringIO is another immutable type": lambda: {"io": copy_of_module(real_io, StringIO=_io.BytesIO)},
    "io whose StringIO comes from its module __getattr__": lambda: {
        "io": without(real_io, "StringIO", __getattr__=string_io_on_demand)},
    "csv whose writer is a C function of another module": lambda: {
        "csv": copy_of_module(real_csv, writer=c_function(repr, METH_O, "writer", builtins))},
    "csv whose writer is a C function of a module made in Python": lambda: {
        "csv": copy_of_module(real_csv, writer=c_function(repr, METH_O, "writer", types.ModuleType("_csv")))},
}

sys.modules.update(STAND_INS[sys.argv[1]]())

from tessilon.domain import AnalysisReport, ReportMetadata  # noqa: E402
from tessilon.outputs import rowcaster  # noqa: E402

LOADED.append(True)

try:
    print(ascii(rowcaster.render_csv_report(AnalysisReport(ReportMetadata("v", 1, "t")))))
except Exception as exc:
    print(type(exc).__name__, exc, [(name, line) for _, name, line in native_entries(exc)])
