import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import sorvek_ctypes  # noqa: E402


@pytest.fixture(scope="session")
def sv():
    for path in (sorvek_ctypes.LIBSORVEK, sorvek_ctypes.TESTAPI):
        if not os.path.exists(path):
            pytest.fail("%s is missing: build in place first (make build), or set "
                        "SORVEK_LIB_DIR" % path)
    return sorvek_ctypes.Sorvek()
