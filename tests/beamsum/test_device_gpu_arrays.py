"""Reading the GPU arrays: frame count, device addresses, extents, element
sizes and overlap, with their conversions and refusals."""
import warnings

import numpy as np
import pytest

from device_support import (COLLECT_LINE, FRAME_LINE, RAW_PTR_LINE, RF_PTR_LINE, SORVEK,
                            DeviceCall, GPUArray, device, last_call)
from support import native_entries


class IntSub(int):
    pass


class HasInt(object):
    """Converts through __int__ only (returning whatever it was given)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class IndexOnly(object):
    def __index__(self):
        return 1


class Raising(object):
    def __int__(self):
        raise ZeroDivisionError("no int")


class Seq(object):
    """A sequence of its own: item access and length in Python code."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, k):
        return self.items[k]

    def __len__(self):
        return len(self.items)


class NoLen(object):
    """Item access without a length."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, k):
        return self.items[k]


@pytest.fixture(params=[False, True], ids=["rf", "iq"])
def iq(request):
    return request.param


def refused(c, dev, exc):
    """Runs a call that must fail without reaching the engine or the image."""
    c.img[...] = 7
    SORVEK.reset_calls()
    with pytest.raises(exc) as info:
        c.routed(dev)
    assert last_call()[0] is None and (c.img == 7).all()
    return info.value


# ------------------------------------------------------------- frame count

# (item 0 of shape, frames it stands for); the other items are the data's.
FRAME_ITEMS = [
    (2, 2), (IntSub(3), 3), (True, 1), (2.9, 2), (np.float64(3.7), 3), (np.int32(2), 2),
    (np.uint8(1), 1), (HasInt(2), 2), (HasInt(IntSub(3)), 3),
]


@pytest.mark.parametrize("item, frames", FRAME_ITEMS)
@pytest.mark.parametrize("container", [tuple, list, Seq, np.array,
                                       lambda items: dict(enumerate(items))],
                         ids=["tuple", "list", "sequence", "ndarray", "mapping"])
def test_frame_count_conversions(setup, iq, item, frames, container):
    c = DeviceCall(setup, iq, 0, 1, 0, frames=frames)
    c.raw_gpu.shape = container([item] + list(c.raw.shape[1:]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert c.routed(device(setup)) is c.rf_gpu
    assert last_call()[0].nb_frames == frames
    if isinstance(item, HasInt) and type(item.value) is IntSub:
        # once: the extent check does not convert the frame count's item again
        assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, (
            "__int__ returned non-int (type IntSub).  The ability to return an instance of a "
            "strict subclass of int is deprecated, and may be removed in a future version of "
            "Python."))]
    else:
        assert caught == []


FRAME_REFUSALS = [
    ("no shape", dict(raw_data_gpu=None), AttributeError, "shape"),
    ("empty tuple", dict(shape=()), IndexError, "tuple index out of range"),
    ("empty list", dict(shape=[]), IndexError, "list index out of range"),
    ("text", dict(shape="2222"), TypeError, "an integer is required"),
    ("mapping without 0", dict(shape={1: 2}), KeyError, "0"),
    ("int", dict(shape=5), TypeError, "not subscriptable"),
    ("None item", dict(item=None), TypeError, "an integer is required"),
    ("str item", dict(item="2"), TypeError, "an integer is required"),
    ("index only", dict(item=IndexOnly()), TypeError, "an integer is required"),
    ("__int__ float", dict(item=HasInt(2.0)), TypeError,
     "__int__ returned non-int (type float)"),
    ("__int__ raises", dict(item=Raising()), ZeroDivisionError, "no int"),
    ("2**31", dict(item=2 ** 31), OverflowError, "value too large to convert to int"),
    ("-2**31-1", dict(item=-2 ** 31 - 1), OverflowError, "value too large to convert to int"),
    ("2**63", dict(item=2 ** 63), OverflowError, None),
    ("inf", dict(item=float("inf")), OverflowError, None),
    ("nan", dict(item=float("nan")), ValueError, None),
    ("zero frames", dict(item=0), ValueError, "'raw_data_gpu' has 0 frames, at least 1 is needed"),
    ("-2**31 frames", dict(item=-2 ** 31), ValueError,
     "'raw_data_gpu' has -2147483648 frames, at least 1 is needed"),
    ("no ptr either", dict(shape=(), raw_ptr=None), IndexError, None),
]


@pytest.mark.parametrize("case", FRAME_REFUSALS, ids=[c[0] for c in FRAME_REFUSALS])
def test_frame_count_refusals(setup, iq, case):
    _, change, exc, message = case
    c = DeviceCall(setup, iq, 1, 2, 4)
    if "item" in change:
        c.raw_gpu.shape = (change["item"],) + c.raw.shape[1:]
    if "shape" in change:
        c.raw_gpu.shape = change["shape"]
    if "raw_ptr" in change:
        del c.raw_gpu.ptr
    if "raw_data_gpu" in change:
        c.raw_gpu = change["raw_data_gpu"]
    err = refused(c, device(setup), exc)
    if message:
        assert message in str(err)
    assert native_entries(err) == c.entries(FRAME_LINE[iq])


def test_deprecation_turned_error_fails_the_frame_count(setup):
    c = DeviceCall(setup, False, 0, 0, 0)
    c.raw_gpu.shape = (HasInt(IntSub(1)),) + c.raw.shape[1:]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        err = refused(c, device(setup), DeprecationWarning)
    assert native_entries(err) == c.entries(FRAME_LINE[0])


def test_largest_frame_count_passes_the_conversion(setup):
    """2**31 - 1 frames convert; the image's extents then refuse the call."""
    c = DeviceCall(setup, False, 0, 0, 0)
    c.raw_gpu.shape = (2 ** 31 - 1,) + c.raw.shape[1:]
    err = refused(c, device(setup), ValueError)
    assert str(err) == ("'rf_image_gpu' has extent 1 on axis 0, the beamformer expects "
                        "2147483647")
    assert native_entries(err) == c.entries(COLLECT_LINE[0][0])


