"""Compiled callers of the host method table, and the override check they ask for."""
import ctypes

import numpy as np
import pytest

from scene import N_EL, N_S, counting, descriptor_refusals, hook_raising, make_window, recorder
from support import native_entries
from kavri.core.natx.imaging.das import beamsum
from tests._native import _vtable

HOST = beamsum._beamsum_host
PATH = "kavri.core.natx.imaging.das.beamsum._beamsum_host."
SRC = "kavri/core/natx/imaging/das/beamsum"
HALF = 147
SLOT_14 = 14  # _PlaneWave2D|_Keys|_Boxcar, call_reconstruct_0_2_0


def split(slot):
    """(iq, delay law, interpolator, window) of a host slot."""
    k = slot % HALF
    return slot >= HALF, k // 49, (k // 7) % 7, k % 7


def method_name(iq):
    return "call_reconstruct_iq" if iq else "call_reconstruct"


def combo_name(slot):
    iq, d, i, w = split(slot)
    return "%s_%d_%d_%d" % (method_name(iq), d, i, w)


def body_entry(iq):
    return (PATH + method_name(iq), SRC, 108 if iq else 25)


class Call:
    """Valid arguments of one slot: random channel data, two transmits."""

    def __init__(self, setup, slot, raw=None):
        self.slot = slot
        self.iq, d, i, w = split(slot)
        self.laws = setup.laws(d, (-0.05, 0.05))
        if raw is None:
            rng = np.random.RandomState(slot)
            shape = (1, 2, N_EL, N_S)
            raw = rng.standard_normal(shape).astype(np.float32)
            if self.iq:
                raw = (raw + 1j * rng.standard_normal(shape)).astype(np.complex64)
        self.raw = raw
        self.dummy = self.laws[0]
        self.interp = setup.interp(i)
        self.window = make_window(w)
        self.rf = setup.image(iq=self.iq)

    def args(self, **change):
        a = dict(raw_data=self.raw, dummy=self.dummy, delay=self.laws, interp=self.interp,
                 window=self.window, rf_image=self.rf)
        a.update(change)
        return [a[k] for k in ("raw_data", "dummy", "delay", "interp", "window", "rf_image")]

    def table(self, obj, flag, unset=(), data_item=None, **change):
        return _vtable.call_host_slot(HOST, self.slot, obj, *self.args(**change), flag=flag,
                                      unset=unset, data_item=data_item)

    def routed(self, obj):
        """The routed method's image of the same call, in a fresh array."""
        rf = np.zeros_like(self.rf)
        getattr(obj, method_name(self.iq))(*self.args(rf_image=rf))
        return rf


@pytest.fixture
def call(setup):
    return lambda slot, **kw: Call(setup, slot, **kw)


@pytest.fixture
def make(setup):
    def build(cls=HOST):
        return cls(setup.el.ravel(), setup.t, setup.x, setup.y, setup.z)
    return build





# ---------------------------------------------------------------- the table


def test_capsule_has_no_name_and_each_class_its_table():
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    is_valid = ctypes.pythonapi.PyCapsule_IsValid
    is_valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    host_cap = HOST.__dict__["__vtable__"]
    device_cap = beamsum._beamsum_device.__dict__["__vtable__"]
    for cap in (host_cap, device_cap):
        assert type(cap).__name__ == "PyCapsule"
        assert get_name(cap) is None and is_valid(cap, None) == 1
    assert _vtable.table_address(HOST) != _vtable.table_address(beamsum._beamsum_device)
    for slot in (0, SLOT_14, HALF + SLOT_14, 293):
        assert _vtable.table_address(HOST, slot) != _vtable.table_address(beamsum._beamsum_device,
                                                                          slot)
    # RF and IQ halves hold different bodies
    assert _vtable.table_address(HOST, SLOT_14) != _vtable.table_address(HOST, HALF + SLOT_14)


# slots across delay laws, interpolators, windows (identity: 3, 10) and both halves
SLOTS = [0, 3, SLOT_14, 30, 52, 101, 146, HALF + 0, HALF + SLOT_14, HALF + 59, HALF + 146]


