"""render_csv_report: the text of the CSV report, the reads it makes, its failures."""

import builtins
import decimal
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import sample_report
from support import BadBool, Boom, Fake, Raise, outcome, reference, run_python
from tessilon.domain import AnalysisReport, MemoryRegionCategory, ReportMetadata, UsageSummary
from tessilon.outputs import rowcaster

RENDER = "tessilon.outputs.rowcaster.render_csv_report"
REFERENCE = reference("tessilon.outputs.rowcaster")
BANNER = "# Tessilon CSV export \u2014 version=0.9.2 schema=3 generated=2025-01-31T08:15:00Z\n"
HEADER = "kind,name,metric_1,metric_2,metric_3,notes\r\n"

# In a change table: drop the attribute, so reading it raises AttributeError.
MISSING = object()


class Fakes:
    """Makes Fakes that share one log, with some attributes changed by "label.name" key."""

    def __init__(self, log, changes=None):
        self.log = log
        self.changes = dict(changes or {})

    def __call__(self, label, **attrs):
        for key, value in self.changes.items():
            owner, name = key.split(".")
            if owner == label:
                if value is MISSING:
                    attrs.pop(name, None)
                else:
                    attrs[name] = value
        return Fake(self.log, label, **attrs)


def fake_report(log, changes=None):
    """The example report as Fakes; `utilization.get` logs its calls as well."""
    make = Fakes(log, changes)
    by_name = {"FLASH": 0.4375}

    def get(name, default):
        log.append(f"get({name!r}, {default!r})")
        return by_name.get(name, default)

    return make(
        "report",
        metadata=make("metadata", tool_version="0.9.2", schema_version=3, analysis_timestamp="2025-01-31T08:15:00Z"),
        regions=[
            make("region0", name="FLASH", size=512, category=make("region0_category", value="flash")),
            make("region1", name="SRAM", size=None, category=make("region1_category", value="ram")),
        ],
        summary=make("summary", utilization_by_region=make("utilization", get=get)),
        sections=[
            make("section0", name=".text", size=384, execution_region="FLASH", load_region=None),
            make("section1", name=".bss", size=None, execution_region="SRAM", load_region=""),
        ],
        components=[make("component0", name="drivers", total_flash=120, total_ram=16, symbols=["a", "b", "c", "d"])],
        issues=[
            make(
                "issue0",
                id="MEM-001",
                severity=make("issue0_severity", value="warning"),
                category=make("issue0_category", value="flash"),
                title="Flash above threshold",
                description="Usage is 43.75%, limit 40%",
            )
        ],
    )


# Every read fake_report() sees while it is rendered, in order.
EXAMPLE_READS = [
    "report.metadata", "metadata.tool_version",
    "report.metadata", "metadata.schema_version",
    "report.metadata", "metadata.analysis_timestamp",
    "report.regions",
    "report.summary", "summary.utilization_by_region", "utilization.get", "region0.name", "get('FLASH', 0.0)",
    "region0.name", "region0.size", "region0.category", "region0_category.value",
    "report.summary", "summary.utilization_by_region", "utilization.get", "region1.name", "get('SRAM', 0.0)",
    "region1.name", "region1.size", "region1.category", "region1_category.value",
    "report.sections",
    "section0.name", "section0.size", "section0.execution_region", "section0.load_region",
    "section1.name", "section1.size", "section1.execution_region", "section1.load_region",
    "report.components",
    "component0.name", "component0.total_flash", "component0.total_ram", "component0.symbols",
    "report.issues",
    "issue0.id", "issue0.severity", "issue0_severity.value", "issue0.category", "issue0_category.value",
    "issue0.title", "issue0.description",
]


def report_with(**members):
    """The example report with some of its members replaced."""
    report = sample_report.example_report()
    for name, value in members.items():
        setattr(report, name, value)
    return report


def rows_of(text):
    """The CSV rows of a rendered text, without its banner and header."""
    _, rest = text.split("\n", 1)
    assert rest.startswith(HEADER)
    return rest[len(HEADER):]


