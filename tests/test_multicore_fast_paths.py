"""The builder's shortcuts leave nothing to see: native module and its Python reference
agree on results (values, types and key order), exceptions, traceback lines
and the log of every read, call, hash and comparison on host objects, on both
sides of every shortcut's condition."""

import ctypes
import functools

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import Fake, describe, native_entries, outcome, reference
from tessilon.analysis import multicore
from tessilon.domain.enums import MemoryRegionCategory as Cat
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

# --- Host objects that log what is done to them ---------------------------------


class IntSub(int):
    """An int that is not an exact int: its arithmetic could be anyone's."""


class StrSub(str):
    pass


class NumberCore:
    """A core id equal to the ints of its value, whose hashing and comparisons are logged."""

    def __init__(self, log, value):
        self.log, self.value = log, value

    def described(self):
        return ("N", self.value)

    def __hash__(self):
        self.log.append(f"hash N{self.value}")
        return hash(self.value)

    def __eq__(self, other):
        self.log.append(f"N{self.value}=={describe(other)}")
        return self.value == (other.value if isinstance(other, NumberCore) else other)

    def __lt__(self, other):
        return self.value < (other.value if isinstance(other, NumberCore) else other)

    def __gt__(self, other):
        return self.value > (other.value if isinstance(other, NumberCore) else other)


class PlainCore:
    """A core id equal only to itself, hashed by its label (the same on both
    sides) and ordered after every int."""

    def __init__(self, label):
        self.label = label

    def described(self):
        return ("P", self.label)

    def __hash__(self):
        return hash(("plain", self.label))

    def _key(self, other):
        return (1, other.label) if isinstance(other, PlainCore) else (0, other)

    def __lt__(self, other):
        return self._key(self) < self._key(other)

    def __gt__(self, other):
        return self._key(self) > self._key(other)


class LoggedCategory:
    """A category equal to one member (by name), logging every comparison."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __eq__(self, other):
        # An unnamed operand is logged by its type: its repr would hold an address.
        self.log.append(f"cat {self.name}=={getattr(other, 'name', type(other).__name__)}")
        return getattr(other, "name", None) == self.name

    __hash__ = object.__hash__


class LoggedAssignments(dict):
    def __init__(self, log, pairs):
        super().__init__(pairs)
        self.log = log

    def items(self):
        self.log.append("assignments.items")
        return super().items()


# --- Models made from plain data, twice over: once for each side -----------------

CORE_KINDS = ["int", "spread", "big", "sub", "bool", "float", "number", "plain"]
# Exact ints beyond the usual small core ids: negative, past the per-core
# totals' direct table (16) and past the cores' bit set (64).
SPREAD = [-5, 20, 70, 3]


def make_core(kind, value, log, plain):
    if kind == "int":
        return value
    if kind == "spread":
        return SPREAD[value]
    if kind == "big":
        return value + (1 << 70) if value >= 0 else value - (1 << 70)
    if kind == "sub":
        return IntSub(value)
    if kind == "bool":
        return bool(value % 2)
    if kind == "float":
        return float(value)
    if kind == "number":
        return NumberCore(log, value)
    if kind == "none":
        return None
    return plain.setdefault(value, PlainCore(value))


SIZES = st.one_of(
    st.integers(-3, 40),
    st.sampled_from([0, -1, 2**62, 2**63 - 1, 2**63, 2**64 + 5, -(2**70), 1.5, -0.5, IntSub(7), True, False]),
)
REGION_NAMES = ["a", "b", "c", "", None, StrSub("a")]
SECTION_NAMES = [".t", ".d", "", None, StrSub(".t")]


def core_plan(kinds):
    return st.tuples(st.sampled_from(kinds), st.integers(0, 3))


def example(kinds):
    region = st.sampled_from(REGION_NAMES)
    return st.fixed_dictionaries({
        "assignments": st.lists(st.tuples(st.sampled_from(["a", "b", "c", "d"]), core_plan(kinds)), max_size=4),
        "assignments_kind": st.sampled_from(["dict", "logged"]),
        "regions": st.lists(st.tuples(region, st.sampled_from(list(Cat) + ["logged-RAM", "logged-FLASH", "plain"])),
                            max_size=4),
        "sections": st.lists(st.tuples(st.sampled_from(SECTION_NAMES), SIZES, region, region,
                                       st.one_of(st.none(), core_plan(kinds + ["none"]))), max_size=7),
        "symbols": st.lists(st.tuples(st.sampled_from(SECTION_NAMES), SIZES,
                                      st.one_of(st.none(), core_plan(kinds + ["none"]))), max_size=7),
        "container": st.sampled_from(["list", "tuple", "generator", "growing", "shrinking"]),
        "members": st.sampled_from(["enum", "logged"]),
    })


class World:
    """One side's objects: the model, the inference table and the log."""

    def __init__(self, plan):
        self.log = log = []
        plain = {}
        self.table = {}

        def core(planned):
            return make_core(*planned, log, plain)

        def category(value):
            if value == "plain":
                return object()
            if isinstance(value, str):
                return LoggedCategory(log, value.split("-")[1])
            return value

        pairs = [(name, core(c)) for name, c in plan["assignments"]]
        assignments = LoggedAssignments(log, pairs) if plan["assignments_kind"] == "logged" else dict(pairs)
        regions = [Fake(log, f"r{i}", name=name, category=category(cat)) for i, (name, cat) in enumerate(plan["regions"])]
        sections = []
        for i, (name, size, execution, load, inferred) in enumerate(plan["sections"]):
            # Names of sections whose inference is given are made unique, so the table can answer for them.
            if inferred is not None:
                name = f"inferred{i}"
                self.table[name] = core(inferred)
            sections.append(Fake(log, f"s{i}", name=name, execution_region=execution, load_region=load, size=size))
        symbols = []
        for i, (section_name, size, inferred) in enumerate(plan["symbols"]):
            object_file = None
            if inferred is not None:
                object_file = f"o{i}.o"
                self.table[object_file] = core(inferred)
            symbols.append(Fake(log, f"y{i}", section_name=section_name, object_file=object_file, name=f"f{i}",
                                size=size))
        # The members compared against: the enumeration's, or ones with their own ==.
        self.categories = Cat
        if plan["members"] == "logged":
            self.categories = type("Cat", (), {m.name: LoggedCategory(log, m.name) for m in Cat})
        self.model = Fake(log, "model", core_assignments=assignments, memory_regions=self.walked(regions, plan),
                          sections=self.walked(sections, plan), symbols=self.walked(symbols, plan))

    def walked(self, items, plan):
        kind = plan["container"]
        if kind == "tuple":
            return tuple(items)
        if kind == "generator":
            return (item for item in items)
        items = list(items)
        if kind == "growing" and items:
            items[0] = Changing(items[0], lambda: items.append(items[-1]))
        elif kind == "shrinking" and len(items) > 1:
            items[0] = Changing(items[0], items.pop)
        return items

    def sorter(self, sort):
        """`sort`, logging the unsorted map it is given: its key order is the builder's."""

        def logged(values):
            self.log.append(("sort", describe(values)))
            return sort(values)
        return logged

    def infer(self, text):
        self.log.append(f"infer {text!r}")
        return self.table.get(text) if isinstance(text, str) else None


