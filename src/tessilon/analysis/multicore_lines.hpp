// The lines of tessilon.analysis.multicore, each with the statement that stands on it in
// src/tessilon/analysis/multicore.py, the module's Python reference. A traceback entry
// of the module names one of these lines; the test suite checks every quote.
#pragma once

#include "line.hpp"

namespace lines {

using frame::Line;

// clang-format off
inline constexpr Line dunder_test{1};  // __test__ = {}
inline constexpr Line import_memory_region_category{20};  // from tessilon.domain.enums import MemoryRegion...
inline constexpr Line import_normalized_build_model{21};  // from tessilon.toolchains.base import Normalize...
inline constexpr Line import_infer_core_from_text{22};  // from tessilon.toolchains.core_inference import i...
inline constexpr Line builder_def{25};  // def build_multicore_summary(model):
inline constexpr Line region_to_core{32};  // region_to_core = dict(sorted(model.core_assignments.items()))
inline constexpr Line cores{33};  // cores = set(region_to_core.values())
inline constexpr Line two_cores{34};  // if len(cores) < 2:
inline constexpr Line region_categories{37};  // region_categories = {region.name: region.category for regi...
inline constexpr Line section_to_core{39};  // section_to_core = {}
inline constexpr Line section_counts{40};  // section_counts_by_core = {}
inline constexpr Line section_bytes{41};  // section_bytes_by_core = {}
inline constexpr Line flash_bytes{42};  // flash_bytes_by_core = {}
inline constexpr Line ram_bytes{43};  // ram_bytes_by_core = {}
inline constexpr Line inference_sources{45};  // inference_sources = {"region-name"}
inline constexpr Line sections{47};  // for section in model.sections:
inline constexpr Line section_core{48};  // core = _section_core_id(section.name, section.execution_region,...
inline constexpr Line section_assigned{49};  // if core is None or core not in cores:
inline constexpr Line section_to_core_setdefault{53};  // section_to_core.setdefault(section.name, core)
inline constexpr Line section_count_add{54};  // section_counts_by_core[core] = section_counts_by_core.get(...
inline constexpr Line section_bytes_add{55};  // section_bytes_by_core[core] = section_bytes_by_core.get(co...
inline constexpr Line section_category{57};  // category = region_categories.get(section.execution_region o...
inline constexpr Line flash_test{58};  // if category == MemoryRegionCategory.FLASH or category == MemoryRe...
inline constexpr Line flash_bytes_add{59};  // flash_bytes_by_core[core] = flash_bytes_by_core.get(core, 0)...
inline constexpr Line ram_test{60};  // elif (
inline constexpr Line ram_member{61};  // category == MemoryRegionCategory.RAM
inline constexpr Line tcm_member{62};  // or category == MemoryRegionCategory.TCM
inline constexpr Line retention_member{63};  // or category == MemoryRegionCategory.RETENTION
inline constexpr Line external_ram_member{64};  // or category == MemoryRegionCategory.EXTERNAL_RAM
inline constexpr Line ram_bytes_add{66};  // ram_bytes_by_core[core] = ram_bytes_by_core.get(core, 0) + max...
inline constexpr Line execution_region_label_test{68};  // if section.execution_region in region_to_core:
inline constexpr Line execution_region_label{69};  // inference_sources.add("execution-region")
inline constexpr Line load_region_label_test{70};  // elif section.load_region in region_to_core:
inline constexpr Line load_region_label{71};  // inference_sources.add("load-region")
inline constexpr Line section_name_label{73};  // inference_sources.add("section-name")
inline constexpr Line symbol_counts{75};  // symbol_counts_by_core = {}
inline constexpr Line symbol_bytes{76};  // symbol_bytes_by_core = {}
inline constexpr Line symbols{78};  // for symbol in model.symbols:
inline constexpr Line symbol_core{79};  // core = _symbol_core_id(symbol.section_name, symbol.object_file,...
inline constexpr Line symbol_assigned{80};  // if core is None or core not in cores:
inline constexpr Line symbol_count_add{83};  // symbol_counts_by_core[core] = symbol_counts_by_core.get(cor...
inline constexpr Line symbol_bytes_add{84};  // symbol_bytes_by_core[core] = symbol_bytes_by_core.get(core,...
inline constexpr Line symbol_owner_test{86};  // if symbol_counts_by_core:
inline constexpr Line symbol_owner_label{87};  // inference_sources.add("symbol-owner")
inline constexpr Line summary{90};  // return {"cores": sorted(cores),
inline constexpr Line sorted_section_counts{92};  // "section_counts_by_core": _sorted_int_map(section_coun...
inline constexpr Line sorted_section_bytes{93};  // "section_bytes_by_core": _sorted_int_map(section_bytes_...
inline constexpr Line sorted_flash_bytes{94};  // "flash_bytes_by_core": _sorted_int_map(flash_bytes_by_core),
inline constexpr Line sorted_ram_bytes{95};  // "ram_bytes_by_core": _sorted_int_map(ram_bytes_by_core),
inline constexpr Line sorted_symbol_counts{96};  // "symbol_counts_by_core": _sorted_int_map(symbol_counts_...
inline constexpr Line sorted_symbol_bytes{97};  // "symbol_bytes_by_core": _sorted_int_map(symbol_bytes_by_...
inline constexpr Line sorted_inference_sources{100};  // "inference_sources": sorted(inference_sources)}
inline constexpr Line section_core_id_def{104};  // def _section_core_id(section_name, execution_region, lo...
inline constexpr Line execution_region_test{110};  // if execution_region and execution_region in region_to...
inline constexpr Line execution_region_core{111};  // return region_to_core[execution_region]
inline constexpr Line load_region_test{112};  // if load_region and load_region in region_to_core:
inline constexpr Line load_region_core{113};  // return region_to_core[load_region]
inline constexpr Line section_name_inference{114};  // return infer_core_from_text(section_name)
inline constexpr Line symbol_core_id_def{117};  // def _symbol_core_id(section_name, object_file, symbol_na...
inline constexpr Line owning_section_test{123};  // if section_name and section_name in section_to_core:
inline constexpr Line owning_section_core{124};  // return section_to_core[section_name]
inline constexpr Line object_file_and_symbol_inference{125};  // return infer_core_from_text(object_file) o...
inline constexpr Line sorted_int_map_def{128};  // def _sorted_int_map(values):
inline constexpr Line sorted_items{129};  // return dict(sorted(values.items()))
// clang-format on

}  // namespace lines