def fails_alike(error, run):
    """Runs `run(module, monkeypatch)` for the native module and for its reference,
    each with inputs of its own: both raise `error`, with the same message and
    the same traceback entries, one of render_csv_report."""
    native, ref = (outcome(run, module, pytest.MonkeyPatch()) for module in (rowcaster, REFERENCE))
    assert native[0] == "raised" and issubclass(native[1], error)
    assert [name for _, name, _ in native[3]] == [RENDER]
    assert native == ref


class BadStr:
    """True and hashable, but refuses str()."""

    def __str__(self):
        raise Boom()


def raiser(*args, **kwargs):
    raise Boom()


class BadFormat:
    def __format__(self, how):
        raise Boom()


class FormatsAsInt:
    def __format__(self, how):
        return 5


class BadLen:
    def __len__(self):
        raise Boom()


class NegativeLen:
    def __len__(self):
        return -1


class Flaky:
    """A plain object of `attrs`, except that read number `n` of `name` raises Boom."""

    def __init__(self, name, n, /, **attrs):
        self._name, self._n, self._reads, self._attrs = name, n, 0, attrs

    def __getattr__(self, attr):
        if attr == self._name:
            self._reads += 1
            if self._reads == self._n:
                raise Boom()
        return self._attrs[attr]


@pytest.fixture(params=["native", "reference"])
def render(request):
    """The native renderer and its Python reference, which must agree on every text."""
    return rowcaster.render_csv_report if request.param == "native" else REFERENCE.render_csv_report


# ---------------------------------------------------------------------------
# The text


def test_example_report_renders_byte_for_byte(render):
    assert render(sample_report.example_report()) == sample_report.EXAMPLE_TEXT


def test_report_without_rows_gives_banner_and_header_only(render):
    text = render(AnalysisReport(ReportMetadata("0.9.2", 3, "2025-01-31T08:15:00Z")))
    assert text == BANNER + HEADER


def test_collections_may_be_any_iterable_and_are_consumed_once(render):
    report = sample_report.example_report()
    once = report_with(
        regions=iter(report.regions),
        sections=(s for s in report.sections),
        components=tuple(report.components),
        issues=iter(report.issues),
    )
    assert render(once) == sample_report.EXAMPLE_TEXT
    # Only the tuple has rows left to give.
    assert render(once) == BANNER + HEADER + "component,drivers,120,16,4,\r\n"


@pytest.mark.parametrize(
    "utilization, text",
    [
        (1, "1.000000"),
        (0.0000002, "0.000000"),
        (0.4375, "0.437500"),
        (-0.25, "-0.250000"),
        (True, "1.000000"),
        (decimal.Decimal("1.23456789"), "1.234568"),
        (float("inf"), "inf"),
    ],
)
def test_utilization_is_written_fixed_point_with_six_digits(render, utilization, text):
    report = report_with(summary=UsageSummary({"FLASH": utilization}))
    assert rows_of(render(report)).startswith(f"region,FLASH,512,{text},flash,\r\nregion,SRAM,0,0.000000,ram,\r\n")


@pytest.mark.parametrize("utilization, error", [(None, TypeError), ("0.5", ValueError)])
def test_utilization_that_refuses_fixed_point_raises(utilization, error):
    report = report_with(summary=UsageSummary({"FLASH": utilization}))
    fails_alike(error, lambda module, _: module.render_csv_report(report))


@pytest.mark.parametrize(
    "region_size, section_size, symbols, fields",
    [
        (0, 0, [], ("0", "0", "0")),
        (None, None, (), ("0", "None", "0")),
        (False, False, "", ("0", "False", "0")),
        ("", "", {}, ("0", "", "0")),
        (7, 2**70, "abc", ("7", str(2**70), "3")),
    ],
)
def test_size_replacements(render, region_size, section_size, symbols, fields):
    report = sample_report.example_report()
    report.regions[0].size = region_size
    report.sections[0].size = section_size
    report.components[0].symbols = symbols
    rows = rows_of(render(report)).split("\r\n")
    assert rows[0] == f"region,FLASH,{fields[0]},0.437500,flash,"
    assert rows[2] == f"section,.text,{fields[1]},FLASH,,"
    assert rows[4] == f"component,drivers,120,16,{fields[2]},"


