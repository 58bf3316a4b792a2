"""The native distribution as a user installs it: its wheel's contents, tag and
linkage, its licence and version, its install beside a host package it must
not disturb, its sdist built from a read-only tree, what its module
definitions and the interpreter API they use mean for compatibility, and the
build options that decide how strict a build is."""

import ctypes
import email.parser
import hashlib
import importlib
import importlib.metadata
import itertools
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

from support import MODULES, package_path

ROOT = Path(__file__).resolve().parent.parent
QUIET_PIP = ["-q", "--no-index", "--disable-pip-version-check"]
# The architecture the suite runs on, as wheel tags name it; build/dist holds
# a wheel for each architecture built.
MACHINE = platform.machine()
# The glibc the wheel's tag names, as the README says: manylinux2014's, still
# the common floor.
GLIBC_FLOOR = (2, 17)

needs_binutils = pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")


@pytest.fixture(scope="module")
def wheel():
    """The repaired wheel that tools/build.py made and installed for this run."""
    found = sorted((ROOT / "build" / "dist").glob(f"tessilon_native-*_{MACHINE}.whl"))
    if len(found) != 1:
        pytest.skip("no native wheel in build/dist (./dev test or ./dev wheel makes it)")
    return found[0]


@pytest.fixture(scope="module")
def unpacked(wheel, tmp_path_factory):
    into = tmp_path_factory.mktemp("wheel")
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(into)
    return into


def wheel_metadata(wheel, name):
    with zipfile.ZipFile(wheel) as archive:
        (member,) = [n for n in archive.namelist() if n.endswith(".dist-info/" + name)]
        return email.parser.Parser().parsestr(archive.read(member).decode())


def test_wheel_holds_only_the_modules_and_their_stubs(wheel):
    with zipfile.ZipFile(wheel) as archive:
        files = [n for n in archive.namelist() if not n.endswith("/") and ".dist-info/" not in n]
    patterns = [r"tessilon/analysis/multicore\.cpython-314-[\w-]+\.so", r"tessilon/analysis/multicore\.pyi",
                r"tessilon/outputs/rowcaster\.cpython-314-[\w-]+\.so", r"tessilon/outputs/rowcaster\.pyi"]
    # No __init__.py, no py.typed: the package folders are the host's.
    assert [f for f in files if not any(re.fullmatch(p, f) for p in patterns)] == []
    assert [p for p in patterns if not any(re.fullmatch(p, f) for f in files)] == []
    metadata = wheel_metadata(wheel, "METADATA")
    assert metadata["Name"] == "tessilon-native"
    # The host's names the modules import are those of its first release.
    assert metadata.get_all("Requires-Dist") == [f"tessilon>={importlib.metadata.version('tessilon')}"]


def glibc_versions(so):
    listing = subprocess.run(["readelf", "--dyn-syms", "--wide", so], capture_output=True, text=True,
                             check=True).stdout
    return {tuple(int(p) for p in v.split(".")[:2]) for v in re.findall(r"@GLIBC_([\d.]+)", listing)}


@needs_binutils
def test_wheel_tag_is_manylinux_with_a_glibc_floor_that_covers_its_symbols(wheel, unpacked):
    tags = wheel_metadata(wheel, "WHEEL").get_all("Tag")
    floors = set()
    for tag in tags:
        python, abi, plat = tag.split("-")
        assert (python, abi) == ("cp314", "cp314")
        legacy = {f"manylinux1_{MACHINE}": (2, 5), f"manylinux2010_{MACHINE}": (2, 12),
                  f"manylinux2014_{MACHINE}": (2, 17)}
        match = re.fullmatch(rf"manylinux_(\d+)_(\d+)_{MACHINE}", plat)
        assert match or plat in legacy, tag
        floors.add((int(match[1]), int(match[2])) if match else legacy[plat])
    (floor,) = floors
    required = max(v for so in unpacked.rglob("*.so") for v in glibc_versions(so))
    assert required <= floor == GLIBC_FLOOR


