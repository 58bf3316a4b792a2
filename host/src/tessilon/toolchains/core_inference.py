"""Guessing the core that a name belongs to."""

import re

_CORE_NUMBER = re.compile(r"(?:core|cpu)[_\-.]?(\d+)", re.IGNORECASE)


def infer_core_from_text(text: object) -> int | None:
    """Return the core number that `text` names, or None.

    A name names core N when "core" or "cpu" (any case) is followed by the
    number N, directly or after one of "_", "-" or ".": "core1_boot.o" and
    "CPU-0" name cores 1 and 0. The first such number counts. Anything that is
    not a str, and a str without such a number, names no core.
    """
    if not isinstance(text, str):
        return None
    match = _CORE_NUMBER.search(text)
    return int(match.group(1)) if match else None