class FalseStr(str):
    def __bool__(self):
        return False


class EmptyLenStr(str):
    def __len__(self):
        return 0


class TruthInt(int):
    """An int whose truth test is its own, whatever its value."""

    def __new__(cls, value, truth):
        number = super().__new__(cls, value)
        number.truth = truth
        return number

    def __bool__(self):
        return self.truth


@pytest.mark.parametrize(
    "region_name, field",
    [(None, ""), ("", ""), (0, ""), ([], ""), ("ROM", "ROM"), (5, "5"), (2.5, "2.5"), (b"ROM", "b'ROM'"),
     (FalseStr("ROM"), ""), (EmptyLenStr("ROM"), ""), (TruthInt(5, False), ""), (TruthInt(0, True), "0")],
)
def test_section_region_names_false_give_empty_fields_true_ones_their_str(render, region_name, field):
    report = sample_report.example_report()
    report.sections[0].execution_region = region_name
    report.sections[0].load_region = region_name
    assert rows_of(render(report)).split("\r\n")[2] == f"section,.text,384,{field},{field},"


class Named:
    """A value that is not a str; the writer shows it by its name."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name


def test_unconverted_fields_reach_the_writer_as_the_report_gives_them(monkeypatch):
    rows = []

    class Writer:
        def __init__(self, buffer):
            self.writerow = lambda row: rows.append(row)

    monkeypatch.setattr(rowcaster, "csv", Fake([], "csv", writer=Writer))
    v = {name: Named(name) for name in
         ["region", "ram", "section", "exec", "load", "component", "id", "sev", "cat", "title", "desc"]}
    make = Fakes([])
    report = make(
        "report",
        metadata=make("metadata", tool_version="v", schema_version=1, analysis_timestamp="t"),
        regions=[make("region", name=v["region"], size=3, category=make("c", value=v["ram"]))],
        summary=make("summary", utilization_by_region={v["region"]: 0.5}),
        sections=[make("section", name=v["section"], size=4, execution_region=v["exec"], load_region=v["load"])],
        components=[make("component", name=v["component"], total_flash=1, total_ram=2, symbols=[0])],
        issues=[make("issue", id=v["id"], severity=make("s", value=v["sev"]), category=make("c", value=v["cat"]),
                     title=v["title"], description=v["desc"])],
    )
    rowcaster.render_csv_report(report)
    want = [
        sample_report.HEADER,
        ["region", v["region"], "3", "0.500000", v["ram"], ""],
        ["section", v["section"], "4", v["exec"], v["load"], ""],
        ["component", v["component"], "1", "2", "1", ""],
        ["issue", v["id"], v["sev"], v["cat"], v["title"], v["desc"]],
    ]

    def identities(table):
        return [[f if isinstance(f, str) else id(f) for f in row] for row in table]

    assert identities(rows) == identities(want)


@pytest.mark.parametrize(
    "title, description, row",
    [
        ("Flash above threshold", None, "issue,MEM-001,warning,flash,Flash above threshold,"),
        ('Say "hi"', "", 'issue,MEM-001,warning,flash,"Say ""hi""",'),
        ("two\nlines", "cr\rhere", 'issue,MEM-001,warning,flash,"two\nlines","cr\rhere"'),
        (" padded ", "a,b", 'issue,MEM-001,warning,flash, padded ,"a,b"'),
        ("'single'", "tab\there", "issue,MEM-001,warning,flash,'single',tab\there"),
    ],
)
def test_issue_fields_are_quoted_only_when_needed(render, title, description, row):
    report = sample_report.example_report()
    report.issues[0].title = title
    report.issues[0].description = description
    assert render(report).endswith("\r\n" + row + "\r\n")


@pytest.mark.parametrize("value", ["a,b", 'say "x"', "two\nlines", "cr\r", 'all,"\r\n'])
def test_banner_values_are_written_unquoted(render, value):
    report = AnalysisReport(ReportMetadata(value, value, value))
    text = render(report)
    assert text == f"# Tessilon CSV export \u2014 version={value} schema={value} generated={value}\n" + HEADER


