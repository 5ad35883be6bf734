"""References, memory and buffer exports around many host calls and their failures."""
import gc
import os
import sys

import numpy as np
import pytest

from kavri.core.natx.imaging.das import beamsum
from kavri.core.natx.imaging.functors import delays, windows
from kavri.core.natx.imaging.interpolator import interpolator
from tests._native import _vtable

HOST = beamsum._beamsum_host
KEY = "_PlaneWave2D|_Linear|_Boxcar"  # combination 7
N_EL, N_S, FS = 8, 64, 20e6
NX, NZ = 5, 6
TRANSMITS = 64  # a per-call leak of the delay-law values shows in memory


class Scene:
    def __init__(self):
        el = np.zeros((N_EL, 3), np.float32)
        el[:, 0] = np.arange(N_EL) * 3e-4
        self.t = (np.arange(N_S) / FS).astype(np.float32)
        self.axes = (el.ravel(), self.t, np.linspace(-1e-3, 1e-3, NX).astype(np.float32),
                     np.zeros(1, np.float32), np.linspace(1e-3, 2e-3, NZ).astype(np.float32))
        self.laws = np.empty(TRANSMITS, object)
        for k in range(TRANSMITS):
            self.laws[k] = delays._PlaneWave2D(1540.0, 0.01 * k, 0.0)
        self.raw = np.random.RandomState(0).standard_normal(
            (1, TRANSMITS, N_EL, N_S)).astype(np.float32)
        self.rf = np.zeros((1, NX, 1, NZ), np.float32)
        self.interp = interpolator._Linear(float(self.t[0]), float(self.t[-1]), N_S, FS)
        self.window = windows._Boxcar(1.0)

    def host(self, cls=HOST):
        return cls(*self.axes)

    def args(self, **change):
        a = dict(raw_data=self.raw, dummy=self.laws[0], delay=self.laws, interp=self.interp,
                 window=self.window, rf_image=self.rf)
        a.update(change)
        return [a[k] for k in ("raw_data", "dummy", "delay", "interp", "window", "rf_image")]

    def objects(self):
        return [self.raw, self.laws, self.interp, self.window, self.rf] + list(self.laws)


@pytest.fixture
def scene():
    return Scene()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Overriding(HOST):
    def call_reconstruct_0_1_0(self, raw, dummy, delay, interp, window, rf):
        return rf


def callers(scene):
    plain = scene.host()
    sub = scene.host(type("Sub", (HOST,), {}))
    over = scene.host(Overriding)
    return {
        "routed": (plain, lambda: plain.call_reconstruct(*scene.args())),
        "combination": (plain, lambda: plain.call_reconstruct[KEY](*scene.args())),
        "table": (sub, lambda: _vtable.call_host_slot(HOST, 7, sub, *scene.args(), flag=0)),
        "override": (over, lambda: _vtable.call_host_slot(HOST, 7, over, *scene.args(),
                                                          flag=0)),
    }


@pytest.mark.rss_bound
@pytest.mark.parametrize("way", ["routed", "combination", "table", "override"])
def test_many_calls_keep_counts_and_memory(scene, way):
    bf, fn = callers(scene)[way]
    for _ in range(200):
        fn()
    gc.collect()
    watched = [bf] + scene.objects()
    before = [sys.getrefcount(o) for o in watched]
    rss = resident_bytes()
    for _ in range(10000):
        fn()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    assert resident_bytes() - rss < 2 << 20


def byte_view(shape, fmt="f", size=4):
    """A writable memoryview whose release fails while a buffer of it is held."""
    return memoryview(bytearray(int(np.prod(shape)) * size)).cast(fmt, shape)


@pytest.mark.parametrize("way", ["routed", "table"])
def test_result_holds_rf_image_until_dropped(scene, way):
    bf = scene.host()
    rf = byte_view(scene.rf.shape)
    if way == "routed":
        out = bf.call_reconstruct(*scene.args(rf_image=rf))
    else:
        out = _vtable.call_host_slot(HOST, 7, bf, *scene.args(rf_image=rf), flag=0)
    assert np.shares_memory(out, np.asarray(rf))
    with pytest.raises(BufferError):
        rf.release()
    del out
    rf.release()


