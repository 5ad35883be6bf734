"""Routed functions of the runtime, through the test module _routing.

`Toy.route` routes by the classes of `law`, `interp` and `window` (positions
2, 4 and 5 counting the object) over 2 x 2 x 2 combinations; `pick` is a
module-level function routed by `interp` (position 2) alone. Each entry
returns (its name, what identifies self, the positional tuple, the keywords).
"""
import importlib
import inspect
import pickle
import sys

import pytest

from support import native_entries, run_python

TOYS = "tests.runtime.routing_toys"
SOURCE = "kavri/testing/routing"
ROUTE_ENTRY = [("tests.routing.Toy.route", SOURCE, 25)]
PICK_ENTRY = [("tests.routing.pick", SOURCE, 15)]
TOY_NAME = "tests._native._routing.Toy"


@pytest.fixture(scope="module")
def mod():
    from tests._native import _routing
    _routing.install()
    return _routing


@pytest.fixture
def toys():
    return importlib.import_module(TOYS)


@pytest.fixture
def toy(mod):
    return mod.Toy(7)


def restoring(mapping):
    saved = dict(mapping)
    yield mapping
    mapping.clear()
    mapping.update(saved)


@pytest.fixture
def route_sigs(mod):
    yield from restoring(mod.Toy.__dict__["route"].__signatures__)


@pytest.fixture
def pick_sigs(mod):
    yield from restoring(mod.pick.__signatures__)


def args_for(toys, law, interp, window):
    """Positional arguments after the object, with the named classes (None for None)."""
    def make(name):
        return None if name is None else getattr(toys, name)()
    return ("data", make(law), "delay", make(interp), make(window), "out")


# ---------------------------------------------------------------- binding

def test_instance_access_makes_a_bound_copy_each_time(mod, toy):
    unbound = mod.Toy.__dict__["route"]
    a, b = toy.route, toy.route
    assert a is not b and type(a) is type(unbound)
    assert a.__self__ is toy and mod.Toy.route.__self__ is None and unbound.__self__ is None
    assert a.__get__(mod.Toy(1), mod.Toy) is a  # a bound copy stays bound


def test_bound_call_puts_the_instance_first(mod, toys, toy):
    args = args_for(toys, "LawB", "InterpA", "WinB")
    name, tag, got, kw = toy.route(*args)
    assert (name, tag, got, kw) == ("route_1_0_1", 7, args, None)
    # Through the class the first argument is the object; a subclass object passes.
    sub = type("Sub", (mod.Toy,), {})(3)
    assert mod.Toy.route(sub, *args)[:3] == ("route_1_0_1", 3, args)
    assert sub.route(*args)[:2] == ("route_1_0_1", 3)


class FakeToy:
    """Claims to be a Toy through __class__ only."""

    @property
    def __class__(self):
        from tests._native import _routing
        return _routing.Toy


@pytest.mark.parametrize("call, exc, message", [
    (lambda m, s: m.Toy.route(), TypeError, "Need at least one argument, 0 given."),
    (lambda m, s: m.Toy.route(5), TypeError,
     "First argument should be of type %s, got int." % TOY_NAME),
    (lambda m, s: type("Sub", (m.Toy,), {}).route(m.Toy()), TypeError,
     "First argument should be of type Sub, got %s." % TOY_NAME),
    (lambda m, s: m.Toy.route["LawA|InterpA|WinA"](), TypeError,
     "Need at least one argument, 0 given."),
    (lambda m, s: m.Toy.route["LawA|InterpA|WinA"]("x"), TypeError,
     "First argument should be of type %s, got str." % TOY_NAME),
    # Unbound objects: the first argument must really be a Toy.
    (lambda m, s: m.Toy.__dict__["route"](5, *range(6)), TypeError,
     "First argument should be of type %s, got int." % TOY_NAME),
    (lambda m, s: s["LawA|InterpA|WinA"](5, 1), TypeError,
     "First argument should be of type %s, got int." % TOY_NAME),
    (lambda m, s: s["LawA|InterpA|WinA"](), IndexError, "tuple index out of range"),
    # isinstance accepts the fake, the entry's own check does not.
    (lambda m, s: m.Toy.route(FakeToy(), *range(6)), TypeError,
     "First argument should be of type %s, got FakeToy." % TOY_NAME),
    (lambda m, s: m.Toy.__dict__["route"].__get__(FakeToy())(*range(6)), TypeError,
     "First argument should be of type %s, got FakeToy." % TOY_NAME),
])
def test_binding_errors_add_no_traceback_entry(mod, route_sigs, call, exc, message):
    with pytest.raises(exc) as info:
        call(mod, route_sigs)
    assert str(info.value) == message
    assert native_entries(info.value) == []


