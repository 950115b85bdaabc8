import pytest

import morvane as mv


@pytest.fixture
def env():
    """A fresh environment, not active."""
    return mv.Environment()
