"""Routed prefilter functions: routing by the class of `interpolator`, selection
by key, the objects' attributes and the dispatcher's failures."""
import pickle

import numpy as np
import pytest

from prefilter_cases import (FUNCTIONS, INTERP_PATH, PATH, SCHEME_NAMES, SOURCE, ENTRY_LINE,
                             FakeGPUArray, data_for, is_host, is_iq)
from support import native_entries


@pytest.fixture
def interpolator():
    from kavri.core.natx.imaging.interpolator import interpolator
    return interpolator


def _subclass(cls):
    return type("Sub" + cls.__name__, (cls,), {})


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("subclass", [False, True], ids=["class", "subclass"])
@pytest.mark.parametrize("scheme", range(7))
@pytest.mark.parametrize("function", FUNCTIONS)
def test_call_goes_to_the_scheme_of_the_interpolator(pf, interpolator, record, function, scheme,
                                                     subclass, by_keyword):
    cls = getattr(interpolator, SCHEME_NAMES[scheme])
    if subclass:
        cls = _subclass(cls)
    interp = cls(0.0, 9.0, 10, 1.0)
    data, raw = data_for(function, (1, 2, 1, 10))
    record.reset()
    routed = getattr(pf, function)
    out = routed(raw, "m", interpolator=interp) if by_keyword else routed(raw, "m", interp)
    rec = record.last()
    assert (rec.side, rec.element, rec.scheme) == (0 if is_host(function) else 1,
                                                   int(is_iq(function)), scheme)
    assert (rec.nb_channels, rec.nb_samples, rec.data) == (2, 10, data.ctypes.data)
    assert rec.boundary == ord("m")
    if not is_host(function):
        assert out is raw and rec.stream == 0


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "Expected at least 3 arguments, got 0"),
    (("DATA", "m"), {}, TypeError, "Expected at least 3 arguments, got 2"),
    (("DATA",), {"boundary": "m"}, TypeError, "Expected at least 3 arguments, got 1"),
    (("DATA", "m", None), {}, TypeError, "No matching signature found"),
    (("DATA", "m", 3.0), {}, TypeError, "No matching signature found"),
    (("DATA", "m"), {"interpolator": "not one"}, TypeError, "No matching signature found"),
])
def test_routing_failures(pf, function, args, kwargs, error, message):
    _, raw = data_for(function)
    args = tuple(raw if a == "DATA" else a for a in args)
    with pytest.raises(error) as info:
        getattr(pf, function)(*args, **kwargs)
    assert str(info.value) == message
    assert native_entries(info.value) == [(PATH + "." + function, SOURCE, ENTRY_LINE[function])]


def test_extra_positional_argument_is_routed_then_refused_by_the_entry(pf, make_interp):
    data = np.zeros((1, 1, 1, 4), np.float32)
    with pytest.raises(TypeError) as info:
        pf.call_prefilter_host(data, "m", make_interp(2), 4)
    assert str(info.value) == ("call_prefilter_host_2() takes exactly 3 positional arguments "
                               "(4 given)")
    assert native_entries(info.value) == [(PATH + ".call_prefilter_host_2", SOURCE, 15)]


@pytest.mark.parametrize("function", FUNCTIONS)
def test_signature_mapping(pf, function):
    routed = getattr(pf, function)
    sigs = routed.__signatures__
    assert list(sigs) == SCHEME_NAMES
    assert routed.__signatures__ is sigs
    assert [sigs[k].__name__ for k in SCHEME_NAMES] == ["%s_%d" % (function, i) for i in range(7)]
    with pytest.raises(AttributeError):
        routed.__signatures__ = {}
    assert sigs["_Keys"].__signatures__ is None


def test_selection_by_key(pf, interpolator):
    routed = pf.call_prefilter_host
    keys = routed.__signatures__["_Keys"]
    assert routed["_Keys"] is keys and routed[interpolator._Keys] is keys
    assert routed[(interpolator._Keys,)] is keys
    assert keys.__name__ == "call_prefilter_host_2"
    for bad in ["(_Keys)", (interpolator._Keys, interpolator._Linear),
                _subclass(interpolator._Keys)]:
        with pytest.raises(KeyError):
            routed[bad]
    with pytest.raises(TypeError, match="^Function is not fused$"):
        keys["_Keys"]


def test_selected_combination_takes_none_and_is_not_routed(pf, record):
    data = np.ones((1, 1, 2, 8), np.float32)
    record.reset()
    pf.call_prefilter_host["_Bspline4"](data, "m", None)
    assert record.last().scheme == 4
    with pytest.raises(TypeError, match="No matching signature found"):
        pf.call_prefilter_host(data, "m", None)


