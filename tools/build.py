"""Builds the distributions and runs the main job, the tests, the checks.

Run through ./dev, which supplies an environment with Python 3.14, its
headers, C++20 compilers, CMake, pytest and hypothesis.

    demo [OUTPUT]      install into build/venv, run examples/dual_core.py
    test [ARGS]        install, build the debug and version-skew variants, run pytest
    test-clang [ARGS]  the suite against the modules built with clang++
    test-asan [ARGS]   the suite against the modules built with ASan and UBSan, asserts on
    test-general [ARGS]  the suite against the modules built without shortcuts
    test-portable [ARGS]  the suite against the modules built with the portable forms only
    bench [ARGS]       install, run benchmarks/run.py
    wheel              build the native wheel, optimised with a profile of the benchmark
                       workloads and at link time, repaired to a manylinux tag, into build/dist
                       (reused while its inputs are unchanged; under emulation a plain
                       optimised build: no workload runs there)
    sdist              build the sdist into build/dist
    lint               clang-format and clang-tidy over src/
    install            install into build/venv only
    sh CMD [ARGS]      run CMD with build/venv active (installing first if needed)

"Install" means: the host package stand-in (host/) first, then the native
wheel, into build/venv, the layout a user's environment has.
"""

import concurrent.futures
import contextlib
import functools
import glob
import hashlib
import importlib.metadata
import importlib.util
import json
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tarfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build"
DIST = BUILD / "dist"
VENV = BUILD / "venv"
QUIET_PIP = ["-q", "--no-index", "--disable-pip-version-check"]
PIP_INSTALL = ["install", "--no-deps", "--root-user-action=ignore", *QUIET_PIP]
# The project's own builds fail on any warning.
STRICT = "-DTESSILON_WARNINGS_AS_ERRORS=ON"
# The architecture whose programs run under emulation here, as ./dev --arch
# says; empty on the machine's own.
EMULATED = os.environ.get("TESSILON_EMULATED", "")
# The wheel's platform tag: the glibc floor the README promises, on the
# architecture the build runs on.
PLATFORM = f"manylinux_2_17_{platform.machine()}"


def run(*cmd, quiet=False, **kwargs):
    """Runs a step, failing on a non-zero exit; a quiet step's output is shown
    only when it fails."""
    print("+", " ".join(str(c) for c in cmd), flush=True)
    if not quiet:
        return subprocess.run([str(c) for c in cmd], check=True, **kwargs)
    done = subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", **kwargs)
    if done.returncode:
        print(done.stdout, end="", file=sys.stderr, flush=True)
        raise subprocess.CalledProcessError(done.returncode, done.args)
    return done


def pip_wheel(source, into, *options):
    shutil.rmtree(into, ignore_errors=True)
    run(sys.executable, "-m", "pip", "wheel", source, "--no-build-isolation", "--no-deps",
        "-w", into, *options, *QUIET_PIP)
    (wheel,) = into.glob("*.whl")
    return wheel


@functools.cache
def host_wheel():
    """The host stand-in's wheel, built once per command."""
    return pip_wheel(ROOT / "host", BUILD / "host-dist")


# The hash of the native wheel's inputs, beside it, for its reuse.
WHEEL_INPUTS = BUILD / "native-wheel.inputs"


