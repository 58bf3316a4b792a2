"""Loading the native modules: create and exec, the held module, other interpreters.

Every case runs in a fresh interpreter, since a module is loaded once per process
and what a case shows depends on what happened before it in that process.
"""

import os
import textwrap

import pytest

import support

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

MULTICORE = "tessilon.analysis.multicore"
ROWCASTER = "tessilon.outputs.rowcaster"
MODULES = [MULTICORE, ROWCASTER]

# Shared by every child: the test helpers and the names the cases use.
PRELUDE = f"""
import importlib, importlib.machinery, os, sys, types, _imp
sys.path.append({TESTS_DIR!r})
from support import native_entries

class Boom(Exception):
    pass

def stub_module(name, **attrs):
    # Stands in sys.modules for a host module, with only the given names.
    stub = types.ModuleType(name)
    stub.__dict__.update(attrs)
    sys.modules[name] = stub
    return stub

def extension_file(full_name):
    package, _, short = full_name.rpartition(".")
    directory = os.path.dirname(importlib.import_module(package).__file__)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        if os.path.exists(os.path.join(directory, short + suffix)):
            return os.path.join(directory, short + suffix)
    raise AssertionError("no extension file for " + full_name)

class Request:
    # What the import system hands to create: the name to load the module
    # under, the file it comes from, and whichever other attributes a case sets.
    def __init__(self, name, origin, **attrs):
        self.name, self.origin = name, origin
        vars(self).update(attrs)
"""


def child(*pieces, env=None):
    """Runs the prelude and then each piece of code, dedented on its own."""
    code = PRELUDE + "".join(textwrap.dedent(piece) + "\n" for piece in pieces)
    return support.run_python(code, env=env)


def short(full_name):
    return full_name.rpartition(".")[2]


# A host module and one name that each module's exec imports from it, with the
# line of that statement.
HOST_NAMES = {
    MULTICORE: ("tessilon.toolchains.base", "NormalizedBuildModel", 21),
    ROWCASTER: ("tessilon.outputs.pathing", "ensure_parent_dir", 10),
}


@pytest.mark.parametrize("full_name", MODULES)
def test_second_import_after_deleting_returns_same_module(full_name):
    child(f"""
        first = importlib.import_module({full_name!r})
        marker = object()
        first.rebound = marker
        first.__test__ = marker
        del sys.modules[{full_name!r}]
        second = importlib.import_module({full_name!r})
        assert second is first
        assert sys.modules[{full_name!r}] is first
        assert second.rebound is marker and second.__test__ is marker
    """)


@pytest.mark.parametrize("full_name", MODULES)
def test_reload_changes_nothing(full_name):
    child(f"""
        module = importlib.import_module({full_name!r})
        marker = object()
        function = next(k for k, v in vars(module).items() if type(v).__name__ == "builtin_function_or_method")
        setattr(module, function, marker)
        def bound_by_exec(module):
            # Reload itself resets __loader__, __file__ and the like; leave those out.
            return {{k: v for k, v in vars(module).items() if not k.startswith("__") or k in ("__test__", "__builtins__")}}
        before = bound_by_exec(module)
        assert importlib.reload(module) is module
        after = bound_by_exec(module)
        assert after.keys() == before.keys()
        assert all(after[k] is before[k] for k in before), (before, after)
        assert getattr(module, function) is marker
    """)


@pytest.mark.parametrize("full_name", MODULES)
def test_exec_on_another_module_object_raises_reinitialisation_error(full_name):
    child(f"""
        request = Request({full_name!r}, extension_file({full_name!r}), loader=None)
        first = _imp.create_dynamic(request)
        other = _imp.create_dynamic(request)
        assert other is not first
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(other)
        except RuntimeError as exc:
            assert str(exc) == (
                "Module '{short(full_name)}' has already been imported. Re-initialisation is not supported."
            ), str(exc)
            assert native_entries(exc) == [], native_entries(exc)
        else:
            raise AssertionError("exec of a second module object succeeded")
        assert "__test__" not in vars(other)
        # The first module stays the held one: create hands it out again.
        assert _imp.create_dynamic(request) is first
        assert sys.modules[{full_name!r}] is first
    """)


