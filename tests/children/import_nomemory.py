"""Every allocation of a module's first import made to fail in turn, each in a
fresh copy of this process (a fork) that has not imported the module yet.

The modules that exec imports are imported first, as any host has done by
then, so that every point lies in loading this module: the import system's
steps, create, exec. (Failing the allocations of those other imports too
tests the standard library and the host, not this module.)

At every point the import either succeeds or fails with MemoryError (with no
entry, or the "init" entry at the line of the step under way), or with the
ImportError of a from-import; after a failure nothing of the module is left in
sys.modules or on its package, unless the import system failed once the module
was loaded; then that module stays and every later import gives it. An import
with memory restored gives a module that works, for rowcaster on the native
CSV path. Nothing is printed, an ignored exception included.

With the free lists emptied (argv: "emptied"), the points are counted from
the start of exec instead, once the lists have been emptied, so that exec's
constructors allocate (a tuple constant, a function object, the dicts it
makes); the points of the import system before exec are the other run's.
In that run one plain import and one from-import of exec find their module
missing from sys.modules, so that they take the import system's path (with
the dict and the from-list they make for it); a finder serves the module
already loaded.

argv: full module name, most points to try (sampled evenly beyond that), the
free lists ("as left" or "emptied", see nomemory_cases.FREE_LISTS).
Prints the figures as a dict; exits 1 with the faults listed.
"""

import importlib
import importlib.machinery
import importlib.util
import os
import sys

import _testcapi

from common import extension_file, init_entry, native_entries

import nomemory_cases as cases  # noqa: E402  (on the path once common is imported)
from support import SHORTCUTS  # noqa: E402

full_name, most, free_lists = sys.argv[1], int(sys.argv[2]), sys.argv[3]
package, _, short_name = full_name.rpartition(".")
EXEC_IMPORTS = {
    "tessilon.analysis.multicore": ["tessilon.domain.enums", "tessilon.toolchains.base",
                                    "tessilon.toolchains.core_inference"],
    "tessilon.outputs.rowcaster": ["csv", "io", "pathlib", "tessilon.domain", "tessilon.outputs.pathing"],
}[full_name]
# The from-imports, by the name they bind: a failed read becomes ImportError
# "cannot import name N" at the statement's line.
FROM_IMPORT_LINES = {
    "tessilon.analysis.multicore": {"MemoryRegionCategory": 20, "NormalizedBuildModel": 21,
                                    "infer_core_from_text": 22},
    "tessilon.outputs.rowcaster": {"Path": 7, "AnalysisReport": 9, "ensure_parent_dir": 10},
}[full_name]

for name in [package, *EXEC_IMPORTS]:
    importlib.import_module(name)
# The finder's view of the package folder, as any earlier import leaves it.
importlib.util.find_spec(full_name)


class ExecFailing(importlib.machinery.ExtensionFileLoader):
    """The module's own loader, which for the next import empties the free
    lists and starts the failing allocations right before exec."""

    window = None  # (point, stop) of the next import
    held = []

    def exec_module(self, module):
        window, ExecFailing.window = ExecFailing.window, None
        if window is not None:
            ExecFailing.held = cases.empty_free_lists(TUPLE_SIZES)
            _testcapi.set_nomemory(*window)
        super().exec_module(module)


class ExecFailingFinder:
    """Finds the module with an ExecFailing loader."""

    origin = extension_file(full_name)

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != full_name:
            return None
        return importlib.util.spec_from_file_location(name, cls.origin, loader=ExecFailing(name, cls.origin))


def works(module):
    if short_name == "multicore":
        return module.build_multicore_summary(cases.dual_core_model())
    return cases.render_path(module)


# The tuples exec makes: a from-list of one name, constants of up to four names.
TUPLE_SIZES = range(1, 5)


if free_lists == "emptied":
    # Made only for this run: the other one's count of allocations, and
    # which of them the import survives, moves with what the child made before.

    # Exec's imports that find no module in sys.modules: a plain import and a
    # from-import (multicore has none of the first kind).
    SERVED = {"tessilon.analysis.multicore": ["tessilon.domain.enums"],
              "tessilon.outputs.rowcaster": ["io", "pathlib"]}[full_name]

    class Served:
        """Finds one of SERVED, and loads it by giving back the module loaded
        before: an import of it runs the import system and nothing of its code."""

        modules = {name: sys.modules.pop(name) for name in SERVED}

        @classmethod
        def find_spec(cls, name, path=None, target=None):
            return importlib.util.spec_from_loader(name, cls()) if name in cls.modules else None

        def create_module(self, spec):
            return self.modules[spec.name]

        def exec_module(self, module):
            pass

    sys.meta_path[:0] = [Served, ExecFailingFinder]