@pytest.fixture
def signatures(pf):
    """The mapping of call_prefilter_host, restored after the test."""
    sigs = pf.call_prefilter_host.__signatures__
    saved = dict(sigs)
    yield sigs
    sigs.clear()
    sigs.update(saved)


@pytest.mark.parametrize("change, message", [
    (lambda s: s.__setitem__("(_Keys)", s["_Nearest"]),
     "Function call with ambiguous argument types"),
    (lambda s: s.__setitem__("_Keys|more", s["_Nearest"]),
     "Function call with ambiguous argument types"),
    (lambda s: s.pop("_Keys"), "No matching signature found"),
])
def test_changed_mapping_takes_effect_at_the_next_call(pf, make_interp, signatures, change,
                                                       message):
    change(signatures)
    with pytest.raises(TypeError) as info:
        pf.call_prefilter_host(np.zeros((1, 1, 1, 4), np.float32), "m", make_interp(2))
    assert str(info.value) == message
    assert native_entries(info.value) == [(PATH + ".call_prefilter_host", SOURCE, 15)]


def test_key_without_strip_fails_the_routing(pf, make_interp, signatures):
    signatures[42] = signatures["_Keys"]
    with pytest.raises(AttributeError):
        pf.call_prefilter_host(np.zeros((1, 1, 1, 4), np.float32), "m", make_interp(2))


def test_rebound_companion_class_changes_routing_not_entries(pf, interpolator, make_interp,
                                                             monkeypatch):
    original = make_interp(2)

    class Other(object):
        pass
    monkeypatch.setattr(interpolator, "_Keys", Other)
    data = np.zeros((1, 1, 1, 4), np.float32)
    with pytest.raises(TypeError) as info:
        pf.call_prefilter_host(data, "m", Other())
    assert str(info.value) == (
        "Argument 'interpolator' has incorrect type (expected %s._Keys, got Other)" % INTERP_PATH)
    assert native_entries(info.value) == []
    with pytest.raises(TypeError, match="No matching signature found"):
        pf.call_prefilter_host(data, "m", original)


def test_companion_attribute_that_is_not_a_class_fails_the_routing(pf, interpolator,
                                                                   make_interp, monkeypatch):
    monkeypatch.setattr(interpolator, "_Nearest", 5)
    with pytest.raises(TypeError) as info:
        pf.call_prefilter_iq_device(FakeGPUArray(np.zeros((1, 1, 1, 4), np.complex64)), "m",
                                    make_interp(3))
    assert native_entries(info.value) == [(PATH + ".call_prefilter_iq_device", SOURCE, 146)]


@pytest.mark.parametrize("index, function", list(enumerate(FUNCTIONS)))
def test_function_objects(pf, index, function):
    routed = getattr(pf, function)
    doc = function + "(signatures, args, kwargs, defaults)"
    for obj, name in [(routed, function)] + [(routed.__signatures__[k], "%s_%d" % (function, i))
                                             for i, k in enumerate(SCHEME_NAMES)]:
        assert obj.__name__ == obj.__qualname__ == name
        assert obj.__module__ == PATH and obj.__doc__ == doc
        assert obj.__defaults__ == () and obj.__globals__ is vars(pf)
        assert obj.__code__ is routed.__code__
        assert type(obj) is type(routed)
    code = routed.__code__
    assert code.co_name == function + "_0" and code.co_filename == SOURCE
    assert code.co_varnames == ("raw_data", "boundary", "interpolator")
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_flags) == (3, 0, 3)
    assert code.co_firstlineno == [15, 57, 101, 146][index]


def test_pickling(pf):
    assert pickle.loads(pickle.dumps(pf.call_prefilter_iq_host)) is pf.call_prefilter_iq_host
    with pytest.raises(Exception):
        pickle.dumps(pf.call_prefilter_iq_host["_Keys"])


def test_binding_as_a_class_attribute(pf, make_interp):
    class Holder(object):
        routed = pf.call_prefilter_host
        combo = pf.call_prefilter_host["_Linear"]

    data = np.zeros((1, 1, 1, 4), np.float32)
    h = Holder()
    # Through an instance the instance comes first: `boundary` is routed on.
    with pytest.raises(TypeError, match="No matching signature found"):
        h.routed(data, "m", make_interp(1))
    with pytest.raises(TypeError) as info:
        h.combo(data, "m", make_interp(1))
    assert "takes exactly 3 positional arguments (4 given)" in str(info.value)
    with pytest.raises(TypeError, match=r"^Need at least one argument, 0 given\.$") as info:
        Holder.routed()
    assert native_entries(info.value) == []
    with pytest.raises(TypeError) as info:
        Holder.combo(data, "m", make_interp(1))
    assert str(info.value) == "First argument should be of type Holder, got numpy.ndarray."
    assert native_entries(info.value) == []
    assert Holder.routed["_Linear"].__name__ == "call_prefilter_host_1"