class Changing:
    """An item that changes the exact list it is in when its first member is read."""

    def __init__(self, inner, action):
        object.__setattr__(self, "_inner", inner)
        object.__setattr__(self, "_action", action)

    def __getattribute__(self, name):
        action = object.__getattribute__(self, "_action")
        if action is not None:
            object.__setattr__(self, "_action", None)
            action()
        return getattr(object.__getattribute__(self, "_inner"), name)


REFERENCE = reference("tessilon.analysis.multicore")


def run(module, world, monkeypatch):
    """The builder of `module` on one side's world, with its inference, sorter and
    members bound on the module as a user would."""
    with monkeypatch.context() as patch:
        patch.setattr(module, "infer_core_from_text", world.infer)
        patch.setattr(module, "_sorted_int_map", world.sorter(module._sorted_int_map))
        patch.setattr(module, "MemoryRegionCategory", world.categories)
        return outcome(module.build_multicore_summary, world.model, describe=describe), world.log


def assert_same(plan, monkeypatch):
    assert run(multicore, World(plan), monkeypatch) == run(REFERENCE, World(plan), monkeypatch)


@settings(max_examples=300, deadline=None, database=None)
@given(example(["int", "spread", "big", "sub", "bool", "float"]))
def test_numeric_cores_and_sizes_agree_with_the_reference(plan):
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert_same(plan, monkeypatch)


# Built-in functions as the inference. The first three are C functions called
# straight from the argument vector (two conventions; one raises KeyError for
# names it lacks, len raises TypeError for None); a partial is no built-in
# function and takes the general call. Their answers, fed to the truth test of
# the object-file result, are every kind of core the plans make.
BUILTIN_INFERENCE = {
    "dict.get": lambda table: table.get,
    "dict.__getitem__": lambda table: table.__getitem__,
    "len": lambda table: len,
    "partial": lambda table: functools.partial(table.get),
}


@settings(max_examples=200, deadline=None, database=None)
@given(example(CORE_KINDS), st.sampled_from(sorted(BUILTIN_INFERENCE)))
def test_builtin_inference_agrees_with_the_reference(plan, how):
    native_world, model_world = World(plan), World(plan)
    native_world.infer = BUILTIN_INFERENCE[how](native_world.table)
    model_world.infer = BUILTIN_INFERENCE[how](model_world.table)
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert run(multicore, native_world, monkeypatch) == run(REFERENCE, model_world, monkeypatch)


