"""The compiled-level table `__capi__`: its capsules, and the bodies called
through it by a compiled caller (the test module tests._native._capi)."""
import ctypes

import numpy as np
import pytest

from prefilter_cases import (BOUNDARY_LINE, FIRST_ELEMENT_LINE, FUNCTIONS, SCHEME_NAMES,
                             FakeGPUArray, body_entry, data_for, is_host)
from support import native_entries

capi = pytest.importorskip("tests._native._capi")

KEYS = ["%s_%d" % (f, s) for f in FUNCTIONS for s in range(7)]

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_context = ctypes.pythonapi.PyCapsule_GetContext
_get_context.restype = ctypes.c_void_p
_get_context.argtypes = [ctypes.py_object]


def _name(pf, key):
    return _get_name(pf.__capi__[key]).decode()


def test_table_order_and_capsules(pf):
    assert list(pf.__capi__) == KEYS
    assert all(type(c).__name__ == "PyCapsule" for c in pf.__capi__.values())
    assert all(_get_context(c) is None for c in pf.__capi__.values())
    for key in KEYS:
        assert _name(pf, key) == capi.capsule_name(key)


def test_capsule_names_tell_the_signature(pf):
    host5, host6 = _name(pf, "call_prefilter_host_5"), _name(pf, "call_prefilter_host_6")
    assert host5 == _name(pf, "call_prefilter_iq_host_5")
    assert _name(pf, "call_prefilter_device_5") == _name(pf, "call_prefilter_iq_device_5")
    assert host5.replace("_Bspline5", "_Omoms3") == host6 != host5
    device5 = _name(pf, "call_prefilter_device_5")
    assert host5.split(",", 1)[1] == device5.split(",", 1)[1]
    assert host5.split(",", 1)[0] != device5.split(",", 1)[0]
    assert host5 == ("PyObject *(kavri::BufferView, PyObject *, "
                     "struct kavri_core_natx_imaging_interpolator_interpolator__Bspline5 *, "
                     "int override_flag)")


@pytest.mark.parametrize("flag", [0, 1])
@pytest.mark.parametrize("key", KEYS)
def test_body_filters_like_the_routed_call(pf, make_interp, record, key, flag):
    function, scheme = key.rsplit("_", 1)
    scheme = int(scheme)
    data, raw = data_for(function, (2, 1, 2, 24), seed=scheme)
    expected, expected_raw = data_for(function, (2, 1, 2, 24), seed=scheme)
    getattr(pf, function)(expected_raw, "m", make_interp(scheme))
    other = make_interp((scheme + 1) % 7)  # the class is not tested on this road
    record.reset()
    out = capi.call_body(key, raw, "m", other, flag)
    np.testing.assert_array_equal(data, expected)
    assert record.last().scheme == scheme
    if is_host(function):
        assert isinstance(out, np.ndarray) and out.ctypes.data == data.ctypes.data
    else:
        assert out is raw


@pytest.mark.parametrize("function", ["call_prefilter_host", "call_prefilter_iq_host"])
@pytest.mark.parametrize("kwargs, error, message", [
    ({"unset": True}, UnboundLocalError, "local variable 'raw_data' referenced before assignment"),
    ({"item": "double"}, ValueError, "Buffer dtype mismatch, expected '%s' but got 'double'"),
])
def test_host_body_checks_the_callers_view(pf, record, function, kwargs, error, message):
    iq = "_iq_" in function
    raw = np.zeros((1, 1, 1, 4), np.float64)
    record.reset()
    with pytest.raises(error) as info:
        capi.call_body(function + "_3", raw, "", None, **kwargs)
    assert str(info.value) == message.replace("%s", "float complex" if iq else "float")
    assert native_entries(info.value) == [body_entry(function, BOUNDARY_LINE[function])]
    assert record.last() is None


def test_element_type_of_the_key_is_checked(pf):
    raw = np.zeros((1, 1, 1, 4), np.complex64)
    with pytest.raises(ValueError) as info:
        capi.call_body("call_prefilter_host_0", raw, "m", None, item="float complex")
    assert str(info.value) == "Buffer dtype mismatch, expected 'float' but got 'complex float'"


@pytest.mark.parametrize("function", ["call_prefilter_host", "call_prefilter_iq_host"])
@pytest.mark.parametrize("extents, boundary, error", [
    ((65536, 32768, 1, 8), "m", OverflowError),
    ((2 ** 20, 2 ** 20, 2 ** 20, 8), "m", OverflowError),
    ((3, 2 ** 62, 1, 8), "m", OverflowError),
    ((1, 1, 1, 2 ** 31), "m", OverflowError),
    ((65536, 32768, 1, 8), "", OverflowError),  # the counts come first
    ((2 ** 31 - 1, 1, 1, 8), "", IndexError),   # passes the counts, then the boundary fails
    ((1, 1, 1, 2 ** 31 - 1), "", IndexError),
])
def test_counts_must_fit_an_int(pf, record, function, extents, boundary, error):
    raw = np.zeros((1, 1, 1, 8), np.complex64 if "_iq_" in function else np.float32)
    record.reset()
    with pytest.raises(error) as info:
        capi.call_body(function + "_4", raw, boundary, None, extents=extents)
    if error is OverflowError:
        assert str(info.value) == "value too large to convert to int"
    assert native_entries(info.value) == [body_entry(function, BOUNDARY_LINE[function])]
    assert record.last() is None


@pytest.mark.parametrize("function", ["call_prefilter_host", "call_prefilter_iq_host"])
def test_none_view_fails_at_the_first_element(pf, function):
    with pytest.raises(IndexError, match=r"axis 3\)$") as info:
        capi.call_body(function + "_6", None, "m", None)
    assert native_entries(info.value) == [body_entry(function, FIRST_ELEMENT_LINE[function] + 24)]


def test_result_holds_its_own_acquisition(pf):
    from tests._native._buffers import Exporter
    raw = Exporter((1, 1, 1, 8), format=b"f", itemsize=4)
    out = capi.call_body("call_prefilter_host_3", raw, "m", None)
    assert raw.exports == 1 and out.ctypes.data == raw.address
    del out
    assert raw.exports == 0


def test_device_body_takes_any_object(pf, record):
    data = np.zeros((1, 2, 1, 8), np.complex64)
    gpu = FakeGPUArray(data)
    record.reset()
    assert capi.call_body("call_prefilter_iq_device_" + str(SCHEME_NAMES.index("_Keys")), gpu,
                          "z", "not an interpolator") is gpu
    rec = record.last()
    assert (rec.side, rec.element, rec.scheme, rec.boundary) == (1, 1, 2, ord("z"))


@pytest.mark.parametrize("key, dtype, size, needs", [
    ("call_prefilter_iq_device_3", np.float32, 4, 8),
    ("call_prefilter_device_0", np.complex64, 8, 4),
])
def test_device_body_checks_the_element_size(pf, record, key, dtype, size, needs):
    data = np.ones((1, 2, 1, 8), dtype)
    gpu = FakeGPUArray(data)
    gpu.dtype = data.dtype
    record.reset()
    with pytest.raises(TypeError) as info:
        capi.call_body(key, gpu, "m", None, 1)
    assert str(info.value) == "'raw_data' has elements of %d bytes, the call needs %d" % (size,
                                                                                          needs)
    function = key.rsplit("_", 1)[0]
    assert native_entries(info.value) == [body_entry(function, BOUNDARY_LINE[function])]
    assert record.last() is None and (data == 1).all()
