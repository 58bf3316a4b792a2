"""Calls between the module's own functions and module-global lookups give what
the general path gives: every change to a name is seen at its very next use,
and a callee that is not the module's own function (or does not take the
arguments given) is called like any other object."""

import builtins
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tessilon.analysis.multicore as multicore
import tessilon.outputs.rowcaster as rowcaster
from support import FUNCTIONS, SHORTCUTS, SOURCES, Boom, outcome, reference, run_child
from tessilon.domain import AnalysisReport, ReportMetadata
from tessilon.domain.enums import MemoryRegionCategory as Cat
from tessilon.toolchains.base import MemoryRegion, NormalizedBuildModel, Section, Symbol

NAME = "infer_core_from_text"
MISSING = object()

# Taken now, before any test rebinds or deletes them on the modules.
OWN = {name: getattr({multicore.__name__: multicore, rowcaster.__name__: rowcaster}[function.module], name)
       for name, function in FUNCTIONS.items()}
BUILD = OWN["build_multicore_summary"]
REFERENCES = {multicore: reference("tessilon.analysis.multicore"), rowcaster: reference("tessilon.outputs.rowcaster")}


@pytest.fixture
def names():
    """Restores the module's and the builtins' entry of NAME, and the class of
    the builtins module, whatever a test did to them."""
    saved = vars(multicore).get(NAME, MISSING), vars(builtins).get(NAME, MISSING)
    yield
    builtins.__class__ = types.ModuleType
    for namespace, value in zip((vars(multicore), vars(builtins)), saved):
        namespace.pop(NAME, None)
        if value is not MISSING:
            namespace[NAME] = value


class CollidingKey:
    """A non-str key that hashes like NAME; while armed, its == raises. The
    first lookup of NAME in a dict that holds it compares with it, so a lookup
    answered from anything kept from before the key arrived never raises."""

    armed = False

    def __hash__(self):
        return hash(NAME)

    def __eq__(self, other):
        if CollidingKey.armed:
            raise Boom("__eq__ of a colliding key")
        return self is other


class PropertyModule(types.ModuleType):
    """A module class whose NAME is a property: it wins over the module's dict."""

    answer = None

    @property
    def infer_core_from_text(self):
        return PropertyModule.answer


def put(where, value):
    vars(multicore if where == "module" else builtins)[NAME] = value


def drop(where):
    del vars(multicore if where == "module" else builtins)[NAME]


def add_colliding_key(where):
    vars(multicore if where == "module" else builtins)[CollidingKey()] = None


def reclass_builtins(second):
    PropertyModule.answer = second
    builtins.__class__ = PropertyModule


def unbound_after_first_section():
    """The reference's entries when NAME is gone by the second section's inference."""
    builder = REFERENCES[multicore]
    model = NormalizedBuildModel(memory_regions=[], sections=[Section("s1", 1, execution_region="X")] * 2,
                                 core_assignments={"A": 0, "B": 1})
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(builder, NAME, lambda text: patch.delattr(builder, NAME))
        return outcome(builder.build_multicore_summary, model)[3]


AFTER_SECTION_1 = unbound_after_first_section()

# case: (where `first` stands before the call, the change made during its first
# call given the `second` stand-in, who answers the later sections, and the
# exception, its text and native entries when the call fails)
CHANGES = {
    "rebound on the module": (["module"], lambda second: put("module", second), ["second", "second"], None),
    "deleted from the module, found on builtins": (
        ["module", "builtins-second"], lambda second: drop("module"), ["second", "second"], None),
    "rebound on builtins": (["builtins"], lambda second: put("builtins", second), ["second", "second"], None),
    "added to the module over builtins": (
        ["builtins"], lambda second: put("module", second), ["second", "second"], None),
    "deleted from the module, then added to builtins": (
        ["module"], lambda second: (drop("module"), put("builtins", second)), ["second", "second"], None),
    "deleted from builtins": (
        ["builtins"], lambda second: drop("builtins"), [],
        (NameError, f"name '{NAME}' is not defined", AFTER_SECTION_1)),
    "builtins class given a property": (["builtins"], reclass_builtins, ["second", "second"], None),
    "colliding key added to the module": (
        ["builtins"], lambda second: add_colliding_key("module"), [],
        (Boom, "__eq__ of a colliding key", AFTER_SECTION_1)),
    "colliding key added, then another name removed": (
        ["builtins"], lambda second: (add_colliding_key("module"), vars(multicore).update(spare=1),
                                      vars(multicore).pop("spare")), [],
        (Boom, "__eq__ of a colliding key", AFTER_SECTION_1)),
}


