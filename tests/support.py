"""Tools the tests share: the registry of the modules and their functions,
recording fakes, traceback reading, outcomes, fresh interpreters."""

import ast
import dataclasses
import functools
import importlib.util
import os
import subprocess
import sys
import textwrap

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# --- The registry: the modules and their functions, in one place. ----------------

# The modules, by full name, with the file name of their traceback entries:
# the path of the module's Python reference in the source tree, without ".py".
SOURCES = {"tessilon.analysis.multicore": "src/tessilon/analysis/multicore",
           "tessilon.outputs.rowcaster": "src/tessilon/outputs/rowcaster"}
MODULES = tuple(SOURCES)
NATIVE_SOURCES = tuple(SOURCES.values())
REFERENCE_PATHS = {os.path.join(REPO, source + ".py"): module for module, source in SOURCES.items()}


def short_name(module):
    """"multicore" for "tessilon.analysis.multicore"."""
    return module.rpartition(".")[2]


def package_path(module):
    """"analysis/multicore" for "tessilon.analysis.multicore": where it lies in the package."""
    return module.partition(".")[2].replace(".", "/")


@dataclasses.dataclass(frozen=True)
class Function:
    """A module function as its reference defines it."""

    module: str  # the module's full name
    name: str
    params: tuple  # the parameter names, in order
    def_line: int  # the line of its def in the reference


def _functions_of(module):
    with open(os.path.join(REPO, SOURCES[module] + ".py"), encoding="utf-8") as source:
        tree = ast.parse(source.read())
    return [Function(module, node.name, tuple(arg.arg for arg in node.args.args), node.lineno)
            for node in tree.body if isinstance(node, ast.FunctionDef)]


# Every function of every module, by name (the names are unique across the
# modules), in the order the modules and then their references define them:
# read from the references, so that a new function is known from its def.
FUNCTIONS = {function.name: function for module in MODULES for function in _functions_of(module)}


def functions_of(module):
    """The names of the functions of `module` (a full name), in order."""
    return [name for name, function in FUNCTIONS.items() if function.module == module]


def load_reference(module):
    """The Python reference of the native module named `module`, run afresh from
    the source tree (it is not installed)."""
    path = os.path.join(REPO, SOURCES[module] + ".py")
    spec = importlib.util.spec_from_file_location(short_name(module) + "_reference", path)
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded


@functools.cache
def reference(module):
    """The reference of `module`, one per process: a test that rebinds one of its
    globals undoes that with monkeypatch, as on the native module."""
    return load_reference(module)


# What the inputs of one case had done to them, in order: the recording
# fakes of a suite write here, and every test starts and ends with it empty
# (conftest.py).
LOG = []


# --- Traceback entries and outcomes. ---------------------------------------------