def test_banner_values_use_format_with_an_empty_format_string(render):
    class Version:
        def __format__(self, how):
            return f"<{how!r}>"

        def __str__(self):
            return "not used"

    report = AnalysisReport(ReportMetadata(Version(), 3.5, None))
    assert render(report).startswith("# Tessilon CSV export \u2014 version=<''> schema=3.5 generated=None\n")


def test_regions_of_the_same_name_share_their_utilization(render):
    report = sample_report.example_report()
    report.regions.append(report.regions[0])
    rows = rows_of(render(report)).split("\r\n")
    assert rows[0] == rows[2] == "region,FLASH,512,0.437500,flash,"


# ---------------------------------------------------------------------------
# What is read, and what is done with io and csv


def test_example_from_fakes_renders_the_same_text_reading_members_in_row_order():
    log = []
    assert rowcaster.render_csv_report(fake_report(log)) == sample_report.EXAMPLE_TEXT
    assert log == EXAMPLE_READS


@pytest.mark.parametrize("summary", [MISSING, Raise()])
def test_summary_is_not_read_without_regions(summary):
    log = []
    report = fake_report(log, {"report.regions": [], "report.summary": summary})
    region_rows = "region,FLASH,512,0.437500,flash,\r\nregion,SRAM,0,0.000000,ram,\r\n"
    assert rowcaster.render_csv_report(report) == sample_report.EXAMPLE_TEXT.replace(region_rows, "")
    assert "report.summary" not in log


def fake_stdlib(log, changes=None, fail_row=None):
    """Stand-ins for the module's `io` and `csv` that log each use.

    `rows` collects what `writerow` is given; the `writerow` call that brings
    it to `fail_row` rows raises Boom; `getvalue` returns the object `text`.
    """
    make = Fakes(log, changes)
    std = types.SimpleNamespace(rows=[], text=object())

    def string_io(*args, **kwargs):
        log.append(("StringIO", args, kwargs))
        return std.buffer

    def write(*args, **kwargs):
        log.append(("write", args, kwargs))
        return 99

    def getvalue(*args, **kwargs):
        log.append(("getvalue", args, kwargs))
        return std.text

    def make_writer(*args, **kwargs):
        log.append(("writer", args, kwargs))
        return std.writer

    def writerow(*args, **kwargs):
        std.rows.append(args[0])
        log.append(("writerow", list(args[0]), kwargs))
        if len(std.rows) == fail_row:
            raise Boom()
        return 99

    std.buffer = make("buffer", write=write, getvalue=getvalue)
    std.writer = make("row_writer", writerow=writerow)
    std.io = make("io", StringIO=string_io)
    std.csv = make("csv", writer=make_writer)
    return std


def use_stdlib(monkeypatch, std, module=rowcaster):
    monkeypatch.setattr(module, "io", std.io)
    monkeypatch.setattr(module, "csv", std.csv)


def small_report(log):
    """One region and one issue, as Fakes."""
    make = Fakes(log)
    return make(
        "report",
        metadata=make("metadata", tool_version="1", schema_version=2, analysis_timestamp="3"),
        regions=[make("region", name="R", size=8, category=make("category", value="ram"))],
        summary=make("summary", utilization_by_region={}),
        sections=[],
        components=[],
        issues=[make("issue", id="I", severity=make("severity", value="info"), category=make("kind", value="ram"),
                     title="T", description=None)],
    )


def test_uses_one_buffer_and_one_writer_and_returns_getvalue(monkeypatch):
    log = []
    std = fake_stdlib(log)
    use_stdlib(monkeypatch, std)

    assert rowcaster.render_csv_report(small_report(log)) is std.text
    assert log == [
        "io.StringIO", ("StringIO", (), {}),
        "buffer.write",
        "report.metadata", "metadata.tool_version",
        "report.metadata", "metadata.schema_version",
        "report.metadata", "metadata.analysis_timestamp",
        ("write", ("# Tessilon CSV export \u2014 version=1 schema=2 generated=3\n",), {}),
        "csv.writer", ("writer", (std.buffer,), {}),
        "row_writer.writerow", ("writerow", sample_report.HEADER, {}),
        "report.regions",
        "report.summary", "summary.utilization_by_region", "region.name",
        "row_writer.writerow",
        "region.name", "region.size", "region.category", "category.value",
        ("writerow", ["region", "R", "8", "0.000000", "ram", ""], {}),
        "report.sections",
        "report.components",
        "report.issues",
        "row_writer.writerow",
        "issue.id", "issue.severity", "severity.value", "issue.category", "kind.value", "issue.title",
        "issue.description",
        ("writerow", ["issue", "I", "info", "ram", "T", None], {}),
        "buffer.getvalue", ("getvalue", (), {}),
    ]
    assert [type(row) for row in std.rows] == [list] * 3
    assert len({id(row) for row in std.rows}) == 3