# -------------------------------------------------------- device addresses


def address_values(addr):
    return [
        ("int", addr, addr), ("int subclass", IntSub(addr), addr),
        ("numpy uint64", np.uint64(addr), addr), ("float", float(addr) + 0.5, addr),
        ("__int__", HasInt(addr), addr),
    ]


@pytest.mark.parametrize("which", ["raw", "rf"])
@pytest.mark.parametrize("kind", range(5))
def test_address_conversions(setup, iq, which, kind):
    c = DeviceCall(setup, iq, 2, 5, 6)
    gpu = c.raw_gpu if which == "raw" else c.rf_gpu
    _, value, expected = address_values(gpu.ptr)[kind]
    gpu.ptr = value
    assert c.routed(device(setup)) is c.rf_gpu
    rec = last_call()[0]
    assert (rec.data if which == "raw" else rec.image) == expected


PTR_REFUSALS = [
    ("missing", "del", AttributeError, "ptr"),
    ("None", None, TypeError, "an integer is required"),
    ("str", "5", TypeError, "an integer is required"),
    ("index only", IndexOnly(), TypeError, "an integer is required"),
    ("__int__ float", HasInt(5.0), TypeError, "__int__ returned non-int (type float)"),
    ("-1", -1, OverflowError, "can't convert negative value to size_t"),
    ("-2**80", -2 ** 80, OverflowError, "can't convert negative value to size_t"),
    ("negative __int__", HasInt(-3), OverflowError, "can't convert negative value to size_t"),
    ("negative float", -0.5 - 1, OverflowError, "can't convert negative value to size_t"),
    ("2**64", 2 ** 64, OverflowError, None),
    ("zero", 0, ValueError, "null device address for '%s'"),
    ("False", False, ValueError, "null device address for '%s'"),
    ("below one", 0.9, ValueError, "null device address for '%s'"),
]


@pytest.mark.parametrize("which", ["raw", "rf"])
@pytest.mark.parametrize("case", PTR_REFUSALS, ids=[c[0] for c in PTR_REFUSALS])
def test_address_refusals(setup, iq, which, case):
    _, value, exc, message = case
    c = DeviceCall(setup, iq, 0, 6, 3)
    gpu = c.raw_gpu if which == "raw" else c.rf_gpu
    if value == "del":
        del gpu.ptr
    else:
        gpu.ptr = value
    err = refused(c, device(setup), exc)
    if message:
        assert (message % (which + ("_data_gpu" if which == "raw" else "_image_gpu"))
                if "%s" in message else message) in str(err)
    line = RAW_PTR_LINE[iq] if which == "raw" else RF_PTR_LINE[iq]
    assert native_entries(err) == c.entries(line)


