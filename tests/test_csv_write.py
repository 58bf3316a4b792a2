"""write_csv_report: the report's CSV text in a file, and what a failure leaves behind."""

from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import sample_report
from support import Boom, Fake, native_entries, reference, reference_entries, run_python
from tessilon.domain import AnalysisReport, MemoryRegionCategory, RegionUsage, ReportMetadata
from tessilon.outputs import rowcaster

REFERENCE = reference("tessilon.outputs.rowcaster")
OLD = b"old report\r\nthat must survive\r\n" * 4


def reference_failure(run):
    """The traceback entries of `run(REFERENCE)`, which must raise."""
    with pytest.raises(Exception) as info:
        run(REFERENCE)
    return reference_entries(info.value)


def surrogate_report(where):
    """The example report with a lone surrogate, which UTF-8 cannot encode, in one of its texts."""
    report = sample_report.example_report()
    if where == "region name":
        report.regions[1].name = "SR\udc80AM"
    elif where == "banner":
        report.metadata.tool_version = "\ud800"
    elif where == "surrogate run":
        report.issues[0].title = "a\ud800\udfffb"
    elif where == "beside astral text":
        report.issues[0].description = "\U0001f600 \udfff"
    elif where == "past the first write chunk":
        report.regions = report.regions * 2000 + [RegionUsage("\udc80", 1, MemoryRegionCategory.RAM)]
    return report


@pytest.fixture
def calls(monkeypatch):
    """Replaces the module's helpers with recorders; returns the shared log."""
    log = []

    def ensure_parent_dir(*args, **kwargs):
        log.append(("ensure_parent_dir", args, kwargs))
        return "ignored"

    def render_csv_report(*args, **kwargs):
        log.append(("render_csv_report", args, kwargs))
        return "TEXT"

    for module in (rowcaster, REFERENCE):
        monkeypatch.setattr(module, "ensure_parent_dir", ensure_parent_dir)
        monkeypatch.setattr(module, "render_csv_report", render_csv_report)
    return log


def recording_path(log, result=7):
    def write_text(*args, **kwargs):
        log.append(("write_text", args, kwargs, list(kwargs)))
        return result

    return Fake(log, "path", write_text=write_text)


# ---------------------------------------------------------------------------
# Calls


@pytest.mark.parametrize("module", [rowcaster, REFERENCE], ids=["native", "reference"])
def test_makes_the_directory_then_renders_then_writes_text(calls, module):
    path = recording_path(calls, result=123)
    report = object()
    assert module.write_csv_report(path, report) is None
    assert calls == [
        ("ensure_parent_dir", (path,), {}),
        ("render_csv_report", (report,), {}),
        "path.write_text",
        ("write_text", ("TEXT",), {"encoding": "utf-8", "newline": ""}, ["encoding", "newline"]),
    ]


@pytest.mark.parametrize(
    "form",
    [
        lambda p, r: rowcaster.write_csv_report(p, r),
        lambda p, r: rowcaster.write_csv_report(p, report=r),
        lambda p, r: rowcaster.write_csv_report(path=p, report=r),
        lambda p, r: rowcaster.write_csv_report(report=r, path=p),
    ],
    ids=["positional", "report_keyword", "path_then_report", "report_then_path"],
)
def test_call_forms_bind_path_and_report(tmp_path, form):
    target = tmp_path / "report.csv"
    assert form(target, sample_report.example_report()) is None
    assert target.read_bytes() == sample_report.EXAMPLE_TEXT.encode("utf-8")


def test_file_holds_the_utf8_of_the_rendered_text_with_its_line_ends(tmp_path):
    report = sample_report.example_report()
    report.issues[0].title = "Größe\nüber 40 %"
    target = tmp_path / "a" / "b" / "report.csv"
    rowcaster.write_csv_report(target, report)
    data = target.read_bytes()
    assert data == rowcaster.render_csv_report(report).encode("utf-8")
    assert data.startswith("# Tessilon CSV export \u2014 version=".encode("utf-8"))
    assert data.count(b"\r\n") == 7 and data.count(b"\n") == 9 and b"\r\r" not in data
    assert b'"Gr\xc3\xb6\xc3\x9fe\n\xc3\xbcber 40 %"' in data


def test_existing_file_is_replaced_completely(tmp_path):
    target = tmp_path / "report.csv"
    target.write_bytes(OLD * 100)
    rowcaster.write_csv_report(target, AnalysisReport(ReportMetadata("1", 2, "3")))
    assert target.read_text(encoding="utf-8", newline="") == rowcaster.render_csv_report(
        AnalysisReport(ReportMetadata("1", 2, "3"))
    )


