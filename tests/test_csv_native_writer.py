"""The renderer's own CSV writer against the standard library's.

When `io.StringIO` and `csv.writer` are the standard library's own, the
renderer writes the rows itself; any other `io` or `csv` gets the general
path. Both must give the same text, the same conversions in the same order
and the same failures as the standard writer; the guard must see through
every stand-in.
"""

import builtins
import csv
import io
import math
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import sample_report
from support import LOG, Boom, outcome, reference, run_python
from tessilon.domain import AnalysisReport, Issue, ReportMetadata, SectionUsage, UsageSummary
from tessilon.outputs import rowcaster

RENDER = "tessilon.outputs.rowcaster.render_csv_report"
REFERENCE = reference("tessilon.outputs.rowcaster")
META = ReportMetadata("v", 1, "t")
BANNER = "# Tessilon CSV export \u2014 version=v schema=1 generated=t\n"

# The standard writer itself, whatever a test binds as csv.writer.
STD_WRITER = csv.writer


class Shown:
    """Not a str: the writer converts it with str(), which is logged."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        LOG.append(("str", self.text))
        return self.text

    def __repr__(self):
        return f"Shown({self.text!r})"


class Refuses:
    """str() raises, after logging."""

    def __str__(self):
        LOG.append("refused")
        raise Boom("no text")


class OwnStr(str):
    """A str subclass: written by its characters, its __str__ never runs."""

    def __str__(self):
        LOG.append("OwnStr.__str__")
        return "wrong"


class OwnFloat(float):
    def __repr__(self):
        return "repr-not-used"

    def __str__(self):
        LOG.append(("OwnFloat", float.__repr__(self)))
        return f"<{float.__repr__(self)}, own>"


class OwnInt(int):
    def __str__(self):
        LOG.append(("OwnInt", int(self)))
        return f"int {int.__repr__(self)}"


def wrapped_writer(buffer):
    """The standard writer, reached through a function of our own."""
    return STD_WRITER(buffer)


WRAPPED_CSV = types.SimpleNamespace(writer=wrapped_writer)


def stdlib_row(fields):
    buffer = io.StringIO()
    csv.writer(buffer).writerow(fields)
    return buffer.getvalue()


AWKWARD = list(' a,"\'\r\n\t\x00\u00e9\u2014\U0001f600\udc80\ud800')
texts = st.text(st.sampled_from(AWKWARD), max_size=8) | st.text(max_size=5)
# Longer than the native writer's byte buffer, quoted and not.
long_texts = st.builds(lambda piece, n: piece * n, st.sampled_from(["ab", 'a"b', "x,", "\u00e9 "]),
                       st.integers(1000, 2500))
field_values = st.one_of(
    st.none(), st.booleans(), texts, long_texts,
    st.integers(-(2**70), 2**70), st.integers(-(2**63) - 2, -(2**63) + 2), st.integers(2**63 - 2, 2**63 + 2),
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([-0.0, math.nan, -math.nan, 1e16, 1e-7]),
    st.builds(Shown, texts), st.just(Refuses()), st.builds(OwnStr, texts),
    st.builds(OwnFloat, st.floats()), st.builds(OwnInt, st.integers(-5, 2**65)),
)


def report_of(issues, sections):
    return AnalysisReport(
        META,
        sections=[SectionUsage(*fields) for fields in sections],
        issues=[Issue(i, types.SimpleNamespace(value=s), types.SimpleNamespace(value=c), t, d)
                for i, s, c, t, d in issues],
    )


def logged_outcome(render, report):
    """The outcome of `render(report)` and the conversions it logged."""
    LOG.clear()
    return outcome(render, report), list(LOG)


def general(report):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(rowcaster, "csv", WRAPPED_CSV)
        return rowcaster.render_csv_report(report)


@settings(max_examples=300, deadline=None)
@given(
    issues=st.lists(st.tuples(*[field_values] * 5), max_size=3),
    sections=st.lists(st.tuples(*[field_values] * 4), max_size=2),
)
def test_native_rows_match_the_standard_writer(issues, sections):
    report = report_of(issues, sections)
    native = logged_outcome(rowcaster.render_csv_report, report)
    assert native == logged_outcome(general, report)
    assert native == logged_outcome(REFERENCE.render_csv_report, report)


@pytest.mark.parametrize(
    "fields",
    [
        ["", "", "", "", ""],
        [" lead", "trail ", " ", "\t", "a b"],
        ["\r", "\n", "\r\n", ",", '"'],
        ["\x00", "a\x00,b", "\u00e9", "\U0001f600,", "\udc80"],
        [None, True, False, 0, -1],
        [2**63, -(2**63), 2**64, 10**30, 0.1],
        [math.nan, -math.nan, math.inf, -math.inf, -0.0],
        [1e16, 1e-7, 123456789.0, 5e-324, 1.7976931348623157e308],
        [OwnStr('q"'), OwnFloat(0.5), OwnInt(3), Shown("a,b"), Shown('"')],
        ['""', '"', 'a""b', "\r\r", "x" * 5000],
    ],
)
def test_issue_row_is_what_the_standard_writer_writes(fields):
    LOG.clear()
    text = rowcaster.render_csv_report(report_of([fields], []))
    native_log = list(LOG)
    LOG.clear()
    assert text.endswith("\r\n" + stdlib_row(["issue", *fields]))
    assert native_log == LOG


@pytest.mark.parametrize("position", range(5))
def test_failing_conversion_inside_the_row_stops_at_the_row_line(position):
    fields = [Shown(f"f{i}") for i in range(5)]
    fields[position] = Refuses()
    native = logged_outcome(rowcaster.render_csv_report, report_of([fields], []))
    assert native[0][:3] == ("raised", Boom, "no text") and [name for _, name, _ in native[0][3]] == [RENDER]
    assert native[1] == [("str", f"f{i}") for i in range(position)] + ["refused"]
    assert native == logged_outcome(REFERENCE.render_csv_report, report_of([fields], []))


@pytest.mark.parametrize(
    "utilization",
    [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 0.4375, 0.0000005, 0.0000015, 0.0000025, 1e300, 5e-324,
     -1e-7, 123456.1234565, 2.0**53],
)
def test_fixed_point_of_a_float_is_what_format_gives(utilization):
    report = sample_report.example_report()
    report.summary = UsageSummary({"FLASH": utilization})
    assert f"region,FLASH,512,{format(utilization, '.6f')},flash," in rowcaster.render_csv_report(report)


@settings(max_examples=300, deadline=None)
@given(utilization=st.floats() | st.builds(OwnFloat, st.floats()))
def test_fixed_point_matches_format_for_any_float(utilization):
    report = sample_report.example_report()
    report.summary = UsageSummary({"FLASH": utilization})
    assert rowcaster.render_csv_report(report) == REFERENCE.render_csv_report(report)


# ---------------------------------------------------------------------------
# Which io and csv the renderer uses


class RecordingStringIO(io.StringIO):
    """A StringIO of our own: its writes show that the general path ran."""

    writes = []

    def write(self, text):
        RecordingStringIO.writes.append(text)
        return super().write(text)


class Seen:
    """Wraps csv.writer and records the buffers it is given."""

    def __init__(self):
        self.buffers = []

    def __call__(self, buffer):
        self.buffers.append((type(buffer), buffer.getvalue()))
        return STD_WRITER(buffer)


def bind_csv(patch, writer):
    patch.setattr(rowcaster, "csv", types.SimpleNamespace(writer=writer))


def patch_csv_module(patch, writer):
    patch.setattr(csv, "writer", writer)


def csv_in_builtins(patch, writer):
    patch.delattr(rowcaster, "csv")
    patch.setattr(builtins, "csv", types.SimpleNamespace(writer=writer), raising=False)


@pytest.mark.parametrize("install", [bind_csv, patch_csv_module, csv_in_builtins])
def test_any_other_csv_writer_is_called_with_a_standard_buffer_holding_the_banner(monkeypatch, install):
    seen = Seen()
    install(monkeypatch, seen)
    report = sample_report.example_report()
    assert rowcaster.render_csv_report(report) == sample_report.EXAMPLE_TEXT
    assert seen.buffers == [(io.StringIO, sample_report.EXAMPLE_TEXT.split("\n", 1)[0] + "\n")]


def bind_io(patch):
    patch.setattr(rowcaster, "io", types.SimpleNamespace(StringIO=RecordingStringIO))


def patch_io_module(patch):
    patch.setattr(io, "StringIO", RecordingStringIO)


def io_in_builtins(patch):
    patch.delattr(rowcaster, "io")
    patch.setattr(builtins, "io", types.SimpleNamespace(StringIO=RecordingStringIO), raising=False)


@pytest.mark.parametrize("install", [bind_io, patch_io_module, io_in_builtins])
def test_any_other_string_io_gets_every_write(monkeypatch, install):
    RecordingStringIO.writes = []
    install(monkeypatch)
    report = sample_report.example_report()
    assert rowcaster.render_csv_report(report) == sample_report.EXAMPLE_TEXT
    assert "".join(RecordingStringIO.writes) == sample_report.EXAMPLE_TEXT
    assert len(RecordingStringIO.writes) == 8


def test_standard_objects_bound_elsewhere_still_render_the_same(monkeypatch):
    monkeypatch.setattr(rowcaster, "csv", types.SimpleNamespace(writer=csv.writer))
    monkeypatch.setattr(rowcaster, "io", types.SimpleNamespace(StringIO=io.StringIO))
    assert rowcaster.render_csv_report(sample_report.example_report()) == sample_report.EXAMPLE_TEXT


class Rebinds:
    """A banner value whose formatting rebinds one of the module's names."""

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __format__(self, how):
        setattr(rowcaster, self.name, self.value)
        return "v"