def native_wheel():
    """The native wheel, built with warnings as errors and repaired to a manylinux tag.

    It is built twice in the same build folder: first writing a profile while
    the benchmark workloads run (quick sizes, both layouts), then optimised
    with that profile and across files at link time. A build from the sdist
    sets neither and is a plain optimised build, and so is a build under
    emulation, where the workloads would take long and profile nothing a real
    machine of that architecture does. The wheel of an earlier command is
    reused while the hash of its inputs is the same."""
    inputs = wheel_inputs()
    # build/dist holds the wheel of each architecture: only this one's counts.
    found = sorted(DIST.glob(f"tessilon_native-*{PLATFORM}*.whl"))
    if len(found) == 1 and WHEEL_INPUTS.is_file() and WHEEL_INPUTS.read_text() == inputs:
        print(f"build.py: {found[0]} is up to date (its sources, build files, training workloads and"
              " toolchain are unchanged): not rebuilt", flush=True)
        return found[0]
    WHEEL_INPUTS.unlink(missing_ok=True)
    raw = BUILD / "raw-dist"
    defines = ["TESSILON_WARNINGS_AS_ERRORS=ON", "TESSILON_LTO=ON"]
    if EMULATED:
        print(f"build.py: under emulation of {EMULATED} the wheel is a plain optimised build,"
              " without a profile of the workloads", file=sys.stderr, flush=True)
        wheel = raw_wheel(raw, defines)
    else:
        print(f"build.py: {'rebuilding' if found else 'building'} the optimised wheel: a build that writes a"
              " profile, the benchmark workloads that train it, then the build that uses it", flush=True)
        profile = BUILD / "profile"
        shutil.rmtree(profile, ignore_errors=True)
        defines.append(f"TESSILON_PROFILE_DIR={profile}")
        train(raw_wheel(raw, [*defines, "TESSILON_PROFILE=generate"]))
        wheel = raw_wheel(raw, [*defines, "TESSILON_PROFILE=use"])
    DIST.mkdir(parents=True, exist_ok=True)
    for old in found:
        old.unlink()
    # The tag the README promises, named rather than left to the symbols that
    # one compiler version happens to pull in (a memcpy@GLIBC_2.14 or none).
    run(sys.executable, "-m", "auditwheel", "repair", "--plat", PLATFORM, "--only-plat",
        "--wheel-dir", DIST, wheel, quiet=True)
    (repaired,) = DIST.glob(f"tessilon_native-*{PLATFORM}*.whl")
    WHEEL_INPUTS.write_text(inputs)
    return repaired


# What goes into the native wheel: the files it is built from (the README is
# its long description), the workloads that train its profile with the host
# they run on, and this file, which holds its build options.
WHEEL_SOURCES = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "tools/build.py", "src/**/*",
                 "benchmarks/*.py", "host/**/*"]


def wheel_inputs():
    """A hash of everything the native wheel is made of and with: the files
    above and the toolchain (interpreter, compiler, CMake and the Python
    build tools, by their versions)."""
    digest = hashlib.sha256()
    files = {path for pattern in WHEEL_SOURCES for path in ROOT.glob(pattern)
             if path.is_file() and "__pycache__" not in path.parts}
    for path in sorted(files):
        data = path.read_bytes()
        digest.update(f"{path.relative_to(ROOT)}\0{len(data)}\0".encode())
        digest.update(data)
    compiler = os.environ.get("CXX") or "c++"
    for tool in ([compiler, "--version"], ["cmake", "--version"], ["ninja", "--version"], ["patchelf", "--version"]):
        if shutil.which(tool[0]):
            digest.update(subprocess.run(tool, capture_output=True, text=True).stdout.encode())
    digest.update(f"{sys.version}\0{sysconfig.get_platform()}\0".encode())
    for distribution in ("pip", "scikit-build-core", "auditwheel"):
        digest.update(f"{distribution}={importlib.metadata.version(distribution)}\0".encode())
    return digest.hexdigest() + "\n"


def sdist():
    """The sdist, made as a build front end makes it (the build backend
    installed, offline), into build/dist."""
    for old in DIST.glob("tessilon_native-*.tar.gz"):
        old.unlink()
    run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", DIST, ROOT, quiet=True)
    (made,) = DIST.glob("tessilon_native-*.tar.gz")
    return made


def sdist_wheel(*defines):
    """The wheel that the sdist builds offline, from its unpacked tree alone."""
    unpacked = BUILD / "sdist-tree"
    shutil.rmtree(unpacked, ignore_errors=True)
    with tarfile.open(sdist()) as archive:
        archive.extractall(unpacked, filter="data")
    (tree,) = unpacked.iterdir()
    return pip_wheel(tree, BUILD / "sdist-dist", *(f"--config-settings=cmake.define.{define}" for define in defines))


def raw_wheel(into, defines):
    shutil.rmtree(into, ignore_errors=True)
    # The build folder is named here, not in pyproject.toml, so that a build
    # from the sdist or a read-only tree writes nothing beside the sources.
    # Both builds of a wheel use the same one: the profile is kept by object path.
    run(sys.executable, "-m", "pip", "wheel", ROOT, "--no-build-isolation", "--no-deps", "-w", into,
        f"--config-settings=build-dir={BUILD / 'wheel' / '{wheel_tag}'}",
        *(f"--config-settings=cmake.define.{define}" for define in defines), *QUIET_PIP)
    (wheel,) = into.glob("tessilon_native-*.whl")
    return wheel


