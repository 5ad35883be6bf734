"""NumPy reference of spline interpolation: kernels, coefficients, values."""
from math import factorial

import numpy as np


def comb(n, k):
    return factorial(n) // (factorial(k) * factorial(n - k))


def bspline(degree, x):
    """Centred B-spline of `degree`, from its truncated-power form."""
    x = np.asarray(x, dtype=np.float64)
    half = (degree + 1) / 2.0
    out = np.zeros_like(x)
    for k in range(degree + 2):
        out += (-1) ** k * comb(degree + 1, k) * np.maximum(x + half - k, 0.0) ** degree
    return out / factorial(degree)


def omoms3(x):
    """Cubic OMOMS: the cubic B-spline plus 1/42 of its second derivative."""
    x = np.asarray(x, dtype=np.float64)
    second = np.zeros_like(x)
    for k in range(5):
        second += (-1) ** k * comb(4, k) * np.maximum(x + 2.0 - k, 0.0)
    return bspline(3, x) + second / 42.0


# scheme -> (kernel, half support)
KERNELS = {
    3: (lambda x: bspline(3, x), 2),
    4: (lambda x: bspline(4, x), 3),
    5: (lambda x: bspline(5, x), 3),
    6: (omoms3, 2),
}


def mirror(k, n):
    """Whole-sample symmetric index into a row of n samples."""
    if n == 1:
        return np.zeros_like(k)
    period = 2 * n - 2
    k = np.mod(k, period)
    return np.where(k < n, k, period - k)


def _matrix(scheme, n, wrap):
    kernel, support = KERNELS[scheme]
    a = np.zeros((n, n))
    j = np.arange(n)
    for d in range(-support, support + 1):
        k = j - d
        if wrap:
            np.add.at(a, (j, mirror(k, n)), kernel(d))
        else:
            inside = (k >= 0) & (k < n)
            a[j[inside], k[inside]] += kernel(d)
    return a


def _solve(a, b):
    """a x = b by Gaussian elimination without pivoting, which the spline
    matrices allow (their rows are diagonally dominant). Plain NumPy: LAPACK's
    threads make small solves take seconds on a busy machine."""
    a, b = a.astype(np.complex128), b.astype(np.complex128)
    n = len(a)
    for i in range(n - 1):
        f = a[i + 1:, i] / a[i, i]
        a[i + 1:, i:] -= f[:, None] * a[i, i:]
        b[i + 1:] -= f[:, None] * b[i]
    x = np.empty_like(b)
    for i in range(n - 1, -1, -1):
        x[i] = (b[i] - (a[i, i + 1:, None] * x[i + 1:]).sum(axis=0)) / a[i, i]
    return x


def coefficients(samples, scheme, boundary="m", pad=80):
    """Coefficients whose spline passes through `samples` (last axis): with the
    mirrored extension ('m'), or those of the zero-padded signal ('z')."""
    samples = np.asarray(samples)
    n = samples.shape[-1]
    flat = samples.reshape(-1, n).T.astype(np.complex128)
    if boundary == "m":
        c = _solve(_matrix(scheme, n, True), flat)
    else:
        padded = np.zeros((n + 2 * pad, flat.shape[1]), np.complex128)
        padded[pad:pad + n] = flat
        c = _solve(_matrix(scheme, n + 2 * pad, False), padded)[pad:pad + n]
    c = c.T.reshape(samples.shape)
    return c if np.iscomplexobj(samples) else c.real


def interpolate(coeffs, scheme, positions):
    """Value at `positions` of the spline with mirrored coefficients `coeffs` (1-D)."""
    kernel, support = KERNELS[scheme]
    n = coeffs.shape[-1]
    positions = np.asarray(positions, dtype=np.float64)
    base = np.floor(positions).astype(np.int64)
    out = np.zeros(positions.shape, np.result_type(coeffs.dtype, np.float64))
    for off in range(-support, support + 2):
        k = base + off
        out += coeffs[mirror(k, n)] * kernel(positions - k)
    return out
