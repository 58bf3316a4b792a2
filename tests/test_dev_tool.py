"""The project tooling as a developer meets it: ./dev names what the host
lacks, a failing step shows its own output, the Python tools in build/venv/bin
run on the venv's interpreter, and under sudo the files written belong to
the user who owns the checkout."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NOBODY = 65534
is_root = os.geteuid() == 0
needs_setpriv = pytest.mark.skipif(shutil.which("setpriv") is None, reason="needs setpriv")


@pytest.fixture
def world_readable_dir():
    """A folder another user can read (pytest's own are private to this user)."""
    folder = Path(tempfile.mkdtemp(prefix="tessilon-dev-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def script(path, text):
    path.write_text("#!/bin/sh\n" + textwrap.dedent(text))
    path.chmod(0o755)


# What is taken away from the host (a tool left off PATH, or replaced by a
# script), and the lines that say so.
LACKING = {
    "patchelf": ("patchelf", None, ["patchelf"]),
    "g++": ("g++", None, ["g++"]),
    "python packages": ("python3.14", 'exec {python3.14} -S "$@"\n',
                        ["pytest for python3.14", "hypothesis for python3.14", "scikit-build-core for python3.14",
                         "auditwheel for python3.14"]),
    "old cmake": ("cmake", "exit 1\n", ["CMake 3.26 or newer"]),
    "g++ without C++20": ("g++", "exit 1\n", ["g++ with C++20"]),
}


@needs_setpriv
@pytest.mark.parametrize("case", LACKING)
def test_dev_names_what_the_host_lacks(world_readable_dir, case):
    tool, replacement, expected = LACKING[case]
    if any(shutil.which(t) is None for t in ("python3.14", "cmake", "g++", "patchelf")):
        pytest.skip("the host lacks a build tool already")
    # A PATH with every program of the system's but the one taken away.
    path = world_readable_dir / "bin"
    path.mkdir()
    for folder in (Path("/usr/bin"), Path("/bin")):
        for program in folder.iterdir():
            if program.name != tool and not (path / program.name).exists():
                (path / program.name).symlink_to(program)
    if replacement:
        script(path / tool, replacement.replace("{python3.14}", shutil.which("python3.14")))
    shutil.copy(ROOT / "dev", world_readable_dir / "dev")
    # As a user without root, with no cached root: dev explains and stops.
    as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if is_root else []
    env = {"PATH": str(path), "HOME": str(world_readable_dir), "LANG": "C.UTF-8",
           "TESSILON_ROOT_CACHE": str(world_readable_dir / "cache")}
    done = subprocess.run([*as_user, world_readable_dir / "dev", "test"], env=env, capture_output=True, text=True,
                          cwd=world_readable_dir)
    assert done.returncode == 1, done.stderr
    message = done.stderr.splitlines()
    assert message[0] == "dev: this host lacks what the build needs:"
    end = message.index(next(line for line in message if line.startswith("so dev runs in a cached Debian root")))
    assert [line.strip() for line in message[1:end]] == expected


# A failing step of lint, as a fake on PATH: clang-format, which writes to
# stderr, or CMake's configure run, whose output build.py keeps back unless
# the step fails. (tool, what it says, its exit status)
FAILING_STEPS = [
    ("clang-format", "bad.cpp: wrong format", 1),
    ("cmake", "CMake Error: no compiler", 3),
]


@pytest.mark.parametrize("tool, says, status", FAILING_STEPS)
def test_failing_step_shows_its_own_output_and_no_traceback(tmp_path, tool, says, status):
    script(tmp_path / "clang-format", "exit 0\n")
    script(tmp_path / tool, f"echo '{says}' >&2; exit {status}\n" if tool == "clang-format"
           else f"echo '{says}'; exit {status}\n")
    env = dict(os.environ, PATH=f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    done = subprocess.run([sys.executable, ROOT / "tools" / "build.py", "lint"], env=env, capture_output=True,
                          text=True)
    assert done.returncode == 1
    assert says in done.stderr
    assert f"build.py: {tool} failed (exit status {status}):" in done.stderr
    assert "Traceback" not in done.stderr


def venv_script(name):
    venv = ROOT / "build" / "venv"
    if Path(sys.prefix) != venv:
        pytest.skip("not run from build/venv (./dev test runs it so)")
    return venv / "bin" / name


def test_venv_pytest_runs_on_the_venv_interpreter(tmp_path):
    (tmp_path / "test_where.py").write_text(textwrap.dedent(f"""
        import sys
        import tessilon.analysis.multicore

        def test_in_the_venv():
            assert sys.prefix == {sys.prefix!r}
        """))
    done = subprocess.run([venv_script("pytest"), "-q", "-p", "no:cacheprovider", "test_where.py"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_venv_mypy_reads_the_installed_stubs(tmp_path):
    # On the system's interpreter mypy finds no tessilon at all.
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from typing import assert_type
        from tessilon.domain import AnalysisReport, ReportMetadata
        from tessilon.outputs.rowcaster import render_csv_report
        assert_type(render_csv_report(AnalysisReport(ReportMetadata("1", 1, "t"))), str)
        """))
    done = subprocess.run([venv_script("mypy"), "--strict", "--cache-dir", tmp_path / "cache", "use.py"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def owned_by(folder, uid):
    return sorted(str(p.relative_to(folder)) for p in [folder, *folder.rglob("*")] if p.lstat().st_uid == uid)


@pytest.mark.skipif(not is_root, reason="needs root, as sudo gives it")
@needs_setpriv
def test_under_sudo_the_checkout_owner_keeps_what_dev_writes(world_readable_dir):
    checkout = world_readable_dir / "checkout"
    shutil.copytree(ROOT, checkout, symlinks=True,
                    ignore=shutil.ignore_patterns("build", ".git", "__pycache__", ".mypy_cache", ".hypothesis"))
    user = 54321
    for path in [checkout, *checkout.rglob("*")]:
        os.lchown(path, user, user)
    env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "HOME": "/root", "TESSILON_IN_ENV": "1",
           "SUDO_UID": str(user), "SUDO_GID": str(user), "SUDO_USER": "developer"}
    # Under emulation the copy builds as this checkout did: a plain wheel, no workloads run.
    if "TESSILON_EMULATED" in os.environ:
        env["TESSILON_EMULATED"] = os.environ["TESSILON_EMULATED"]
    done = subprocess.run([checkout / "dev", "sh", "sh", "-c", "id -u > build/whoami"], cwd=checkout, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (checkout / "build" / "whoami").read_text().strip() == str(user)
    assert (checkout / "build" / "venv").is_dir()
    assert owned_by(checkout, 0) == []


# (argument, the name ./dev passes on, what the example says it wrote)
DEMO_NAMES = [
    (["out/report.csv"], None, "out/report.csv"),
    (["./out/../out/report.csv"], None, "./out/../out/report.csv"),
    ([], None, os.path.join("..", "build", "example", "dual_core_report.csv")),
    # ./dev in its root passes the path as the root sees it, and the user's name.
    (["{tmp}/out/report.csv"], "out/report.csv", "out/report.csv"),
]


@pytest.mark.parametrize("argv, passed_name, shown", DEMO_NAMES)
def test_demo_names_the_report_as_the_user_did(tmp_path, argv, passed_name, shown):
    started = ROOT / "examples"
    if argv:
        started = tmp_path
        argv = [a.format(tmp=tmp_path) for a in argv]
    env = {k: v for k, v in os.environ.items() if k != "TESSILON_DEMO_SHOWN"}
    if passed_name:
        env["TESSILON_DEMO_SHOWN"] = passed_name
    done = subprocess.run([sys.executable, ROOT / "examples" / "dual_core.py", *argv], cwd=started, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"CSV report written to {shown}"
    assert (started / shown).is_file()
