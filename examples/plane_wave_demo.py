"""Plane-wave compounding with a linear array, end to end.

    python3 examples/plane_wave_demo.py [--out DIR] [--angles N] [--quick]

Simulates the echoes of a phantom (wire targets and a speckle region with an
anechoic cyst) for several steered plane waves, prefilters the channel data
for B-spline interpolation, reconstructs one compounded RF image on the CPU
with the package's delay-and-sum, and writes the log-compressed B-mode picture
to DIR/plane_wave_bmode.png. It prints where each wire was found against
where it was placed and the time the reconstruction took, then does the same
reconstruction through the device class on stand-in GPU arrays and checks that
both images agree.

Exit status 1 when a wire is found more than one pixel away from its place
(or not found), or when the two images disagree.
"""
import argparse
import importlib.machinery
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)


def built_in_place(tree):
    """Whether `tree` holds the package with beamsum built for this interpreter."""
    das = os.path.join(tree, "kavri", "core", "natx", "imaging", "das")
    return any(os.path.exists(os.path.join(das, "beamsum" + suffix))
               for suffix in importlib.machinery.EXTENSION_SUFFIXES)


# The checkout's package when it is built in place, else the installed one.
if built_in_place(TREE):
    sys.path.insert(0, TREE)
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import demo_tools as dt  # noqa: E402

try:
    from kavri.core.natx.imaging.das import beamsum
except ImportError as e:
    sys.exit("kavri is neither built in %s (make build) nor installed (pip install .): %s"
             % (TREE, e))
from kavri.core.natx.imaging.functors import delays, windows  # noqa: E402
from kavri.core.natx.imaging.interpolator import interpolator  # noqa: E402

DYNAMIC_RANGE = 60.0   # dB shown
F_NUMBER = 1.5         # receive aperture: half-width = depth / (2 F)


def load_prefilter():
    """The prefilter module, or None when this build has none."""
    try:
        from kavri.core.natx.imaging.interpolator import prefilter
    except ImportError:
        return None
    return prefilter


def device_ready():
    return hasattr(beamsum._beamsum_device, "call_reconstruct")


def scene(quick):
    """Probe, wire targets, speckle scatterers, steering angles and image axes."""
    rng = np.random.RandomState(1)
    probe = dt.Probe(n_el=64 if quick else 128)
    half = probe.aperture / 2.0
    wavelength = probe.wavelength
    # lateral pixels of half a wavelength; axial of an eighth, so that the RF
    # image (period half a wavelength in depth) is sampled well for the envelope
    x = np.arange(-half + 0.5e-3, half - 0.5e-3, wavelength / 2.0).astype(np.float32)
    z_end = 25e-3 if quick else 45e-3
    z = np.arange(5e-3, z_end, wavelength / 8.0).astype(np.float32)
    if quick:
        wires = dt.point_targets(-4e-3, (8e-3, 12e-3, 16e-3, 20e-3), 16e-3, (-7e-3, -1e-3))
        speckle, amp = dt.speckle_region(rng, x=(2e-3, 8e-3), z=(8e-3, 22e-3),
                                         cyst=(5e-3, 15e-3, 2e-3))
    else:
        wires = dt.point_targets()
        speckle, amp = dt.speckle_region(rng)
    points = np.concatenate([wires, speckle])
    amplitudes = np.concatenate([np.ones(len(wires)), amp])
    return probe, wires, points, amplitudes, x, z


