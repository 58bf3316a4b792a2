"""Fixtures every test of the suite shares."""

import pytest

from support import LOG


@pytest.fixture(autouse=True)
def fresh_log():
    """Each test starts and ends with an empty LOG."""
    LOG.clear()
    yield
    LOG.clear()