def train(wheel):
    """Runs the benchmark workloads against `wheel`, installed beside the host."""
    site = BUILD / "profile-site"
    shutil.rmtree(site, ignore_errors=True)
    run(sys.executable, "-m", "pip", *PIP_INSTALL, "--target", site, host_wheel(), wheel)
    env = dict(os.environ, PYTHONPATH=str(site), PYTHONHASHSEED="0")
    run(sys.executable, ROOT / "benchmarks" / "run.py", "--quick", "--json", os.devnull, env=env, quiet=True)
    shutil.rmtree(site)


def install():
    """Installs the host, then the native wheel, into build/venv; returns its python."""
    # The wheel as shipped: every command that runs code tests or times it.
    host, native = host_wheel(), native_wheel()
    python = VENV / "bin" / "python"
    if not python.exists():
        # The system's site packages supply pytest, hypothesis and mypy; the
        # venv's own, with both distributions, come first on sys.path. Under
        # emulation, where copying pip into the venv takes long, they supply
        # pip too: `python -m pip` there installs into the venv all the same.
        run(sys.executable, "-m", "venv", "--system-site-packages", *(["--without-pip"] if EMULATED else []), VENV)
    venv_tools()
    run(python, "-m", "pip", *PIP_INSTALL, "--force-reinstall", host)
    run(python, "-m", "pip", *PIP_INSTALL, "--force-reinstall", native)
    return python


# The system's Python tools that build/venv/bin offers, by the module that runs each.
VENV_TOOLS = {"pip": "pip", "pytest": "pytest", "mypy": "mypy", "stubtest": "mypy.stubtest"}


def venv_tools():
    """Puts into build/venv/bin a script for each of the system's Python
    tools that runs it on the venv's interpreter: the system's own scripts run
    on the system's interpreter, which sees neither distribution."""
    for name, module in VENV_TOOLS.items():
        if importlib.util.find_spec(module.partition(".")[0]) is None:
            continue
        script = VENV / "bin" / name
        script.write_text(f'#!/bin/sh\nexec "$(dirname -- "$0")/python" -m {module} "$@"\n')
        script.chmod(0o755)


# pyright, a type checker run under Node.js, installed with npm under build/
# when missing; the suite checks the stubs with it as well as with mypy.
PYRIGHT_VERSION = "1.1.414"
PYRIGHT = BUILD / "tools" / f"pyright-{PYRIGHT_VERSION}"


