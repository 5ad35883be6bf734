"""Throughput of libsorvek's host engine against a Numba kernel and a NumPy
delay-and-sum on the same data, with one thread and with all threads.

    python3 bench/engine.py [--quick] [--busy] [--baseline DIR]
                            [--pixels N ...] [--frames N ...] [--budget S]

The problem is the plane-wave demo's: a 128-element linear array (pitch 0.3 mm),
9 plane waves steered from -12 to +12 degrees, 2000 samples at 20 MHz,
c = 1540 m/s, receive aperture F/1.5, pixels spread over x in +-18.7 mm and z in
5..45 mm. Rows: linear and cubic B-spline interpolation (the cubic on data
prefiltered by the library), boxcar and Hanning windows, 1 and 16 frames,
256 x 256 and 512 x 512 pixels. Throughput is in M pixel-element-transmits per
second: pixels x 128 elements x 9 transmits x frames / time, whatever the
aperture leaves out.

Columns (one Markdown table row per configuration):
  E1, EN  the engine (this tree's kavri/core/lib, or $SORVEK_LIB_DIR), 1 and N threads
  N1, NN  a Numba kernel as a performance-minded user writes it (numba_kernel below)
  NumPy   a vectorised NumPy delay-and-sum; slow, so only on rows of at most 256 x 256
          pixels and one frame
  B1, BN  with --baseline DIR: the engine of another build (libsorvek.so and
          libsorvek_testapi.so in DIR), run in a subprocess on the same rows, taking
          turns with this tree's engine; that build prefilters its own data
  a/b     ratios of the throughputs
  diff    largest difference of the Numba and NumPy images to the engine's, relative
          to its peak; diffB the same for the baseline

Every image is checked before its row is timed: the bench stops when one
differs from the engine's by more than 1e-3 of its peak. Each figure is the best
of repeated runs (at least 2, and more within about a second) after a first,
untimed run. --busy starts as many busy-loop processes as there are cores and
times the same rows while they compete, taking the median of the runs instead
of the best (NumPy left out): EN/E1 says whether all threads beat one thread on
a loaded machine. --quick is a smoke run of under a minute (128 x 128 pixels,
1 and 4 frames, shorter timings).

Numba comes from PyPI; without it its columns are left out. A virtual environment
of its own, anywhere outside the checkout, keeps it apart from the system's
Python; the engine is reached through ctypes, so any NumPy that Numba supports
will do (Numba 0.68.1 with NumPy 2.4.6 on CPython 3.11 here):

    python3 -m venv ~/numba-venv
    ~/numba-venv/bin/pip install numba
    ~/numba-venv/bin/python bench/engine.py

A baseline is the in-place build of another commit, made in a worktree of its
own (of a commit whose test library has the calls this script makes):

    git worktree add ../kavri-baseline COMMIT
    make -C ../kavri-baseline build
    python3 bench/engine.py --baseline ../kavri-baseline/kavri/core/lib

Needs an in-place build (make build) for libsorvek and libsorvek_testapi.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads would spin beside the engine's threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "sorvek"))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import demo_tools as dt  # noqa: E402
import sorvek_ctypes  # noqa: E402

try:
    import numba
except ImportError:
    numba = None

N_ELEMENTS = 128
PITCH = 0.3e-3
N_SAMPLES = 2000
FS = 20e6
MAX_ANGLE = 12.0
N_ANGLES = 9
F_NUMBER = 1.5
TOLERANCE = 1e-3
NUMPY_MAX_PIXELS = 256

SCHEMES = {"linear": "LINEAR", "cubic": "BSPLINE_3"}
WINDOWS = {"boxcar": "Boxcar", "hanning": "Hanning"}

F32 = np.float32
ZERO, HALF, ONE, TWO = F32(0), F32(0.5), F32(1), F32(2)
SIXTH, TWO_THIRDS, PI = F32(1.0 / 6.0), F32(2.0 / 3.0), F32(np.pi)


# ------------------------------------------------------------------ problem

class Problem(object):
    """The acquisition, its image grids, data sets and engines, built on demand
    and kept (the same in every process: the simulation is seeded)."""

    def __init__(self, sv):
        self.sv = sv
        self.probe = dt.Probe(n_el=N_ELEMENTS, pitch=PITCH, fs=FS)
        self.angles = np.deg2rad(np.linspace(-MAX_ANGLE, MAX_ANGLE, N_ANGLES))
        self.t_axis = (np.arange(N_SAMPLES) / FS).astype(F32)
        self.positions = self.probe.positions()
        self.offset = self.probe.pulse_lag  # time origin at the pulse's peak
        self.laws = [[dt.C, a, self.offset] for a in self.angles]
        self.interp = (float(self.t_axis[0]), float(self.t_axis[-1]), N_SAMPLES, FS)
        self._frame = None
        self._data = {}
        self._engines = {}

    def axes(self, pixels):
        half = self.probe.aperture / 2.0
        x = np.linspace(-half + 0.5e-3, half - 0.5e-3, pixels).astype(F32)
        z = np.linspace(5e-3, 45e-3, pixels).astype(F32)
        return x, z

    def data(self, frames, scheme):
        """(frames, transmits, elements, samples) float32; frame f is the echoes
        of the demo's wire targets scaled by 1 + f / frames; prefiltered for
        the cubic scheme."""
        key = (frames, scheme)
        if key not in self._data:
            if self._frame is None:
                wires = dt.point_targets()
                self._frame = dt.simulate(self.probe, wires, np.ones(len(wires)), self.angles,
                                          N_SAMPLES, noise=1e-2)[0]
            raw = np.empty((frames,) + self._frame.shape, F32)
            for f in range(frames):
                raw[f] = self._frame * F32(1.0 + f / frames)
            if SCHEMES[scheme] != "LINEAR":
                self.sv.prefilter(raw, SCHEMES[scheme], b"m")
            self._data[key] = raw
        return self._data[key]

    def engine(self, pixels):
        if pixels not in self._engines:
            x, z = self.axes(pixels)
            self._engines[pixels] = self.sv.engine(self.positions, self.t_axis, x, [0.0], z)
        return self._engines[pixels]

    def work(self, row):
        return row["pixels"] ** 2 * N_ELEMENTS * N_ANGLES * row["frames"]

    def engine_run(self, row):
        """A function that reconstructs the row with the engine, and its image."""
        pixels, frames = row["pixels"], row["frames"]
        raw = self.data(frames, row["scheme"])
        image = np.zeros((frames, pixels, 1, pixels), F32)
        engine = self.engine(pixels)

        def run():
            self.sv.reconstruct(engine, raw, self.laws, "PlaneWave2D", SCHEMES[row["scheme"]],
                                WINDOWS[row["window"]], [F_NUMBER], self.interp, image)
        return run, image[:, :, 0, :]

    def das_args(self, row):
        """Arguments of numba_kernel's and numpy_das's functions, float32."""
        x, z = self.axes(row["pixels"])
        angles = self.angles.astype(F32)
        return (self.data(row["frames"], row["scheme"]), self.positions[:, 0].copy(), x, z,
                np.cos(angles), np.sin(angles), F32(1.0 / dt.C), F32(self.offset),
                F32(self.t_axis[0]), F32(FS), F32(F_NUMBER))


# ------------------------------------------------------------ contenders

def numba_kernel(cubic, hanning):
    """Delay-and-sum of plane waves for a linear array, parallel over pixels:
    the receive distance and the window are computed once per (pixel, element)
    and shared by the transmits, and only the elements within the aperture
    (half-width depth / (2 F), one element of margin) are visited. Cubic
    B-splines read prefiltered data; taps beyond the ends are mirrored, as the
    engine does. Frames are summed one after the other: computing the taps
    once for all frames ran slower, each frame's samples being far apart."""

    @numba.njit(inline="always")
    def mirror(k, n):
        k = -k if k < 0 else k
        return 2 * (n - 1) - k if k > n - 1 else k

    @numba.njit(inline="always", fastmath=True)
    def cubic_bspline(raw, fr, t, e, i, u):
        """The spline of coefficients raw[fr, t, e] at sample i + u, 0 <= u < 1."""
        n = raw.shape[3]
        v = ONE - u
        w0, w3 = v * v * v * SIXTH, u * u * u * SIXTH
        w1 = (HALF * u - ONE) * u * u + TWO_THIRDS
        w2 = (HALF * v - ONE) * v * v + TWO_THIRDS
        c = raw[fr, t, e]
        if i >= 1 and i + 2 < n:
            return (w0 * c[i - 1] + w1 * c[i]) + (w2 * c[i + 1] + w3 * c[i + 2])
        return ((w0 * c[mirror(i - 1, n)] + w1 * c[i])
                + (w2 * c[mirror(i + 1, n)] + w3 * c[mirror(i + 2, n)]))

    @numba.njit(inline="always", fastmath=True)
    def linear(raw, fr, t, e, i, u):
        """raw[fr, t, e] at sample i + u, 0 <= u < 1."""
        j = min(i + 1, raw.shape[3] - 1)
        row = raw[fr, t, e]  # taken after the index: Numba compiles this order faster
        return (ONE - u) * row[i] + u * row[j]

    interpolate = cubic_bspline if cubic else linear

    @numba.njit(parallel=True, fastmath=True)
    def das(raw, ex, x_axis, z_axis, cos_a, sin_a, inv_c, offset, first, fs, f_number, out):
        nf, nt, ne, ns = raw.shape
        pitch = ex[1] - ex[0]
        last = F32(ns - 1)
        two_f = TWO * f_number
        for fr in range(nf):
            for ix in numba.prange(x_axis.size):
                x = x_axis[ix]
                for iz in range(z_axis.size):
                    z = z_axis[iz]
                    half = z / two_f
                    e0 = max(int(np.floor((x - half - ex[0]) / pitch)), 0)
                    e1 = min(int(np.ceil((x + half - ex[0]) / pitch)) + 1, ne)
                    acc = ZERO
                    for e in range(e0, e1):
                        dx = x - ex[e]
                        reach = two_f * abs(dx)
                        if not reach <= z:
                            continue
                        g = HALF + HALF * np.cos(PI * (reach / z)) if hanning else ONE
                        r_rx = np.sqrt(dx * dx + z * z)
                        for t in range(nt):
                            s = ((cos_a[t] * z + sin_a[t] * x + r_rx) * inv_c + offset - first) * fs
                            if not (s >= ZERO and s <= last):
                                continue
                            i = int(s)
                            u = s - F32(i)
                            acc += g * interpolate(raw, fr, t, e, i, u)
                    out[fr, ix, iz] = acc

    return das