def test_io_and_csv_are_looked_up_on_the_module_at_each_call(monkeypatch):
    std = fake_stdlib([])
    report = sample_report.example_report()
    assert rowcaster.render_csv_report(report) == sample_report.EXAMPLE_TEXT
    use_stdlib(monkeypatch, std)
    assert rowcaster.render_csv_report(report) is std.text
    monkeypatch.undo()
    assert rowcaster.render_csv_report(report) == sample_report.EXAMPLE_TEXT


# ---------------------------------------------------------------------------
# Failures: each step reports its own line, and nothing is returned

REPORT_FAILURES = {
    # the banner
    "metadata": ({"report.metadata": Raise()}, Boom),
    "tool_version": ({"metadata.tool_version": Raise()}, Boom),
    "tool_version_format": ({"metadata.tool_version": BadFormat()}, Boom),
    "tool_version_format_not_str": ({"metadata.tool_version": FormatsAsInt()}, TypeError),
    "schema_version": ({"metadata.schema_version": Raise()}, Boom),
    "schema_version_format": ({"metadata.schema_version": BadFormat()}, Boom),
    "analysis_timestamp_missing": ({"metadata.analysis_timestamp": MISSING}, AttributeError),
    "analysis_timestamp_format": ({"metadata.analysis_timestamp": BadFormat()}, Boom),
    # regions
    "regions": ({"report.regions": Raise()}, Boom),
    "regions_none": ({"report.regions": None}, TypeError),
    "regions_not_iterable": ({"report.regions": 5}, TypeError),
    "summary_missing": ({"report.summary": MISSING}, AttributeError),
    "utilization_by_region": ({"summary.utilization_by_region": Raise()}, Boom),
    "utilization_get_missing": ({"utilization.get": MISSING}, AttributeError),
    "utilization_get_raises": ({"utilization.get": raiser}, Boom),
    "region_name": ({"region0.name": Raise()}, Boom),
    "region_name_unhashable": ({"summary.utilization_by_region": {}, "region0.name": []}, TypeError),
    "region_writerow": ({"region0.name": BadStr()}, Boom),
    "region_size": ({"region0.size": Raise()}, Boom),
    "region_size_bool": ({"region0.size": BadBool()}, Boom),
    "region_size_str": ({"region0.size": BadStr()}, Boom),
    "utilization_format": ({"summary.utilization_by_region": {"FLASH": BadFormat()}}, Boom),
    "region_category": ({"region0.category": Raise()}, Boom),
    "region_category_value": ({"region0_category.value": MISSING}, AttributeError),
    # sections
    "sections": ({"report.sections": Raise()}, Boom),
    "sections_none": ({"report.sections": None}, TypeError),
    "section_writerow": ({"section0.execution_region": BadStr()}, Boom),
    "section_name": ({"section0.name": Raise()}, Boom),
    "section_size": ({"section0.size": Raise()}, Boom),
    "section_size_str": ({"section0.size": BadStr()}, Boom),
    "execution_region": ({"section0.execution_region": Raise()}, Boom),
    "execution_region_bool": ({"section0.execution_region": BadBool()}, Boom),
    "load_region": ({"section0.load_region": Raise()}, Boom),
    "load_region_bool": ({"section1.load_region": BadBool()}, Boom),
    # components
    "components": ({"report.components": Raise()}, Boom),
    "component_writerow": ({"component0.name": BadStr()}, Boom),
    "component_name": ({"component0.name": Raise()}, Boom),
    "total_flash": ({"component0.total_flash": Raise()}, Boom),
    "total_flash_str": ({"component0.total_flash": BadStr()}, Boom),
    "total_ram": ({"component0.total_ram": MISSING}, AttributeError),
    "symbols": ({"component0.symbols": Raise()}, Boom),
    "symbols_without_len": ({"component0.symbols": 5}, TypeError),
    "symbols_len_raises": ({"component0.symbols": BadLen()}, Boom),
    "symbols_len_negative": ({"component0.symbols": NegativeLen()}, ValueError),
    # issues
    "issues": ({"report.issues": Raise()}, Boom),
    "issue_writerow": ({"issue0.title": BadStr()}, Boom),
    "issue_id": ({"issue0.id": Raise()}, Boom),
    "severity": ({"issue0.severity": Raise()}, Boom),
    "severity_value": ({"issue0_severity.value": MISSING}, AttributeError),
    "issue_category": ({"issue0.category": None}, AttributeError),
    "issue_category_value": ({"issue0_category.value": Raise()}, Boom),
    "title": ({"issue0.title": Raise()}, Boom),
    "description": ({"issue0.description": Raise()}, Boom),
}


