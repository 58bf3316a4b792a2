"""The project tooling as a developer meets it: ./dev names what the host
lacks for each command and refuses paths its cached root cannot see, a failing
step shows its own output, the optimised wheel is built anew only when what
goes into it changes, the Python tools in build/venv/bin run on the venv's
interpreter, and under sudo the files written belong to the user who owns the
checkout."""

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


# What is taken away from the host for a command (a tool left off PATH, or
# replaced by a script), and the lines that say what that command lacks.
PYTHON_WITHOUT_SITE = 'exec {python3.14} -S "$@"\n'
GXX_WITHOUT_RUNTIMES = 'case "$1" in -print-file-name=*) echo "${1#*=}" ;; *) exec {g++} "$@" ;; esac\n'
LACKING = {
    "patchelf": ("test", {"patchelf": None}, ["patchelf"]),
    "g++": ("test", {"g++": None}, ["g++"]),
    "python packages": ("test", {"python3.14": PYTHON_WITHOUT_SITE},
                        [f"{name} for python3.14" for name in ("scikit-build-core", "auditwheel", "pytest",
                                                               "hypothesis", "pytest-xdist", "mypy")]),
    "old cmake": ("test", {"cmake": "exit 1\n"}, ["CMake 3.26 or newer"]),
    "g++ without C++20": ("test", {"g++": "exit 1\n"}, ["g++ with C++20"]),
    "test tools": ("test", {"valgrind": None, "python3.14d": None, "npm": None},
                   ["python3.14d", "valgrind", "npm"]),
    "clang++ for test-clang": ("test-clang", {"clang++": None}, ["clang++"]),
    "sanitizer runtimes": ("test-asan", {"g++": GXX_WITHOUT_RUNTIMES},
                           ["the asan runtime of g++ (libasan.so)", "the ubsan runtime of g++ (libubsan.so)"]),
    # lint needs no g++ or patchelf, the sdist neither, nor the test tools.
    "lint": ("lint", {"clang-format": None, "g++": None, "patchelf": None}, ["clang-format"]),
    "sdist": ("sdist", {"python3.14": PYTHON_WITHOUT_SITE, "g++": None, "valgrind": None},
              ["build for python3.14", "scikit-build-core for python3.14"]),
}


@needs_setpriv
@pytest.mark.parametrize("case", LACKING)
def test_dev_names_what_the_host_lacks_for_each_command(world_readable_dir, case):
    command, taken, expected = LACKING[case]
    if any(shutil.which(t) is None for t in ("python3.14", "cmake", "g++", "patchelf", *taken)):
        pytest.skip("the host lacks a build tool already")
    # A PATH with every program of the system's but those taken away.
    path = world_readable_dir / "bin"
    path.mkdir()
    for folder in (Path("/usr/bin"), Path("/bin")):
        for program in folder.iterdir():
            if program.name not in taken and not (path / program.name).exists():
                (path / program.name).symlink_to(program)
    for tool, replacement in taken.items():
        if replacement:
            script(path / tool, replacement.replace("{" + tool + "}", shutil.which(tool)))
    shutil.copy(ROOT / "dev", world_readable_dir / "dev")
    # As a user without root, with no cached root: dev explains and stops.
    as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if is_root else []
    env = {"PATH": str(path), "HOME": str(world_readable_dir), "LANG": "C.UTF-8",
           "TESSILON_ROOT_CACHE": str(world_readable_dir / "cache")}
    done = subprocess.run([*as_user, world_readable_dir / "dev", command], env=env, capture_output=True,
                          text=True, cwd=world_readable_dir)
    assert done.returncode == 1, done.stderr
    message = done.stderr.splitlines()
    assert message[0] == f"dev: this host lacks what ./dev {command} needs:"
    end = message.index(next(line for line in message if line.startswith("so dev runs in a cached Debian root")))
    assert [line.strip() for line in message[1:end]] == expected


# Arguments that the cached root could not follow: (command and arguments,
# the path named as outside). {out} is a folder outside the checkout, {in}
# the checkout; "" when dev takes them and goes on.
ROOT_ARGUMENTS = [
    (["bench", "--json", "{out}/times.json"], "{out}/times.json"),
    (["bench", "--quick", "--json={out}/times.json"], "{out}/times.json"),
    (["demo", "{out}/report.csv"], "{out}/report.csv"),
    # An existing file of the host's that the root lacks.
    (["sh", "pytest", "{out}/test_x.py"], "{out}/test_x.py"),
    (["test", "--basetemp={out}/tmp", "-k", "x"], ""),
    (["bench", "--json", "{in}/times.json"], ""),
    (["bench", "--json", "--quick"], ""),
]


