"""Member reads of slotted classes and class attributes that the modules read
again and again: every change to the classes involved, made before a call,
between two calls or during one, gives the native summary exactly what the
Python model gets (result, exception, traceback lines and the log of reads),
and the native CSV text what the model renders."""

import dataclasses
import os

import pytest

from sample_report import example_report
from support import native_entries, reference, reference_entries, run_python, short_entries
from tessilon.analysis import multicore
from tessilon.outputs import rowcaster

MULTICORE_REFERENCE = reference("tessilon.analysis.multicore")
RENDER_REFERENCE = reference("tessilon.outputs.rowcaster").render_csv_report

class Member:
    """A stand-in category member, equal only to itself."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Member({self.name})"


def slotted_class(name, fields, base):
    def __init__(self, **values):
        for field, value in values.items():
            setattr(self, field, value)
    return type(base)(name, (base,), {"__slots__": fields, "__init__": __init__})


class World:
    """Fresh classes for one run: a slotted build model whose classes share a
    base with a metaclass of its own, and a class of plain category values,
    half of them on a base, also with a metaclass of its own. Each object is
    made with every slot filled except those named in `empty` (by "class.field")."""

    def __init__(self, empty=()):
        self.log = []
        self.Meta = type("Meta", (type,), {})
        self.Base = self.Meta("Base", (), {"__slots__": ()})
        self.Region = slotted_class("Region", ("name", "category"), self.Base)
        self.Section = slotted_class("Section", ("name", "size", "execution_region", "load_region"), self.Base)
        self.Symbol = slotted_class("Symbol", ("name", "size", "section_name", "object_file"), self.Base)
        self.Model = slotted_class("Model", ("core_assignments", "memory_regions", "sections", "symbols"), self.Base)
        self.CatMeta = type("CatMeta", (type,), {})
        members = {name: Member(name) for name in
                   ("FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM")}
        self.CatBase = self.CatMeta("CatBase", (), {k: members[k] for k in ("FLASH", "EXTERNAL_FLASH", "RAM")})
        self.Categories = self.CatMeta("Categories", (self.CatBase,),
                                       {k: members[k] for k in ("TCM", "RETENTION", "EXTERNAL_RAM")})

        def make(cls, **values):
            return cls(**{k: v for k, v in values.items() if f"{cls.__name__}.{k}" not in empty})

        flash, ram, tcm = members["FLASH"], members["RAM"], members["TCM"]
        self.regions = [make(self.Region, name="flash0", category=flash), make(self.Region, name="ram1", category=ram),
                        make(self.Region, name="tcm1", category=tcm)]
        self.sections = [
            make(self.Section, name=".text", size=40, execution_region="flash0", load_region="flash0"),
            make(self.Section, name=".data", size=8, execution_region="ram1", load_region="flash0"),
            # The first to need the inference: the changes made during a call happen here.
            make(self.Section, name=".core1.fast", size=16, execution_region="", load_region=None),
            make(self.Section, name=".itcm", size=24, execution_region="tcm1", load_region="tcm1"),
            make(self.Section, name=".rodata", size=-3, execution_region="ghost", load_region="flash0"),
            make(self.Section, name=".bss", size=12, execution_region="ram1", load_region=None),
        ]
        self.symbols = [
            make(self.Symbol, name="main", size=10, section_name=".text", object_file="main.o"),
            make(self.Symbol, name="isr", size=4, section_name=".itcm", object_file="core1_isr.o"),
            make(self.Symbol, name="cpu0_idle", size=2, section_name=None, object_file="lib.o"),
            make(self.Symbol, name="buffer", size=64, section_name=".bss", object_file="lib.o"),
        ]
        self.model = make(self.Model, core_assignments={"flash0": 0, "ram1": 1, "tcm1": 1},
                          memory_regions=self.regions, sections=self.sections, symbols=self.symbols)
        self.change = None
        self.inferences = 0

    def infer(self, text):
        self.inferences += 1
        if self.inferences == 1 and self.change is not None:
            self.change(self)
        self.log.append(f"infer {text}")
        return 0 if text.startswith("cpu0") else 1 if "core1" in text else None


def native_outcome(world, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(multicore, "MemoryRegionCategory", world.Categories)
        patch.setattr(multicore, "infer_core_from_text", world.infer)
        try:
            return "result", repr(multicore.build_multicore_summary(world.model)), world.log
        except Exception as exc:  # noqa: BLE001 - the outcome is compared, whatever it is
            return ("raised", type(exc), str(exc),
                    [(name.rpartition(".")[2], line) for _, name, line in native_entries(exc)], world.log)


def model_outcome(world, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(MULTICORE_REFERENCE, "MemoryRegionCategory", world.Categories)
        patch.setattr(MULTICORE_REFERENCE, "infer_core_from_text", world.infer)
        try:
            result = MULTICORE_REFERENCE.build_multicore_summary(world.model)
            return "result", repr(result), world.log
        except Exception as exc:  # noqa: BLE001
            return "raised", type(exc), str(exc), short_entries(reference_entries(exc)), world.log


def logged_getattribute(w, doubled="size"):
    def __getattribute__(self, name):
        w.log.append(f"get {name}")
        value = object.__getattribute__(self, name)
        return value * 2 if name == doubled else value
    return __getattribute__


def logged_class_getattribute(w):
    def __getattribute__(cls, name):
        w.log.append(f"class get {name}")
        return type.__getattribute__(cls, name)
    return __getattribute__


def fallback_getattr(w):
    def __getattr__(self, name):
        w.log.append(f"missing {name}")
        return "flash0" if name == "load_region" else 0
    return __getattr__


def reassign_class(w, index):
    sub = type("FixedSize", (w.Section,), {"__slots__": (), "size": property(lambda self: 1000)})
    w.sections[index].__class__ = sub


def float_sized_symbol(w):
    """A symbol whose size is the real part of a complex: a member of the
    interpreter's own descriptor type that holds a C double, not an object."""
    cls = type("FloatSized", (complex,), {"__slots__": ("name", "section_name", "object_file"),
                                          "size": complex.__dict__["real"]})
    for index in (-2, -1):
        symbol = cls(48.5 + index)
        symbol.name, symbol.section_name, symbol.object_file = f"table{index}", ".text", "table.o"
        w.symbols[index] = symbol