def pyright():
    """The pyright executable, installing it first if needed; None when npm is
    missing or the installation fails (the suite then skips its checks)."""
    executable = PYRIGHT / "node_modules" / ".bin" / "pyright"
    if executable.exists():
        return executable
    if shutil.which("npm") is None:
        print("build.py: no npm, so no pyright: the suite skips its pyright checks", file=sys.stderr)
        return None
    try:
        run("npm", "install", "--prefix", PYRIGHT, "--cache", BUILD / "tools" / "npm-cache", "--no-audit",
            "--no-fund", "--no-save", "--no-update-notifier", "--loglevel=error", f"pyright@{PYRIGHT_VERSION}",
            quiet=True, stdin=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        print("build.py: npm could not install pyright: the suite skips its pyright checks", file=sys.stderr)
        return None
    return executable


def configure(build_dir, python, *cmake_args):
    generator = ["-G", "Ninja"] if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists() else []
    run("cmake", "-S", ROOT, "-B", build_dir, *generator, f"-DPython_EXECUTABLE={python}",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *cmake_args, quiet=True)


# Every shortcut off: the general paths alone.
NO_SHORTCUTS = "-DTESSILON_NO_SHORTCUTS=ON"
# The portable forms of the architecture-specific code, and char unsigned:
# what machines of other architectures (aarch64's char is unsigned) run.
PORTABLE = ("-DTESSILON_PORTABLE=ON", "-DCMAKE_CXX_FLAGS=-funsigned-char")
# Optimised, with the asserts kept (the build type's flags without -DNDEBUG).
WITH_ASSERTS = ("-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g")


def build_variant(name, python, *cmake_args):
    """A CMake build of the modules against `python`, installed with the host
    package into build/<name>-site (for PYTHONPATH). A later build type in
    `cmake_args` wins over Release."""
    build_dir = BUILD / name
    site = BUILD / f"{name}-site"
    configure(build_dir, python, "-DCMAKE_BUILD_TYPE=Release", STRICT, *cmake_args)
    # Quiet: builds run side by side.
    run("cmake", "--build", build_dir, quiet=True)
    shutil.rmtree(site, ignore_errors=True)
    run(sys.executable, "-m", "pip", *PIP_INSTALL, "--target", site, host_wheel())
    run("cmake", "--install", build_dir, "--prefix", site, quiet=True)
    return site


def pytest(python, args, env):
    return subprocess.call([python, "-m", "pytest", *args], cwd=ROOT, env=env)


# The variants whose debug build is built like them.
DEBUG_LIKE = {"general": (NO_SHORTCUTS,), "portable": PORTABLE}


def test_env(python, kind=None):
    env = dict(os.environ)
    # pyright's installation and the builds below side by side: a build's
    # longest unit decides its time (minutes each under emulation).
    with concurrent.futures.ThreadPoolExecutor() as pool:
        checker = pool.submit(pyright)
        # The reference-leak tests need the modules built for the debug
        # interpreter, with the asserts; in the shortcut-free and the
        # portable run, built like the variant.
        debug_python = shutil.which("python3.14d")
        if debug_python:
            name = f"debug-{kind}" if kind in DEBUG_LIKE else "debug"
            debug = pool.submit(build_variant, name, debug_python, *WITH_ASSERTS, *DEBUG_LIKE.get(kind, ()))
        # A build that claims 3.13, for the version-mismatch warning. Built at
        # -O1 rather than the release -O3, so that a second optimisation
        # level is compiled (with warnings as errors) on every run.
        skew = pool.submit(build_variant, "skew", python, "-DTESSILON_CLAIM_PYTHON_VERSION=3.13",
                           "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
        if checker.result():
            env["TESSILON_PYRIGHT"] = str(checker.result())
        if debug_python:
            env["TESSILON_DEBUG_PYTHON"] = debug_python
            env["TESSILON_DEBUG_SITE"] = str(debug.result())
        env["TESSILON_SKEW_SITE"] = str(skew.result())
    return env


def sanitizer_runtime(compiler, name):
    """The shared runtime library of sanitizer `name` that `compiler` links against."""
    path = subprocess.run([compiler, f"-print-file-name=lib{name}.so"], capture_output=True, text=True,
                          check=True).stdout.strip()
    if not os.path.isabs(path):
        sys.exit(f"build.py: {compiler} has no shared lib{name}")
    return path


def test_variant(kind, args):
    """Runs the suite with the modules of a variant build put first on PYTHONPATH."""
    python = install()
    env = test_env(python, kind)
    if kind == "clang":
        # Built as a user builds the sdist offline, with clang++: the suite
        # shows that the sdist alone makes a wheel that passes it.
        site = BUILD / "clang-site"
        shutil.rmtree(site, ignore_errors=True)
        wheel = sdist_wheel("CMAKE_CXX_COMPILER=clang++", "TESSILON_WARNINGS_AS_ERRORS=ON")
        run(sys.executable, "-m", "pip", *PIP_INSTALL, "--target", site, host_wheel(), wheel)
    elif kind == "general":
        site = build_variant("general", python, NO_SHORTCUTS)
        # Read by tests/support.py: tests that show a shortcut taken expect
        # the general path's outcome instead.
        env["TESSILON_NO_SHORTCUTS"] = "1"
    elif kind == "portable":
        site = build_variant("portable", python, *PORTABLE)
    else:
        # GCC, so the runtimes preloaded below are the ones the modules were
        # built against; with the asserts, which the sanitizers watch too.
        site = build_variant("asan", python, "-DCMAKE_CXX_COMPILER=g++",
                             "-DTESSILON_SANITIZE=address,undefined", *WITH_ASSERTS)
        # The interpreter is not built with ASan, so its runtime must be loaded
        # first, before the interpreter allocates anything.
        env["LD_PRELOAD"] = " ".join(sanitizer_runtime("g++", lib) for lib in ("asan", "ubsan"))
        # The interpreter keeps its objects until exit by design and the tests
        # spawn many short-lived interpreters; leak reports would be about
        # those, not about the modules (whose leaks the refcount and memcheck
        # runs find).
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1"
        env["TESSILON_SANITIZED"] = "1"
    env["PYTHONPATH"] = str(site)
    env["TESSILON_VARIANT_SITE"] = str(site)
    return pytest(python, args, env)


def lint():
    """clang-format over src/, clang-tidy over a compile_commands.json of both modules."""
    sources = sorted(glob.glob(str(ROOT / "src" / "**" / "*.[ch]pp"), recursive=True))
    run("clang-format", "--dry-run", "--Werror", *sources)
    print(f"lint: clang-format: the {len(sources)} sources under src/ are formatted as .clang-format asks",
          flush=True)
    build_dir = BUILD / "tidy"
    configure(build_dir, sys.executable, "-DCMAKE_CXX_COMPILER=clang++")
    units = [entry["file"] for entry in json.loads((build_dir / "compile_commands.json").read_text())]
    # One process per unit, side by side; the counts of suppressed warnings
    # from the interpreter's headers that clang-tidy prints are left out.
    print("+ clang-tidy", *units, flush=True)
    jobs = [subprocess.Popen(["clang-tidy", "--quiet", "--warnings-as-errors=*", "-p", build_dir, unit],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for unit in units]
    failed = []
    for done, (unit, job) in enumerate(zip(units, jobs), 1):
        output, _ = job.communicate()
        if job.returncode:
            failed.append(unit)
            print(output, end="")
        print(f"lint: clang-tidy {Path(unit).relative_to(ROOT)}: {'warnings' if job.returncode else 'clean'}"
              f" ({done}/{len(units)})", flush=True)
    if failed:
        print(f"lint: failed: clang-tidy warns in {len(failed)} of {len(units)} units", file=sys.stderr)
        return 1
    print(f"lint: clang-tidy: the {len(units)} units are clean under the checks of .clang-tidy, warnings as"
          " errors\nlint: passed", flush=True)
    return 0


@contextlib.contextmanager
def stdout_to_stderr():
    """Sends what the steps print to stderr, leaving stdout to a command run after them."""
    sys.stdout.flush()
    saved = os.dup(1)
    os.dup2(2, 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def shell(args):
    """Runs `args` with build/venv first on PATH, as an activated venv would."""
    python = VENV / "bin" / "python"
    probe = "import tessilon.analysis.multicore, tessilon.outputs.rowcaster"
    with stdout_to_stderr():
        if not python.exists() or subprocess.call([python, "-c", probe], stderr=subprocess.DEVNULL) != 0:
            install()
        venv_tools()
        if args[0] == "pyright":
            pyright()
    path = [str(VENV / "bin"), os.environ.get("PATH", "")]
    if (PYRIGHT / "node_modules" / ".bin").is_dir():
        path.insert(1, str(PYRIGHT / "node_modules" / ".bin"))
    env = dict(os.environ, VIRTUAL_ENV=str(VENV), PATH=os.pathsep.join(path))
    env.pop("PYTHONHOME", None)
    try:
        os.execvpe(args[0], args, env)
    except OSError as error:
        print(f"build.py: cannot run {args[0]}: {error.strerror}", file=sys.stderr)
        return 127


# The checkout's path when build/ was last used. CMake's build folders, the
# venv and the compiled Python files beside the sources hold absolute paths
# (those would name the old place in tracebacks), so they are made anew when
# the checkout has moved.
USED_AT = BUILD / "checkout-path"


def forget_builds_made_elsewhere():
    if USED_AT.is_file() and USED_AT.read_text() == str(ROOT):
        return
    for cache in [*BUILD.glob("*/CMakeCache.txt"), *BUILD.glob("*/*/CMakeCache.txt")]:
        shutil.rmtree(cache.parent)
    shutil.rmtree(VENV, ignore_errors=True)
    for top in ROOT.iterdir():
        if top.is_dir() and top != BUILD and not top.name.startswith("."):
            for compiled in top.rglob("__pycache__"):
                shutil.rmtree(compiled, ignore_errors=True)
    BUILD.mkdir(exist_ok=True)
    USED_AT.write_text(str(ROOT))


def main(argv):
    try:
        forget_builds_made_elsewhere()
        return dispatch(argv)
    except subprocess.CalledProcessError as error:
        # The step has shown its own output; a traceback would add nothing.
        print(f"build.py: {Path(str(error.cmd[0])).name} failed (exit status {error.returncode}):"
              f" {' '.join(str(c) for c in error.cmd)}", file=sys.stderr)
        return 1


def dispatch(argv):
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "demo":
        return subprocess.call([install(), ROOT / "examples" / "dual_core.py", *args])
    if command == "bench":
        return subprocess.call([install(), ROOT / "benchmarks" / "run.py", *args])
    if command == "test":
        python = install()
        return pytest(python, args, test_env(python))
    if command in ("test-clang", "test-asan", "test-general", "test-portable"):
        return test_variant(command.removeprefix("test-"), args)
    if command == "wheel":
        print(native_wheel())
        return 0
    if command == "sdist":
        print(sdist())
        return 0
    if command == "lint":
        return lint()
    if command == "sh" and args:
        return shell(args)
    if command == "install":
        install()
        return 0
    print(f"build.py: unknown command {command!r}\n{__doc__}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