@pytest.mark.parametrize("slot", SLOTS)
def test_host_object_same_image_with_and_without_check(call, make, slot):
    c = call(slot)
    bf = make()
    expected = c.routed(bf)
    assert np.abs(expected).max() > 0
    for flag in (1, 0):
        c.rf[...] = 0
        out = c.table(bf, flag)
        assert np.shares_memory(out, c.rf) and out.shape == c.rf.shape
        assert out.dtype == (np.complex64 if c.iq else np.float32)
        np.testing.assert_array_equal(c.rf, expected)


@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
def test_plain_subclass_runs_own_steps_and_caches_lookups(call, make, slot):
    Counted, seen = counting(HOST)
    obj = make(Counted)
    c = call(slot)
    expected = c.routed(make())
    out = c.table(obj, 0)
    np.testing.assert_array_equal(out, expected)
    assert seen == [combo_name(slot), method_name(c.iq)]
    del seen[:]
    c.rf[...] = 0
    c.table(obj, 0)
    assert seen == []
    np.testing.assert_array_equal(c.rf, expected)
    # with the check off nothing is looked up either
    c.table(obj, 1)
    assert seen == []


def test_method_added_after_a_clean_call_is_found(call, make):
    Counted, seen = counting(HOST)
    obj = make(Counted)
    c = call(SLOT_14)
    c.table(obj, 0)
    override, calls = recorder()
    Counted.call_reconstruct_0_2_0 = override
    assert c.table(obj, 0) == "overridden" and len(calls) == 1
    del Counted.call_reconstruct_0_2_0
    assert isinstance(c.table(obj, 0), np.ndarray)


# ---------------------------------------------------------------- overrides


@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
def test_combination_override_gets_view_objects(call, make, slot):
    iq = slot >= HALF
    calls = []
    sentinel = object()

    def override(self, raw, dummy, delay, interp, window, rf):
        calls.append((self, raw, dummy, delay, interp, window, rf))
        np.asarray(rf)[0, 1, 0, 2] = 5 + 1j if iq else 5
        return sentinel

    Sub, seen = counting(HOST)
    setattr(Sub, combo_name(slot), override)
    obj = make(Sub)
    c = call(slot)
    assert c.table(obj, 0) is sentinel
    assert seen == [combo_name(slot)]  # the routed method's name is not looked up
    (self, raw, dummy, delay, interp, window, rf), = calls
    assert self is obj and dummy is c.dummy and interp is c.interp and window is c.window
    for view, source in ((raw, c.raw), (delay, c.laws), (rf, c.rf)):
        assert view is not source and type(view).__module__ == beamsum.__name__
        arr = np.asarray(view)
        assert arr.shape == source.shape and arr.dtype == source.dtype
        assert np.shares_memory(arr, source)
    assert [x is y for x, y in zip(np.asarray(delay), c.laws)] == [True, True]
    assert c.rf[0, 1, 0, 2] == (5 + 1j if iq else 5)
    # the next combination and the routed method are untouched
    other = call(slot + 1)
    assert isinstance(other.table(obj, 0), np.ndarray)
    assert np.abs(other.rf).max() > 0
    c.rf[...] = 0
    getattr(obj, method_name(iq))(*c.args())
    assert len(calls) == 1 and np.abs(c.rf).max() > 0


def test_none_raw_data_reaches_override_as_none(call, make):
    override, calls = recorder()
    Sub = type("Sub", (HOST,), {"call_reconstruct_0_2_0": override})
    c = call(SLOT_14)
    assert c.table(make(Sub), 0, raw_data=None) == "overridden"
    assert calls[0][1][0] is None


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_routed_method_override_catches_every_slot(call, make, iq):
    """Overriding the routed method catches all 147 combinations of its half,
    except those whose own name is defined too."""
    method, method_calls = recorder("method")
    attrs = {method_name(iq): method}
    own = set(range(0, HALF, 5))
    for k in own:
        attrs[combo_name(k + (HALF if iq else 0))] = recorder("combination %d" % k)[0]
    obj = make(type("Sub", (HOST,), attrs))
    for k in range(HALF):
        c = call(k + (HALF if iq else 0),
                 raw=np.zeros((1, 1, 1, 1), np.complex64 if iq else np.float32))
        assert c.table(obj, 0) == ("combination %d" % k if k in own else "method")
    assert len(method_calls) == HALF - len(own)
    # the other half does not look at this routed method
    c = call((0 if iq else HALF) + SLOT_14)
    assert isinstance(c.table(obj, 0), np.ndarray)


