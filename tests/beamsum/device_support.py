"""Fake GPU arrays over NumPy memory and the helpers of the device tests."""
import ctypes
import os
import sys

import numpy as np

from scene import DELAY_CLASSES, INTERP_CLASSES, N_EL, N_S, WINDOW_CLASSES, make_window
from kavri.core.natx.imaging.das import beamsum

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "sorvek"))
from sorvek_ctypes import Sorvek  # noqa: E402

DEV = beamsum._beamsum_device
PATH = "kavri.core.natx.imaging.das.beamsum._beamsum_device."
SRC = "kavri/core/natx/imaging/das/beamsum"
HALF = 147
COMBOS = [(d, i, w) for d in range(3) for i in range(7) for w in range(7)]
KEYS = ["%s|%s|%s" % (DELAY_CLASSES[d].__name__, INTERP_CLASSES[i].__name__,
                      WINDOW_CLASSES[w].__name__) for d, i, w in COMBOS]

# Body lines: override check, frame count, raw ptr, rf ptr, then per delay law
# the delay count and the collection.
METHOD_LINE = (200, 270)
FRAME_LINE = (215, 285)
RAW_PTR_LINE = (222, 292)
RF_PTR_LINE = (223, 293)
COUNT_LINE = ((229, 241, 253), (299, 311, 323))
COLLECT_LINE = ((230, 242, 254), (300, 312, 324))
DELAY_ARG_LINE = (204, 274)

SORVEK = Sorvek()


class GPUArray(object):
    """An object with the `shape` and `ptr` of a NumPy array, and a `dtype`:
    the array's (True), none (False) or the one given. Extra attributes
    override or add to those."""

    def __init__(self, array, dtype=True, **attrs):
        self.array = array
        self.shape = array.shape
        self.ptr = array.ctypes.data
        if dtype is True:
            self.dtype = array.dtype
        elif dtype is not False:
            self.dtype = dtype
        self.__dict__.update(attrs)


def method_name(iq):
    return "call_reconstruct_iq" if iq else "call_reconstruct"


def combo_name(iq, d, i, w):
    return "%s_%d_%d_%d" % (method_name(iq), d, i, w)


def slot_of(iq, d, i, w):
    return (HALF if iq else 0) + 49 * d + 7 * i + w


def split(slot):
    """(iq, delay law, interpolator, window) of a slot."""
    k = slot % HALF
    return slot >= HALF, k // 49, (k // 7) % 7, k % 7


def body_entry(iq, line):
    return (PATH + method_name(iq), SRC, line)


def entry_entry(iq, d, i, w, line):
    return (PATH + combo_name(iq, d, i, w), SRC, line)


def device(setup, cls=DEV):
    return cls(setup.el.ravel(), setup.t, setup.x, setup.y, setup.z)


def engine_address(obj):
    """The `_thisptr` of a beamformer object (after the header and the table)."""
    return ctypes.c_void_p.from_address(id(obj) + 24).value


def value_bytes(obj, size):
    """The bytes of the value a functor object's `_thisptr` points to."""
    ptr = ctypes.c_void_p.from_address(id(obj) + 16).value
    return ctypes.string_at(ptr, size)


def last_call():
    """The record of the last reconstruction and the delay values it received."""
    return SORVEK.last_reconstruct(), SORVEK.last_delays()


class DeviceCall(object):
    """Valid arguments of one device combination: channel data and an image
    in NumPy memory behind fake GPU arrays."""

    def __init__(self, setup, iq, d, i, w, angles=(-0.05, 0.05), frames=1, dtype=True,
                 raw=None):
        self.iq, self.d, self.i, self.w = iq, d, i, w
        self.laws = setup.laws(d, angles)
        if raw is None:
            raw = np.zeros((frames, len(angles), N_EL, N_S), np.complex64 if iq else np.float32)
        self.raw = raw
        self.img = setup.image(iq=iq, frames=raw.shape[0])
        self.raw_gpu = GPUArray(self.raw, dtype)
        self.rf_gpu = GPUArray(self.img, dtype)
        self.dummy = setup.laws(d)[0]
        self.interp = setup.interp(i)
        self.window = make_window(w)

    @property
    def slot(self):
        return slot_of(self.iq, self.d, self.i, self.w)

    @property
    def key(self):
        return KEYS[self.slot % HALF]

    def kwargs(self, **change):
        a = dict(raw_data_gpu=self.raw_gpu, dummy=self.dummy, delay=self.laws,
                 interp=self.interp, window=self.window, rf_image_gpu=self.rf_gpu)
        a.update(change)
        return a

    def args(self, **change):
        a = self.kwargs(**change)
        return [a[k] for k in ("raw_data_gpu", "dummy", "delay", "interp", "window",
                               "rf_image_gpu")]

    def routed(self, obj, **change):
        return getattr(obj, method_name(self.iq))(*self.args(**change))

    def combination(self, obj, **change):
        return getattr(obj, method_name(self.iq))[self.key](*self.args(**change))

    def table(self, obj, flag, unset=(), delay_item=None, **change):
        from tests._native import _vtable
        return _vtable.call_device_slot(DEV, self.slot, obj, *self.args(**change), flag=flag,
                                        unset=unset, delay_item=delay_item)

    def entries(self, line):
        """Traceback of a body failing at `line`: the entry, then the body."""
        return [entry_entry(self.iq, self.d, self.i, self.w, METHOD_LINE[self.iq]),
                body_entry(self.iq, line)]