class BadNumpy:
    def __getattr__(self, name):
        def asarray(obj):
            raise RuntimeError("asarray refused")
        return asarray


class Raising(HOST):
    def call_reconstruct_0_1_0(self, *args):
        raise RuntimeError("override refused")


def routed(scene, **change):
    return lambda bf: bf.call_reconstruct(*scene.args(**change))


def explicit(scene, **change):
    return lambda bf: bf.call_reconstruct[KEY](*scene.args(**change))


def table(scene, cls=HOST, unset=(), **change):
    return lambda bf: _vtable.call_host_slot(HOST, 7, scene.host(cls) if cls is not HOST else bf,
                                             *scene.args(**change), flag=0, unset=unset)


FAILURES = [
    ("raw_data rank", lambda s, raw, rf: routed(s, raw_data=raw, rf_image=rf), ValueError),
    ("delay items", lambda s, raw, rf: routed(s, raw_data=raw, rf_image=rf,
                                                delay=np.zeros(TRANSMITS, np.float32)),
     ValueError),
    ("rf_image item", lambda s, raw, rf: routed(s, raw_data=raw, rf_image=byte_view(
        s.rf.shape, "d", 8)), ValueError),
    ("interp class", lambda s, raw, rf: explicit(s, raw_data=raw, rf_image=rf,
                                                 interp=interpolator._Keys(0., 1e-5, N_S, FS)),
     TypeError),
    ("delay None", lambda s, raw, rf: routed(s, raw_data=raw, rf_image=rf, delay=None),
     AttributeError),
    ("delay item class", lambda s, raw, rf: routed(s, raw_data=raw, rf_image=rf,
                                                   delay=np.array([s.window] * TRANSMITS)),
     TypeError),
    ("rf_image empty", lambda s, raw, rf: routed(s, raw_data=raw,
                                                 rf_image=np.zeros((0, NX, 1, NZ), np.float32)),
     IndexError),
    ("rf_image extents", lambda s, raw, rf: routed(s, raw_data=raw,
                                                   rf_image=byte_view((1, NX, 1, NZ + 1))),
     ValueError),
    ("table interp class", lambda s, raw, rf: table(s, raw_data=raw, rf_image=rf,
                                                    interp=s.window), TypeError),
    ("table unset with override", lambda s, raw, rf: table(s, Raising, unset=("delay",),
                                                           raw_data=raw, rf_image=rf),
     UnboundLocalError),
    ("override raising", lambda s, raw, rf: table(s, Raising, raw_data=raw, rf_image=rf),
     RuntimeError),
]


@pytest.mark.parametrize("name, make_call, exc", FAILURES, ids=[c[0] for c in FAILURES])
def test_failures_hold_no_buffer(scene, name, make_call, exc):
    bf = scene.host()
    raw = byte_view(scene.raw.shape[1:] if name == "raw_data rank" else scene.raw.shape)
    rf = byte_view(scene.rf.shape)
    fn = make_call(scene, raw, rf)
    watched = [bf] + scene.objects()
    before = [sys.getrefcount(o) for o in watched]
    try:
        fn(bf)
    except exc:
        pass
    else:
        raise AssertionError("the call did not fail")
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    raw.release()  # BufferError if a buffer of either stayed acquired
    rf.release()


def test_failed_result_step_holds_no_buffer(scene, monkeypatch):
    """np.asarray refusing the view object of rf_image, after the image was written."""
    bf = scene.host()
    rf = byte_view(scene.rf.shape)
    monkeypatch.setattr(beamsum, "np", BadNumpy())
    try:
        bf.call_reconstruct(*scene.args(rf_image=rf))
    except RuntimeError as e:
        assert str(e) == "asarray refused"
    else:
        raise AssertionError("the call did not fail")
    assert np.abs(np.asarray(rf)).max() > 0
    rf.release()
