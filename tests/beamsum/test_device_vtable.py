"""Compiled callers of the device method table, and the override check they ask for."""
import numpy as np
import pytest

from device_support import (DEV, HALF, KEYS, METHOD_LINE, SORVEK, DeviceCall, GPUArray,
                            body_entry, combo_name, device, last_call, method_name)
from scene import counting, descriptor_refusals, hook_raising, make_window, recorder
from support import native_entries
from tests._native import _vtable

# _PlaneWave3D|_Keys|_Hamming and _DivergingWave2D|_Nearest|_IdentityWindow
COMBOS = [(False, 1, 2, 2), (True, 1, 2, 2), (False, 2, 0, 3), (True, 2, 0, 3)]
IDS = ["rf-1_2_2", "iq-1_2_2", "rf-2_0_3", "iq-2_0_3"]


@pytest.fixture(params=COMBOS[:2], ids=IDS[:2])
def c(request, setup):
    return DeviceCall(setup, *request.param)


class Watched(GPUArray):
    """A GPU array that records the attributes read from it."""

    def __init__(self, array, seen):
        GPUArray.__init__(self, array)
        self.seen = seen

    def __getattribute__(self, name):
        if name in ("shape", "ptr", "dtype"):
            object.__getattribute__(self, "seen").append(name)
        return object.__getattribute__(self, name)


def watch(c):
    seen = []
    c.raw_gpu, c.rf_gpu = Watched(c.raw, seen), Watched(c.img, seen)
    return seen





def name_of(c):
    return combo_name(c.iq, c.d, c.i, c.w)


@pytest.mark.parametrize("combo", COMBOS, ids=IDS)
@pytest.mark.parametrize("flag", [1, 0, -7])
def test_device_object_runs_its_own_steps(setup, combo, flag):
    c = DeviceCall(setup, *combo)
    c.raw[...] = np.random.RandomState(1).standard_normal(c.raw.shape)
    dev = device(setup)
    expected = setup.image(iq=c.iq)
    c.routed(dev, rf_image_gpu=GPUArray(expected))
    assert np.abs(expected).max() > 0
    assert c.table(dev, flag) is c.rf_gpu
    np.testing.assert_array_equal(c.img, expected)
    rec = last_call()[0]
    assert (rec.side, rec.delay_law, rec.scheme, rec.window) == (1, c.d, c.i, c.w)


def test_plain_subclass_looks_up_both_names_once(setup, c):
    Counted, seen = counting(DEV)
    obj = device(setup, Counted)
    assert c.table(obj, 0) is c.rf_gpu
    assert seen == [name_of(c), method_name(c.iq)]
    del seen[:]
    assert c.table(obj, 0) is c.rf_gpu and seen == []
    assert c.table(obj, 3) is c.rf_gpu and seen == []
    # a change of the class dictionary makes the next call look again
    Counted.unrelated = 1
    c.table(obj, 0)
    assert seen == [name_of(c), method_name(c.iq)]


def test_combination_override_gets_the_arguments(setup, c):
    calls = []
    sentinel = object()

    def override(self, raw_gpu, dummy, delay, interp, window, rf_gpu):
        calls.append((self, raw_gpu, dummy, delay, interp, window, rf_gpu))
        return sentinel

    Sub, seen = counting(DEV)
    setattr(Sub, name_of(c), override)
    obj = device(setup, Sub)
    gpu_reads = watch(c)
    SORVEK.reset_calls()
    assert c.table(obj, 0) is sentinel
    assert seen == [name_of(c)] and gpu_reads == [] and last_call()[0] is None
    (self, raw_gpu, dummy, delay, interp, window, rf_gpu), = calls
    assert self is obj and raw_gpu is c.raw_gpu and rf_gpu is c.rf_gpu
    assert dummy is c.dummy and interp is c.interp and window is c.window
    # delay: a view object of this module over the caller's array
    assert delay is not c.laws and type(delay).__module__ == DEV.__module__
    items = np.asarray(delay)
    assert items.shape == c.laws.shape and np.shares_memory(items, c.laws)
    assert all(x is y for x, y in zip(items, c.laws))
    # the routed method itself never makes the check
    assert c.routed(obj) is c.rf_gpu and len(calls) == 1