@pytest.mark.parametrize("full_name", MODULES)
def test_isolated_interpreter_refuses_module_before_create(full_name):
    child(f"""
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import {full_name}")
        except interpreters.ExecutionFailed as exc:
            info = exc.excinfo
        else:
            raise AssertionError("an isolated interpreter loaded the module")
        finally:
            interp.close()
        assert info.type.__name__ == "ImportError", info
        assert "Interpreter change detected" not in info.msg, info.msg
        assert "does not support loading in subinterpreters" in info.msg, info.msg
        # Create never ran there, so this interpreter is the first to load it.
        importlib.import_module({full_name!r})
    """)


# What the first interpreter's attempt did before a second interpreter tries.
FIRST_ATTEMPTS = {
    "import succeeded": "importlib.import_module(FULL)",
    "exec failed": """
        stub_module(HOST_MODULE)
        try:
            importlib.import_module(FULL)
        except ImportError:
            pass
        else:
            raise AssertionError("import succeeded without " + HOST_NAME)
        del sys.modules[HOST_MODULE]
    """,
    "create failed": """
        class LoaderRaises(Request):
            @property
            def loader(self):
                raise Boom()
        try:
            _imp.create_dynamic(LoaderRaises(FULL, extension_file(FULL)))
        except Boom:
            pass
        else:
            raise AssertionError("create ignored an attribute that raised")
    """,
}

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


@pytest.mark.parametrize("first_attempt", FIRST_ATTEMPTS)
@pytest.mark.parametrize("full_name", MODULES)
def test_shared_gil_interpreter_gets_interpreter_change_error(full_name, first_attempt):
    host_module, host_name, _ = HOST_NAMES[full_name]
    child(f"""
        import _interpreters
        FULL, HOST_MODULE, HOST_NAME = {full_name!r}, {host_module!r}, {host_name!r}
    """, FIRST_ATTEMPTS[first_attempt], f"""
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            info = _interpreters.exec(interp, "import {full_name}")
        finally:
            _interpreters.destroy(interp)
        assert info is not None, "the second interpreter loaded the module"
        assert info.type.__name__ == "ImportError", info
        assert info.msg == {INTERPRETER_CHANGE!r}, info.msg
    """)


@pytest.mark.parametrize("full_name", MODULES)
def test_first_interpreter_to_create_is_the_one_recorded(full_name):
    child(f"""
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            info = _interpreters.exec(interp, "import {full_name}")
        finally:
            _interpreters.destroy(interp)
        assert info is None, info
        try:
            importlib.import_module({full_name!r})
        except ImportError as exc:
            assert str(exc) == {INTERPRETER_CHANGE!r}, str(exc)
        else:
            raise AssertionError("the main interpreter loaded the module after another one")
    """)


@pytest.mark.parametrize("full_name", MODULES)
def test_missing_host_name_fails_import_then_later_import_builds_fresh_module(full_name):
    host_module, host_name, line = HOST_NAMES[full_name]
    child(f"""
        seen = []
        def record_module_under_exec(name):
            seen.append(sys.modules.get({full_name!r}))
            raise AttributeError(name)
        stub = stub_module({host_module!r}, __getattr__=record_module_under_exec)
        try:
            importlib.import_module({full_name!r})
        except ImportError as exc:
            assert str(exc) == "cannot import name {host_name}", str(exc)
            assert native_entries(exc) == [
                ("src/{full_name.replace('.', '/')}", "init {full_name}", {line})
            ], native_entries(exc)
        else:
            raise AssertionError("import succeeded without {host_name}")
        failed = seen[0]
        assert failed is not None
        assert {full_name!r} not in sys.modules

        value = object()
        setattr(stub, {host_name!r}, value)
        module = importlib.import_module({full_name!r})
        assert module is not failed
        assert getattr(module, {host_name!r}) is value
        assert isinstance(module.__test__, dict)
    """)


