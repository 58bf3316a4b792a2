"""The C++ line tables: every named line quotes the statement that stands on
that line of the module's Python reference."""

import os
import re

import pytest

from support import REPO, SOURCES

# inline constexpr Line section_core{48};  // core = _section_core_id(...
CONSTANT = re.compile(r"^inline constexpr Line (\w+)\{(\d+)\};  // (.+)$")


def table(module):
    """(name, line, quote) of each constant of the module's line table."""
    source = SOURCES[module]
    with open(os.path.join(REPO, os.path.dirname(source), os.path.basename(source) + "_lines.hpp")) as header:
        text = header.read()
    body = text.split("// clang-format off\n", 1)[1].split("// clang-format on\n", 1)[0]
    rows = []
    for line in body.splitlines():
        match = CONSTANT.match(line)
        assert match, f"not a line constant: {line!r}"
        rows.append((match[1], int(match[2]), match[3]))
    return rows


def reference_lines(module):
    with open(os.path.join(REPO, SOURCES[module] + ".py"), encoding="utf-8") as reference:
        return reference.read().splitlines()


def quoted(quote, statement):
    """Whether `quote` is the statement, or, ending in "...", a prefix of it."""
    if quote.endswith("..."):
        return statement.startswith(quote[:-3])
    return statement == quote


@pytest.mark.parametrize("module", SOURCES)
def test_every_constant_quotes_its_line_of_the_reference(module):
    rows = table(module)
    lines = reference_lines(module)
    assert rows
    for name, number, quote in rows:
        assert 1 <= number <= len(lines), name
        statement = lines[number - 1].strip()
        assert statement and not statement.startswith("#"), f"{name}: line {number} holds no statement"
        assert quoted(quote, statement), f"{name}: line {number} is {statement!r}, quoted {quote!r}"


@pytest.mark.parametrize("module", SOURCES)
def test_each_line_and_each_name_stands_once(module):
    rows = table(module)
    assert len({name for name, _, _ in rows}) == len(rows)
    assert len({number for _, number, _ in rows}) == len(rows)
