"""Reconstructions of the host and device engines against simulated point
targets and a NumPy delay-and-sum."""
import numpy as np
import pytest

import simulate as sim
from sorvek_ctypes import DEVICE, HOST, SCHEMES, SPLINES, WINDOWS


class Scene(object):
    """Array, image grid, transmits and targets of one acquisition."""

    def __init__(self, law, laws, positions, x, y, z, targets, first=0.0, samples=1600):
        self.law, self.laws, self.positions = law, laws, positions
        self.x, self.y, self.z = x, y, z
        self.first = first
        self.t_axis = first + np.arange(samples) / sim.FS
        self.targets = targets  # pixel indices (ix, iy, iz)

    def point(self, idx):
        ix, iy, iz = idx
        return (self.x[ix], self.y[iy], self.z[iz])

    def interp(self):
        return (self.first, self.t_axis[-1], len(self.t_axis), sim.FS)


def _scene(kind):
    x2 = np.arange(-30, 31) * 0.15e-3
    z = 14e-3 + np.arange(120) * 0.08e-3
    if kind == "pw2d":
        angles = np.deg2rad([-10.0, 0.0, 10.0])
        return Scene("PlaneWave2D", [[sim.C, a, 0.0] for a in angles], sim.linear_array(48),
                     x2, np.zeros(1), z, [(16, 0, 30), (45, 0, 90)])
    if kind == "pw3d":
        x3 = np.arange(-8, 9) * 0.3e-3
        laws = [[sim.C, 0.0, 0.0, 0.0], [sim.C, 0.08, -0.05, 0.0]]
        return Scene("PlaneWave3D", laws, sim.matrix_array(10), x3, x3, z[::2],
                     [(4, 12, 20), (11, 6, 45)])
    # diverging waves from virtual sources behind the array; the data start at
    # 10 us and the laws carry a time offset
    laws = [[sim.C, vx, 0.0, -8e-3, 1e-6] for vx in (-3e-3, 0.0, 3e-3)]
    return Scene("DivergingWave", laws, sim.linear_array(48), x2, np.zeros(1), z,
                 [(20, 0, 25), (40, 0, 100)], first=10e-6, samples=1200)


SCENES = {kind: _scene(kind) for kind in ("pw2d", "pw3d", "dw")}


def _data(sv, scene, iq, scheme):
    targets = [scene.point(t) for t in scene.targets]
    raw = sim.channel_data(scene.law, scene.laws, targets, scene.positions, scene.t_axis, iq)
    if scheme in SPLINES:
        sv.prefilter(raw, scheme)
    return raw


@pytest.fixture(scope="module")
def engines(sv):
    made = {}

    def get(kind, device=HOST):
        key = (kind, device)
        if key not in made:
            s = SCENES[kind]
            made[key] = sv.engine(s.positions, s.t_axis, s.x, s.y, s.z, device=device)
        return made[key]
    return get