def numpy_das(raw, ex, x, z, cos_a, sin_a, inv_c, offset, first, fs, f_number, cubic, hanning):
    """Vectorised over the pixels of a column and the elements that the deepest
    pixel's aperture reaches; receive distances and windows shared by the
    transmits. Same formulas as the Numba kernel."""
    nf, nt, ne, ns = raw.shape
    flat = raw.reshape(nf, -1)
    out = np.zeros((nf, x.size, z.size), F32)
    zc = z[:, None]
    two_f = TWO * f_number
    for ix in range(x.size):
        sel = np.flatnonzero(two_f * np.abs(x[ix] - ex) <= z.max())
        dx = (x[ix] - ex[sel])[None, :]
        reach = two_f * np.abs(dx)
        inside = reach <= zc
        g = (HALF + HALF * np.cos(PI * (reach / zc))) if hanning else ONE
        g = np.where(inside, g, ZERO)
        r_rx = np.sqrt(dx * dx + zc * zc)
        for t in range(nt):
            s = ((cos_a[t] * zc + sin_a[t] * x[ix] + r_rx) * inv_c + offset - first) * fs
            valid = inside & (s >= 0) & (s <= ns - 1)
            s = np.where(valid, s, ZERO)
            i = s.astype(np.int64)
            u = s - i.astype(F32)
            w = np.where(valid, g, ZERO)
            if cubic:
                v = ONE - u
                weights = (v * v * v * SIXTH, (HALF * u - ONE) * u * u + TWO_THIRDS,
                           (HALF * v - ONE) * v * v + TWO_THIRDS, u * u * u * SIXTH)
                taps = [np.abs(i + k) for k in (-1, 0, 1, 2)]
                taps = [np.where(k > ns - 1, 2 * (ns - 1) - k, k) for k in taps]
            else:
                weights = (ONE - u, u)
                taps = (i, np.minimum(i + 1, ns - 1))
            rows = ((t * ne + sel) * ns)[None, :]
            for f in range(nf):
                acc = sum(wk * flat[f][rows + k] for wk, k in zip(weights, taps))
                out[f, ix] += (w * acc).sum(axis=1)
    return out