def import_failing(point, stop):
    if free_lists == "emptied":
        ExecFailing.window = (point, stop)
    else:
        _testcapi.set_nomemory(point, stop)
    try:
        importlib.import_module(full_name)
        return None
    except BaseException as exc:  # noqa: BLE001
        return exc
    finally:
        _testcapi.remove_mem_hooks()
        ExecFailing.window, ExecFailing.held = None, []


def failure_kind(exc):
    """The outcome's name, or None for an exception the failing step may not give."""
    entries = native_entries(exc)
    if type(exc) is MemoryError:
        if not entries:
            return "MemoryError, no entry"  # before exec's statements, or outside the module
        if len(entries) == 1 and entries[0][:2] == init_entry(full_name, 0)[:2]:
            return f"MemoryError at line {entries[0][2]}"
        return None
    if type(exc) is ImportError:
        name = str(exc).removeprefix("cannot import name ")
        if name in FROM_IMPORT_LINES and entries == [init_entry(full_name, FROM_IMPORT_LINES[name])]:
            return "ImportError of a from-import"
    return None


def point_outcome(point):
    """In the copy: (outcome, faults, result of the working module)."""
    captured = os.memfd_create("stderr")
    os.dup2(captured, 2)
    exc = import_failing(point, point + 1)
    faults = []
    left = sys.modules.get(full_name)
    if exc is None:
        kind = "import unaffected"
    else:
        kind = failure_kind(exc) or f"unexpected {exc!r}"
        if left is not None:
            # Failed in the import system's last steps, once the module was
            # loaded; it stays, held, and is what every later import gives.
            kind += " after loading"
        elif short_name in vars(sys.modules[package]):
            faults.append("left on its package, not in sys.modules")
    del exc
    try:
        module = importlib.import_module(full_name)
        if left is not None and module is not left:
            faults.append("a later import gave another module")
        result = works(module)
    except BaseException as retry:  # noqa: BLE001
        result = None
        faults.append(f"then {retry!r}")
    sys.stderr.flush()
    os.lseek(captured, 0, os.SEEK_SET)
    printed = os.read(captured, 1 << 16).decode(errors="replace")
    if printed:
        faults.append(f"printed {printed!r}")
    return kind, faults, result


def succeeds_with_all_failing_from(point):
    return cases.in_copy(lambda: import_failing(point, 0) is None)[1] == "True"


# The number of allocations of an import: failing all from that one on, the
# import still succeeds, and failing all from the one before, it does not.
high = 1
while not succeeds_with_all_failing_from(high):
    high *= 2
low = high // 2
while low + 1 < high:
    middle = (low + high) // 2
    if succeeds_with_all_failing_from(middle):
        high = middle
    else:
        low = middle
allocations = high

stride = max(1, -(-allocations // most))
points = list(range(0, allocations, stride)) + [allocations]
status, text = cases.in_copy(lambda: point_outcome(allocations + 1))
expected = eval(text)[2] if status == 0 else None
if short_name == "rowcaster":
    # The native writer renders, with no writer object live; without shortcuts
    # the standard one does.
    writers = [0] if SHORTCUTS else [1]
    assert expected is not None and expected[1] == writers, f"not the expected writer without failures: {text}"

outcomes = {}
faults = []
for point in points:
    status, text = cases.in_copy(lambda: point_outcome(point))
    if status != 0:
        faults.append((point, f"exit status {status:#x}"))
        continue
    if text.startswith("('raised'"):
        faults.append((point, text))
        continue
    kind, point_faults, result = eval(text)
    outcomes[kind] = outcomes.get(kind, 0) + 1
    if kind.startswith("unexpected"):
        point_faults.append(kind)
    if result != expected:
        point_faults.append(f"works differently: {result!r}")
    faults.extend((point, fault) for fault in point_faults)

print({"allocations": allocations, "points": len(points), "outcomes": outcomes})
if faults:
    sys.exit("faults:\n" + "\n".join(f"  point {point}: {fault}" for point, fault in faults))
