__test__ = {}
# The multicore summary in plain Python: what tessilon.analysis.multicore does,
# one statement per line, each on the line that the native module's traceback
# entries name. The native module binds `__test__` last, after its functions,
# and reports line 1 when it cannot enter itself in sys.modules.
#
# Not installed: a line in the module's tracebacks is a line here, where the
# comments and blank lines inside the functions pad each statement down to it.
#
# Where the native module reports what plain Python cannot, a comment says
# so beside the statement; and throughout:
# - Argument errors: the native module adds an entry at the def line; Python
#   raises them in the caller, without an entry of the function.
# - Builtins (dict, sorted, set, len, max) are looked up here as globals; the
#   native module uses the interpreter's own operations, which no module
#   global can replace.
# - Exec: a failing import has its entry named "init tessilon.analysis.multicore"
#   there and "<module>" here; Python's ImportError text names more.

from tessilon.domain.enums import MemoryRegionCategory
from tessilon.toolchains.base import NormalizedBuildModel
from tessilon.toolchains.core_inference import infer_core_from_text

# Argument errors of every function: natively an entry at its def line; Python gives none.
def build_multicore_summary(model):
    # The per-core summary of a build model, or None for fewer than two cores.
    #
    # Each per-core map is updated as `totals[core] = totals.get(core, 0) + amount`,
    # so a core gets a key with its first update; the maps are handed to
    # _sorted_int_map at the end.

    region_to_core = dict(sorted(model.core_assignments.items()))
    cores = set(region_to_core.values())
    if len(cores) < 2:
        return None

    region_categories = {region.name: region.category for region in model.memory_regions}

    section_to_core = {}
    section_counts_by_core = {}
    section_bytes_by_core = {}
    flash_bytes_by_core = {}
    ram_bytes_by_core = {}
    unassigned_sections = 0
    inference_sources = {"region-name"}

    for section in model.sections:
        core = _section_core_id(section.name, section.execution_region, section.load_region, region_to_core)
        if core is None or core not in cores:
            unassigned_sections += 1
            continue

        section_to_core.setdefault(section.name, core)
        section_counts_by_core[core] = section_counts_by_core.get(core, 0) + 1
        section_bytes_by_core[core] = section_bytes_by_core.get(core, 0) + max(section.size, 0)
        # Natively line 60 carries every comparison and truth test of the RAM test; here each has its member's line.
        category = region_categories.get(section.execution_region or "")
        if category == MemoryRegionCategory.FLASH or category == MemoryRegionCategory.EXTERNAL_FLASH:
            flash_bytes_by_core[core] = flash_bytes_by_core.get(core, 0) + max(section.size, 0)
        elif (
            category == MemoryRegionCategory.RAM
            or category == MemoryRegionCategory.TCM
            or category == MemoryRegionCategory.RETENTION
            or category == MemoryRegionCategory.EXTERNAL_RAM
        ):
            ram_bytes_by_core[core] = ram_bytes_by_core.get(core, 0) + max(section.size, 0)

        if section.execution_region in region_to_core:
            inference_sources.add("execution-region")
        elif section.load_region in region_to_core:
            inference_sources.add("load-region")
        else:
            inference_sources.add("section-name")

    symbol_counts_by_core = {}
    symbol_bytes_by_core = {}
    unassigned_symbols = 0
    for symbol in model.symbols:
        core = _symbol_core_id(symbol.section_name, symbol.object_file, symbol.name, section_to_core)
        if core is None or core not in cores:
            unassigned_symbols += 1
            continue
        symbol_counts_by_core[core] = symbol_counts_by_core.get(core, 0) + 1
        symbol_bytes_by_core[core] = symbol_bytes_by_core.get(core, 0) + max(symbol.size, 0)

    if symbol_counts_by_core:
        inference_sources.add("symbol-owner")

    # Natively the dict is made first and each value stored as it is computed.
    return {"cores": sorted(cores),
            "region_to_core": region_to_core,
            "section_counts_by_core": _sorted_int_map(section_counts_by_core),
            "section_bytes_by_core": _sorted_int_map(section_bytes_by_core),
            "flash_bytes_by_core": _sorted_int_map(flash_bytes_by_core),
            "ram_bytes_by_core": _sorted_int_map(ram_bytes_by_core),
            "symbol_counts_by_core": _sorted_int_map(symbol_counts_by_core),
            "symbol_bytes_by_core": _sorted_int_map(symbol_bytes_by_core),
            "unassigned_sections": unassigned_sections,
            "unassigned_symbols": unassigned_symbols,
            "inference_sources": sorted(inference_sources)}


# The helpers that the builder calls.
def _section_core_id(section_name, execution_region, load_region, region_to_core):
    # The core of the execution region, else of the load region, else what the
    # inference makes of the section name. A false region name is skipped
    # without a look at region_to_core.


    if execution_region and execution_region in region_to_core:
        return region_to_core[execution_region]
    if load_region and load_region in region_to_core:
        return region_to_core[load_region]
    return infer_core_from_text(section_name)


def _symbol_core_id(section_name, object_file, symbol_name, section_to_core):
    # The core of the owning section, else the inference on the object file,
    # else on the symbol name.



    if section_name and section_name in section_to_core:
        return section_to_core[section_name]
    return infer_core_from_text(object_file) or infer_core_from_text(symbol_name)


def _sorted_int_map(values):
    return dict(sorted(values.items()))
