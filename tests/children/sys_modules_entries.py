"""Imports take what sys.modules holds and bypass builtins.__import__."""

import builtins
import importlib
import io
import sys

import tessilon.domain
import tessilon.outputs.pathing
from common import stub_module

ROWCASTER = "tessilon.outputs.rowcaster"
io_stand_in = stub_module("io", StringIO=io.StringIO)
old_csv, old_pathlib = sys.modules.pop("csv", None), sys.modules.pop("pathlib")
requested = []
real_import = builtins.__import__


def recording_import(name, *args, **kwargs):
    requested.append(name)
    return real_import(name, *args, **kwargs)


builtins.__import__ = recording_import
try:
    module = importlib.import_module(ROWCASTER)
finally:
    builtins.__import__ = real_import
assert module.io is io_stand_in
assert module.csv is sys.modules["csv"] and module.csv is not old_csv
assert module.Path is sys.modules["pathlib"].Path and module.Path is not old_pathlib.Path
assert module.ensure_parent_dir is tessilon.outputs.pathing.ensure_parent_dir
assert module.AnalysisReport is tessilon.domain.AnalysisReport
assert not {"csv", "pathlib"} & set(requested), requested
