"""Delay-law classes: argument binding, conversions, traceback entries, pickling."""
import collections
import copy
import pickle
import weakref

import numpy as np
import pytest

from kavri.core.natx.imaging.functors import delays

PATH = "kavri.core.natx.imaging.functors.delays"
SRC = "kavri/core/natx/imaging/functors/delays"
GEN = "<kavri native>"
ORIGIN = {"x": 0, "y": 0, "z": 0}

PW2D, PW3D, DW = delays._PlaneWave2D, delays._PlaneWave3D, delays._DivergingWave2D


def count_msg(name, n, given):
    return "%s() takes exactly %d positional arguments (%d given)" % (name, n, given)


def call_failure(fn, *args, **kwargs):
    with pytest.raises(Exception) as info:
        fn(*args, **kwargs)
    return info.value


@pytest.mark.parametrize("cls, args, kwargs, exc, message, line", [
    (PW2D, (1.0, 0.0), {}, TypeError, count_msg("__cinit__", 3, 2), 5),
    (PW2D, (1.0, 0.0, 0.0, 0.0), {}, TypeError, count_msg("__cinit__", 3, 4), 5),
    (PW2D, (1.0,), {"offset": 0.0}, TypeError, count_msg("__cinit__", 3, 1), 5),
    (PW2D, (), {"angle": 0.0, "offset": 0.0}, TypeError, count_msg("__cinit__", 3, 0), 5),
    (PW2D, (1.0, 0.0, 0.0, 0.0), {"offset": 0.0}, TypeError, count_msg("__cinit__", 3, 4), 5),
    (PW2D, (1.0, 0.0), {"offset": 0.0, "angle": 1.0}, TypeError,
     "__cinit__() got multiple values for keyword argument 'angle'", 5),
    (PW2D, (1.0, 0.0), {"offset": 0.0, "speed": 1.0}, TypeError,
     "__cinit__() got an unexpected keyword argument 'speed'", 5),
    (PW3D, (1.0, 0.0, 0.0), {}, TypeError, count_msg("__cinit__", 4, 3), 12),
    (PW3D, (1.0,), {"angle_x": 0, "offset": 0}, TypeError, count_msg("__cinit__", 4, 2), 12),
    (DW, (), {}, TypeError, count_msg("__cinit__", 3, 0), 19),
])
def test_constructor_binding(cls, args, kwargs, exc, message, line):
    err = call_failure(cls, *args, **kwargs)
    assert type(err) is exc and str(err) == message
    assert native_entries_of(err) == [(PATH + "." + cls.__name__ + ".__cinit__", SRC, line)]


def native_entries_of(err):
    from support import native_entries
    return native_entries(err)


@pytest.mark.parametrize("cls, kwargs", [
    (PW2D, dict(mean_sound_speed=1540, angle=0.1, offset=2e-6)),
    (PW3D, dict(offset=0, angle_y=0.1, angle_x=-0.2, mean_sound_speed=1540)),
    (DW, dict(virtual_source=(0, 0, -0.01), mean_sound_speed=1540, offset=0)),
])
def test_keywords_in_any_order(cls, kwargs):
    positional = cls(*[kwargs[k] for k in sorted(kwargs, key=ORDER[cls].index)])
    p = {"x": 0.01, "y": 0.002, "z": 0.03}
    assert cls(**kwargs)(p, ORIGIN) == positional(p, ORIGIN)


ORDER = {
    PW2D: ["mean_sound_speed", "angle", "offset"],
    PW3D: ["mean_sound_speed", "angle_x", "angle_y", "offset"],
    DW: ["mean_sound_speed", "virtual_source", "offset"],
}


def test_non_string_keyword_refused():
    with pytest.raises(TypeError) as info:
        PW2D(1, 0, 0, **{1: 2})
    assert str(info.value) == "__cinit__() keywords must be strings"
    # Binding stops at the first missing parameter before keywords are examined.
    with pytest.raises(TypeError) as info:
        PW2D(1, 0, **{1: 2})
    assert str(info.value) == count_msg("__cinit__", 3, 2)


class Half:
    def __float__(self):
        return 0.5


class FloatSub(float):
    pass


@pytest.mark.parametrize("value, expected", [
    (2, 0.5), (True, 1.0), (FloatSub(4.0), 0.25), (Half(), 2.0), (np.float64(8.0), 0.125),
    (np.float32(0.5), 2.0), (-1.0, -1.0),
])
def test_real_number_conversion(value, expected):
    # The speed's inverse is read back through an evaluation at distance 0.5 on axis.
    law = PW2D(value, 0.0, 0.0)
    assert law({"x": 0, "y": 0, "z": 0.5}, {"x": 0, "y": 0, "z": 0.5}) * 2 == expected


