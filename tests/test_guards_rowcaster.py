"""Inputs just outside the guard of each shortcut that the renderer and the
writer take, against the Python reference or the general call: the
same text, exception, traceback lines and log of what is done to the inputs.

Each case sits on the wrong side of one guard: an int or float subclass with
its own conversion, a list or tuple subclass with its own iteration, a list
emptied under the walk, a callable of the neighbouring calling convention,
an object without the usual lookup slot, a stand-in for `csv` or `io`.
"""

import gc
import math

import pytest

from guard_inputs import (
    METH_FASTCALL, METH_O, LoudFloat, LoudInt, LoudList, LoudStr, LoudTuple, Vanishing, class_without_lookup_slot,
    copy_of, edge_of_the_stack, general, result_with_error, slotless_maker,
)
from sample_report import HEADER_TEXT, example_report
from support import LOG, SOURCES, Fake, outcome, reference, run_child
from tessilon.analysis import multicore
from tessilon.outputs import rowcaster

RENDER = rowcaster.render_csv_report
WRITE = rowcaster.write_csv_report
REFERENCE_RENDER = reference("tessilon.outputs.rowcaster").render_csv_report


def region(i, name="FLASH", size=512, category="flash"):
    return Fake(LOG, f"r{i}", name=name, size=size, category=Fake(LOG, f"r{i}.category", value=category))


def section(i, name=".text", size=384, execution="FLASH", load=None):
    return Fake(LOG, f"s{i}", name=name, size=size, execution_region=execution, load_region=load)


def component(i, flash=120, ram=16, symbols=("a", "b")):
    # A plain tuple of symbols is given as a list; any other sequence as it is.
    symbols = list(symbols) if type(symbols) is tuple else symbols
    return Fake(LOG, f"c{i}", name=f"comp{i}", total_flash=flash, total_ram=ram, symbols=symbols)


def issue(i, *fields):
    id_, severity, category, title, description = fields or (f"I-{i}", "warning", "flash", "t", "d")
    return Fake(LOG, f"i{i}", id=id_, severity=Fake(LOG, f"i{i}.severity", value=severity),
                category=Fake(LOG, f"i{i}.category", value=category), title=title, description=description)


def report_of(regions=(), sections=(), components=(), issues=(), utilization=None, walk=list):
    metadata = Fake(LOG, "metadata", tool_version="v", schema_version=1, analysis_timestamp="t")
    summary = Fake(LOG, "summary", utilization_by_region=utilization if utilization is not None else {})
    return Fake(LOG, "report", metadata=metadata, summary=summary, regions=walk(regions),
                sections=walk(sections), components=walk(components), issues=walk(issues))


# case: a function of no arguments giving a report, called once for each side.
CASES = {
    # --- str() written natively only for exact ints, .6f only for exact floats
    "int subclass section size": lambda: report_of(sections=[section(0, size=LoudInt(384)), section(1, size=7)]),
    "int subclass component totals": lambda: report_of(components=[component(0, LoudInt(120), LoudInt(0))]),
    "int subclass region size with its own truth": lambda: report_of(
        regions=[region(0, size=LoudInt(512)), region(1, "RAM", LoudInt(0, truth=True)),
                 region(2, "TCM", LoudInt(9, truth=False))]),
    "bool sizes": lambda: report_of(regions=[region(0, size=True), region(1, "RAM", False)],
                                    sections=[section(0, size=True), section(1, size=False)],
                                    components=[component(0, True, False)]),
    "int subclass fields of an issue": lambda: report_of(issues=[issue(0, LoudInt(1), "w", "c", LoudInt(-2), True)]),
    "float subclass utilization": lambda: report_of(
        regions=[region(0), region(1, "RAM")], utilization={"FLASH": LoudFloat(0.4375), "RAM": LoudFloat(math.inf)}),
    "int as utilization": lambda: report_of(regions=[region(0)], utilization={"FLASH": LoudInt(3)}),
    "str subclass fields": lambda: report_of(sections=[section(0, LoudStr("a,b"), LoudStr("9"))]),
    # --- walking exact lists and tuples by index
    "list subclasses with their own iteration": lambda: report_of(
        [region(0), region(1, "RAM")], [section(0), section(1, ".data")], [component(0), component(1)],
        [issue(0), issue(1)], walk=LoudList),
    "tuple subclasses with their own iteration": lambda: report_of(
        [region(0), region(1, "RAM")], [section(0), section(1, ".data")], [component(0), component(1)],
        [issue(0), issue(1)], walk=LoudTuple),
    "list subclass of a component's symbols": lambda: report_of(components=[component(0, symbols=LoudList("ab"))]),
    "tuple subclass of a component's symbols": lambda: report_of(components=[component(0, symbols=LoudTuple("ab"))]),
    # --- the inline truth test: None, bools, exact ints and exact strs only
    "str subclass regions with their own length": lambda: report_of(
        sections=[section(0, execution=LoudStr(""), load=LoudStr("FLASH"))]),
    "int subclass regions with their own truth": lambda: report_of(
        sections=[section(0, execution=LoudInt(0, truth=True), load=LoudInt(5, truth=False))]),
}


