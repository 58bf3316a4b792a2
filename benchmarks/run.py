"""Speed and memory of the native functions beside their Python references
(src/tessilon/analysis/multicore.py, src/tessilon/outputs/rowcaster.py).

    ./dev bench [--quick] [--targets] [--json [FILE]]
    python benchmarks/run.py [--quick] [--targets] [--json [FILE]]   (with the wheel installed)

Each case first checks that both versions give the same result (the summary
with the same key order, the text, the file bytes), then times them
interleaved, one run of each in turn, so that drift in the machine's speed hits
both alike. A run calls the function enough times to last a while; the figures
are per call. The cyclic garbage collector is off while timing, as timeit does.
Printed per case: the median time and the interquartile range of each, the
ratio python/native, and the peak of traced memory (tracemalloc) during one
call of each ("ok" when the native peak is no more than the Python one).

--targets marks each case that has a development target ratio as met or
missed against it; a missed target is shown, not treated as a failure.

--quick uses inputs a tenth the size and fewer runs, for a smoke run. --json
prints the results (every run's time included) as JSON instead of the table,
or writes them to FILE.
"""

import argparse
import gc
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from contextlib import contextmanager, nullcontext
from pathlib import Path

import layouts

from tessilon.analysis import multicore
from tessilon.domain import (
    AnalysisReport, ComponentUsage, Issue, IssueCategory, IssueSeverity, RegionUsage,
    ReportMetadata, SectionUsage, UsageSummary,
)
from tessilon.domain.enums import MemoryRegionCategory as Category
from tessilon.outputs import rowcaster
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol
from tessilon.toolchains.core_inference import infer_core_from_text

ROOT = Path(__file__).resolve().parent.parent


def load_reference(path):
    """A module's Python reference, from the source tree: it is not installed."""
    spec = importlib.util.spec_from_file_location(Path(path).stem + "_reference", ROOT / path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


reference_multicore = load_reference("src/tessilon/analysis/multicore.py")
reference_rowcaster = load_reference("src/tessilon/outputs/rowcaster.py")
CORE_CATEGORIES = [Category.FLASH, Category.RAM, Category.TCM, Category.EXTERNAL_FLASH,
                   Category.RETENTION, Category.EXTERNAL_RAM, Category.PERIPHERAL]


def commit():
    try:
        head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True, timeout=10)
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                               capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    if head.returncode != 0:
        return "unknown"
    return head.stdout.strip() + (" (with uncommitted changes)" if dirty.stdout.strip() else "")


# Inputs, deterministic: the same sizes give the same objects on every run.

def build_model(sections, symbols, cores):
    """A build of `cores` cores: each core has one region of every category; a
    shared region and the peripheral regions belong to no core. Most sections
    execute from a core's region, some are found through their load region or
    their name, some stay unassigned; most symbols name their section, the rest
    leave the core to their object file or their name."""
    regions = [MemoryRegion(f"{c.name}_CORE{core}", c) for core in range(cores) for c in CORE_CATEGORIES]
    regions.append(MemoryRegion("SHARED_RAM", Category.RAM))
    # Given in reverse name order, so the builder's sort has work to do.
    assignments = {r.name: int(r.name.rsplit("CORE", 1)[1]) for r in reversed(regions)
                   if r.category != Category.PERIPHERAL and r.name != "SHARED_RAM"}
    names = [r.name for r in regions]
    model_sections = []
    for i in range(sections):
        region = names[i % len(names)]
        kind = i % 20
        if kind < 14:
            section = Section(f".text.fn{i}", 16 + i * 37 % 8192, region, region if kind == 0 else None)
        elif kind < 16:
            section = Section(f".data.var{i}", 16 + i % 512, None, names[(i * 3) % len(names)])
        elif kind < 19:
            section = Section(f".core{i % (cores + 1)}.fn{i}", 0 if kind == 18 else 64 + i % 256, "SHARED_RAM")
        else:
            section = Section(f".comment{i}", 0)
        model_sections.append(section)
    objects = [f"core{n % (cores + 1)}_obj{n}.o" if n % 3 == 0 else f"lib{n}.o" for n in range(400)]
    model_symbols = []
    for k in range(symbols):
        owner = model_sections[k * 7919 % sections].name if k % 10 < 8 else None
        name = f"cpu{k % cores}_handler{k}" if k % 50 == 0 else f"sym{k}"
        model_symbols.append(Symbol(name, 4 + k % 1024, owner, objects[k % len(objects)]))
    return NormalizedBuildModel(regions, model_sections, model_symbols, assignments)