@pytest.mark.parametrize("cls, args, line", [
    (PW2D, ("1540", 0.0, 0.0), 6),
    (PW2D, (1540, None, 0.0), 6),
    (PW2D, (1540, 0.0, "1e-6"), 6),        # text only for the diverging-wave offset
    (PW3D, (1540, 0, 0, b"0"), 13),
    (DW, ("1540", (0, 0, 0), 0.0), 24),
    (DW, (1540, (0, 0, 0), None), 24),
    (DW, (1540, (0, 0, 0), "abc"), 24),
])
def test_conversion_failures(cls, args, line):
    err = call_failure(cls, *args)
    assert isinstance(err, (TypeError, ValueError))
    assert native_entries_of(err) == [(PATH + "." + cls.__name__ + ".__cinit__", SRC, line)]


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("boom")


class BadFloat:
    def __float__(self):
        return 3


def test_caller_errors_pass_through():
    err = call_failure(PW2D, RaisingFloat(), 0.0, 0.0)
    assert type(err) is ZeroDivisionError and str(err) == "boom"
    err = call_failure(DW, 1.0, (0, 0, 0), BadFloat())
    assert type(err) is TypeError and str(err) == "__float__ returned non-float (type int)"


@pytest.mark.parametrize("offset, expected", [
    ("1e-6", np.float32(1e-6)), (b"0.25", 0.25), (bytearray(b"0.5"), 0.5), (FloatSub(0.75), 0.75),
    (3, 3.0),
])
def test_diverging_offset_accepts_text(offset, expected):
    law = DW(1.0, (0.0, 0.0, 0.0), offset)
    assert law(ORIGIN, ORIGIN) == float(np.float32(expected))


@pytest.mark.parametrize("source, expected", [
    ((0, 0, -0.01), None),
    ([0, 0, -1, 99], None),                   # a fourth item is ignored
    ({0: 0, 1: 0, 2: -1}, None),              # a mapping with integer keys
    (np.array([0.0, 0.0, -1.0]), None),
])
def test_virtual_source_containers(source, expected):
    DW(1.5, source, 0.0)


@pytest.mark.parametrize("source, speed, exc, line", [
    ([0, 0], 1.5, IndexError, 23),
    ([0, 0], "not a number", IndexError, 23),   # items come before the speed
    ((0,), 1.5, IndexError, 22),
    ([], 1.5, IndexError, 21),
    ({0: 0, 2: 0}, 1.5, KeyError, 22),
    ([0, "a", 0], 1.5, TypeError, 22),
    (5, 1.5, TypeError, 21),
    (None, 1.5, TypeError, 21),
])
def test_virtual_source_failures(source, speed, exc, line):
    err = call_failure(DW, speed, source, 0.0)
    assert type(err) is exc
    assert native_entries_of(err) == [(PATH + "._DivergingWave2D.__cinit__", SRC, line)]


# ---------------------------------------------------------------- __call__

@pytest.mark.parametrize("args, kwargs, message", [
    ((ORIGIN,), {}, count_msg("__call__", 2, 1)),
    ((ORIGIN, ORIGIN, ORIGIN), {}, count_msg("__call__", 2, 3)),
    ((ORIGIN,), {"pos_im": ORIGIN}, count_msg("__call__", 2, 1)),
    ((ORIGIN,), {"pos_td": ORIGIN, "pos_im": ORIGIN},
     "__call__() got multiple values for keyword argument 'pos_im'"),
    ((), {"pos_td": ORIGIN, "pos_im": ORIGIN, "w": 1},
     "__call__() got an unexpected keyword argument 'w'"),
])
@pytest.mark.parametrize("cls_args, line", [((PW2D, (1, 0, 0)), 8), ((PW3D, (1, 0, 0, 0)), 15),
                                            ((DW, (1, (0, 0, 0), 0)), 26)])
def test_call_binding(args, kwargs, message, cls_args, line):
    cls, cargs = cls_args
    err = call_failure(cls(*cargs), *args, **kwargs)
    assert type(err) is TypeError and str(err) == message
    assert native_entries_of(err) == [(PATH + "." + cls.__name__ + ".__call__", SRC, line)]


def test_call_by_keywords():
    law = PW2D(2.0, 0.0, 1.0)
    assert law(pos_td=ORIGIN, pos_im={"x": 3, "y": 0, "z": 4}) == 5.5


def test_missing_key_becomes_value_error():
    law = PW3D(1, 0, 0, 0)
    err = call_failure(law, {"x": 0, "z": 0}, ORIGIN)
    assert type(err) is ValueError
    assert str(err) == "No value specified for struct attribute 'y'"
    assert type(err.__context__) is KeyError
    assert native_entries_of(err) == [
        (PATH + "._PlaneWave3D.__call__", SRC, 15), ("float3_from_mapping", GEN, 24)]
    assert native_entries_of(err.__context__) == [("float3_from_mapping", GEN, 22)]