@pytest.mark.parametrize("first", [0, 1, -1, 2**70, -(2**70), "", "core1", False, True, None, IntSub(0), 0.0,
                                   StrSub("")], ids=repr)
@pytest.mark.parametrize("how", ["dict.get", "partial"])
def test_object_file_answer_is_truth_tested_as_python_tests_it(monkeypatch, first, how):
    table = {"o.o": first, "sym": "by-name"}
    monkeypatch.setattr(multicore, "infer_core_from_text", BUILTIN_INFERENCE[how](table))
    assert multicore._symbol_core_id(None, "o.o", "sym", {}) is (first or "by-name")


class _MethodDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("meth", ctypes.c_void_p), ("flags", ctypes.c_int),
                ("doc", ctypes.c_char_p)]


def faulty_c_function(convention, calls):
    """A built-in function whose C function returns NULL without setting an
    exception, as a faulty extension's might. Returns it with what keeps it alive."""
    if convention == "fastcall":
        impl = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t)(
            lambda self, args, nargs: calls.append(nargs))
        flags = 0x0080  # METH_FASTCALL
    else:
        impl = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)(
            lambda self, arg: calls.append(1))
        flags = 0x0008  # METH_O
    definition = _MethodDef(b"faulty", ctypes.cast(impl, ctypes.c_void_p), flags, None)
    new = ctypes.pythonapi.PyCFunction_NewEx
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.py_object, ctypes.py_object]
    return new(ctypes.addressof(definition), None, None), (impl, definition)


@pytest.mark.parametrize("convention", ["fastcall", "o"])
def test_a_c_function_returning_null_without_an_exception_is_a_system_error(monkeypatch, convention):
    """What PyObject_Vectorcall makes of it, at the helper's step."""
    calls = []
    fn, keep = faulty_c_function(convention, calls)
    monkeypatch.setattr(multicore, "infer_core_from_text", fn)
    with pytest.raises(SystemError) as raised:
        multicore._section_core_id(".text", None, None, {})
    assert str(raised.value) == f"{fn!r} returned NULL without setting an exception"
    assert [(name, line) for _, name, line in native_entries(raised.value)] == [
        ("tessilon.analysis.multicore._section_core_id", 114)]
    assert calls == [1]
    del keep


@settings(max_examples=200, deadline=None, database=None)
@given(example(["int", "number"]))
def test_exact_int_cores_beside_cores_with_their_own_equality_agree_with_the_reference(plan):
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert_same(plan, monkeypatch)


@settings(max_examples=150, deadline=None, database=None)
@given(example(["plain", "int"]))
def test_default_comparison_cores_agree_with_the_reference(plan):
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert_same(plan, monkeypatch)


@pytest.mark.parametrize("cores", [17, 40])
@pytest.mark.parametrize("order", ["ascending", "descending", "interleaved"])
def test_more_cores_than_are_held_natively_agree_with_the_reference(monkeypatch, cores, order):
    numbers = list(range(cores))
    if order == "descending":
        numbers.reverse()
    elif order == "interleaved":
        numbers = numbers[::2] + numbers[1::2]
    plan = {
        "assignments": [(f"r{n}", ("int", n)) for n in range(cores)],
        "assignments_kind": "dict",
        "regions": [(f"r{n}", Cat.RAM if n % 2 else Cat.FLASH) for n in range(cores)],
        "sections": [(f".s{n}", n * 3 - 5, f"r{n}", None, None) for n in numbers + numbers[:3]],
        "symbols": [(f".s{n}", n, None) for n in numbers],
        "container": "list",
        "members": "enum",
    }
    assert_same(plan, monkeypatch)


class Collider:
    """A key that hashes like `text` and claims to equal it, logging each comparison."""

    def __init__(self, log, text):
        self.log, self.text = log, text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        self.log.append(f"Collider=={other!r}")
        return other == self.text

    def __lt__(self, other):
        return self.text < other

    def __gt__(self, other):
        return self.text > other


def slip_in(log, how):
    def change(mapping):
        if how == "insert":
            mapping[Collider(log, ".x")] = 1
        else:
            kept = dict(mapping)
            mapping.clear()
            mapping.update({Collider(log, ".x"): 1})
            mapping.update(kept)
    return change


