"""What exec leaves in each module, and the function objects it binds."""

import builtins
import csv
import io
import pathlib
import types

import pytest

import tessilon.analysis.multicore as multicore
import tessilon.domain
import tessilon.domain.enums
import tessilon.outputs.pathing
import tessilon.outputs.rowcaster as rowcaster
import tessilon.toolchains.base
import tessilon.toolchains.core_inference
from support import MODULES, functions_of

# The names each exec binds, with the objects they must be.
IMPORTED = {
    multicore: {
        "MemoryRegionCategory": tessilon.domain.enums.MemoryRegionCategory,
        "NormalizedBuildModel": tessilon.toolchains.base.NormalizedBuildModel,
        "infer_core_from_text": tessilon.toolchains.core_inference.infer_core_from_text,
    },
    rowcaster: {
        "csv": csv,
        "io": io,
        "Path": pathlib.Path,
        "AnalysisReport": tessilon.domain.AnalysisReport,
        "ensure_parent_dir": tessilon.outputs.pathing.ensure_parent_dir,
    },
}
FUNCTIONS = {module: functions_of(module.__name__) for module in IMPORTED}
# What every module object starts with, and the file that create records.
IMPORT_SYSTEM_NAMES = set(vars(types.ModuleType("any"))) | {"__file__"}

ALL_FUNCTIONS = [(module, name) for module, names in FUNCTIONS.items() for name in names]
FUNCTION_IDS = [name for _, name in ALL_FUNCTIONS]


def test_the_modules_are_the_registrys():
    assert [module.__name__ for module in IMPORTED] == list(MODULES)


@pytest.mark.parametrize("module", IMPORTED, ids=lambda module: module.__name__.rpartition(".")[2])
def test_exec_binds_exactly_the_module_names(module):
    expected = IMPORT_SYSTEM_NAMES | {"__builtins__", "__test__"} | IMPORTED[module].keys() | set(FUNCTIONS[module])
    assert set(vars(module)) == expected
    assert module.__builtins__ is builtins
    assert type(module.__test__) is dict and module.__test__ == {}
    assert module.__doc__ is None
    assert not hasattr(module, "__path__")
    assert module.__package__ == module.__name__.rpartition(".")[0]
    for name, value in IMPORTED[module].items():
        assert getattr(module, name) is value, name


@pytest.mark.parametrize(("module", "name"), ALL_FUNCTIONS, ids=FUNCTION_IDS)
def test_functions_are_plain_builtin_functions(module, name):
    function = getattr(module, name)
    assert type(function) is types.BuiltinFunctionType
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == module.__name__
    assert function.__doc__ is None
    assert function.__self__ is None
    assert function.__text_signature__ is None


def test_function_stored_on_a_class_gets_no_instance_argument():
    class Holder:
        sort = multicore._sorted_int_map

    assert Holder().sort({2: "b", 1: "a"}) == {1: "a", 2: "b"}
    assert Holder.sort is multicore._sorted_int_map
