"""Interpolator and window classes: layout, constructors, values, pickling."""
import copy
import ctypes
import inspect
import math
import pickle
import struct
import weakref

import numpy as np
import pytest

from support import native_entries, run_python
from kavri.core.natx.imaging.functors import windows
from kavri.core.natx.imaging.interpolator import interpolator

IPATH = "kavri.core.natx.imaging.interpolator.interpolator"
ISRC = "kavri/core/natx/imaging/interpolator/interpolator"
WPATH = "kavri.core.natx.imaging.functors.windows"
WSRC = "kavri/core/natx/imaging/functors/windows"
GEN = "<kavri native>"
NAN, INF = float("nan"), float("inf")

INTERP_PARAMS = ("first", "last", "nb_samples", "fs")
INTERPS = ["_Nearest", "_Linear", "_Keys", "_Bspline3", "_Bspline4", "_Bspline5", "_Omoms3"]
# name: constructor parameters, value layout (struct format)
WINDOWS = {
    "_Boxcar": (("f_number",), "f"),
    "_Hanning": (("f_number",), "f"),
    "_Hamming": (("f_number",), "f"),
    "_IdentityWindow": ((), ""),
    "_Selfridge2D": (("wavelength", "el_width"), "4f"),
    "_Selfridge3D": (("wavelength", "el_width_x", "el_width_y"), "5f"),
    "_Tukey": (("alpha", "f_number"), "2f"),
}
INTERP_LAYOUT = "=ffQf4x"


class Spec:
    """One class with where it lives, its parameters and its value layout."""

    def __init__(self, module, path, source, order, name, params, layout):
        self.cls = getattr(module, name)
        self.path, self.source, self.name = path, source, name
        self.params, self.layout = params, layout
        self.line = 4 + 6 * order    # line of the class in the module source

    def __repr__(self):
        return self.name


SPECS = ([Spec(interpolator, IPATH, ISRC, i, n, INTERP_PARAMS, INTERP_LAYOUT)
          for i, n in enumerate(INTERPS)] +
         [Spec(windows, WPATH, WSRC, i, n, p, lay)
          for i, (n, (p, lay)) in enumerate(WINDOWS.items())])
BY_NAME = {s.name: s for s in SPECS}


def default_args(spec):
    if spec.layout == INTERP_LAYOUT:
        return (1e-6, 2e-3, 100, 40e6)
    return tuple(0.5 + i for i in range(len(spec.params)))


def value_of(obj):
    """The fields of the value that `_thisptr` of `obj` points to."""
    layout = BY_NAME[_base_name(type(obj))].layout
    ptr = ctypes.c_void_p.from_address(id(obj) + 16).value
    assert ptr
    return struct.unpack(layout, ctypes.string_at(ptr, struct.calcsize(layout)))


def _base_name(cls):
    while cls.__name__ not in BY_NAME:
        cls = cls.__base__
    return cls.__name__


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def selfridge_factor(width, wavelength):
    # pi * width / wavelength, each operation rounded to binary32
    with np.errstate(all="ignore"):
        return float(np.float32(np.float32(math.pi) * np.float32(width)) / np.float32(wavelength))


def failure(fn, *args, **kwargs):
    with pytest.raises(Exception) as info:
        fn(*args, **kwargs)
    return info.value


# ---------------------------------------------------------------- classes

@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_class_shape(spec):
    cls = spec.cls
    assert cls.__name__ == cls.__qualname__ == spec.name
    assert cls.__module__ == spec.path
    assert repr(cls) == "<class '%s.%s'>" % (spec.path, spec.name)
    assert cls.__basicsize__ == 24 and cls.__itemsize__ == 0
    assert cls.__bases__ == (object,)
    assert set(cls.__dict__) == {"__new__", "__doc__", "__reduce__", "__setstate__"}
    assert tuple(inspect.signature(cls).parameters) == spec.params
    for p in spec.params:
        assert p + ":" in cls.__doc__
    obj = cls(*default_args(spec))
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("module, names", [(interpolator, INTERPS), (windows, list(WINDOWS))])
def test_module_namespace(module, names):
    import builtins
    import sys
    assert sorted(k for k in vars(module) if not k.startswith("__")) == sorted(names)
    assert module.__test__ == {} and module.__builtins__ is builtins
    assert sys.modules[module.__name__] is module


def test_repeated_import_and_second_exec():
    out = run_python("""
import ctypes, importlib, sys, types
for p in ('%s', '%s'):
    m1 = importlib.import_module(p)
    classes = {k: v for k, v in vars(m1).items() if isinstance(v, type)}
    assert len(classes) == 7
    del sys.modules[p]
    m2 = importlib.import_module(p)
    assert m2 is m1 and all(getattr(m2, k) is v for k, v in classes.items())
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    assert api.PyModule_ExecDef(m1, api.PyModule_GetDef(m1)) == 0
    try:
        api.PyModule_ExecDef(types.ModuleType('other'), api.PyModule_GetDef(m1))
    except RuntimeError as e:
        print(e)
""" % (IPATH, WPATH))
    assert out.stdout.splitlines() == [
        "Module '%s' has already been imported. Re-initialisation is not supported." % n
        for n in ("interpolator", "windows")]