@needs_binutils
@pytest.mark.parametrize("module", [package_path(name) for name in MODULES])
def test_modules_need_nothing_but_the_c_library(unpacked, module):
    (so,) = (unpacked / "tessilon").glob(module + ".cpython-314-*.so")
    header = subprocess.run(["readelf", "--file-header", so], capture_output=True, text=True, check=True).stdout
    machine = {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}[MACHINE]
    assert re.search(r"^\s*Machine:\s+(.+?)\s*$", header, re.M)[1] == machine
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", so], capture_output=True, text=True,
                             check=True).stdout
    assert re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic) == ["libc.so.6"]
    symbols = subprocess.run(["readelf", "--dyn-syms", "--wide", so], capture_output=True, text=True,
                             check=True).stdout
    assert not re.findall(r"@(GLIBCXX|CXXABI)_", symbols)


def interpreter_headers():
    return Path(sysconfig.get_paths()["include"])


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    # PyModuleDef of a default (not free-threaded) build: the PyModuleDef_Base
    # head, then the definition's own fields.
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("m_init", ctypes.c_void_p),
                ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t), ("m_methods", ctypes.c_void_p),
                ("m_slots", ctypes.POINTER(ModuleDefSlot))]


@pytest.mark.skipif(sysconfig.get_config_var("Py_GIL_DISABLED"), reason="the layout above is the default build's")
@pytest.mark.parametrize("name", MODULES)
def test_module_definition_declares_neither_gil_nor_subinterpreter_support(name):
    # Without these slots a free-threaded interpreter re-enables the GIL when
    # it imports the module, and an interpreter with its own GIL refuses it.
    header = (interpreter_headers() / "moduleobject.h").read_text()
    slot_ids = {slot: int(re.search(rf"#\s*define {slot} (\d+)", header)[1])
                for slot in ("Py_mod_create", "Py_mod_exec", "Py_mod_multiple_interpreters", "Py_mod_gil")}
    module = importlib.import_module(name)
    init = getattr(ctypes.PyDLL(module.__file__), "PyInit_" + name.rpartition(".")[2])
    init.restype = ctypes.POINTER(ModuleDef)
    definition = init().contents
    # The layout is right if the name is where it should be.
    assert definition.m_name == name.rpartition(".")[2].encode()
    slots = []
    for index in itertools.count():
        if definition.m_slots[index].slot == 0:
            break
        slots.append(definition.m_slots[index].slot)
    assert sorted(slots) == sorted([slot_ids["Py_mod_create"], slot_ids["Py_mod_exec"]])


def cpython_only_functions(so):
    """The interpreter functions that `so` calls which only the headers outside
    the limited API declare."""
    listing = subprocess.run(["readelf", "--dyn-syms", "--wide", so], capture_output=True, text=True,
                             check=True).stdout
    called = {line.split()[7].split("@")[0] for line in listing.splitlines()
              if len(line.split()) >= 8 and line.split()[6] == "UND" and line.split()[7].startswith("Py")}
    include = interpreter_headers()
    limited = "\n".join(p.read_text() for p in include.glob("*.h"))
    unlimited = "\n".join(p.read_text() for p in (include / "cpython").glob("*.h"))
    def declares(text, function):
        return re.search(rf"PyAPI_FUNC\([^)]*\)\s*{function}\s*\(", text)

    return {f for f in called if declares(unlimited, f) and not declares(limited, f)}


@needs_binutils
@pytest.mark.parametrize("module", [package_path(name) for name in MODULES])
def test_modules_use_api_outside_the_stable_abi(unpacked, module):
    # Why there is no abi3 wheel: the global-lookup cache rests on dict
    # watchers and the traceback entries on frames the modules make.
    (so,) = (unpacked / "tessilon").glob(module + ".cpython-314-*.so")
    assert {"PyDict_AddWatcher", "PyDict_Watch", "PyFrame_New"} <= cpython_only_functions(so)


# The host package as small as the modules allow: the names they import, and
# nothing else. Made by the test, so it stands for any host distribution.
MINIMAL_HOST = {
    "pyproject.toml": """
        [build-system]
        requires = ["scikit-build-core>=0.11"]
        build-backend = "scikit_build_core.build"

        [project]
        name = "tessilon"
        version = "9.9"

        [tool.scikit-build]
        wheel.cmake = false
        wheel.packages = ["tessilon"]
        """,
    "tessilon/__init__.py": "",
    "tessilon/py.typed": "",
    "tessilon/analysis/__init__.py": "",
    "tessilon/domain/__init__.py": "class AnalysisReport: pass\n",
    "tessilon/domain/enums.py": "import enum\nclass MemoryRegionCategory(enum.Enum):\n    FLASH = 1\n",
    "tessilon/toolchains/__init__.py": "",
    "tessilon/toolchains/base.py": "class NormalizedBuildModel: pass\n",
    "tessilon/toolchains/core_inference.py": "def infer_core_from_text(text):\n    return 7\n",
    "tessilon/outputs/__init__.py": "",
    "tessilon/outputs/pathing.py": "def ensure_parent_dir(path):\n    pass\n",
}