def test_bound_class_test_propagates_its_own_error(mod):
    class Meta(type):
        def __instancecheck__(cls, obj):
            raise LookupError("instancecheck")

    bound = mod.Toy.__dict__["route"].__get__(None, Meta("M", (mod.Toy,), {}))
    with pytest.raises(LookupError):
        bound(mod.Toy())


def test_get_refuses_a_class_argument_that_is_no_class(mod):
    with pytest.raises(TypeError):
        mod.Toy.__dict__["route"].__get__(None, 5)


def test_module_level_function_binds_only_when_stored_on_a_class(mod, toys):
    assert mod.pick is mod.pick
    holder = type("Holder", (), {"pick": mod.pick})
    h = holder()
    # Through an instance the arguments shift: the instance comes first.
    name, _, got, _ = h.pick("data", toys.InterpB())
    assert name == "pick_1" and got[0] is h
    with pytest.raises(TypeError) as info:
        holder.pick(1, 2, toys.InterpA())
    assert str(info.value) == "First argument should be of type Holder, got int."
    assert native_entries(info.value) == []
    assert holder.pick["InterpA"](h, 2, 3)[0] == "pick_0"


# ---------------------------------------------------------------- routing

@pytest.mark.parametrize("law, interp, window, outcome", [
    ("LawB", "InterpA", "WinB", "route_1_0_1"),
    ("LawA", "InterpB", "WinA", "route_0_1_0"),
    ("LawA", "InterpB", None, "Function call with ambiguous argument types"),
    (None, "InterpA", "WinA", "Function call with ambiguous argument types"),
    ("LawA", None, None, "Function call with ambiguous argument types"),
    (None, None, None, "No matching signature found"),
    # Objects of another kind are not recognised.
    ("WinA", "LawA", "InterpA", "No matching signature found"),
    ("LawA", "WinA", "WinA", "Function call with ambiguous argument types"),
])
def test_routing_outcomes(toys, toy, law, interp, window, outcome):
    args = args_for(toys, law, interp, window)
    if outcome.startswith("route_"):
        assert toy.route(*args)[0] == outcome
        return
    with pytest.raises(TypeError) as info:
        toy.route(*args)
    assert str(info.value) == outcome
    assert native_entries(info.value) == ROUTE_ENTRY


def test_subclass_instances_route_under_the_candidate_name(toys, toy):
    class SubInterp(toys.InterpB):
        pass

    class SubLaw(toys.LawB):
        pass

    assert toy.route(1, SubLaw(), 3, SubInterp(), toys.WinA(), 6)[0] == "route_1_1_0"


def test_keywords_select_and_positions_take_precedence(toys, toy):
    kw = dict(data=1, law=toys.LawB(), delay=3, interp=toys.InterpA(), window=toys.WinA(), out=6)
    name, _, args, got = toy.route(**kw)
    assert (name, args, got) == ("route_1_0_0", (), kw)
    # law by position (LawA) and by keyword (LawB): the position counts.
    assert toy.route(1, toys.LawA(), 3, interp=toys.InterpB(), window=toys.WinB(),
                     law=toys.LawB())[0] == "route_0_1_1"
    # An empty keyword mapping is no mapping; extra positionals are handed on.
    args = args_for(toys, "LawA", "InterpA", "WinA") + ("extra",)
    assert toy.route(*args, **{}) == ("route_0_0_0", 7, args, {})


