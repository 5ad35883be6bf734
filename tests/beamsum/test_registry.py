"""Registry and routing of the host methods."""
import numpy as np
import pytest

from support import native_entries
from scene import DELAY_CLASSES, INTERP_CLASSES, WINDOW_CLASSES, make_window
from kavri.core.natx.imaging.das import beamsum

HOST = beamsum._beamsum_host
PATH = "kavri.core.natx.imaging.das.beamsum"
SRC = "kavri/core/natx/imaging/das/beamsum"


KEYS = ["%s|%s|%s" % (d.__name__, i.__name__, w.__name__)
        for d in DELAY_CLASSES for i in INTERP_CLASSES for w in WINDOW_CLASSES]


@pytest.mark.parametrize("method", ["call_reconstruct", "call_reconstruct_iq"])
def test_signatures_in_combination_order(method):
    sigs = getattr(HOST, method).__signatures__
    assert list(sigs) == KEYS
    assert KEYS[7] == "_PlaneWave2D|_Linear|_Boxcar" and KEYS[49] == "_PlaneWave3D|_Nearest|_Boxcar"
    for k, (d, i, w) in enumerate((d, i, w) for d in range(3) for i in range(7) for w in range(7)):
        combo = sigs[KEYS[k]]
        assert combo.__name__ == "%s_%d_%d_%d" % (method, d, i, w)
        assert combo.__qualname__ == "_beamsum_host." + combo.__name__


def test_combination_object_fields():
    routed = HOST.call_reconstruct
    combo = routed.__signatures__["_PlaneWave2D|_Nearest|_IdentityWindow"]
    assert combo.__name__ == "call_reconstruct_0_0_3"
    assert combo.__module__ == PATH
    assert combo.__defaults__ == ()
    assert combo.__signatures__ is None
    assert combo.__doc__ == routed.__doc__
    assert combo.__code__ is routed.__code__
    assert routed.__doc__ == (
        "_beamsum_host.call_reconstruct(signatures, args, kwargs, defaults)\n\n"
        "        Reconstruct the RF image on the CPU. Takes as input a numpy array and \n"
        "        returns a numpy array\n        ")
    code = HOST.call_reconstruct_iq.__code__
    assert (code.co_argcount, code.co_firstlineno, code.co_name, code.co_filename) == (
        7, 108, "call_reconstruct_iq_0_0_0", SRC)
    assert code.co_varnames == ("self", "raw_data", "dummy", "delay", "interp", "window",
                                "rf_image")
    assert not hasattr(HOST, "call_reconstruct_0_0_3")


def test_signatures_shared_by_bound_copies(setup):
    bf = setup.host()
    assert bf.call_reconstruct.__signatures__ is bf.call_reconstruct.__signatures__
    assert bf.call_reconstruct.__signatures__ is HOST.call_reconstruct.__signatures__
    with pytest.raises(AttributeError):
        bf.call_reconstruct.__signatures__ = {}
    rf = HOST.call_reconstruct.__signatures__[KEYS[3]]
    iq = HOST.call_reconstruct_iq.__signatures__[KEYS[3]]
    assert rf is not iq


def test_vtable_capsule():
    cap = HOST.__dict__["__vtable__"]
    assert type(cap).__name__ == "PyCapsule"


@pytest.fixture
def call_args(setup):
    laws = setup.laws(0)
    return dict(raw=setup.channel_data(laws), laws=laws, img=setup.image())


@pytest.mark.parametrize("dummy_ok, interp_ok, window_ok, message", [
    (True, True, False, "Function call with ambiguous argument types"),
    (True, False, True, "Function call with ambiguous argument types"),
    (False, True, True, "Function call with ambiguous argument types"),
    (True, False, False, "Function call with ambiguous argument types"),
    (False, False, False, "No matching signature found"),
])
def test_routing_outcomes(setup, call_args, dummy_ok, interp_ok, window_ok, message):
    bf = setup.host()
    dummy = call_args["laws"][0] if dummy_ok else None
    interp = setup.interp(1) if interp_ok else make_window(0)  # a window is not an interpolator
    window = make_window(3) if window_ok else None
    with pytest.raises(TypeError) as info:
        bf.call_reconstruct(call_args["raw"], dummy, call_args["laws"], interp, window,
                            call_args["img"])
    assert str(info.value) == message
    assert native_entries(info.value) == [(PATH + "._beamsum_host.call_reconstruct", SRC, 25)]


def test_routing_by_keywords_and_subclasses(setup, call_args):
    from kavri.core.natx.imaging.interpolator import interpolator

    class MyLinear(interpolator._Linear):
        pass

    bf = setup.host()
    out = bf.call_reconstruct(rf_image=call_args["img"], window=make_window(3),
                              interp=MyLinear(0.0, 1.0, 640, 20e6), delay=call_args["laws"],
                              dummy=call_args["laws"][0], raw_data=call_args["raw"])
    assert out.shape == call_args["img"].shape


@pytest.mark.parametrize("nargs, got", [(0, 1), (1, 2), (3, 4)])
def test_too_few_arguments_for_routing(setup, call_args, nargs, got):
    args = [call_args["raw"], call_args["laws"][0], call_args["laws"]][:nargs]
    with pytest.raises(TypeError) as info:
        setup.host().call_reconstruct(*args)
    assert str(info.value) == "Expected at least 7 arguments, got %d" % got


def test_unbound_calls(setup):
    with pytest.raises(TypeError) as info:
        HOST.call_reconstruct()
    assert str(info.value) == "Need at least one argument, 0 given."
    assert native_entries(info.value) == []
    with pytest.raises(TypeError) as info:
        HOST.call_reconstruct(5)
    assert str(info.value) == ("First argument should be of type %s._beamsum_host, got int."
                               % PATH)

    class Sub(HOST):
        pass

    with pytest.raises(TypeError):
        Sub.call_reconstruct(setup.host())
    combo = HOST.call_reconstruct.__signatures__[KEYS[0]]
    with pytest.raises(IndexError):
        combo()
    with pytest.raises(TypeError, match="First argument should be of type"):
        combo(object(), 1, 2, 3, 4, 5, 6)


def test_selection(setup, call_args):
    from kavri.core.natx.imaging.functors import delays, windows
    from kavri.core.natx.imaging.interpolator import interpolator
    bf = setup.host()
    by_text = bf.call_reconstruct["_PlaneWave2D|_Nearest|_Boxcar"]
    by_classes = bf.call_reconstruct[delays._PlaneWave2D, interpolator._Nearest, windows._Boxcar]
    assert by_text.__name__ == by_classes.__name__ == "call_reconstruct_0_0_0"
    out = by_text(call_args["raw"], None, call_args["laws"], setup.interp(0), make_window(0),
                  call_args["img"])
    assert np.shares_memory(out, call_args["img"])
    with pytest.raises(KeyError):
        bf.call_reconstruct[delays._PlaneWave2D]
    with pytest.raises(TypeError, match="Function is not fused"):
        by_text["_PlaneWave2D|_Nearest|_Boxcar"]


def test_routing_follows_replaced_module(setup, call_args, monkeypatch):
    import sys
    name = "kavri.core.natx.imaging.interpolator.interpolator"
    monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError) as info:
        setup.host().call_reconstruct(call_args["raw"], call_args["laws"][0], call_args["laws"],
                                      setup.interp(0), make_window(0), call_args["img"])
    assert native_entries(info.value) == [(PATH + "._beamsum_host.call_reconstruct", SRC, 25)]