# ---------------------------------------------------------------- timing

def run_times(fn, budget, min_runs=2, max_runs=15):
    """Times of runs of fn: at least min_runs, more while within budget seconds."""
    times = []
    start = time.perf_counter()
    while len(times) < max_runs and (len(times) < min_runs
                                     or time.perf_counter() - start < budget):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return times


def summary(times, busy):
    return float(np.median(times)) if busy else min(times)


def relative_difference(image, reference):
    return float(np.abs(image - reference).max() / np.abs(reference).max())


BUSY_LOOP = """
import os, sys, time
parent, end = os.getppid(), time.monotonic() + float(sys.argv[1])
while time.monotonic() < end and os.getppid() == parent:
    for _ in range(200000):
        pass
"""


class BusyLoops(object):
    """n processes that spin until stopped, their parent ends or `limit` s pass."""

    def __init__(self, n, limit=3 * 3600):
        self.procs = [subprocess.Popen([sys.executable, "-c", BUSY_LOOP, str(limit)])
                      for _ in range(n)]

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()
        self.procs = []


# ---------------------------------------------------------------- baseline

class Baseline(object):
    """Another build's engine, in a subprocess (`--worker`) that loads the
    libraries of lib_dir and answers one JSON line per request."""

    def __init__(self, lib_dir):
        lib_dir = os.path.abspath(lib_dir)
        for name in ("libsorvek.so", "libsorvek_testapi.so"):
            if not os.path.exists(os.path.join(lib_dir, name)):
                sys.exit("--baseline: %s has no %s" % (lib_dir, name))
        env = dict(os.environ, SORVEK_LIB_DIR=lib_dir)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     universal_newlines=True)
        self.lib_dir = lib_dir
        self.threads = self.ask(op="hello")["threads"]

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            sys.exit("--baseline: the measuring process ended (exit status %s)"
                     % self.proc.wait())
        return json.loads(line)

    def image(self, row):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "image.npy")
            self.ask(op="image", row=row, path=path)
            return np.load(path)

    def times(self, row, threads, budget):
        return self.ask(op="time", row=row, threads=threads, budget=budget)["times"]

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:  # the process has ended already
            pass
        self.proc.wait()


