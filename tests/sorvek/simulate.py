"""Simulated channel data of point targets, and NumPy references of the engine."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples"))
from demo_tools import envelope as analytic_envelope  # noqa: E402

C = 1540.0        # m/s
F0 = 5e6          # pulse centre frequency
FS = 40e6         # sampling frequency
WAVELENGTH = C / F0
SIGMA = 1e-7      # pulse envelope width (s)

# Constructor arguments of a usable window of each kind.
WINDOW_ARGS = {
    "Boxcar": [1.5],
    "Hanning": [1.5],
    "Hamming": [1.5],
    "IdentityWindow": [],
    "Selfridge2D": [WAVELENGTH, 0.27e-3],
    "Selfridge3D": [WAVELENGTH, 0.27e-3, 0.27e-3],
    "Tukey": [0.5, 1.5],
}


def linear_array(n, pitch=0.3e-3):
    x = (np.arange(n) - (n - 1) / 2.0) * pitch
    return np.stack([x, np.zeros(n), np.zeros(n)], axis=1)


def matrix_array(n, pitch=0.3e-3):
    c = (np.arange(n) - (n - 1) / 2.0) * pitch
    x, y = np.meshgrid(c, c, indexing="ij")
    return np.stack([x.ravel(), y.ravel(), np.zeros(n * n)], axis=1)


def delays(law, args, p, e):
    """Round-trip delays (float64) of image point(s) p (..., 3) to elements e
    (..., 3), as the delay laws define them; args are constructor arguments."""
    p = np.asarray(p, dtype=np.float64)
    e = np.asarray(e, dtype=np.float64)
    r_rx = np.sqrt(((p - e) ** 2).sum(axis=-1))
    if law == "PlaneWave2D":
        c, angle, offset = args
        r_rx = np.hypot(p[..., 0] - e[..., 0], p[..., 2] - e[..., 2])
        r_tx = np.cos(angle) * p[..., 2] + np.sin(angle) * p[..., 0]
    elif law == "PlaneWave3D":
        c, ax, ay, offset = args
        r_tx = (p[..., 0] * np.sin(ax) * np.cos(ay) + p[..., 1] * np.cos(ax) * np.sin(ay)
                + p[..., 2] * np.cos(ax) * np.cos(ay))
    else:
        c, vx, vy, vz, offset = args
        r_tx = np.sqrt(((p - np.array([vx, vy, vz])) ** 2).sum(axis=-1))
    return (r_tx + r_rx) / c + offset


def pulses(t, tau, iq):
    """Pulses centred at tau (..., 1) sampled at t: RF or analytic (IQ)."""
    d = t - tau
    env = np.exp(-0.5 * (d / SIGMA) ** 2)
    if iq:
        return env * np.exp(2j * np.pi * F0 * d)
    return env * np.cos(2 * np.pi * F0 * d)


def channel_data(law, laws, targets, positions, t_axis, iq=False):
    """(1, transmits, elements, samples) echoes of the targets."""
    raw = np.zeros((1, len(laws), len(positions), len(t_axis)),
                   dtype=np.complex128 if iq else np.float64)
    for ti, args in enumerate(laws):
        for target in targets:
            tau = delays(law, args, np.asarray(target)[None, :], positions)
            raw[0, ti] += pulses(t_axis[None, :], tau[:, None], iq)
    return raw.astype(np.complex64 if iq else np.float32)


def envelope(image, iq):
    """Envelope along z (last axis) of an image (..., nz)."""
    if iq:
        return np.abs(image)
    return analytic_envelope(image, axis=-1)


def das_linear_boxcar_pw2d(raw, positions, n_usable, x, y, z, laws, first, fs, f_number):
    """Plain NumPy delay-and-sum: 2-D plane waves, linear interpolation, boxcar
    aperture. Delays and aperture are evaluated in float32 with the engine's
    operation order, so the result differs from the engine by rounding of the
    sums only."""
    f32 = np.float32
    pos = positions.astype(f32)
    px, py, pz = np.meshgrid(np.asarray(x, f32), np.asarray(y, f32), np.asarray(z, f32),
                             indexing="ij")
    px, py, pz = (a.ravel()[:, None] for a in (px, py, pz))
    ex, ey, ez = pos[:, 0][None, :], pos[:, 1][None, :], pos[:, 2][None, :]
    dx, dy, dz = px - ex, py - ey, pz - ez
    reach = f32(2.0 * abs(f32(f_number))) * np.sqrt(dx * dx + dy * dy)
    inside = reach <= pz
    frames, nt, ne, ns = raw.shape
    out = np.zeros((frames, px.shape[0]), dtype=np.complex128 if np.iscomplexobj(raw)
                   else np.float64)
    for ti, (c, angle, offset) in enumerate(laws):
        i_c = f32(1.0) / f32(c)
        cos_a, sin_a = f32(np.cos(f32(angle))), f32(np.sin(f32(angle)))
        r_tx = cos_a * pz + sin_a * px
        r_rx = np.sqrt(dx * dx + dz * dz)
        tau = i_c * (r_tx + r_rx) + f32(offset)
        xs = (tau - f32(first)) * f32(fs)
        valid = inside & (xs >= 0) & (xs <= f32(n_usable - 1))
        xs = np.where(valid, xs, 0)
        i0 = np.floor(xs).astype(np.int64)
        frac = (xs - i0).astype(np.float64)
        i1 = np.minimum(i0 + 1, n_usable - 1)
        rows = np.arange(ne)[None, :]
        for f in range(frames):
            ch = raw[f, ti]
            v = (1.0 - frac) * ch[rows, i0] + frac * ch[rows, i1]
            out[f] += np.where(valid, v, 0).sum(axis=1)
    return out.reshape((frames, len(x), len(y), len(z)))