# ---------------------------------------------------------------------------
# Failures


def test_text_path_is_not_converted_and_fails_after_rendering(tmp_path, monkeypatch):
    rendered = []
    render = rowcaster.render_csv_report
    monkeypatch.setattr(rowcaster, "render_csv_report", lambda report: rendered.append(report) or render(report))
    target = tmp_path / "new" / "report.csv"
    report = sample_report.example_report()
    with pytest.raises(AttributeError, match="'str' object has no attribute 'write_text'") as info:
        rowcaster.write_csv_report(str(target), report)
    assert rendered == [report]
    assert target.parent.is_dir() and not target.exists()
    assert native_entries(info.value) == reference_failure(lambda module: module.write_csv_report(str(target), report))


def test_report_that_fails_to_render_leaves_the_old_file(tmp_path):
    target = tmp_path / "report.csv"
    target.write_bytes(OLD)
    unrenderable = AnalysisReport(ReportMetadata("1", 2, "3"), regions=None)
    with pytest.raises(TypeError) as info:
        rowcaster.write_csv_report(target, unrenderable)
    assert target.read_bytes() == OLD
    assert native_entries(info.value) == reference_failure(lambda module: module.write_csv_report(target, unrenderable))
    assert len(native_entries(info.value)) == 2


def test_failing_ensure_parent_dir_renders_nothing(calls, monkeypatch):
    def ensure_parent_dir(path):
        calls.append("ensure_parent_dir")
        raise Boom()

    monkeypatch.setattr(rowcaster, "ensure_parent_dir", ensure_parent_dir)
    monkeypatch.setattr(REFERENCE, "ensure_parent_dir", ensure_parent_dir)
    with pytest.raises(Boom) as info:
        rowcaster.write_csv_report(recording_path(calls), object())
    assert calls == ["ensure_parent_dir"]
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(recording_path(calls), object()))


def test_directory_that_cannot_be_made_fails_in_ensure_parent_dir(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    target = tmp_path / "file" / "report.csv"
    with pytest.raises(OSError) as info:
        rowcaster.write_csv_report(target, sample_report.example_report())
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(target, sample_report.example_report()))


@pytest.mark.parametrize("name", ["ensure_parent_dir", "render_csv_report"])
def test_helper_missing_from_the_module_raises_name_error(calls, monkeypatch, name):
    monkeypatch.delattr(rowcaster, name)
    monkeypatch.delattr(REFERENCE, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        rowcaster.write_csv_report(recording_path(calls), object())
    assert "path.write_text" not in calls
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(recording_path(calls), object()))


def test_write_text_failure_passes_through_at_line_80(calls):
    def write_text(*args, **kwargs):
        raise Boom()

    with pytest.raises(Boom) as info:
        rowcaster.write_csv_report(Fake(calls, "path", write_text=write_text), object())
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(Fake(calls, "path", write_text=write_text), object()))


# ---------------------------------------------------------------------------
# Text that UTF-8 cannot encode: the old file survives

SURROGATES = ["region name", "banner", "surrogate run", "beside astral text", "past the first write chunk"]


@pytest.mark.parametrize("where", SURROGATES)
def test_unencodable_report_raises_as_write_text_would_and_keeps_the_old_file(tmp_path, where):
    report = surrogate_report(where)
    with pytest.raises(UnicodeEncodeError) as expected:
        (tmp_path / "probe.csv").write_text(rowcaster.render_csv_report(report), encoding="utf-8", newline="")

    target = tmp_path / "report.csv"
    target.write_bytes(OLD)
    with pytest.raises(UnicodeEncodeError) as info:
        rowcaster.write_csv_report(target, report)
    assert str(info.value) == str(expected.value)
    assert info.value.args == expected.value.args
    assert target.read_bytes() == OLD
    # Path.write_text empties the file before it fails: the reference gets a file of its own.
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(tmp_path / "reference.csv", report))


def test_write_text_is_looked_up_first_but_never_called_with_unencodable_text(calls, monkeypatch, tmp_path):
    for module in (rowcaster, REFERENCE):
        monkeypatch.setattr(module, "render_csv_report", lambda report: "ok \udc80")
    with pytest.raises(UnicodeEncodeError) as info:
        rowcaster.write_csv_report(recording_path(calls), object())
    assert calls[1:] == ["path.write_text"]
    # The reference leaves the encoding to write_text: it fails so with a real path only.
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(tmp_path / "reference.csv", object()))


