"""The three core resolution helpers of tessilon.analysis.multicore."""

import pytest

from support import SOURCES, BadBool, Boom, ItemsOf, Recorder, native_entries, reference, reference_entries
from tessilon.analysis import multicore

SOURCE = SOURCES["tessilon.analysis.multicore"]
REFERENCE = reference("tessilon.analysis.multicore")


def qualified(name):
    return f"tessilon.analysis.multicore.{name}"


@pytest.fixture
def infer(monkeypatch):
    """Replaces infer_core_from_text on the module with a table lookup that
    records its arguments; a name not in the table names no core."""
    table = {}
    recorder = Recorder(lambda text: table.get(text))
    recorder.table = table
    monkeypatch.setattr(multicore, "infer_core_from_text", recorder)
    monkeypatch.setattr(REFERENCE, "infer_core_from_text", recorder)
    return recorder


# --- Hostile objects --------------------------------------------------------


class HashBoom:
    """A true name that cannot be hashed without raising."""

    def __hash__(self):
        raise Boom("hash")


class EqBoom:
    """Hashes like "r" but raises when compared, so a dict probe for it fails."""

    def __hash__(self):
        return hash("r")

    def __eq__(self, other):
        raise Boom("eq")


class ContainsBoom:
    def __contains__(self, key):
        raise Boom("contains")

    def __getitem__(self, key):
        raise AssertionError("item lookup after a failed membership test")


class GetitemBoom:
    """Claims every key and raises on the lookup."""

    def __contains__(self, key):
        return True

    def __getitem__(self, key):
        raise Boom("getitem")


class Untouchable:
    """A container that must not be consulted."""

    def __contains__(self, key):
        raise AssertionError(f"membership test for {key!r}")

    def __getitem__(self, key):
        raise AssertionError(f"item lookup for {key!r}")


class ItemsBoom:
    def items(self):
        raise Boom("items")


class Unordered:
    def __lt__(self, other):
        raise Boom("lt")

    __gt__ = __lt__


# --- _section_core_id -------------------------------------------------------


@pytest.mark.parametrize(
    "execution_region, load_region, region_to_core, inferred, expected, infer_calls",
    [
        # the execution region wins when both are keys
        ("ram0", "flash1", {"flash1": 1, "ram0": 0}, {"s": 3}, 0, []),
        # execution region false or unknown: the load region decides
        ("", "flash1", {"": 0, "flash1": 1}, {"s": 3}, 1, []),
        (None, "flash1", {None: 0, "flash1": 1}, {"s": 3}, 1, []),
        ("nowhere", "flash1", {"flash1": 1}, {"s": 3}, 1, []),
        # neither region is a key: the section name is inferred, never looked up
        ("nowhere", "elsewhere", {"s": 0, "ram0": 1}, {"s": 3}, 3, [("s",)]),
        ("nowhere", "elsewhere", {"ram0": 1}, {}, None, [("s",)]),
        # a key mapped to None or 0 is returned as it is, without inference
        ("ram0", "flash1", {"ram0": None, "flash1": 1}, {"s": 3}, None, []),
        ("ram0", "flash1", {"ram0": 0, "flash1": 1}, {"s": 3}, 0, []),
        ("", "flash1", {"flash1": None}, {"s": 3}, None, []),
        # false names never touch the container, even a None one
        (None, "", None, {"s": 2}, 2, [("s",)]),
        ("", None, Untouchable(), {"s": 2}, 2, [("s",)]),
        (0, [], Untouchable(), {}, None, [("s",)]),
    ],
    ids=[
        "both-keys-execution-wins", "empty-execution-region", "none-execution-region", "unknown-execution-region",
        "section-name-key-ignored", "nothing-names-a-core", "execution-key-maps-to-none", "execution-key-maps-to-0",
        "load-key-maps-to-none", "false-names-none-container", "false-names-untouched-container",
        "other-false-names",
    ],
)
def test_section_core_id_decides_by_execution_then_load_region_then_name(
    infer, execution_region, load_region, region_to_core, inferred, expected, infer_calls
):
    infer.table.update(inferred)
    assert multicore._section_core_id("s", execution_region, load_region, region_to_core) is expected
    assert infer.calls == infer_calls


