import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
for path in (HERE, os.path.join(os.path.dirname(HERE), "sorvek")):
    if path not in sys.path:
        sys.path.insert(0, path)

from prefilter_cases import SCHEME_NAMES  # noqa: E402


@pytest.fixture(scope="session")
def pf():
    from kavri.core.natx.imaging.interpolator import prefilter
    return prefilter


@pytest.fixture(scope="session")
def make_interp():
    from kavri.core.natx.imaging.interpolator import interpolator

    def make(scheme, n=64):
        return getattr(interpolator, SCHEME_NAMES[scheme])(0.0, n - 1.0, n, 1.0)
    return make


@pytest.fixture(scope="session")
def record():
    """The compute library's record of its last prefilter call (read through ctypes)."""
    import sorvek_ctypes
    sv = sorvek_ctypes.Sorvek()

    class Record(object):
        def reset(self):
            sv.reset_calls()

        def last(self):
            return sv.last_prefilter()
    return Record()