@pytest.mark.parametrize("call, message, entry", [
    (lambda m, t: t.route(1), "Expected at least 7 arguments, got 2", ROUTE_ENTRY),
    (lambda m, t: t.route(), "Expected at least 7 arguments, got 1", ROUTE_ENTRY),
    (lambda m, t: m.Toy.__dict__["route"](), "Expected at least 7 arguments, got 0", ROUTE_ENTRY),
    (lambda m, t: t.route(1, None, 3, interp=None), "Expected at least 7 arguments, got 4",
     ROUTE_ENTRY),
    (lambda m, t: m.pick(1, 2), "Expected at least 3 arguments, got 2", PICK_ENTRY),
    (lambda m, t: m.pick(), "Expected at least 3 arguments, got 0", PICK_ENTRY),
])
def test_missing_selecting_argument(mod, toy, call, message, entry):
    with pytest.raises(TypeError) as info:
        call(mod, toy)
    assert str(info.value) == message
    assert native_entries(info.value) == entry


def test_prefilter_style_routing(mod, toys):
    sub = type("SubB", (toys.InterpB,), {})()
    assert mod.pick(1, "m", sub) == ("pick_1", mod, (1, "m", sub), None)
    interp = toys.InterpA()
    assert mod.pick(1, boundary="m", interp=interp) == (
        "pick_0", mod, (1,), {"boundary": "m", "interp": interp})
    assert mod.pick(1, 2, interp, 4)[2] == (1, 2, interp, 4)
    with pytest.raises(TypeError) as info:
        mod.pick(1, 2, None)
    assert str(info.value) == "No matching signature found"
    assert native_entries(info.value) == PICK_ENTRY
    # A selected combination skips routing: None reaches the entry.
    assert mod.pick["InterpA"](1, 2, None)[0] == "pick_0"


# ------------------------------------------------- candidates fetched per call

@pytest.fixture
def toys_reloadable(monkeypatch, toys):
    """Lets a test drop the toy module from sys.modules; both come back after."""
    parent = sys.modules["tests.runtime"]
    monkeypatch.setattr(parent, "routing_toys", toys)
    monkeypatch.setitem(sys.modules, TOYS, toys)
    return monkeypatch


def test_a_removed_module_is_imported_again(mod, toys, toy, toys_reloadable):
    old = toys.InterpA()
    toys_reloadable.delitem(sys.modules, TOYS)
    with pytest.raises(TypeError) as info:
        mod.pick(1, 2, old)
    assert str(info.value) == "No matching signature found"
    fresh = sys.modules[TOYS]
    assert fresh is not toys
    assert mod.pick(1, 2, fresh.InterpA())[0] == "pick_0"
    assert toy.route(*args_for(fresh, "LawB", "InterpB", "WinB"))[0] == "route_1_1_1"


def test_replaced_candidate_class_is_followed(mod, toys, toy, monkeypatch):
    old = toys.InterpA()
    replacement = type("Other", (), {})
    monkeypatch.setattr(toys, "InterpA", replacement)
    assert mod.pick(1, 2, replacement())[0] == "pick_0"
    with pytest.raises(TypeError, match="No matching signature found"):
        mod.pick(1, 2, old)
    with pytest.raises(TypeError, match="ambiguous"):
        toy.route(1, toys.LawA(), 3, old, toys.WinA(), 6)


@pytest.mark.parametrize("arrange, exc", [
    (lambda mp, t: mp.setitem(sys.modules, TOYS, None), ImportError),
    (lambda mp, t: mp.delattr(t, "InterpB"), AttributeError),
    (lambda mp, t: mp.setattr(t, "InterpA", 5), TypeError),
])
def test_failures_fetching_candidates(mod, toys, toys_reloadable, arrange, exc):
    arrange(toys_reloadable, toys)
    with pytest.raises(exc) as info:
        mod.pick(1, 2, None)
    assert native_entries(info.value) == PICK_ENTRY


def test_isinstance_errors_propagate_with_one_entry(toys, toy, monkeypatch):
    class Meta(type):
        def __instancecheck__(cls, obj):
            raise ZeroDivisionError("boom")

    monkeypatch.setattr(toys, "WinA", Meta("WinA", (), {}))
    with pytest.raises(ZeroDivisionError) as info:
        toy.route(*args_for(toys, "LawA", "InterpA", None))
    assert native_entries(info.value) == ROUTE_ENTRY


# ---------------------------------------------------------------- selection