@pytest.mark.parametrize("changes, error", REPORT_FAILURES.values(), ids=REPORT_FAILURES.keys())
def test_report_failure_reports_the_line_of_its_step(changes, error):
    fails_alike(error, lambda module, _: module.render_csv_report(fake_report([], changes)))


@pytest.mark.parametrize("n", [1, 2, 3])
def test_each_metadata_read_belongs_to_its_banner_value(n):
    fails_alike(Boom, lambda module, _: module.render_csv_report(
        Flaky("metadata", n, metadata=ReportMetadata("v", 1, "t"))))


@pytest.mark.parametrize("n", [1, 2])
def test_region_name_is_read_for_the_lookup_and_again_for_the_row(n):
    fails_alike(Boom, lambda module, _: module.render_csv_report(
        report_with(regions=[Flaky("name", n, name="FLASH", size=1, category=MemoryRegionCategory.FLASH)])))


def failing_after_one(items):
    yield items[0]
    raise Boom()


@pytest.mark.parametrize("group", ["regions", "sections", "components", "issues"])
def test_iteration_failing_midway_reports_the_loop_line(group):
    def run(module, _):
        report = sample_report.example_report()
        setattr(report, group, failing_after_one(getattr(report, group)))
        return module.render_csv_report(report)
    fails_alike(Boom, run)


STDLIB_FAILURES = {
    "StringIO": ({"io.StringIO": Raise()}, Boom),
    "StringIO_call": ({"io.StringIO": raiser}, Boom),
    "buffer_write_missing": ({"buffer.write": MISSING}, AttributeError),
    "buffer_write": ({"buffer.write": raiser}, Boom),
    "csv_writer": ({"csv.writer": Raise()}, Boom),
    "csv_writer_call": ({"csv.writer": raiser}, Boom),
    "writerow_missing": ({"row_writer.writerow": MISSING}, AttributeError),
    "getvalue_missing": ({"buffer.getvalue": MISSING}, AttributeError),
    "getvalue": ({"buffer.getvalue": raiser}, Boom),
}


@pytest.mark.parametrize("changes, error", STDLIB_FAILURES.values(), ids=STDLIB_FAILURES.keys())
def test_io_and_csv_failure_reports_the_line_of_its_step(changes, error):
    def run(module, monkeypatch):
        with monkeypatch.context() as patch:
            use_stdlib(patch, fake_stdlib([], changes), module)
            return module.render_csv_report(sample_report.example_report())
    fails_alike(error, run)


@pytest.mark.parametrize("fail_row", [1, 2, 3, 4, 6, 7])
def test_writerow_failure_reports_its_row_group_and_stops(fail_row):
    logs = []

    def run(module, monkeypatch):
        logs.append([])
        std = fake_stdlib(logs[-1], fail_row=fail_row)
        with monkeypatch.context() as patch:
            use_stdlib(patch, std, module)
            try:
                return module.render_csv_report(sample_report.example_report())
            finally:
                assert len(std.rows) == fail_row
    fails_alike(Boom, run)
    assert all("buffer.getvalue" not in log for log in logs)


