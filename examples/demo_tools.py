"""Helpers of the plane-wave demo: a linear-array echo simulator, the B-mode
conversion (envelope, log compression, picture), the search for point targets
in a reconstructed image and a stand-in GPU array over host memory.

Coordinates are in metres with x lateral along the array and z the depth; the
array lies at z = 0. Times are in seconds. Only NumPy is needed, except for
the annotated picture, which uses Pillow when it is installed.
"""
import struct
import zlib

import numpy as np

C = 1540.0  # mean speed of sound in soft tissue (m/s)


class Probe:
    """A linear array: `n_el` elements at `pitch` along x, centred on x = 0."""

    def __init__(self, n_el=128, pitch=0.3e-3, el_width=0.27e-3, f0=5e6, bandwidth=0.6, fs=20e6):
        self.n_el = n_el
        self.pitch = pitch
        self.el_width = el_width
        self.f0 = f0                  # centre frequency (Hz)
        self.bandwidth = bandwidth    # fractional -6 dB bandwidth of the two-way pulse
        self.fs = fs                  # sampling frequency (Hz)

    @property
    def wavelength(self):
        return C / self.f0

    @property
    def aperture(self):
        return self.n_el * self.pitch

    def positions(self):
        """(n_el, 3) float32 element positions."""
        el = np.zeros((self.n_el, 3), np.float32)
        el[:, 0] = (np.arange(self.n_el) - (self.n_el - 1) / 2.0) * self.pitch
        return el

    @property
    def pulse_sigma(self):
        """Standard deviation (s) of the Gaussian envelope of the two-way pulse."""
        # A Gaussian envelope of standard deviation s has a spectrum of standard
        # deviation 1 / (2 pi s); its -6 dB width is 2 sqrt(2 ln 2) times that.
        sigma_f = self.bandwidth * self.f0 / (2.0 * np.sqrt(2.0 * np.log(2.0)))
        return 1.0 / (2.0 * np.pi * sigma_f)

    @property
    def pulse_lag(self):
        """Time from the start of the (causal) pulse to its envelope peak."""
        return 4.0 * self.pulse_sigma

    def pulse(self, t):
        """The two-way pulse, centred on t = 0 (the envelope peak)."""
        return np.exp(-0.5 * (t / self.pulse_sigma) ** 2) * np.cos(2.0 * np.pi * self.f0 * t)


# ------------------------------------------------------------------ phantom

def point_targets(column_x=-9e-3, depths=(10e-3, 15e-3, 20e-3, 25e-3, 30e-3, 35e-3, 40e-3),
                  row_z=30e-3, row_x=(-15e-3, -12e-3, -6e-3, -3e-3)):
    """(n, 2) array of (x, z) of the wire targets: a column and a row."""
    column = [(column_x, z) for z in depths]
    row = [(x, row_z) for x in row_x]
    return np.array(column + row)


def speckle_region(rng, x=(2e-3, 16e-3), z=(10e-3, 40e-3), density=70e6, cyst=(9e-3, 25e-3, 4e-3),
                   amplitude=0.008):
    """Random scatterers in a rectangle (density per m^2) with an anechoic disc
    (x, z, radius) in it; returns positions (n, 2) and Gaussian amplitudes."""
    n = int(density * (x[1] - x[0]) * (z[1] - z[0]))
    pos = np.column_stack([rng.uniform(x[0], x[1], n), rng.uniform(z[0], z[1], n)])
    if cyst is not None:
        cx, cz, r = cyst
        pos = pos[(pos[:, 0] - cx) ** 2 + (pos[:, 1] - cz) ** 2 > r * r]
    return pos, amplitude * rng.standard_normal(len(pos))


# --------------------------------------------------------------- simulation

def plane_wave_delays(points, elements, angle):
    """Round-trip times (n_el, n_points) of a plane wave steered by `angle`
    that crosses x = z = 0 at t = 0, scattered at `points` (n, 2) and received
    by `elements` (n_el, 3); the 2-D plane-wave delay law of the package."""
    px, pz = points[None, :, 0], points[None, :, 1]
    dx = px - elements[:, 0:1].astype(np.float64)
    r_rx = np.sqrt(dx * dx + pz * pz)
    return (np.cos(angle) * pz + np.sin(angle) * px + r_rx) / C


def insonified(points, angle, aperture, taper=2e-3):
    """Weight of each point in the plane wave sent by an aperture of the given
    width: 1 in the strip swept by the wave, fading out over `taper` at its edges."""
    x0 = np.abs(points[:, 0] - points[:, 1] * np.tan(angle))
    u = np.clip((x0 - (aperture / 2.0 - taper / 2.0)) / taper, 0.0, 1.0)
    return 0.5 * (1.0 + np.cos(np.pi * u))