@pytest.mark.parametrize("key", [
    "LawA|InterpB|WinA",
    ("LawA", "InterpB", "WinA"),
    lambda t: (t.LawA, t.InterpB, t.WinA),
    lambda t: (t.LawA, "InterpB", t.WinA),
])
def test_selection_by_key(mod, toys, toy, key):
    if callable(key):
        key = key(toys)
    combo = mod.Toy.__dict__["route"].__signatures__["LawA|InterpB|WinA"]
    assert mod.Toy.__dict__["route"][key] is combo
    bound = toy.route[key]
    assert bound is not combo and bound.__self__ is toy and bound.__name__ == "route_0_1_0"
    # No routing: None reaches the entry.
    assert bound(1, None, 3, None, None) == ("route_0_1_0", 7, (1, None, 3, None, None), None)
    assert mod.Toy.route[key](mod.Toy(2), 1)[:2] == ("route_0_1_0", 2)


@pytest.mark.parametrize("key", [
    lambda t: t.LawA,
    lambda t: (type("SubLaw", (t.LawA,), {}), t.InterpB, t.WinA),
    lambda t: "(LawA|InterpB|WinA)",
    lambda t: ("LawA", "InterpB"),
])
def test_selection_misses_raise_key_error(mod, toys, toy, key):
    k = key(toys)
    with pytest.raises(KeyError) as info:
        toy.route[k]
    assert native_entries(info.value) == []


def test_selection_on_prefilter_style_function(mod, toys):
    combo = mod.pick.__signatures__["InterpB"]
    for key in ("InterpB", toys.InterpB, (toys.InterpB,)):
        assert mod.pick[key] is combo
    with pytest.raises(KeyError):
        mod.pick[toys.InterpA, toys.InterpB]


def test_indexing_a_combination_is_refused(mod, toy):
    for combo in (toy.route["LawA|InterpA|WinA"], mod.pick["InterpA"]):
        with pytest.raises(TypeError) as info:
            combo["LawA|InterpA|WinA"]
        assert str(info.value) == "Function is not fused"
        assert native_entries(info.value) == []


def test_key_conversion_errors_propagate(toy):
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        toy.route[Bad(), "InterpA", "WinA"]


# ---------------------------------------------------------------- attributes

def test_attributes_of_routed_and_combination_objects(mod, toy):
    unbound = mod.Toy.__dict__["route"]
    sigs = unbound.__signatures__
    assert list(sigs) == ["LawA|InterpA|WinA", "LawA|InterpA|WinB", "LawA|InterpB|WinA",
                          "LawA|InterpB|WinB", "LawB|InterpA|WinA", "LawB|InterpA|WinB",
                          "LawB|InterpB|WinA", "LawB|InterpB|WinB"]
    combo = sigs["LawB|InterpA|WinB"]
    assert (unbound.__name__, unbound.__qualname__) == ("route", "Toy.route")
    assert (combo.__name__, combo.__qualname__) == ("route_1_0_1", "Toy.route_1_0_1")
    for f in (unbound, combo, toy.route, toy.route["LawA|InterpA|WinA"]):
        assert f.__module__ == "tests._native._routing"
        assert f.__globals__ is vars(mod)
        assert f.__code__ is unbound.__code__
        assert f.__defaults__ == ()
        assert f.__doc__ == unbound.__doc__
        assert f.__doc__.startswith("Toy.route(signatures, args, kwargs, defaults)")
    assert combo.__signatures__ is None
    assert toy.route.__signatures__ is sigs and mod.Toy.route.__signatures__ is sigs
    assert "Toy.route" in repr(unbound)
    assert str(inspect.signature(unbound)) == "(self, data, law, delay, interp, window, out)"


@pytest.mark.parametrize("obj", [
    lambda m, t: m.Toy.__dict__["route"],
    lambda m, t: t.route,
    lambda m, t: m.pick,
])
def test_signatures_cannot_be_assigned(mod, toy, obj):
    f = obj(mod, toy)
    with pytest.raises(AttributeError):
        f.__signatures__ = {}
    with pytest.raises(AttributeError):
        del f.__signatures__


