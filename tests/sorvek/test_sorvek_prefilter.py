"""Spline prefilters and the interpolation values that read their coefficients."""
import numpy as np
import pytest

import prefilter_splines as splines
from sorvek_ctypes import DEVICE, HOST, SCHEMES, SPLINES

NON_SPLINES = [s for s in SCHEMES if s not in SPLINES]
PATHS = pytest.mark.parametrize("device, iq", [(HOST, False), (HOST, True), (DEVICE, False),
                                               (DEVICE, True)],
                                ids=["host-rf", "host-iq", "device-rf", "device-iq"])


def _rows(channels, n, iq, seed=0):
    rng = np.random.RandomState(seed + n)
    data = rng.standard_normal((channels, n)).astype(np.float32)
    if iq:
        data = (data + 1j * rng.standard_normal((channels, n))).astype(np.complex64)
    return data


def _at_samples(sv, coeffs, scheme, positions):
    n = coeffs.shape[-1]
    return np.stack([sv.interpolate(row, scheme, positions, (0.0, n - 1.0, n, 1.0))
                     for row in coeffs])


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 40, 1000])
@pytest.mark.parametrize("scheme", SPLINES)
def test_mirror_coefficients_give_back_every_sample(sv, scheme, n, iq):
    data = _rows(3, n, iq)
    coeffs = data.copy()
    sv.prefilter(coeffs, scheme, b"m")
    if n > 2:
        assert np.abs(coeffs - data).max() > 1e-3  # the filter did something
    back = _at_samples(sv, coeffs, scheme, np.arange(n))
    np.testing.assert_allclose(back, data, rtol=0, atol=2e-5 * np.abs(data).max())


@pytest.mark.parametrize("n", [9, 60, 500])
@pytest.mark.parametrize("scheme", SPLINES)
def test_zero_boundary_coefficients_give_back_inner_samples(sv, scheme, n):
    data = _rows(2, n, False)
    coeffs = data.copy()
    sv.prefilter(coeffs, scheme, b"z")
    mirror = data.copy()
    sv.prefilter(mirror, scheme, b"m")
    assert not np.allclose(coeffs[:, :2], mirror[:, :2])
    inner = np.arange(2, n - 2)
    back = _at_samples(sv, coeffs, scheme, inner)
    np.testing.assert_allclose(back, data[:, inner], rtol=0, atol=2e-5 * np.abs(data).max())


@PATHS
@pytest.mark.parametrize("n", [1, 2, 3, 6, 40])
@pytest.mark.parametrize("scheme", SPLINES)
@pytest.mark.parametrize("boundary", [b"m", b"z"])
def test_coefficients_solve_the_interpolation_problem_up_to_the_ends(sv, boundary, scheme, n,
                                                                     device, iq):
    """Every coefficient, the first and last included, against a dense solve of
    the mirrored or zero-padded spline interpolation problem."""
    data = _rows(3, n, iq)
    coeffs = data.copy()
    sv.prefilter(coeffs, scheme, boundary, device=device)
    expected = splines.coefficients(data, SCHEMES.index(scheme), boundary.decode())
    np.testing.assert_allclose(coeffs, expected, rtol=0, atol=1e-6 * np.abs(data).max())


def _engine_at_positions(sv, row, scheme, nb_samples, positions, device):
    """Host or device engine images of one row at integer sample positions."""
    # One element at the origin, a plane wave at speed 1 straight down and
    # pixels on the z axis at k / 2: pixel k is reached at time k, position k.
    s = row.size
    engine = sv.engine([0.0, 0.0, 0.0], np.arange(s), [0.0], [0.0], np.arange(positions) / 2.0,
                       device=device)
    image = np.zeros((1, 1, 1, positions), row.dtype)
    sv.reconstruct(engine, row.reshape(1, 1, 1, s), [(1.0, 0.0, 0.0)], "PlaneWave2D", scheme,
                   "IdentityWindow", [], (0.0, s - 1.0, nb_samples, 1.0), image)
    engine.close()
    return image.ravel()


@PATHS
@pytest.mark.parametrize("scheme", SPLINES)
@pytest.mark.parametrize("length, nb_samples", [
    (12, 0), (12, 1), (12, 2), (12, 7), (12, 12), (12, 13), (12, 2 ** 40), (1, 1), (1, 3),
    (4, 3)])
def test_engine_gives_back_prefiltered_samples_for_any_nb_samples(sv, length, nb_samples,
                                                                  scheme, device, iq):
    """Prefiltered rows of S samples read through an interpolation value of
    nb_samples: positions below min(S, nb_samples) give the samples, the others 0."""
    data = _rows(1, length, iq)[0]
    coeffs = data.copy()
    sv.prefilter(coeffs, scheme, b"m", device=device)
    got = _engine_at_positions(sv, coeffs, scheme, nb_samples, length + 2, device)
    expected = np.zeros(length + 2, data.dtype)
    n = min(length, nb_samples)
    expected[:n] = data[:n]
    np.testing.assert_allclose(got, expected, rtol=0, atol=2e-5 * np.abs(data).max())


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("scheme", SCHEMES)
def test_device_prefilter_is_the_host_prefilter(sv, scheme, iq):
    data = _rows(5, 64, iq).reshape(1, 5, 1, 64)
    host, device = data.copy(), data.copy()
    sv.prefilter(host, scheme, b"m", device=HOST)
    sv.prefilter(device, scheme, b"m", device=DEVICE)
    np.testing.assert_array_equal(device, host)


@pytest.mark.parametrize("scheme", NON_SPLINES)
def test_non_spline_schemes_leave_data_unchanged(sv, scheme):
    data = _rows(4, 33, True)
    out = data.copy()
    sv.prefilter(out, scheme, b"z")
    np.testing.assert_array_equal(out, data)


@pytest.mark.parametrize("boundary", [b"x", b"M", b"\0", b"\xff"])
@pytest.mark.parametrize("scheme", ["NEAREST", "BSPLINE_3", "OMOMS_3"])
def test_unknown_boundary_code_is_refused_without_touching_data(sv, scheme, boundary):
    data = _rows(2, 16, False)
    out = data.copy()
    with pytest.raises(RuntimeError, match="unknown boundary code"):
        sv.prefilter(out, scheme, boundary)
    np.testing.assert_array_equal(out, data)
    with pytest.raises(RuntimeError, match="unknown boundary code"):
        sv.prefilter(None, scheme, boundary, channels=0, samples=0)


@pytest.mark.parametrize("channels, samples", [(0, 16), (2, 0), (-1, 16), (2, -5)])
@pytest.mark.parametrize("scheme", SPLINES)
def test_empty_or_negative_counts_filter_nothing(sv, scheme, channels, samples):
    data = _rows(2, 16, False)
    out = data.copy()
    sv.prefilter(out, scheme, b"m", channels=channels, samples=samples)
    np.testing.assert_array_equal(out, data)


def test_channels_are_filtered_independently(sv):
    data = _rows(6, 50, True)
    whole = data.copy()
    sv.prefilter(whole, "BSPLINE_5", b"m")
    for i in range(len(data)):
        row = data[i:i + 1].copy()
        sv.prefilter(row, "BSPLINE_5", b"m")
        np.testing.assert_array_equal(row[0], whole[i])
