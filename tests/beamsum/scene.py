"""Shared set-up of the beamsum tests: a small linear array and point targets."""
import numpy as np
from kavri.core.natx.imaging.das import beamsum
from kavri.core.natx.imaging.functors import delays, windows
from kavri.core.natx.imaging.interpolator import interpolator

C = 1540.0
FS = 20e6
N_EL, N_S = 16, 640
PITCH = 0.3e-3

DELAY_CLASSES = [delays._PlaneWave2D, delays._PlaneWave3D, delays._DivergingWave2D]
INTERP_CLASSES = [interpolator._Nearest, interpolator._Linear, interpolator._Keys,
                  interpolator._Bspline3, interpolator._Bspline4, interpolator._Bspline5,
                  interpolator._Omoms3]
WINDOW_CLASSES = [windows._Boxcar, windows._Hanning, windows._Hamming, windows._IdentityWindow,
                  windows._Selfridge2D, windows._Selfridge3D, windows._Tukey]


def make_window(w):
    return [lambda: windows._Boxcar(1.0), lambda: windows._Hanning(1.0),
            lambda: windows._Hamming(1.0), lambda: windows._IdentityWindow(),
            lambda: windows._Selfridge2D(0.3e-3, 0.2e-3),
            lambda: windows._Selfridge3D(0.3e-3, 0.2e-3, 0.2e-3),
            lambda: windows._Tukey(0.5, 1.0)][w]()


def make_law(d, angle=0.0):
    if d == 0:
        return delays._PlaneWave2D(C, angle, 0.0)
    if d == 1:
        return delays._PlaneWave3D(C, angle, 0.0, 0.0)
    # virtual source behind the array; the offset removes its distance
    return delays._DivergingWave2D(C, (0.0, 0.0, -5e-3), -5e-3 / C)


class Setup:
    """A linear array along x, an x-z image grid and channel data of point targets."""

    def __init__(self):
        self.el = np.zeros((N_EL, 3), np.float32)
        self.el[:, 0] = (np.arange(N_EL) - (N_EL - 1) / 2) * PITCH
        self.t = (np.arange(N_S) / FS).astype(np.float32)
        self.x = np.linspace(-2e-3, 2e-3, 11).astype(np.float32)
        self.y = np.zeros(1, np.float32)
        self.z = np.linspace(10e-3, 16e-3, 13).astype(np.float32)
        self.targets = [(4, 6)]  # (ix, iz)

    def host(self):
        return beamsum._beamsum_host(self.el.ravel(), self.t, self.x, self.y, self.z)

    def interp(self, i):
        return INTERP_CLASSES[i](float(self.t[0]), float(self.t[-1]), N_S, FS)

    def laws(self, d, angles=(0.0,)):
        arr = np.empty(len(angles), object)
        for k, a in enumerate(angles):
            arr[k] = make_law(d, a)
        return arr

    def channel_data(self, laws, iq=False, frames=1):
        """Pulses at the delays of the targets, as the laws compute them."""
        data = np.zeros((frames, len(laws), N_EL, N_S), np.complex64 if iq else np.float32)
        tt = self.t.astype(np.float64)
        for k, law in enumerate(laws):
            for ix, iz in self.targets:
                p = {"x": float(self.x[ix]), "y": 0.0, "z": float(self.z[iz])}
                for e in range(N_EL):
                    q = {"x": float(self.el[e, 0]), "y": 0.0, "z": 0.0}
                    tau = law(p, q)
                    pulse = np.exp(-((tt - tau) * FS / 1.5) ** 2)
                    data[:, k, e, :] += pulse.astype(data.dtype)
        return data

    def image(self, iq=False, frames=1):
        return np.zeros((frames, self.x.size, 1, self.z.size), np.complex64 if iq else np.float32)



# Helpers of the method-table tests.

def counting(base):
    """A subclass of `base` that records every attribute looked up on its objects."""
    seen = []

    class Counted(base):
        def __getattribute__(self, name):
            seen.append(name)
            return object.__getattribute__(self, name)
    return Counted, seen


def recorder(result="overridden"):
    """A function usable as an override that records its arguments."""
    calls = []

    def override(self, *args, **kwargs):
        calls.append((self, args, kwargs))
        return result
    return override, calls


def hook_raising(exc, name):
    """A __getattribute__ that raises `exc` for `name` only."""
    def __getattribute__(self, attr):
        if attr == name:
            raise exc("no %s here" % attr)
        return object.__getattribute__(self, attr)
    return __getattribute__


def descriptor_refusals():
    """Descriptor arguments that a method-table call with flag 0 refuses in the
    combination _PlaneWave2D|_Keys|_Boxcar: (id, changes, options, exception,
    message start)."""
    nearest = INTERP_CLASSES[0](0.0, 1e-5, N_S, FS)
    return [
        ("interp of another class", dict(interp=nearest), {}, TypeError,
         "Argument 'interp' has incorrect type (expected "
         "kavri.core.natx.imaging.interpolator.interpolator._Keys, got "
         "kavri.core.natx.imaging.interpolator.interpolator._Nearest)"),
        ("interp None", dict(interp=None), {}, TypeError, "Argument 'interp' has incorrect type"),
        ("window None", dict(window=None), {}, TypeError,
         "Argument 'window' has incorrect type"),
        ("window of another class", dict(window=make_window(1)), {}, TypeError,
         "Argument 'window' has incorrect type"),
        ("dummy of another class", dict(dummy=make_window(0)), {}, TypeError,
         "Argument 'dummy' has incorrect type"),
    ]
