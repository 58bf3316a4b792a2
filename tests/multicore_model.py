"""A plain-Python rendering of the multicore summary, for differential tests.

It follows the native module step by step: the same reads in the same order,
the same helper rules, and dicts filled in the same insertion order, so that
both the values and the key order of every dict can be compared.

Each function keeps the line of the step under way: an exception leaving
one of them gets `(function name, line)` put in front of its `model_entries`
list, which then reads like the native traceback entries, outermost first.
The plain names stand for the same functions, for tests that only compare
results.
"""

import functools

from tessilon.domain.enums import MemoryRegionCategory
from tessilon.toolchains.core_inference import infer_core_from_text

# Members with the lines of their lookups.
FLASH_LINES = (("FLASH", 58), ("EXTERNAL_FLASH", 58))
RAM_LINES = (("RAM", 61), ("TCM", 62), ("RETENTION", 63), ("EXTERNAL_RAM", 64))


class _Where:
    line = None


def _traced(name, first_line):
    def wrap(fn):
        @functools.wraps(fn)
        def run(*args, **kwargs):
            where = _Where()
            where.line = first_line
            try:
                return fn(where, *args, **kwargs)
            except Exception as exc:
                exc.__dict__.setdefault("model_entries", []).insert(0, (name, where.line))
                raise
        return run
    return wrap


def model_entries(exc):
    return getattr(exc, "model_entries", [])


def _loop(where, line, iterable):
    """A for loop whose iterator and next items fail at `line`."""
    where.line = line
    for item in iterable:
        yield item
        where.line = line


@_traced("_section_core_id", 110)
def traced_section_core_id(where, section_name, execution_region, load_region, region_to_core,
                           infer=infer_core_from_text):
    where.line = 110
    if execution_region and execution_region in region_to_core:
        where.line = 111
        return region_to_core[execution_region]
    where.line = 112
    if load_region and load_region in region_to_core:
        where.line = 113
        return region_to_core[load_region]
    where.line = 114
    return infer(section_name)


@_traced("_symbol_core_id", 123)
def traced_symbol_core_id(where, section_name, object_file, symbol_name, section_to_core,
                          infer=infer_core_from_text):
    where.line = 123
    if section_name and section_name in section_to_core:
        where.line = 124
        return section_to_core[section_name]
    where.line = 125
    return infer(object_file) or infer(symbol_name)


@_traced("_sorted_int_map", 129)
def traced_sorted_int_map(where, values):
    return dict(sorted(values.items()))


def _traced_add(where, line, totals, core, amount):
    where.line = line
    current = totals.get(core, 0)
    totals[core] = current + amount()


def _traced_matches(where, category, categories, members, compare_line):
    for member, lookup_line in members:
        where.line = lookup_line
        value = getattr(categories, member)
        where.line = compare_line
        if category == value:
            return True
    return False


@_traced("build_multicore_summary", 32)
def traced_build_multicore_summary(where, model, infer=infer_core_from_text, categories=MemoryRegionCategory,
                                   sort=traced_sorted_int_map):
    where.line = 32
    region_to_core = dict(sorted(model.core_assignments.items()))
    where.line = 33
    cores = set(region_to_core.values())
    if len(cores) < 2:
        return None

    where.line = 37
    region_categories = {}
    for region in _loop(where, 37, model.memory_regions):
        name = region.name
        region_categories[name] = region.category

    section_to_core = {}
    section_counts = {}
    section_bytes = {}
    flash_bytes = {}
    ram_bytes = {}
    unassigned_sections = 0
    inference_sources = {"region-name"}

    where.line = 47
    for section in _loop(where, 47, model.sections):
        where.line = 48
        core = traced_section_core_id(section.name, section.execution_region, section.load_region, region_to_core, infer)
        where.line = 49
        if core is None or core not in cores:
            unassigned_sections += 1
            continue
        where.line = 53
        section_to_core.setdefault(section.name, core)
        _traced_add(where, 54, section_counts, core, lambda: 1)
        _traced_add(where, 55, section_bytes, core, lambda: max(section.size, 0))
        where.line = 57
        category = region_categories.get(section.execution_region or "")
        if _traced_matches(where, category, categories, FLASH_LINES, 58):
            _traced_add(where, 59, flash_bytes, core, lambda: max(section.size, 0))
        elif _traced_matches(where, category, categories, RAM_LINES, 60):
            _traced_add(where, 66, ram_bytes, core, lambda: max(section.size, 0))
        where.line = 68
        if section.execution_region in region_to_core:
            inference_sources.add("execution-region")
            continue
        where.line = 70
        if section.load_region in region_to_core:
            inference_sources.add("load-region")
        else:
            inference_sources.add("section-name")

    symbol_counts = {}
    symbol_bytes = {}
    unassigned_symbols = 0
    where.line = 78
    for symbol in _loop(where, 78, model.symbols):
        where.line = 79
        core = traced_symbol_core_id(symbol.section_name, symbol.object_file, symbol.name, section_to_core, infer)
        where.line = 80
        if core is None or core not in cores:
            unassigned_symbols += 1
            continue
        _traced_add(where, 83, symbol_counts, core, lambda: 1)
        _traced_add(where, 84, symbol_bytes, core, lambda: max(symbol.size, 0))
    if symbol_counts:
        inference_sources.add("symbol-owner")

    where.line = 90
    result = {"cores": sorted(cores), "region_to_core": region_to_core}
    for line, key, values in [
        (92, "section_counts_by_core", section_counts),
        (93, "section_bytes_by_core", section_bytes),
        (94, "flash_bytes_by_core", flash_bytes),
        (95, "ram_bytes_by_core", ram_bytes),
        (96, "symbol_counts_by_core", symbol_counts),
        (97, "symbol_bytes_by_core", symbol_bytes),
    ]:
        where.line = line
        result[key] = sort(values)
    result["unassigned_sections"] = unassigned_sections
    result["unassigned_symbols"] = unassigned_symbols
    where.line = 100
    result["inference_sources"] = sorted(inference_sources)
    return result


section_core_id = traced_section_core_id
symbol_core_id = traced_symbol_core_id
sorted_int_map = traced_sorted_int_map
build_multicore_summary = traced_build_multicore_summary