def test_none_delay_reaches_the_override_as_none(setup, c):
    override, calls = recorder()
    obj = device(setup, type("Sub", (DEV,), {name_of(c): override}))
    assert c.table(obj, 0, delay=None) == "overridden"
    assert calls[0][1][2] is None


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_routed_method_override_catches_every_slot(setup, iq):
    """Overriding the routed method catches all 147 combinations of its half,
    except those whose own name is defined too; the host class is not involved."""
    method, method_calls = recorder("method")
    attrs = {method_name(iq): method}
    own = set(range(0, HALF, 5))
    for k in own:
        attrs[combo_name(iq, k // 49, (k // 7) % 7, k % 7)] = recorder("combination %d" % k)[0]
    obj = device(setup, type("Sub", (DEV,), attrs))
    for k in range(HALF):
        c = DeviceCall(setup, iq, k // 49, (k // 7) % 7, k % 7)
        assert c.table(obj, 0) == ("combination %d" % k if k in own else "method")
    assert len(method_calls) == HALF - len(own)
    c = DeviceCall(setup, not iq, 0, 2, 0)
    assert c.table(obj, 0) is c.rf_gpu


def test_instance_attribute_overrides_that_object_only(setup, c):
    Sub = type("Sub", (DEV,), {})
    first, second = device(setup, Sub), device(setup, Sub)
    assert c.table(first, 0) is c.rf_gpu
    calls = []
    setattr(first, name_of(c), lambda *args: calls.append(args) or "overridden")
    assert c.table(first, 0) == "overridden"
    (args,) = calls  # not bound: the six arguments only
    assert len(args) == 6 and args[0] is c.raw_gpu and args[5] is c.rf_gpu
    assert c.table(second, 0) is c.rf_gpu
    delattr(first, name_of(c))
    assert c.table(first, 0) is c.rf_gpu


def signatures(iq):
    return DEV.__dict__[method_name(iq)].__signatures__


@pytest.mark.parametrize("where, attr, value", [
    ("class", "combination", lambda obj, c: signatures(c.iq)[c.key]),
    ("class", "method", lambda obj, c: DEV.__dict__[method_name(c.iq)]),
    ("instance", "method", lambda obj, c: getattr(obj, method_name(c.iq))),
    ("instance", "combination", lambda obj, c: getattr(obj, method_name(c.iq))[c.key]),
    ("instance", "combination", lambda obj, c: signatures(c.iq)[c.key]),
])
def test_own_objects_are_no_override(setup, c, where, attr, value):
    Sub = type("Sub", (DEV,), {})
    obj = device(setup, Sub)
    name = name_of(c) if attr == "combination" else method_name(c.iq)
    setattr(Sub if where == "class" else obj, name, value(obj, c))
    SORVEK.reset_calls()
    assert c.table(obj, 0) is c.rf_gpu
    assert last_call()[0].window == c.w


def test_host_objects_are_overrides(setup, c):
    """The host's combination of the same key wraps another entry: it is an
    override, and refuses the GPU arrays as buffers."""
    from kavri.core.natx.imaging.das import beamsum
    host_combo = getattr(beamsum._beamsum_host, method_name(c.iq)).__signatures__[c.key]
    obj = device(setup, type("Sub", (DEV,), {name_of(c): host_combo}))
    with pytest.raises(TypeError) as info:
        c.table(obj, 0)
    assert "First argument should be of type" in str(info.value)
    assert native_entries(info.value) == [body_entry(c.iq, METHOD_LINE[c.iq])]


class Boom(Exception):
    pass





@pytest.mark.parametrize("stage", ["combination", "method"])
def test_lookup_errors(setup, c, stage):
    name = name_of(c) if stage == "combination" else method_name(c.iq)
    quiet = device(setup, type("Sub", (DEV,), {"__getattribute__":
                                               hook_raising(AttributeError, name)}))
    assert c.table(quiet, 0) is c.rf_gpu
    loud = device(setup, type("Sub", (DEV,), {"__getattribute__": hook_raising(Boom, name)}))
    gpu_reads = watch(c)
    with pytest.raises(Boom, match="no %s here" % name) as info:
        c.table(loud, 0)
    assert native_entries(info.value) == [body_entry(c.iq, METHOD_LINE[c.iq])]
    assert gpu_reads == []


@pytest.mark.parametrize("attr", ["raising", "not callable"])
def test_override_failures_at_method_line(setup, c, attr):
    def override(self, *args):
        raise Boom("from the override")
    obj = device(setup, type("Sub", (DEV,), {name_of(c): override if attr == "raising" else 3}))
    with pytest.raises(Boom if attr == "raising" else TypeError) as info:
        c.table(obj, 0)
    assert native_entries(info.value) == [body_entry(c.iq, METHOD_LINE[c.iq])]


@pytest.mark.parametrize("override", [True, False], ids=["override", "no-override"])
def test_unset_delay(setup, c, override):
    attrs = {method_name(c.iq): recorder()[0]} if override else {}
    gpu_reads = watch(c)
    with pytest.raises(UnboundLocalError) as info:
        c.table(device(setup, type("Sub", (DEV,), attrs)), 0, unset=("delay",))
    assert str(info.value) == "local variable 'delay' referenced before assignment"
    assert native_entries(info.value) == [body_entry(c.iq, METHOD_LINE[c.iq])]
    assert gpu_reads == []


def refusals(setup):
    return descriptor_refusals() + [
        ("self not a beamformer", dict(obj=object()), {}, TypeError,
         "First argument should be of type kavri.core.natx.imaging.das.beamsum._beamsum_device"
         ", got object."),
        ("self a host beamformer", dict(obj=setup.host()), {}, TypeError,
         "First argument should be of type kavri.core.natx.imaging.das.beamsum._beamsum_device"
         ", got kavri.core.natx.imaging.das.beamsum._beamsum_host."),
        ("delay unset", {}, dict(unset=("delay",)), UnboundLocalError,
         "local variable 'delay' referenced before assignment"),
        ("delay of doubles", dict(delay=np.zeros(2)), dict(delay_item="double"), ValueError,
         "Buffer dtype mismatch, expected '_PlaneWave2D' but got 'double'"),
    ]


@pytest.mark.parametrize("index", range(9))
@pytest.mark.parametrize("subclass", [False, True], ids=["device", "subclass"])
def test_unchecked_arguments_refused_before_any_read(setup, c, subclass, index):
    _, change, options, exc, message = refusals(setup)[index]
    obj = device(setup, type("Sub", (DEV,), {}) if subclass else DEV)
    change = dict(change)
    obj = change.pop("obj", obj)
    gpu_reads = watch(c)
    SORVEK.reset_calls()
    with pytest.raises(exc) as info:
        c.table(obj, 0, **dict(options, **change))
    assert str(info.value).startswith(message)
    assert native_entries(info.value) == [body_entry(c.iq, METHOD_LINE[c.iq])]
    assert gpu_reads == [] and last_call()[0] is None


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_identity_window_may_be_none(setup, iq):
    c = DeviceCall(setup, iq, 2, 0, 3)
    assert c.table(device(setup), 0, window=None) is c.rf_gpu
    assert KEYS[c.slot % HALF].endswith("_IdentityWindow")