def member_gains_get(w):
    Member.__get__ = lambda self, obj, cls: w.Categories.__dict__["TCM"] if self.name == "RAM" else self


# name: (slots left empty, the change)
CHANGES = {
    "nothing": ((), lambda w: None),
    "unrelated class attribute": ((), lambda w: setattr(w.Section, "note", 1)),
    "class attribute over a slot": ((), lambda w: setattr(w.Section, "size", 5)),
    "slot descriptor swapped": ((), lambda w: setattr(w.Symbol, "section_name", w.Symbol.__dict__["object_file"])),
    "slot descriptor of another class": ((), lambda w: setattr(w.Section, "size", w.Symbol.__dict__["size"])),
    "member holding a C value": ((), float_sized_symbol),
    "slot descriptor deleted": ((), lambda w: delattr(w.Section, "load_region")),
    "property over a slot on a base": ((), lambda w: setattr(w.Base, "size", property(lambda self: 7))),
    "__getattribute__ on the class": ((), lambda w: setattr(w.Section, "__getattribute__", logged_getattribute(w))),
    "__getattribute__ on a base": ((), lambda w: setattr(w.Base, "__getattribute__", logged_getattribute(w))),
    "empty slot": (("Section.load_region",), lambda w: None),
    "empty slot, __getattr__ on the class": (("Section.load_region",),
                                              lambda w: setattr(w.Section, "__getattr__", fallback_getattr(w))),
    "empty slot, __getattr__ on a base": (("Section.load_region",),
                                           lambda w: setattr(w.Base, "__getattr__", fallback_getattr(w))),
    "slot emptied": ((), lambda w: delattr(w.sections[-1], "size")),
    "__class__ of a later object reassigned": ((), lambda w: reassign_class(w, -1)),
    "__class__ of the first object reassigned": ((), lambda w: reassign_class(w, 0)),
    "metaclass data descriptor named as a slot": ((), lambda w: setattr(w.Meta, "size", property(lambda cls: 3))),
    # The category class and its members.
    "category reassigned": ((), lambda w: setattr(w.Categories, "TCM", w.CatBase.RAM)),
    "category on a base reassigned": ((), lambda w: setattr(w.CatBase, "FLASH", w.Categories.TCM)),
    "category shadowed on the class": ((), lambda w: setattr(w.Categories, "RAM", w.Categories.TCM)),
    "category deleted": ((), lambda w: delattr(w.Categories, "RETENTION")),
    "metaclass data descriptor named as a category": (
        (), lambda w: setattr(w.CatMeta, "FLASH", property(lambda cls: cls.TCM))),
    "metaclass plain value named as a category": ((), lambda w: setattr(w.CatMeta, "RAM", "ignored")),
    "__getattribute__ on the metaclass": (
        (), lambda w: setattr(w.CatMeta, "__getattribute__", logged_class_getattribute(w))),
    "category class given another metaclass": (
        (), lambda w: setattr(w.Categories, "__class__", type("Other", (w.CatMeta,), {"TCM": property(lambda c: 9)}))),
    "category value gains __get__": ((), member_gains_get),
}