def sample_count(probe, x, z, angles):
    """Samples per channel covering every echo of the image region."""
    corners = np.array([(x[0], z[-1]), (x[-1], z[-1])], np.float64)
    longest = max(dt.plane_wave_delays(corners, probe.positions(), a).max() for a in angles)
    return int(np.ceil((longest + probe.pulse_lag + 5 * probe.pulse_sigma) * probe.fs)) + 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "out"),
                        help="folder of the picture (default: out/ of the repository)")
    parser.add_argument("--angles", type=int, default=9, help="steered plane waves")
    parser.add_argument("--max-angle", type=float, default=12.0, help="steering range, degrees")
    parser.add_argument("--quick", action="store_true", help="a smaller problem (tests)")
    opts = parser.parse_args()
    if opts.angles < 1:
        sys.exit("plane_wave_demo.py: --angles must be 1 or more, not %d" % opts.angles)

    probe, wires, points, amplitudes, x, z = scene(opts.quick)
    angles = np.deg2rad(np.linspace(-opts.max_angle, opts.max_angle, opts.angles))
    n_samples = sample_count(probe, x, z, angles)
    t = (np.arange(n_samples) / probe.fs).astype(np.float32)
    y = np.zeros(1, np.float32)
    el = probe.positions()

    print("plane-wave demo: %d-element linear array, pitch %.2f mm, f0 %.1f MHz, fs %.0f MHz, "
          "c %.0f m/s" % (probe.n_el, probe.pitch * 1e3, probe.f0 / 1e6, probe.fs / 1e6, dt.C))
    print("  %d steered plane waves from %+.1f to %+.1f deg, %d samples per channel"
          % (len(angles), -opts.max_angle, opts.max_angle, n_samples))
    print("  phantom: %d wires and %d speckle scatterers (anechoic cyst)"
          % (len(wires), len(points) - len(wires)))
    started = time.perf_counter()
    raw = dt.simulate(probe, points, amplitudes, angles, n_samples, noise=1e-2)
    print("  channel data %s float32 simulated in %.1f s"
          % ("x".join(map(str, raw.shape)), time.perf_counter() - started))
    channel_data = raw.copy()  # as acquired, for the device road

    # One delay law per transmit, compounded in one call; the offset moves the
    # time origin from the start of the pulse to its peak.
    laws = np.empty(len(angles), object)
    laws[:] = [delays._PlaneWave2D(dt.C, float(a), probe.pulse_lag) for a in angles]
    window = windows._Hanning(F_NUMBER)

    prefilter = load_prefilter()
    if prefilter is not None:
        interp = interpolator._Bspline3(float(t[0]), float(t[-1]), n_samples, probe.fs)
        started = time.perf_counter()
        prefilter.call_prefilter_host(raw, "m", interp)
        scheme = "B-spline 3"
        print("  prefiltered for cubic B-splines (mirror boundary) in %.3f s"
              % (time.perf_counter() - started))
    else:
        interp = interpolator._Linear(float(t[0]), float(t[-1]), n_samples, probe.fs)
        scheme = "linear"
        print("  note: the prefilter module is not built yet; linear interpolation instead "
              "of B-spline 3")

    bf = beamsum._beamsum_host(el.ravel(), t, x, y, z)
    image = np.zeros((1, x.size, 1, z.size), np.float32)
    started = time.perf_counter()
    bf.call_reconstruct(raw, laws[0], laws, interp, window, image)
    elapsed = time.perf_counter() - started
    work = x.size * z.size * probe.n_el * len(angles)
    print("host reconstruction (%s, Hanning F/%.1f): %d x %d pixels in %.3f s, "
          "%.0f M pixel-element-transmits/s"
          % (scheme, F_NUMBER, x.size, z.size, elapsed, work / elapsed / 1e6))

    env = dt.envelope(image[0, :, 0, :], axis=-1)
    db = dt.log_compress(env, DYNAMIC_RANGE)
    failures = 0
    print("wires (placed -> found; error in pixels of %.3f x %.4f mm; envelope peak in dB "
          "relative to the image's maximum)"
          % ((x[1] - x[0]) * 1e3, (z[1] - z[0]) * 1e3))
    for tx, tz, fx, fz, ex, ez, peak in dt.find_targets(env, x, z, wires):
        ok = abs(ex) <= 1.0 and abs(ez) <= 1.0 and peak > -20.0
        failures += not ok
        print("  x %6.2f z %5.2f mm -> x %6.2f z %5.2f mm  (%+5.2f, %+5.2f) px  %6.1f dB  %s"
              % (tx * 1e3, tz * 1e3, fx * 1e3, fz * 1e3, ex, ez, peak, "ok" if ok else "OFF"))

    os.makedirs(opts.out, exist_ok=True)
    path = os.path.join(opts.out, "plane_wave_bmode.png")
    title = "%d plane waves, %d elements, %s, %d dB" % (len(angles), probe.n_el, scheme,
                                                          DYNAMIC_RANGE)
    annotated = dt.write_bmode_png(path, db, x.astype(np.float64), z.astype(np.float64),
                                   DYNAMIC_RANGE, title)
    print("B-mode picture: %s%s" % (path, "" if annotated else " (Pillow missing: no axes)"))

    if device_ready():
        dev_raw = dt.FakeGpuArray(channel_data)
        dev_image = dt.FakeGpuArray(np.zeros_like(image))
        dev_prefilter = getattr(prefilter, "call_prefilter_device", None)
        if prefilter is not None and dev_prefilter is not None:
            dev_prefilter(dev_raw, "m", interp)
        elif prefilter is not None:
            channel_data[...] = raw
        dbf = beamsum._beamsum_device(el.ravel(), t, x, y, z)
        started = time.perf_counter()
        out = dbf.call_reconstruct(dev_raw, laws[0], laws, interp, window, dev_image)
        elapsed = time.perf_counter() - started
        diff = np.abs(out.get() - image).max() / np.abs(image).max()
        agree = out is dev_image and diff <= 1e-5
        failures += not agree
        print("device reconstruction (stand-in GPU arrays): %.3f s, largest difference to the "
              "host image %.1e of its peak  %s" % (elapsed, diff, "ok" if agree else "DIFFERENT"))
    else:
        print("note: the device methods of beamsum are not built yet; device road skipped")

    if failures:
        print("FAILED: %d check(s) off" % failures)
        return 1
    print("all wires within one pixel of their places")
    return 0


if __name__ == "__main__":
    sys.exit(main())
