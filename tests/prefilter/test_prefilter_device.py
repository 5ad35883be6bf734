"""Device prefilter bodies: the counts from `shape`, the address from `ptr`, the
element size from `dtype`, and what the compute library receives."""
import sys
import warnings

import numpy as np
import pytest

from prefilter_cases import (BOUNDARY_LINE, DEVICE_LINES, IntLike, SubInt, body_entry,
                             entry_entry)
from prefilter_cases import ScriptedGPUArray as GPU
from support import native_entries

DEVICE = ["call_prefilter_device", "call_prefilter_iq_device"]
INT_OVERFLOW = "value too large to convert to int"


@pytest.mark.parametrize("function", DEVICE)
@pytest.mark.parametrize("shape, rows, samples", [
    ((2, 3, 4, 10), 24, 10),
    ([1, 2, 3, 10], 6, 10),
    ({0: 2, 1: 1, 2: 3, 3: 7}, 6, 7),
    ((1, 2, 3, 10, 99), 6, 10),
    ((1.5, 3, 1, 8.9), 4, 8),
    ((np.int64(2), np.int32(2), np.uint8(2), np.float64(5.5)), 8, 5),
    ((True, 2, 2, IntLike(3)), 4, 3),
])
def test_counts_and_address_reach_the_library(pf, make_interp, record, function, shape, rows,
                                              samples):
    gpu = GPU(shape, iq="_iq_" in function)
    record.reset()
    assert getattr(pf, function)(gpu, "m", make_interp(3)) is gpu
    rec = record.last()
    assert (rec.side, rec.element, rec.scheme) == (1, int("_iq_" in function), 3)
    assert (rec.nb_channels, rec.nb_samples) == (rows, samples)
    assert (rec.data, rec.stream, rec.boundary) == (gpu.block.ctypes.data, 0, ord("m"))
    assert gpu.reads == ["shape"] * 4 + ["ptr", "dtype"]


# (shape, ptr, step failing: 0 channels, 1 samples, 2 address, exception, message)
FAILURES = [
    (AttributeError("no shape"), "data", 0, AttributeError, "no shape"),
    (5, "data", 0, TypeError, None),
    ((), "data", 0, IndexError, "tuple index out of range"),
    ([1, 2], "data", 0, IndexError, "list index out of range"),
    (("a", "b", 1, 1), "data", 0, TypeError, None),
    ((1, 1, "x", 8), "data", 0, TypeError, "an integer is required"),
    ((1, 1, 1, IntLike(2.0)), "data", 1, TypeError, "__int__ returned non-int (type float)"),
    ((65536, 32768, 1, 8), "data", 0, OverflowError, INT_OVERFLOW),
    ((-65537, 32768, 1, 8), "data", 0, OverflowError, INT_OVERFLOW),
    ((-65536, 32768, 1, 8), "data", 0, ValueError, None),  # -2**31 converts
    ((2 ** 40, 2 ** 40, 1, 8), "data", 0, OverflowError, None),
    ((0, 3, 4, 5), "data", 0, ValueError, None),
    ((-1, 1, 1, 4), "data", 0, ValueError, None),
    ((1, 2, 3), "data", 1, IndexError, "tuple index out of range"),
    ((1, 1, 1, 2 ** 31), "data", 1, OverflowError, INT_OVERFLOW),
    ((1, 1, 1, 2 ** 64), "data", 1, OverflowError, None),
    ((1, 1, 1, "8"), "data", 1, TypeError, "an integer is required"),
    ((1, 1, 1, 0), "data", 1, ValueError, None),
    ((1, 1, 1, 8), -1, 2, OverflowError, "can't convert negative value to size_t"),
    ((1, 1, 1, 8), -2 ** 70, 2, OverflowError, "can't convert negative value to size_t"),
    ((1, 1, 1, 8), 2 ** 64, 2, OverflowError, None),
    ((1, 1, 1, 8), "0x10", 2, TypeError, "an integer is required"),
    ((1, 1, 1, 8), IntLike("1"), 2, TypeError, "__int__ returned non-int (type str)"),
    ((1, 1, 1, 8), 0, 2, ValueError, "null device address for 'raw_data'"),
    ((1, 1, 1, 8), 0.5, 2, ValueError, "null device address for 'raw_data'"),
]


