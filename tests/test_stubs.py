"""The type stubs beside the modules: they match the runtime (stubtest, and the
parameter names and order, which stubtest cannot read off built-in
functions), the examples (examples/dual_core.py and the README's, which also
prints what the README says) type-check under mypy --strict and pyright, and
misuse that the modules would reject at run time is rejected by both."""

import ast
import importlib
import inspect
import json
import os
import re
import shutil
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


# A bare generic name means the host's core ids, int.
BARE = """
from typing import TYPE_CHECKING
if TYPE_CHECKING:
    from tessilon.analysis.multicore import BuildModel, MulticoreSummary

def cores(summary: MulticoreSummary) -> list[int]:
    assert_type(summary["cores"], list[int])
    return summary["cores"]

def assignments(model: BuildModel) -> dict[str, int]:
    return dict(model.core_assignments.items())

summary = build_multicore_summary(model)
if summary is not None:
    assert_type(summary, MulticoreSummary)
    assert_type(summary["section_bytes_by_core"], dict[int, int])
"""

# The stub-only names used where the code runs: the import fails at run time.
# A checker can be told no more than that they are type-check-only, which
# pyright enforces for uses in expressions (mypy does not).
RUN_TIME_USE = """
from tessilon.analysis.multicore import MulticoreSummary
print(MulticoreSummary)
"""


def readme_example():
    """The README's example and the output it says the example prints."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Example\n"):]
    code, printed = re.findall(r"^```(?:python|text)\n(.*?)^```$", section, re.M | re.S)[:2]
    return code, printed


def test_readme_example_prints_what_the_readme_says(tmp_path):
    code, printed = readme_example()
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == printed
    assert (tmp_path / "out" / "memory.csv").read_bytes().count(b"\r\n") == 2


@pytest.fixture(scope="module")
def check_files(tmp_path_factory):
    """The examples, the typed uses, one file per rejected use: name to path."""
    where = tmp_path_factory.mktemp("checked")
    files = {"example": ROOT / "examples" / "dual_core.py", "README example": where / "readme_example.py"}
    files["README example"].write_text(readme_example()[0])
    sources = {"precise": PRECISE, "bare": BARE, "run-time use": RUN_TIME_USE}
    sources.update((name, code + "\n") for name, (code, _) in NOT_ACCEPTED.items())
    for index, (name, code) in enumerate(sources.items()):
        files[name] = where / f"case_{index}.py"
        files[name].write_text(PRELUDE + textwrap.dedent(code))
    return where, files


@pytest.fixture(scope="module")
def mypy_errors(check_files):
    """mypy --strict over all the files in one run: name to its error codes."""
    where, files = check_files
    proc = mypy("--strict", *files.values(), cwd=where)
    # mypy names the files as given, relative to its working folder where it can.
    shown = {name: str(path.relative_to(where)) if path.is_relative_to(where) else str(path)
             for name, path in files.items()}
    errors = {name: re.findall(rf"^{re.escape(shown[name])}:\d+: error: .*\[([\w-]+)\]$", proc.stdout, re.M)
              for name in files}
    return proc.stdout, errors


@pytest.fixture(scope="module")
def pyright_errors(check_files):
    """pyright, in its default mode, over all the files in one run: name to the
    rules its errors break."""
    executable = os.environ.get("TESSILON_PYRIGHT") or shutil.which("pyright")
    if not executable:
        pytest.skip("no pyright (./dev test installs it with npm)")
    where, files = check_files
    proc = subprocess.run([executable, "--outputjson", "--pythonpath", sys.executable, *files.values()],
                          cwd=where, capture_output=True, text=True)
    report = json.loads(proc.stdout)
    by_path = {str(path.resolve()): name for name, path in files.items()}
    errors = {name: [] for name in files}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            errors[by_path[str(Path(diagnostic["file"]).resolve())]].append(diagnostic.get("rule", "?"))
    return proc.stdout, errors


@pytest.fixture(params=["mypy", "pyright"])
def checker_errors(request):
    return request.getfixturevalue(f"{request.param}_errors")


@pytest.mark.parametrize("name", ["example", "README example", "precise", "bare"])
def test_typed_uses_check_strictly(checker_errors, name):
    output, errors = checker_errors
    assert errors[name] == [], output


@pytest.mark.parametrize("case", NOT_ACCEPTED)
def test_misuse_is_a_type_error(mypy_errors, pyright_errors, case):
    output, errors = mypy_errors
    assert errors[case] == [NOT_ACCEPTED[case][1]], output
    output, errors = pyright_errors
    assert errors[case], output


def test_pyright_rejects_stub_only_names_where_the_code_runs(mypy_errors, pyright_errors):
    output, errors = pyright_errors
    assert errors["run-time use"] == ["reportGeneralTypeIssues"], output
    # mypy lets it pass, and the import itself passes both: what the README says.
    output, errors = mypy_errors
    assert errors["run-time use"] == [], output


@pytest.mark.parametrize("module_name, function", stub_functions())
def test_signatures_are_in_the_stubs_only(module_name, function):
    fn = getattr(importlib.import_module(module_name), function)
    with pytest.raises(ValueError, match="no signature found for builtin"):
        inspect.signature(fn)
    assert stub_parameters(module_name)[function]
