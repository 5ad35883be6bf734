"""The device entries: binding, the delay buffer, class tests, traceback entries."""
import numpy as np
import pytest

from device_support import (DELAY_ARG_LINE, METHOD_LINE, SORVEK, DeviceCall, device,
                            entry_entry, last_call, method_name)
from scene import make_window
from support import native_entries
from kavri.core.natx.imaging.functors import delays, windows
from kavri.core.natx.imaging.interpolator import interpolator

NAMES = ("raw_data_gpu", "dummy", "delay", "interp", "window", "rf_image_gpu")


@pytest.fixture(params=[False, True], ids=["rf", "iq"])
def c(request, setup):
    """Combination 2_3_1 (_DivergingWave2D|_Bspline3|_Hanning) and its arguments."""
    return DeviceCall(setup, request.param, 2, 3, 1)


def combination(c, dev):
    return getattr(dev, method_name(c.iq))[c.key]


def fails(c, dev, *args, **kwargs):
    SORVEK.reset_calls()
    with pytest.raises(Exception) as info:
        combination(c, dev)(*args, **kwargs)
    assert last_call()[0] is None
    return info.value


def entry_line(c, line):
    return [entry_entry(c.iq, 2, 3, 1, line)]


def test_by_position_and_by_keyword(setup, c):
    dev = device(setup)
    kw = c.kwargs()
    assert combination(c, dev)(*c.args()) is c.rf_gpu
    assert combination(c, dev)(**dict(reversed(list(kw.items())))) is c.rf_gpu
    assert combination(c, dev)(*c.args()[:2], **{k: kw[k] for k in NAMES[2:]}) is c.rf_gpu
    assert combination(c, dev)(*c.args(), **{}) is c.rf_gpu


@pytest.mark.parametrize("call, message", [
    (lambda a, kw: ((a[:5],), {}),
     "%s() takes exactly 6 positional arguments (5 given)"),
    (lambda a, kw: ((a + [1],), {}),
     "%s() takes exactly 6 positional arguments (7 given)"),
    (lambda a, kw: ((a[:2],), {k: kw[k] for k in NAMES[3:]}),
     "%s() takes exactly 6 positional arguments (2 given)"),
    (lambda a, kw: (([],), {k: kw[k] for k in NAMES[1:]}),
     "%s() takes exactly 6 positional arguments (0 given)"),
    (lambda a, kw: ((a,), {"delay": kw["delay"]}),
     "%s() got multiple values for keyword argument 'delay'"),
    (lambda a, kw: ((a,), {"raw_data": 1}),
     "%s() got an unexpected keyword argument 'raw_data'"),
    (lambda a, kw: ((a[:5],), {"raw_data": 1}),
     "%s() takes exactly 6 positional arguments (5 given)"),
], ids=["five", "seven", "missing-delay", "missing-first", "twice", "unknown", "count-first"])
def test_binding_errors(setup, c, call, message):
    (args,), kwargs = call(c.args(), c.kwargs())
    err = fails(c, device(setup), *args, **kwargs)
    assert type(err) is TypeError
    assert str(err) == message % combination(c, device(setup)).__name__
    assert native_entries(err) == entry_line(c, METHOD_LINE[c.iq])


@pytest.mark.parametrize("delay, exc, message", [
    (lambda laws: laws.reshape(2, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda laws: np.zeros(2), ValueError,
     "Buffer dtype mismatch, expected '_PlaneWave2D' but got 'double'"),
    (lambda laws: list(laws), TypeError, None),
    (lambda laws: laws[::-1], ValueError, None),
    (lambda laws: np.frombuffer(bytes(16), np.uint64), ValueError, None),  # read-only
], ids=["2-d", "double", "list", "strided", "read-only"])
def test_delay_buffer_refusals(setup, c, delay, exc, message):
    # a wrong interp in the same call is not reported: the class tests come later
    err = fails(c, device(setup), *c.args(delay=delay(c.laws), interp=make_window(0)))
    assert type(err) is exc
    if message:
        assert str(err) == message
    assert native_entries(err)[0] == entry_line(c, DELAY_ARG_LINE[c.iq])[0]


DELAYS = "kavri.core.natx.imaging.functors.delays."
INTERPOLATORS = "kavri.core.natx.imaging.interpolator.interpolator."
WINDOWS = "kavri.core.natx.imaging.functors.windows."


@pytest.mark.parametrize("name, value, expected, got", [
    ("dummy", lambda: delays._PlaneWave2D(1540.0, 0.0, 0.0), DELAYS + "_DivergingWave2D",
     DELAYS + "_PlaneWave2D"),
    ("dummy", lambda: 1.5, DELAYS + "_DivergingWave2D", "float"),
    ("interp", lambda: None, INTERPOLATORS + "_Bspline3", "NoneType"),
    ("interp", lambda: interpolator._Bspline4(0.0, 1e-5, 640, 20e6), INTERPOLATORS + "_Bspline3",
     INTERPOLATORS + "_Bspline4"),
    ("window", lambda: None, WINDOWS + "_Hanning", "NoneType"),
    ("window", lambda: windows._IdentityWindow(), WINDOWS + "_Hanning",
     WINDOWS + "_IdentityWindow"),
])
def test_class_refusals(setup, c, name, value, expected, got):
    err = fails(c, device(setup), *c.args(**{name: value()}))
    assert str(err) == "Argument '%s' has incorrect type (expected %s, got %s)" % (
        name, expected, got)
    assert native_entries(err) == []


def test_wrong_dummy_reported_before_wrong_interp(setup, c):
    err = fails(c, device(setup), *c.args(dummy=1, interp=None))
    assert str(err).startswith("Argument 'dummy'")


def test_class_tests_use_the_actual_class(setup, c):
    class Pretender(object):
        __class__ = windows._Hanning

    err = fails(c, device(setup), *c.args(window=Pretender()))
    assert str(err).startswith("Argument 'window' has incorrect type")


def test_subclasses_and_none_dummy_pass(setup, c):
    class MyHanning(windows._Hanning):
        pass

    class MyLaw(delays._DivergingWave2D):
        pass

    window = MyHanning(2.0)
    dev = device(setup)
    for dummy in (None, MyLaw(1540.0, (0.0, 0.0, -5e-3), 0.0)):
        assert combination(c, dev)(*c.args(dummy=dummy, window=window)) is c.rf_gpu
    # the routed method finds the Hanning combination for the subclass
    assert c.routed(dev, window=window) is c.rf_gpu
    assert last_call()[0].window == 1
    assert bytes(last_call()[0].window_bytes)[:4] == np.float32(2.0).tobytes()


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_identity_window_accepts_none(setup, iq):
    c = DeviceCall(setup, iq, 1, 5, 3)
    dev = device(setup)
    assert combination(c, dev)(*c.args(window=None)) is c.rf_gpu
    rec = last_call()[0]
    assert (rec.window, rec.window_size) == (3, 0)
    # None is refused everywhere else
    other = DeviceCall(setup, iq, 1, 5, 4)
    with pytest.raises(TypeError) as info:
        combination(other, dev)(*other.args(window=None))
    assert str(info.value) == ("Argument 'window' has incorrect type (expected %s, got "
                               "NoneType)" % (WINDOWS + "_Selfridge2D"))
