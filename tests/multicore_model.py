"""Kept for tests that still import it: the multicore summary of the Python
reference (support.reference), with the parameters the old model took.

`infer`, `categories` and `sort` are bound on the reference for one call, as a
user rebinds the module's globals. `model_entries` reads the reference's own
traceback. One difference from the old model: a comparison or truth test of the
RAM test that raises reports its member's line (61 to 64), not line 60.
"""

import contextlib

from support import reference, reference_entries, short_entries

REFERENCE = reference("tessilon.analysis.multicore")
infer_core_from_text = REFERENCE.infer_core_from_text
MemoryRegionCategory = REFERENCE.MemoryRegionCategory

# Members with the lines of their lookups.
FLASH_LINES = (("FLASH", 58), ("EXTERNAL_FLASH", 58))
RAM_LINES = (("RAM", 61), ("TCM", 62), ("RETENTION", 63), ("EXTERNAL_RAM", 64))


def model_entries(exc):
    """(function, line) of the reference's traceback entries, outermost first."""
    return short_entries(reference_entries(exc))


@contextlib.contextmanager
def _bound(**names):
    saved = {name: getattr(REFERENCE, name) for name in names}
    vars(REFERENCE).update(names)
    try:
        yield
    finally:
        vars(REFERENCE).update(saved)


_SORTED_INT_MAP = REFERENCE._sorted_int_map


def traced_section_core_id(section_name, execution_region, load_region, region_to_core, infer=infer_core_from_text):
    with _bound(infer_core_from_text=infer):
        return REFERENCE._section_core_id(section_name, execution_region, load_region, region_to_core)


def traced_symbol_core_id(section_name, object_file, symbol_name, section_to_core, infer=infer_core_from_text):
    with _bound(infer_core_from_text=infer):
        return REFERENCE._symbol_core_id(section_name, object_file, symbol_name, section_to_core)


def traced_sorted_int_map(values):
    return _SORTED_INT_MAP(values)


def traced_build_multicore_summary(model, infer=infer_core_from_text, categories=MemoryRegionCategory,
                                   sort=traced_sorted_int_map):
    with _bound(infer_core_from_text=infer, MemoryRegionCategory=categories, _sorted_int_map=sort):
        return REFERENCE.build_multicore_summary(model)


section_core_id = traced_section_core_id
symbol_core_id = traced_symbol_core_id
sorted_int_map = traced_sorted_int_map
build_multicore_summary = traced_build_multicore_summary