def without_member_get():
    if "__get__" in Member.__dict__:
        del Member.__get__


@pytest.mark.parametrize("when", ["before", "between", "during"])
@pytest.mark.parametrize("change", CHANGES, ids=CHANGES.keys())
def test_changed_classes_read_as_the_model_reads_them(monkeypatch, change, when):
    empty, apply = CHANGES[change]
    outcomes = []
    for outcome in (native_outcome, model_outcome):
        world = World(empty)
        if when == "between":
            # A first call on the same classes and objects fills whatever the reads remember.
            outcome(world, monkeypatch)
            world.log.clear()
            world.inferences = 0
        if when == "during":
            world.change = apply
        else:
            apply(world)
        if when == "before":
            # Twice: the second call meets whatever the first one remembered.
            outcomes.append((outcome(world, monkeypatch), outcome(world, monkeypatch)))
        else:
            outcomes.append(outcome(world, monkeypatch))
        # Member is shared by both worlds.
        without_member_get()
    assert outcomes[0] == outcomes[1]


def slotted_rows():
    """A fresh slotted copy of the report's section class."""
    @dataclasses.dataclass(slots=True)
    class SlottedRow:
        name: str
        size: object
        execution_region: str | None = None
        load_region: str | None = None
    return SlottedRow


class ChangesWhenShown:
    """A size whose str() first makes `change` to the row class."""

    def __init__(self, size, change):
        self.size, self.change = size, change

    def __str__(self):
        if self.change is not None:
            self.change, change = None, self.change
            change()
        return str(self.size)


def upper_getattribute(self, name):
    value = object.__getattribute__(self, name)
    return value.upper() if isinstance(value, str) else value


ROW_CHANGES = {
    "nothing": lambda cls, rows: None,
    "property over a slot": lambda cls, rows: setattr(cls, "load_region", property(lambda self: "MOVED")),
    "slot descriptor swapped": lambda cls, rows: setattr(cls, "execution_region", cls.__dict__["load_region"]),
    "__getattribute__ on the class": lambda cls, rows: setattr(cls, "__getattribute__", upper_getattribute),
    "a later slot emptied": lambda cls, rows: delattr(rows[-1], "execution_region"),
}