@pytest.mark.parametrize("case", CHANGES)
def test_change_during_a_call_is_seen_at_the_next_use(names, case):
    start, change, later, error = CHANGES[case]
    answered = []
    live = []

    def first(text):
        answered.append("first")
        if live and len(answered) == 1:
            change(second)
        return None

    def second(text):
        answered.append("second")
        return None

    vars(multicore).pop(NAME)
    for where in start:
        put(where.partition("-")[0], second if where.endswith("-second") else first)
    # Three sections that no region assigns: each asks the name once.
    model = NormalizedBuildModel(
        memory_regions=[MemoryRegion("A", Cat.FLASH)],
        sections=[Section(name, 1, execution_region="X") for name in ("s1", "s2", "s3")],
        core_assignments={"A": 0, "B": 1},
    )
    try:
        BUILD(model)  # warms whatever the lookups keep
        answered.clear()
        live.append(True)
        CollidingKey.armed = True
        result = outcome(BUILD, model)
    finally:
        CollidingKey.armed = False
        for namespace in (vars(multicore), vars(builtins)):
            for key in [k for k in namespace if isinstance(k, CollidingKey)]:
                del namespace[key]
    assert answered == ["first"] + later
    if error is None:
        assert result[0] == "result", result
    else:
        assert result == ("raised", *error, None)


def test_module_getattr_of_builtins_is_asked_at_each_use(names):
    asked = []
    vars(multicore).pop(NAME)
    vars(builtins)["__getattr__"] = lambda name: asked.append(name) or (lambda text: len(asked))
    try:
        results = [OWN["_section_core_id"]("x", None, None, {}) for _ in range(3)]
    finally:
        del vars(builtins)["__getattr__"]
    assert results == [1, 2, 3]
    assert asked == [NAME] * 3


def test_colliding_key_added_during_exec_is_compared_at_every_later_lookup():
    # A key that was in the namespace before the module's functions ever ran.
    python = REFERENCES[multicore]
    with pytest.MonkeyPatch.context() as patch:
        patch.delattr(python, NAME)
        [(_, _, inference_line)] = outcome(python._section_core_id, "x", None, None, {})[3]
    run_child("colliding_key_at_exec.py", inference_line)


def test_lookups_work_without_a_free_dict_watcher():
    run_child("no_free_watchers.py")


def test_each_module_takes_one_dict_watcher_id_at_most():
    # A fresh interpreter leaves six ids free for every extension in the
    # process; the lookup's watch and the builder's own dicts share one.
    taken = run_child("dict_watcher_ids.py").stdout.split()
    assert taken == (["1", "1"] if SHORTCUTS else ["0", "0"])


# A helper name bound to another object: (module, name, replacement). Built-in
# functions that are not the module's own share their type with its own ones.
REPLACEMENTS = {
    "another own function of the same arity": (multicore, "_section_core_id", OWN["_symbol_core_id"]),
    "a foreign builtin": (multicore, "_sorted_int_map", dict),
    "a foreign built-in function": (multicore, "_sorted_int_map", sorted),
    "a foreign built-in method": (multicore, "_sorted_int_map", {}.get),
    "the other module's own function": (multicore, "_sorted_int_map", OWN["render_csv_report"]),
}

MODEL = NormalizedBuildModel(
    memory_regions=[MemoryRegion("A", Cat.FLASH), MemoryRegion("R", Cat.RAM)],
    sections=[Section("s3", 4, "A"), Section("core1_x", 8, "R"), Section("s1", 2, None, "R")],
    symbols=[Symbol("f", 3, "s3"), Symbol("g", 5, None, "cpu1.o")],
    core_assignments={"R": 1, "A": 0},
)
REPORT = AnalysisReport(metadata=ReportMetadata("1.0", 2, "today"))


def call_with_replacement(module, tmp_path):
    """The call that reaches the replaced helper: the builder, or the writer (of
    the module, or of a reference)."""
    if module is multicore:
        return BUILD, (MODEL,)
    if module is rowcaster:
        return OWN["write_csv_report"], (tmp_path / "r.csv", REPORT)
    if module is REFERENCES[multicore]:
        return module.build_multicore_summary, (MODEL,)
    return module.write_csv_report, (tmp_path / "r.csv", REPORT)


@pytest.mark.parametrize("case", REPLACEMENTS)
def test_replaced_helper_gives_what_calling_it_through_python_gives(monkeypatch, tmp_path, case):
    module, name, replacement = REPLACEMENTS[case]
    call, args = call_with_replacement(module, tmp_path)
    monkeypatch.setattr(module, name, replacement)
    direct = outcome(call, *args)
    # The same object behind a Python function is called like any other.
    monkeypatch.setattr(module, name, lambda *a: replacement(*a))
    assert direct == outcome(call, *args)


# An own function bound under a helper name: (module, name, the function bound
# there, and for a callee of another arity the native argument error's text).
OWN_CALLEE_OUTCOMES = {
    "fails inside": (multicore, "_sorted_int_map", "build_multicore_summary", None),
    "helper of another arity": (
        multicore, "_section_core_id", "_sorted_int_map",
        "_sorted_int_map() takes exactly 1 positional argument (4 given)"),
    "renderer of another arity": (
        rowcaster, "render_csv_report", "write_csv_report",
        "write_csv_report() takes exactly 2 positional arguments (1 given)"),
}


