"""The analysis report and its parts."""

from dataclasses import dataclass, field

from tessilon.domain.enums import IssueCategory, IssueSeverity, MemoryRegionCategory


@dataclass
class ReportMetadata:
    tool_version: str
    schema_version: int
    analysis_timestamp: str


@dataclass
class RegionUsage:
    name: str
    size: int | None
    category: MemoryRegionCategory


@dataclass
class SectionUsage:
    name: str
    size: int | None
    execution_region: str | None = None
    load_region: str | None = None


@dataclass
class ComponentUsage:
    name: str
    total_flash: int
    total_ram: int
    symbols: list[str] = field(default_factory=list)


@dataclass
class Issue:
    id: str
    severity: IssueSeverity
    category: IssueCategory
    title: str
    description: str | None = None


@dataclass
class UsageSummary:
    # Fraction of each region in use, by region name.
    utilization_by_region: dict[str, float] = field(default_factory=dict)


@dataclass
class AnalysisReport:
    metadata: ReportMetadata
    regions: list[RegionUsage] = field(default_factory=list)
    summary: UsageSummary = field(default_factory=UsageSummary)
    sections: list[SectionUsage] = field(default_factory=list)
    components: list[ComponentUsage] = field(default_factory=list)
    issues: list[Issue] = field(default_factory=list)


__all__ = [
    "AnalysisReport",
    "ComponentUsage",
    "Issue",
    "IssueCategory",
    "IssueSeverity",
    "MemoryRegionCategory",
    "RegionUsage",
    "ReportMetadata",
    "SectionUsage",
    "UsageSummary",
]