def test_largest_address_passes_the_conversion(setup):
    c = DeviceCall(setup, False, 0, 0, 0)
    c.rf_gpu.ptr = 2 ** 64 - 1
    c.rf_gpu.shape = (1, 1, 1, 1)
    err = refused(c, device(setup), ValueError)
    assert str(err).startswith("'rf_image_gpu' has extent 1 on axis 1")
    assert native_entries(err) == c.entries(COLLECT_LINE[0][0])


@pytest.mark.parametrize("change, exc, line", [
    # the frame count comes first, then the addresses in argument order
    (dict(raw_data_gpu=None, rf_image_gpu=None, delay=None), AttributeError, FRAME_LINE),
    (dict(rf_image_gpu=None, delay=None), AttributeError, RF_PTR_LINE),
    (dict(raw_ptr=-1, rf_image_gpu=None), OverflowError, RAW_PTR_LINE),
    (dict(raw_ptr=0, rf_image_gpu=None), ValueError, RAW_PTR_LINE),
])
def test_order_of_the_reads(setup, iq, change, exc, line):
    c = DeviceCall(setup, iq, 0, 0, 0)
    change = dict(change)
    if "raw_ptr" in change:
        c.raw_gpu.ptr = change.pop("raw_ptr")
    SORVEK.reset_calls()
    with pytest.raises(exc) as info:
        c.routed(device(setup), **change)
    assert native_entries(info.value) == c.entries(line[iq])
    assert last_call()[0] is None


# -------------------------------------------------- extents and element size


class DtypeProperty(GPUArray):
    """A GPU array whose `dtype` raises."""

    def __init__(self, array, exc):
        GPUArray.__init__(self, array, False)
        self.exc = exc

    @property
    def dtype(self):
        raise self.exc("no dtype here")


EXTENT_REFUSALS = [
    ("raw 3 axes", "raw", lambda s: s[:3], ValueError,
     "'raw_data_gpu' has 3 axes, the beamformer expects 4"),
    ("raw 5 axes", "raw", lambda s: s + (1,), ValueError,
     "'raw_data_gpu' has 5 axes, the beamformer expects 4"),
    ("raw transmits", "raw", lambda s: (s[0], 3) + s[2:], ValueError,
     "'raw_data_gpu' has extent 3 on axis 1, the beamformer expects 2"),
    ("raw elements", "raw", lambda s: s[:2] + (15, s[3]), ValueError,
     "'raw_data_gpu' has extent 15 on axis 2, the beamformer expects 16"),
    ("raw samples", "raw", lambda s: s[:3] + (641,), ValueError,
     "'raw_data_gpu' has extent 641 on axis 3, the beamformer expects 640"),
    ("raw negative", "raw", lambda s: (s[0], -2) + s[2:], ValueError,
     "'raw_data_gpu' has extent -2 on axis 1, the beamformer expects 2"),
    ("raw huge", "raw", lambda s: s[:3] + (2 ** 70,), ValueError,
     "'raw_data_gpu' has extent 1180591620717411303424 on axis 3, the beamformer expects 640"),
    ("rf frames", "rf", lambda s: (2,) + s[1:], ValueError,
     "'rf_image_gpu' has extent 2 on axis 0, the beamformer expects 1"),
    ("rf nx", "rf", lambda s: (1, 10) + s[2:], ValueError,
     "'rf_image_gpu' has extent 10 on axis 1, the beamformer expects 11"),
    ("rf nz as mapping", "rf", lambda s: {0: 1, 1: 11, 2: 1, 3: 12}, ValueError,
     "'rf_image_gpu' has extent 12 on axis 3, the beamformer expects 13"),
    ("rf without len", "rf", lambda s: NoLen(s), TypeError, "has no len()"),
    ("rf missing shape", "rf", None, AttributeError, "shape"),
    ("rf str extent", "rf", lambda s: s[:2] + ("1", s[3]), TypeError,
     "an integer is required"),
]


@pytest.mark.parametrize("case", EXTENT_REFUSALS, ids=[c[0] for c in EXTENT_REFUSALS])
def test_extent_refusals(setup, iq, case):
    _, which, shape, exc, message = case
    c = DeviceCall(setup, iq, 1, 0, 2)
    gpu = c.raw_gpu if which == "raw" else c.rf_gpu
    if shape is None:
        del gpu.shape
    else:
        gpu.shape = shape(gpu.shape)
    err = refused(c, device(setup), exc)
    assert message in str(err)
    assert native_entries(err) == c.entries(COLLECT_LINE[iq][1])


