"""Interpolation values and window values, one evaluation at a time."""
import math

import numpy as np
import pytest

from sorvek_ctypes import SCHEMES, SPLINES

# Highest polynomial degree each scheme reproduces (on prefiltered data for splines).
DEGREE = {"LINEAR": 1, "KEYS": 2, "BSPLINE_3": 3, "BSPLINE_4": 4, "BSPLINE_5": 5,
          "OMOMS_3": 3}


@pytest.mark.parametrize("scheme", sorted(DEGREE))
def test_schemes_reproduce_polynomials_between_samples(sv, scheme):
    n = 200
    k = np.arange(n, dtype=np.float64)
    positions = np.random.RandomState(1).uniform(60, 140, 50)
    for degree in range(DEGREE[scheme] + 1):
        u = (k - 100.0) / 100.0
        row = (u ** degree).astype(np.float32)
        if scheme in SPLINES:
            sv.prefilter(row, scheme, b"m")
        got = sv.interpolate(row, scheme, positions, (0.0, n - 1.0, n, 1.0))
        want = ((positions.astype(np.float32) - 100.0) / 100.0) ** degree
        np.testing.assert_allclose(got, want, rtol=0, atol=2e-5, err_msg="degree %d" % degree)


def test_nearest_takes_the_closest_sample(sv):
    row = np.arange(10, dtype=np.float32) * 10
    got = sv.interpolate(row, "NEAREST", [0.0, 0.4, 0.6, 3.49, 3.51, 9.0], (0.0, 9.0, 10, 1.0))
    np.testing.assert_array_equal(got, [0, 0, 10, 30, 40, 90])


@pytest.mark.parametrize("scheme", SCHEMES)
def test_time_maps_to_samples_and_outside_reads_zero(sv, scheme):
    # first 2 s, 4 samples per second; usable samples limited by nb_samples
    row = np.full(30, 3.0, dtype=np.float32)
    times = np.array([2.0, 2.25 * 1 + 2.0, 2.0 + 19 / 4.0, 2.0 + 19.01 / 4, 1.99, np.nan, np.inf])
    got = sv.interpolate(row, scheme, times, (2.0, 99.0, 20, 4.0))
    np.testing.assert_allclose(got[:3], 3.0, rtol=1e-6)
    np.testing.assert_array_equal(got[3:], 0.0)
    # more samples promised than the row holds: the row length wins
    got = sv.interpolate(row, scheme, [2.0 + 29 / 4.0, 2.0 + 29.5 / 4.0], (2.0, 0.0, 2 ** 40, 4.0))
    np.testing.assert_allclose(got, [3.0, 0.0], rtol=1e-6)


TAPER_CASES = [
    # window, args, lateral distance, depth, expected
    ("Boxcar", [2.0], 0.0, 10.0, 1.0),
    ("Boxcar", [2.0], 2.4, 10.0, 1.0),
    ("Boxcar", [2.0], 2.6, 10.0, 0.0),
    ("Boxcar", [0.0], 50.0, 10.0, 1.0),
    ("Boxcar", [2.0], 0.0, -1.0, 0.0),
    ("Hanning", [2.0], 0.0, 10.0, 1.0),
    ("Hanning", [2.0], 1.25, 10.0, 0.5),
    ("Hanning", [2.0], 2.6, 10.0, 0.0),
    ("Hamming", [2.0], 1.25, 10.0, 0.54),
    ("Hamming", [2.0], 2.5, 10.0, 0.08),
    ("Hamming", [2.0], 2.6, 10.0, 0.0),
    ("Tukey", [0.5, 2.0], 1.25, 10.0, 1.0),
    ("Tukey", [0.5, 2.0], 1.875, 10.0, 0.5),
    ("Tukey", [0.5, 2.0], 2.6, 10.0, 0.0),
    ("Tukey", [0.0, 2.0], 2.4, 10.0, 1.0),
    ("Tukey", [1.0, 2.0], 1.25, 10.0, 0.5),
    ("IdentityWindow", [], 1e9, -5.0, 1.0),
]


@pytest.mark.parametrize("window, args, dx, depth, expected", TAPER_CASES)
def test_aperture_tapers(sv, window, args, dx, depth, expected):
    # lateral offset split over x and y: the aperture is round
    pos_td = [1.0 + dx * 0.6, -2.0 + dx * 0.8, 0.0]
    got = sv.window_weight(window, args, [1.0, -2.0, depth], pos_td)
    assert got == pytest.approx(expected, abs=1e-6)


def _selfridge(fx, fy, d):
    r = math.sqrt(sum(v * v for v in d))
    s = lambda a: 1.0 if a == 0 else math.sin(a) / a  # noqa: E731
    return s(fx * d[0] / r) * s(fy * d[1] / r) * d[2] / r


@pytest.mark.parametrize("d", [(0.0, 0.0, 5.0), (3.0, 0.0, 4.0), (-1.0, 2.0, 2.0),
                               (3.0, 0.0, -4.0), (0.0, 0.0, 0.0), (4.0, 0.0, 0.0)])