def worker():
    """The measuring loop of a baseline subprocess."""
    sv = sorvek_ctypes.Sorvek()
    threads = sv.max_threads()
    problem = Problem(sv)
    runs = {}
    for line in sys.stdin:
        request = json.loads(line)
        op = request["op"]
        answer = {}
        if op == "hello":
            answer = {"threads": threads, "lib_dir": sorvek_ctypes.LIB_DIR}
        else:
            key = json.dumps(request["row"], sort_keys=True)
            if key not in runs:
                runs.clear()  # keep one row's image
                runs[key] = problem.engine_run(request["row"])
            run, image = runs[key]
            if op == "image":
                sv.set_num_threads(threads)
                run()
                np.save(request["path"], image)
            else:
                sv.set_num_threads(request["threads"])
                answer = {"times": run_times(run, request["budget"], min_runs=1)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


# ------------------------------------------------------------------- table

class Table(object):
    """A Markdown table, printed a line at a time as rows come."""

    def __init__(self, columns, first_width):
        self.widths = [max(len(c), 6) for c in columns]
        self.widths[0] = max(first_width, len(columns[0]))
        self.line(columns)
        self.line(["-" * w for w in self.widths])

    def line(self, cells):
        print("| " + " | ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w)
                                in enumerate(zip(cells, self.widths))) + " |")
        sys.stdout.flush()


def rate_text(value):
    return "-" if value is None else "%.0f" % value


def ratio_text(a, b):
    return "-" if a is None or b is None else "%.2f" % (a / b)


