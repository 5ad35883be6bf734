import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scene import Setup  # noqa: E402


@pytest.fixture(scope="session")
def setup():
    return Setup()


@pytest.fixture(scope="session")
def data(setup):
    """Per delay law: three steered laws and their RF and IQ point-target data."""
    out = {}
    for d in range(3):
        laws = setup.laws(d, (-0.1, 0.0, 0.1))
        out[d] = (laws, setup.channel_data(laws), setup.channel_data(laws, iq=True))
    return out
