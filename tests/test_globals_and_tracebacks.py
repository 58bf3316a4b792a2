"""Module-level names looked up at each use, and the traceback entries of failures."""

import builtins
import traceback
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import tessilon.analysis.multicore as multicore
import tessilon.outputs.rowcaster as rowcaster
from support import BadBool, Boom, native_entries, reference, reference_entries
from tessilon.domain import AnalysisReport, ReportMetadata
from tessilon.domain.enums import MemoryRegionCategory
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section

REFERENCES = {multicore: reference("tessilon.analysis.multicore"), rowcaster: reference("tessilon.outputs.rowcaster")}

# Taken now, before any test rebinds or deletes them on the modules.
BUILD = multicore.build_multicore_summary
SECTION_CORE_ID = multicore._section_core_id
SYMBOL_CORE_ID = multicore._symbol_core_id
SORTED_INT_MAP = multicore._sorted_int_map
RENDER = rowcaster.render_csv_report
WRITE = rowcaster.write_csv_report


def two_core_model(*sections):
    return NormalizedBuildModel(
        memory_regions=[MemoryRegion("A", MemoryRegionCategory.FLASH)],
        sections=list(sections) or [Section("s", 4, execution_region="A")],
        core_assignments={"A": 0, "B": 1},
    )


REPORT = AnalysisReport(metadata=ReportMetadata("1.0", 2, "today"))
SUMMARY = BUILD(two_core_model())
CSV_TEXT = RENDER(REPORT)


def write_and_read(module, tmp_path):
    target = tmp_path / "out" / "report.csv"
    module.write_csv_report(target, REPORT)
    return target.read_text(encoding="utf-8", newline="")


@dataclass
class Use:
    """A module-level name, a call that needs it (of the module or of its
    reference, given as the first argument), and what that call gives."""

    module: Any
    call: Callable
    stand_in: Callable  # (used) -> a replacement that records into `used`
    result: Any
    used: list


def wrapping(real, used, note):
    def wrapper(*args):
        used.append(note)
        return real(*args)
    return wrapper


class Recording:
    """Attribute reads of `real`, recorded."""

    def __init__(self, real, used):
        self._real, self._used = real, used

    def __getattr__(self, name):
        self._used.append(name)
        return getattr(self._real, name)


USES = {
    "infer_core_from_text": Use(
        multicore, lambda m, tmp: m._section_core_id("x", None, None, {}),
        lambda used: lambda text: used.append(text) or 7, 7, ["x"]),
    "_section_core_id": Use(
        multicore, lambda m, tmp: m.build_multicore_summary(two_core_model()),
        lambda used: wrapping(SECTION_CORE_ID, used, "section"), SUMMARY, ["section"]),
    "_sorted_int_map": Use(
        multicore, lambda m, tmp: m.build_multicore_summary(two_core_model()),
        lambda used: wrapping(SORTED_INT_MAP, used, "map"), SUMMARY, ["map"] * 6),
    "MemoryRegionCategory": Use(
        multicore, lambda m, tmp: m.build_multicore_summary(two_core_model()),
        lambda used: Recording(MemoryRegionCategory, used), SUMMARY, ["FLASH"]),
    "ensure_parent_dir": Use(
        rowcaster, write_and_read,
        lambda used: wrapping(lambda path: path.parent.mkdir(), used, "ensure"), CSV_TEXT, ["ensure"]),
    "render_csv_report": Use(
        rowcaster, write_and_read,
        lambda used: lambda report: used.append("render") or "replaced\r\n", "replaced\r\n", ["render"]),
    "io": Use(
        rowcaster, lambda m, tmp: m.render_csv_report(REPORT),
        lambda used: Recording(__import__("io"), used), CSV_TEXT, ["StringIO"]),
    "csv": Use(
        rowcaster, lambda m, tmp: m.render_csv_report(REPORT),
        lambda used: Recording(__import__("csv"), used), CSV_TEXT, ["writer"]),
}


@pytest.mark.parametrize("name", USES)
def test_deleted_name_raises_name_error_at_its_step(monkeypatch, tmp_path, name):
    use = USES[name]
    monkeypatch.delattr(use.module, name)
    with pytest.raises(NameError) as caught:
        use.call(use.module, tmp_path)
    assert str(caught.value) == f"name '{name}' is not defined"
    monkeypatch.delattr(REFERENCES[use.module], name)
    with pytest.raises(NameError) as expected:
        use.call(REFERENCES[use.module], tmp_path / "reference")
    assert native_entries(caught.value) == reference_entries(expected.value)


@pytest.mark.parametrize("where", ["rebound on the module", "deleted, found on builtins"])
@pytest.mark.parametrize("name", USES)
def test_name_resolves_anew_at_next_call(monkeypatch, tmp_path, name, where):
    use = USES[name]
    used = []
    if where == "rebound on the module":
        monkeypatch.setattr(use.module, name, use.stand_in(used))
    else:
        monkeypatch.delattr(use.module, name)
        monkeypatch.setattr(builtins, name, use.stand_in(used), raising=False)
    assert use.call(use.module, tmp_path) == use.result
    assert used == use.used