def site_files(venv):
    (site,) = venv.glob("lib/python3*/site-packages")
    return {str(p.relative_to(site)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in site.rglob("*") if p.is_file() and not p.relative_to(site).parts[0].startswith("pip")}


def test_installs_beside_a_host_and_uninstalls_only_its_own_files(wheel, tmp_path):
    source = tmp_path / "host"
    for name, text in MINIMAL_HOST.items():
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_text(textwrap.dedent(text))
    subprocess.run([sys.executable, "-m", "pip", "wheel", source, "--no-build-isolation", "--no-deps",
                    "-w", tmp_path / "host-dist", *QUIET_PIP], check=True)
    (host_wheel,) = (tmp_path / "host-dist").glob("*.whl")

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    python = venv / "bin" / "python"
    # No PYTHONPATH of a variant run: this interpreter sees its venv alone.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_PRELOAD"))}

    def pip(*args):
        return subprocess.run([python, "-m", "pip", *args, "--disable-pip-version-check"],
                              capture_output=True, text=True, env=env)

    assert pip("install", "--no-index", "--root-user-action=ignore", host_wheel).returncode == 0
    host = site_files(venv)
    installed = pip("install", "--no-index", "--root-user-action=ignore", wheel)
    assert installed.returncode == 0, installed.stderr
    with_native = site_files(venv)
    native = set(with_native) - set(host)
    assert {k: with_native[k] for k in host} == host
    with zipfile.ZipFile(wheel) as archive:
        shipped = {f for f in archive.namelist() if not f.endswith("/") and ".dist-info/" not in f}
    assert {f for f in native if ".dist-info/" not in f} == shipped
    checked = pip("check")
    assert checked.returncode == 0, checked.stdout

    imported = subprocess.run([python, "-B", "-c", textwrap.dedent("""
        import os, tessilon.analysis, tessilon.outputs
        from tessilon.analysis import multicore
        from tessilon.outputs import rowcaster
        for package, module in [(tessilon.analysis, multicore), (tessilon.outputs, rowcaster)]:
            assert os.path.dirname(module.__file__) == package.__path__[0], module.__file__
        # The host's own inference answers: this host gives every name core 7.
        print(multicore._section_core_id("s", None, None, None))
        """)], capture_output=True, text=True, env=env)
    assert imported.returncode == 0, imported.stderr
    assert imported.stdout.strip() == "7"
    assert site_files(venv) == with_native

    removed = pip("uninstall", "--yes", "tessilon-native")
    assert removed.returncode == 0, removed.stderr
    assert site_files(venv) == host


def compile_flags(tmp_path, *cmake_args):
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *cmake_args],
                   check=True, capture_output=True)
    return [entry["command"].split() for entry in json.loads((build / "compile_commands.json").read_text())]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
@pytest.mark.parametrize("option, strict", [([], False), (["-DTESSILON_WARNINGS_AS_ERRORS=ON"], True)])
def test_warnings_are_errors_only_when_the_build_asks(tmp_path, option, strict):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    for flags in compile_flags(tmp_path, *generator, *option):
        assert {"-Wall", "-Wextra", "-Wconversion", "-Wshadow"} <= set(flags)
        assert ("-Werror" in flags) == strict


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
@pytest.mark.parametrize("options, expected", [
    # A build from the sources, the sdist's included, is a plain optimised one.
    ([], set()),
    (["-DTESSILON_PROFILE=generate"], {"-fprofile-generate"}),
    (["-DTESSILON_PROFILE=use", "-DTESSILON_LTO=ON"], {"-fprofile-use", "-flto"}),
])
def test_profile_and_link_time_optimisation_only_when_the_build_asks(tmp_path, options, expected):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    for flags in compile_flags(tmp_path, *generator, "-DCMAKE_CXX_COMPILER=g++", *options):
        kinds = {flag.partition("=")[0] for flag in flags if flag.startswith(("-fprofile-generate", "-fprofile-use",
                                                                              "-flto"))}
        assert kinds == expected


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
@pytest.mark.parametrize("options, portable", [([], False), (["-DTESSILON_PORTABLE=ON"], True)])
def test_portable_forms_only_when_the_build_asks(tmp_path, options, portable):
    # Every unit of both modules and their frame, so none keeps its
    # architecture-specific form in a portable build.
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    for flags in compile_flags(tmp_path, *generator, *options):
        assert ("-DTESSILON_PORTABLE" in flags) == portable


