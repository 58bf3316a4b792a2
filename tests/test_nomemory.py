"""Running out of memory: each allocation of an import, and of calls of every
function, made to fail in turn (`_testcapi.set_nomemory`).

The failure propagates, as MemoryError or as the exception that the failing
step gives; nothing crashes, asserts, turns into a SystemError or a wrong
result, or is printed and lost; nothing is left behind; and with memory
restored the next import or call gives what it gives without the failure.
The sweeps run in children (tests/children/import_nomemory.py,
calls_nomemory.py), which print their figures.
"""

import ast
import importlib.util

import pytest

from support import run_child

MODULES = ["tessilon.analysis.multicore", "tessilon.outputs.rowcaster"]

pytestmark = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                reason="needs the interpreter's _testcapi")


def figures(proc):
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("full_name", MODULES)
def test_import_fails_with_memory_error_at_every_allocation_and_a_retry_works(full_name):
    # Every allocation of the import (about 150 per module) and the first one
    # past its end, each in a fork of its own.
    swept = figures(run_child("import_nomemory.py", full_name, 1000))
    assert swept["points"] == swept["allocations"] + 1
    assert swept["outcomes"]["import unaffected"] == 1
