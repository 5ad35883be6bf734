"""Objects whose construction failed, reached through a subclass's finaliser,
and method-table calls whose `self` is not a beamformer of the table's class:
refused with an exception, nothing written, nothing held."""
import gc
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "beamsum"))

from device_support import SORVEK, GPUArray, last_call  # noqa: E402
from scene import Setup, make_window  # noqa: E402
from support import native_entries  # noqa: E402
from kavri.core.natx.imaging.das import beamsum  # noqa: E402
from kavri.core.natx.imaging.functors import delays, windows  # noqa: E402
from kavri.core.natx.imaging.interpolator import interpolator  # noqa: E402
from tests._native import _vtable  # noqa: E402

SETUP = Setup()
BEAMSUM = "kavri.core.natx.imaging.das.beamsum"
BEAMSUM_SRC = "kavri/core/natx/imaging/das/beamsum"
DELAYS = "kavri.core.natx.imaging.functors.delays"
DELAYS_SRC = "kavri/core/natx/imaging/functors/delays"
POINT, ELEMENT = {"x": 0, "y": 0, "z": 1}, {"x": 0, "y": 0, "z": 0}
HOST, DEVICE = beamsum._beamsum_host, beamsum._beamsum_device
BAD_AXES = ([0.0] * 3, "x", [0.0], [0.0], [0.0])  # the conversion of t_axis fails


def unconstructed(cls, *args):
    """An object of a subclass of `cls` whose construction with `args` failed
    and whose finaliser kept it alive."""
    kept = []
    sub = type("Unbuilt", (cls,), {"__del__": lambda self: kept.append(self)})
    with pytest.raises((TypeError, IndexError)):
        sub(*args)
    return kept.pop()


class Call(object):
    """Valid arguments of combination (d, i, w) of one beamformer class, and
    the ways to call it: "routed", or the method table with an override flag."""

    def __init__(self, cls, iq=False, d=0, i=1, w=1):
        self.cls, self.iq = cls, iq
        self.laws = SETUP.laws(d, (-0.05, 0.05))
        self.raw = SETUP.channel_data(self.laws, iq=iq)
        self.img = SETUP.image(iq=iq)
        if cls is DEVICE:
            self.raw_arg, self.img_arg = GPUArray(self.raw), GPUArray(self.img)
        else:
            self.raw_arg, self.img_arg = self.raw, self.img
        self.interp, self.window = SETUP.interp(i), make_window(w)
        self.slot = (147 if iq else 0) + 49 * d + 7 * i + w
        self.combo = "%s_%d_%d_%d" % (self.method, d, i, w)

    @property
    def method(self):
        return "call_reconstruct_iq" if self.iq else "call_reconstruct"

    @property
    def line(self):
        return {(HOST, False): 25, (HOST, True): 108, (DEVICE, False): 200,
                (DEVICE, True): 270}[self.cls, self.iq]

    def beamformer(self, cls=None):
        return (cls or self.cls)(SETUP.el.ravel(), SETUP.t, SETUP.x, SETUP.y, SETUP.z)

    def args(self, **change):
        a = dict(raw_data=self.raw_arg, dummy=self.laws[0], delay=self.laws, interp=self.interp,
                 window=self.window, rf_image=self.img_arg)
        a.update(change)
        return [a[k] for k in ("raw_data", "dummy", "delay", "interp", "window", "rf_image")]

    def call(self, obj, way, **change):
        if way == "routed":
            return getattr(obj, self.method)(*self.args(**change))
        slot = _vtable.call_device_slot if self.cls is DEVICE else _vtable.call_host_slot
        return slot(self.cls, self.slot, obj, *self.args(**change), flag=way)

    def entries(self, way):
        """Traceback of a body refusing at its first line: the entry (routed
        calls only), then the body."""
        name = self.cls.__name__
        body = ("%s.%s.%s" % (BEAMSUM, name, self.method), BEAMSUM_SRC, self.line)
        if way != "routed":
            return [body]
        return [("%s.%s.%s" % (BEAMSUM, name, self.combo), BEAMSUM_SRC, self.line), body]

    def watched(self):
        return [self.raw, self.img, self.raw_arg, self.img_arg, self.laws, self.interp,
                self.window] + list(self.laws)


def refused(c, call, exc):
    """Runs `call` (which must raise `exc`) and checks that nothing reached the
    engine, the image is untouched and no reference stayed held."""
    c.img[...] = 7
    before = [sys.getrefcount(o) for o in c.watched()]
    SORVEK.reset_calls()
    with pytest.raises(exc) as info:
        call()
    gc.collect()
    assert last_call()[0] is None and (c.img == 7).all()
    assert [sys.getrefcount(o) for o in c.watched()] == before
    return info.value