def test_section_core_id_accepts_any_container_and_returns_the_lookup_unchanged(infer):
    core = object()

    class Regions:
        def __contains__(self, key):
            return key == "ram0"

        def __getitem__(self, key):
            return core

    assert multicore._section_core_id("s", "ram0", None, Regions()) is core
    # a list of names answers membership but refuses a text index
    with pytest.raises(TypeError, match="list indices must be integers"):
        multicore._section_core_id("s", "ram0", None, ["ram0"])
    assert infer.calls == []


def test_section_core_id_passes_the_inferred_value_through(infer):
    marker = object()
    infer.table[None] = marker
    assert multicore._section_core_id(None, None, None, {}) is marker
    assert infer.calls == [(None,)]


# --- _symbol_core_id --------------------------------------------------------


@pytest.mark.parametrize(
    "section_name, object_file, section_to_core, inferred, expected, infer_calls",
    [
        # the owning section decides, whatever the names would say
        (".text", "core1.o", {".text": 0}, {"core1.o": 1, "sym": 2}, 0, []),
        (".text", "core1.o", {".text": None}, {"core1.o": 1}, None, []),
        # an empty section name is not looked up, even when "" is a key
        ("", "core1.o", {"": 0}, {"core1.o": 1}, 1, [("core1.o",)]),
        (None, "core1.o", None, {"core1.o": 1}, 1, [("core1.o",)]),
        # section unknown: a true object-file result is final
        (".bss", "core1.o", {".text": 0}, {"core1.o": 1, "sym": 2}, 1, [("core1.o",)]),
        # a false object-file result (None, 0, "", False) hands over to the symbol name
        (".bss", "a.o", {}, {"a.o": None, "sym": 2}, 2, [("a.o",), ("sym",)]),
        (".bss", "a.o", {}, {"a.o": 0, "sym": 2}, 2, [("a.o",), ("sym",)]),
        (".bss", "a.o", {}, {"a.o": "", "sym": 2}, 2, [("a.o",), ("sym",)]),
        (".bss", "a.o", {}, {"a.o": False, "sym": 2}, 2, [("a.o",), ("sym",)]),
        # ... whose result is returned unchanged, None and 0 included
        (".bss", "a.o", {}, {"sym": 0}, 0, [("a.o",), ("sym",)]),
        (".bss", "a.o", {}, {}, None, [("a.o",), ("sym",)]),
        # an object file of None is still asked about
        (".bss", None, {}, {None: 3}, 3, [(None,)]),
    ],
    ids=[
        "owner-wins", "owner-maps-to-none", "empty-section-name", "none-section-name", "object-file-decides",
        "object-file-none", "object-file-0", "object-file-empty", "object-file-false", "symbol-name-gives-0",
        "symbol-name-gives-none", "object-file-of-none",
    ],
)
def test_symbol_core_id_decides_by_section_then_object_file_then_name(
    infer, section_name, object_file, section_to_core, inferred, expected, infer_calls
):
    infer.table.update(inferred)
    assert multicore._symbol_core_id(section_name, object_file, "sym", section_to_core) is expected
    assert infer.calls == infer_calls


def test_symbol_core_id_false_section_name_skips_the_container(infer):
    infer.table["sym"] = 1
    assert multicore._symbol_core_id("", None, "sym", Untouchable()) == 1
    assert infer.calls == [(None,), ("sym",)]


def test_symbol_core_id_resolves_the_inference_anew_for_the_symbol_name(monkeypatch):
    calls = []

    def second(text):
        calls.append(("second", text))
        return 5

    def first(text):
        calls.append(("first", text))
        monkeypatch.setattr(multicore, "infer_core_from_text", second)
        return None

    monkeypatch.setattr(multicore, "infer_core_from_text", first)
    assert multicore._symbol_core_id(None, "a.o", "sym", {}) == 5
    assert calls == [("first", "a.o"), ("second", "sym")]


def test_helpers_use_the_host_inference_by_default():
    assert multicore._section_core_id("core1_text", None, None, {}) == 1
    assert multicore._symbol_core_id(None, "cpu-2.o", "core1_sym", {}) == 2
    # core 0 from the object file is false, so the symbol name decides
    assert multicore._symbol_core_id(None, "cpu-0.o", "core1_sym", {}) == 1
    assert multicore._symbol_core_id(None, "main.o", "sym", {}) is None


