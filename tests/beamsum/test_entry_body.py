"""Refusals of the host entries and bodies, with their traceback entries."""
import numpy as np
import pytest

from scene import make_window
from support import native_entries
from kavri.core.natx.imaging.das import beamsum

PATH = "kavri.core.natx.imaging.das.beamsum._beamsum_host."
SRC = "kavri/core/natx/imaging/das/beamsum"
KEY = "_PlaneWave2D|_Linear|_Boxcar"


@pytest.fixture
def call(setup):
    """The combination 0_1_0 of the RF or IQ method and valid arguments."""
    def make(iq=False):
        bf = setup.host()
        laws = setup.laws(0)
        method = bf.call_reconstruct_iq if iq else bf.call_reconstruct
        args = dict(raw_data=setup.channel_data(laws, iq=iq), dummy=laws[0], delay=laws,
                    interp=setup.interp(1), window=make_window(0), rf_image=setup.image(iq=iq))
        return method[KEY], args
    return make


def fails(fn, *args, **kwargs):
    with pytest.raises(Exception) as info:
        fn(*args, **kwargs)
    return info.value


def entry(name, line, iq=False):
    method = "call_reconstruct_iq" if iq else "call_reconstruct"
    return (PATH + method + "_0_1_0" if name == "entry" else PATH + method, SRC, line)


@pytest.mark.parametrize("change, exc, message, line", [
    (lambda a: a.update(raw_data=np.zeros((1, 1, 16), np.float32)), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 3)", 27),
    (lambda a: a.update(raw_data=a["raw_data"].astype(np.float64)), ValueError,
     "Buffer dtype mismatch, expected 'float' but got 'double'", 27),
    (lambda a: a.update(delay=np.zeros(1)), ValueError,
     "Buffer dtype mismatch, expected '_PlaneWave2D' but got 'double'", 29),
    (lambda a: a.update(rf_image=a["rf_image"][..., ::2]), ValueError, None, 32),
    (lambda a: a["rf_image"].setflags(write=False), ValueError, None, 32),
    (lambda a: a.update(rf_image=5), TypeError, None, 32),
])
def test_buffer_refusals(call, change, exc, message, line):
    fn, args = call()
    change(args)
    err = fails(fn, **args)
    assert type(err) is exc
    if message:
        assert str(err) == message
    assert native_entries(err)[0] == entry("entry", line)


@pytest.mark.parametrize("name, value, expected", [
    ("dummy", 1.5, "kavri.core.natx.imaging.functors.delays._PlaneWave2D"),
    ("interp", None, "kavri.core.natx.imaging.interpolator.interpolator._Linear"),
    ("window", None, "kavri.core.natx.imaging.functors.windows._Boxcar"),
    ("window", "w", "kavri.core.natx.imaging.functors.windows._Boxcar"),
])
def test_class_refusals(call, name, value, expected):
    fn, args = call()
    args[name] = value
    err = fails(fn, **args)
    assert str(err) == "Argument '%s' has incorrect type (expected %s, got %s)" % (
        name, expected, type(value).__name__)
    assert native_entries(err) == []


def test_none_dummy_and_identity_window_none(setup, call):
    fn, args = call()
    args["dummy"] = None
    fn(**args)
    bf = setup.host()
    ident = bf.call_reconstruct["_PlaneWave2D|_Linear|_IdentityWindow"]
    args["window"] = None
    ident(**args)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,) * 5, {}, "call_reconstruct_0_1_0() takes exactly 6 positional arguments (5 given)"),
    ((1,) * 7, {}, "call_reconstruct_0_1_0() takes exactly 6 positional arguments (7 given)"),
    ((1,) * 5, {"rf_imag": 1}, "call_reconstruct_0_1_0() takes exactly 6 positional arguments (5 given)"),
    ((1, 2), {"interp": 1, "window": 1, "rf_image": 1},
     "call_reconstruct_0_1_0() takes exactly 6 positional arguments (2 given)"),
    ((1,) * 6, {"raw_data": 1},
     "call_reconstruct_0_1_0() got multiple values for keyword argument 'raw_data'"),
])
def test_argument_binding(call, args, kwargs, message):
    fn, _ = call()
    err = fails(fn, *args, **kwargs)
    assert type(err) is TypeError and str(err) == message
    assert native_entries(err) == [entry("entry", 25)]