# ------------------------------------------------- never constructed: self

@pytest.mark.parametrize("cls, args, line", [
    (delays._PlaneWave2D, (1.0, "x", 0.0), 8),
    (delays._PlaneWave2D, (1.0,), 8),  # the binding fails
    (delays._PlaneWave3D, (1.0, 0.0, "x", 0.0), 15),
    (delays._DivergingWave2D, (1.0, (0.0, 0.0), 0.0), 26),
])
def test_finaliser_calls_a_delay_law_never_constructed(cls, args, line):
    caught = []

    class S(cls):
        def __del__(self):
            try:
                self(POINT, ELEMENT)
            except RuntimeError as e:
                caught.append(e)

    with pytest.raises((TypeError, IndexError)):
        S(*args)
    [err] = caught
    assert str(err) == "S object was never constructed"
    assert native_entries(err) == [("%s.%s.__call__" % (DELAYS, cls.__name__), DELAYS_SRC, line)]


@pytest.mark.parametrize("way", ["routed", 0, 1])
@pytest.mark.parametrize("construction", [(), BAD_AXES], ids=["arguments", "conversion"])
@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("cls", [HOST, DEVICE], ids=["host", "device"])
def test_finaliser_calls_a_beamformer_never_constructed(cls, iq, construction, way):
    c = Call(cls, iq)
    caught = []

    class S(cls):
        def __del__(self):
            try:
                c.call(self, way)
            except RuntimeError as e:
                caught.append(e)

    def construct():
        S(*construction)
    refused(c, construct, TypeError)
    [err] = caught
    assert str(err) == "S object was never constructed"
    assert native_entries(err) == c.entries(way)


# -------------------------------------- never constructed: argument values

def delay_item(c):
    laws = c.laws.copy()
    laws[1] = unconstructed(delays._PlaneWave2D, 1.0, "x", 0.0)
    return dict(delay=laws)


ARGUMENTS = [
    ("delay item", delay_item),
    ("interp", lambda c: dict(interp=unconstructed(interpolator._Linear, "x", 1.0, 3, 1.0))),
    ("window", lambda c: dict(window=unconstructed(windows._Hanning, "x"))),
]


@pytest.mark.parametrize("way", ["routed", 1])
@pytest.mark.parametrize("case", ARGUMENTS, ids=[a[0] for a in ARGUMENTS])
@pytest.mark.parametrize("cls", [HOST, DEVICE], ids=["host", "device"])
def test_argument_never_constructed(cls, case, way):
    c = Call(cls)
    change = case[1](c)
    bf = c.beamformer()
    err = refused(c, lambda: c.call(bf, way, **change), RuntimeError)
    assert str(err) == "Unbuilt object was never constructed"
    assert native_entries(err) == c.entries(way)


@pytest.mark.parametrize("cls", [HOST, DEVICE], ids=["host", "device"])
def test_identity_window_never_constructed_is_not_read(cls):
    c = Call(cls, w=3)
    bf = c.beamformer()
    c.call(bf, "routed")
    expected = c.img.copy()
    c.img[...] = 0
    c.call(bf, "routed", window=unconstructed(windows._IdentityWindow, 1))
    np.testing.assert_array_equal(c.img, expected)


# ------------------------------------------- method table: `self` of another class

class Stranger(object):
    """An object of a Python class with an override under every combination
    name and routed method name; none may be called."""

    def __getattr__(self, name):
        if name.startswith("call_reconstruct"):
            return self.override
        raise AttributeError(name)

    def override(self, *args):
        raise AssertionError("a stranger's override was called")


@pytest.mark.parametrize("flag", [1, -7, 0])
@pytest.mark.parametrize("stranger", ["bytes", "object", "other class", "python class"])
@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("cls", [HOST, DEVICE], ids=["host", "device"])
def test_method_table_refuses_self_of_another_class(cls, iq, stranger, flag):
    c = Call(cls, iq)
    other = DEVICE if cls is HOST else HOST
    obj, type_name = {
        "bytes": (b"\xff" * 64, "bytes"),
        "object": (object(), "object"),
        "other class": (c.beamformer(other), "%s.%s" % (BEAMSUM, other.__name__)),
        "python class": (Stranger(), "Stranger"),
    }[stranger]
    err = refused(c, lambda: c.call(obj, flag), TypeError)
    assert str(err) == "First argument should be of type %s.%s, got %s." % (
        BEAMSUM, cls.__name__, type_name)
    assert native_entries(err) == c.entries(flag)