@pytest.mark.parametrize("name", ["io", "csv"])
def test_module_name_deleted_raises_name_error(name):
    def run(module, monkeypatch):
        with monkeypatch.context() as patch:
            patch.delattr(module, name)
            return module.render_csv_report(sample_report.example_report())
    fails_alike(NameError, run)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"), pytest.MonkeyPatch.context() as patch:
        patch.delattr(rowcaster, name)
        rowcaster.render_csv_report(sample_report.example_report())


def test_module_name_deleted_falls_back_to_builtins(monkeypatch):
    std = fake_stdlib([])
    monkeypatch.delattr(rowcaster, "io")
    monkeypatch.delattr(rowcaster, "csv")
    monkeypatch.setattr(builtins, "io", std.io, raising=False)
    monkeypatch.setattr(builtins, "csv", std.csv, raising=False)
    assert rowcaster.render_csv_report(sample_report.example_report()) is std.text


# ---------------------------------------------------------------------------
# Against the Python reference

AWKWARD = list('ab ,;"\'\r\n\t\u00e9\u2014\u20ac\U0001f600\x00')
texts = st.text(st.sampled_from(AWKWARD), max_size=6) | st.text(max_size=4)
values = texts | st.none() | st.integers(-3, 2**65) | st.booleans()
region_names = st.sampled_from(["FLASH", "SRAM", "", "a,b", 'q"', None, 0])
utilizations = st.floats() | st.integers(-(10**20), 10**20)


class ReadLog(list):
    """A read log that raises Boom on the entry that makes it `fail_at` long."""

    def __init__(self, fail_at):
        super().__init__()
        self.fail_at = fail_at

    def append(self, item):
        super().append(item)
        if len(self) == self.fail_at:
            raise Boom()


@st.composite
def plain_reports(draw):
    """A report as plain data, turned into Fakes by `fakes_of`."""
    names = st.lists(region_names, max_size=3)
    return {
        "metadata": draw(st.tuples(values, values, values)),
        "regions": [(n, draw(values), draw(values)) for n in draw(names)],
        "utilization": draw(st.dictionaries(region_names, utilizations, max_size=3)),
        "sections": draw(st.lists(st.tuples(values, values, values, values), max_size=3)),
        "components": draw(st.lists(st.tuples(values, values, values, st.integers(0, 3)), max_size=2)),
        "issues": draw(st.lists(st.tuples(values, values, values, values, values), max_size=2)),
    }


def fakes_of(log, data):
    make = Fakes(log)
    utilization = data["utilization"]

    def get(name, default):
        log.append(f"get({name!r}, {default!r})")
        return utilization.get(name, default)

    return make(
        "report",
        metadata=make("metadata", **dict(zip(["tool_version", "schema_version", "analysis_timestamp"],
                                             data["metadata"]))),
        regions=[make(f"region{i}", name=n, size=s, category=make(f"region{i}_category", value=c))
                 for i, (n, s, c) in enumerate(data["regions"])],
        summary=make("summary", utilization_by_region=make("utilization", get=get)),
        sections=[make(f"section{i}", name=n, size=s, execution_region=e, load_region=l)
                  for i, (n, s, e, l) in enumerate(data["sections"])],
        components=[make(f"component{i}", name=n, total_flash=f, total_ram=r, symbols=[0] * k)
                    for i, (n, f, r, k) in enumerate(data["components"])],
        issues=[make(f"issue{i}", id=d, severity=make(f"issue{i}_severity", value=s),
                     category=make(f"issue{i}_category", value=c), title=t, description=x)
                for i, (d, s, c, t, x) in enumerate(data["issues"])],
    )


def logged_outcome(render_fn, data, fail_at):
    log = ReadLog(fail_at)
    return outcome(render_fn, fakes_of(log, data)), list(log)