@pytest.mark.parametrize("which, name, nargs, line, varnames", [
    (lambda m: m.Toy.route, "route_0_0_0", 7, 25,
     ("self", "data", "law", "delay", "interp", "window", "out")),
    (lambda m: m.pick, "pick_0", 3, 15, ("data", "boundary", "interp")),
])
def test_code_objects(mod, which, name, nargs, line, varnames):
    code = which(mod).__code__
    assert (code.co_name, code.co_argcount, code.co_firstlineno) == (name, nargs, line)
    assert code.co_varnames == varnames and code.co_nlocals == nargs
    assert (code.co_kwonlyargcount, code.co_flags, code.co_filename) == (0, 3, SOURCE)
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((), (), (), ())
    assert code.co_code == b"" and code.co_stacksize == 0


def test_pickled_by_reference(mod):
    assert pickle.loads(pickle.dumps(mod.pick)) is mod.pick
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(mod.pick["InterpA"])


@pytest.mark.parametrize("obj, fn, own", [
    (lambda m, t: m.Toy.__dict__["route"], "route", True),
    (lambda m, t: t.route, "route", True),
    (lambda m, t: m.Toy.route, "route", True),
    (lambda m, t: m.builtin_router(), "route", True),
    (lambda m, t: t.route, "pick", False),
    (lambda m, t: t.route["LawA|InterpB|WinB"], "route_0_1_1", True),
    (lambda m, t: m.Toy.route.__signatures__["LawA|InterpB|WinB"], "route_0_1_1", True),
    (lambda m, t: t.route["LawA|InterpB|WinB"], "route_0_1_0", False),
    (lambda m, t: m.pick, "pick", True),
    (lambda m, t: (lambda *a: None), "route", False),
    (lambda m, t: len, "route", False),
])
def test_recognising_the_systems_own_objects(mod, toy, obj, fn, own):
    assert mod.is_own(obj(mod, toy), fn) is own


# ------------------------------------------------------- changed mappings

def test_plain_callable_values_are_called_with_the_callers_arguments(mod, toys, toy,
                                                                     route_sigs, pick_sigs):
    route_sigs["LawA|InterpA|WinA"] = lambda *a, **k: ("plain", a, k)
    args = args_for(toys, "LawA", "InterpA", "WinA")
    assert toy.route(*args, extra=1) == ("plain", (toy,) + args, {"extra": 1})
    pick_sigs["InterpA"] = lambda *a, **k: ("plain", a, k)
    interp = toys.InterpA()
    assert mod.pick(1, 2, interp) == ("plain", (1, 2, interp), {})


def test_a_foreign_combination_value_is_never_given_a_wrong_object(mod, toys, toy,
                                                                     route_sigs, pick_sigs):
    # A Toy combination reached through `pick`: its first argument is no Toy.
    pick_sigs["InterpA"] = route_sigs["LawA|InterpA|WinA"]
    with pytest.raises(TypeError) as info:
        mod.pick(1, 2, toys.InterpA())
    assert str(info.value) == "First argument should be of type %s, got int." % TOY_NAME
    # A module-level combination reached through `route` gets the object first.
    route_sigs["LawA|InterpA|WinA"] = pick_sigs["InterpB"]
    args = args_for(toys, "LawA", "InterpA", "WinA")
    assert toy.route(*args)[:3] == ("pick_1", mod, (toy,) + args)


def test_added_and_removed_keys(mod, toys, pick_sigs):
    pick_sigs["(InterpA)"] = pick_sigs["InterpB"]
    with pytest.raises(TypeError, match="ambiguous") as info:
        mod.pick(1, 2, toys.InterpA())
    assert native_entries(info.value) == PICK_ENTRY
    del pick_sigs["(InterpA)"]
    pick_sigs["InterpA|more"] = pick_sigs.pop("InterpA")
    assert mod.pick(1, 2, toys.InterpA())[0] == "pick_0"
    del pick_sigs["InterpA|more"]
    with pytest.raises(TypeError, match="No matching signature found"):
        mod.pick(1, 2, toys.InterpA())


def test_key_without_strip(mod, toys, pick_sigs):
    pick_sigs[5] = pick_sigs["InterpA"]
    with pytest.raises(AttributeError, match="strip") as info:
        mod.pick(1, 2, toys.InterpA())
    assert native_entries(info.value) == PICK_ENTRY