# --- _sorted_int_map --------------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [
        ({2: "two", 0: "zero", 1: "one"}, [(0, "zero"), (1, "one"), (2, "two")]),
        ({"b": 1, "a": 2}, [("a", 2), ("b", 1)]),  # keys are not converted
        ({1.5: 0, True: 1, -3: 2}, [(-3, 2), (True, 1), (1.5, 0)]),
        (ItemsOf([(3, "c"), (1, "a")]), [(1, "a"), (3, "c")]),
        # equal keys are ordered by value; the later pair wins in the dict
        (ItemsOf([(1, "b"), (1, "a")]), [(1, "b")]),
        ({}, []),
    ],
    ids=["ints", "texts", "mixed-numbers", "items-method", "equal-keys", "empty"],
)
def test_sorted_int_map_returns_a_new_dict_in_key_order(values, expected):
    before = list(values.items())
    result = multicore._sorted_int_map(values)
    assert type(result) is dict
    assert result is not values
    assert list(result.items()) == expected
    assert [type(key) for key in result] == [type(key) for key, _ in expected]
    assert list(values.items()) == before


# --- Failures and their traceback lines --------------------------------------


def _section(*args):
    return lambda module: module._section_core_id(*args)


def _symbol(*args):
    return lambda module: module._symbol_core_id(*args)


def _sorted(*args, **kwargs):
    return lambda module: module._sorted_int_map(*args, **kwargs)


def failure(call, module):
    with pytest.raises(Exception) as info:
        call(module)
    return info.value


def _raising_infer(*_):
    raise Boom("infer")


FAILURES = [
    # _section_core_id: the execution region
    ("section-region-none", "_section_core_id", _section("s", "ram0", None, None), TypeError),
    ("section-exec-bool", "_section_core_id", _section("s", BadBool(), None, {}), Boom),
    ("section-exec-contains", "_section_core_id", _section("s", "ram0", None, ContainsBoom()), Boom),
    ("section-exec-unhashable", "_section_core_id", _section("s", ["ram0"], None, {}), TypeError),
    ("section-exec-hash", "_section_core_id", _section("s", HashBoom(), None, {}), Boom),
    ("section-exec-eq", "_section_core_id", _section("s", EqBoom(), None, {"r": 0}), Boom),
    ("section-exec-getitem", "_section_core_id", _section("s", "ram0", None, GetitemBoom()), Boom),
    ("section-exec-list", "_section_core_id", _section("s", "ram0", None, ["ram0"]), TypeError),
    # _section_core_id: the load region
    ("section-load-bool", "_section_core_id", _section("s", None, BadBool(), {}), Boom),
    ("section-load-region-none", "_section_core_id", _section("s", "", "flash0", None), TypeError),
    ("section-load-contains", "_section_core_id", _section("s", None, "flash0", ContainsBoom()), Boom),
    ("section-load-hash", "_section_core_id", _section("s", "nowhere", HashBoom(), {}), Boom),
    ("section-load-eq", "_section_core_id", _section("s", "nowhere", EqBoom(), {"r": 0}), Boom),
    ("section-load-getitem", "_section_core_id", _section("s", None, "flash0", GetitemBoom()), Boom),
    # _symbol_core_id
    ("symbol-name-bool", "_symbol_core_id", _symbol(BadBool(), None, "x", {}), Boom),
    ("symbol-owner-none", "_symbol_core_id", _symbol(".text", None, "x", None), TypeError),
    ("symbol-contains", "_symbol_core_id", _symbol(".text", None, "x", ContainsBoom()), Boom),
    ("symbol-hash", "_symbol_core_id", _symbol(HashBoom(), None, "x", {}), Boom),
    ("symbol-eq", "_symbol_core_id", _symbol(EqBoom(), None, "x", {"r": 0}), Boom),
    ("symbol-getitem", "_symbol_core_id", _symbol(".text", None, "x", GetitemBoom()), Boom),
    # _sorted_int_map
    ("sorted-no-items", "_sorted_int_map", _sorted([(1, 2)]), AttributeError),
    ("sorted-items-raises", "_sorted_int_map", _sorted(ItemsBoom()), Boom),
    ("sorted-items-not-iterable", "_sorted_int_map", _sorted(ItemsOf(None)), TypeError),
    ("sorted-none-key", "_sorted_int_map", _sorted({None: 1, 1: 2}), TypeError),
    ("sorted-text-key", "_sorted_int_map", _sorted({"a": 1, 1: 2}), TypeError),
    ("sorted-compare-raises", "_sorted_int_map", _sorted({Unordered(): 1, Unordered(): 2}), Boom),
    ("sorted-not-pairs", "_sorted_int_map", _sorted(ItemsOf([(1, 2, 3), (4, 5, 6)])), ValueError),
    ("sorted-not-sequences", "_sorted_int_map", _sorted(ItemsOf([1, 2])), TypeError),
]