@needs_binutils
@pytest.mark.skipif(not os.environ.get("TESSILON_VARIANT_SITE"), reason="only in a variant build's run")
@pytest.mark.parametrize("name", MODULES)
def test_variant_run_loads_the_variant_build(name):
    import importlib
    module = importlib.import_module(name)
    assert module.__file__.startswith(os.environ["TESSILON_VARIANT_SITE"] + os.sep)
    dynamic = subprocess.run(["readelf", "--dynamic", module.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert ("libasan" in dynamic) == bool(os.environ.get("TESSILON_SANITIZED"))


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    """The sdist the build backend makes of this checkout."""
    into = tmp_path_factory.mktemp("sdist")
    built = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import scikit_build_core.build as backend
        print(backend.build_sdist({str(into)!r}))
        """)], cwd=ROOT, capture_output=True, text=True, check=True)
    return into / built.stdout.split()[-1]


def sdist_member(sdist, name):
    with tarfile.open(sdist) as archive:
        (member,) = [m for m in archive.getnames() if "/".join(Path(m).parts[1:]) == name]
        return archive.extractfile(member).read().decode()


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def test_sdist_alone_builds_the_wheel_from_a_read_only_tree(sdist, tmp_path):
    # What someone installing from the sdist gets: no host/, tests or tools,
    # and a build that needs nothing outside the archive and writes nothing
    # beside its sources.
    with tarfile.open(sdist) as archive:
        archive.extractall(tmp_path / "src", filter="data")
        members = {"/".join(Path(m).parts[1:]) for m in archive.getnames()}
    assert {"CMakeLists.txt", "pyproject.toml", "LICENSE", "src/tessilon/analysis/multicore.pyi"} <= members
    assert not {m for m in members if m.startswith(("host/", "tests/", "tools/", "build/"))}
    (unpacked,) = (tmp_path / "src").iterdir()
    before = tree(unpacked)
    for path in [unpacked, *unpacked.rglob("*")]:
        path.chmod(path.stat().st_mode & ~0o222)
    try:
        # The tree as it was unpacked: a root user is not stopped by the modes,
        # so the listing below shows whether anything was written.
        built = subprocess.run([sys.executable, "-m", "pip", "wheel", unpacked, "--no-build-isolation", "--no-deps",
                                "-w", tmp_path / "dist", *QUIET_PIP], capture_output=True, text=True)
    finally:
        for path in [unpacked, *unpacked.rglob("*")]:
            path.chmod(path.stat().st_mode | 0o200)
    assert built.returncode == 0, built.stderr
    assert tree(unpacked) == before
    (wheel,) = (tmp_path / "dist").glob("tessilon_native-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        modules = {n.split(".")[0] for n in archive.namelist() if n.endswith(".so")}
    assert modules == {"tessilon/" + package_path(name) for name in MODULES}


def host_wheel_metadata():
    found = sorted((ROOT / "build" / "host-dist").glob("tessilon-*.whl"))
    if len(found) != 1:
        pytest.skip("no host wheel in build/host-dist (./dev test makes it)")
    return wheel_metadata(found[0], "METADATA"), licence_in_wheel(found[0])


def licence_in_wheel(wheel):
    with zipfile.ZipFile(wheel) as archive:
        (member,) = [n for n in archive.namelist() if n.endswith(".dist-info/licenses/LICENSE")]
        return archive.read(member).decode()


@pytest.mark.parametrize("distribution", ["native wheel", "native sdist", "host wheel"])
def test_licence_is_declared_and_shipped(request, distribution):
    if distribution == "native wheel":
        wheel = request.getfixturevalue("wheel")
        metadata, shipped = wheel_metadata(wheel, "METADATA"), licence_in_wheel(wheel)
        licence = ROOT / "LICENSE"
    elif distribution == "native sdist":
        sdist = request.getfixturevalue("sdist")
        metadata = email.parser.Parser().parsestr(sdist_member(sdist, "PKG-INFO"))
        shipped, licence = sdist_member(sdist, "LICENSE"), ROOT / "LICENSE"
    else:
        (metadata, shipped), licence = host_wheel_metadata(), ROOT / "host" / "LICENSE"
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert shipped == licence.read_text()
    assert shipped.startswith("MIT License\n\nCopyright (c) 2026 tessilon developers\n")


def distribution_metadata(request, distribution):
    if distribution == "wheel":
        return wheel_metadata(request.getfixturevalue("wheel"), "METADATA")
    return email.parser.Parser().parsestr(sdist_member(request.getfixturevalue("sdist"), "PKG-INFO"))


@pytest.mark.parametrize("distribution", ["wheel", "sdist"])
def test_metadata_names_authors_links_classifiers_and_speaks_to_users(request, distribution):
    metadata = distribution_metadata(request, distribution)
    assert metadata["Author"] == "tessilon developers"
    links = dict(link.split(", ", 1) for link in metadata.get_all("Project-URL"))
    assert set(links) == {"Source", "Issues", "Changelog"}
    assert links["Changelog"].endswith("/CHANGELOG.md") and all(u.startswith("https://") for u in links.values())
    assert {"Development Status :: 3 - Alpha", "Programming Language :: C++", "Programming Language :: Python :: 3.14",
            "Programming Language :: Python :: Implementation :: CPython", "Operating System :: POSIX :: Linux",
            "Typing :: Typed"} <= set(metadata.get_all("Classifier"))
    assert "firmware" in metadata["Keywords"].split(",")
    # The long description is the README, whose first sections are the
    # install and the example, before any reference.
    assert metadata["Description-Content-Type"] == "text/markdown"
    description = metadata.get_payload()
    assert description.strip() == (ROOT / "README.md").read_text().strip()
    headings = re.findall(r"^## (.+)$", description, re.M)
    assert headings[:2] == ["Install", "Example"]


@pytest.mark.skipif(shutil.which("twine") is None, reason="needs twine")
def test_twine_accepts_the_wheel_and_the_sdist(wheel, sdist):
    checked = subprocess.run(["twine", "check", "--strict", wheel, sdist], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert checked.stdout.count("PASSED") == 2, checked.stdout


def test_changelog_keeps_its_form():
    # An Unreleased section first, then each version with its date, newest
    # first, with its changes in the standard groups and a link of its own.
    text = (ROOT / "CHANGELOG.md").read_text()
    sections = re.findall(r"^## (.+)$", text, re.M)
    assert sections[0] == "[Unreleased]"
    released = [re.fullmatch(r"\[(\d+\.\d+\.\d+)\] - (\d{4}-\d{2}-\d{2})", s) for s in sections[1:]]
    assert released and all(released), sections
    versions = [tuple(map(int, m[1].split("."))) for m in released]
    assert versions == sorted(versions, reverse=True)
    assert sorted(m[2] for m in released) == [m[2] for m in reversed(released)]
    groups = set(re.findall(r"^### (.+)$", text, re.M))
    assert groups <= {"Added", "Changed", "Deprecated", "Removed", "Fixed", "Security"}
    links = set(re.findall(r"^\[([^\]]+)\]: https://", text, re.M))
    assert links == {"Unreleased", *(m[1] for m in released)}


def test_wheel_sdist_and_changelog_carry_one_version(wheel, sdist):
    (latest, *_) = re.findall(r"^## \[(\d[^\]]*)\]", (ROOT / "CHANGELOG.md").read_text(), re.M)
    versions = {
        "changelog": latest,
        "wheel": wheel_metadata(wheel, "METADATA")["Version"],
        "wheel file": wheel.name.split("-")[1],
        "sdist": email.parser.Parser().parsestr(sdist_member(sdist, "PKG-INFO"))["Version"],
        "sdist file": sdist.name.removesuffix(".tar.gz").rpartition("-")[2],
        "installed": importlib.metadata.version("tessilon-native"),
    }
    assert set(versions.values()) == {latest}, versions