def test_module_name_wins_over_builtin_of_same_name(monkeypatch):
    monkeypatch.setattr(builtins, "infer_core_from_text", lambda text: "builtin", raising=False)
    monkeypatch.setattr(multicore, "infer_core_from_text", lambda text: "module")
    assert SECTION_CORE_ID("x", None, None, {}) == "module"


def test_rebinding_during_a_call_takes_effect_at_the_next_use(monkeypatch):
    seen = []

    def by_object_file(text):
        seen.append(("first", text))
        multicore.infer_core_from_text = lambda text: seen.append(("second", text)) or 3
        return None

    monkeypatch.setattr(multicore, "infer_core_from_text", by_object_file)
    assert SYMBOL_CORE_ID("s", "obj.o", "sym", {}) == 3
    assert seen == [("first", "obj.o"), ("second", "sym")]


@pytest.mark.parametrize("object_file", [{2: "b", 1: "a"}, "obj.o"], ids=["answers", "fails"])
def test_inference_bound_to_an_own_function_behaves_as_in_the_reference(monkeypatch, object_file):
    outcomes = []
    for module, entries in ((multicore, native_entries), (REFERENCES[multicore], reference_entries)):
        monkeypatch.setattr(module, "infer_core_from_text", module._sorted_int_map)
        try:
            outcomes.append(module._symbol_core_id("s", object_file, "sym", {}))
        except AttributeError as exc:
            outcomes.append((str(exc), entries(exc)))
    assert outcomes[0] == outcomes[1]


def test_helper_deleted_during_the_loop_is_missed_at_the_next_section(monkeypatch):
    entries = []
    for module in (multicore, REFERENCES[multicore]):
        helper = module._section_core_id

        def once(*args, module=module, helper=helper):
            del module._section_core_id
            return helper(*args)

        monkeypatch.setattr(module, "_section_core_id", once)
        model = two_core_model(Section("s1", 1, execution_region="A"), Section("s2", 1, execution_region="A"))
        with pytest.raises(NameError, match="^name '_section_core_id' is not defined$") as caught:
            module.build_multicore_summary(model)
        entries.append(native_entries(caught.value) + reference_entries(caught.value))
    assert entries[0] == entries[1]
    assert [name for _, name, _ in entries[0]] == ["tessilon.analysis.multicore.build_multicore_summary"]


class MetadataRaises:
    def __init__(self, exc):
        self.exc = exc

    @property
    def metadata(self):
        raise self.exc


# A failure in a callee that a module function calls through the module:
# (call of the module or of its reference, the module, the callee's Python frame,
# the names of the native entries, outermost first).
NESTED = {
    "section core id in the builder": (
        lambda m, exc, tmp: m.build_multicore_summary(two_core_model(Section("s", 1, execution_region=BadBool(exc)))),
        multicore, "__bool__",
        ["tessilon.analysis.multicore.build_multicore_summary", "tessilon.analysis.multicore._section_core_id"],
    ),
    "renderer in the writer": (
        lambda m, exc, tmp: m.write_csv_report(tmp / "report.csv", MetadataRaises(exc)),
        rowcaster, "metadata",
        ["tessilon.outputs.rowcaster.write_csv_report", "tessilon.outputs.rowcaster.render_csv_report"],
    ),
}


@pytest.mark.parametrize("case", NESTED)
def test_nested_failure_shows_caller_entry_then_callee_entry(tmp_path, case):
    call, module, raising_frame, names = NESTED[case]
    raised = Boom("inner")
    with pytest.raises(Boom) as caught:
        call(module, raised, tmp_path)
    exc = caught.value
    assert exc is raised
    entries = native_entries(exc)
    assert [name for _, name, _ in entries] == names
    with pytest.raises(Boom) as expected:
        call(REFERENCES[module], Boom("inner"), tmp_path)
    assert entries == reference_entries(expected.value)

    frames = []
    tb = exc.__traceback__
    while tb.tb_frame.f_code.co_filename != entries[0][0]:  # this test's own frames
        tb = tb.tb_next
    while tb is not None:
        frames.append(tb)
        tb = tb.tb_next
    assert [tb.tb_frame.f_code.co_name for tb in frames] == [name for _, name, _ in entries] + [raising_frame]
    for tb, (filename, _, line) in zip(frames, entries):
        assert tb.tb_frame.f_code.co_filename == filename
        assert tb.tb_lineno == line
        assert tb.tb_frame.f_globals is vars(module)

    text = "".join(traceback.format_exception(exc))
    for filename, name, line in entries:
        assert f'File "{filename}", line {line}, in {name}\n' in text
    assert text.endswith("Boom: inner\n")
