"""The candidate module of a routed function, whatever sys.modules holds for it.

The router reads a plain, initialised module straight from sys.modules and
leaves every other entry to the full import; both must give what
__import__(path, None, None, ('',)) gives.
"""
import importlib
import sys
import types

import pytest

TOYS = "tests.runtime.routing_toys"


@pytest.fixture(scope="module")
def mod():
    from tests._native import _routing
    _routing.install()
    return _routing


def with_classes(module):
    module.InterpA = type("InterpA", (), {})
    module.InterpB = type("InterpB", (), {})
    return module


def plain():
    return with_classes(types.ModuleType(TOYS))


def subclass_instance():
    return with_classes(type("Sub", (types.ModuleType,), {})(TOYS))


def package_like():
    m = plain()
    m.__path__ = []
    return m


def lazy_classes():
    m = types.ModuleType(TOYS)
    made = with_classes(types.ModuleType("made"))
    m.__getattr__ = lambda name: getattr(made, name)
    m.made = made
    return m


def initialising():
    m = plain()
    m.__spec__ = importlib.machinery.ModuleSpec(TOYS, None)
    m.__spec__._initializing = True
    return m


def broken_spec():
    class Spec:
        @property
        def _initializing(self):
            raise KeyError("not a question for this spec")
    m = plain()
    m.__spec__ = Spec()
    return m


@pytest.mark.parametrize("make", [plain, subclass_instance, package_like, lazy_classes,
                                  initialising, broken_spec])
def test_routing_follows_the_module_in_sys_modules(mod, monkeypatch, make):
    original = importlib.import_module(TOYS)
    module = make()
    monkeypatch.setitem(sys.modules, TOYS, module)
    classes = getattr(module, "made", module)
    assert mod.pick(1, 2, classes.InterpB())[0] == "pick_1"
    assert mod.pick(1, 2, classes.InterpA())[0] == "pick_0"
    with pytest.raises(TypeError, match="No matching signature found"):
        mod.pick(1, 2, original.InterpA())
