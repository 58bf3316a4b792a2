"""Speed and memory of the native functions, beside the pure-Python models of
the test suite (the same behaviour written as plain Python).

    python benchmarks/run.py [--quick]

Prints, per function and input size: the best time per call over several
repeats, and the peak of traced memory during one call.
"""

import sys
import tempfile
import timeit
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import csv_model  # noqa: E402
import multicore_model  # noqa: E402

from tessilon.analysis import multicore  # noqa: E402
from tessilon.domain import (  # noqa: E402
    AnalysisReport, ComponentUsage, Issue, IssueCategory, IssueSeverity, RegionUsage,
    ReportMetadata, SectionUsage, UsageSummary,
)
from tessilon.domain.enums import MemoryRegionCategory as Category  # noqa: E402
from tessilon.outputs import rowcaster  # noqa: E402
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol  # noqa: E402

CATEGORIES = [Category.FLASH, Category.RAM, Category.TCM, Category.EXTERNAL_FLASH,
              Category.RETENTION, Category.EXTERNAL_RAM, Category.PERIPHERAL]


def build_model(sections, symbols_per_section, cores=2):
    regions = [MemoryRegion(f"R{i}_{c.value}", c) for i, c in enumerate(CATEGORIES * cores)]
    assignments = {r.name: i % cores for i, r in enumerate(regions) if r.category != Category.PERIPHERAL}
    names = [r.name for r in regions]
    model_sections, model_symbols = [], []
    for i in range(sections):
        execution = names[i % len(names)] if i % 7 else None
        load = names[(i * 3) % len(names)] if i % 3 == 0 else None
        name = f".text.core{i % (cores + 1)}_fn{i}" if i % 11 == 0 else f".sec{i}"
        model_sections.append(Section(name, 64 + i % 4096, execution, load))
        for j in range(symbols_per_section):
            owner = name if j % 5 else None
            model_symbols.append(Symbol(f"sym{i}_{j}", 16 + j, owner, f"cpu{j % cores}_obj{i % 50}.o"))
    return NormalizedBuildModel(regions, model_sections, model_symbols, assignments)


def build_report(rows):
    regions = [RegionUsage(f"REGION_{i}", 4096 * (i + 1), CATEGORIES[i % len(CATEGORIES)]) for i in range(rows // 10 + 1)]
    return AnalysisReport(
        metadata=ReportMetadata("1.4.0", 3, "2026-12-22T09:00:00Z"),
        regions=regions,
        summary=UsageSummary({r.name: (i % 100) / 100 for i, r in enumerate(regions)}),
        sections=[SectionUsage(f".sec{i}", 100 + i, f"REGION_{i % 10}", None if i % 2 else f"REGION_{i % 3}")
                  for i in range(rows)],
        components=[ComponentUsage(f"lib{i}", 1000 + i, 100 + i, list(range(i % 20))) for i in range(rows // 4)],
        issues=[Issue(f"MEM-{i:03}", IssueSeverity.WARNING, IssueCategory.RAM, f"Region \"{i}\" high",
                      f"Usage is {i}%, limit 80%" if i % 3 else None) for i in range(rows // 20)],
    )


def python_write(path, report):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(csv_model.render(report), encoding="utf-8", newline="")


def best_seconds(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def peak_bytes(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def compare(label, native, python, repeat):
    assert native() == python(), f"{label}: results differ"
    t_native, t_python = best_seconds(native, repeat), best_seconds(python, repeat)
    m_native, m_python = peak_bytes(native), peak_bytes(python)
    print(f"{label:<44} {t_native * 1e3:9.3f} ms {t_python * 1e3:9.3f} ms {t_python / t_native:6.2f}x"
          f" {m_native / 1024:9.1f} KiB {m_python / 1024:9.1f} KiB")


def main(argv):
    quick = "--quick" in argv
    repeat = 3 if quick else 7
    sizes = [(200, 5), (2_000, 10)] if quick else [(200, 5), (2_000, 10), (10_000, 10)]
    print(f"{'case':<44} {'native':>12} {'python':>12} {'speed':>7} {'peak native':>13} {'peak python':>13}")
    for sections, per_section in sizes:
        model = build_model(sections, per_section)
        compare(f"build_multicore_summary {sections} sec / {sections * per_section} sym",
                lambda: multicore.build_multicore_summary(model),
                lambda: multicore_model.build_multicore_summary(model), repeat)
    for rows in ([200, 2_000] if quick else [200, 2_000, 20_000]):
        report = build_report(rows)
        compare(f"render_csv_report {rows} section rows",
                lambda: rowcaster.render_csv_report(report),
                lambda: csv_model.render(report), repeat)
    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / "out" / "report.csv"
        report = build_report(2_000)
        compare("write_csv_report 2000 section rows",
                lambda: rowcaster.write_csv_report(target, report),
                lambda: python_write(target, report), repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