@pytest.mark.parametrize("function", DEVICE)
@pytest.mark.parametrize("shape, ptr, step, error, message", FAILURES)
def test_gpu_array_refusals(pf, make_interp, record, function, shape, ptr, step, error, message):
    gpu = GPU(shape, ptr, iq="_iq_" in function)
    record.reset()
    with pytest.raises(error) as info:
        getattr(pf, function)(gpu, "", make_interp(0))  # the boundary would fail next
    if message is not None:
        assert str(info.value) == message
    elif error is OverflowError:
        assert str(info.value) != INT_OVERFLOW
    assert native_entries(info.value) == [entry_entry(function, 0),
                                          body_entry(function, DEVICE_LINES[function][step])]
    # Nothing after the failing step is read; nothing reaches the library.
    assert gpu.reads.count("ptr") == (1 if step == 2 else 0)
    assert record.last() is None


@pytest.mark.parametrize("function", DEVICE)
@pytest.mark.parametrize("shape", [(2 ** 31 - 1, 1, 1, 8), (1, 1, 1, 2 ** 31 - 1)])
def test_largest_counts_pass_their_conversion(pf, make_interp, record, function, shape):
    gpu = GPU(shape)
    record.reset()
    with pytest.raises(IndexError) as info:  # from the empty boundary, after the counts
        getattr(pf, function)(gpu, "", make_interp(0))
    assert native_entries(info.value)[-1] == body_entry(function, BOUNDARY_LINE[function])
    assert record.last() is None


