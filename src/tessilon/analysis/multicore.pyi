"""Per-core summary of a normalised build model, and the helpers it calls."""

from collections.abc import Hashable, Iterable
from typing import Any, Literal, Protocol, TypedDict, type_check_only

# The empty mapping that exec leaves; doctest would read its tests from it.
__test__: dict[str, str]

# What the builder asks of a core id: hashing, and ordering among themselves.
@type_check_only
class CoreId(Hashable, Protocol):
    def __lt__(self, other: Any, /) -> bool: ...

@type_check_only
class SupportsItems[K, V](Protocol):
    def items(self) -> Iterable[tuple[K, V]]: ...

@type_check_only
class CoreLookup[C](Protocol):
    """What the helpers read of `region_to_core` and `section_to_core`."""

    def __contains__(self, key: object, /) -> bool: ...
    def __getitem__(self, key: Any, /) -> C: ...

@type_check_only
class Region(Protocol):
    @property
    def name(self) -> str: ...
    @property
    def category(self) -> object: ...

@type_check_only
class Section(Protocol):
    @property
    def name(self) -> str | None: ...
    @property
    def execution_region(self) -> str | None: ...
    @property
    def load_region(self) -> str | None: ...
    @property
    def size(self) -> int: ...

@type_check_only
class Symbol(Protocol):
    @property
    def name(self) -> str | None: ...
    @property
    def section_name(self) -> str | None: ...
    @property
    def object_file(self) -> str | None: ...
    @property
    def size(self) -> int: ...

@type_check_only
class BuildModel[C: CoreId = int](Protocol):
    """Any object with these members serves; each collection is iterated once."""

    @property
    def core_assignments(self) -> SupportsItems[str, C]: ...
    @property
    def memory_regions(self) -> Iterable[Region]: ...
    @property
    def sections(self) -> Iterable[Section]: ...
    @property
    def symbols(self) -> Iterable[Symbol]: ...

@type_check_only
class MulticoreSummary[C: CoreId = int](TypedDict):
    cores: list[C]
    region_to_core: dict[str, C]
    section_counts_by_core: dict[C, int]
    section_bytes_by_core: dict[C, int]
    flash_bytes_by_core: dict[C, int]
    ram_bytes_by_core: dict[C, int]
    symbol_counts_by_core: dict[C, int]
    symbol_bytes_by_core: dict[C, int]
    unassigned_sections: int
    unassigned_symbols: int
    # Sorted; "region-name" always, the others where sections and symbols used them.
    inference_sources: list[Literal["execution-region", "load-region", "region-name", "section-name", "symbol-owner"]]

def build_multicore_summary[C: CoreId](model: BuildModel[C]) -> MulticoreSummary[C] | None:
    """The per-core summary of `model`, or None when fewer than two cores are assigned."""

def _section_core_id[C](
    section_name: object, execution_region: object, load_region: object, region_to_core: CoreLookup[C] | None
) -> C | None: ...
def _symbol_core_id[C](
    section_name: object, object_file: object, symbol_name: object, section_to_core: CoreLookup[C] | None
) -> C | None: ...
def _sorted_int_map[K, V](values: SupportsItems[K, V]) -> dict[K, V]: ...