# ---------------------------------------------------------------- values

@pytest.mark.parametrize("name, args, expected", [
    ("_Nearest", (1e-6, 2e-3, 100, 40e6), (f32(1e-6), f32(2e-3), 100, 40e6)),
    ("_Omoms3", (-0.5, 0.25, 0, 1), (-0.5, 0.25, 0, 1.0)),
    ("_Keys", (0.1, True, 2 ** 64 - 1, np.float32(3.5)), (f32(0.1), 1.0, 2 ** 64 - 1, 3.5)),
    ("_Boxcar", (1.75,), (1.75,)),
    ("_Hanning", (0.1,), (f32(0.1),)),
    ("_Hamming", (-2,), (-2.0,)),
    ("_Tukey", (0.25, 1.5), (0.25, 1.5)),
    ("_Selfridge2D", (0.3e-3, 0.2e-3),
     (f32(0.3e-3), f32(0.2e-3), 0.0, selfridge_factor(f32(0.2e-3), f32(0.3e-3)))),
    ("_Selfridge3D", (0.5, 0.25, 1.0),
     (0.5, 0.25, 1.0, selfridge_factor(0.25, 0.5), selfridge_factor(1.0, 0.5))),
])
def test_constructor_sets_every_field(name, args, expected):
    spec = BY_NAME[name]
    assert value_of(spec.cls(*args)) == expected
    # the same by keyword, in reverse order
    kwargs = dict(reversed(list(zip(spec.params, args))))
    assert value_of(spec.cls(**kwargs)) == expected


class Half:
    def __float__(self):
        return 0.5


class Count:
    def __int__(self):
        return 7


@pytest.mark.parametrize("real, count, expected", [
    (Half(), Count(), (0.5, 7)),
    (np.float64(0.25), np.uint64(2 ** 64 - 1), (0.25, 2 ** 64 - 1)),
    (3, 4.9, (3.0, 4)),                     # a float count is truncated
    (1e300, np.int64(2 ** 63 - 1), (INF, 2 ** 63 - 1)),
    (-1e-50, False, (-0.0, 0)),
])
def test_conversions(real, count, expected):
    first, _, nb, _ = value_of(interpolator._Linear(real, 0, count, 0))
    assert (first, nb) == expected
    assert math.copysign(1, first) == math.copysign(1, expected[0])


@pytest.mark.parametrize("special", [NAN, INF, -INF, -0.0])
@pytest.mark.parametrize("spec, index", [(s, i) for s in SPECS for i, p in enumerate(s.params)
                                         if p != "nb_samples"], ids=str)
def test_special_floats_pass(spec, index, special):
    args = list(default_args(spec))
    args[index] = special
    got = value_of(spec.cls(*args))[index]
    assert (math.isnan(got) if math.isnan(special)
            else got == special and math.copysign(1, got) == math.copysign(1, special))


def test_selfridge_factors_follow_special_inputs():
    assert value_of(windows._Selfridge2D(0.0, 1.0))[3] == INF
    assert math.isnan(value_of(windows._Selfridge3D(NAN, 1.0, 1.0))[4])
    assert value_of(windows._Selfridge3D(INF, 1.0, -1.0))[3:] == (0.0, -0.0)


# ---------------------------------------------------------------- failures

def count_msg(n, given):
    return "__cinit__() takes exactly %d positional argument%s (%d given)" % (
        n, "" if n == 1 else "s", given)


def entries_of(spec, err, offset):
    assert native_entries(err) == [(spec.path + "." + spec.name + ".__cinit__", spec.source,
                                    spec.line + offset)]


def binding_cases(spec):
    n, args = len(spec.params), default_args(spec)
    yield args + (1.0,), {}, count_msg(n, n + 1)
    yield args, {"bogus": 1}, "__cinit__() got an unexpected keyword argument 'bogus'"
    if n:
        yield args[:-1], {}, count_msg(n, n - 1)
        yield args[:-1], {"bogus": 1}, count_msg(n, n - 1)
        yield args, {spec.params[0]: 1}, (
            "__cinit__() got multiple values for keyword argument '%s'" % spec.params[0])


@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_binding_errors(spec):
    for args, kwargs, message in binding_cases(spec):
        err = failure(spec.cls, *args, **kwargs)
        assert type(err) is TypeError and str(err) == message
        entries_of(spec, err, 1)


@pytest.mark.parametrize("bad", ["1.0", None, [1.0], b"1", object()])
@pytest.mark.parametrize("spec, index", [(s, i) for s in SPECS for i in range(len(s.params))],
                         ids=str)
def test_non_numbers_refused(spec, index, bad):
    args = list(default_args(spec))
    args[index] = bad
    err = failure(spec.cls, *args)
    assert type(err) is TypeError
    entries_of(spec, err, 2)


