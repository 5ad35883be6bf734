"""What the prefilters compute: spline coefficients against NumPy, in place, for
host and GPU arrays, and reconstructions that read them."""
import numpy as np
import pytest

import prefilter_splines as splines
from prefilter_cases import FUNCTIONS, NON_SPLINES, SPLINES, FakeGPUArray, is_iq, rows


def _call(pf, function, data, boundary, interp):
    raw = data if function.endswith("_host") else FakeGPUArray(data)
    return getattr(pf, function)(raw, boundary, interp)


@pytest.mark.parametrize("boundary", ["m", "z"])
@pytest.mark.parametrize("scheme", SPLINES)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_spline_coefficients_match_numpy(pf, make_interp, function, scheme, boundary):
    data = rows((2, 1, 3, 57), is_iq(function), seed=scheme)
    out = data.copy()
    _call(pf, function, out, boundary, make_interp(scheme))
    expected = splines.coefficients(data, scheme, boundary)
    assert np.abs(out - data).max() > 1e-2  # the filter did change the data
    np.testing.assert_allclose(out, expected, rtol=0, atol=3e-6 * np.abs(data).max())


@pytest.mark.parametrize("scheme", SPLINES)
@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_coefficients_give_the_samples_back_at_integer_positions(pf, make_interp, scheme, iq):
    data = rows((1, 1, 2, 30), iq, seed=7)
    coeffs = data.copy()
    (pf.call_prefilter_iq_host if iq else pf.call_prefilter_host)(coeffs, "mirror",
                                                                  make_interp(scheme))
    for r in range(2):
        back = splines.interpolate(coeffs[0, 0, r].astype(np.complex128 if iq else np.float64),
                                   scheme, np.arange(30))
        np.testing.assert_allclose(back, data[0, 0, r], rtol=0, atol=2e-5)


@pytest.mark.parametrize("boundary", ["m", "z"])
@pytest.mark.parametrize("scheme", NON_SPLINES)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_nearest_linear_and_keys_leave_data_unchanged(pf, make_interp, function, scheme,
                                                      boundary):
    data = rows((1, 2, 2, 20), is_iq(function))
    out = data.copy()
    _call(pf, function, out, boundary, make_interp(scheme))
    np.testing.assert_array_equal(out, data)


@pytest.mark.parametrize("function", ["call_prefilter_host", "call_prefilter_iq_host"])
def test_host_result_is_a_new_array_over_the_callers_memory(pf, make_interp, function):
    data = rows((2, 1, 2, 16), is_iq(function))
    raw = data.copy()
    out = getattr(pf, function)(raw, "m", make_interp(3))
    assert isinstance(out, np.ndarray) and out is not raw
    assert out.shape == raw.shape and out.dtype == raw.dtype and out.flags.writeable
    assert out.ctypes.data == raw.ctypes.data
    np.testing.assert_array_equal(out, raw)
    assert not np.array_equal(raw, data)
    # The result holds the caller's buffer: it outlives the original array.
    expected = raw.copy()
    del raw
    np.testing.assert_array_equal(out, expected)


def test_result_of_one_call_is_accepted_by_the_next(pf, make_interp):
    data = rows((1, 1, 1, 24), False)
    first = pf.call_prefilter_host(data.copy(), "m", make_interp(3))
    second = pf.call_prefilter_host(first.base, "m", make_interp(3))  # the view object itself
    assert second.ctypes.data == first.ctypes.data
    once = splines.coefficients(data, 3)
    np.testing.assert_allclose(second, splines.coefficients(once, 3), rtol=0, atol=1e-5)


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_device_result_is_the_gpu_array_itself(pf, make_interp, iq):
    data = rows((1, 3, 1, 32), iq)
    gpu = FakeGPUArray(data)
    out = (pf.call_prefilter_iq_device if iq else pf.call_prefilter_device)(gpu, "m",
                                                                            make_interp(5))
    assert out is gpu
    np.testing.assert_allclose(data, splines.coefficients(rows((1, 3, 1, 32), iq), 5),
                               rtol=0, atol=1e-5)


# -------------------------------------------------- prefilter, then reconstruct

C, FS, N_EL, N_S = 1540.0, 20e6, 8, 400


@pytest.fixture(scope="module")
def scene():
    from kavri.core.natx.imaging.das import beamsum
    from kavri.core.natx.imaging.functors import delays
    el = np.zeros((N_EL, 3), np.float32)
    el[:, 0] = (np.arange(N_EL) - (N_EL - 1) / 2) * 0.3e-3
    t = (np.arange(N_S) / FS).astype(np.float32)
    x = np.linspace(-1e-3, 1e-3, 5).astype(np.float32)
    z = np.linspace(6e-3, 9e-3, 7).astype(np.float32)
    bf = beamsum._beamsum_host(el.ravel(), t, x, np.zeros(1, np.float32), z)
    law = delays._PlaneWave2D(C, 0.1, 0.0)
    laws = np.empty(1, object)
    laws[0] = law
    # Sample position of every (x, z, element) delay.
    pos = np.array([[[(law({"x": float(a), "y": 0.0, "z": float(b)},
                           {"x": float(el[e, 0]), "y": 0.0, "z": 0.0}) - t[0]) * FS
                      for e in range(N_EL)] for b in z] for a in x])
    return bf, law, laws, t, pos


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("scheme", SPLINES)
def test_reconstruction_of_prefiltered_data_is_the_spline_interpolation(pf, scene, scheme, iq):
    """Delay and sum with the identity window over the spline through the samples."""
    from kavri.core.natx.imaging.functors import windows
    from kavri.core.natx.imaging.interpolator import interpolator
    from prefilter_cases import SCHEME_NAMES
    bf, law, laws, t, pos = scene
    interp = getattr(interpolator, SCHEME_NAMES[scheme])(float(t[0]), float(t[-1]), N_S, FS)
    raw = rows((1, 1, N_EL, N_S), iq, seed=1)
    coeffs = raw.copy()
    (pf.call_prefilter_iq_host if iq else pf.call_prefilter_host)(coeffs, "m", interp)
    image = np.zeros((1, 5, 1, 7), raw.dtype)
    method = bf.call_reconstruct_iq if iq else bf.call_reconstruct
    method(coeffs, law, laws, interp, windows._IdentityWindow(), image)

    ref_coeffs = splines.coefficients(raw[0, 0], scheme)
    expected = sum(splines.interpolate(ref_coeffs[e], scheme, pos[:, :, e])
                   for e in range(N_EL))
    np.testing.assert_allclose(image[0, :, 0, :], expected, rtol=0, atol=2e-4)