def test_mapping_resized_during_the_visit(mod, toys, pick_sigs):
    class Key(str):
        def strip(self, chars=None):
            pick_sigs["late"] = None
            return str.strip(self, chars)

    pick_sigs[Key("odd")] = None
    with pytest.raises(RuntimeError) as info:
        mod.pick(1, 2, toys.InterpB())
    assert str(info.value) == "dictionary changed size during iteration"
    assert native_entries(info.value) == PICK_ENTRY


def test_mapping_resized_by_an_instance_check(toys, toy, route_sigs, monkeypatch):
    class Meta(type):
        def __instancecheck__(cls, obj):
            route_sigs.clear()
            route_sigs["LawB|InterpB|WinA"] = lambda *a: "replaced"
            return True

    monkeypatch.setattr(toys, "WinA", Meta("WinA", (), {}))
    assert toy.route(*args_for(toys, "LawB", "InterpB", None)) == "replaced"
    with pytest.raises(TypeError, match="No matching signature found"):
        toy.route(*args_for(toys, "LawA", "InterpA", None))


def test_strings_that_utf8_cannot_encode(mod, toys, pick_sigs):
    pick_sigs["\udc80|x"] = None
    assert mod.pick(1, 2, toys.InterpA())[0] == "pick_0"


# ---------------------------------------------------------------- shared types

def test_types_are_published_in_the_shared_module(mod):
    shared = sys.modules["_kavri_native_types"]
    native, routed = mod.ready()
    assert shared.native_function is native and shared.routed_function is routed
    assert type(mod.pick) is routed and routed.__base__ is native


@pytest.mark.parametrize("first", ["peer", "routing"])
def test_two_modules_share_one_pair_of_types(first):
    out = run_python("""
import importlib
from tests._native import _routing, _routing_peer
if %r == 'peer':
    types = _routing_peer.types()
    _routing.install()
else:
    _routing.install()
    types = _routing_peer.types()
assert types == _routing.ready()
assert type(_routing.Toy.route) is types[1]
t = importlib.import_module('tests.runtime.routing_toys')
assert _routing.Toy(4).route(1, t.LawB(), 3, t.InterpA(), t.WinA(), 6)[:2] == ('route_1_0_0', 4)
assert _routing.is_own(_routing.Toy(4).route, 'route')
print('ok')
""" % first)
    assert out.stdout.strip() == "ok"


FAKE = """
import sys, types
from tests._native import _routing
sizes = dict(zip(('native_function', 'routed_function'), _routing.sizes()))
shared = types.ModuleType('_kavri_native_types')
sys.modules['_kavri_native_types'] = shared
def fake(name, size):
    return type(name, (), {'__slots__': tuple('s%%d' %% i for i in range((size - 16) // 8))})
%s
try:
    got = _routing.ready()
except TypeError as e:
    print('TypeError', e)
else:
    print(got[0] is getattr(shared, 'native_function', None),
          got[1] is getattr(shared, 'routed_function', None))
"""


@pytest.mark.parametrize("arrange, expected", [
    ("shared.native_function = fake('n', sizes['native_function'])\n"
     "shared.routed_function = fake('r', sizes['routed_function'])", "True True"),
    # Our derived type cannot be readied over a base made in Python.
    ("shared.native_function = fake('n', sizes['native_function'])", "TypeError"),
    ("shared.native_function = fake('n', sizes['native_function'] + 8)", "TypeError"),
    ("shared.routed_function = fake('r', sizes['routed_function'] - 8)", "TypeError"),
    ("shared.routed_function = 5", "TypeError"),
])
def test_types_taken_from_the_shared_module(arrange, expected):
    out = run_python(FAKE % arrange)
    assert out.stdout.strip().startswith(expected), out.stdout


def test_a_routed_object_as_its_own_value_ends_in_recursion_error(mod, toys, toy, route_sigs):
    route_sigs["LawA|InterpA|WinA"] = mod.Toy.__dict__["route"]
    with pytest.raises(RecursionError):
        toy.route(*args_for(toys, "LawA", "InterpA", "WinA"))