@pytest.mark.parametrize("function", DEVICE)
def test_address_conversion(pf, make_interp, record, function):
    block = np.zeros(64, np.complex64 if "_iq_" in function else np.float32)
    address = block.ctypes.data
    for ptr in (float(address), IntLike(address), np.uint64(address)):
        record.reset()
        getattr(pf, function)(GPU((1, 1, 1, 8), ptr, block), "m", make_interp(0))
        assert record.last().data == block.ctypes.data
    gpu = GPU((1, 1, 1, 8), IntLike(SubInt(block.ctypes.data)), block)
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type SubInt\)"):
        getattr(pf, function)(gpu, "m", make_interp(0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            getattr(pf, function)(gpu, "m", make_interp(0))
    assert native_entries(info.value)[-1] == body_entry(function, DEVICE_LINES[function][2])


def test_each_shape_read_gives_its_own_item(pf, make_interp, record):
    class Changing(object):
        def __init__(self):
            self.n = 0

        @property
        def shape(self):
            self.n += 1
            return [(2, 0, 0, 0), (0, 3, 0, 0), (0, 0, 1, 0), (0, 0, 0, 10)][self.n - 1]

    gpu = Changing()
    gpu.keep = np.zeros(64, np.float32)
    gpu.ptr = gpu.keep.ctypes.data
    record.reset()
    pf.call_prefilter_device(gpu, "m", make_interp(1))
    assert (record.last().nb_channels, record.last().nb_samples) == (6, 10)


def test_numpy_host_array_has_no_address(pf, make_interp):
    with pytest.raises(AttributeError) as info:
        pf.call_prefilter_iq_device(np.zeros((1, 1, 1, 4), np.complex64), "m", make_interp(2))
    assert native_entries(info.value)[-1] == body_entry("call_prefilter_iq_device", 152)


def test_address_failure_comes_before_the_boundary(pf, make_interp):
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        pf.call_prefilter_device(GPU((1, 1, 1, 4), -1), "", make_interp(2))


# ------------------------------------------------------------- element size

NEEDS = {"call_prefilter_device": 4, "call_prefilter_iq_device": 8}


def elements_message(function, size):
    return "'raw_data' has elements of %d bytes, the call needs %d" % (size, NEEDS[function])


# (function, dtype of the memory and of the array, error, message)
ELEMENT_REFUSALS = [
    ("call_prefilter_iq_device", np.float32, TypeError, elements_message(
        "call_prefilter_iq_device", 4)),
    ("call_prefilter_iq_device", np.complex128, TypeError, elements_message(
        "call_prefilter_iq_device", 16)),
    ("call_prefilter_device", np.float16, TypeError, elements_message(
        "call_prefilter_device", 2)),
    ("call_prefilter_device", np.float64, TypeError, elements_message(
        "call_prefilter_device", 8)),
    ("call_prefilter_device", np.complex64, TypeError, elements_message(
        "call_prefilter_device", 8)),
    ("call_prefilter_device", "no such type", TypeError, None),  # NumPy's own error
    ("call_prefilter_iq_device", RuntimeError("no dtype here"), RuntimeError, "no dtype here"),
]


@pytest.mark.parametrize("function, dtype, error, message", ELEMENT_REFUSALS)
def test_element_size_refusals(pf, make_interp, record, function, dtype, error, message):
    """Data in the middle of a larger block: a refused call leaves every byte
    of the block as it was, holds nothing, and reads `dtype` after `shape`
    and `ptr`."""
    memory = dtype if isinstance(dtype, type) else np.float32
    block = (np.arange(96) % 5).astype(memory)
    data = block[32:64].reshape(1, 1, 4, 8)
    before = block.copy()
    gpu = GPU(data.shape, block=data, dtype=dtype)
    refs = sys.getrefcount(gpu)
    record.reset()
    with pytest.raises(error) as info:
        getattr(pf, function)(gpu, "m", make_interp(3))
    if message is not None:
        assert str(info.value) == message
    assert native_entries(info.value) == [entry_entry(function, 3),
                                          body_entry(function, BOUNDARY_LINE[function])]
    assert gpu.reads == ["shape"] * 4 + ["ptr", "dtype"]
    assert record.last() is None
    assert block.tobytes() == before.tobytes()
    del info
    assert sys.getrefcount(gpu) == refs
    # A failing boundary is reported first: `dtype` is then never read.
    gpu.reads = []
    with pytest.raises(IndexError):
        getattr(pf, function)(gpu, "", make_interp(3))
    assert "dtype" not in gpu.reads


@pytest.mark.parametrize("function", DEVICE)
@pytest.mark.parametrize("dtype", [
    lambda iq: np.dtype(np.complex64 if iq else np.float32),
    lambda iq: np.complex64 if iq else np.float32,
    lambda iq: "complex64" if iq else "float32",
    lambda iq: np.int64 if iq else np.int32,  # the size is what counts
    lambda iq: None,  # no `dtype`: taken as it comes
], ids=["dtype", "type", "name", "same-size", "none"])
def test_accepted_element_types(pf, make_interp, record, function, dtype):
    gpu = GPU((1, 1, 2, 8), iq="_iq_" in function, dtype=dtype("_iq_" in function))
    record.reset()
    assert getattr(pf, function)(gpu, "m", make_interp(4)) is gpu
    assert record.last().data == gpu.block.ctypes.data


@pytest.mark.parametrize("function", DEVICE)
@pytest.mark.parametrize("np_global", ["deleted", "rebound"])
def test_element_size_does_not_depend_on_the_global_np(pf, make_interp, record, monkeypatch,
                                                       function, np_global):
    if np_global == "deleted":
        monkeypatch.delattr(pf, "np")
    else:
        monkeypatch.setattr(pf, "np", NotNumpy())
    iq = "_iq_" in function
    gpu = GPU((1, 1, 2, 8), iq=iq)
    assert getattr(pf, function)(gpu, "m", make_interp(3)) is gpu
    wrong = GPU((1, 1, 2, 8), iq=iq, dtype=np.float32 if iq else np.float16)
    with pytest.raises(TypeError) as info:
        getattr(pf, function)(wrong, "m", make_interp(3))
    assert str(info.value) == elements_message(function, 4 if iq else 2)


class NotNumpy(object):
    def __getattr__(self, name):
        raise AssertionError("the module's global np was used for %r" % name)