def core_table(model):
    """Every name of the model that names a core, with that core: the answers
    of the host's inference, as a dict whose `get` stands in for it."""
    table = {}
    for text in ([s.name for s in model.sections] + [s.object_file for s in model.symbols]
                 + [s.name for s in model.symbols]):
        core = infer_core_from_text(text)
        if core is not None:
            table[text] = core
    return table


def build_report(regions, sections, components, issues):
    region_names = [f"REGION_{i}" for i in range(regions)]
    symbol_lists = [list(range(n)) for n in range(20)]
    return AnalysisReport(
        metadata=ReportMetadata("1.4.0", 3, "2026-12-22T09:00:00Z"),
        regions=[RegionUsage(name, None if i % 13 == 0 else 4096 * (i + 1), CORE_CATEGORIES[i % 7])
                 for i, name in enumerate(region_names)],
        summary=UsageSummary({name: (i % 100) / 97 for i, name in enumerate(region_names) if i % 5}),
        sections=[SectionUsage(f".sec{i}", None if i % 97 == 0 else 100 + i,
                               region_names[i % regions], region_names[i * 3 % regions] if i % 2 else None)
                  for i in range(sections)],
        components=[ComponentUsage(f"lib{i}", 1000 + i, 100 + i, symbol_lists[i % 20]) for i in range(components)],
        issues=[Issue(f"MEM-{i:03}", IssueSeverity.WARNING, IssueCategory.RAM,
                      f'Region "REGION_{i}" high' if i % 4 == 0 else f"Region REGION_{i} high",
                      f"Usage is {i % 100}%, limit 80%" if i % 3 else None) for i in range(issues)],
    )


@contextmanager
def rebound(name, value, *modules):
    saved = [getattr(module, name) for module in modules]
    for module in modules:
        setattr(module, name, value)
    try:
        yield
    finally:
        for module, old in zip(modules, saved):
            setattr(module, name, old)


# Measuring.

def seconds_per_call(fn, args, number):
    start = time.perf_counter()
    for _ in range(number):
        fn(*args)
    return (time.perf_counter() - start) / number


def peak_bytes(fn, args):
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        fn(*args)
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


def measure(native, python, args, runs, run_seconds):
    number = max(1, round(run_seconds / seconds_per_call(native, args, 1)))
    times = {"native": [], "python": []}
    gc.collect()
    gc.disable()
    try:
        for _ in range(runs):
            times["native"].append(seconds_per_call(native, args, number))
            times["python"].append(seconds_per_call(python, args, number))
    finally:
        gc.enable()
    result = {"calls_per_run": number}
    for side, fn in (("native", native), ("python", python)):
        samples = sorted(times[side])
        quartiles = statistics.quantiles(samples, n=4) if len(samples) > 1 else samples * 3
        result[side] = {"median_s": statistics.median(samples), "min_s": samples[0], "max_s": samples[-1],
                        "q1_s": quartiles[0], "q3_s": quartiles[2], "runs_s": times[side],
                        "peak_bytes": peak_bytes(fn, args)}
    result["ratio"] = result["python"]["median_s"] / result["native"]["median_s"]
    return result


