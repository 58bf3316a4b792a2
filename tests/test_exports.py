"""Each installed module exports its init function and nothing else."""

import shutil
import subprocess

import pytest

import tessilon.analysis.multicore as multicore
import tessilon.outputs.rowcaster as rowcaster


@pytest.mark.parametrize(("module", "init"), [(multicore, "PyInit_multicore"), (rowcaster, "PyInit_rowcaster")],
                         ids=["multicore", "rowcaster"])
def test_module_exports_only_its_init_function(module, init):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", module.__file__],
                             capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == [init]
