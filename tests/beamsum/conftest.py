import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scene import Setup  # noqa: E402


@pytest.fixture(scope="session")
def setup():
    return Setup()
