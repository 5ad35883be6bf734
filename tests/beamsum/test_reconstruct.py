"""Point targets reconstruct at their pixels through the routed methods."""
import itertools

import numpy as np
import pytest

from scene import make_window

COMBOS = list(itertools.product(range(3), range(7), range(7)))


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d, i, w", COMBOS)
def test_peak_at_target(setup, data, d, i, w, iq):
    bf = setup.host()
    laws, rf_data, iq_data = data[d]
    raw = iq_data if iq else rf_data
    img = setup.image(iq=iq)
    method = bf.call_reconstruct_iq if iq else bf.call_reconstruct
    out = method(raw, laws[0], laws, setup.interp(i), make_window(w), img)
    assert out.base is not None and np.shares_memory(out, img)
    env = np.abs(img[0, :, 0, :])
    ix, iz = np.unravel_index(np.argmax(env), env.shape)
    tx, tz = setup.targets[0]
    assert abs(ix - tx) <= 1 and abs(iz - tz) <= 1, (ix, iz)
    assert env.max() > 0.5 * 3 * 16  # three transmits, sixteen elements in phase


def test_matches_numpy_delay_and_sum(setup, data):
    """Linear interpolation and the identity window against a NumPy reference."""
    from kavri.core.natx.imaging.functors import windows
    from kavri.core.natx.imaging.interpolator import interpolator
    laws, raw, _ = data[0]
    img = setup.image()
    setup.host().call_reconstruct(raw, laws[0], laws, setup.interp(1),
                                  windows._IdentityWindow(), img)
    ref = np.zeros((setup.x.size, setup.z.size))
    for k, law in enumerate(laws):
        for a, x in enumerate(setup.x):
            for b, z in enumerate(setup.z):
                for e in range(setup.el.shape[0]):
                    tau = law({"x": float(x), "y": 0, "z": float(z)},
                              {"x": float(setup.el[e, 0]), "y": 0, "z": 0})
                    pos = (tau - setup.t[0]) * 20e6
                    ref[a, b] += np.interp(pos, np.arange(raw.shape[-1]), raw[0, k, e])
    np.testing.assert_allclose(img[0, :, 0, :], ref, rtol=2e-3, atol=2e-3)
