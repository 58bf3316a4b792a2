"""Python.h comes before anything else in every C++ source: the interpreter's
headers set feature macros (_POSIX_C_SOURCE, _XOPEN_SOURCE) that a standard
header included first would have set otherwise, which against an interpreter
installed into a prefix is a redefinition warning, and an error where
warnings are errors."""

import glob
import os
import re
import sys

import pytest

from support import REPO

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE_DIR = os.path.join(REPO, "src")


def sources():
    return sorted(os.path.relpath(path, SOURCE_DIR)
                  for path in glob.glob(os.path.join(SOURCE_DIR, "**", "*.[ch]pp"), recursive=True))


def resolve(includer, name):
    """The project header that `#include "name"` in `includer` names: beside it,
    else in the frame (the one include folder)."""
    for folder in (os.path.dirname(includer), "frame"):
        candidate = os.path.normpath(os.path.join(folder, name))
        if os.path.exists(os.path.join(SOURCE_DIR, candidate)):
            return candidate
    raise AssertionError(f"{includer}: no header {name}")


def system_headers(source, seen=None):
    """The standard and interpreter headers that compiling `source` includes,
    in the order the preprocessor meets them (each project header once, as
    `#pragma once` has it)."""
    seen = set() if seen is None else seen
    seen.add(source)
    with open(os.path.join(SOURCE_DIR, source)) as text:
        includes = INCLUDE.findall(text.read())
    found = []
    for kind, name in includes:
        if kind == "<":
            found.append(name)
            continue
        header = resolve(source, name)
        if header not in seen:
            found += system_headers(header, seen)
    return found


@pytest.mark.parametrize("source", [s for s in sources() if s.endswith(".cpp")] +
                         [s for s in sources() if s.endswith(".hpp")])
def test_python_h_comes_first(source):
    headers = system_headers(source)
    assert not headers or headers[0] == "Python.h", f"{source} brings {headers[0]} before Python.h"


def test_the_check_sees_a_standard_header_put_first(tmp_path, monkeypatch):
    (tmp_path / "frame").mkdir()
    (tmp_path / "frame" / "line.hpp").write_text("#pragma once\n")
    (tmp_path / "frame" / "ref.hpp").write_text("#include <Python.h>\n")
    (tmp_path / "good.cpp").write_text('#include "line.hpp"\n#include "ref.hpp"\n#include <array>\n')
    (tmp_path / "bad.cpp").write_text('#include "line.hpp"\n#include <array>\n#include "ref.hpp"\n')
    monkeypatch.setattr(sys.modules[__name__], "SOURCE_DIR", str(tmp_path))
    assert system_headers("good.cpp") == ["Python.h", "array"]
    assert system_headers("bad.cpp") == ["array", "Python.h"]
