"""ctypes access to libsorvek's call record and to the test-only libsorvek_testapi.

Both libraries are looked for in $SORVEK_LIB_DIR, else in kavri/core/lib of
this tree (where in-place builds put them).
"""
import ctypes
import os

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB_DIR = os.environ.get("SORVEK_LIB_DIR", os.path.join(ROOT, "kavri", "core", "lib"))
LIBSORVEK = os.path.join(LIB_DIR, "libsorvek.so")
TESTAPI = os.path.join(LIB_DIR, "libsorvek_testapi.so")

HOST, DEVICE = 0, 1
RF, IQ = 0, 1
LAWS = ("PlaneWave2D", "PlaneWave3D", "DivergingWave")
SCHEMES = ("NEAREST", "LINEAR", "KEYS", "BSPLINE_3", "BSPLINE_4", "BSPLINE_5", "OMOMS_3")
WINDOWS = ("Boxcar", "Hanning", "Hamming", "IdentityWindow", "Selfridge2D", "Selfridge3D",
           "Tukey")
SPLINES = ("BSPLINE_3", "BSPLINE_4", "BSPLINE_5", "OMOMS_3")

_f32p = ctypes.POINTER(ctypes.c_float)
_u64p = ctypes.POINTER(ctypes.c_uint64)
_vp = ctypes.c_void_p
_i64 = ctypes.c_int64
_int = ctypes.c_int