def cases(quick):
    """(label, native, python, args, target ratio, check, context) for each case."""
    scale = 10 if quick else 1

    own = build_model(3_000 // scale, 40_000 // scale, cores=2)
    table = core_table(own)
    yield (f"summary own cost, {len(own.sections)} sec / {len(own.symbols)} sym, dict.get inference",
           multicore.build_multicore_summary, reference_multicore.build_multicore_summary, (own,), 2.5,
           same_summary, rebound("infer_core_from_text", table.get, multicore, reference_multicore))
    del own, table

    typical = build_model(600 // scale, 6_000 // scale, cores=2)
    yield (f"summary typical dual core, {len(typical.sections)} sec / {len(typical.symbols)} sym, regex",
           multicore.build_multicore_summary, reference_multicore.build_multicore_summary, (typical,), 1.6,
           same_summary, None)
    del typical

    large = build_model(100_000 // scale, 1_000_000 // scale, cores=8)
    yield (f"summary 8 cores, {len(large.sections)} sec / {len(large.symbols)} sym, regex",
           multicore.build_multicore_summary, reference_multicore.build_multicore_summary, (large,), 1.4,
           same_summary, None)
    del large

    for sizes, target in (((24, 3_000, 150, 20), 4.0),
                          ((200, 14_000, 5_000, 800), None),
                          ((64, 200_000, 1_000, 100), 4.0)):
        report = build_report(*(max(1, n // scale) for n in sizes))
        rows = len(report.regions) + len(report.sections) + len(report.components) + len(report.issues)
        yield (f"render_csv_report {len(report.sections)} sections, {rows} rows",
               rowcaster.render_csv_report, reference_rowcaster.render_csv_report, (report,), target, same_text, None)
    del report

    report = build_report(24, 3_000 // scale, 150 // scale, 20 // scale)
    with tempfile.TemporaryDirectory() as tmp:
        native_path, python_path = Path(tmp) / "native" / "report.csv", Path(tmp) / "python" / "report.csv"
        yield (f"write_csv_report, {len(report.sections)} sections",
               lambda r: rowcaster.write_csv_report(native_path, r),
               lambda r: reference_rowcaster.write_csv_report(python_path, r), (report,), None,
               lambda a, b: native_path.read_bytes() == python_path.read_bytes(), None)


def same_summary(a, b):
    # repr shows the key order of every nested dict as well as the values.
    return a == b and repr(a) == repr(b)


def same_text(a, b):
    return type(a) is str and a == b


def run_case(label, native, python, args, target, check, context, runs, run_seconds, targets):
    with context or nullcontext():
        if not check(native(*args), python(*args)):
            raise SystemExit(f"{label}: the native and the Python results differ")
        result = measure(native, python, args, runs, run_seconds)
    result["case"] = label
    if targets:
        result["target_ratio"] = target
        result["target_met"] = None if target is None else result["ratio"] >= target
    result["peak_within_python"] = result["native"]["peak_bytes"] <= result["python"]["peak_bytes"]
    return result


def row(result):
    def timing(side):
        t = result[side]
        return f"{t['median_s'] * 1e3:10.3f} [{t['q1_s'] * 1e3:.3f}-{t['q3_s'] * 1e3:.3f}]"

    target = result.get("target_ratio")
    goal = "" if target is None else f"≥{target:g}x {'met' if result['target_met'] else 'MISSED'}"
    memory = f"{result['native']['peak_bytes'] / 1024:11.1f} {result['python']['peak_bytes'] / 1024:11.1f}"
    return (f"{result['case']:<70} {timing('native'):>28} {timing('python'):>28} {result['ratio']:6.2f}x"
            f" {goal:<12} {memory} {'ok' if result['peak_within_python'] else 'MORE'}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small inputs and few runs, for a smoke run")
    parser.add_argument("--targets", action="store_true",
                        help="mark each case against its development target ratio")
    parser.add_argument("--json", nargs="?", const="-", metavar="FILE",
                        help="print the results as JSON instead of the table, or write them to FILE")
    options = parser.parse_args(argv)
    runs, run_seconds = (3, 0.01) if options.quick else (11, 0.05)
    to_stdout = options.json == "-"
    if options.json and not to_stdout:
        # Checked before the run, not after its minutes.
        target = Path(options.json)
        writable = os.access(target, os.W_OK) if target.exists() else os.access(target.resolve().parent, os.W_OK)
        if not writable or target.is_dir():
            parser.error(f"--json {options.json}: cannot write that file")

    header = {"commit": commit(), "python": sys.version.replace("\n", " ")}
    if not to_stdout:
        print(f"commit {header['commit']} | python {header['python']}")
        print(f"{'case':<70} {'native ms [IQR]':>28} {'python ms [IQR]':>28} {'py/nat':>7}"
              f" {'target' if options.targets else '':<12} {'peak KiB nat':>11} {'peak KiB py':>11} peak")
    results = []
    # Every case on both layouts of the host's classes (layouts.py).
    for case in layouts.both(cases(options.quick)):
        results.append(run_case(*case, runs=runs, run_seconds=run_seconds, targets=options.targets))
        if not to_stdout:
            print(row(results[-1]), flush=True)
    document = json.dumps({**header, "quick": options.quick, "results": results}, indent=2)
    if to_stdout:
        print(document)
    elif options.json:
        Path(options.json).write_text(document + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
