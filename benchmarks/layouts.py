"""The two ways a host may declare its model and report classes, for the
benchmarks: the host stand-in's own dataclasses (each object keeps a
`__dict__`), and copies of them made here with `__slots__`
(`dataclass(slots=True)`), with the same fields in the same order.

`both(cases)` turns each benchmark case into two, one per layout: the inputs
are converted field by field into the slotted copies, and before a slotted
case is timed its native result is checked against the native result on the
host's own layout, as well as against the Python version's.
"""

import dataclasses
from contextlib import nullcontext

from tessilon import domain
from tessilon.toolchains import base

HOST_CLASSES = [base.MemoryRegion, base.Section, base.Symbol, base.NormalizedBuildModel,
                domain.ReportMetadata, domain.RegionUsage, domain.SectionUsage, domain.ComponentUsage,
                domain.Issue, domain.UsageSummary, domain.AnalysisReport]

# Targets (python/native) of the slotted layout, by the start of the case's label.
SLOTTED_TARGETS = {"summary own cost": 4.0, "summary typical": 1.8, "summary 8 cores": 1.5,
                   "render_csv_report": 4.5}


def slotted_copy(cls):
    """`cls` again, as a dataclass with `__slots__`: same name, fields, defaults and order."""
    fields = []
    for f in dataclasses.fields(cls):
        options = {}
        if f.default is not dataclasses.MISSING:
            options["default"] = f.default
        if f.default_factory is not dataclasses.MISSING:
            options["default_factory"] = f.default_factory
        fields.append((f.name, f.type, dataclasses.field(**options)))
    copy = dataclasses.make_dataclass(cls.__name__, fields, slots=True, module=__name__)
    assert [f.name for f in dataclasses.fields(copy)] == [f.name for f in dataclasses.fields(cls)]
    assert not hasattr(copy(*[None] * len(fields)), "__dict__")
    return copy


SLOTTED = {cls: slotted_copy(cls) for cls in HOST_CLASSES}


def slotted(value):
    """`value` with every host model or report object in it replaced by its
    slotted copy; lists, tuples and dicts are rebuilt, anything else (enum
    members, strs, ints) is kept as the very same object."""
    copy = SLOTTED.get(type(value))
    if copy is not None:
        return copy(*(slotted(getattr(value, f.name)) for f in dataclasses.fields(value)))
    if type(value) in (list, tuple):
        return type(value)(slotted(item) for item in value)
    if type(value) is dict:
        return {key: slotted(item) for key, item in value.items()}
    return value


def both(cases):
    """Each case of `cases` on the host's layout, then on the slotted one.

    The case's context (a rebound inference, say) stays entered across both."""
    for label, native, python, args, target, check, context in cases:
        with context or nullcontext():
            yield (f"{label} | dict", native, python, args, target, check, None)
            slotted_args = tuple(slotted(arg) for arg in args)
            if not check(native(*slotted_args), native(*args)):
                raise SystemExit(f"{label}: the native results of the two layouts differ")
            slotted_target = next((t for start, t in SLOTTED_TARGETS.items() if label.startswith(start)), None)
            yield (f"{label} | slots", native, python, slotted_args, slotted_target, check, None)
