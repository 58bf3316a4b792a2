"""The normalised build model that every toolchain front end produces."""

from dataclasses import dataclass, field

from tessilon.domain.enums import MemoryRegionCategory


@dataclass
class MemoryRegion:
    name: str
    category: MemoryRegionCategory
    origin: int = 0
    length: int = 0


@dataclass
class Section:
    name: str
    size: int
    execution_region: str | None = None
    load_region: str | None = None


@dataclass
class Symbol:
    name: str
    size: int
    section_name: str | None = None
    object_file: str | None = None


@dataclass
class NormalizedBuildModel:
    memory_regions: list[MemoryRegion] = field(default_factory=list)
    sections: list[Section] = field(default_factory=list)
    symbols: list[Symbol] = field(default_factory=list)
    # Region name to the id of the core that owns the region.
    core_assignments: dict[str, int] = field(default_factory=dict)