@pytest.mark.parametrize("which", ["raw", "rf"])
@pytest.mark.parametrize("size", ["wide", "narrow"])
def test_element_size_refusals(setup, iq, which, size):
    dtype = {(False, "wide"): np.float64, (False, "narrow"): np.float16,
             (True, "wide"): np.complex128, (True, "narrow"): np.float32}[iq, size]
    c = DeviceCall(setup, iq, 1, 0, 2)
    getattr(c, which + "_gpu").dtype = dtype
    err = refused(c, device(setup), TypeError)
    assert str(err) == "'%s' has elements of %d bytes, the call needs %d" % (
        "raw_data_gpu" if which == "raw" else "rf_image_gpu", np.dtype(dtype).itemsize,
        8 if iq else 4)
    assert native_entries(err) == c.entries(COLLECT_LINE[iq][1])


@pytest.mark.parametrize("which", ["raw", "rf"])
def test_dtype_errors_stand(setup, iq, which):
    c = DeviceCall(setup, iq, 0, 0, 0)
    getattr(c, which + "_gpu").dtype = "no such type"
    err = refused(c, device(setup), TypeError)
    assert "not understood" in str(err)
    setattr(c, which + "_gpu", DtypeProperty(getattr(c, which + "_gpu").array, RuntimeError))
    err = refused(c, device(setup), RuntimeError)
    assert str(err) == "no dtype here"
    assert native_entries(err) == c.entries(COLLECT_LINE[iq][0])


@pytest.mark.parametrize("dtype", [
    lambda iq: np.dtype(np.complex64 if iq else np.float32),
    lambda iq: np.complex64 if iq else np.float32,
    lambda iq: "complex64" if iq else "float32",
    lambda iq: np.int64 if iq else np.int32,  # the size is what counts
], ids=["dtype", "type", "name", "same-size"])
def test_accepted_element_types(setup, iq, dtype):
    c = DeviceCall(setup, iq, 0, 0, 0)
    c.raw_gpu.dtype = c.rf_gpu.dtype = dtype(iq)
    assert c.routed(device(setup)) is c.rf_gpu


def test_attribute_error_from_dtype_means_no_dtype(setup, iq):
    c = DeviceCall(setup, iq, 0, 0, 0)
    c.rf_gpu = DtypeProperty(c.img, AttributeError)
    assert c.routed(device(setup)) is c.rf_gpu


class NotNumpy(object):
    def __getattr__(self, name):
        raise AssertionError("the module's global np was used for %r" % name)


@pytest.mark.parametrize("np_global", ["deleted", "rebound"])
def test_element_size_does_not_depend_on_the_global_np(setup, iq, monkeypatch, np_global):
    from kavri.core.natx.imaging.das import beamsum
    if np_global == "deleted":
        monkeypatch.delattr(beamsum, "np")
    else:
        monkeypatch.setattr(beamsum, "np", NotNumpy())
    dev = device(setup)
    c = DeviceCall(setup, iq, 0, 1, 0)
    assert c.routed(dev) is c.rf_gpu
    c.rf_gpu.dtype = np.float32 if iq else np.float16
    err = refused(c, dev, TypeError)
    assert str(err) == "'rf_image_gpu' has elements of %d bytes, the call needs %d" % (
        (4, 8) if iq else (2, 4))
    assert native_entries(err) == c.entries(COLLECT_LINE[iq][0])


@pytest.mark.parametrize("offset, overlap", [
    (-1, True),   # the image's first element is the data's last
    (0, False),   # the image right after the data
    (None, True),  # the same memory
])
def test_input_and_output_must_not_overlap(setup, iq, offset, overlap):
    c = DeviceCall(setup, iq, 0, 1, 0)
    whole = np.zeros(c.raw.size + c.img.size + 1, c.raw.dtype)
    raw = whole[:c.raw.size].reshape(c.raw.shape)
    start = c.raw.size + offset if offset is not None else 0
    img = whole[start:start + c.img.size].reshape(c.img.shape)
    c.raw_gpu, c.rf_gpu = GPUArray(raw), GPUArray(img)
    c.img = img
    dev = device(setup)
    if overlap:
        err = refused(c, dev, ValueError)
        assert str(err) == "'raw_data_gpu' and 'rf_image_gpu' overlap in memory"
        assert native_entries(err) == c.entries(COLLECT_LINE[iq][0])
    else:
        assert c.routed(dev) is c.rf_gpu