@pytest.mark.parametrize("case", OWN_CALLEE_OUTCOMES)
def test_own_callee_failure_adds_its_entry_then_the_callers(monkeypatch, tmp_path, case):
    module, name, callee, arity_error = OWN_CALLEE_OUTCOMES[case]
    monkeypatch.setattr(module, name, OWN[callee])
    call, args = call_with_replacement(module, tmp_path)
    native = outcome(call, *args)
    python = REFERENCES[module]
    monkeypatch.setattr(python, name, getattr(python, callee))
    call, args = call_with_replacement(python, tmp_path / "reference")
    expected = outcome(call, *args)
    if arity_error is None:
        assert native == expected
    else:
        # Python raises an argument error in the caller, in words of its own; the
        # native callee adds an entry at its def line.
        def_line = getattr(python, callee).__code__.co_firstlineno
        callee_entry = (SOURCES[module.__name__], f"{module.__name__}.{callee}", def_line)
        assert native == ("raised", TypeError, arity_error, expected[3] + [callee_entry], None)


# --- Both sides of each guard, against each other ---------------------------------

REGIONS = ["a", "b", "core1_c", ""]
NAMES = [".text", "core1_init", "cpu2_x", "", None]
models = st.builds(
    lambda assignments, sections, symbols: NormalizedBuildModel(
        memory_regions=[MemoryRegion(r, Cat.FLASH if i % 2 else Cat.RAM) for i, r in enumerate(REGIONS)],
        sections=[Section(*s) for s in sections],
        symbols=[Symbol(*s) for s in symbols],
        core_assignments=assignments,
    ),
    st.dictionaries(st.sampled_from(REGIONS), st.one_of(st.integers(0, 2), st.none(), st.just("x")), max_size=4),
    st.lists(st.tuples(st.sampled_from(NAMES), st.integers(-2, 9), st.sampled_from(REGIONS + [None]),
                       st.sampled_from(REGIONS + [None])), max_size=6),
    st.lists(st.tuples(st.sampled_from(["core2_f", "f", None]), st.integers(-2, 9), st.sampled_from(NAMES),
                       st.sampled_from(["core1.o", "main.o", None])), max_size=5),
)


@settings(max_examples=150, deadline=None, database=None)
@given(models, st.sampled_from(["module", "builtins"]))
def test_own_helpers_and_kept_lookups_give_what_the_general_path_gives(model, infer_on):
    helpers = ["_section_core_id", "_symbol_core_id", "_sorted_int_map"]
    infer = vars(multicore)[NAME]
    try:
        if infer_on == "builtins":
            del vars(multicore)[NAME]
            vars(builtins)[NAME] = infer
        direct = outcome(BUILD, model)
        for name in helpers:
            vars(multicore)[name] = (lambda real: lambda *args: real(*args))(OWN[name])
        assert outcome(BUILD, model) == direct
    finally:
        vars(builtins).pop(NAME, None)
        vars(multicore)[NAME] = infer
        vars(multicore).update((name, OWN[name]) for name in helpers)


# --- Member reads: a type with the generic attribute lookup has it called
# directly; what a failure carries must be what an attribute read in Python
# gives, the object and the name noted on an AttributeError included.


class AttributeSub(AttributeError):
    pass


GIVEN = object()

READ_FAILURES = {
    "missing": None,
    "attribute-error": lambda: AttributeError("from the property"),
    "attribute-error-named": lambda: AttributeError("named", name="other", obj=GIVEN),
    "attribute-error-name-only": lambda: AttributeError("name only", name="other"),
    "attribute-error-obj-only": lambda: AttributeError("obj only", obj=GIVEN),
    "attribute-error-subclass": lambda: AttributeSub("sub"),
    "other-error": lambda: KeyError("key"),
}


def plain_holder(member, failure, lookup="generic"):
    """An object whose `member` is absent or raises: a plain object (the
    generic attribute lookup) with a property, or one whose own
    `__getattribute__` raises."""
    make = READ_FAILURES[failure]
    namespace = {}
    if lookup == "own":
        def getattribute(self, name):
            if name == member and make is not None:
                raise make()
            return object.__getattribute__(self, name)
        namespace["__getattribute__"] = getattribute
    elif make is not None:
        def raising(self):
            raise make()
        namespace[member] = property(raising)
    return type("Plain", (), namespace)()


def read_failure(read, holder):
    try:
        read(holder)
    except Exception as exc:
        noted = [getattr(exc, "name", MISSING), getattr(exc, "obj", MISSING)]
        labels = {id(holder): "the holder", id(GIVEN): "the given object", id(MISSING): "no such attribute"}
        return (type(exc), exc.args, [labels.get(id(x), x) for x in noted])
    raise AssertionError("no failure")


@pytest.mark.parametrize("lookup", ["generic", "own"])
@pytest.mark.parametrize("failure", sorted(READ_FAILURES))
@pytest.mark.parametrize("function, member", [
    (BUILD, "core_assignments"),
    (OWN["render_csv_report"], "metadata"),
])
def test_failed_member_read_is_what_python_raises(function, member, failure, lookup):
    native = read_failure(function, plain_holder(member, failure, lookup))
    python = read_failure(lambda holder: getattr(holder, member), plain_holder(member, failure, lookup))
    assert native == python
