"""Start-up of the beamsum module."""
import pytest

from support import run_python

PATH = "kavri.core.natx.imaging.das.beamsum"


def test_namespace_and_classes():
    import sys
    import numpy
    from kavri.core.natx.imaging.das import beamsum
    names = {k for k in vars(beamsum) if not k.startswith("__")}
    assert names == {"_beamsum_host", "_beamsum_device", "np"}
    assert beamsum.np is numpy is sys.modules["numpy"]
    assert beamsum.__test__ == {}
    for cls in (beamsum._beamsum_host, beamsum._beamsum_device):
        assert cls.__module__ == PATH and cls.__doc__ is None
        assert "__vtable__" in cls.__dict__
    assert "call_reconstruct" in beamsum._beamsum_host.__dict__
    assert not hasattr(beamsum, "call_reconstruct")


# A fake companion module placed before the real one: `windows` with a class
# of the wrong size, missing, or not a class.
FAKE = """
import sys, types, importlib
{setup}
import warnings
{warn}
try:
    import kavri.core.natx.imaging.das.beamsum
    print("imported")
except BaseException as e:
    tb = e.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    print(type(e).__name__, "|", e, "|", tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno)
"""

MISSING = "sys.modules['kavri.core.natx.imaging.functors.windows'] = None"


@pytest.mark.parametrize("setup, warn, expected", [
    (MISSING, "", "ModuleNotFoundError"),
    ("import kavri.core.natx.imaging.functors.windows as w; w._Boxcar = len", "",
     "TypeError | kavri.core.natx.imaging.functors.windows._Boxcar is not a type object | "
     "init kavri.core.natx.imaging.das.beamsum kavri/core/natx/imaging/functors/windows 43"),
    ("import kavri.core.natx.imaging.functors.windows as w; w._Hanning = object", "",
     "ValueError | kavri.core.natx.imaging.functors.windows._Hanning size changed, may indicate "
     "binary incompatibility. Expected 24 from C header, got 16 from PyObject | "
     "init kavri.core.natx.imaging.das.beamsum kavri/core/natx/imaging/functors/windows 46"),
    ("import kavri.core.natx.imaging.functors.windows as w\n"
     "class Big(w._Hamming):\n    __slots__ = ('a', 'b')\nw._Hamming = Big",
     "warnings.simplefilter('error')",
     "RuntimeWarning | kavri.core.natx.imaging.functors.windows._Hamming size changed, may "
     "indicate binary incompatibility. Expected 24 from C header, got 40 from PyObject | "
     "init kavri.core.natx.imaging.das.beamsum kavri/core/natx/imaging/functors/windows 49"),
    ("import kavri.core.natx.imaging.functors.windows as w\n"
     "class Big(w._Hamming):\n    __slots__ = ('a', 'b')\nw._Hamming = Big", "", "imported"),
])
def test_class_import_checks(setup, warn, expected):
    out = run_python(FAKE.format(setup=setup, warn=warn)).stdout.strip()
    assert out.startswith(expected), out


def test_import_orders_share_the_function_type():
    out = run_python("""
import kavri.core.natx.imaging.das.beamsum as b
import _kavri_native_types as t
print(type(b._beamsum_host.call_reconstruct) is t.routed_function)
""")
    assert out.stdout.strip() == "True"
