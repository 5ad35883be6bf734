"""The 294 device combinations: registry, names, routing, selection and slots."""
import pytest

from device_support import (COMBOS, DEV, HALF, KEYS, SORVEK, SRC, DeviceCall, combo_name,
                            device, last_call, method_name)
from scene import DELAY_CLASSES, INTERP_CLASSES, WINDOW_CLASSES
from support import native_entries
from kavri.core.natx.imaging.das import beamsum
from tests._native import _vtable

HOST = beamsum._beamsum_host

MODULE = "kavri.core.natx.imaging.das.beamsum"

DOCS = {
    False: "_beamsum_device.call_reconstruct(signatures, args, kwargs, defaults)\n\n"
           "        Reconstruct the RF image on the GPU. Takes as input a GPUarray and \n"
           "        returns a GPUarray\n        ",
    True: "_beamsum_device.call_reconstruct_iq(signatures, args, kwargs, defaults)\n\n"
          "        Reconstruct the IQ image on the GPU. Takes as input a GPUarray and \n"
          "        returns a GPUarray\n        ",
}


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_combination_objects(iq):
    routed = DEV.__dict__[method_name(iq)]
    sigs = routed.__signatures__
    assert list(sigs) == KEYS
    assert routed.__name__ == method_name(iq) and routed.__doc__ == DOCS[iq]
    assert routed.__qualname__ == "_beamsum_device." + method_name(iq)
    for key, (d, i, w) in zip(KEYS, COMBOS):
        combo = sigs[key]
        assert combo.__name__ == combo_name(iq, d, i, w)
        assert combo.__qualname__ == "_beamsum_device." + combo.__name__
        assert combo.__module__ == MODULE and combo.__defaults__ == ()
        assert combo.__doc__ == DOCS[iq] and combo.__code__ is routed.__code__
    code = routed.__code__
    assert (code.co_argcount, code.co_firstlineno, code.co_name, code.co_filename) == (
        7, 270 if iq else 200, method_name(iq) + "_0_0_0", SRC)
    assert code.co_varnames == ("self", "raw_data_gpu", "dummy", "delay", "interp", "window",
                                "rf_image_gpu")
    # the host's combinations are other objects
    assert sigs[KEYS[0]] is not getattr(HOST, method_name(iq)).__signatures__[KEYS[0]]


def test_no_combination_name_on_the_class():
    assert "call_reconstruct" in DEV.__dict__ and "call_reconstruct_iq" in DEV.__dict__
    assert not any(hasattr(DEV, combo_name(iq, d, i, w)) for iq in (False, True)
                   for d, i, w in COMBOS)


def test_slots_hold_distinct_bodies():
    addresses = [_vtable.table_address(DEV, slot) for slot in range(2 * HALF)]
    assert len(set(addresses)) == 2 * HALF and 0 not in addresses
    host = [_vtable.table_address(HOST, slot) for slot in range(2 * HALF)]
    assert not set(addresses) & set(host)


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("d", range(3))
def test_every_combination_by_routing_key_classes_and_slot(setup, iq, d):
    """Each way of reaching a combination calls its own compute-library instance."""
    dev = device(setup)
    for i in range(7):
        for w in range(7):
            c = DeviceCall(setup, iq, d, i, w, angles=(0.0,))
            method = getattr(dev, method_name(iq))
            classes = (DELAY_CLASSES[d], INTERP_CLASSES[i], WINDOW_CLASSES[w])
            for call in (lambda: method(*c.args()),
                         lambda: method[c.key](*c.args()),
                         lambda: method[classes](*c.args()),
                         lambda: DEV.__dict__[method_name(iq)][c.key](dev, *c.args()),
                         lambda: c.table(dev, 1)):
                SORVEK.reset_calls()
                assert call() is c.rf_gpu
                rec, _ = last_call()
                assert (rec.side, rec.element, rec.delay_law, rec.scheme, rec.window) == (
                    1, int(iq), d, i, w)


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_router_failures_at_method_line(setup, iq):
    c = DeviceCall(setup, iq, 0, 1, 0)
    dev = device(setup)
    for change, message in ((dict(window=None), "Function call with ambiguous argument types"),
                            (dict(dummy=None, interp=None, window=None),
                             "No matching signature found")):
        with pytest.raises(TypeError) as info:
            c.routed(dev, **change)
        assert str(info.value) == message
        assert native_entries(info.value) == [
            (MODULE + "._beamsum_device." + method_name(iq), SRC, 270 if iq else 200)]


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
def test_unbound_calls_check_the_first_argument(setup, iq):
    c = DeviceCall(setup, iq, 0, 0, 0)
    combo = DEV.__dict__[method_name(iq)].__signatures__[c.key]
    for first, name in ((5, "int"), (setup.host(), MODULE + "._beamsum_host")):
        with pytest.raises(TypeError) as info:
            combo(first, *c.args())
        assert str(info.value) == (
            "First argument should be of type %s._beamsum_device, got %s." % (MODULE, name))
        assert native_entries(info.value) == []
    with pytest.raises(IndexError):
        combo()
    assert combo(device(setup), *c.args()) is c.rf_gpu
