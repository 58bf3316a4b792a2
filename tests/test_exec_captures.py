"""What exec notes of the `csv` and `io` it bound runs no code of the host's:
a module dict that holds a key other than an exact str is left unread (its
lookup could call that key's __eq__), and the renderer then takes the
general path, which gives the same text."""

import ast
import os

import pytest

from support import REPO, SOURCES, run_python

SCRIPT = """
import sys, types, io, _csv

class Colliding:
    # Hashes like the attribute that exec would read, so a lookup of that
    # name compares it, by calling this __eq__.
    compared = 0

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        Colliding.compared += 1
        return False

MODULE, ATTRIBUTE, VALUE = KIND
stand_in = types.ModuleType(MODULE)
stand_in.__dict__.update(vars(sys.modules[MODULE]))
# Put in before the attribute, so that a lookup of the attribute meets it first.
del stand_in.__dict__[ATTRIBUTE]
stand_in.__dict__[Colliding(ATTRIBUTE)] = None
setattr(stand_in, ATTRIBUTE, VALUE)
sys.modules[MODULE] = stand_in
Colliding.compared = 0  # the store above compared it

from tessilon.domain import AnalysisReport, ReportMetadata
from tessilon.outputs import rowcaster
print(Colliding.compared)
print(ascii(rowcaster.render_csv_report(AnalysisReport(ReportMetadata("v", 1, "t")))))
"""

GOOD_TEXT = ascii("# Tessilon CSV export \u2014 version=v schema=1 generated=t\n"
                  "kind,name,metric_1,metric_2,metric_3,notes\r\n")


@pytest.mark.parametrize("kind", ['("csv", "writer", _csv.writer)', '("io", "StringIO", io.StringIO)'])
def test_module_dict_with_a_key_other_than_a_str_is_not_read_at_exec(kind):
    proc = run_python("import csv\n" + SCRIPT.replace("KIND", kind))
    compared_at_exec, text = proc.stdout.splitlines()
    assert compared_at_exec == "0"
    assert text == GOOD_TEXT


# The renderer's own namespace given a key that hashes like "csv" while it
# imports `csv` (by an import finder): a lookup of "csv" there would compare
# it. Loaded as the native module, or as its reference under the same name.
OWN_NAMESPACE = """
import importlib.util, sys

FULL_NAME = "tessilon.outputs.rowcaster"
compared = []


class Colliding:
    def __hash__(self):
        return hash("csv")

    def __eq__(self, other):
        compared.append(other)
        return False


class Finder:
    # Asked for `csv` by the module under import: puts the key into its
    # namespace, before `csv` is bound there, then lets the usual finders look.
    def find_spec(self, name, path=None, target=None):
        if name == "csv" and FULL_NAME in sys.modules:
            vars(sys.modules[FULL_NAME])[Colliding()] = None
            compared.append("put")
        return None


import tessilon.domain, tessilon.outputs.pathing
sys.modules.pop("csv", None)
sys.meta_path.insert(0, Finder())
if REFERENCE:
    spec = importlib.util.spec_from_file_location(FULL_NAME, REFERENCE)
    module = sys.modules[FULL_NAME] = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
else:
    import tessilon.outputs.rowcaster
print(compared)
"""


# How often the key is compared follows the probe sequence of the namespace's
# hashing, which the hash seed decides: both sides run under the same one.
@pytest.mark.parametrize("hash_seed", ["0", "1", "2"])
def test_own_namespace_with_a_key_other_than_a_str_is_not_read_at_exec(hash_seed):
    def compared(reference_path):
        script = OWN_NAMESPACE.replace("REFERENCE", repr(reference_path))
        return run_python(script, env={"PYTHONHASHSEED": hash_seed}).stdout.splitlines()

    native = compared(None)
    # The key is compared when `csv` is bound beside it: once or more, as the
    # probe sequence of the dict's hashing goes; then never again.
    [first, *more] = ast.literal_eval(native[-1])
    assert first == "put" and more and set(more) == {"csv"}
    assert native == compared(os.path.join(REPO, SOURCES["tessilon.outputs.rowcaster"] + ".py"))
