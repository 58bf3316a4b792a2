"""Loading the native modules: create and exec, the held module, other interpreters.

Every case runs in a fresh interpreter (a script under tests/children), since a
module is loaded once per process and what a case shows depends on what
happened before it in that process.
"""

import json
import sys
import types

import pytest

import support
from support import load_reference, reference, reference_entries, run_child

MULTICORE = "tessilon.analysis.multicore"
ROWCASTER = "tessilon.outputs.rowcaster"
MODULES = [MULTICORE, ROWCASTER]

# A host module and one name that each module's exec imports from it.
HOST_NAMES = {
    MULTICORE: ("tessilon.toolchains.base", "NormalizedBuildModel"),
    ROWCASTER: ("tessilon.outputs.pathing", "ensure_parent_dir"),
}


def reference_exec_line(full_name, module, replacement):
    """The line at which the module's reference fails to run while sys.modules
    holds `replacement` under `module`: the line of its import statement."""
    reference(full_name)  # every other module it imports is loaded by now
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(sys.modules, module, replacement)
        with pytest.raises(ImportError) as info:
            load_reference(full_name)
    [(_, name, line)] = reference_entries(info.value)
    assert name == f"init {full_name}"
    return line


@pytest.mark.parametrize("full_name", MODULES)
def test_second_import_after_deleting_returns_same_module(full_name):
    run_child("reimport.py", full_name)


@pytest.mark.parametrize("full_name", MODULES)
def test_reimport_cycles_keep_the_module_reference_count_exact(full_name):
    run_child("reimport_cycles.py", full_name)


@pytest.mark.parametrize("full_name", MODULES)
def test_reload_changes_nothing(full_name):
    run_child("reload.py", full_name)


@pytest.mark.parametrize("full_name", MODULES)
def test_exec_on_another_module_object_raises_reinitialisation_error(full_name):
    run_child("reinit.py", full_name)


@pytest.mark.parametrize("full_name", MODULES)
def test_isolated_interpreter_refuses_module_before_create(full_name):
    run_child("isolated_interpreter.py", full_name)


@pytest.mark.parametrize("first_attempt", ["import succeeded", "exec failed", "create failed"])
@pytest.mark.parametrize("full_name", MODULES)
def test_shared_gil_interpreter_gets_interpreter_change_error(full_name, first_attempt):
    host_module, host_name = HOST_NAMES[full_name]
    run_child("second_interpreter.py", full_name, first_attempt, host_module, host_name)


@pytest.mark.parametrize("full_name", MODULES)
def test_first_interpreter_to_create_is_the_one_recorded(full_name):
    run_child("first_interpreter.py", full_name)


@pytest.mark.parametrize("full_name", MODULES)
def test_missing_host_name_fails_import_then_later_import_builds_fresh_module(full_name):
    host_module, host_name = HOST_NAMES[full_name]
    line = reference_exec_line(full_name, host_module, types.ModuleType(host_module))
    run_child("missing_host_name.py", full_name, host_module, host_name, line)


# (module, a module its exec imports)
IMPORTED_MODULES = [
    (MULTICORE, "tessilon.domain.enums"),
    (MULTICORE, "tessilon.toolchains.base"),
    (MULTICORE, "tessilon.toolchains.core_inference"),
    (ROWCASTER, "csv"),
    (ROWCASTER, "io"),
    (ROWCASTER, "pathlib"),
    (ROWCASTER, "tessilon.domain"),
    (ROWCASTER, "tessilon.outputs.pathing"),
]


@pytest.mark.parametrize(("full_name", "blocked"), IMPORTED_MODULES)
def test_unimportable_module_fails_exec_at_its_statement_then_later_import_succeeds(full_name, blocked):
    run_child("exec_import_fails.py", full_name, blocked, reference_exec_line(full_name, blocked, None))


@pytest.mark.parametrize("full_name", MODULES)
def test_sys_modules_step_failure_fails_exec_at_line_1_then_later_import_succeeds(full_name):
    run_child("sys_modules_step_fails.py", full_name)


@pytest.mark.parametrize("case", [
    "name missing",
    "name missing, submodule entry present",
    "attribute test raises",
    "test passes, read raises",
    "read raises AttributeError, submodule entry present",
])
def test_from_import_takes_attribute_or_submodule_entry_else_cannot_import(case):
    line = reference_exec_line(MULTICORE, HOST_NAMES[MULTICORE][0], types.ModuleType(HOST_NAMES[MULTICORE][0]))
    run_child("from_import.py", case, line)


def test_imports_take_sys_modules_entries_and_bypass_dunder_import():
    run_child("sys_modules_entries.py")


# Attributes of the object given straight to create, and the module
# attributes they must give (by the symbols the child resolves).
CREATE_CASES = {
    "every attribute": (
        {"loader": "LOADER", "parent": "PARENT", "submodule_search_locations": "None"},
        {"__loader__": "LOADER", "__package__": "PARENT", "__file__": "ORIGIN"}, False,
    ),
    "search locations given": (
        {"loader": "LOADER", "parent": "PARENT", "submodule_search_locations": "LOCATIONS"},
        {"__loader__": "LOADER", "__path__": "LOCATIONS", "__file__": "ORIGIN"}, True,
    ),
    "loader None": (
        {"loader": "None", "parent": "None", "submodule_search_locations": "None"},
        {"__loader__": "None", "__package__": "None"}, False,
    ),
    "only name and origin": ({}, {"__loader__": "None", "__package__": "None"}, False),
}


@pytest.mark.parametrize("case", CREATE_CASES)
@pytest.mark.parametrize("full_name", MODULES)
def test_create_copies_loader_origin_parent_and_search_locations(full_name, case):
    attrs, expected, has_path = CREATE_CASES[case]
    run_child("create_copies.py", full_name, json.dumps({"attrs": attrs, "expected": expected, "has_path": has_path}))


@pytest.mark.parametrize("full_name", MODULES)
def test_attribute_that_raises_fails_create_and_holds_nothing(full_name):
    run_child("create_attribute_raises.py", full_name)


@pytest.mark.parametrize("entry_existed", [False, True], ids=["no entry", "entry existed"])
@pytest.mark.parametrize("full_name", MODULES)
def test_module_loaded_under_other_name_stands_under_full_name(full_name, entry_existed):
    run_child("other_name.py", full_name, int(entry_existed))


def skew_env():
    site = support.variant_site("skew")
    if site is None:
        pytest.skip("no build claiming another interpreter version")
    return {"PYTHONPATH": site}


def test_version_mismatch_warns_once_per_module():
    env = skew_env()
    run_child("version_warns_once.py", env["PYTHONPATH"], *MODULES, env=env)


@pytest.mark.parametrize("full_name", MODULES)
def test_version_mismatch_as_error_fails_import_until_filter_allows_it(full_name):
    env = skew_env()
    env["PYTHONWARNINGS"] = "error::RuntimeWarning"
    run_child("version_error.py", full_name, env=env)
