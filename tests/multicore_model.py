"""A plain-Python rendering of the multicore summary, for differential tests.

It follows the native module step by step: the same reads in the same order,
the same helper rules, and dicts filled in the same insertion order, so that
both the values and the key order of every dict can be compared.
"""

from tessilon.domain.enums import MemoryRegionCategory
from tessilon.toolchains.core_inference import infer_core_from_text

FLASH_MEMBERS = ("FLASH", "EXTERNAL_FLASH")
RAM_MEMBERS = ("RAM", "TCM", "RETENTION", "EXTERNAL_RAM")


def section_core_id(section_name, execution_region, load_region, region_to_core, infer=infer_core_from_text):
    if execution_region and execution_region in region_to_core:
        return region_to_core[execution_region]
    if load_region and load_region in region_to_core:
        return region_to_core[load_region]
    return infer(section_name)


def symbol_core_id(section_name, object_file, symbol_name, section_to_core, infer=infer_core_from_text):
    if section_name and section_name in section_to_core:
        return section_to_core[section_name]
    return infer(object_file) or infer(symbol_name)


def sorted_int_map(values):
    return dict(sorted(values.items()))


def _add(totals, core, amount):
    current = totals.get(core, 0)
    totals[core] = current + amount()


def _matches(category, categories, members):
    return any(category == getattr(categories, member) for member in members)


def build_multicore_summary(model, infer=infer_core_from_text, categories=MemoryRegionCategory):
    region_to_core = dict(sorted(model.core_assignments.items()))
    cores = set(region_to_core.values())
    if len(cores) < 2:
        return None

    region_categories = {}
    for region in model.memory_regions:
        name = region.name
        region_categories[name] = region.category

    section_to_core = {}
    section_counts = {}
    section_bytes = {}
    flash_bytes = {}
    ram_bytes = {}
    unassigned_sections = 0
    inference_sources = {"region-name"}

    for section in model.sections:
        core = section_core_id(section.name, section.execution_region, section.load_region, region_to_core, infer)
        if core is None or core not in cores:
            unassigned_sections += 1
            continue
        section_to_core.setdefault(section.name, core)
        _add(section_counts, core, lambda: 1)
        _add(section_bytes, core, lambda: max(section.size, 0))
        category = region_categories.get(section.execution_region or "")
        if _matches(category, categories, FLASH_MEMBERS):
            _add(flash_bytes, core, lambda: max(section.size, 0))
        elif _matches(category, categories, RAM_MEMBERS):
            _add(ram_bytes, core, lambda: max(section.size, 0))
        if section.execution_region in region_to_core:
            inference_sources.add("execution-region")
        elif section.load_region in region_to_core:
            inference_sources.add("load-region")
        else:
            inference_sources.add("section-name")

    symbol_counts = {}
    symbol_bytes = {}
    unassigned_symbols = 0
    for symbol in model.symbols:
        core = symbol_core_id(symbol.section_name, symbol.object_file, symbol.name, section_to_core, infer)
        if core is None or core not in cores:
            unassigned_symbols += 1
            continue
        _add(symbol_counts, core, lambda: 1)
        _add(symbol_bytes, core, lambda: max(symbol.size, 0))
    if symbol_counts:
        inference_sources.add("symbol-owner")

    return {
        "cores": sorted(cores),
        "region_to_core": region_to_core,
        "section_counts_by_core": sorted_int_map(section_counts),
        "section_bytes_by_core": sorted_int_map(section_bytes),
        "flash_bytes_by_core": sorted_int_map(flash_bytes),
        "ram_bytes_by_core": sorted_int_map(ram_bytes),
        "symbol_counts_by_core": sorted_int_map(symbol_counts),
        "symbol_bytes_by_core": sorted_int_map(symbol_bytes),
        "unassigned_sections": unassigned_sections,
        "unassigned_symbols": unassigned_symbols,
        "inference_sources": sorted(inference_sources),
    }