@settings(max_examples=150, deadline=None)
@given(data=plain_reports(), fail_at=st.none() | st.integers(1, 60))
def test_agrees_with_the_reference_on_text_reads_and_failures(data, fail_at):
    native = logged_outcome(rowcaster.render_csv_report, data, fail_at)
    assert native == logged_outcome(REFERENCE.render_csv_report, data, fail_at)


# ---------------------------------------------------------------------------
# Hostile reports leave the interpreter sound

# Run in a child with the allocator's debug hooks on; every round must fail
# each report without keeping a reference to anything it made or was given.
HOSTILE_SCRIPT = """
import gc, sys, tracemalloc
from tessilon.outputs import rowcaster
from tessilon.domain import (AnalysisReport, ComponentUsage, Issue, ReportMetadata, RegionUsage, SectionUsage,
                             UsageSummary)

class Boom(Exception):
    pass

class Hostile:
    def __bool__(self): raise Boom()
    def __len__(self): raise Boom()
    def __format__(self, how): raise Boom()
    def __str__(self): raise Boom()
    def __hash__(self): raise Boom()
    def __getattr__(self, name): raise Boom()

class Value:
    # A field value that is neither immortal nor cached, so a kept reference shows.
    def __init__(self, text): self.value = text
    def __str__(self): return self.value
    def __format__(self, how): return self.value

h = Hostile()
meta = ReportMetadata("v", 1, "t")
fresh = [Value(str(i)) for i in range(16)]
symbols = [fresh[2]]
v = iter(fresh)
good = AnalysisReport(
    ReportMetadata(next(v), next(v), next(v)),
    regions=[RegionUsage(next(v), next(v), next(v))],
    summary=UsageSummary({}),
    sections=[SectionUsage(next(v), next(v), next(v), next(v))],
    components=[ComponentUsage(next(v), next(v), next(v), symbols)],
    issues=[Issue(next(v), fresh[0], fresh[1], next(v), next(v))],
)
watched = [h, meta, symbols, *fresh]

def midway():
    yield SectionUsage("a", 1)
    raise Boom()

def reports():
    yield AnalysisReport(h)
    yield AnalysisReport(ReportMetadata("v", h, "t"))
    yield AnalysisReport(meta, regions=h)
    yield AnalysisReport(meta, regions=[h])
    yield AnalysisReport(meta, regions=[RegionUsage("R", h, h)])
    yield AnalysisReport(meta, regions=[RegionUsage("R", 1, h)])
    yield AnalysisReport(meta, summary=h, regions=[RegionUsage("R", 1, h)])
    yield AnalysisReport(meta, sections=midway())
    yield AnalysisReport(meta, sections=[SectionUsage("s", h, h, h)])
    yield AnalysisReport(meta, sections=[SectionUsage("s", 1, h, h)])
    yield AnalysisReport(meta, components=[ComponentUsage("c", 1, 2, h)])
    yield AnalysisReport(meta, components=[ComponentUsage(h, h, h, h)])
    yield AnalysisReport(meta, issues=[h])
    yield h
    yield None

def one_round():
    for report in reports():
        try:
            rowcaster.render_csv_report(report)
        except (Boom, TypeError, AttributeError):
            pass
        else:
            raise AssertionError("rendered a hostile report")
    return rowcaster.render_csv_report(good)

tracemalloc.start()
for _ in range(400):  # first fills the interpreter's own caches
    one_round()
gc.collect()
memory, refs = tracemalloc.get_traced_memory()[0], [sys.getrefcount(o) for o in watched]
for _ in range(400):
    text = one_round()
del text
gc.collect()
grown = tracemalloc.get_traced_memory()[0] - memory
assert [sys.getrefcount(o) for o in watched] == refs, "a reference to a report value was kept"
assert grown < 32 * 1024, f"{grown} bytes kept over 6400 calls"
print(ascii(rowcaster.render_csv_report(AnalysisReport(meta))))
"""


def test_hostile_reports_raise_and_keep_nothing():
    proc = run_python(HOSTILE_SCRIPT, env={"PYTHONMALLOC": "debug", "PYTHONFAULTHANDLER": "1"})
    assert proc.stdout == ascii("# Tessilon CSV export \u2014 version=v schema=1 generated=t\n" + HEADER) + "\n"