def test_csv_rebound_while_rendering_is_used_by_that_same_render(monkeypatch):
    monkeypatch.setattr(rowcaster, "csv", csv)
    seen = Seen()
    report = AnalysisReport(ReportMetadata(Rebinds("csv", types.SimpleNamespace(writer=seen)), 1, "t"))
    assert rowcaster.render_csv_report(report) == BANNER + sample_report.HEADER_TEXT
    assert seen.buffers == [(io.StringIO, BANNER)]


def test_io_rebound_while_rendering_is_used_from_the_next_render(monkeypatch):
    monkeypatch.setattr(rowcaster, "io", io)
    RecordingStringIO.writes = []
    report = AnalysisReport(ReportMetadata(Rebinds("io", types.SimpleNamespace(StringIO=RecordingStringIO)), 1, "t"))
    assert rowcaster.render_csv_report(report) == BANNER + sample_report.HEADER_TEXT
    assert RecordingStringIO.writes == []
    assert rowcaster.render_csv_report(AnalysisReport(META)) == BANNER + sample_report.HEADER_TEXT
    assert RecordingStringIO.writes == [BANNER, sample_report.HEADER_TEXT]


# Stand-ins for csv or io placed in sys.modules before the first import are
# what exec takes note of; none of them may turn the renderer's own writer on.
STAND_IN_SCRIPT = """
import sys, types, _csv, io as real_io
import csv as real_csv
kind = KIND
if kind == "csv with the C reader as writer":
    fake = types.ModuleType("csv")
    fake.writer = _csv.reader
    sys.modules["csv"] = fake
elif kind == "csv with a Python writer":
    fake = types.ModuleType("csv")
    fake.writer = lambda buffer: print("python writer") or real_csv.writer(buffer)
    sys.modules["csv"] = fake
elif kind == "io with a class that takes the C name":
    class StringIO(real_io.StringIO):
        def write(self, text):
            print("python write")
            return super().write(text)
    StringIO.__name__ = "_io.StringIO"
    StringIO.__module__ = "_io"
    fake = types.ModuleType("io")
    fake.__dict__.update({k: v for k, v in vars(real_io).items() if not k.startswith("__")})
    fake.StringIO = StringIO
    sys.modules["io"] = fake
from tessilon.domain import AnalysisReport, ReportMetadata
from tessilon.outputs import rowcaster
try:
    print(ascii(rowcaster.render_csv_report(AnalysisReport(ReportMetadata("v", 1, "t")))))
except Exception as exc:
    print(type(exc).__name__, exc)
"""

GOOD_TEXT = ascii(BANNER + "kind,name,metric_1,metric_2,metric_3,notes\r\n")


@pytest.mark.parametrize(
    "kind, output",
    [
        ("csv with the C reader as writer", ["AttributeError '_csv.reader' object has no attribute 'writerow'"]),
        ("csv with a Python writer", ["python writer", GOOD_TEXT]),
        ("io with a class that takes the C name", ["python write", "python write", GOOD_TEXT]),
    ],
)
def test_stand_in_modules_at_first_import_take_the_general_path(kind, output):
    proc = run_python(STAND_IN_SCRIPT.replace("KIND", repr(kind)))
    assert proc.stdout.splitlines() == output
