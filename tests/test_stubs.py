"""The type stubs beside the modules: they match the runtime (stubtest, and the
parameter names and order, which stubtest cannot read off built-in
functions), the example type-checks under mypy --strict, and misuse that the
modules would reject at run time is rejected by the type checker."""

import ast
import importlib
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from sample_report import example_report

from tessilon.toolchains.base import NormalizedBuildModel

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["tessilon.analysis.multicore", "tessilon.outputs.rowcaster"]

pytest.importorskip("mypy")


def mypy(*args, cwd):
    # From an empty folder, so the checkout's own src/ cannot shadow what is installed.
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", cwd / ".mypy_cache", *args],
                          cwd=cwd, capture_output=True, text=True)


def stub_parameters(module_name):
    """Function name to its parameter names, as the installed stub declares them."""
    module = importlib.import_module(module_name)
    stub = Path(module.__file__).parent / (module_name.rpartition(".")[2] + ".pyi")
    tree = ast.parse(stub.read_text())
    return {node.name: [a.arg for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs]
            for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stubtest_finds_no_difference(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "/dev/null", *MODULES],
                          cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_declares_every_function_of_the_module(module_name):
    module = importlib.import_module(module_name)
    runtime = {name for name, value in vars(module).items() if isinstance(value, types.BuiltinFunctionType)}
    assert set(stub_parameters(module_name)) == runtime


def sample_arguments(tmp_path):
    """For each function, valid values of its parameters, by the runtime's parameter names."""
    report = example_report()
    return {
        "build_multicore_summary": {"model": NormalizedBuildModel(core_assignments={"a": 0})},
        "_section_core_id": {"section_name": "core1", "execution_region": "", "load_region": None,
                             "region_to_core": None},
        "_symbol_core_id": {"section_name": "", "object_file": None, "symbol_name": "cpu0_x",
                            "section_to_core": None},
        "_sorted_int_map": {"values": {1: "b", 0: "a"}},
        "render_csv_report": {"report": report},
        "write_csv_report": {"path": tmp_path / "r.csv", "report": report},
    }


def stub_functions():
    return [(m, f) for m in MODULES for f in stub_parameters(m)]


@pytest.mark.parametrize("module_name, function", stub_functions())
def test_stub_parameters_are_the_runtime_names_in_the_runtime_order(tmp_path, module_name, function):
    fn = getattr(importlib.import_module(module_name), function)
    names = stub_parameters(module_name)[function]
    values = [sample_arguments(tmp_path)[function][name] for name in names]
    expected = fn(*values)
    # Any positional prefix with the rest by keyword: a name out of place
    # collides with a positional argument, an unknown one is refused.
    for split in range(len(names) + 1):
        assert fn(*values[:split], **dict(zip(names[split:], values[split:]))) == expected
    with pytest.raises(TypeError, match=re.escape(f"{function}() got an unexpected keyword argument 'extra'")):
        fn(*values, extra=1)


NOT_ACCEPTED = {
    # A plain str has no write_text: the writer fails at run time with AttributeError.
    "str path": ("write_csv_report('out.csv', report)", "arg-type"),
    # Fewer than two cores give None.
    "summary used unchecked": ("build_multicore_summary(model)['cores']", "index"),
    "unknown summary key": ("s = build_multicore_summary(model)\nassert s\ns['core']", "typeddict-item"),
    "not an inference label": ("s = build_multicore_summary(model)\nassert s\n"
                               "label: Literal['region_name'] = s['inference_sources'][0]", "assignment"),
    "model without members": ("build_multicore_summary(object())", "arg-type"),
    "report without members": ("render_csv_report(model)", "arg-type"),
}

PRELUDE = """
from pathlib import Path
from typing import Literal, assert_type
from tessilon.analysis.multicore import build_multicore_summary
from tessilon.domain import AnalysisReport, ReportMetadata
from tessilon.outputs.rowcaster import render_csv_report, write_csv_report
from tessilon.toolchains.base import NormalizedBuildModel

model = NormalizedBuildModel()
report = AnalysisReport(ReportMetadata("1", 1, "t"))
"""


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """mypy --strict over the example and one file per rejected use, in one run."""
    where = tmp_path_factory.mktemp("mypy")
    files = {"example": ROOT / "examples" / "dual_core.py", "precise": where / "precise.py"}
    files["precise"].write_text(PRELUDE + textwrap.dedent(PRECISE))
    for index, (name, (code, _)) in enumerate(NOT_ACCEPTED.items()):
        files[name] = where / f"misuse_{index}.py"
        files[name].write_text(PRELUDE + textwrap.dedent(code) + "\n")
    proc = mypy("--strict", *files.values(), cwd=where)
    # mypy names the files as given, relative to its working folder where it can.
    shown = {name: str(path.relative_to(where)) if path.is_relative_to(where) else str(path)
             for name, path in files.items()}
    errors = {name: re.findall(rf"^{re.escape(shown[name])}:\d+: error: .*\[([\w-]+)\]$", proc.stdout, re.M)
              for name in files}
    return proc, errors


# What the stubs promise the host's own objects give.
PRECISE = """
from tessilon.analysis.multicore import _sorted_int_map, _section_core_id
summary = build_multicore_summary(model)
assert_type(summary["cores"] if summary else [], list[int])
if summary is not None:
    assert_type(summary["region_to_core"], dict[str, int])
    assert_type(summary["flash_bytes_by_core"], dict[int, int])
    assert_type(summary["unassigned_symbols"], int)
    assert_type(summary["inference_sources"][0],
                Literal["execution-region", "load-region", "region-name", "section-name", "symbol-owner"])
assert_type(_sorted_int_map({2: "b"}), dict[int, str])
assert_type(_section_core_id("s", "a", None, {"a": 1}), int | None)
assert_type(render_csv_report(report), str)
assert_type(write_csv_report(Path("r.csv"), report), None)
"""


@pytest.mark.parametrize("name", ["example", "precise"])
def test_typed_uses_check_strictly(checked, name):
    proc, errors = checked
    assert errors[name] == [], proc.stdout


@pytest.mark.parametrize("case", NOT_ACCEPTED)
def test_misuse_is_a_type_error(checked, case):
    proc, errors = checked
    assert errors[case] == [NOT_ACCEPTED[case][1]], proc.stdout
