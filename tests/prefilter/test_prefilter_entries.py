"""What all four prefilter functions share: argument binding, the class test of
`interpolator`, and the boundary conversion."""
import warnings

import numpy as np
import pytest

from prefilter_cases import (BOUNDARY_LINE, FUNCTIONS, INTERP_PATH, IntLike,
                             ScriptedGPUArray, SubInt, body_entry, data_for, entry_entry)
from support import native_entries

DATA, INTERP = object(), object()  # stand for the call's data and interpolator


def _fill(values, data, interp):
    return [data if v is DATA else interp if v is INTERP else v for v in values]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "takes exactly 3 positional arguments (0 given)"),
    ((DATA, "m"), {}, "takes exactly 3 positional arguments (2 given)"),
    ((DATA, "m", INTERP, 4), {}, "takes exactly 3 positional arguments (4 given)"),
    ((DATA, "m", INTERP, 4), {"boundary": "m"}, "takes exactly 3 positional arguments (4 given)"),
    ((DATA,), {"interpolator": INTERP}, "takes exactly 3 positional arguments (1 given)"),
    ((DATA,), {"boundary": "m", "interp": INTERP},
     "takes exactly 3 positional arguments (2 given)"),
    ((), {"boundary": "m", "interpolator": INTERP},
     "takes exactly 3 positional arguments (0 given)"),
    ((DATA, "m", INTERP), {"boundary": "z"},
     "got multiple values for keyword argument 'boundary'"),
    ((DATA, "m"), {"interpolator": INTERP, "extra": 1},
     "got an unexpected keyword argument 'extra'"),
])
def test_argument_binding(pf, make_interp, record, function, args, kwargs, message):
    data, raw = data_for(function)
    before = data.copy()
    combo = getattr(pf, function)["_Bspline3"]
    interp = make_interp(3)
    record.reset()
    with pytest.raises(TypeError) as info:
        combo(*_fill(args, raw, interp), **dict(zip(kwargs, _fill(kwargs.values(), raw, interp))))
    assert str(info.value) == "%s_3() %s" % (function, message)
    assert native_entries(info.value) == [entry_entry(function, 3)]
    assert record.last() is None
    np.testing.assert_array_equal(data, before)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_keywords_in_any_order(pf, make_interp, record, function):
    data, raw = data_for(function)
    record.reset()
    getattr(pf, function)["_Omoms3"](interpolator=make_interp(6), raw_data=raw, boundary="z")
    rec = record.last()
    assert (rec.scheme, rec.boundary, rec.data) == (6, ord("z"), data.ctypes.data)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("given", [0, 2, "subclass", None])
def test_interpolator_class_test(pf, make_interp, record, function, given):
    """The combination's class, a subclass or None pass; others are refused at once."""
    from kavri.core.natx.imaging.interpolator import interpolator
    from tests._native._buffers import Exporter
    iq = "_iq_" in function
    host = function.endswith("_host")
    if host:
        raw = Exporter((1, 1, 2, 8), format=b"Zf" if iq else b"f", itemsize=8 if iq else 4)
    else:
        raw = ScriptedGPUArray((1, 1, 2, 8), iq=iq)
    if given == "subclass":
        interp = type("Sub", (interpolator._Bspline5,), {})(0.0, 7.0, 8, 1.0)
    elif given is None:
        interp = None
    else:
        interp = make_interp(given)
    record.reset()
    combo = getattr(pf, function)["_Bspline5"]
    if given in (0, 2):
        with pytest.raises(TypeError) as info:
            combo(raw, "m", interp)
        assert str(info.value) == (
            "Argument 'interpolator' has incorrect type (expected %s._Bspline5, got %s.%s)"
            % (INTERP_PATH, INTERP_PATH, type(interp).__name__))
        assert native_entries(info.value) == []
        assert record.last() is None
        if not host:
            assert raw.reads == []
    else:
        out = combo(raw, "m", interp)
        assert record.last().scheme == 5
        del out
    if host:
        assert raw.exports == 0


class Encodes(object):
    """A boundary whose `encode` returns `result` (or raises it)."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def encode(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


OK_BOUNDARIES = [
    (lambda: "m", ord("m")),
    (lambda: "mirror", ord("m")),
    (lambda: "z", ord("z")),
    (lambda: "zero padding", ord("z")),
    (lambda: Encodes([ord("m")]), ord("m")),
    (lambda: Encodes({0: ord("z")}), ord("z")),
    (lambda: Encodes(bytearray(b"z")), ord("z")),
    (lambda: Encodes((IntLike(ord("m")),)), ord("m")),
    (lambda: Encodes([ord("z"), "ignored"]), ord("z")),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("make, code", OK_BOUNDARIES)
def test_boundary_code_reaches_the_library(pf, make_interp, record, function, make, code):
    data, raw = data_for(function)
    boundary = make()
    record.reset()
    getattr(pf, function)(raw, boundary, make_interp(3))
    assert record.last().boundary == code
    if isinstance(boundary, Encodes):
        assert boundary.calls == [(("UTF-8",), {})]


BAD_BOUNDARIES = [
    # (boundary factory, exception, message or None, reaches the library)
    (lambda: "", IndexError, None, False),
    (lambda: "\u00e9m", OverflowError, "value too large to convert to char", False),
    (lambda: "\ud800", UnicodeEncodeError, None, False),
    (lambda: b"m", AttributeError, None, False),
    (lambda: None, AttributeError, None, False),
    (lambda: Encodes(()), IndexError, "tuple index out of range", False),
    (lambda: Encodes([]), IndexError, "list index out of range", False),
    (lambda: Encodes([128]), OverflowError, "value too large to convert to char", False),
    (lambda: Encodes([-129]), OverflowError, "value too large to convert to char", False),
    (lambda: Encodes([2 ** 70]), OverflowError, None, False),
    (lambda: Encodes(["m"]), TypeError, "an integer is required", False),
    (lambda: Encodes([IntLike(1.5)]), TypeError, "__int__ returned non-int (type float)",
     False),
    (lambda: Encodes(ValueError("no encoding")), ValueError, "no encoding", False),
    (lambda: Encodes(5), TypeError, None, False),
    # codes the compute library does not know
    (lambda: "x", ValueError,
     "unknown boundary code 'x' (expected 'm' mirror or 'z' zero)", True),
    (lambda: Encodes([-1]), ValueError,
     "unknown boundary code -1 (expected 'm' mirror or 'z' zero)", True),
]


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("make, error, message, called", BAD_BOUNDARIES)
def test_boundary_refusals(pf, make_interp, record, function, make, error, message, called):
    data, raw = data_for(function)
    boundary = make()
    before = data.copy()
    record.reset()
    with pytest.raises(error) as info:
        getattr(pf, function)(raw, boundary, make_interp(4))
    if message is not None:
        assert str(info.value) == message
    elif error is OverflowError:
        assert str(info.value) != "value too large to convert to char"
    assert native_entries(info.value) == [entry_entry(function, 4),
                                          body_entry(function, BOUNDARY_LINE[function])]
    assert (record.last() is not None) == called
    np.testing.assert_array_equal(data, before)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_int_subclass_from_int_warns(pf, make_interp, record, function):
    _, raw = data_for(function)
    boundary = Encodes([IntLike(SubInt(ord("m")))])
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type SubInt\)"):
        getattr(pf, function)(raw, boundary, make_interp(3))
    assert record.last().boundary == ord("m")
    record.reset()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            getattr(pf, function)(raw, boundary, make_interp(3))
    assert native_entries(info.value)[-1] == body_entry(function, BOUNDARY_LINE[function])
    assert record.last() is None
