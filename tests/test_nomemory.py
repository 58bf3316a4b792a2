"""Running out of memory: each allocation of an import, and of calls of every
function, made to fail in turn (`_testcapi.set_nomemory`).

The failure propagates, as MemoryError or as the exception that the failing
step gives; nothing crashes, asserts, turns into a SystemError or a wrong
result, or is printed and lost; nothing is left behind; and with memory
restored the next import or call gives what it gives without the failure.
The sweeps run in children (tests/children/import_nomemory.py and
calls_nomemory.py, which say what they check at each point) and print their
figures. Each runs twice: with the interpreter's free lists as they are, and
with them emptied first, so that the constructors that would take an object
from one allocate and their checks are reached too.
"""

import ast
import importlib.util
import os
import subprocess
import sys

import pytest

import nomemory_cases as cases
from support import run_child, variant_site

MODULES = ["tessilon.analysis.multicore", "tessilon.outputs.rowcaster"]


def figures(proc):
    assert proc.stderr == ""
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


def debug_interpreter():
    """The debug interpreter and the debug build's site, when both are there
    and the interpreter has _testcapi; else None."""
    python, site = os.environ.get("TESSILON_DEBUG_PYTHON"), variant_site("debug")
    if not (python and site) or subprocess.call([python, "-c", "import _testcapi"], stderr=subprocess.DEVNULL):
        return None
    return python, {"PYTHONPATH": site, "PYTHONMALLOC": "pymalloc_debug"}


@pytest.fixture(scope="module", params=["this interpreter", "debug interpreter"])
def interpreter(request):
    if request.param == "debug interpreter":
        found = debug_interpreter()
        if found is None:
            pytest.skip("needs the debug interpreter with _testcapi, and the debug build")
        return found
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("needs the interpreter's _testcapi")
    return sys.executable, None


@pytest.mark.parametrize("free_lists", cases.FREE_LISTS)
@pytest.mark.parametrize("full_name", MODULES)
def test_import_fails_with_memory_error_at_every_allocation_and_a_retry_works(interpreter, full_name, free_lists):
    # Every allocation of the import (about 150 per module) and the first one
    # past its end, each in a fork of its own; with the free lists emptied,
    # those from exec on (about 110 and 150), two of exec's imports through
    # the import system among them.
    python, env = interpreter
    swept = figures(run_child("import_nomemory.py", full_name, 1000, free_lists, python=python, env=env))
    assert swept["points"] == swept["allocations"] + 1
    assert swept["outcomes"]["import unaffected"] == 1


@pytest.mark.parametrize("free_lists", cases.FREE_LISTS)
def test_calls_fail_cleanly_at_every_allocation_and_leave_nothing_behind(free_lists):
    # Twenty calls, each of its allocations (from none to about ninety) and
    # the first one past its end: about 570 points. The builder calling its
    # helpers as Python functions makes about 2,000 allocations, sampled to
    # 225 points. About 800 points in all, each swept twice (the second time
    # counted for what is left behind).
    found = debug_interpreter()
    if found is None:
        pytest.skip("needs the debug interpreter with _testcapi, and the debug build")
    python, env = found
    swept = figures(run_child("calls_nomemory.py", 250, free_lists, python=python, env=env))
    for label, case in swept.items():
        assert case["left"] == (0, 0), label
        if case["allocations"] < 250:
            assert case["points"] == case["allocations"] + 1, label