# Module-level __getattr__ of the stub host module, and what the from-import
# of NormalizedBuildModel (line 21) then gives.
FROM_IMPORT_CASES = {
    "name missing": (
        "def __getattr__(name): raise AttributeError(name)",
        "ImportError", "cannot import name NormalizedBuildModel",
    ),
    "name missing, submodule entry present": (
        "def __getattr__(name): raise AttributeError(name)\n"
        "sys.modules[HOST + '.NormalizedBuildModel'] = SUBMODULE",
        "SUBMODULE", None,
    ),
    "attribute test raises": (
        "def __getattr__(name): raise LookupError('from the test')",
        "LookupError", "from the test",
    ),
    "test passes, read raises": (
        "calls = []\n"
        "def __getattr__(name):\n"
        "    calls.append(name)\n"
        "    if len(calls) == 1: return 'present'\n"
        "    raise KeyError('from the read')",
        "ImportError", "cannot import name NormalizedBuildModel",
    ),
    "read raises AttributeError, submodule entry present": (
        "calls = []\n"
        "def __getattr__(name):\n"
        "    calls.append(name)\n"
        "    if len(calls) == 1: return 'present'\n"
        "    raise AttributeError(name)\n"
        "sys.modules[HOST + '.NormalizedBuildModel'] = SUBMODULE",
        "SUBMODULE", None,
    ),
}


@pytest.mark.parametrize("case", FROM_IMPORT_CASES)
def test_from_import_takes_attribute_or_submodule_entry_else_cannot_import(case):
    setup, outcome, message = FROM_IMPORT_CASES[case]
    child(f"""
        HOST = "tessilon.toolchains.base"
        SUBMODULE = types.ModuleType(HOST + ".NormalizedBuildModel")
        namespace = {{"sys": sys, "HOST": HOST, "SUBMODULE": SUBMODULE}}
        exec({setup!r}, namespace)
        stub_module(HOST, __getattr__=namespace["__getattr__"])
        outcome, message = {outcome!r}, {message!r}
        if outcome == "SUBMODULE":
            module = importlib.import_module({MULTICORE!r})
            assert module.NormalizedBuildModel is SUBMODULE
        else:
            try:
                importlib.import_module({MULTICORE!r})
            except Exception as exc:
                assert type(exc).__name__ == outcome, repr(exc)
                assert str(exc) == message, str(exc)
                assert native_entries(exc) == [
                    ("src/tessilon/analysis/multicore", "init tessilon.analysis.multicore", 21)
                ], native_entries(exc)
            else:
                raise AssertionError("import succeeded")
    """)


def test_imports_take_sys_modules_entries_and_bypass_dunder_import():
    child(f"""
        import builtins, io
        import tessilon.domain, tessilon.outputs.pathing
        io_stand_in = stub_module("io", StringIO=io.StringIO)
        old_csv, old_pathlib = sys.modules.pop("csv", None), sys.modules.pop("pathlib")
        requested = []
        real_import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            requested.append(name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = recording_import
        try:
            module = importlib.import_module({ROWCASTER!r})
        finally:
            builtins.__import__ = real_import
        assert module.io is io_stand_in
        assert module.csv is sys.modules["csv"] and module.csv is not old_csv
        assert module.Path is sys.modules["pathlib"].Path and module.Path is not old_pathlib.Path
        assert module.ensure_parent_dir is tessilon.outputs.pathing.ensure_parent_dir
        assert module.AnalysisReport is tessilon.domain.AnalysisReport
        assert not {{"csv", "pathlib"}} & set(requested), requested
    """)


# Attributes of the object given straight to create (no importlib filling in
# module attributes after it), and the module attributes they must give.
CREATE_CASES = {
    "every attribute": (
        "loader=LOADER, parent=PARENT, submodule_search_locations=None",
        {"__loader__": "LOADER", "__package__": "PARENT", "__file__": "ORIGIN"}, False,
    ),
    "search locations given": (
        "loader=LOADER, parent=PARENT, submodule_search_locations=LOCATIONS",
        {"__loader__": "LOADER", "__path__": "LOCATIONS", "__file__": "ORIGIN"}, True,
    ),
    "loader None": (
        "loader=None, parent=None, submodule_search_locations=None",
        {"__loader__": "None", "__package__": "None"}, False,
    ),
    "only name and origin": ("", {"__loader__": "None", "__package__": "None"}, False),
}