@pytest.mark.parametrize("change", ROW_CHANGES, ids=ROW_CHANGES.keys())
def test_slotted_report_changed_while_rendering_renders_as_the_model_renders_it(change):
    outcomes = []
    for render in (rowcaster.render_csv_report, RENDER_REFERENCE):
        report = example_report()
        cls = slotted_rows()
        rows = [cls(s.name, s.size, s.execution_region, s.load_region) for s in report.sections] * 3
        report.sections = rows
        # Rendered once whole, so that the reads of the second rendering are remembered ones.
        render(report)
        rows[1] = cls(rows[1].name, ChangesWhenShown(rows[1].size, lambda: ROW_CHANGES[change](cls, rows)),
                      rows[1].execution_region, rows[1].load_region)
        try:
            outcomes.append(render(report))
        except Exception as exc:  # noqa: BLE001
            outcomes.append((type(exc), str(exc)))
    assert outcomes[0] == outcomes[1]


class HashesLike(str):
    """A class-namespace key that hashes like the name `like` and equals
    nothing: a lookup of that name in the namespace compares it, which is
    logged, and the first comparison makes `change`."""

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        self.world.log.append(f"compared with {other}")
        if self.change is not None:
            self.change, change = None, self.change
            change(self.world)
        return False

    __ne__ = None


def sized_sections(w):
    """Every section given a subclass with a property over `size`."""
    sub = type("Sized", (w.Section,), {"__slots__": (), "size": property(lambda self: 1000)})
    for section in w.sections:
        section.__class__ = sub


def colliding_sections(w, key):
    colliding = type("Colliding", (w.Section,), {"__slots__": (), key: 0})
    for section in w.sections:
        section.__class__ = colliding


def colliding_categories(w, key):
    w.Categories = w.CatMeta("Colliding", (w.Categories,), {key: 0})


# name: (the name the key hashes like, the class given the key, the change
# made during the first comparison)
COLLIDING_CHANGES = {
    "slot, nothing": ("size", colliding_sections, lambda w: None),
    "slot, the objects' class reassigned": ("size", colliding_sections, sized_sections),
    "slot, the class given a property": (
        "size", colliding_sections, lambda w: setattr(w.Section, "size", property(lambda self: 7))),
    "slot, deleted from the class": ("size", colliding_sections, lambda w: delattr(w.Section, "size")),
    "class attribute, nothing": ("RAM", colliding_categories, lambda w: None),
    "class attribute, reassigned on the base": (
        "RAM", colliding_categories, lambda w: setattr(w.CatBase, "RAM", w.Categories.TCM)),
    "class attribute, given a metaclass property": (
        "RAM", colliding_categories, lambda w: setattr(w.CatMeta, "RAM", property(lambda cls: cls.TCM))),
}


def colliding_outcomes(change):
    """Both outcomes, each of two calls, with a class of the model given a
    subclass that holds the colliding key in its own namespace."""
    like, give_key, make = COLLIDING_CHANGES[change]
    outcomes = []
    with pytest.MonkeyPatch.context() as monkeypatch:
        for outcome in (native_outcome, model_outcome):
            world = World()
            key = HashesLike(f"not {like}")
            key.world, key.like, key.change = world, like, make
            give_key(world, key)
            outcomes.append((outcome(world, monkeypatch), outcome(world, monkeypatch)))
    return outcomes
@pytest.mark.parametrize("change", COLLIDING_CHANGES, ids=COLLIDING_CHANGES.keys())
def test_colliding_namespace_key_compared_as_the_model_compares_it(change):
    # How often a lookup compares the key depends on what the interpreter's
    # own caches (of type lookups, of specialised reads in the model's code)
    # hold, which a fresh interpreter starts both sides alike with.
    code = f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from test_slot_reads import colliding_outcomes
        native, model = colliding_outcomes({change!r})
        print(sum(entry.startswith("compared") for entry in model[0][-1]))
        print(native == model, repr(native), repr(model), sep="\\n")
    """
    # Even a fresh interpreter's caches can start otherwise (under the
    # sanitizers, about one run in ten), and then the model itself compares
    # another number of times. A disagreement is therefore confirmed in two
    # more fresh interpreters; a native read that compares otherwise than
    # the model does so in every one.
    for _attempt in range(3):
        compared, same, *outcomes = run_python(code).stdout.splitlines()
        if same == "True":
            break
    assert same == "True", outcomes
    assert int(compared) > 0
