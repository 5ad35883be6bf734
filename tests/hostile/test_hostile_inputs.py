"""Hostile inputs: keyword dictionaries emptied by the call's own conversions,
and exporters whose length does not match their extents."""
import ctypes
import gc
import os
import sys
import weakref

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "beamsum"))

from scene import Setup, make_law  # noqa: E402
from kavri.core.natx.imaging.das import beamsum  # noqa: E402
from kavri.core.natx.imaging.functors import delays, windows  # noqa: E402
from kavri.core.natx.imaging.interpolator import interpolator, prefilter  # noqa: E402
from tests._native._buffers import Exporter  # noqa: E402

SETUP = Setup()

# PyObject_Call hands the dictionary to the callee as it is, as `f(**d)` does
# on CPython 3.7: the callee must not rely on it staying unchanged.
_object_call = ctypes.pythonapi.PyObject_Call
_object_call.restype = ctypes.py_object
_object_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


# ------------------------------------------------ emptied keyword dictionaries

class Emptied:
    """Keyword arguments that the call holds only through their dictionary;
    `empty()`, run by the first hostile conversion, clears the dictionary and
    notes which values survived. A value lost is reported by raising, so that
    the call stops before it would use it."""

    def __init__(self):
        self.kwargs = {}
        self.refs = {}
        self.lost = None

    def add(self, **values):
        for name, value in values.items():
            self.kwargs[name] = value
            self.refs[name] = weakref.ref(value)

    def empty(self):
        if self.lost is not None:
            return
        self.kwargs.clear()
        gc.collect()
        self.lost = sorted(name for name, ref in self.refs.items() if ref() is None)
        if self.lost:
            raise RuntimeError("keyword values freed: %s" % self.lost)

    def call(self, f):
        return _object_call(f, (), self.kwargs)


class Num:
    """A number usable wherever a float or an int is converted; it empties
    `owner` when first converted (when given one)."""

    def __init__(self, value, owner=None):
        self.value, self.owner = value, owner

    def _convert(self):
        if self.owner is not None:
            self.owner.empty()
        return self.value

    def __float__(self):
        return float(self._convert())

    def __int__(self):
        return int(self._convert())


class Mapping(dict):
    """A point {"x", "y", "z"} whose first read empties `owner`."""

    def __init__(self, owner=None, **kw):
        dict.__init__(self, **kw)
        self.owner = owner

    def __getitem__(self, key):
        if self.owner is not None:
            self.owner.empty()
        return dict.__getitem__(self, key)


class Items(list):
    pass


class Iterable:
    def __init__(self, values, owner):
        self.values, self.owner = values, owner

    def __iter__(self):
        self.owner.empty()
        return iter(self.values)


class Boundary(str):
    """A boundary text whose encoding empties `owner`."""

    def encode(self, *args):
        self.owner.empty()
        return str.encode(self, *args)


def _boundary(owner):
    b = Boundary("m")
    b.owner = owner
    return b


class GpuArray:
    def __init__(self, host, shape=None):
        self.host, self.ptr = host, host.ctypes.data
        self.shape = host.shape if shape is None else shape


# Subclasses: their objects can be weakly referenced.
class Law(delays._PlaneWave2D):
    pass


class Linear(interpolator._Linear):
    pass


class Spline(interpolator._Bspline3):
    pass


class Hanning(windows._Hanning):
    pass


def _pw2d(e):
    e.add(mean_sound_speed=Num(1540.0, e), angle=Num(0.1), offset=Num(1e-6))
    law = e.call(delays._PlaneWave2D)
    p, q = {"x": 1e-3, "y": 0.0, "z": 0.02}, {"x": -2e-3, "y": 0.0, "z": 0.0}
    return law(p, q), delays._PlaneWave2D(1540.0, 0.1, 1e-6)(p, q)


def _diverging(e):
    e.add(mean_sound_speed=Num(1540.0), virtual_source=Items([Num(0.0, e), 0.0, -0.01]),
          offset=Num(1e-6))
    law = e.call(delays._DivergingWave2D)
    p, q = {"x": 1e-3, "y": 0.0, "z": 0.02}, {"x": -2e-3, "y": 0.0, "z": 0.0}
    return law(p, q), delays._DivergingWave2D(1540.0, (0.0, 0.0, -0.01), 1e-6)(p, q)


def _law_call(e):
    law = delays._PlaneWave3D(1540.0, 0.1, 0.05, 0.0)
    p = {"x": 1e-3, "y": 2e-3, "z": 0.02}
    e.add(pos_im=Mapping(e, **p), pos_td=Mapping(x=-2e-3, y=0.0, z=0.0))
    return e.call(law), law(p, {"x": -2e-3, "y": 0.0, "z": 0.0})


def _companion(e):
    e.add(first=Num(0.0, e), last=Num(1.0), nb_samples=Num(11), fs=Num(10.0))
    interp = e.call(interpolator._Linear)
    e2 = Emptied()
    e2.add(alpha=Num(0.25, e2), f_number=Num(1.5))
    window = e2.call(windows._Tukey)
    assert not e2.lost
    return ((_image(SETUP.host(), interp), _image(SETUP.host(), window=window)),
            (_image(SETUP.host(), interpolator._Linear(0.0, 1.0, 11, 10.0)),
             _image(SETUP.host(), window=windows._Tukey(0.25, 1.5))))