def run(render, case):
    LOG.clear()
    return outcome(render, CASES[case]()), list(LOG)


@pytest.mark.parametrize("case", CASES)
def test_renderer_outside_each_guard_does_what_the_reference_does(case):
    assert run(RENDER, case) == run(REFERENCE_RENDER, case)


# --- The current item of an exact list is held while the row is written.


def test_item_taken_out_of_the_list_by_its_row_lives_until_the_row_is_written():
    sections = []
    sections.append(Vanishing(sections, name=".text", size=4, execution_region="FLASH", load_region=None))
    text = RENDER(report_of(sections=sections, walk=lambda items: items))
    gc.collect()
    steps = LOG[LOG.index("report.sections") + 1:]
    assert steps[:2] == ["emptied", "read name"]
    assert steps.count("freed") == 1 and all(step.startswith("read ") for step in steps[1:steps.index("freed")])
    assert steps[steps.index("freed") + 1:] == ["report.components", "report.issues"]
    assert text.endswith(HEADER_TEXT + "section,.text,4,FLASH,,\r\n")


# --- Who is called straight from the argument vector, whose body runs in
# place: a name bound to a neighbour of the module's own function or of a
# plain-vector C function gives what the general call of that object gives.

NEIGHBOURS = {
    # (name, the object bound in its place)
    "no-argument C function given one": ("ensure_parent_dir", lambda: [].copy),
    "tuple-of-arguments C function": ("ensure_parent_dir", lambda: vars),
    "vector-with-keywords C function": ("ensure_parent_dir", lambda: sorted),
    "one-argument C function": ("ensure_parent_dir", lambda: [].append),
    "vector C function": ("ensure_parent_dir", lambda: {}.get),
    "one-argument C function as the renderer": ("render_csv_report", lambda: repr),
    "copy of the module's own renderer": ("render_csv_report", lambda: copy_of(RENDER)),
    "the other module's own function": ("render_csv_report", lambda: multicore._sorted_int_map),
    "one-argument C function returning a result with an exception set": (
        "ensure_parent_dir", lambda: result_with_error(METH_O)),
    "vector C function returning a result with an exception set": (
        "ensure_parent_dir", lambda: result_with_error(METH_FASTCALL)),
    "renderer returning a result with an exception set": ("render_csv_report", lambda: result_with_error(METH_O)),
}


@pytest.mark.parametrize("case", NEIGHBOURS)
def test_neighbour_of_a_direct_callee_gives_what_its_general_call_gives(monkeypatch, tmp_path, case):
    name, make = NEIGHBOURS[case]
    fn = make()
    if fn is None:
        pytest.skip("the interpreter's test module is missing")
    report = example_report()

    def write(target):
        path = tmp_path / f"{target}.csv"
        result = outcome(WRITE, path, report)
        return result, path.read_text(encoding="utf-8", newline="") if path.exists() else None

    monkeypatch.setattr(rowcaster, name, fn)
    direct = write("direct")
    monkeypatch.setattr(rowcaster, name, general(fn))
    assert direct == write("general")


