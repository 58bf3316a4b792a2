"""Builds the package and runs the main job, the tests or the benchmarks.

Run through ./dev, which supplies an environment with Python 3.14, its
headers, a C++20 compiler, CMake, pytest and hypothesis.

    demo         build the wheel, install it, run examples/dual_core.py
    test [ARGS]  also build the debug and version-skew variants, run pytest
    bench        build the wheel, install it, run benchmarks/run.py
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
QUIET_PIP = ["-q", "--no-index", "--disable-pip-version-check"]


def run(*cmd, **kwargs):
    print("+", " ".join(str(c) for c in cmd), flush=True)
    return subprocess.run([str(c) for c in cmd], check=True, **kwargs)


def build_and_install_wheel():
    """Builds the wheel and installs it into build/venv; returns its python."""
    dist = BUILD / "dist"
    shutil.rmtree(dist, ignore_errors=True)
    run(sys.executable, "-m", "pip", "wheel", ROOT, "--no-build-isolation", "--no-deps",
        "-w", dist, *QUIET_PIP)
    (wheel,) = dist.glob("tessilon-*.whl")
    venv = BUILD / "venv"
    python = venv / "bin" / "python"
    if not python.exists():
        run(sys.executable, "-m", "venv", "--system-site-packages", venv)
    run(python, "-m", "pip", "install", "--no-deps", "--force-reinstall", "--root-user-action=ignore",
        wheel, *QUIET_PIP)
    return python


def build_variant(name, python, *cmake_args):
    """A CMake build of the package against `python`, installed into build/<name>-site."""
    build_dir = BUILD / name
    site = BUILD / f"{name}-site"
    generator = ["-G", "Ninja"] if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists() else []
    run("cmake", "-S", ROOT, "-B", build_dir, *generator, f"-DPython_EXECUTABLE={python}",
        "-DCMAKE_BUILD_TYPE=Release", *cmake_args, stdout=subprocess.DEVNULL)
    run("cmake", "--build", build_dir, stdout=subprocess.DEVNULL)
    shutil.rmtree(site, ignore_errors=True)
    run("cmake", "--install", build_dir, "--prefix", site, stdout=subprocess.DEVNULL)
    return site


def main(argv):
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command not in ("demo", "test", "bench"):
        sys.exit(__doc__)
    python = build_and_install_wheel()
    env = dict(os.environ)
    if command == "demo":
        return subprocess.call([python, ROOT / "examples" / "dual_core.py", *args], env=env)
    if command == "bench":
        return subprocess.call([python, ROOT / "benchmarks" / "run.py", *args], env=env)

    # The reference-leak tests need the modules built for the debug interpreter.
    debug_python = shutil.which("python3.14d")
    if debug_python:
        env["TESSILON_DEBUG_PYTHON"] = debug_python
        env["TESSILON_DEBUG_SITE"] = str(build_variant("debug", debug_python))
    # A build that claims 3.13, for the version-mismatch warning.
    env["TESSILON_SKEW_SITE"] = str(build_variant("skew", python, "-DTESSILON_CLAIM_PYTHON_VERSION=3.13"))
    return subprocess.call([python, "-m", "pytest", *args], cwd=ROOT, env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
