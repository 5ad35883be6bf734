"""What crosses into the compute library from the host bodies, byte for byte."""
import ctypes
import os
import sys

import numpy as np
import pytest

from scene import make_window
from support import run_python

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "sorvek"))
from sorvek_ctypes import CallRecord, LIBSORVEK  # noqa: E402

LIB = ctypes.CDLL(LIBSORVEK)
LIB.sorvek_last_reconstruct.argtypes = [ctypes.POINTER(CallRecord)]
LIB.sorvek_last_delays.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
LIB.sorvek_last_delays.restype = ctypes.c_size_t

DELAY_SIZES = (16, 32, 20)
WINDOW_SIZES = (4, 4, 4, 0, 16, 20, 8)


def value_bytes(obj, size, offset=16):
    """The bytes of the value an object's `_thisptr` points to."""
    ptr = ctypes.c_void_p.from_address(id(obj) + offset).value
    return ctypes.string_at(ptr, size)


def last_call():
    rec = CallRecord()
    assert LIB.sorvek_last_reconstruct(ctypes.byref(rec)) == 1
    n = LIB.sorvek_last_delays(None, 0)
    buf = ctypes.create_string_buffer(max(n, 1))
    LIB.sorvek_last_delays(buf, n)
    return rec, buf.raw[:n]


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d, i, w, frames", [
    (0, 1, 0, 1), (0, 0, 3, 2), (1, 6, 5, 1), (1, 3, 1, 3), (2, 2, 6, 1), (2, 5, 4, 2),
])
def test_values_reach_the_engine_unchanged(setup, d, i, w, frames, iq):
    laws = setup.laws(d, (-0.05, 0.0, 0.07))
    raw = np.zeros((frames, 3, 16, 640), np.complex64 if iq else np.float32)
    img = setup.image(iq=iq, frames=frames)
    bf = setup.host()
    interp, window = setup.interp(i), make_window(w)
    method = bf.call_reconstruct_iq if iq else bf.call_reconstruct
    method(raw, laws[0], laws, interp, window, img)
    rec, delay_bytes = last_call()
    assert (rec.side, rec.element, rec.delay_law, rec.scheme, rec.window) == (0, int(iq), d, i, w)
    assert rec.nb_frames == frames and rec.nb_delays == 3 and rec.delay_size == DELAY_SIZES[d]
    assert rec.data == raw.ctypes.data and rec.image == img.ctypes.data
    assert rec.engine == ctypes.c_void_p.from_address(id(bf) + 24).value
    # every value whole, padding included, in the order of the delay array
    assert delay_bytes == b"".join(value_bytes(law, DELAY_SIZES[d]) for law in laws)
    assert bytes(rec.interp_bytes) == value_bytes(interp, 24)
    assert rec.window_size == WINDOW_SIZES[w]
    assert bytes(rec.window_bytes)[:WINDOW_SIZES[w]] == value_bytes(window, WINDOW_SIZES[w])


def test_window_value_read_at_each_call(setup):
    laws = setup.laws(0)
    raw, img = np.zeros((1, 1, 16, 640), np.float32), setup.image()
    bf = setup.host()
    for f_number in (1.0, 2.5):
        window = make_window(1).__class__(f_number)
        bf.call_reconstruct(raw, laws[0], laws, setup.interp(0), window, img)
        assert bytes(last_call()[0].window_bytes)[:4] == np.float32(f_number).tobytes()


def test_identity_window_object_never_read():
    # A null value pointer in the identity window: reading it would crash.
    out = run_python("""
import ctypes, sys
sys.path.insert(0, 'tests/beamsum'); sys.path.insert(0, 'tests')
from scene import Setup
from kavri.core.natx.imaging.functors import windows
s = Setup()
laws = s.laws(0)
w = windows._IdentityWindow()
slot = ctypes.c_void_p.from_address(id(w) + 16)
saved = slot.value
slot.value = None
for iq in (False, True):
    bf = s.host()
    m = bf.call_reconstruct_iq if iq else bf.call_reconstruct
    m(s.channel_data(laws, iq=iq), laws[0], laws, s.interp(1), w, s.image(iq=iq))
slot.value = saved
print('ok')
""")
    assert out.stdout.strip() == "ok"
