"""No reference or memory growth on any path, checked on the debug interpreter.

The cases (tests/leak_cases.py) call every native function on succeeding and
failing paths; each runs many times per round, and a leak of even one
reference or block per call would show in every round.

The child runs on the debug build's own allocator, whatever PYTHONMALLOC the
caller has set. Under PYTHONMALLOC=malloc the check would go half blind:
sys.getallocatedblocks() counts only that allocator's blocks and stays 0.
The total reference count of the "write" cases wanders from round to round
(by up to a few dozen per 60 calls, with no trend), and so does plain
pathlib's write_text without the modules: the interpreter's type attribute
cache holds a reference to each attribute name it caches, in slots chosen
by the name's address, so which names stay alive depends on where the
allocator puts them; with the system allocator the addresses differ every
round, and on a busy machine it may last several rounds. So each round is
measured between two clearings of that cache (sys._clear_internal_caches(), in
leak_cases.measure), which makes the wander vanish. A leak grows every round
by at least the number of calls, which is what the check below asks for.
"""

import ast
import glob
import os
import shutil
import subprocess

import pytest

from support import run_python, variant_site

DEBUG_PYTHON = os.environ.get("TESSILON_DEBUG_PYTHON")
DEBUG_SITE = variant_site("debug")
CALLS = 60

pytestmark = pytest.mark.skipif(
    not (DEBUG_PYTHON and DEBUG_SITE), reason="needs the debug interpreter and the debug build"
)


@pytest.fixture(scope="module")
def growth():
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    proc = run_python(
        f"""
        import leak_cases
        print(repr(leak_cases.measure(rounds=6, calls={CALLS})))
        """,
        python=DEBUG_PYTHON,
        env={"PYTHONPATH": os.pathsep.join([DEBUG_SITE, tests_dir]), "PYTHONMALLOC": "pymalloc_debug"},
    )
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


def debug_build_imports(module):
    """The dynamic symbols that the debug build of `module` takes from elsewhere."""
    (so,) = glob.glob(os.path.join(DEBUG_SITE, "tessilon", *module.split("/")) + ".cpython-314d-*.so")
    return subprocess.run(["nm", "-D", "--undefined-only", so], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("module", ["analysis/multicore", "outputs/rowcaster"])
def test_debug_build_counts_its_own_references(module):
    # A module compiled against the release headers counts none of its own
    # increments and decrements, which hides its leaks from the check below.
    assert "_Py_DECREF_DecRefTotal" in debug_build_imports(module)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
@pytest.mark.parametrize("module", ["analysis/multicore", "outputs/rowcaster"])
def test_debug_build_keeps_its_asserts(module):
    # Built with NDEBUG, every assert of a result or an exception would vanish
    # from the one build that the leak and allocation-failure checks run.
    assert "__assert_fail" in debug_build_imports(module)


def test_no_case_grows_references_or_blocks(growth):
    leaking = {}
    for name, (refs, blocks) in growth.items():
        # The first rounds warm caches; a leak grows every later round.
        if min(refs[2:]) >= CALLS // 2 or min(blocks[2:]) >= CALLS // 2:
            leaking[name] = (refs, blocks)
    assert not leaking