@pytest.mark.parametrize("pos_im, pos_td, exc, message, gen_line", [
    (5, ORIGIN, TypeError, "Expected a mapping, got int", 14),
    ([0, 0, 0], ORIGIN, TypeError, None, 17),          # the list's own look-up error
    ({"x": 0, "y": 0}, ORIGIN, ValueError, "No value specified for struct attribute 'z'", 29),
    ({"x": "a", "y": 0, "z": 0}, ORIGIN, TypeError, None, 20),
    (ORIGIN, {"x": 0, "y": None, "z": 0}, TypeError, None, 25),
])
def test_mapping_failures(pos_im, pos_td, exc, message, gen_line):
    err = call_failure(PW2D(1, 0, 0), pos_im, pos_td)
    assert type(err) is exc
    if message:
        assert str(err) == message
    assert native_entries_of(err) == [
        (PATH + "._PlaneWave2D.__call__", SRC, 8), ("float3_from_mapping", GEN, gen_line)]


def test_pos_td_not_read_when_pos_im_fails():
    class Loud(dict):
        def __getitem__(self, key):
            raise AssertionError("pos_td must not be read")
    err = call_failure(PW2D(1, 0, 0), {"x": 0}, Loud())
    assert type(err) is ValueError


def test_default_dictionary_supplies_missing_keys():
    law = PW2D(2.0, 0.0, 1.0)
    p = collections.defaultdict(float, x=3, z=4)
    assert law(p, collections.defaultdict(float)) == 5.5


def test_extra_keys_ignored_and_objects_with_getitem_accepted():
    class Point:
        def __getitem__(self, key):
            return {"x": 3, "y": 0, "z": 4}[key]
    law = PW2D(2.0, 0.0, 1.0)
    assert law(Point(), dict(ORIGIN, w=99)) == 5.5


# ---------------------------------------------------------------- pickling

@pytest.mark.parametrize("obj", [PW2D(1, 0, 0), PW3D(1, 0, 0, 0), DW(1, (0, 0, 0), 0)])
@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_and_copying_refused(obj, action):
    err = call_failure(action, obj)
    assert type(err) is TypeError
    assert str(err) == "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize("cls", [PW2D, PW3D, DW])
def test_pickling_hooks(cls):
    obj = cls.__new__(cls, *{PW2D: (1, 0, 0), PW3D: (1, 0, 0, 0), DW: (1, (0, 0, 0), 0)}[cls])
    err = call_failure(obj.__reduce__)
    assert native_entries_of(err) == [(PATH + "." + cls.__name__ + ".__reduce__", GEN, 2)]
    err = call_failure(obj.__setstate__, None)
    assert native_entries_of(err) == [(PATH + "." + cls.__name__ + ".__setstate__", GEN, 4)]
    assert set(cls.__dict__) == {"__new__", "__call__", "__doc__", "__reduce__", "__setstate__"}
    assert cls.__reduce__.__doc__ == cls.__name__ + ".__reduce__(self)"


# ---------------------------------------------------------------- classes

@pytest.mark.parametrize("cls", [PW2D, PW3D, DW])
def test_class_properties(cls):
    assert cls.__module__ == PATH
    assert cls.__qualname__ == cls.__name__
    assert cls.__basicsize__ == 24
    assert cls.__doc__ is None
    obj = cls(*{PW2D: (1, 0, 0), PW3D: (1, 0, 0, 0), DW: (1, (0, 0, 0), 0)}[cls])
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert obj == obj and obj != cls(*{PW2D: (1, 0, 0), PW3D: (1, 0, 0, 0),
                                       DW: (1, (0, 0, 0), 0)}[cls])
    hash(obj)


def test_subclasses_construct_through_the_same_routine():
    import gc
    import weakref

    class Mine(PW2D):
        def __init__(self, *args, **kwargs):
            self.note = "made"

    law = Mine(2.0, 0.0, 1.0)
    assert law.note == "made" and law({"x": 3, "y": 0, "z": 4}, ORIGIN) == 5.5
    ref = weakref.ref(law)
    del law
    gc.collect()
    assert ref() is None
    with pytest.raises(TypeError):
        Mine(2.0, 0.0)


def test_finaliser_of_subclass_runs_and_can_revive():
    keep = []

    class Reviving(DW):
        def __del__(self):
            if not keep:
                keep.append(self)

    obj = Reviving(1.0, (0, 0, 0), 0.0)
    del obj
    assert len(keep) == 1
    assert keep[0]({"x": 0, "y": 0, "z": 2}, ORIGIN) == 4.0


def test_abstract_subclass_refused():
    import abc

    class Abstract(PW2D, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def f(self):
            pass

    with pytest.raises(TypeError, match="abstract"):
        Abstract(1, 0, 0)


def test_extra_init_arguments_accepted():
    law = PW2D(1.0, 0.0, 0.0)
    law.__init__(1, 2, 3, x=4)
