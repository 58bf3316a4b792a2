"""The CSV report of an analysis report: rendered as text, or written to a file."""

from collections.abc import Iterable, Sized
from typing import Protocol, type_check_only

# The empty mapping that exec leaves; doctest would read its tests from it.
__test__: dict[str, str]

@type_check_only
class Valued(Protocol):
    """An enumeration member, or anything with a `value`."""

    @property
    def value(self) -> object: ...

@type_check_only
class Metadata(Protocol):
    @property
    def tool_version(self) -> object: ...
    @property
    def schema_version(self) -> object: ...
    @property
    def analysis_timestamp(self) -> object: ...

@type_check_only
class RegionRow(Protocol):
    @property
    def name(self) -> str: ...
    @property
    def size(self) -> object: ...
    @property
    def category(self) -> Valued: ...

@type_check_only
class Utilization(Protocol):
    def get(self, key: str, default: float, /) -> float: ...

@type_check_only
class Summary(Protocol):
    @property
    def utilization_by_region(self) -> Utilization: ...

@type_check_only
class SectionRow(Protocol):
    @property
    def name(self) -> object: ...
    @property
    def size(self) -> object: ...
    @property
    def execution_region(self) -> object: ...
    @property
    def load_region(self) -> object: ...

@type_check_only
class ComponentRow(Protocol):
    @property
    def name(self) -> object: ...
    @property
    def total_flash(self) -> object: ...
    @property
    def total_ram(self) -> object: ...
    @property
    def symbols(self) -> Sized: ...

@type_check_only
class IssueRow(Protocol):
    @property
    def id(self) -> object: ...
    @property
    def severity(self) -> Valued: ...
    @property
    def category(self) -> Valued: ...
    @property
    def title(self) -> object: ...
    @property
    def description(self) -> object: ...

@type_check_only
class Report(Protocol):
    """Any object with these members serves; each collection is iterated once."""

    @property
    def metadata(self) -> Metadata: ...
    @property
    def regions(self) -> Iterable[RegionRow]: ...
    @property
    def summary(self) -> Summary: ...
    @property
    def sections(self) -> Iterable[SectionRow]: ...
    @property
    def components(self) -> Iterable[ComponentRow]: ...
    @property
    def issues(self) -> Iterable[IssueRow]: ...

@type_check_only
class TextTarget(Protocol):
    """A `pathlib.Path`, or anything whose `write_text` takes these arguments; a plain str does not serve."""

    def write_text(self, data: str, /, *, encoding: str, newline: str) -> object: ...

def render_csv_report(report: Report) -> str:
    """The CSV report: a banner line ending in LF, then CSV rows each ending in CR LF."""

def write_csv_report(path: TextTarget, report: Report) -> None:
    """Writes the CSV report of `report` to `path` as UTF-8, line ends unchanged."""
