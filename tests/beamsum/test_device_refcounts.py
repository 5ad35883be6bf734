"""References and held buffers around many device calls and their failures."""
import gc
import sys

import numpy as np
import pytest

from device_support import DEV, DeviceCall, GPUArray, device, method_name
from tests._native import _vtable

N_TRANSMITS = 4


@pytest.fixture
def c(setup):
    return DeviceCall(setup, False, 0, 1, 0, angles=tuple(np.linspace(-0.1, 0.1, N_TRANSMITS)))


def watched(c, bf):
    return [bf, c.raw_gpu, c.rf_gpu, c.laws, c.dummy, c.interp, c.window] + list(c.laws)


class Overriding(DEV):
    def call_reconstruct_0_1_0(self, raw_gpu, dummy, delay, interp, window, rf_gpu):
        return rf_gpu


class Raising(DEV):
    def call_reconstruct_0_1_0(self, *args):
        raise RuntimeError("override refused")


def table(c, bf, **kw):
    return _vtable.call_device_slot(DEV, c.slot, bf, *c.args(**kw.pop("change", {})), flag=0,
                                    **kw)


@pytest.mark.parametrize("way", ["routed", "combination", "table", "override"])
def test_many_calls_keep_counts(setup, c, way):
    bf = device(setup, {"table": type("Sub", (DEV,), {}), "override": Overriding}.get(way, DEV))
    fn = {"routed": lambda: c.routed(bf), "combination": lambda: c.combination(bf)}.get(
        way, lambda: table(c, bf))
    for _ in range(20):
        fn()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched(c, bf)]
    for _ in range(300):
        assert fn() is c.rf_gpu
    gc.collect()
    assert [sys.getrefcount(o) for o in watched(c, bf)] == before


FAILURES = [
    ("frame count",
     lambda c, bf, raising: c.routed(bf, raw_data_gpu=GPUArray(c.raw, shape=(0,)))),
    ("raw ptr", lambda c, bf, raising: c.routed(bf, raw_data_gpu=GPUArray(c.raw, ptr=-1))),
    ("rf ptr", lambda c, bf, raising: c.routed(bf, rf_image_gpu=None)),
    ("delay None", lambda c, bf, raising: c.routed(bf, delay=None)),
    ("delay items",
     lambda c, bf, raising: c.routed(bf, delay=np.array([c.interp] * N_TRANSMITS))),
    ("extents",
     lambda c, bf, raising: c.routed(bf, rf_image_gpu=GPUArray(c.img, shape=(1, 1, 1, 1)))),
    ("element size",
     lambda c, bf, raising: c.routed(bf, rf_image_gpu=GPUArray(c.img, dtype="f8"))),
    ("overlap",
     lambda c, bf, raising: c.routed(bf, rf_image_gpu=GPUArray(c.img, ptr=c.raw_gpu.ptr))),
    ("class test", lambda c, bf, raising: c.combination(bf, window=None)),
    ("binding", lambda c, bf, raising: getattr(bf, method_name(False))[c.key](*c.args()[:5])),
    ("override raising", lambda c, bf, raising: table(c, raising)),
    ("table unset", lambda c, bf, raising: table(c, bf, unset=("delay",))),
]

@pytest.mark.parametrize("name, call", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures_hold_nothing(setup, c, name, call):
    bf, raising = device(setup), device(setup, Raising)
    c.img[...] = 7
    before = [sys.getrefcount(o) for o in watched(c, bf)]
    with pytest.raises(Exception):
        call(c, bf, raising)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched(c, bf)] == before
    assert (c.img == 7).all()


def test_view_object_as_delay_is_taken_as_it_is(setup, c):
    """The view object an override receives can be passed back as `delay`."""
    views = []

    class Keeping(DEV):
        def call_reconstruct_0_1_0(self, raw_gpu, dummy, delay, interp, window, rf_gpu):
            views.append(delay)
            return rf_gpu

    table(c, device(setup, Keeping))
    view = views.pop()
    bf = device(setup)
    before = (sys.getrefcount(view), sys.getrefcount(c.laws))
    for _ in range(3):
        assert c.routed(bf, delay=view) is c.rf_gpu
        with pytest.raises(TypeError):
            c.combination(bf, delay=view, interp=None)
    assert (sys.getrefcount(view), sys.getrefcount(c.laws)) == before
    del view
    gc.collect()
