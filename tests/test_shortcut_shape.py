"""Every shortcut of the C++ sources has the one shape: a `try_` function
returning Shortcut<T>, [[nodiscard]], whose first line is the switch that
the shortcut-free build turns off."""

import glob
import os
import re

import pytest

from support import REPO

# A shortcut's declaration up to its body's first statement.
SHORTCUT = re.compile(r"^([^\n;{}]*?)\bShortcut<[^;{]*?>\s+(try_\w+)\([^{;]*?\)[^{;]*\{\s*\n\s*([^\n]*)", re.M)
SWITCH = "if constexpr (!shortcuts"


def shortcuts():
    found = []
    for path in sorted(glob.glob(os.path.join(REPO, "src", "**", "*.[ch]pp"), recursive=True)):
        with open(path) as source:
            text = source.read()
        for match in SHORTCUT.finditer(text):
            # The attributes may stand on the line above the declaration's own.
            start = text.rfind("\n", 0, max(match.start() - 1, 0)) + 1
            found.append((os.path.relpath(path, REPO), match[2], text[start:match.start(2)], match[3]))
    return found


SHORTCUTS = shortcuts()


def test_the_sources_have_shortcuts():
    assert SHORTCUTS


@pytest.mark.parametrize(("path", "name", "head", "first"), SHORTCUTS, ids=[name for _, name, _, _ in SHORTCUTS])
def test_each_shortcut_is_nodiscard_and_opens_with_the_switch(path, name, head, first):
    assert "nodiscard" in head, f"{path}: {name} is not [[nodiscard]]"
    assert first.startswith(SWITCH), f"{path}: {name} opens with {first!r}"