def test_result_with_an_exception_set_is_the_system_error_of_the_general_call(monkeypatch, tmp_path):
    fn = result_with_error(METH_FASTCALL)
    if fn is None:
        pytest.skip("the interpreter's test module is missing")
    monkeypatch.setattr(rowcaster, "ensure_parent_dir", fn)
    assert outcome(WRITE, tmp_path / "r.csv", example_report()) == (
        "raised", SystemError, f"{fn!r} returned a result with an exception set",
        [(SOURCES[rowcaster.__name__], f"{rowcaster.__name__}.write_csv_report", 79)], (ValueError, ""))


# --- A type without the attribute-lookup slot is read through the general lookup.


def slotless(read_log):
    """A report whose every object has a type without tp_getattro: its reads,
    logged, go through the type's other lookup slot."""
    make = slotless_maker(read_log)
    return make("report", metadata=make("metadata", tool_version="v", schema_version=1, analysis_timestamp="t"),
                summary=make("summary", utilization_by_region={"FLASH": 0.5}),
                regions=[make("r0", name="FLASH", size=8, category=make("cat", value="flash"))],
                sections=[make("s0", name=".t", size=4, execution_region=None, load_region="FLASH")],
                components=[make("c0", name="c", total_flash=1, total_ram=2, symbols=[])],
                issues=[make("i0", id="I", severity=make("sev", value="w"), category=make("icat", value="c"),
                             title="t", description="d,e")])


def test_type_without_a_lookup_slot_is_read_as_python_reads_it():
    native_log, reference_log = [], []
    text = RENDER(slotless(native_log))
    assert (text, native_log) == (REFERENCE_RENDER(slotless(reference_log)), reference_log)


def test_type_without_any_lookup_slot_fails_as_python_fails():
    obj = class_without_lookup_slot()()

    def failure(read):
        with pytest.raises(AttributeError) as raised:
            read(obj)
        return raised.value.args, raised.value.name, raised.value.obj is obj

    assert failure(RENDER) == failure(lambda o: o.metadata)


# --- `csv` and `io` bound at import to stand-ins: the native writer stays off.

GOOD_TEXT = ascii("# Tessilon CSV export \u2014 version=v schema=1 generated=t\n" + HEADER_TEXT)
NO_WRITEROW = "AttributeError 'str' object has no attribute 'writerow' [('tessilon.outputs.rowcaster.render_csv_report', 24)]"


@pytest.mark.parametrize("kind, printed", [
    ("csv a namespace", GOOD_TEXT),
    ("csv a module subclass", GOOD_TEXT),
    ("io a namespace", GOOD_TEXT),
    ("io a module subclass", GOOD_TEXT),
    ("io whose StringIO comes from its module __getattr__", GOOD_TEXT),
    ("io whose StringIO is another immutable type",
     "TypeError a bytes-like object is required, not 'str' [('tessilon.outputs.rowcaster.render_csv_report', 18)]"),
    ("csv whose writer is a C function of another module", NO_WRITEROW),
    ("csv whose writer is a C function of a module made in Python", NO_WRITEROW),
])
def test_stand_in_for_csv_or_io_at_import_gets_the_general_path(kind, printed):
    proc = run_child("io_csv_stand_ins.py", kind)
    assert (proc.stdout.splitlines(), proc.stderr) == ([printed], "")


# --- Recursion at the edge of the stack: the writer's direct call of a C
# function refuses at the same edge, with the same exception and traceback,
# as the general call.


@pytest.mark.parametrize("interpreter", ["release", "debug"])
def test_direct_call_from_the_writer_at_the_edge_of_the_stack_raises_as_the_general_call(interpreter):
    shortcut, general_call = edge_of_the_stack("c-function-from-the-writer", interpreter)
    assert general_call["at_edge"] == [
        "raised", "RecursionError", "Stack overflow (used N kB) while calling a Python object",
        [["write_csv_report", 79]]]
    assert shortcut == general_call
    assert shortcut["calls_at_edge"] == 0
