"""A small reconstruction through the five modules, saved or compared.

    python3 install_check.py save FILE      with the in-place tree importable
    python3 install_check.py compare FILE   with the installed package
    python3 install_check.py import         with the installed package
    python3 install_check.py numpy-floor    with the installed package

`save` simulates the echoes of two point targets, then runs a B-spline 3
prefilter of them (host and device), a host reconstruction and a device
reconstruction over stand-in GPU arrays, and saves the inputs and results.
`compare` runs the same steps on the saved inputs and fails unless every
result equals the saved one bit for bit. Each mode also checks where `kavri`
was imported from: the checkout's tree for `save`, elsewhere for the others.
`import` only imports the five modules; `numpy-floor` prints the major.minor
floor of the NumPy requirement in the installed package's metadata.
"""
import os
import re
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import demo_tools as dt  # noqa: E402
import kavri  # noqa: E402
from kavri.core.natx.imaging.das import beamsum  # noqa: E402
from kavri.core.natx.imaging.functors import delays, windows  # noqa: E402
from kavri.core.natx.imaging.interpolator import interpolator, prefilter  # noqa: E402

ANGLES = (-0.08, 0.0, 0.08)


def simulate():
    probe = dt.Probe(n_el=16)
    targets = np.array([[-1.0e-3, 6.0e-3], [1.2e-3, 9.0e-3]])
    n = 480
    return {
        "raw": dt.simulate(probe, targets, np.ones(len(targets)), ANGLES, n),
        "elements": probe.positions().ravel(),
        "t": (np.arange(n) / probe.fs).astype(np.float32),
        "x": np.linspace(-3e-3, 3e-3, 25).astype(np.float32),
        "y": np.zeros(1, np.float32),
        "z": np.linspace(4e-3, 11e-3, 57).astype(np.float32),
        "lag": np.float64(probe.pulse_lag),
        "fs": np.float64(probe.fs),
    }


def run(inputs):
    raw, t, x, y, z = (inputs[k] for k in ("raw", "t", "x", "y", "z"))
    laws = np.empty(len(ANGLES), object)
    laws[:] = [delays._PlaneWave2D(1540.0, a, float(inputs["lag"])) for a in ANGLES]
    interp = interpolator._Bspline3(float(t[0]), float(t[-1]), t.size, float(inputs["fs"]))
    window = windows._Hanning(1.5)
    image = np.zeros((1, x.size, y.size, z.size), np.float32)

    host_coeffs = raw.copy()
    prefilter.call_prefilter_host(host_coeffs, "m", interp)
    bf = beamsum._beamsum_host(inputs["elements"], t, x, y, z)
    host = bf.call_reconstruct(host_coeffs, laws[0], laws, interp, window, image.copy())

    dev_coeffs = dt.FakeGpuArray(raw.copy())
    prefilter.call_prefilter_device(dev_coeffs, "m", interp)
    dbf = beamsum._beamsum_device(inputs["elements"], t, x, y, z)
    device = dbf.call_reconstruct(dev_coeffs, laws[0], laws, interp, window,
                                  dt.FakeGpuArray(image.copy()))
    return {"prefiltered host": host_coeffs, "prefiltered device": dev_coeffs.host,
            "host image": np.asarray(host), "device image": device.host}


def numpy_floor():
    try:
        from importlib.metadata import requires
    except ImportError:  # Python 3.7
        import pkg_resources
        requirements = [str(r) for r in pkg_resources.get_distribution("kavri-native").requires()]
    else:
        requirements = requires("kavri-native")
    for text in requirements:
        m = re.match(r"numpy\b.*>=\s*(\d+\.\d+)", text)
        if m:
            return m.group(1)
    sys.exit("numpy-floor: no NumPy floor among %s" % requirements)


def main():
    mode = sys.argv[1]
    origin = os.path.dirname(os.path.abspath(kavri.__file__))
    in_place = origin == os.path.join(ROOT, "kavri")
    if in_place != (mode == "save"):
        sys.exit("%s: kavri imported from %s" % (mode, origin))
    if mode == "numpy-floor":
        print(numpy_floor())
        return
    if mode == "import":
        print("installed package imported (kavri from %s, NumPy %s)" % (origin, np.__version__))
        return
    path = sys.argv[2]
    if mode == "save":
        inputs = simulate()
        results = run(inputs)
        if not np.abs(results["host image"]).max() > 0:
            sys.exit("save: the host image is empty")
        np.savez(path, **inputs, **{"result " + k: v for k, v in results.items()})
        print("in-place results saved (kavri from %s)" % origin)
        return
    saved = np.load(path)
    results = run({k: saved[k] for k in saved.files if not k.startswith("result ")})
    differ = [k for k, v in results.items() if not np.array_equal(v, saved["result " + k])]
    if differ:
        sys.exit("compare: %s differ from the in-place build's" % ", ".join(differ))
    print("installed package (kavri from %s, NumPy %s): %s equal to the in-place build's"
          % (origin, np.__version__, ", ".join(results)))


if __name__ == "__main__":
    main()
