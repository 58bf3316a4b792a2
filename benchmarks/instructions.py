"""Instructions per item of each function and its Python reference, on both
layouts of the host's classes, counted by callgrind (valgrind).

    ./dev sh python benchmarks/instructions.py [--jobs N] [CASE ...]

Each figure comes from runs of a fresh interpreter under callgrind with a
fixed hash seed: all build the inputs and call the function once to warm it
up, then half of them call it twice more; the difference of the smallest
counts of each half, halved, is one call.
Items are sections plus symbols for a summary, rows for the CSV text. The
large summary case is a tenth of the million-symbol benchmark, as callgrind
runs about fifty times slower than the machine.

Where a process's objects lie in memory depends on what it started with (its
environment, for one), and a cost that depends on that is what a user meets
at random. So each figure is counted in several environments (--env picks
some of them): as given, with one short variable more, and with a padding
variable of 1, 2 and 4 KB. The table gives each side's spread over them and
the ratio in the worst of them.
"""

import argparse
import gc
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

HERE = Path(__file__).resolve().parent
CASES = {
    # name: (kind, sizes, cores or None)
    "own": ("summary", (3_000, 40_000), 2),
    "typical": ("summary", (600, 6_000), 2),
    "large": ("summary", (10_000, 100_000), 8),
    "csv": ("csv", (24, 3_000, 150, 20), None),
    "csv-components": ("csv", (200, 14_000, 5_000, 800), None),
    "csv-large": ("csv", (64, 200_000, 1_000, 100), None),
}
# name: variables added to the environment
ENVIRONMENTS = {
    "plain": {},
    "FOO=x": {"FOO": "x"},
    "pad-1k": {"PADDING": "x" * 1024},
    "pad-2k": {"PADDING": "x" * 2048},
    "pad-4k": {"PADDING": "x" * 4096},
}


def one(case, layout, side, calls):
    """Runs inside the measured interpreter: builds, warms up, calls `calls` times."""
    sys.path.insert(0, str(HERE))
    import layouts
    import run

    from tessilon.analysis import multicore
    from tessilon.outputs import rowcaster

    kind, sizes, cores = CASES[case]
    if kind == "summary":
        arg = run.build_model(*sizes, cores=cores)
        items = len(arg.sections) + len(arg.symbols)
        fn = (multicore if side == "native" else run.reference_multicore).build_multicore_summary
        if case == "own":
            table = run.core_table(arg).get
            multicore.infer_core_from_text = run.reference_multicore.infer_core_from_text = table
    else:
        arg = run.build_report(*sizes)
        items = len(arg.regions) + len(arg.sections) + len(arg.components) + len(arg.issues)
        fn = (rowcaster if side == "native" else run.reference_rowcaster).render_csv_report
    if layout == "slots":
        arg = layouts.slotted(arg)
    # As while timing: no collection lands in one run and not the other.
    gc.collect()
    gc.disable()
    fn(arg)
    for _ in range(calls):
        fn(arg)
    print(f"items={items}")


def counted(case, layout, side, calls, environment):
    env = dict(os.environ, PYTHONHASHSEED="0", **ENVIRONMENTS[environment])
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
         "--one", case, layout, side, str(calls)],
        capture_output=True, text=True, env=env, check=True)
    collected = int(re.search(r"Collected : (\d+)", proc.stderr).group(1))
    items = int(re.search(r"items=(\d+)", proc.stdout).group(1))
    return collected, items


def per_item(case, layout, side, environment):
    # Each count is the smaller of two runs: whatever happens once in a while
    # (a collection, a lazy import, a trim of the allocator) only adds.
    base, items = min(counted(case, layout, side, 0, environment) for _ in range(2))
    more, _ = min(counted(case, layout, side, 2, environment) for _ in range(2))
    return (more - base) / 2 / items


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--one", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--env", action="append", choices=list(ENVIRONMENTS), dest="environments",
                        help="an environment to count in (repeatable; default: all of them)")
    parser.add_argument("--layout", action="append", choices=("dict", "slots"), dest="layouts",
                        help="a layout to count (repeatable; default: both)")
    parser.add_argument("--native-only", action="store_true",
                        help="count the native side only (to compare two builds)")
    parser.add_argument("cases", nargs="*", default=list(CASES))
    options = parser.parse_args(argv)
    if options.one:
        case, layout, side, calls = options.one
        one(case, layout, side, int(calls))
        return 0
    environments = options.environments or list(ENVIRONMENTS)
    layouts = options.layouts or ["dict", "slots"]
    sides = ["native"] if options.native_only else ["native", "python"]
    keys = [(c, layout, side, e) for c in options.cases for layout in layouts for side in sides
            for e in environments]
    # The counts take minutes: each is reported as it comes in, on stderr, so
    # that the table on stdout stays clean.
    print(f"instructions.py: {len(keys)} counts of four callgrind runs each, {options.jobs} at a time"
          " (--jobs)", file=sys.stderr, flush=True)
    figures = {}
    with ThreadPoolExecutor(options.jobs) as pool:
        pending = {pool.submit(per_item, *key): key for key in keys}
        for done in as_completed(pending):
            key = pending[done]
            figures[key] = done.result()
            print(f"  {len(figures)}/{len(keys)} {' '.join(key)}: {figures[key]:,.0f} per item", file=sys.stderr,
                  flush=True)
    if options.native_only:
        print(f"{'case':<16} {'layout':<6} {'native/item':>13}")
        for case in options.cases:
            for layout in layouts:
                native = [figures[case, layout, "native", e] for e in environments]
                print(f"{case:<16} {layout:<6} {spread(native):>13}")
    else:
        print(f"{'case':<16} {'layout':<6} {'native/item':>13} {'python/item':>13} {'worst':>7}  in")
        for case in options.cases:
            for layout in layouts:
                native = [figures[case, layout, "native", e] for e in environments]
                python = [figures[case, layout, "python", e] for e in environments]
                ratio, worst = min((p / n, e) for p, n, e in zip(python, native, environments))
                print(f"{case:<16} {layout:<6} {spread(native):>13} {spread(python):>13} {ratio:6.2f}x  {worst}")
    if len(environments) > 1:
        print("\nper environment, " + " / ".join(sides) + ":")
        for case in options.cases:
            for layout in layouts:
                cells = "  ".join(e + " " + "/".join(f"{figures[case, layout, side, e]:.0f}" for side in sides)
                                  for e in environments)
                print(f"{case:<16} {layout:<6} {cells}")
    return 0


def spread(figures):
    """`low-high` of some counts per item, or the one figure when they agree."""
    low, high = round(min(figures)), round(max(figures))
    return f"{low}" if low == high else f"{low}-{high}"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
