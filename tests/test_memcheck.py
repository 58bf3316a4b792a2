"""Every case of the leak check once more under valgrind: no invalid read or
write, no use of uninitialised memory, nothing definitely lost."""

import os
import shutil
import subprocess
import sys

import pytest

from support import CHILD_TIMEOUT

pytestmark = [
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="needs valgrind"),
    # Valgrind cannot run a process whose allocator the sanitizer runtime replaced.
    pytest.mark.skipif(bool(os.environ.get("TESSILON_SANITIZED")), reason="sanitizer build"),
]


def test_all_cases_run_clean_under_memcheck(tmp_path):
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONMALLOC="malloc",
               PYTHONPATH=os.pathsep.join([tests_dir, os.environ.get("PYTHONPATH", "")]))
    log = tmp_path / "memcheck.log"
    proc = subprocess.run(
        ["valgrind", "--error-exitcode=3", "--leak-check=full", "--errors-for-leak-kinds=definite",
         f"--suppressions={os.path.join(tests_dir, 'memcheck.supp')}", f"--log-file={log}", sys.executable, "-c",
         "import leak_cases as L\nfor case in L.CASES.values():\n    L.run(case)\n    L.run(case)\n"],
        env=env, capture_output=True, text=True, timeout=3 * CHILD_TIMEOUT,
    )
    report = log.read_text()
    assert proc.returncode == 0, report[-4000:]
    assert "ERROR SUMMARY: 0 errors" in report
