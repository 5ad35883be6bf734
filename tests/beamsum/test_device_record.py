"""What crosses into the compute library from the device bodies, byte for byte."""
import numpy as np
import pytest

from device_support import (COLLECT_LINE, COUNT_LINE, SORVEK, DeviceCall, device,
                            engine_address, last_call, value_bytes)
from scene import make_window
from support import native_entries, run_python
from kavri.core.natx.imaging.functors import delays

DELAY_SIZES = (16, 32, 20)  # padding included
WINDOW_SIZES = (4, 4, 4, 0, 16, 20, 8)


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d, i, w, frames", [
    (0, 1, 0, 1), (0, 0, 3, 2), (1, 6, 5, 1), (1, 3, 1, 3), (2, 2, 6, 1), (2, 5, 4, 2),
])
def test_values_reach_the_engine_unchanged(setup, d, i, w, frames, iq):
    c = DeviceCall(setup, iq, d, i, w, angles=(-0.05, 0.0, 0.07), frames=frames)
    dev = device(setup)
    c.routed(dev)
    rec, delay_bytes = last_call()
    assert (rec.side, rec.element, rec.delay_law, rec.scheme, rec.window) == (1, int(iq), d, i, w)
    assert rec.nb_frames == frames and rec.nb_delays == 3 and rec.delay_size == DELAY_SIZES[d]
    assert rec.data == c.raw.ctypes.data and rec.image == c.img.ctypes.data
    assert rec.engine == engine_address(dev)
    # every value whole, padding included, in the order of the delay array
    assert delay_bytes == b"".join(value_bytes(law, DELAY_SIZES[d]) for law in c.laws)
    assert bytes(rec.interp_bytes) == value_bytes(c.interp, 24)
    assert rec.window_size == WINDOW_SIZES[w]
    assert bytes(rec.window_bytes)[:WINDOW_SIZES[w]] == value_bytes(c.window, WINDOW_SIZES[w])


def test_addresses_are_the_ptr_values_not_the_arrays(setup):
    """The engine works on `ptr`: arrays elsewhere in memory are not used."""
    c = DeviceCall(setup, False, 0, 0, 0, angles=(0.0,))
    data = setup.channel_data(c.laws)
    image = setup.image()
    c.raw_gpu.ptr, c.rf_gpu.ptr = data.ctypes.data, image.ctypes.data
    c.routed(device(setup))
    rec, _ = last_call()
    assert (rec.data, rec.image) == (data.ctypes.data, image.ctypes.data)
    assert np.abs(image).max() > 0 and not c.img.any()


def test_window_value_read_at_each_call(setup):
    c = DeviceCall(setup, False, 0, 0, 1)
    dev = device(setup)
    for f_number in (1.0, 2.5):
        c.window = make_window(1).__class__(f_number)
        c.routed(dev)
        assert bytes(last_call()[0].window_bytes)[:4] == np.float32(f_number).tobytes()


def test_empty_delay_array(setup):
    c = DeviceCall(setup, True, 1, 2, 0, angles=())
    c.img[...] = 7
    assert c.routed(device(setup)) is c.rf_gpu
    rec, delay_bytes = last_call()
    assert rec.nb_delays == 0 and delay_bytes == b""
    assert not c.img.any()


def test_none_delay_fails_after_the_gpu_reads(setup):
    c = DeviceCall(setup, False, 2, 0, 0)
    SORVEK.reset_calls()
    with pytest.raises(AttributeError) as info:
        c.routed(device(setup), delay=None)
    assert "size" in str(info.value)
    assert native_entries(info.value) == c.entries(COUNT_LINE[0][2])
    assert last_call()[0] is None


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("item, got", [
    (lambda: delays._PlaneWave3D(1540.0, 0.0, 0.0, 0.0),
     "kavri.core.natx.imaging.functors.delays._PlaneWave3D"),
    (lambda: None, "NoneType"),
    (lambda: 1.5, "float"),
], ids=["other-law", "none", "float"])
def test_delay_items_of_another_class(setup, iq, item, got):
    c = DeviceCall(setup, iq, 0, 3, 2, angles=(0.0, 0.1, 0.2))
    c.laws[1] = item()
    SORVEK.reset_calls()
    with pytest.raises(TypeError) as info:
        c.routed(device(setup))
    assert str(info.value) == (
        "Item 1 of 'delay' has incorrect type (expected "
        "kavri.core.natx.imaging.functors.delays._PlaneWave2D, got %s)" % got)
    assert native_entries(info.value) == c.entries(COLLECT_LINE[iq][0])
    assert last_call()[0] is None


def test_identity_window_object_never_read():
    # A null value pointer in the identity window: reading it would crash.
    out = run_python("""
import ctypes, sys
sys.path.insert(0, 'tests/beamsum'); sys.path.insert(0, 'tests')
from scene import Setup
from device_support import DeviceCall, device
s = Setup()
for iq in (False, True):
    c = DeviceCall(s, iq, 1, 4, 3)
    slot = ctypes.c_void_p.from_address(id(c.window) + 16)
    saved, slot.value = slot.value, None
    try:
        assert c.routed(device(s)) is c.rf_gpu
        assert c.table(device(s), 0) is c.rf_gpu
    finally:
        slot.value = saved
print("ok")
""")
    assert out.stdout.strip() == "ok"
