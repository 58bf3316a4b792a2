"""Argument parsing of every module function: binding, the error texts, their traceback entry."""

import pytest

import tessilon.analysis.multicore as multicore
import tessilon.outputs.rowcaster as rowcaster
from support import FUNCTIONS as REGISTRY
from support import SOURCES, BadBool, Boom, native_entries

MODULES = {multicore.__name__: multicore, rowcaster.__name__: rowcaster}
# Taken now: the log fixture rebinds render_csv_report on its module.
FUNCTIONS = {name: (MODULES[function.module], getattr(MODULES[function.module], name), list(function.params),
                    function.def_line)
             for name, function in REGISTRY.items()}


def entry_at_def_line(name):
    module, _, _, line = FUNCTIONS[name]
    return [(SOURCES[module.__name__], f"{module.__name__}.{name}", line)]


class Probe:
    """An argument that logs whatever a function body does with it."""

    def __init__(self, log, label):
        self._log, self._label = log, label

    def __bool__(self):
        self._log.append(f"bool {self._label}")
        return True

    def __contains__(self, item):
        self._log.append(f"{self._label} contains {label(item)}")
        return False

    def __getattr__(self, name):
        self._log.append(f"{self._label}.{name}")
        raise AttributeError(name)

    def __iter__(self):
        self._log.append(f"iter {self._label}")
        return iter(())


def label(value):
    return value._label if isinstance(value, Probe) else repr(value)


@pytest.fixture
def log(monkeypatch):
    """The log of the Probes, and of the module-level names the bodies call."""
    entries = []

    def recorder(what, result=None):
        def record(value):
            entries.append(f"{what} {label(value)}")
            return result
        return record

    monkeypatch.setattr(multicore, "infer_core_from_text", recorder("infer"))
    monkeypatch.setattr(rowcaster, "ensure_parent_dir", recorder("ensure"))
    monkeypatch.setattr(rowcaster, "render_csv_report", recorder("render", "text"))
    return entries


def observe(function, args, kwargs):
    try:
        return function(*args, **kwargs)
    except Exception as exc:
        return type(exc)


# What each body does with its parameters, Probes all, when they are bound in order.
BODY_LOGS = {
    "build_multicore_summary": ["model.core_assignments"],
    "_section_core_id": [
        "bool execution_region", "region_to_core contains execution_region",
        "bool load_region", "region_to_core contains load_region", "infer section_name",
    ],
    "_symbol_core_id": [
        "bool section_name", "section_to_core contains section_name", "infer object_file", "infer symbol_name",
    ],
    "_sorted_int_map": ["values.items"],
    "render_csv_report": ["report.metadata"],
    "write_csv_report": ["ensure path", "render report", "path.write_text"],
}

# (function, parameters passed by position, then by keyword in this order)
BINDINGS = [
    ("build_multicore_summary", ["model"], []),
    ("build_multicore_summary", [], ["model"]),
    ("_section_core_id", ["section_name", "execution_region", "load_region", "region_to_core"], []),
    ("_section_core_id", [], ["region_to_core", "load_region", "execution_region", "section_name"]),
    ("_section_core_id", ["section_name", "execution_region"], ["region_to_core", "load_region"]),
    ("_symbol_core_id", ["section_name", "object_file", "symbol_name", "section_to_core"], []),
    ("_symbol_core_id", ["section_name"], ["section_to_core", "symbol_name", "object_file"]),
    ("_sorted_int_map", [], ["values"]),
    ("render_csv_report", ["report"], []),
    ("render_csv_report", [], ["report"]),
    ("write_csv_report", ["path", "report"], []),
    ("write_csv_report", [], ["report", "path"]),
    ("write_csv_report", ["path"], ["report"]),
]


@pytest.mark.parametrize(("name", "positional", "keywords"), BINDINGS)
def test_arguments_bind_to_parameters_by_position_and_name(log, name, positional, keywords):
    function = FUNCTIONS[name][1]
    args = [Probe(log, p) for p in positional]
    kwargs = {k: Probe(log, k) for k in keywords}
    observe(function, args, kwargs)
    assert log == BODY_LOGS[name]


def test_keyword_equal_in_text_but_another_object_binds():
    key = "".join(["val", "ues"])  # a second str object, not the interned name
    assert multicore._sorted_int_map(**{key: {2: "b", 1: "a"}}) == {1: "a", 2: "b"}


def count(name, given):
    n = len(FUNCTIONS[name][2])
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


# (function, number of positional arguments, keyword names in order, message)
ARGUMENT_ERRORS = [
    ("build_multicore_summary", 0, [], count("build_multicore_summary", 0)),
    ("build_multicore_summary", 2, [], count("build_multicore_summary", 2)),
    ("build_multicore_summary", 1, ["model"], multiple("build_multicore_summary", "model")),
    ("build_multicore_summary", 0, ["modle"], unexpected("build_multicore_summary", "modle")),
    ("_section_core_id", 2, ["region_to_core"], count("_section_core_id", 2)),
    ("_section_core_id", 0, ["section_name"], count("_section_core_id", 1)),
    ("_section_core_id", 3, [], count("_section_core_id", 3)),
    ("_section_core_id", 5, ["bogus"], count("_section_core_id", 5)),
    ("_section_core_id", 4, ["section_name"], multiple("_section_core_id", "section_name")),
    ("_symbol_core_id", 1, ["object_file", "symbol_name"], count("_symbol_core_id", 3)),
    ("_symbol_core_id", 2, ["section_name", "bogus"], multiple("_symbol_core_id", "section_name")),
    ("_symbol_core_id", 2, ["bogus", "section_name"], unexpected("_symbol_core_id", "bogus")),
    ("_symbol_core_id", 0, ["Section_name"], unexpected("_symbol_core_id", "Section_name")),
    ("_sorted_int_map", 0, [], count("_sorted_int_map", 0)),
    ("_sorted_int_map", 0, ["values", "extra"], unexpected("_sorted_int_map", "extra")),
    ("render_csv_report", 1, ["report"], multiple("render_csv_report", "report")),
    ("render_csv_report", 0, ["path"], unexpected("render_csv_report", "path")),
    ("write_csv_report", 3, [], count("write_csv_report", 3)),
    ("write_csv_report", 1, [], count("write_csv_report", 1)),
    ("write_csv_report", 0, ["report"], count("write_csv_report", 0)),
    ("write_csv_report", 1, ["path"], multiple("write_csv_report", "path")),
]