def test_instance_attribute_overrides_for_that_object_only(call, make):
    Sub = type("Sub", (HOST,), {})
    first, second = make(Sub), make(Sub)
    c = call(SLOT_14)
    expected = c.routed(first)
    c.table(first, 0)
    calls = []
    first.call_reconstruct_0_2_0 = lambda *args: calls.append(args) or "overridden"
    assert c.table(first, 0) == "overridden"
    (args,) = calls  # not bound: the six arguments only
    assert len(args) == 6 and args[1] is c.dummy and args[3] is c.interp
    c.rf[...] = 0
    np.testing.assert_array_equal(c.table(second, 0), expected)
    del first.call_reconstruct_0_2_0
    c.rf[...] = 0
    np.testing.assert_array_equal(c.table(first, 0), expected)


class Boom(Exception):
    pass





@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
@pytest.mark.parametrize("hook", [
    lambda name: {"__getattr__": lambda self, attr: (_ for _ in ()).throw(AttributeError(attr))},
    lambda name: {"__getattribute__": hook_raising(AttributeError, name)},
], ids=["getattr", "getattribute"])
def test_hook_raising_attribute_error_is_no_override(call, make, slot, hook):
    c = call(slot)
    expected = c.routed(make())
    obj = make(type("Sub", (HOST,), hook(combo_name(slot))))
    np.testing.assert_array_equal(c.table(obj, 0), expected)


@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
@pytest.mark.parametrize("name", ["combination", "method"])
def test_hook_raising_other_error_fails_at_method_line(call, make, slot, name):
    c = call(slot)
    c.rf[...] = 7
    attr = combo_name(slot) if name == "combination" else method_name(c.iq)
    obj = make(type("Sub", (HOST,), {"__getattribute__": hook_raising(Boom, attr)}))
    with pytest.raises(Boom, match="no %s here" % attr) as info:
        c.table(obj, 0)
    assert native_entries(info.value) == [body_entry(c.iq)]
    assert (c.rf == 7).all()


@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
def test_override_raising_fails_at_method_line(call, make, slot):
    def override(self, *args):
        raise Boom("from the override")
    obj = make(type("Sub", (HOST,), {combo_name(slot): override}))
    c = call(slot)
    with pytest.raises(Boom, match="from the override") as info:
        c.table(obj, 0)
    assert native_entries(info.value) == [body_entry(c.iq)]


@pytest.mark.parametrize("unset, first", [
    (("raw_data",), "raw_data"),
    (("delay",), "delay"),
    (("rf_image",), "rf_image"),
    (("delay", "rf_image"), "delay"),
    (("raw_data", "delay", "rf_image"), "raw_data"),
])
@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
def test_unset_view_with_override(call, make, slot, unset, first):
    override, calls = recorder()
    obj = make(type("Sub", (HOST,), {method_name(slot >= HALF): override}))
    c = call(slot)
    with pytest.raises(UnboundLocalError) as info:
        c.table(obj, 0, unset=unset)
    assert str(info.value) == "local variable '%s' referenced before assignment" % first
    assert native_entries(info.value) == [body_entry(c.iq)]
    assert calls == []


KEY_14 = "_PlaneWave2D|_Keys|_Boxcar"
KEY_15 = "_PlaneWave2D|_Keys|_Hanning"


def signatures():
    return HOST.__dict__["call_reconstruct"].__signatures__