class CallRecord(ctypes.Structure):
    _fields_ = [
        ("sequence", ctypes.c_uint64),
        ("side", ctypes.c_int32),
        ("element", ctypes.c_int32),
        ("delay_law", ctypes.c_int32),
        ("scheme", ctypes.c_int32),
        ("window", ctypes.c_int32),
        ("nb_frames", ctypes.c_int32),
        ("nb_channels", ctypes.c_int32),
        ("nb_samples", ctypes.c_int32),
        ("engine", ctypes.c_uint64),
        ("data", ctypes.c_uint64),
        ("image", ctypes.c_uint64),
        ("stream", ctypes.c_uint64),
        ("nb_delays", ctypes.c_uint64),
        ("delay_size", ctypes.c_uint64),
        ("boundary", ctypes.c_int32),
        ("interp_size", ctypes.c_uint32),
        ("window_size", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("interp_bytes", ctypes.c_uint8 * 24),
        ("window_bytes", ctypes.c_uint8 * 32),
    ]


def _sig(fn, restype, *argtypes):
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


def _fptr(a):
    return a.ctypes.data_as(_f32p) if a is not None else None


def _f32(values):
    return np.ascontiguousarray(np.asarray(values, dtype=np.float32).ravel())


class Sorvek(object):
    """The two libraries, loaded once; numbers as in testapi.cpp."""

    def __init__(self):
        self.lib = ctypes.CDLL(LIBSORVEK)
        self.api = ctypes.CDLL(TESTAPI)
        lib, api = self.lib, self.api
        _sig(lib.sorvek_call_record_size, ctypes.c_size_t)
        _sig(lib.sorvek_last_reconstruct, _int, ctypes.POINTER(CallRecord))
        _sig(lib.sorvek_last_prefilter, _int, ctypes.POINTER(CallRecord))
        _sig(lib.sorvek_last_delays, ctypes.c_size_t, _vp, ctypes.c_size_t)
        _sig(lib.sorvek_reset_calls, None)
        _sig(api.sorvek_test_last_error, ctypes.c_char_p)
        _sig(api.sorvek_test_engine_new, _vp, _int, _f32p, _i64, _f32p, _i64, _f32p, _i64,
             _f32p, _i64, _f32p, _i64)
        _sig(api.sorvek_test_engine_free, None, _vp, _int)
        _sig(api.sorvek_test_engine_extents, None, _vp, _int, _u64p)
        _sig(api.sorvek_test_engine_sizeof, ctypes.c_uint64, _int)
        _sig(api.sorvek_test_delay_args, _int, _int)
        _sig(api.sorvek_test_window_args, _int, _int, _int)
        _sig(api.sorvek_test_reconstruct, _int, _vp, _int, _int, _int, _int, _int, _vp, _int,
             _f32p, _i64, ctypes.c_float, ctypes.c_float, ctypes.c_uint64, ctypes.c_float,
             _f32p, _int, _vp)
        _sig(api.sorvek_test_prefilter, _int, _int, _int, _int, _vp, _int, _int, ctypes.c_char)
        _sig(api.sorvek_test_interpolate, _int, _int, _int, ctypes.c_float, ctypes.c_float,
             ctypes.c_uint64, ctypes.c_float, _vp, ctypes.c_uint64, _f32p, _i64, _vp)
        _sig(api.sorvek_test_window_weight, _int, _int, _f32p, _int, _f32p, _f32p, _f32p)
        _sig(api.sorvek_test_delay, _int, _int, _f32p, _f32p, _f32p, _f32p)
        _sig(api.sorvek_test_set_num_threads, None, _int)
        _sig(api.sorvek_test_max_threads, _int)
        if hasattr(api, "sorvek_test_parallel_job"):
            _sig(api.sorvek_test_parallel_job, _i64, _int, _i64, _int, _i64,
                 ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(_i64))
        # (builds from before the engine had vector kernels lack it)
        if hasattr(api, "sorvek_test_vector_instructions"):
            _sig(api.sorvek_test_vector_instructions, ctypes.c_char_p)

    def _check(self, rc):
        if rc != 0:
            raise RuntimeError(self.api.sorvek_test_last_error().decode())

    # engines

    def engine(self, positions, t_axis, x, y, z, device=HOST):
        return Engine(self, device, positions, t_axis, x, y, z)

    def reconstruct(self, engine, raw, delays, law, scheme, window, window_args, interp,
                    image, element=None, nb_frames=None, window_raw=False):
        """Calls one instance; delays is (transmits, args) constructor arguments,
        interp (first, last, nb_samples, fs)."""
        if element is None:
            element = IQ if np.iscomplexobj(raw) else RF
        delays = _f32(delays)
        nargs = self.api.sorvek_test_delay_args(LAWS.index(law))
        first, last, nb_samples, fs = interp
        wargs = _f32(window_args)
        self._check(self.api.sorvek_test_reconstruct(
            engine.ptr, engine.device, element, LAWS.index(law), SCHEMES.index(scheme),
            WINDOWS.index(window), raw.ctypes.data if raw is not None else None,
            raw.shape[0] if nb_frames is None else nb_frames, _fptr(delays),
            delays.size // nargs, first, last, nb_samples, fs, _fptr(wargs), int(window_raw),
            image.ctypes.data if image is not None else None))
        return image

    # prefilter and interpolation values

    def prefilter(self, data, scheme, boundary=b"m", device=HOST, channels=None, samples=None):
        element = IQ if np.iscomplexobj(data) else RF
        if channels is None:
            channels = data.size // data.shape[-1]
        if samples is None:
            samples = data.shape[-1]
        self._check(self.api.sorvek_test_prefilter(
            device, element, SCHEMES.index(scheme), data.ctypes.data if data is not None else None,
            channels, samples, boundary))

    def interpolate(self, row, scheme, times, interp, row_len=None):
        element = IQ if np.iscomplexobj(row) else RF
        times = _f32(times)
        out = np.zeros(times.size, dtype=row.dtype)
        first, last, nb_samples, fs = interp
        self._check(self.api.sorvek_test_interpolate(
            element, SCHEMES.index(scheme), first, last, nb_samples, fs, row.ctypes.data,
            row.size if row_len is None else row_len, _fptr(times), times.size,
            out.ctypes.data))
        return out

    def window_weight(self, window, args, pos_im, pos_td, raw=False):
        out = np.zeros(1, dtype=np.float32)
        args, pos_im, pos_td = _f32(args), _f32(pos_im), _f32(pos_td)
        self._check(self.api.sorvek_test_window_weight(
            WINDOWS.index(window), _fptr(args), int(raw), _fptr(pos_im), _fptr(pos_td),
            _fptr(out)))
        return float(out[0])

    def delay(self, law, args, pos_im, pos_td):
        out = np.zeros(1, dtype=np.float32)
        args, pos_im, pos_td = _f32(args), _f32(pos_im), _f32(pos_td)
        self._check(self.api.sorvek_test_delay(
            LAWS.index(law), _fptr(args), _fptr(pos_im), _fptr(pos_td), _fptr(out)))
        return float(out[0])

    def set_num_threads(self, n):
        self.api.sorvek_test_set_num_threads(n)

    def max_threads(self):
        return self.api.sorvek_test_max_threads()

    def vector_instructions(self):
        if not hasattr(self.api, "sorvek_test_vector_instructions"):
            return "unknown"
        return self.api.sorvek_test_vector_instructions().decode()

    def parallel_job(self, slots, pieces, repeats=1, work_ns=0, check=False):
        """Runs `repeats` jobs of the thread team with `pieces` pieces of `work_ns`
        busy nanoseconds on at most `slots` slots; returns the nanoseconds they
        took, and with `check` also the times each piece ran and the pieces run on
        a wrong or shared slot."""
        if not check:
            return self.api.sorvek_test_parallel_job(slots, pieces, repeats, work_ns, None, None)
        counts = np.zeros(pieces, np.int32)
        faults = _i64(0)
        ns = self.api.sorvek_test_parallel_job(
            slots, pieces, repeats, work_ns,
            counts.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)), ctypes.byref(faults))
        return ns, counts, faults.value

    # call record

    def last_reconstruct(self):
        rec = CallRecord()
        return rec if self.lib.sorvek_last_reconstruct(ctypes.byref(rec)) else None

    def last_prefilter(self):
        rec = CallRecord()
        return rec if self.lib.sorvek_last_prefilter(ctypes.byref(rec)) else None

    def last_delays(self):
        n = self.lib.sorvek_last_delays(None, 0)
        buf = ctypes.create_string_buffer(n)
        self.lib.sorvek_last_delays(buf, n)
        return buf.raw

    def reset_calls(self):
        self.lib.sorvek_reset_calls()


class Engine(object):
    def __init__(self, sv, device, positions, t_axis, x, y, z):
        self.sv = sv
        self.device = device
        arrays = [_f32(a) for a in (positions, t_axis, x, y, z)]
        args = []
        for a in arrays:
            args += [_fptr(a), a.size]
        self.ptr = sv.api.sorvek_test_engine_new(device, *args)
        if not self.ptr:
            raise ValueError(sv.api.sorvek_test_last_error().decode())

    def extents(self):
        out = (ctypes.c_uint64 * 5)()
        self.sv.api.sorvek_test_engine_extents(self.ptr, self.device, out)
        return tuple(out)

    def close(self):
        if self.ptr:
            self.sv.api.sorvek_test_engine_free(self.ptr, self.device)
            self.ptr = None

    def __del__(self):
        self.close()