@pytest.mark.parametrize("case", CREATE_CASES)
@pytest.mark.parametrize("full_name", MODULES)
def test_create_copies_loader_origin_parent_and_search_locations(full_name, case):
    attrs, expected, has_path = CREATE_CASES[case]
    checks = "\n".join(f"assert vars(module)[{k!r}] is {v}, {k!r}" for k, v in expected.items())
    child(f"""
        LOADER, PARENT, LOCATIONS = object(), "some.package", ["/nowhere"]
        ORIGIN = extension_file({full_name!r})
        module = _imp.create_dynamic(Request("elsewhere.{short(full_name)}", ORIGIN, {attrs}))
        assert module.__name__ == "elsewhere.{short(full_name)}"
        assert ("__path__" in vars(module)) is {has_path}
    """, checks)


@pytest.mark.parametrize("full_name", MODULES)
def test_attribute_that_raises_fails_create_and_holds_nothing(full_name):
    child(f"""
        class ParentRaises(Request):
            @property
            def parent(self):
                raise Boom("parent")
        try:
            _imp.create_dynamic(ParentRaises({full_name!r}, extension_file({full_name!r}), loader=None))
        except Boom:
            pass
        else:
            raise AssertionError("create swallowed the error of an attribute")
        module = importlib.import_module({full_name!r})
        assert isinstance(module.__test__, dict)
    """)


@pytest.mark.parametrize("entry_existed", [False, True], ids=["no entry", "entry existed"])
@pytest.mark.parametrize("full_name", MODULES)
def test_module_loaded_under_other_name_stands_under_full_name(full_name, entry_existed):
    child(f"""
        existing = object()
        if {entry_existed}:
            sys.modules[{full_name!r}] = existing
        module = _imp.create_dynamic(Request("elsewhere.{short(full_name)}", extension_file({full_name!r})))
        _imp.exec_dynamic(module)
        assert module.__name__ == "elsewhere.{short(full_name)}"
        assert sys.modules[{full_name!r}] is (existing if {entry_existed} else module)
        assert "elsewhere.{short(full_name)}" not in sys.modules
    """)


def skew_env():
    site = support.variant_site("skew")
    if site is None:
        pytest.skip("no build claiming another interpreter version")
    return {"PYTHONPATH": site}


def mismatch_message(full_name):
    return f"compile time Python version 3.13 of module '{full_name}' does not match runtime version 3.14"


def test_version_mismatch_warns_once_per_module():
    env = skew_env()
    child(f"""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for name in {MODULES!r}:
                module = importlib.import_module(name)
                assert module.__file__.startswith({env["PYTHONPATH"]!r}), module.__file__
                del sys.modules[name]
                assert importlib.import_module(name) is module
                importlib.reload(module)
        got = [(w.category, str(w.message)) for w in caught]
        assert got == [(RuntimeWarning, m) for m in {[mismatch_message(n) for n in MODULES]!r}], got
    """, env=env)


@pytest.mark.parametrize("full_name", MODULES)
def test_version_mismatch_as_error_fails_import_until_filter_allows_it(full_name):
    env = skew_env()
    env["PYTHONWARNINGS"] = "error::RuntimeWarning"
    child(f"""
        import warnings
        try:
            importlib.import_module({full_name!r})
        except RuntimeWarning as exc:
            assert str(exc) == {mismatch_message(full_name)!r}, str(exc)
            assert native_entries(exc) == [], native_entries(exc)
        else:
            raise AssertionError("the mismatch warning did not fail the import")
        assert {full_name!r} not in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        module = importlib.import_module({full_name!r})
        assert isinstance(module.__test__, dict)
    """, env=env)
