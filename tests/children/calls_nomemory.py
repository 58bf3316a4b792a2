"""Each allocation of a call made to fail in turn, for calls of every
function on inputs that take the shortcuts and inputs that take the general
paths (tests/nomemory_cases.py), on the debug interpreter.

For every point the call gives what it gives without the failure, or raises
MemoryError with the entry of the function called outermost (or no entry,
when the failure came before its body), or, for an input that fails anyway,
that input's own exception, whose entry may be missing when making it was
what failed. Never a crash, an assertion, a SystemError or another result.
After each point the same call with memory restored gives what it gives
without the failure. A sweep of a case leaves the interpreter's total
reference count and its allocated blocks as they were.

With the free lists emptied (argv: "emptied"), each call, the counting ones
included, starts with the interpreter's free lists emptied, so that the
constructors it calls allocate (the summary's dict, for one).

argv: most points to try per case (sampled evenly beyond that), the free lists
("as left" or "emptied", see nomemory_cases.FREE_LISTS).
Prints the figures per case as a dict; exits 1 with the faults listed.
"""

import gc
import sys
import tempfile

import _testcapi

from common import native_entries

import nomemory_cases as cases  # noqa: E402  (on the path once common is imported)
from tessilon.analysis import multicore
from tessilon.outputs import rowcaster

most, free_lists = int(sys.argv[1]), sys.argv[2]
MODULES = {fn: module for module in (multicore, rowcaster) for fn in dir(module) if callable(getattr(module, fn))}


def failing(call, start, stop):
    """What `call()` gives with the allocations from `start` up to `stop`
    failing: ("result", type, value) or ("raised", type, text, entries). The
    exception is not kept, so that it goes at once, cycle-free."""
    held = cases.empty_free_lists() if free_lists == "emptied" else None
    _testcapi.set_nomemory(start, stop)
    try:
        value = call()
    except BaseException as exc:  # noqa: BLE001
        _testcapi.remove_mem_hooks()
        del held
        return ("raised", type(exc), str(exc), native_entries(exc))
    _testcapi.remove_mem_hooks()
    del held
    return result(call, value)


def plain(call):
    try:
        value = call()
    except BaseException as exc:  # noqa: BLE001
        return ("raised", type(exc), str(exc), native_entries(exc))
    return result(call, value)


def result(call, value):
    if hasattr(call, "product"):
        value = call.product(value)
    return ("result", type(value), value)


def allocations(call, expected):
    """The number of allocations of one call: failing all from there on it
    still gives what it gives, failing all from the one before it does not."""
    if failing(call, 0, 0) == expected:
        return 0
    high = 1
    while failing(call, high, 0) != expected:
        high *= 2
    low = high // 2
    while low + 1 < high:
        middle = (low + high) // 2
        if failing(call, middle, 0) == expected:
            high = middle
        else:
            low = middle
    return high


# Exceptions other than MemoryError that a step the functions call raises
# when an allocation fails: the standard library's buffered file when it
# cannot make its lock.
STEP_FAILURES = {(RuntimeError, "can't allocate read lock")}


def classify(got, expected, qualified):
    """The kind of outcome of one point, and whether it is a fault."""
    if got == expected:
        return "unaffected", False
    if got[0] == "raised":
        _, exc_type, _, entries = got
        if exc_type is MemoryError:
            if not entries:
                return "MemoryError, no entry", False
            return "MemoryError", entries[0][1] != qualified
        if expected[0] == "raised" and got[1:3] == expected[1:3] and got[3] == expected[3][1:]:
            return "own exception, entry not made", False
        if (exc_type, got[2]) in STEP_FAILURES:
            return f"{exc_type.__name__} of a step called", False
        return f"raised {exc_type.__name__}", True
    return "another result", True


def sweep(label, call, name, expected, points):
    module = MODULES[name]
    qualified = f"{module.__name__}.{name}"
    outcomes, faults = {}, []
    for point in points:
        got = failing(call, point, point + 1)
        kind, fault = classify(got, expected, qualified)
        outcomes[kind] = outcomes.get(kind, 0) + 1
        if fault:
            faults.append(f"{label}, point {point}: {kind}: {got!r}")
        again = plain(call)
        if again != expected:
            faults.append(f"{label}, point {point}: then {again!r}")
        del got, again
    return outcomes, faults


def growth(run):
    """The references and blocks that are there after `run()` and were not
    before, with what it returned dropped."""
    gc.collect()
    sys._clear_internal_caches()
    refs = sys.gettotalrefcount()
    blocks = sys.getallocatedblocks()
    result = run()
    del result
    gc.collect()
    sys._clear_internal_caches()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def rebound(module, names):
    saved = {name: module.__dict__[name] for name in names}
    for name, value in names.items():
        setattr(module, name, value)
    return saved


folder = tempfile.mkdtemp()
report, faults = {}, []
# What the measuring itself leaves: the counts it holds while it counts.
baseline = growth(lambda: None)
for label, (call, name, names) in cases.call_cases(multicore, rowcaster, folder).items():
    module = MODULES[name]
    saved = rebound(module, names)
    expected = plain(call)
    for _ in range(3):
        assert plain(call) == expected, label
    count = allocations(call, expected)
    stride = max(1, -(-count // most))
    points = list(range(0, count, stride)) + [count]
    # The first sweep also warms what the failures themselves fill once (the
    # interpreter's free MemoryError objects, caches of the failure paths).
    # A leak leaves something at every later sweep; the odd cache that one
    # more sweep still fills (the writer's: pathlib's and the file system's)
    # does so once.
    outcomes, case_faults = sweep(label, call, name, expected, points)
    for _ in range(2):
        left = growth(lambda: sweep(label, call, name, expected, points))
        left = (left[0] - baseline[0], left[1] - baseline[1])
        if left == (0, 0):
            break
    rebound(module, saved)
    if left != (0, 0):
        case_faults.append(f"{label}: {left[0]} references and {left[1]} blocks left")
    faults.extend(case_faults)
    report[label] = {"allocations": count, "points": len(points), "outcomes": outcomes, "left": left}

print(report)
if faults:
    sys.exit("faults:\n" + "\n".join(f"  {fault}" for fault in faults))
