"""Host prefilter entries and bodies: buffer conversion of `raw_data`, the
first-element check, the result step and the buffers held."""
import builtins

import numpy as np
import pytest

from prefilter_cases import (BOUNDARY_LINE, FIRST_ELEMENT_LINE, RESULT_LINE, SCHEME_NAMES,
                             body_entry, entry_entry)
from support import native_entries

HOST = ["call_prefilter_host", "call_prefilter_iq_host"]


def _zeros(shape, dtype=np.float32, order="C"):
    return np.zeros(shape, dtype, order=order)


@pytest.mark.parametrize("function, raw, error, message", [
    ("call_prefilter_host", _zeros((1, 1, 1, 4), np.float64), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'"),
    ("call_prefilter_host", _zeros((1, 1, 1, 4), np.complex64), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'complex float'"),
    ("call_prefilter_iq_host", _zeros((1, 1, 1, 4)), ValueError,
     "Buffer dtype mismatch, expected 'float complex' but got 'float'"),
    ("call_prefilter_iq_host", _zeros((1, 1, 1, 4), np.complex128), ValueError,
     "Buffer dtype mismatch, expected 'float complex' but got 'complex double'"),
    ("call_prefilter_host", _zeros((4, 4)), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 2)"),
    ("call_prefilter_iq_host", _zeros((1, 1, 1, 1, 4), np.complex64), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 5)"),
    ("call_prefilter_host", _zeros((1, 2, 3, 4), order="F"), ValueError, None),
    ("call_prefilter_host", _zeros((1, 2, 3, 8))[..., ::2], ValueError, None),
    ("call_prefilter_host", [[[[0.0]]]], TypeError, None),
    ("call_prefilter_host", "text", TypeError, None),
])
def test_raw_data_refused_by_the_view(pf, make_interp, record, function, raw, error, message):
    record.reset()
    with pytest.raises(error) as info:
        getattr(pf, function)(raw, "m", make_interp(3))
    if message:
        assert str(info.value) == message
    assert native_entries(info.value)[0] == entry_entry(function, 3)
    assert record.last() is None


def test_read_only_array_refused(pf, make_interp, record):
    raw = _zeros((1, 1, 1, 4))
    raw.flags.writeable = False
    record.reset()
    with pytest.raises(ValueError) as info:
        pf.call_prefilter_host(raw, "m", make_interp(3))
    assert native_entries(info.value)[0] == entry_entry("call_prefilter_host", 3)
    assert record.last() is None


@pytest.mark.parametrize("function", HOST)
@pytest.mark.parametrize("scheme", range(7))
@pytest.mark.parametrize("shape, axis", [
    ((1, 1, 0, 5), 2),
    ((0, 5, 5, 5), 0),
    ((1, 1, 1, 0), 3),
    ((0, 1, 1, 0), 3),
    (None, 3),
])
def test_empty_data_fail_at_the_first_element(pf, make_interp, record, function, scheme, shape,
                                              axis):
    dtype = np.complex64 if "_iq_" in function else np.float32
    raw = None if shape is None else np.zeros(shape, dtype)
    record.reset()
    with pytest.raises(IndexError) as info:
        getattr(pf, function)[SCHEME_NAMES[scheme]](raw, "m", None)
    assert str(info.value) == "Out of bounds on buffer access (axis %d)" % axis
    assert native_entries(info.value) == [
        entry_entry(function, scheme),
        body_entry(function, FIRST_ELEMENT_LINE[function] + 4 * scheme)]
    assert record.last() is None


@pytest.mark.parametrize("function", HOST)
@pytest.mark.parametrize("raw", [np.zeros((1, 1, 0, 5), np.float32), None])
def test_boundary_failure_comes_before_the_first_element(pf, make_interp, function, raw):
    if raw is not None and "_iq_" in function:
        raw = raw.astype(np.complex64)
    with pytest.raises(IndexError) as info:
        getattr(pf, function)(raw, "", make_interp(2))
    assert str(info.value) != "Out of bounds on buffer access (axis 2)"
    assert native_entries(info.value)[-1] == body_entry(function, BOUNDARY_LINE[function])


@pytest.mark.parametrize("function", HOST)
def test_whole_block_is_one_call(pf, make_interp, record, function):
    dtype = np.complex64 if "_iq_" in function else np.float32
    for shape, rows in [((2, 3, 4, 5), 24), ((1, 1, 1, 7), 1), ((3, 1, 2, 1), 6)]:
        raw = np.zeros(shape, dtype)
        record.reset()
        getattr(pf, function)(raw, "m", make_interp(6))
        rec = record.last()
        assert (rec.side, rec.nb_channels, rec.nb_samples, rec.data) == (
            0, rows, shape[-1], raw.ctypes.data)


@pytest.fixture
def module_np(pf):
    """Restores the module global `np` and the builtins after a test."""
    saved = vars(pf)["np"]
    yield vars(pf)
    vars(pf)["np"] = saved
    if hasattr(builtins, "np"):
        del builtins.np


@pytest.mark.parametrize("function", HOST)
def test_result_step_reads_np_at_every_call(pf, make_interp, module_np, function):
    dtype = np.complex64 if "_iq_" in function else np.float32
    data = np.arange(16, dtype=np.float32).astype(dtype).reshape(1, 1, 2, 8)
    routed = getattr(pf, function)
    routed(data.copy(), "m", make_interp(3))  # fills the look-up cache

    del module_np["np"]
    raw = data.copy()
    with pytest.raises(NameError) as info:
        routed(raw, "m", make_interp(3))
    assert str(info.value) == "name 'np' is not defined"
    assert native_entries(info.value) == [entry_entry(function, 3),
                                          body_entry(function, RESULT_LINE[function])]
    assert not np.array_equal(raw, data)  # filtered before the failure

    class NoAsarray(object):
        pass
    builtins.np = NoAsarray()
    with pytest.raises(AttributeError) as info:
        routed(data.copy(), "m", make_interp(3))
    assert native_entries(info.value)[-1] == body_entry(function, RESULT_LINE[function])

    class FakeNumpy(object):
        @staticmethod
        def asarray(obj):
            return ("asarray", obj)
    module_np["np"] = FakeNumpy()
    tag, view = routed(data.copy(), "m", make_interp(3))
    assert tag == "asarray" and type(view).__name__ == "_memoryviewslice"
    assert type(view).__module__ + "." + type(view).__name__ == (
        "kavri.core.natx.imaging.interpolator.prefilter._memoryviewslice")


@pytest.mark.parametrize("function", HOST)
def test_buffer_is_held_by_the_result_only(pf, make_interp, function):
    from tests._native._buffers import Exporter
    iq = "_iq_" in function
    raw = Exporter((1, 1, 2, 8), format=b"Zf" if iq else b"f", itemsize=8 if iq else 4)
    with pytest.raises(IndexError):
        getattr(pf, function)(raw, "", make_interp(4))
    with pytest.raises(TypeError):
        getattr(pf, function)["_Bspline4"](raw, "m", make_interp(1))
    assert raw.exports == 0
    out = getattr(pf, function)(raw, "m", make_interp(4))
    assert raw.exports == 1 and out.ctypes.data == raw.address
    view = out.base
    del out
    assert raw.exports == 1  # the view object still holds it
    del view
    assert raw.exports == 0