@needs_setpriv
@pytest.mark.parametrize("argv, outside", ROOT_ARGUMENTS)
def test_paths_the_cached_root_cannot_see_fail_before_any_work(world_readable_dir, argv, outside):
    checkout, out = world_readable_dir / "checkout", world_readable_dir / "elsewhere"
    checkout.mkdir()
    out.mkdir()
    (out / "test_x.py").write_text("")
    shutil.copy(ROOT / "dev", checkout / "dev")
    # No python3.14 on PATH: dev takes the cached root, which is missing.
    path = world_readable_dir / "bin"
    path.mkdir()
    for program in Path("/usr/bin").iterdir():
        if not program.name.startswith("python3.14"):
            (path / program.name).symlink_to(program)
    as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if is_root else []
    env = {"PATH": str(path), "HOME": str(world_readable_dir), "LANG": "C.UTF-8",
           "TESSILON_ROOT_CACHE": str(world_readable_dir / "cache")}
    argv = [a.format(out=out, **{"in": checkout}) for a in argv]
    done = subprocess.run([*as_user, checkout / "dev", *argv], env=env, capture_output=True, text=True, cwd=checkout)
    if outside:
        assert done.returncode == 2, done.stderr
        assert done.stderr == (f"dev: {outside.format(out=out)} lies outside the checkout, the only folder of this"
                               f" host that the cached root sees; give a path inside {checkout}\n")
    else:
        # On to the root, which a user without root privileges cannot build.
        assert done.returncode == 1
        assert done.stderr.startswith(f"dev: this host lacks what ./dev {argv[0]} needs:\n    python3.14\n")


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


def wheel_inputs(checkout, env=None):
    """The hash tools/build.py of `checkout` keys the optimised wheel's reuse on."""
    code = ("import importlib.util, sys\n"
            "spec = importlib.util.spec_from_file_location('dev_build', sys.argv[1])\n"
            "build = importlib.util.module_from_spec(spec)\n"
            "spec.loader.exec_module(build)\n"
            "print(build.wheel_inputs(), end='')\n")
    return subprocess.run([sys.executable, "-c", code, checkout / "tools" / "build.py"], env=env,
                          capture_output=True, text=True, check=True).stdout


# A file changed, and whether the optimised wheel is then built anew.
WHEEL_INPUT_CHANGES = [
    ("src/frame/ops.cpp", True),
    ("src/tessilon/outputs/csv_text.hpp", True),
    ("CMakeLists.txt", True),
    ("README.md", True),
    # The training workloads and the host they run on.
    ("benchmarks/run.py", True),
    ("host/src/tessilon/toolchains/core_inference.py", True),
    ("tests/test_exports.py", False),
    ("CHANGELOG.md", False),
]


@pytest.mark.parametrize("changed, rebuilt", WHEEL_INPUT_CHANGES)
def test_optimised_wheel_is_built_anew_only_when_its_inputs_change(tmp_path, changed, rebuilt):
    checkout = tmp_path / "checkout"
    shutil.copytree(ROOT, checkout, ignore=shutil.ignore_patterns("build", ".git", "__pycache__", ".*_cache",
                                                                  ".hypothesis"))
    before = wheel_inputs(checkout)
    assert wheel_inputs(checkout) == before
    with open(checkout / changed, "a") as file:
        file.write("\n")
    assert (wheel_inputs(checkout) != before) == rebuilt


def test_optimised_wheel_is_built_anew_by_another_compiler(tmp_path):
    script(tmp_path / "c++", "echo 'c++ (Another) 1.0'\n")
    assert wheel_inputs(ROOT) != wheel_inputs(ROOT, env=dict(os.environ, CXX=str(tmp_path / "c++")))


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


# (argument, what the example says it wrote)
DEMO_NAMES = [
    (["out/report.csv"], "out/report.csv"),
    (["./out/../out/report.csv"], "./out/../out/report.csv"),
    ([], os.path.join("..", "build", "example", "dual_core_report.csv")),
]


@pytest.mark.parametrize("argv, shown", DEMO_NAMES)
def test_demo_names_the_report_as_the_user_did(tmp_path, argv, shown):
    started = tmp_path if argv else ROOT / "examples"
    done = subprocess.run([sys.executable, ROOT / "examples" / "dual_core.py", *argv], cwd=started,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"CSV report written to {shown}"
    assert (started / shown).is_file()
