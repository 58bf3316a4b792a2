"""Paths of the files that outputs write."""

import os
from pathlib import Path


def ensure_parent_dir(path: str | os.PathLike[str]) -> None:
    """Create the directory that is to hold `path`, with its parents."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