@pytest.mark.parametrize(
    "name, call, exc_type",
    [pytest.param(*case[1:], id=case[0]) for case in FAILURES],
)
def test_helper_failure_carries_one_entry_at_the_failing_line(infer, name, call, exc_type):
    native = failure(call, multicore)
    assert type(native) is exc_type
    assert [entry[:2] for entry in native_entries(native)] == [(SOURCE, qualified(name))]
    assert native_entries(native) == reference_entries(failure(call, REFERENCE))
    assert infer.calls == []


# Python raises argument errors in the caller; the native entry stands at the def line.
ARGUMENT_ERRORS = [
    ("section-args", "_section_core_id", _section("s", None, None)),
    ("symbol-args", "_symbol_core_id", _symbol(".text", None, "x", {}, 5)),
    ("sorted-args", "_sorted_int_map", _sorted(values={}, other=1)),
]


@pytest.mark.parametrize("name, call", [pytest.param(*case[1:], id=case[0]) for case in ARGUMENT_ERRORS])
def test_argument_error_carries_one_entry_at_the_def_line(infer, name, call):
    with pytest.raises(TypeError) as info:
        call(multicore)
    def_line = getattr(REFERENCE, name).__code__.co_firstlineno
    assert native_entries(info.value) == [(SOURCE, qualified(name), def_line)]
    assert infer.calls == []


@pytest.mark.parametrize(
    "call",
    [_section("s", "nowhere", None, {}), _symbol(None, "a.o", "sym", {})],
    ids=["section", "symbol"],
)
def test_inference_failures_pass_through_at_the_inference_line(monkeypatch, call):
    for module in (multicore, REFERENCE):
        monkeypatch.setattr(module, "infer_core_from_text", _raising_infer)
    with pytest.raises(Boom, match="infer") as info:
        call(multicore)
    assert native_entries(info.value) == reference_entries(failure(call, REFERENCE))

    for module in (multicore, REFERENCE):
        monkeypatch.delattr(module, "infer_core_from_text")
    with pytest.raises(NameError, match=r"^name 'infer_core_from_text' is not defined$") as info:
        call(multicore)
    assert native_entries(info.value) == reference_entries(failure(call, REFERENCE))


@pytest.mark.parametrize(
    "answers",
    [
        [BadBool()],  # truth test of the object-file result
        [None, Boom("second")],  # the symbol-name inference
    ],
    ids=["object-file-result-bool", "symbol-name-inference"],
)
def test_symbol_inference_failures_report_the_inference_line(monkeypatch, answers):
    entries = []
    for module in (multicore, REFERENCE):
        pending = [type(a)(*a.args) if isinstance(a, Exception) else a for a in answers]  # a fresh Boom each

        def infer(text):
            answer = pending.pop(0)
            if isinstance(answer, Exception):
                raise answer
            return answer

        monkeypatch.setattr(module, "infer_core_from_text", infer)
        with pytest.raises(Boom) as info:
            module._symbol_core_id(None, "a.o", "sym", {})
        entries.append(native_entries(info.value) + reference_entries(info.value))
        assert pending == []
    assert entries[0] == entries[1] and [name for _, name, _ in entries[0]] == [qualified("_symbol_core_id")]


def test_inference_is_found_among_builtins_when_the_module_lacks_it(monkeypatch):
    import builtins

    monkeypatch.delattr(multicore, "infer_core_from_text")
    monkeypatch.setattr(builtins, "infer_core_from_text", lambda text: 7, raising=False)
    assert multicore._section_core_id("s", None, None, {}) == 7