def test_conversion_stops_at_the_first_bad_argument():
    class Loud:
        def __float__(self):
            raise AssertionError("converted after a failure")
    err = failure(windows._Tukey, "x", Loud())
    assert type(err) is TypeError


@pytest.mark.parametrize("count, exc, message", [
    (-1, OverflowError, "can't convert negative value to uint64_t"),
    (-2 ** 80, OverflowError, "can't convert negative value to uint64_t"),
    (-0.5 - 1, OverflowError, "can't convert negative value to uint64_t"),
    (2 ** 64, OverflowError, None),
    (2 ** 100, OverflowError, None),
    (INF, OverflowError, None),
    (NAN, ValueError, None),
    ("5", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
])
def test_sample_count_refused(count, exc, message):
    err = failure(interpolator._Bspline4, 0.0, 1.0, count, 1.0)
    assert type(err) is exc
    if message:
        assert str(err) == message
    entries_of(BY_NAME["_Bspline4"], err, 2)


def test_sample_count_int_protocol():
    class Index:
        def __index__(self):
            return 3

    class Weird:
        def __int__(self):
            return 2.0

    class IntSub(int):
        pass

    class SubCount:
        def __int__(self):
            return IntSub(9)

    assert type(failure(interpolator._Keys, 0, 0, Index(), 0)) is TypeError
    err = failure(interpolator._Keys, 0, 0, Weird(), 0)
    assert str(err) == "__int__ returned non-int (type float)"
    with pytest.warns(DeprecationWarning, match="returned non-int"):
        assert value_of(interpolator._Keys(0, 0, SubCount(), 0))[2] == 9
    assert value_of(interpolator._Keys(0, 0, IntSub(11), 0))[2] == 11


def test_caller_errors_pass_through():
    class Raising:
        def __float__(self):
            raise ZeroDivisionError("boom")
    err = failure(windows._Selfridge3D, 1.0, 1.0, Raising())
    assert type(err) is ZeroDivisionError and str(err) == "boom"
    entries_of(BY_NAME["_Selfridge3D"], err, 2)


# ---------------------------------------------------------------- pickling

@pytest.mark.parametrize("spec", SPECS, ids=repr)
@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_and_copying_refused(spec, action):
    err = failure(action, spec.cls(*default_args(spec)))
    assert type(err) is TypeError
    assert str(err) == "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_pickling_hooks(spec):
    obj = spec.cls(*default_args(spec))
    qual = spec.path + "." + spec.name
    assert native_entries(failure(obj.__reduce__)) == [(qual + ".__reduce__", GEN, 2)]
    assert native_entries(failure(obj.__setstate__, None)) == [(qual + ".__setstate__", GEN, 4)]
    assert spec.cls.__reduce__.__doc__ == spec.name + ".__reduce__(self)"
    assert spec.cls.__setstate__.__doc__ == spec.name + ".__setstate__(self, state)"


# ---------------------------------------------------------------- subclasses, release

@pytest.mark.parametrize("spec", SPECS, ids=repr)
def test_subclass_holds_its_value(spec):
    class Mine(spec.cls):
        def __init__(self, *args, **kwargs):
            self.note = "made"

    args = default_args(spec)
    obj = Mine(*args)
    assert obj.note == "made" and isinstance(obj, spec.cls)
    assert value_of(obj) == value_of(spec.cls(*args))
    ref = weakref.ref(obj)
    del obj
    import gc
    gc.collect()
    assert ref() is None
    with pytest.raises(TypeError):
        Mine(*args, 0.0)


def test_finaliser_can_revive():
    keep = []

    class Reviving(interpolator._Bspline5):
        def __del__(self):
            if not keep:
                keep.append(self)

    obj = Reviving(1.0, 2.0, 3, 4.0)
    del obj
    assert len(keep) == 1 and value_of(keep[0]) == (1.0, 2.0, 3, 4.0)


def test_abstract_subclass_refused():
    import abc

    class Abstract(windows._Tukey, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract(0.5, 1.0)


@pytest.mark.rss_bound
def test_values_freed_on_release():
    # 200,000 objects of each class made and dropped: a value left behind per
    # object would grow the process by several megabytes.
    out = run_python("""
from kavri.core.natx.imaging.functors import windows as w
from kavri.core.natx.imaging.interpolator import interpolator as i
import os
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
made = [(i._Nearest, (0, 1, 5, 2)), (i._Omoms3, (0, 1, 5, 2)), (w._Boxcar, (1,)),
        (w._IdentityWindow, ()), (w._Selfridge3D, (1, 2, 3)), (w._Tukey, (1, 2))]
for cls, args in made:
    for _ in range(20000):
        cls(*args)
before = rss()
for cls, args in made:
    for _ in range(200000):
        cls(*args)
    for _ in range(1000):          # failed constructions release their objects
        try:
            cls(*(args + (0,)))
        except TypeError:
            pass
print(rss() - before)
""")
    assert int(out.stdout) < 2 * 1024 * 1024