def _beamformer(e):
    e.add(element_positions=Iterable(SETUP.el.ravel().tolist(), e), t_axis=SETUP.t.copy(),
          x_im_axis=SETUP.x.copy(), y_im_axis=SETUP.y.copy(), z_im_axis=SETUP.z.copy())
    return _image(e.call(beamsum._beamsum_host)), _image(SETUP.host())


def _image(bf, interp=None, window=None):
    laws = SETUP.laws(0)
    interp = interp if interp is not None else SETUP.interp(1)
    window = window if window is not None else windows._Hanning(1.5)
    return bf.call_reconstruct(SETUP.channel_data(laws), laws[0], laws, interp, window,
                               SETUP.image()).tolist()


def _device(e):
    dev = beamsum._beamsum_device(SETUP.el.ravel(), SETUP.t, SETUP.x, SETUP.y, SETUP.z)
    laws = np.empty(1, object)
    laws[0] = Law(1540.0, 0.0, 0.0)
    raw = SETUP.channel_data(laws)
    image = SETUP.image()
    e.add(raw_data_gpu=GpuArray(raw, (Num(1, e),) + raw.shape[1:]), dummy=Law(1540.0, 0.0, 0.0),
          delay=laws, interp=Linear(float(SETUP.t[0]), float(SETUP.t[-1]), SETUP.t.size, 20e6),
          window=Hanning(1.5), rf_image_gpu=GpuArray(image))
    del laws
    out = e.call(dev.call_reconstruct)
    assert type(out) is GpuArray and out.host is image
    plain = SETUP.laws(0)
    expected = SETUP.host().call_reconstruct(
        raw, plain[0], plain, interpolator._Linear(float(SETUP.t[0]), float(SETUP.t[-1]),
                                                       SETUP.t.size, 20e6),
        windows._Hanning(1.5), SETUP.image())
    return image.tolist(), expected.tolist()


def _prefilter(device):
    def run(e):
        raw = SETUP.channel_data(SETUP.laws(0))
        expected = prefilter.call_prefilter_host(raw.copy(), "m", interpolator._Bspline3(
            0.0, 1.0, raw.shape[3], 1.0))
        data = raw.copy()
        e.add(raw_data=GpuArray(data) if device else data, boundary=_boundary(e),
              interpolator=Spline(0.0, 1.0, raw.shape[3], 1.0))
        del data
        f = prefilter.call_prefilter_device if device else prefilter.call_prefilter_host
        out = e.call(f)
        return (out.host if device else out).tolist(), expected.tolist()
    return run


@pytest.mark.parametrize("case", [_pw2d, _diverging, _law_call, _companion, _beamformer, _device,
                                  _prefilter(False), _prefilter(True)],
                         ids=["plane_wave", "diverging_wave", "law_call", "companions",
                              "beamformer", "device_reconstruct", "prefilter_host",
                              "prefilter_device"])
def test_keyword_values_outlive_their_emptied_dictionary(case):
    e = Emptied()
    got, expected = case(e)
    assert e.lost == []
    assert got == expected


# ------------------------------------------------------ exporters that lie

LENGTH = "Buffer length ({} bytes) does not match its extents"
RAW = (1, 1, 16, 640)


@pytest.mark.parametrize("argument, kwargs, length", [
    ("raw_data", dict(shape=RAW, nbytes=4), 4),
    ("raw_data", dict(shape=RAW, nbytes=4 * 16 * 640 + 4), 4 * 16 * 640 + 4),
    ("raw_data", dict(shape=(1, 1, -16, 640), nbytes=0), 0),
    ("rf_image", dict(shape=(1, 11, 1, 13), nbytes=8), 8),
    ("delay", dict(shape=(2 ** 40,), format=b"O", itemsize=8, nbytes=8), 8),
    ("delay", dict(shape=(-1,), format=b"O", itemsize=8, nbytes=0), 0),
    ("delay", dict(shape=(3,), format=b"O", itemsize=8, no_shape=True, nbytes=20), 20),
])
def test_host_reconstruct_refuses_length_unlike_extents(argument, kwargs, length):
    laws = SETUP.laws(0)
    args = dict(raw_data=SETUP.channel_data(laws), delay=laws, rf_image=SETUP.image())
    args[argument] = exporter = Exporter(**kwargs)
    with pytest.raises(ValueError) as info:
        SETUP.host().call_reconstruct(args["raw_data"], laws[0], args["delay"], SETUP.interp(1),
                                      windows._Hanning(1.5), args["rf_image"])
    assert str(info.value) == LENGTH.format(length)
    assert exporter.exports == 0


@pytest.mark.parametrize("function, itemsize, shape, nbytes", [
    ("call_prefilter_host", 4, (1, 1, 2, 8), 4),
    ("call_prefilter_host", 4, (2 ** 20, 2 ** 20, 2 ** 20, 5), 4),
    ("call_prefilter_iq_host", 8, (1, 1, 2, 8), 64),
])
def test_host_prefilter_refuses_length_unlike_extents(function, itemsize, shape, nbytes):
    raw = Exporter(shape, format=b"Zf" if itemsize == 8 else b"f", itemsize=itemsize,
                   nbytes=nbytes)
    with pytest.raises(ValueError) as info:
        getattr(prefilter, function)(raw, "m", interpolator._Bspline3(0.0, 1.0, 8, 1.0))
    assert str(info.value) == LENGTH.format(nbytes)
    assert raw.exports == 0
