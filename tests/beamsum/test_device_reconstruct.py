"""Point targets reconstruct at their pixels from fake GPU arrays."""
import sys

import numpy as np
import pytest

from device_support import COMBOS, GPUArray, device, method_name
from scene import make_window


@pytest.mark.parametrize("dtype", [True, False], ids=["dtype", "no-dtype"])
@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d, i, w", COMBOS)
def test_peak_at_target(setup, data, d, i, w, iq, dtype):
    laws, rf_data, iq_data = data[d]
    raw = iq_data if iq else rf_data
    img = setup.image(iq=iq)
    raw_gpu, rf_gpu = GPUArray(raw, dtype), GPUArray(img, dtype)
    method = getattr(device(setup), method_name(iq))
    before = sys.getrefcount(rf_gpu)
    out = method(raw_gpu, laws[0], laws, setup.interp(i), make_window(w), rf_gpu)
    assert out is rf_gpu and sys.getrefcount(rf_gpu) == before + 1
    env = np.abs(img[0, :, 0, :])
    ix, iz = np.unravel_index(np.argmax(env), env.shape)
    tx, tz = setup.targets[0]
    assert abs(ix - tx) <= 1 and abs(iz - tz) <= 1, (ix, iz)
    assert env.max() > 0.5 * 3 * 16  # three transmits, sixteen elements in phase


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d, i, w", [(0, 1, 0), (0, 6, 3), (1, 3, 5), (2, 2, 6), (2, 4, 1)])
def test_same_image_as_the_host(setup, data, d, i, w, iq):
    laws, rf_data, iq_data = data[d]
    raw = np.concatenate([iq_data if iq else rf_data] * 2)  # two frames
    raw[1] *= -0.5
    host_img, dev_img = setup.image(iq=iq, frames=2), setup.image(iq=iq, frames=2)
    interp, window = setup.interp(i), make_window(w)
    getattr(setup.host(), method_name(iq))(raw, laws[0], laws, interp, window, host_img)
    getattr(device(setup), method_name(iq))(GPUArray(raw), laws[0], laws, interp, window,
                                            GPUArray(dev_img))
    assert np.abs(dev_img).max() > 0
    np.testing.assert_array_equal(dev_img, host_img)


def test_arguments_keep_their_reference_counts(setup, data):
    laws, raw, _ = data[0]
    args = [GPUArray(raw), laws[0], laws, setup.interp(2), make_window(1),
            GPUArray(setup.image())]
    dev = device(setup)
    before = [sys.getrefcount(a) for a in args] + [sys.getrefcount(law) for law in laws]
    results = [dev.call_reconstruct(*args) for _ in range(3)]
    after = [sys.getrefcount(a) for a in args] + [sys.getrefcount(law) for law in laws]
    before[5] += 3  # held by `results`
    assert after == before and all(r is args[5] for r in results)