@pytest.mark.parametrize(("name", "npositional", "keywords", "message"), ARGUMENT_ERRORS)
def test_argument_error_raises_with_entry_at_def_line_and_skips_body(log, name, npositional, keywords, message):
    function = FUNCTIONS[name][1]
    args = [Probe(log, f"arg{i}") for i in range(npositional)]
    kwargs = {k: Probe(log, k) for k in keywords}
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == message
    assert native_entries(caught.value) == entry_at_def_line(name)
    assert log == []


def vectorcall(function, args, kwnames):
    """Calls `function` the way C code may: kwnames is a tuple of any objects."""
    ctypes = pytest.importorskip("ctypes")
    api = ctypes.pythonapi.PyObject_Vectorcall
    api.restype = ctypes.py_object
    api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    argv = (ctypes.py_object * len(args))(*args)
    return api(function, argv, len(args) - len(kwnames), kwnames)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_keyword_name_that_is_not_str_raises(log, name):
    # The interpreter turns such a call away before it reaches the function,
    # except through the C calling convention itself.
    _, function, params, _ = FUNCTIONS[name]
    args = [Probe(log, p) for p in params]
    with pytest.raises(TypeError) as caught:
        vectorcall(function, args, (1,))
    assert str(caught.value) == f"{name}() keywords must be strings"
    assert native_entries(caught.value) == entry_at_def_line(name)
    assert log == []


@pytest.mark.parametrize("extra", [0, 1], ids=["every parameter", "one too many"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_empty_keyword_tuple_is_no_keywords(log, name, extra):
    _, function, params, _ = FUNCTIONS[name]
    args = [Probe(log, p) for p in params] + [Probe(log, "extra")] * extra
    if extra:
        with pytest.raises(TypeError) as caught:
            vectorcall(function, args, ())
        assert str(caught.value) == count(name, len(args))
        assert native_entries(caught.value) == entry_at_def_line(name)
        assert log == []
    else:
        observe(vectorcall, [function, args, ()], {})
        assert log == BODY_LOGS[name]


class LoggedKey(str):
    """A keyword name whose == is logged, and answers as `answer` says."""

    calls = []

    def __eq__(self, other):
        LoggedKey.calls.append((str(self), other))
        return self.answer(other)

    __hash__ = str.__hash__

    def answer(self, other):
        return str.__eq__(self, other)


class AlwaysEqual(LoggedKey):
    def answer(self, other):
        return True


class NeverEqual(LoggedKey):
    def answer(self, other):
        return False


class EqualRaises(LoggedKey):
    def answer(self, other):
        raise Boom("__eq__")


class EqualGivesBadTruth(LoggedKey):
    def answer(self, other):
        return BadBool()


SORTED = {1: "a", 2: "b"}

# (key, passed after a positional argument?, outcome: a result or a TypeError message)
STR_SUBCLASS_KEYS = [
    (LoggedKey("values"), False, SORTED),
    (AlwaysEqual("anything"), False, SORTED),
    (NeverEqual("values"), False, unexpected("_sorted_int_map", "values")),
    (LoggedKey("values"), True, multiple("_sorted_int_map", "values")),
]


@pytest.mark.parametrize(("key", "after_positional", "outcome"), STR_SUBCLASS_KEYS,
                         ids=["equal", "always-equal", "never-equal", "equal-to-positional"])
def test_str_subclass_keyword_is_matched_with_its_own_eq(key, after_positional, outcome):
    LoggedKey.calls.clear()
    args = [{2: "b", 1: "a"}] if after_positional else []
    try:
        result = multicore._sorted_int_map(*args, **{key: {2: "b", 1: "a"}})
    except TypeError as exc:
        result = str(exc)
        assert native_entries(exc) == entry_at_def_line("_sorted_int_map")
    assert result == outcome
    assert LoggedKey.calls == [(str(key), "values")]


# Where the keyword's == first runs: matched against the parameters still open
# (none given by position), or, with every parameter given by position, in the
# check for a value given twice.
@pytest.mark.parametrize("all_positional", [False, True], ids=["open parameters", "multiple-values check"])
@pytest.mark.parametrize("key_type", [EqualRaises, EqualGivesBadTruth])
@pytest.mark.parametrize("name", ["_sorted_int_map", "_section_core_id", "write_csv_report"])
def test_str_subclass_keyword_whose_eq_fails_propagates_without_calling_body(log, name, key_type, all_positional):
    _, function, params, _ = FUNCTIONS[name]
    args = [Probe(log, p) for p in params] if all_positional else []
    with pytest.raises(Boom) as caught:
        function(*args, **{key_type(params[0]): Probe(log, params[0])})
    assert native_entries(caught.value) == entry_at_def_line(name)
    assert log == []
