"""Whatever the values hold, the engine stays inside the data and the image.

Writes are checked with guard zones around the image; reads beyond the data
are caught by running this file under valgrind or AddressSanitizer (the data
arrays are allocated at their exact size)."""
import numpy as np
import pytest

import simulate as sim
from sorvek_ctypes import SCHEMES, WINDOWS

GUARD = 257
SENTINEL = 12345.0
NAN, INF = float("nan"), float("inf")
NS = 5  # few samples: every spline tap beyond an end is mirrored
FS = 1e6  # the delays of the scene fall across the whole row and beyond its end


POSITIONS = [[x, 0.0, 0.0] for x in (-1e-3, 0.0, 1e-3)]
X, Y, Z = [-1e-3, 1e-3], [0.0], [0.5e-3, 1e-3, 2.5e-3, 4e-3]


def test_scene_reads_every_part_of_the_rows():
    p = np.stack(np.meshgrid(X, Y, Z, indexing="ij"), axis=-1).reshape(-1, 1, 3)
    x = sim.delays("PlaneWave2D", (1540.0, 0.1, 0.0), p, np.array(POSITIONS)[None]) * FS
    assert x.min() < 1 and ((x > 1) & (x < 3)).any() and ((x > 3) & (x < NS - 1)).any()
    assert (x > NS - 1).any()


@pytest.fixture(scope="module")
def scene(sv):
    positions = POSITIONS
    x, y, z = X, Y, Z
    engine = sv.engine(positions, np.arange(NS) / FS, x, y, z)
    return engine, (len(x), len(y), len(z))


def _image(shape, frames, iq):
    dtype = np.complex64 if iq else np.float32
    n = frames * int(np.prod(shape))
    block = np.full(n + 2 * GUARD, SENTINEL, dtype=dtype)
    return block, block[GUARD:GUARD + n].reshape((frames,) + shape)


def _run(sv, scene, scheme="BSPLINE_5", window="Hanning", window_args=(1.0,), window_raw=False,
         interp=(0.0, 4e-6, NS, FS), laws=((1540.0, 0.1, 0.0),), frames=2, nb_frames=None,
         iq=False):
    engine, shape = scene
    raw = np.random.RandomState(0).standard_normal((frames, len(laws), 3, NS)).astype(np.float32)
    if iq:
        raw = (raw + 1j * raw[..., ::-1]).astype(np.complex64)
    block, image = _image(shape, frames, iq)
    sv.reconstruct(engine, raw, list(laws), "PlaneWave2D", scheme, window, list(window_args),
                   interp, image, nb_frames=nb_frames, window_raw=window_raw)
    np.testing.assert_array_equal(block[:GUARD], SENTINEL)
    np.testing.assert_array_equal(block[-GUARD:], SENTINEL)
    return image


INTERP_CASES = {
    "nb_samples-above-row": (0.0, 4e-6, 2 ** 40, FS),
    "nb_samples-max": (0.0, 4e-6, 2 ** 64 - 1, FS),
    "nb_samples-0": (0.0, 4e-6, 0, FS),
    "fs-nan": (0.0, 4e-6, NS, NAN),
    "fs-inf": (0.0, 4e-6, NS, INF),
    "fs-minus-inf": (0.0, 4e-6, NS, -INF),
    "fs-0": (0.0, 4e-6, NS, 0.0),
    "fs-negative": (5e-6, 0.0, NS, -FS),
    "fs-huge": (0.0, 4e-6, NS, 3e38),
    "first-nan": (NAN, 4e-6, NS, FS),
    "first-inf": (INF, 4e-6, NS, FS),
    "first-minus-inf": (-INF, 4e-6, NS, FS),
}


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("case", sorted(INTERP_CASES))
def test_interpolation_values(sv, scene, case, scheme, iq):
    image = _run(sv, scene, scheme=scheme, interp=INTERP_CASES[case], iq=iq)
    if case in ("fs-nan", "first-nan", "nb_samples-0", "fs-minus-inf"):
        assert not image.any()
    if case.startswith("nb_samples-") and case != "nb_samples-0":
        same = _run(sv, scene, scheme=scheme, iq=iq)
        np.testing.assert_array_equal(image, same)


WINDOW_CASES = [
    ("Boxcar", [NAN]), ("Boxcar", [INF]), ("Hanning", [-INF]), ("Hamming", [NAN]),
    ("Tukey", [NAN, 1.0]), ("Tukey", [INF, NAN]), ("Tukey", [-INF, INF]),
    ("Selfridge2D", [NAN] * 4), ("Selfridge2D", [INF, 0.0, 0.0, INF]),
    ("Selfridge3D", [INF] * 5), ("Selfridge3D", [NAN, NAN, NAN, 0.0, NAN]),
    ("IdentityWindow", []),
]


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("window, fields", WINDOW_CASES,
                         ids=["%s-%d" % (w, i) for i, (w, _) in enumerate(WINDOW_CASES)])
def test_window_fields(sv, scene, window, fields, scheme):
    _run(sv, scene, scheme=scheme, window=window, window_args=fields, window_raw=True)


LAW_CASES = {
    "speed-0": [(0.0, 0.1, 0.0)],
    "angle-nan": [(1540.0, NAN, 0.0)],
    "offset-inf": [(1540.0, 0.0, INF)],
    "offset-minus-huge": [(1540.0, 0.0, -3e38)],
    "negative-speed": [(-1540.0, 0.3, 0.0), (1540.0, 0.2, 1e-7)],
}


@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("case", sorted(LAW_CASES))
def test_delay_law_values(sv, scene, case, scheme):
    _run(sv, scene, scheme=scheme, laws=LAW_CASES[case])


@pytest.mark.parametrize("nb_frames", [0, -1, -2 ** 31])
@pytest.mark.parametrize("window", WINDOWS)
def test_no_frames_writes_nothing(sv, scene, nb_frames, window):
    args = {"Selfridge2D": [0.3, 0.2], "Selfridge3D": [0.3, 0.2, 0.2], "Tukey": [0.5, 1.0],
            "IdentityWindow": []}.get(window, [1.0])
    image = _run(sv, scene, window=window, window_args=args, nb_frames=nb_frames)
    np.testing.assert_array_equal(image, SENTINEL)


def test_fewer_frames_than_the_image_holds_write_those_frames_only(sv, scene):
    image = _run(sv, scene, frames=3, nb_frames=1)
    assert np.isfinite(image[0]).all() and (image[0] != SENTINEL).any()
    np.testing.assert_array_equal(image[1:], SENTINEL)
