"""What exec notes of the `csv` and `io` it bound runs no code of the host's:
a module dict that holds a key other than an exact str is left unread (its
lookup could call that key's __eq__), and the renderer then takes the
general path, which gives the same text."""

import pytest

from support import run_python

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