# -------------------------------------------------------------------- main

def rows_of(args):
    return [dict(pixels=p, frames=f, scheme=s, window=w)
            for p in args.pixels for f in args.frames for s in SCHEMES for w in WINDOWS]


def label(row):
    return "%s %s %d^2 x%d" % (row["scheme"], row["window"], row["pixels"], row["frames"])


def header(args, all_threads, numba_threads, baseline):
    probe_text = ("%d elements (pitch %.1f mm), %d plane waves %+g..%+g deg, %d samples at %g MHz, "
                  "c %g m/s, F/%g" % (N_ELEMENTS, PITCH * 1e3, N_ANGLES, -MAX_ANGLE, MAX_ANGLE,
                                      N_SAMPLES, FS / 1e6, dt.C, F_NUMBER))
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print("host engine benchmark: %s" % probe_text)
    print("machine: %s, %d cores, load average %.1f at start%s"
          % (cpu, os.cpu_count(), os.getloadavg()[0],
             "; %d busy-loop processes competing" % os.cpu_count() if args.busy else ""))
    print("engine: %s (%d threads)" % (sorvek_ctypes.LIB_DIR, all_threads))
    if baseline is not None:
        print("baseline (B): %s (%d threads)" % (baseline.lib_dir, baseline.threads))
    if numba is None:
        print("Numba: not installed, its columns left out (pip install numba; this file's "
              "docstring shows how in a virtual environment)")
    else:
        print("Numba %s (%d threads), NumPy %s" % (numba.__version__, numba_threads,
                                                   np.__version__))
    print("M pixel-element-transmits/s, %s of the runs; NumPy on rows of <= %d^2 pixels and one "
          "frame only" % ("median" if args.busy else "best", NUMPY_MAX_PIXELS))
    print("diff (Numba, NumPy)%s: largest difference to the engine's image, relative to its "
          "peak" % (", diffB (baseline)" if baseline is not None else ""))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 128^2 pixels, 1 and 4 frames, short timings")
    parser.add_argument("--busy", action="store_true",
                        help="time while one busy-loop process per core competes")
    parser.add_argument("--baseline", metavar="DIR",
                        help="also time the engine of the libraries in DIR (in a subprocess)")
    parser.add_argument("--pixels", type=int, nargs="+",
                        help="image sides (default 256 512; --quick 128)")
    parser.add_argument("--frames", type=int, nargs="+",
                        help="frame counts (default 1 16; --quick 1 4)")
    parser.add_argument("--budget", type=float,
                        help="seconds of timed runs per contender and row (default 1; "
                        "--quick 0.2)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker()
    defaults = ([128], [1, 4], 0.2) if args.quick else ([256, 512], [1, 16], 1.0)
    args.pixels = args.pixels or defaults[0]
    args.frames = args.frames or defaults[1]
    args.budget = args.budget or defaults[2]

    for path in (sorvek_ctypes.LIBSORVEK, sorvek_ctypes.TESTAPI):
        if not os.path.exists(path):
            sys.exit("%s is missing: build in place first (make build), or set SORVEK_LIB_DIR"
                     % path)
    started = time.perf_counter()
    sv = sorvek_ctypes.Sorvek()
    all_threads = sv.max_threads()
    problem = Problem(sv)
    baseline = Baseline(args.baseline) if args.baseline else None
    kernels = {}
    numba_threads = 0
    if numba is not None:
        numba_threads = min(all_threads, numba.config.NUMBA_NUM_THREADS)
        kernels = {(s, w): numba_kernel(s == "cubic", w == "hanning")
                   for s in SCHEMES for w in WINDOWS}

    header(args, all_threads, numba_threads, baseline)
    n = all_threads
    contenders = ["E1", "E%d" % n]
    ratios = [("E%d" % n, "E1")]
    if kernels:
        contenders += ["N1", "N%d" % numba_threads]
        ratios += [("E%d" % n, "N%d" % numba_threads), ("E1", "N1")]
    if not args.busy:
        contenders.append("NumPy")
        ratios.append(("E1", "NumPy"))
    if baseline is not None:
        contenders += ["B1", "B%d" % baseline.threads]
        ratios += [("E1", "B1"), ("E%d" % n, "B%d" % baseline.threads)]
    diff_columns = ["diff"] + (["diffB"] if baseline is not None else [])
    rows = rows_of(args)
    table = Table(["configuration"] + contenders + ["%s/%s" % r for r in ratios] + diff_columns,
                  max(len(label(row)) for row in rows))

    busy = BusyLoops(os.cpu_count()) if args.busy else None
    try:
        for row in rows:
            rate = measure_row(args, problem, row, kernels, all_threads, numba_threads, baseline)
            table.line([label(row)] + [rate_text(rate.get(c)) for c in contenders]
                       + [ratio_text(rate.get(a), rate.get(b)) for a, b in ratios]
                       + ["%.0e" % rate[d] if d in rate else "-" for d in diff_columns])
        print()
        if kernels:
            print("Numba's threading layer: %s" % numba.threading_layer())
        print("%d rows in %.0f s" % (len(rows), time.perf_counter() - started))
    finally:
        if busy is not None:
            busy.stop()
        if baseline is not None:
            baseline.close()
    return 0


def measure_row(args, problem, row, kernels, all_threads, numba_threads, baseline):
    """M/s of every contender on the row by column name, and the largest
    relative differences of their images to the engine's: "diff" (Numba,
    NumPy) and "diffB" (baseline). Exits before timing when one is too large."""
    sv = problem.sv
    work = problem.work(row) / 1e6
    engine_run, reference = problem.engine_run(row)
    sv.set_num_threads(all_threads)
    engine_run()  # the reference image, and a first run
    images, rate = {}, {}
    # name: (threads, set threads, function)
    timed = {"E1": (1, sv.set_num_threads, engine_run),
             "E%d" % all_threads: (all_threads, sv.set_num_threads, engine_run)}

    if kernels:
        das = kernels[(row["scheme"], row["window"])]
        das_args = problem.das_args(row)
        out = np.zeros((row["frames"], row["pixels"], row["pixels"]), F32)
        numba.set_num_threads(numba_threads)
        das(*das_args, out)  # compiles on the first row
        images["Numba"] = out.copy()
        for n in (1, numba_threads):
            timed["N%d" % n] = (n, numba.set_num_threads, lambda: das(*das_args, out))

    if not args.busy and row["pixels"] <= NUMPY_MAX_PIXELS and row["frames"] == 1:
        np_args = problem.das_args(row) + (row["scheme"] == "cubic", row["window"] == "hanning")
        start = time.perf_counter()
        images["NumPy"] = numpy_das(*np_args)
        first = time.perf_counter() - start
        # slow: its first run is one of the timed runs
        times = [first]
        if first < args.budget:
            times += run_times(lambda: numpy_das(*np_args), args.budget - first, min_runs=1)
        rate["NumPy"] = work / summary(times, args.busy)

    diffs = {name: relative_difference(image, reference) for name, image in images.items()}
    if baseline is not None:
        diffs["baseline"] = relative_difference(baseline.image(row), reference)
        rate["diffB"] = diffs["baseline"]
    compared = [d for name, d in diffs.items() if name != "baseline"]
    if compared:
        rate["diff"] = max(compared)
    for name, d in diffs.items():
        if d > TOLERANCE:
            sys.exit("FAILED: the %s image differs from the engine's by %.1e of its peak on %s"
                     % (name, d, label(row)))

    for name, (threads, set_threads, fn) in timed.items():
        if baseline is None or not name.startswith("E"):
            set_threads(threads)
            rate[name] = work / summary(run_times(fn, args.budget), args.busy)
            continue
        # this engine and the baseline's take turns, twice, so that both see the same load
        base_threads = 1 if threads == 1 else baseline.threads
        times, base = [], []
        for _ in range(2):
            set_threads(threads)
            times += run_times(fn, args.budget / 2, min_runs=1)
            base += baseline.times(row, base_threads, args.budget / 2)
        rate[name] = work / summary(times, args.busy)
        rate["B%d" % base_threads] = work / summary(base, args.busy)
    sv.set_num_threads(all_threads)
    return rate


if __name__ == "__main__":
    sys.exit(main())