def native_entries(exc):
    """The traceback entries the native modules added: (file, name, line), outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename in NATIVE_SOURCES:
            entries.append((code.co_filename, code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def reference_entries(exc):
    """The traceback entries that frames of a reference added, named as the native
    module names its own: (file, name, line), outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        module = REFERENCE_PATHS.get(code.co_filename)
        if module is not None:
            name = f"init {module}" if code.co_name == "<module>" else f"{module}.{code.co_name}"
            entries.append((SOURCES[module], name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def short_entries(entries):
    """(function, line) of each entry."""
    return [(name.rpartition(".")[2], line) for _, name, line in entries]


def entries(exc):
    """(function, line) of each traceback entry of a native module or of a
    reference, outermost first."""
    return short_entries(native_entries(exc) + reference_entries(exc))


def outcome(fn, *args, describe=None, **kwargs):
    """What a call of a native function or of its reference gives, as data that
    compares equal between the two (or between two ways of making the call):
    ("result", value), the value passed through `describe` when given, or
    ("raised", type, message, traceback entries of the modules, cause), the
    entries as (file, name, line) and the cause as its type and message."""
    try:
        value = fn(*args, **kwargs)
    except Exception as exc:
        cause = exc.__cause__
        return ("raised", type(exc), str(exc), native_entries(exc) + reference_entries(exc),
                None if cause is None else (type(cause), str(cause)))
    return ("result", value if describe is None else describe(value))


def describe(value):
    """A value as comparable data, read without its own ==, hash or repr: dicts
    and lists item by item, and everything with its type. A class of the tests
    may say how its objects are described with a `described` method."""
    if isinstance(value, dict):
        return (type(value).__name__, [(describe(k), describe(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [describe(item) for item in value])
    own = getattr(type(value), "described", None)
    if own is not None:
        return own(value)
    for base in (bool, int, float, str):
        if isinstance(value, base):
            return (type(value).__name__, base.__repr__(value))
    return (type(value).__name__, repr(value))


def innermost_line(exc):
    """Line of the innermost native traceback entry."""
    return native_entries(exc)[-1][2]


class Boom(Exception):
    """Raised by fakes on purpose."""


class BadBool:
    """Its truth test raises: `exc` when given (that very instance), else a new Boom."""

    def __init__(self, exc=None):
        self.exc = exc

    def __bool__(self):
        raise self.exc if self.exc is not None else Boom()


class ItemsOf:
    """Not a dict: anything with an items() method serves."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


class Raise:
    """Marks an attribute of a Fake that raises `exc` when read.

    `exc` may be an exception class (a new instance each time) or instance.
    """

    def __init__(self, exc=Boom):
        self.exc = exc


class Fake:
    """An object whose attribute reads are logged as "label.name".

    Attributes come from the keyword arguments; a value wrapped in Raise is
    raised instead of returned, and a missing one raises AttributeError.
    """

    def __init__(self, log, label, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_attrs", attrs)

    def __getattribute__(self, name):
        if name.startswith("__") and name.endswith("__"):
            return object.__getattribute__(self, name)
        log = object.__getattribute__(self, "_log")
        label = object.__getattribute__(self, "_label")
        attrs = object.__getattribute__(self, "_attrs")
        log.append(f"{label}.{name}")
        if name not in attrs:
            raise AttributeError(f"'Fake' object has no attribute '{name}'")
        value = attrs[name]
        if isinstance(value, Raise):
            raise value.exc
        return value

    def __repr__(self):
        return f"Fake({object.__getattribute__(self, '_label')})"


# Seconds a fresh interpreter may run before the test takes it for hung;
# under emulation (./dev --arch) the same work takes many times longer.
CHILD_TIMEOUT = 300 * (6 if os.environ.get("TESSILON_EMULATED") else 1)


def run_python(code, *, python=None, env=None, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [python or sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, timeout=CHILD_TIMEOUT,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


CHILDREN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "children")


def run_child(script, *args, python=None, env=None):
    """Runs tests/children/`script` in a fresh interpreter with `args` on its
    command line; it fails the test when the child does."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [python or sys.executable, os.path.join(CHILDREN_DIR, script), *map(str, args)],
        capture_output=True, text=True, env=full_env, timeout=CHILD_TIMEOUT,
    )
    if proc.returncode != 0:
        raise AssertionError(f"{script} {args} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


# False when the suite runs against the shortcut-free build: its answers are
# the same, but a test that shows a shortcut being taken has nothing to show.
SHORTCUTS = not os.environ.get("TESSILON_NO_SHORTCUTS")


def variant_site(name):
    """build/<name>-site made by the test build (debug, skew), or None."""
    site = os.environ.get(f"TESSILON_{name.upper()}_SITE")
    if not site:
        guess = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", f"{name}-site")
        site = guess if os.path.isdir(guess) else None
    return site


class Staged:
    """Marks an attribute of a StagedFake whose successive reads give `values`
    in turn (the last one repeats); a Raise among them raises on that read."""

    def __init__(self, *values):
        self.values = values
        self.reads = 0


class StagedFake(Fake):
    """A Fake whose attributes may be Staged: one value per read."""

    def __getattribute__(self, name):
        value = Fake.__getattribute__(self, name)
        if not isinstance(value, Staged):
            return value
        current = value.values[min(value.reads, len(value.values) - 1)]
        value.reads += 1
        if isinstance(current, Raise):
            raise current.exc
        return current


class Recorder:
    """Wraps a callable; records the positional arguments and the result of every call."""

    def __init__(self, target):
        self.target = target
        self.calls = []
        self.results = []

    def __call__(self, *args, **kwargs):
        assert not kwargs, f"called with keywords {kwargs}"
        self.calls.append(args)
        result = self.target(*args)
        self.results.append(result)
        return result
