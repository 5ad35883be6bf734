"""Cost of routing a reconstruction call by the classes of its arguments.

    python3 bench/routing.py [--repeats N]

Three ways of making the same host reconstruction on a tiny problem, timed side
by side in one run (rounds of the three, minimum over the rounds):

  (a) routed      bf.call_reconstruct(...): the module's router picks the combination
  (b) by key      bf.call_reconstruct["_PlaneWave2D|_Linear|_Boxcar"](...), selected once
  (c) Python      a router written here in Python that takes the same steps as the
                  module's, then calls the combination it found

The routing overhead of the module is (a) - (b), that of the Python router (c) - (b).
Needs an in-place build (tools/build.sh).
"""
import argparse
import os
import sys
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import numpy as np  # noqa: E402

from kavri.core.natx.imaging.das import beamsum  # noqa: E402
from kavri.core.natx.imaging.functors import delays, windows  # noqa: E402
from kavri.core.natx.imaging.interpolator import interpolator  # noqa: E402

# The selecting arguments: position in (raw_data, dummy, delay, interp, window,
# rf_image), module path and candidate classes in the router's order.
ROUTED_ARGS = [
    (1, "kavri.core.natx.imaging.functors.delays",
     ["_PlaneWave2D", "_PlaneWave3D", "_DivergingWave2D"]),
    (3, "kavri.core.natx.imaging.interpolator.interpolator",
     ["_Nearest", "_Linear", "_Keys", "_Bspline3", "_Bspline4", "_Bspline5", "_Omoms3"]),
    (4, "kavri.core.natx.imaging.functors.windows",
     ["_Boxcar", "_Hanning", "_Hamming", "_IdentityWindow", "_Selfridge2D", "_Selfridge3D",
      "_Tukey"]),
]


def python_route(signatures, args):
    """The combination of `signatures` that the classes of `args` select."""
    chosen = []
    for position, path, names in ROUTED_ARGS:
        value = args[position]
        found = None
        for name in names:
            module = __import__(path, None, None, [''])
            if isinstance(value, getattr(module, name)):
                found = name
                break
        chosen.append(found)
    match = None
    matches = 0
    for key, combination in signatures.items():
        parts = key.strip('()').split('|')
        agree = False
        for i, name in enumerate(chosen):
            if name is None:
                continue
            if i >= len(parts) or parts[i] != name:
                agree = False
                break
            agree = True
        if agree:
            matches += 1
            if matches == 1:
                match = combination
    if matches == 0:
        raise TypeError("No matching signature found")
    if matches > 1:
        raise TypeError("Function call with ambiguous argument types")
    return match


def small_problem():
    """Four elements, one plane wave, a 2 x 2 image: the engine's work is tiny."""
    ne, ns, fs = 4, 32, 20e6
    el = np.zeros((ne, 3), np.float32)
    el[:, 0] = (np.arange(ne) - 1.5) * 0.3e-3
    t = (np.arange(ns) / fs).astype(np.float32)
    x = np.array([-0.3e-3, 0.3e-3], np.float32)
    y = np.zeros(1, np.float32)
    z = np.array([0.5e-3, 0.6e-3], np.float32)
    bf = beamsum._beamsum_host(el.ravel(), t, x, y, z)
    laws = np.empty(1, object)
    laws[0] = delays._PlaneWave2D(1540.0, 0.0, 0.0)
    raw = np.random.RandomState(0).standard_normal((1, 1, ne, ns)).astype(np.float32)
    image = np.zeros((1, x.size, 1, z.size), np.float32)
    args = (raw, laws[0], laws, interpolator._Linear(float(t[0]), float(t[-1]), ns, fs),
            windows._Boxcar(1.0), image)
    return bf, args


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15, help="rounds of the three timings")
    parser.add_argument("--number", type=int, default=0,
                        help="calls per timing (default: about 0.1 s of routed calls)")
    opts = parser.parse_args()

    bf, args = small_problem()
    routed = bf.call_reconstruct
    key = "_PlaneWave2D|_Linear|_Boxcar"
    direct = bf.call_reconstruct[key]
    signatures = type(bf).call_reconstruct.__signatures__

    # The three ways must pick the same combination and write the same image.
    assert python_route(signatures, args) is signatures[key]
    images = []
    for fn in (lambda: routed(*args), lambda: direct(*args),
               lambda: python_route(signatures, args)(bf, *args)):
        args[-1][...] = 0
        fn()
        images.append(args[-1].copy())
    assert np.abs(images[0]).max() > 0
    assert all(np.array_equal(images[0], im) for im in images[1:])

    cases = [
        ("(a) routed call", lambda: routed(*args)),
        ("(b) selected by key", lambda: direct(*args)),
        ("(c) Python router + call", lambda: python_route(signatures, args)(bf, *args)),
    ]
    number = opts.number or max(100, timeit.Timer(cases[0][1]).autorange()[0])
    best = [float("inf")] * len(cases)
    for _ in range(opts.repeats):
        for i, (_, fn) in enumerate(cases):
            best[i] = min(best[i], timeit.Timer(fn).timeit(number) / number)
    a, b, c = best

    print("routing of _beamsum_host.call_reconstruct (%s, 4 elements, 1 transmit, 2 x 2 image)"
          % key)
    print("  Python %d.%d, %d calls per timing, min of %d rounds"
          % (sys.version_info[0], sys.version_info[1], number, opts.repeats))
    for (name, _), t in zip(cases, best):
        print("  %-28s %8.2f us/call" % (name, t * 1e6))
    module_cost, python_cost = a - b, c - b
    print("  routing overhead, module      (a - b) %8.2f us" % (module_cost * 1e6))
    print("  routing overhead, Python      (c - b) %8.2f us" % (python_cost * 1e6))
    ratio = module_cost / python_cost
    print("  module / Python overhead              %8.3f  (bar: under 0.1) %s"
          % (ratio, "met" if ratio < 0.1 else "NOT MET"))


if __name__ == "__main__":
    main()
