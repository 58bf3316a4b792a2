"""Each installed module exports its init function and nothing else."""

import importlib
import shutil
import subprocess

import pytest

from support import MODULES, short_name


@pytest.mark.parametrize("name", MODULES, ids=short_name)
def test_module_exports_only_its_init_function(name):
    module = importlib.import_module(name)
    init = "PyInit_" + short_name(name)
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", module.__file__],
                             capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == [init]
