"""Names, lines and fakes shared by the prefilter tests."""
import numpy as np

PATH = "kavri.core.natx.imaging.interpolator.prefilter"
SOURCE = "kavri/core/natx/imaging/interpolator/prefilter"
INTERP_PATH = "kavri.core.natx.imaging.interpolator.interpolator"
FUNCTIONS = ["call_prefilter_host", "call_prefilter_iq_host", "call_prefilter_device",
             "call_prefilter_iq_device"]
SCHEME_NAMES = ["_Nearest", "_Linear", "_Keys", "_Bspline3", "_Bspline4", "_Bspline5",
                "_Omoms3"]
SPLINES = [3, 4, 5, 6]
NON_SPLINES = [0, 1, 2]

# Source lines, by routed function.
ENTRY_LINE = dict(zip(FUNCTIONS, [15, 57, 101, 146]))
BOUNDARY_LINE = dict(zip(FUNCTIONS, [20, 62, 109, 154]))
RESULT_LINE = {"call_prefilter_host": 53, "call_prefilter_iq_host": 95}
FIRST_ELEMENT_LINE = {"call_prefilter_host": 24, "call_prefilter_iq_host": 66}  # + 4 * scheme
DEVICE_LINES = {  # channels, samples, address
    "call_prefilter_device": (104, 105, 107),
    "call_prefilter_iq_device": (149, 150, 152),
}


def is_iq(function):
    return "_iq_" in function


def is_host(function):
    return function.endswith("_host")


def body_entry(function, line):
    return (PATH + "." + function, SOURCE, line)


def entry_entry(function, scheme):
    return (PATH + ".%s_%d" % (function, scheme), SOURCE, ENTRY_LINE[function])


class FakeGPUArray(object):
    """A GPU array stand-in over the memory of a NumPy array."""

    def __init__(self, array):
        self.array = array
        self.shape = array.shape
        self.ptr = array.ctypes.data


class IntLike(object):
    """An object that converts to an integer only through __int__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class SubInt(int):
    pass


_BLOCK = object()


class ScriptedGPUArray(object):
    """`shape`, `ptr` and `dtype` as given (by default the address and the
    element type of a NumPy block large enough for them; a `dtype` of None:
    no such attribute), counting the reads of the three attributes. An
    exception given for `shape` or `dtype` is raised when it is read."""

    def __init__(self, shape, ptr="data", block=None, iq=False, dtype=_BLOCK):
        self.block = np.zeros(256, np.complex64 if iq else np.float32) if block is None else block
        self._shape = shape
        self._ptr = self.block.ctypes.data if isinstance(ptr, str) and ptr == "data" else ptr
        self._dtype = self.block.dtype if dtype is _BLOCK else dtype
        self.reads = []

    def _read(self, name, value):
        self.reads.append(name)
        if isinstance(value, BaseException):
            raise type(value)(*value.args)
        return value

    @property
    def shape(self):
        return self._read("shape", self._shape)

    @property
    def ptr(self):
        return self._read("ptr", self._ptr)

    @property
    def dtype(self):
        return self._read("dtype", AttributeError("dtype") if self._dtype is None else self._dtype)


def rows(shape, iq, seed=0):
    rng = np.random.RandomState(seed)
    data = rng.standard_normal(shape).astype(np.float32)
    if iq:
        data = (data + 1j * rng.standard_normal(shape)).astype(np.complex64)
    return data


def data_for(function, shape=(1, 2, 3, 40), seed=0):
    """Channel data of the function's element type, and what to pass as raw_data."""
    data = rows(shape, is_iq(function), seed)
    return data, (data if is_host(function) else FakeGPUArray(data))