@pytest.mark.parametrize("where", ["banner", "past the first write chunk"])
def test_text_path_with_unencodable_report_fails_on_the_missing_method(tmp_path, where):
    target = tmp_path / "report.csv"
    target.write_bytes(OLD)
    with pytest.raises(AttributeError, match="'str' object has no attribute 'write_text'") as info:
        rowcaster.write_csv_report(str(target), surrogate_report(where))
    assert target.read_bytes() == OLD
    assert native_entries(info.value) == reference_failure(
        lambda module: module.write_csv_report(str(target), surrogate_report(where)))


class NotText:
    """A rendered result that is no str: handed to write_text as it is."""


@pytest.mark.parametrize("result", [NotText(), b"\xff\xfe", 5])
def test_rendered_result_that_is_no_str_is_written_unchecked(calls, monkeypatch, result):
    monkeypatch.setattr(rowcaster, "render_csv_report", lambda report: result)
    rowcaster.write_csv_report(recording_path(calls), object())
    assert calls[-1] == ("write_text", (result,), {"encoding": "utf-8", "newline": ""}, ["encoding", "newline"])
    assert calls[-1][1][0] is result


# ---------------------------------------------------------------------------
# Failing writes leave the interpreter sound

# Each round fails once at every step of the writer; nothing it made or was
# given may be kept.
FAILING_WRITES_SCRIPT = """
import gc, sys, tempfile, tracemalloc
from pathlib import Path
from tessilon.outputs import rowcaster
from tessilon.domain import AnalysisReport, MemoryRegionCategory, RegionUsage, ReportMetadata

class Boom(Exception):
    pass

class NoDir:
    def __fspath__(self): raise Boom()

class BadWrite:
    def write_text(self, *args, **kwargs): raise Boom()

good = AnalysisReport(ReportMetadata("v", 1, "t"))
bad_text = AnalysisReport(ReportMetadata("\\udc80", 1, "t"))
bad_report = AnalysisReport(ReportMetadata("v", 1, "t"), regions=None)
target = Path(tempfile.mkdtemp()) / "report.csv"
calls = [(NoDir(), good), (target, bad_report), (str(target), good), (BadWrite(), good), (target, bad_text)]

def one_round():
    for path, report in calls:
        try:
            rowcaster.write_csv_report(path, report)
        except (Boom, TypeError, AttributeError, UnicodeEncodeError):
            pass
        else:
            raise AssertionError("wrote through a failing step")
    rowcaster.write_csv_report(target, good)

tracemalloc.start()
for _ in range(400):
    one_round()
gc.collect()
memory, refs = tracemalloc.get_traced_memory()[0], [sys.getrefcount(o) for c in calls for o in c]
for _ in range(400):
    one_round()
gc.collect()
grown = tracemalloc.get_traced_memory()[0] - memory
assert [sys.getrefcount(o) for c in calls for o in c] == refs, "a reference to an argument was kept"
assert grown < 32 * 1024, f"{grown} bytes kept over 2400 calls"
print(ascii(target.read_bytes()))
"""


def test_failing_writes_keep_nothing():
    proc = run_python(FAILING_WRITES_SCRIPT, env={"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"})
    expected = rowcaster.render_csv_report(AnalysisReport(ReportMetadata("v", 1, "t"))).encode("utf-8")
    assert proc.stdout == ascii(expected) + "\n"


# ---------------------------------------------------------------------------
# The encodability check against the UTF-8 encoder itself

# Lone surrogates anywhere in texts of one, two and four bytes per character,
# short and long enough to span several of the blocks the check scans.
pieces = st.sampled_from(["a", "\u00e9", "\u2014", "\U0001f600", "\ud800", "\udbff", "\udc00", "\udfff", "\ud7ff", "\ue000"])
long_texts = st.builds(lambda head, n, tail: head + "x" * n + tail, st.text(pieces, max_size=5),
                       st.integers(0, 300), st.text(pieces, max_size=5))


@settings(max_examples=200, deadline=None)
@given(text=st.text(pieces, max_size=12) | long_texts)
def test_text_is_written_exactly_when_utf8_encodes_it(text):
    log = []
    try:
        text.encode("utf-8")
        expected = None
    except UnicodeEncodeError as exc:
        expected = exc.args
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(rowcaster, "ensure_parent_dir", lambda path: None)
        patch.setattr(rowcaster, "render_csv_report", lambda report: text)
        try:
            rowcaster.write_csv_report(recording_path(log), None)
            raised = None
        except UnicodeEncodeError as exc:
            raised = exc.args
    assert raised == expected
    written = [entry[1] for entry in log if entry != "path.write_text"]
    assert written == ([] if expected else [(text,)])