def directivity(points, elements, probe):
    """Receive directivity (n_el, n_points) of elements of the probe's width."""
    dx = points[None, :, 0] - elements[:, 0:1].astype(np.float64)
    dz = points[None, :, 1]
    r = np.sqrt(dx * dx + dz * dz)
    return np.sinc(probe.el_width / probe.wavelength * dx / r) * dz / r


def simulate(probe, points, amplitudes, angles, n_samples, oversample=8, chunk=8192,
             noise=0.0, rng=None):
    """Channel data (1, n_angles, n_el, n_samples) float32 of one frame, one
    transmit per angle, sampled at probe.fs from t = 0.

    Every echo is the probe's pulse delayed by the round-trip time plus the
    pulse lag (the pulse is causal: it starts at the round-trip time). Echoes
    are placed on a grid `oversample` times finer (split linearly between its
    two nearest points), the grid is convolved with the pulse and every
    `oversample`-th sample is kept; `noise` adds white noise of that standard
    deviation."""
    elements = probe.positions()
    n_el = probe.n_el
    fine = n_samples * oversample
    fs_fine = probe.fs * oversample
    size = 1 << int(np.ceil(np.log2(fine + 16 * probe.pulse_sigma * fs_fine)))
    t_kernel = np.fft.fftfreq(size, 1.0 / size) / fs_fine   # 0, 1, ..., -1 samples
    kernel = np.fft.rfft(probe.pulse(t_kernel))
    rows = (np.arange(n_el) * fine)[:, None]
    out = np.zeros((1, len(angles), n_el, n_samples), np.float32)
    for k, angle in enumerate(angles):
        grid = np.zeros(n_el * fine)
        weight = amplitudes * insonified(points, angle, probe.aperture)
        for start in range(0, len(points), chunk):
            p = points[start:start + chunk]
            tau = plane_wave_delays(p, elements, angle) + probe.pulse_lag
            pos = tau * fs_fine
            i0 = np.floor(pos).astype(np.int64)
            frac = pos - i0
            a = weight[None, start:start + chunk] * directivity(p, elements, probe)
            keep = (i0 >= 0) & (i0 < fine - 1)
            idx = (rows + i0)[keep]
            grid += np.bincount(idx, (a * (1.0 - frac))[keep], minlength=grid.size)
            grid += np.bincount(idx + 1, (a * frac)[keep], minlength=grid.size)
        spectrum = np.fft.rfft(grid.reshape(n_el, fine), size, axis=1) * kernel
        rf = np.fft.irfft(spectrum, size, axis=1)[:, :fine:oversample]
        out[0, k] = rf
    if noise:
        rng = rng if rng is not None else np.random.RandomState(0)
        out += (noise * rng.standard_normal(out.shape)).astype(np.float32)
    return out


# ------------------------------------------------------------------ B-mode