def test_selfridge_directivity(sv, d):
    wavelength, wx, wy = 0.3, 0.25, 0.4
    pos_td = [0.5, 0.5, 1.0]
    pos_im = [pos_td[i] + d[i] for i in range(3)]
    fx, fy = math.pi * wx / wavelength, math.pi * wy / wavelength
    if d == (0.0, 0.0, 0.0):
        want2 = want3 = 1.0
    elif d[2] <= 0:
        want2 = want3 = 0.0
    else:
        want2 = _selfridge(fx, 0.0, (d[0], 0.0, d[2]))  # the 2-D weight ignores y
        want3 = _selfridge(fx, fy, d)
    got2 = sv.window_weight("Selfridge2D", [wavelength, wx], pos_im, pos_td)
    got3 = sv.window_weight("Selfridge3D", [wavelength, wx, wy], pos_im, pos_td)
    assert got2 == pytest.approx(want2, abs=1e-6)
    assert got3 == pytest.approx(want3, abs=1e-6)


def test_selfridge_weights_use_the_stored_factors(sv):
    # raw fields: only factor_ (x) and factor_x_/factor_y_ count, not the widths
    pos_im, pos_td = [3.0, 1.0, 4.0], [0.0, 0.0, 0.0]
    r = math.sqrt(26.0)
    s = lambda a: math.sin(a) / a  # noqa: E731
    got2 = sv.window_weight("Selfridge2D", [9.0, 9.0, 9.0, 2.0], pos_im, pos_td, raw=True)
    got3 = sv.window_weight("Selfridge3D", [9.0, 9.0, 9.0, 2.0, 3.0], pos_im, pos_td, raw=True)
    assert got2 == pytest.approx(s(2.0 * 3.0 / 5.0) * 4.0 / 5.0, abs=1e-6)
    assert got3 == pytest.approx(s(2.0 * 3.0 / r) * s(3.0 * 1.0 / r) * 4.0 / r, abs=1e-6)


# Every window at an F-number or element size of everyday use, and the whole
# array open (F-number 0).
SCALED_WINDOWS = [("Selfridge2D", [3e-4, 2e-4]), ("Selfridge3D", [3e-4, 2e-4, 2.5e-4]),
                  ("Boxcar", [1.5]), ("Hanning", [1.5]), ("Hamming", [1.5]), ("Tukey", [0.5, 1.5]),
                  ("Hanning", [0.0])]
# Subnormal below 1.2e-38; 1e-45 is the smallest positive float, 2^-149.
DEPTHS = [3e38, 1e20, 1e-3, 1e-10, 1e-20, 1e-30, 1e-38, 1e-40, 1e-45]


@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("window, args", SCALED_WINDOWS,
                         ids=["%s%s" % (w, a) for w, a in SCALED_WINDOWS])
def test_weight_straight_below_an_element_at_any_depth(sv, window, args, depth):
    element = [2e-3, -1e-3, 0.0]
    below = [2e-3, -1e-3, depth]
    # the window's value on its axis at an everyday depth: 1, or one unit of
    # 2^-24 below it for the raised cosines
    on_axis = sv.window_weight(window, args, [2e-3, -1e-3, 0.02], element)
    assert 1.0 - 2.0 ** -24 <= on_axis <= 1.0
    assert sv.window_weight(window, args, below, element) == on_axis
    # above the array
    above = [2e-3, -1e-3, -depth]
    assert sv.window_weight(window, args, above, element) == 0.0


TINY_APERTURE_CASES = [
    # window, args, lateral distance / depth, expected; F/1.5 opens
    # depth / 3 to either side
    ("Boxcar", [1.5], 1 / 6.0, 1.0), ("Boxcar", [1.5], 2 / 3.0, 0.0),
    ("Hanning", [1.5], 1 / 6.0, 0.5), ("Hanning", [1.5], 2 / 3.0, 0.0),
    ("Hamming", [1.5], 1 / 6.0, 0.54), ("Hamming", [1.5], 2 / 3.0, 0.0),
    ("Tukey", [0.5, 1.5], 1 / 6.0, 1.0), ("Tukey", [1.0, 1.5], 1 / 6.0, 0.5),
    ("Tukey", [0.5, 1.5], 2 / 3.0, 0.0), ("Hanning", [0.0], 1e30, 1.0),
]


@pytest.mark.parametrize("depth", [1e-3, 1e-20, 1e-30, 1e-40])
@pytest.mark.parametrize("window, args, ratio, expected", TINY_APERTURE_CASES)
def test_aperture_at_tiny_depths(sv, window, args, ratio, expected, depth):
    # squares of such distances underflow; the aperture is as wide as anywhere
    dx = depth * ratio
    got = sv.window_weight(window, args, [0.0, 0.0, depth], [dx * 0.6, dx * 0.8, 0.0])
    assert got == pytest.approx(expected, abs=1e-3)