@pytest.mark.parametrize("place", [
    ("class", "call_reconstruct_0_2_0", lambda obj: signatures()[KEY_14]),
    ("class", "call_reconstruct", lambda obj: HOST.__dict__["call_reconstruct"]),
    ("instance", "call_reconstruct", lambda obj: obj.call_reconstruct),
    ("instance", "call_reconstruct_0_2_0", lambda obj: obj.call_reconstruct[KEY_14]),
    ("instance", "call_reconstruct_0_2_0", lambda obj: signatures()[KEY_14]),
], ids=["class-combination", "class-routed", "instance-bound-routed",
        "instance-bound-combination", "instance-combination"])
def test_own_objects_are_no_override(call, make, place):
    where, name, value = place
    c = call(SLOT_14)
    expected = c.routed(make())
    Sub = type("Sub", (HOST,), {})
    obj = make(Sub)
    setattr(Sub if where == "class" else obj, name, value(obj))
    np.testing.assert_array_equal(c.table(obj, 0), expected)


def test_other_combination_object_is_an_override(call, make):
    """Slot 15's combination object stored under slot 14's name is called with
    slot 14's arguments, and its own entry refuses the Boxcar window."""
    obj = make(type("Sub", (HOST,), {"call_reconstruct_0_2_0": signatures()[KEY_15]}))
    c = call(SLOT_14)
    c.rf[...] = 7
    with pytest.raises(TypeError) as info:
        c.table(obj, 0)
    assert str(info.value) == (
        "Argument 'window' has incorrect type (expected "
        "kavri.core.natx.imaging.functors.windows._Hanning, got "
        "kavri.core.natx.imaging.functors.windows._Boxcar)")
    assert native_entries(info.value) == [body_entry(False)]
    assert (c.rf == 7).all()


# ---------------------------------------------------------------- refusals


def refusals():
    return descriptor_refusals() + [
        ("self not a beamformer", dict(obj=object()), {}, TypeError,
         "First argument should be of type"),
        ("raw_data unset", {}, dict(unset=("raw_data",)), UnboundLocalError,
         "local variable 'raw_data' referenced before assignment"),
        ("delay unset", {}, dict(unset=("delay",)), UnboundLocalError,
         "local variable 'delay' referenced before assignment"),
        ("rf_image unset", {}, dict(unset=("rf_image",)), UnboundLocalError,
         "local variable 'rf_image' referenced before assignment"),
        ("double data", "double", {}, ValueError,
         "Buffer dtype mismatch, expected 'float%s' but got '%sdouble'"),
    ]


@pytest.mark.parametrize("case", refusals(), ids=lambda case: case[0])
@pytest.mark.parametrize("slot", [SLOT_14, HALF + SLOT_14])
@pytest.mark.parametrize("subclass", [False, True], ids=["host", "subclass"])
def test_unchecked_arguments_refused_before_any_read(call, make, slot, subclass, case):
    _, change, options, exc, message = case
    c = call(slot)
    obj = make(type("Sub", (HOST,), {}) if subclass else HOST)
    if change == "double":
        c.raw = c.raw.astype(np.complex128 if c.iq else np.float64)
        c.rf = np.full(c.rf.shape, 7, c.raw.dtype)
        options = dict(data_item="double complex" if c.iq else "double")
        message = message % ((" complex", "complex ") if c.iq else ("", ""))
        change = {}
    else:
        c.rf[...] = 7
    change = dict(change)
    obj = change.pop("obj", obj)
    with pytest.raises(exc) as info:
        c.table(obj, 0, **dict(options, **change))
    assert str(info.value).startswith(message)
    assert native_entries(info.value) == [body_entry(c.iq)]
    assert (c.rf == 7).all()


@pytest.mark.parametrize("slot", [3, HALF + 3])  # _PlaneWave2D|_Nearest|_IdentityWindow
def test_identity_window_may_be_none(call, make, slot):
    c = call(slot)
    expected = c.routed(make())
    np.testing.assert_array_equal(c.table(make(), 0, window=None), expected)