def envelope(rf, axis=-1):
    """Envelope of real data along `axis`: modulus of the analytic signal,
    made with the FFT (the Hilbert transform)."""
    rf = np.asarray(rf, np.float64)
    n = rf.shape[axis]
    spectrum = np.fft.fft(rf, axis=axis)
    h = np.zeros(n)
    h[0] = 1.0
    if n % 2 == 0:
        h[n // 2] = 1.0
        h[1:n // 2] = 2.0
    else:
        h[1:(n + 1) // 2] = 2.0
    shape = [1] * rf.ndim
    shape[axis] = n
    return np.abs(np.fft.ifft(spectrum * h.reshape(shape), axis=axis))


def log_compress(env, dynamic_range=60.0, reference=None):
    """Envelope to dB relative to `reference` (the maximum by default),
    clipped to [-dynamic_range, 0]."""
    reference = env.max() if reference is None else reference
    tiny = reference * 10.0 ** (-dynamic_range / 20.0) / 10.0
    db = 20.0 * np.log10(np.maximum(env, tiny) / reference)
    return np.clip(db, -dynamic_range, 0.0)


def find_targets(env, x, z, targets, half_width=(1.0e-3, 0.6e-3)):
    """For each placed (x, z) target, the brightest pixel of `env` (nx, nz)
    within +-half_width of it. Returns rows of (placed x, placed z, found x,
    found z, error in x pixels, error in z pixels, peak in dB re the image
    maximum)."""
    dx, dz = float(x[1] - x[0]), float(z[1] - z[0])
    top = env.max()
    found = []
    for tx, tz in targets:
        ix = np.flatnonzero(np.abs(x - tx) <= half_width[0])
        iz = np.flatnonzero(np.abs(z - tz) <= half_width[1])
        if ix.size == 0 or iz.size == 0:
            found.append((tx, tz, np.nan, np.nan, np.inf, np.inf, -np.inf))
            continue
        patch = env[ix[0]:ix[-1] + 1, iz[0]:iz[-1] + 1]
        a, b = np.unravel_index(np.argmax(patch), patch.shape)
        fx, fz = float(x[ix[0] + a]), float(z[iz[0] + b])
        peak = 20.0 * np.log10(patch[a, b] / top) if top > 0 else -np.inf
        found.append((tx, tz, fx, fz, (fx - tx) / dx, (fz - tz) / dz, peak))
    return found


# ------------------------------------------------------------------ picture

def resample(db, x, z, pixel):
    """The dB image (nx, nz) on a grid of square pixels of side `pixel`,
    depth downwards: an array (rows = depth, columns = lateral), by linear
    interpolation along each axis."""
    xs = np.arange(x[0], x[-1] + pixel / 2, pixel)
    zs = np.arange(z[0], z[-1] + pixel / 2, pixel)
    along_z = np.empty((len(x), len(zs)))
    for i in range(len(x)):
        along_z[i] = np.interp(zs, z, db[i])
    out = np.empty((len(zs), len(xs)))
    for j in range(len(zs)):
        out[j] = np.interp(xs, x, along_z[:, j])
    return out


def gray(db, dynamic_range):
    """dB in [-dynamic_range, 0] to 8-bit gray levels."""
    return np.round((db + dynamic_range) / dynamic_range * 255.0).clip(0, 255).astype(np.uint8)


def write_png_plain(path, pixels):
    """A grayscale 8-bit PNG of the 2-D uint8 array, without Pillow."""
    h, w = pixels.shape
    raw = b"".join(b"\x00" + pixels[r].tobytes() for r in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def _font(size):
    from PIL import ImageFont
    try:
        return ImageFont.load_default(size)
    except TypeError:  # Pillow before 10.1: one bitmap size
        return ImageFont.load_default()


def write_bmode_png(path, db, x, z, dynamic_range, title, pixel=50e-6):
    """Writes the B-mode picture: the dB image (nx, nz) with square pixels of
    side `pixel`, depth downwards, lateral and depth axes in mm and a gray bar
    of the dB scale. Without Pillow, the bare image. Returns True when
    annotated."""
    img = gray(resample(db, x, z, pixel), dynamic_range)
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        write_png_plain(path, img)
        return False
    h, w = img.shape
    left, top, right, bottom = 64, 64, 110, 24
    canvas = Image.new("L", (left + w + right, top + h + bottom), 0)
    canvas.paste(Image.fromarray(img, "L"), (left, top))
    draw = ImageDraw.Draw(canvas)
    font, small = _font(15), _font(12)
    white = 255
    draw.text((left, 8), title, fill=white, font=font)
    # lateral axis on top (the array), depth axis on the left, ticks every 5 mm
    for mm in range(int(np.ceil(x[0] * 200)) * 5, int(np.floor(x[-1] * 1000)) + 1, 5):
        u = left + (mm * 1e-3 - x[0]) / pixel
        draw.line([(u, top - 6), (u, top - 1)], fill=white)
        draw.text((u - 8, top - 22), "%d" % mm, fill=white, font=small)
    for mm in range(int(np.ceil(z[0] * 200)) * 5, int(np.floor(z[-1] * 1000)) + 1, 5):
        v = top + (mm * 1e-3 - z[0]) / pixel
        draw.line([(left - 6, v), (left - 1, v)], fill=white)
        draw.text((left - 30, v - 7), "%d" % mm, fill=white, font=small)
    draw.text((left + w - 50, top - 40), "x (mm)", fill=white, font=small)
    draw.text((6, top - 40), "z (mm)", fill=white, font=small)
    # the dB bar
    bx, bw = left + w + 24, 16
    levels = np.linspace(255, 0, h).astype(np.uint8)
    bar = Image.fromarray(np.repeat(levels[:, None], bw, axis=1), "L")
    canvas.paste(bar, (bx, top))
    draw.rectangle([bx - 1, top - 1, bx + bw, top + h], outline=128)
    for level in range(0, int(dynamic_range) + 1, 10):
        v = top + level / dynamic_range * (h - 1)
        draw.line([(bx + bw, v), (bx + bw + 5, v)], fill=white)
        draw.text((bx + bw + 8, v - 7), "%d" % -level, fill=white, font=small)
    draw.text((bx - 2, top + h + 4), "dB", fill=white, font=small)
    canvas.save(path)
    return True


# ------------------------------------------------------------- GPU stand-in

class FakeGpuArray:
    """What the device functions read of a GPU array (`shape`, `dtype`, `ptr`,
    the address of the first element), over a C-contiguous NumPy array that
    it keeps alive. There is no GPU here: the device engine works on host
    memory at that address."""

    def __init__(self, host):
        if not host.flags.c_contiguous:
            raise ValueError("a C-contiguous array is needed")
        self.host = host
        self.shape = host.shape
        self.dtype = host.dtype
        self.ptr = host.ctypes.data

    def get(self):
        """The contents, as a GPU array's copy to the host would give them."""
        return self.host.copy()