@pytest.mark.parametrize("helper, how", [
    ("_section_core_id", "insert"), ("_section_core_id", "clear-and-update"), ("_section_core_id", "assigned"),
    ("_symbol_core_id", "insert"), ("_symbol_core_id", "clear-and-update"),
])
def test_a_key_with_its_own_equality_in_a_working_map_is_compared_as_often_as_python_compares_it(
        monkeypatch, helper, how):
    """A key with its own == in the map a helper is given, put there by a
    replaced helper that hands over to the module's own, or assigned a core by
    the model itself: each `in` and `[]` compares it."""
    log = []
    original = getattr(multicore, helper)
    change = slip_in(log, how)

    def slipping(*args):
        if "slipped" not in log:
            log.append("slipped")
            if how != "assigned":
                change(args[3])
        return original(*args)

    monkeypatch.setattr(multicore, helper, slipping)
    assignments = {"a": 0, "b": 1}
    if how == "assigned":
        assignments = {"a": 0, Collider(log, ".x"): 1}
    model = NormalizedBuildModel(
        memory_regions=[MemoryRegion("a", Cat.RAM)],
        sections=[Section(".t", 1, "a"), Section(".u", 2, ".x")],
        symbols=[Symbol("f", 1, ".t"), Symbol("g", 2, ".x")],
        core_assignments=assignments,
    )
    result = multicore.build_multicore_summary(model)
    # membership, then the item lookup: two comparisons for the one name ".x"
    # (the label test compares once more for the section)
    expected = ["slipped", "Collider=='.x'", "Collider=='.x'"]
    if helper == "_section_core_id":
        expected.append("Collider=='.x'")
    assert log[log.index("slipped"):] == expected
    # the slipped key's core 1 goes to the section or symbol of ".x"
    on_sections = helper == "_section_core_id"
    assert result["section_counts_by_core"] == ({0: 1, 1: 1} if on_sections else {0: 1})
    assert result["symbol_counts_by_core"] == ({0: 1} if on_sections else {0: 1, 1: 1})


@pytest.mark.parametrize("call", [
    lambda mapping: multicore._section_core_id("s", ".x", None, mapping),
    lambda mapping: multicore._section_core_id("s", "", ".x", mapping),
    lambda mapping: multicore._symbol_core_id(".x", None, "f", mapping),
], ids=["execution-region", "load-region", "section-name"])
def test_helpers_called_from_python_compare_keys_as_python_does(call):
    log = []
    assert call({"a": 0, Collider(log, ".x"): 1}) == 1
    assert log == ["Collider=='.x'", "Collider=='.x'"]


def test_inference_rebound_by_a_member_read_decides_for_that_very_item(monkeypatch):
    """The helper resolves infer_core_from_text after the item's members were
    read, so a rebinding during those reads is honoured for the same item."""
    calls = []

    def inference(label, answer):
        def infer(text):
            calls.append((label, text))
            return answer
        return infer

    class Rebinding:
        execution_region = load_region = None
        size = 4

        @property
        def name(self):
            monkeypatch.setattr(multicore, "infer_core_from_text", inference("new", 1))
            return ".late"

    monkeypatch.setattr(multicore, "infer_core_from_text", inference("old", 0))
    model = NormalizedBuildModel(sections=[Section(".early", 2), Rebinding()], core_assignments={"a": 0, "b": 1})
    result = multicore.build_multicore_summary(model)
    assert calls == [("old", ".early"), ("new", ".late")]
    assert result["section_bytes_by_core"] == {0: 2, 1: 4}


@settings(max_examples=100, deadline=None, database=None)
@given(example(["int", "none"]))
def test_none_among_the_assigned_cores_agrees_with_the_reference(plan):
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert_same(plan, monkeypatch)


# --- The helpers on their own, called from Python -----------------------------------

NAMES = st.sampled_from(["a", "b", "", None, StrSub("a"), StrSub(""), 0, 1, "core1_x"])


def mappings(log):
    keys = st.sampled_from(["a", "b", "", StrSub("b"), 1, None])
    plain = st.dictionaries(keys, st.integers(0, 3), max_size=4)
    return st.one_of(plain, plain.map(lambda d: LoggedAssignments(log, d)), st.just(None), st.lists(keys, max_size=3))


@settings(max_examples=300, deadline=None, database=None)
@given(st.data())
def test_helpers_agree_with_the_reference(data):
    log = []
    which = data.draw(st.sampled_from(["section", "symbol"]))
    names = [data.draw(NAMES) for _ in range(3)]
    mapping = data.draw(mappings(log))
    table = {"core1_x": 1, "a": 0, "b": 2}

    def infer(text):
        log.append(f"infer {text!r}")
        return table.get(text) if isinstance(text, str) else None

    def logged(fn):
        del log[:]
        return outcome(fn, describe=describe), list(log)

    helper = "_section_core_id" if which == "section" else "_symbol_core_id"
    sides = []
    for module in (multicore, REFERENCE):
        with pytest.MonkeyPatch.context() as monkeypatch:
            monkeypatch.setattr(module, "infer_core_from_text", infer)
            sides.append(logged(lambda: getattr(module, helper)(*names, mapping)))
    native, model = sides
    assert native == model