def _image(scene, iq, frames=1):
    return np.zeros((frames, len(scene.x), len(scene.y), len(scene.z)),
                    dtype=np.complex64 if iq else np.float32)


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("kind", sorted(SCENES))
def test_point_targets_peak_at_their_pixels(sv, engines, kind, iq, scheme, window):
    scene = SCENES[kind]
    raw = _data(sv, scene, iq, scheme)
    image = sv.reconstruct(engines(kind), raw, scene.laws, scene.law, scheme, window,
                           sim.WINDOW_ARGS[window], scene.interp(), _image(scene, iq))
    env = sim.envelope(image[0], iq)
    assert np.isfinite(env).all()
    for target in scene.targets:
        lo = [max(0, t - 6) for t in target]
        hi = [t + 7 for t in target]
        box = env[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
        peak = np.add(np.unravel_index(np.argmax(box), box.shape), lo)
        assert np.abs(peak - np.array(target)).max() <= 1, (target, tuple(peak))
        # a real focus: well above the mean level of the image
        assert box.max() > 5 * env.mean()


@pytest.mark.parametrize("usable", [None, 1000], ids=["all-samples", "fewer-samples"])
@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("device", [HOST, DEVICE], ids=["host", "device"])
def test_matches_numpy_delay_and_sum(sv, device, iq, usable):
    # random channel data, two frames, delays partly before and after the record
    rng = np.random.RandomState(3)
    positions = sim.linear_array(24, pitch=0.4e-3)
    first, ns = 12e-6, 1300
    t_axis = first + np.arange(ns) / sim.FS
    x = np.arange(-20, 21) * 0.2e-3
    z = 5e-3 + np.arange(0, 260) * 0.1e-3
    laws = [[sim.C, -0.2, 0.0], [sim.C, 0.1, 2e-6]]
    shape = (2, len(laws), len(positions), ns)
    raw = rng.standard_normal(shape).astype(np.float32)
    if iq:
        raw = (raw + 1j * rng.standard_normal(shape)).astype(np.complex64)
    n_usable = ns if usable is None else usable
    engine = sv.engine(positions, t_axis, x, [0.0], z, device=device)
    image = np.zeros((2, len(x), 1, len(z)), dtype=raw.dtype)
    sv.reconstruct(engine, raw, laws, "PlaneWave2D", "LINEAR", "Boxcar", [1.2],
                   (first, t_axis[-1], n_usable, sim.FS), image)
    ref = sim.das_linear_boxcar_pw2d(raw, positions, n_usable, x, [0.0], z, laws, first,
                                     sim.FS, 1.2)
    scale = np.abs(ref).max()
    assert np.count_nonzero(ref) > 0.5 * ref.size
    np.testing.assert_allclose(image, ref, rtol=1e-5, atol=2e-5 * scale)


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("kind", sorted(SCENES))
def test_device_engine_and_thread_count_give_the_host_image(sv, engines, kind, iq):
    scene = SCENES[kind]
    raw = _data(sv, scene, iq, "BSPLINE_4")
    raw = np.concatenate([raw, -0.5 * raw])  # two frames
    images = []
    for device, threads in ((HOST, sv.max_threads()), (HOST, 1), (DEVICE, 3)):
        sv.set_num_threads(threads)
        try:
            images.append(sv.reconstruct(engines(kind, device), raw, scene.laws, scene.law,
                                         "BSPLINE_4", "Tukey", sim.WINDOW_ARGS["Tukey"],
                                         scene.interp(), _image(scene, iq, frames=2)))
        finally:
            sv.set_num_threads(sv.max_threads())
    host = images[0]
    for other in images[1:]:
        np.testing.assert_array_equal(other, host)
    np.testing.assert_allclose(host[1], -0.5 * host[0], rtol=1e-6, atol=1e-6 * abs(host).max())


def test_transmits_sum_and_each_reads_its_own_channels(sv, engines):
    scene = SCENES["pw2d"]
    raw = _data(sv, scene, False, "LINEAR")
    engine = engines("pw2d")
    both = sv.reconstruct(engine, raw, scene.laws, scene.law, "LINEAR", "Hanning", [1.5],
                          scene.interp(), _image(scene, False))
    parts = sum(sv.reconstruct(engine, raw[:, t:t + 1], scene.laws[t:t + 1], scene.law,
                               "LINEAR", "Hanning", [1.5], scene.interp(), _image(scene, False))
                for t in range(len(scene.laws)))
    np.testing.assert_allclose(both, parts, rtol=1e-5, atol=1e-5 * abs(both).max())


def test_zero_weight_window_and_empty_delays_give_zero_images(sv, engines):
    scene = SCENES["pw2d"]
    raw = _data(sv, scene, False, "NEAREST")
    engine = engines("pw2d")
    image = np.full(_image(scene, False).shape, 7.0, dtype=np.float32)
    sv.reconstruct(engine, raw[:, :0], [], scene.law, "NEAREST", "Boxcar", [1.0],
                   scene.interp(), image)
    assert not image.any()
    image[:] = 7.0
    # a negative depth for every pixel: outside every aperture
    flipped = sv.engine(scene.positions, scene.t_axis, scene.x, scene.y, -scene.z)
    sv.reconstruct(flipped, raw, scene.laws, scene.law, "NEAREST", "Hamming", [1.0],
                   scene.interp(), image)
    assert not image.any()


def test_element_positions_and_extents(sv):
    engine = sv.engine(np.arange(12.0), np.arange(5.0), np.arange(3.0), [0.0, 1.0], [2.0])
    assert engine.extents() == (4, 5, 3, 2, 1)
    with pytest.raises(ValueError, match="multiple of 3"):
        sv.engine(np.arange(10.0), np.arange(5.0), [0.0], [0.0], [0.0])
    assert sv.api.sorvek_test_engine_sizeof(HOST) == 224
    assert sv.api.sorvek_test_engine_sizeof(DEVICE) == 448