@pytest.mark.parametrize("iq", [False, True])
@pytest.mark.parametrize("change, exc, text, step", [
    (lambda a: a.update(delay=None), AttributeError, "size", "delay_count"),
    (lambda a: a.update(raw_data=None), IndexError, "Out of bounds on buffer access (axis 3)",
     "raw_element"),
    (lambda a: a.update(rf_image=None), IndexError, "Out of bounds on buffer access (axis 3)",
     "rf_element"),
    (lambda a: a.update(raw_data=np.zeros((1, 0, 4, 5), a["raw_data"].dtype)), IndexError,
     "Out of bounds on buffer access (axis 1)", "raw_element"),
    (lambda a: a.update(delay=np.array([1.5], object)), TypeError,
     "Item 0 of 'delay' has incorrect type (expected "
     "kavri.core.natx.imaging.functors.delays._PlaneWave2D, got float)", "collection"),
    (lambda a: a.update(rf_image=np.zeros((1, 3, 1, 3), a["rf_image"].dtype)), ValueError,
     "'rf_image' has extent 3 on axis 1", "rf_element"),
    (lambda a: a.update(raw_data=np.zeros((1, 2, 16, 640), a["raw_data"].dtype)), ValueError,
     "'raw_data' has extent 2 on axis 1", "rf_element"),
])
def test_body_refusals(call, iq, change, exc, text, step):
    fn, args = call(iq)
    change(args)
    before = args["rf_image"].copy() if hasattr(args["rf_image"], "copy") else None
    err = fails(fn, **args)
    assert type(err) is exc and text in str(err)
    lines = {"delay_count": (62, 145), "collection": (63, 146), "raw_element": (66, 149),
             "rf_element": (71, 154)}[step]
    assert native_entries(err) == [entry("entry", 108 if iq else 25, iq),
                                   entry("body", lines[iq], iq)]
    if before is not None:
        np.testing.assert_array_equal(args["rf_image"], before)


def test_overlapping_data_and_image_refused(setup):
    laws = setup.laws(0)
    bf = setup.host()
    big = np.zeros(16 * 640 + 11 * 13, np.float32)
    raw = big[:16 * 640].reshape(1, 1, 16, 640)
    img = big[100:100 + 11 * 13].reshape(1, 11, 1, 13)
    with pytest.raises(ValueError, match="overlap"):
        bf.call_reconstruct(raw, laws[0], laws, setup.interp(1), make_window(0), img)


def test_empty_delay_array_and_items_of_other_laws(setup, call):
    fn, args = call()
    args["delay"] = np.empty(0, object)
    args["raw_data"] = np.zeros((1, 0, 16, 640), np.float32)
    err = fails(fn, **args)
    assert isinstance(err, IndexError)  # no transmit: the data has no first element
    fn, args = call()
    args["delay"] = setup.laws(1)
    err = fails(fn, **args)
    assert "has incorrect type" in str(err) and "_PlaneWave3D" in str(err)


def test_np_global_is_used(setup, call, monkeypatch):
    fn, args = call()
    monkeypatch.delitem(vars(beamsum), "np")
    err = fails(fn, **args)
    assert type(err) is NameError and str(err) == "name 'np' is not defined"
    assert native_entries(err)[-1] == entry("body", 102)
    assert np.abs(args["rf_image"]).max() > 0  # written before `np` was needed


def test_result_keeps_buffer(call):
    fn, args = call()
    shape = args["rf_image"].shape
    img = memoryview(bytearray(4 * int(np.prod(shape)))).cast("B").cast("f", shape)
    args["rf_image"] = img
    out = fn(**args)
    assert np.shares_memory(out, np.asarray(img)) and np.abs(out).max() > 0
    with pytest.raises(BufferError):
        img.release()  # still exported to the returned array
    del out
    img.release()


def test_failures_hold_no_buffer(call):
    fn, args = call()
    shape = args["rf_image"].shape
    img = memoryview(bytearray(4 * int(np.prod(shape)))).cast("B").cast("f", shape)
    args.update(rf_image=img, window=None)
    with pytest.raises(TypeError):
        fn(**args)
    args.update(window=make_window(0), delay=None)
    with pytest.raises(AttributeError):
        fn(**args)
    img.release()


def test_constructor(setup):
    bf = setup.host()
    assert bf.shape_image == (11, 1, 13) and bf.shape_image is bf.shape_image
    with pytest.raises(AttributeError):
        bf.shape_image = 1
    with pytest.raises(AttributeError):
        setup.host().__class__(setup.el.ravel(), setup.t, [0.0], setup.y, setup.z)
    err = fails(beamsum._beamsum_host, [1.0, "a", 0.0], setup.t, setup.x, setup.y, setup.z)
    assert native_entries(err) == [(PATH + "__cinit__", SRC, 16),
                                   ("float_vector_from_iterable", "<kavri native>", 48)]
    err = fails(beamsum._beamsum_host, [0.0] * 4, setup.t, setup.x, setup.y, setup.z)
    assert type(err) is ValueError  # positions not in threes
    err = fails(beamsum._beamsum_host, 1, 2, 3, 4)
    assert str(err) == "__cinit__() takes exactly 5 positional arguments (4 given)"
    dev = beamsum._beamsum_device(setup.el.ravel(), setup.t, setup.x, setup.y, setup.z)
    assert not hasattr(dev, "shape_image")
    import pickle
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        pickle.dumps(bf)
