"""The multicore summary written as plain Python, for the benchmarks to time
beside the native module.

The module namespace mirrors the native one: the helpers and the host's
`infer_core_from_text` are module globals, looked up at each use, so a case
can rebind `infer_core_from_text` here exactly as it does there.
"""

from tessilon.domain.enums import MemoryRegionCategory
from tessilon.toolchains.core_inference import infer_core_from_text


def _section_core_id(section_name, execution_region, load_region, region_to_core):
    if execution_region and execution_region in region_to_core:
        return region_to_core[execution_region]
    if load_region and load_region in region_to_core:
        return region_to_core[load_region]
    return infer_core_from_text(section_name)


def _symbol_core_id(section_name, object_file, symbol_name, section_to_core):
    if section_name and section_name in section_to_core:
        return section_to_core[section_name]
    return infer_core_from_text(object_file) or infer_core_from_text(symbol_name)


def _sorted_int_map(values):
    return dict(sorted(values.items()))


def build_multicore_summary(model):
    region_to_core = dict(sorted(model.core_assignments.items()))
    cores = set(region_to_core.values())
    if len(cores) < 2:
        return None

    region_categories = {}
    for region in model.memory_regions:
        region_categories[region.name] = region.category

    section_to_core = {}
    section_counts = {}
    section_bytes = {}
    flash_bytes = {}
    ram_bytes = {}
    unassigned_sections = 0
    inference_sources = {"region-name"}

    for section in model.sections:
        core = _section_core_id(section.name, section.execution_region, section.load_region, region_to_core)
        if core is None or core not in cores:
            unassigned_sections += 1
            continue
        section_to_core.setdefault(section.name, core)
        section_counts[core] = section_counts.get(core, 0) + 1
        section_bytes[core] = section_bytes.get(core, 0) + max(section.size, 0)
        category = region_categories.get(section.execution_region or "")
        if category == MemoryRegionCategory.FLASH or category == MemoryRegionCategory.EXTERNAL_FLASH:
            flash_bytes[core] = flash_bytes.get(core, 0) + max(section.size, 0)
        elif (
            category == MemoryRegionCategory.RAM
            or category == MemoryRegionCategory.TCM
            or category == MemoryRegionCategory.RETENTION
            or category == MemoryRegionCategory.EXTERNAL_RAM
        ):
            ram_bytes[core] = ram_bytes.get(core, 0) + max(section.size, 0)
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
        core = _symbol_core_id(symbol.section_name, symbol.object_file, symbol.name, section_to_core)
        if core is None or core not in cores:
            unassigned_symbols += 1
            continue
        symbol_counts[core] = symbol_counts.get(core, 0) + 1
        symbol_bytes[core] = symbol_bytes.get(core, 0) + max(symbol.size, 0)
    if symbol_counts:
        inference_sources.add("symbol-owner")

    return {
        "cores": sorted(cores),
        "region_to_core": region_to_core,
        "section_counts_by_core": _sorted_int_map(section_counts),
        "section_bytes_by_core": _sorted_int_map(section_bytes),
        "flash_bytes_by_core": _sorted_int_map(flash_bytes),
        "ram_bytes_by_core": _sorted_int_map(ram_bytes),
        "symbol_counts_by_core": _sorted_int_map(symbol_counts),
        "symbol_bytes_by_core": _sorted_int_map(symbol_bytes),
        "unassigned_sections": unassigned_sections,
        "unassigned_symbols": unassigned_symbols,
        "inference_sources": sorted(inference_sources),
    }
