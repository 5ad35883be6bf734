"""Throughput of libsorvek's host engine against a vectorised NumPy
delay-and-sum on the same data (2-D plane waves, linear interpolation, boxcar
aperture), with one thread and with all threads, measured side by side.

    python3 bench/engine.py [--quick]

Needs an in-place build (libsorvek and libsorvek_testapi in kavri/core/lib).
Throughput counts pixels x elements x transmits per second.
"""
import argparse
import os
import sys
import time

# NumPy's BLAS threads would spin beside the engine's threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "sorvek"))

import simulate as sim  # noqa: E402
from sorvek_ctypes import Sorvek  # noqa: E402


def numpy_das(raw, positions, t0, fs, x, z, angles, f_number, chunk=4096):
    """Delay-and-sum vectorised over pixels and elements, one transmit at a time."""
    px, pz = np.meshgrid(x.astype(np.float32), z.astype(np.float32), indexing="ij")
    px, pz = px.ravel(), pz.ravel()
    ex = positions[:, 0].astype(np.float32)[None, :]
    nt, ne, ns = raw.shape[1:]
    out = np.zeros(px.size, dtype=np.float32)
    rows = np.arange(ne)[None, :] * ns
    for start in range(0, px.size, chunk):
        cx, cz = px[start:start + chunk, None], pz[start:start + chunk, None]
        dx = cx - ex
        inside = np.float32(2 * f_number) * np.abs(dx) <= cz
        r_rx = np.sqrt(dx * dx + cz * cz)
        acc = np.zeros(cx.shape[0], dtype=np.float32)
        for t, angle in enumerate(angles):
            tau = (np.float32(np.cos(angle)) * cz + np.float32(np.sin(angle)) * cx + r_rx) \
                / np.float32(sim.C)
            s = (tau - np.float32(t0)) * np.float32(fs)
            valid = inside & (s >= 0) & (s <= ns - 1)
            s = np.where(valid, s, 0)
            i0 = s.astype(np.int64)
            frac = s - i0
            i1 = np.minimum(i0 + 1, ns - 1)
            flat = raw[0, t].ravel()
            v = (1 - frac) * flat[rows + i0] + frac * flat[rows + i1]
            acc += np.where(valid, v, 0).sum(axis=1)
        out[start:start + chunk] = acc
    return out.reshape(len(x), 1, len(z))


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smaller problem")
    args = parser.parse_args()

    ne, nt = (64, 3) if args.quick else (128, 5)
    nx, nz = (64, 128) if args.quick else (128, 256)
    positions = sim.linear_array(ne)
    x = np.linspace(-15e-3, 15e-3, nx)
    z = np.linspace(5e-3, 45e-3, nz)
    t0, ns = 0.0, 2600
    t_axis = t0 + np.arange(ns) / sim.FS
    angles = np.deg2rad(np.linspace(-8, 8, nt))
    rng = np.random.RandomState(0)
    raw = rng.standard_normal((1, nt, ne, ns)).astype(np.float32)
    f_number = 1.0
    work = nx * nz * ne * nt

    sv = Sorvek()
    engine = sv.engine(positions, t_axis, x, [0.0], z)
    image = np.zeros((1, nx, 1, nz), dtype=np.float32)
    laws = [[sim.C, a, 0.0] for a in angles]
    interp = (t0, t_axis[-1], ns, sim.FS)

    def run_engine():
        sv.reconstruct(engine, raw, laws, "PlaneWave2D", "LINEAR", "Boxcar", [f_number], interp,
                       image)

    ref = numpy_das(raw, positions, t0, sim.FS, x, z, angles, f_number)
    run_engine()
    err = np.abs(image[0] - ref).max() / np.abs(ref).max()

    all_threads = sv.max_threads()
    t_numpy = best_time(lambda: numpy_das(raw, positions, t0, sim.FS, x, z, angles, f_number),
                        2 if args.quick else 3)
    sv.set_num_threads(1)
    t_one = best_time(run_engine, 3)
    sv.set_num_threads(all_threads)
    t_all = best_time(run_engine, 10)

    rate = lambda t: work / t / 1e6  # noqa: E731
    print("host engine, 2-D plane waves, linear interpolation, boxcar F/%.1f" % f_number)
    print("  %d x %d pixels, %d elements, %d transmits, %d samples; max relative difference "
          "to NumPy %.1e" % (nx, nz, ne, nt, ns, err))
    print("  %-22s %10.1f M pixel-element-transmits/s" % ("NumPy (vectorised)", rate(t_numpy)))
    print("  %-22s %10.1f M/s  %6.1fx NumPy" % ("engine, 1 thread", rate(t_one), t_numpy / t_one))
    print("  %-22s %10.1f M/s  %6.1fx NumPy  %5.1fx one thread"
          % ("engine, %d threads" % all_threads, rate(t_all), t_numpy / t_all, t_one / t_all))


if __name__ == "__main__":
    main()
