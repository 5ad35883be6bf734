"""Start-up of the prefilter module: namespace, one module object, the classes
it imports and checks, and the function types it shares with beamsum."""
import builtins
import sys

import pytest

from prefilter_cases import FUNCTIONS, INTERP_PATH, PATH, SOURCE
from support import GENERATED, run_python

INTERP_FILE = "kavri/core/natx/imaging/interpolator/interpolator"


def test_namespace(pf):
    import numpy
    assert {k for k in vars(pf) if not k.startswith("__")} == set(FUNCTIONS) | {"np"}
    assert pf.np is numpy and pf.__test__ == {} and pf.__doc__ is None
    assert pf.__builtins__ is builtins and sys.modules[PATH] is pf
    assert pf.__name__ == PATH and pf.__package__ == "kavri.core.natx.imaging.interpolator"
    assert len(pf.__capi__) == 28


def test_one_module_object_per_process():
    out = run_python("""
import importlib, sys
m1 = importlib.import_module('%(p)s')
routed = m1.call_prefilter_host
del sys.modules['%(p)s']
m2 = importlib.import_module('%(p)s')
assert m2 is m1 and m2.call_prefilter_host is routed
assert importlib.reload(m1) is m1 and m1.call_prefilter_host is routed
print('ok')
""" % {"p": PATH})
    assert out.stdout.strip() == "ok"


def test_second_interpreter_refused():
    out = run_python("""
import _testcapi
import %(p)s
print(_testcapi.run_in_subinterp('import %(p)s'))
""" % {"p": PATH})
    assert out.stdout.split() == ["-1"]
    assert ("ImportError: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in out.stderr


# Runs `setup`, then imports the module; prints the outcome and the innermost
# native traceback entry.
ATTEMPT = """
import sys, warnings, builtins
sys.path.insert(0, 'tests')
from support import native_entries
%(setup)s
%(warn)s
def attempt():
    try:
        import %(p)s
        return 'imported'
    except BaseException as e:
        entries = native_entries(e)
        return '%%s | %%s | %%s' %% (type(e).__name__, e, entries[-1] if entries else None)
print(attempt())
%(after)s
"""


def _attempt(setup, warn="", after=""):
    out = run_python(ATTEMPT % {"p": PATH, "setup": setup, "warn": warn, "after": after})
    return out.stdout.strip().splitlines()


def _init_entry(file, line):
    return str(("init " + PATH, file, line))


COMPANION = "import %s as c\n" % INTERP_PATH
BIG_KEYS = COMPANION + "class Big(c._Keys):\n    __slots__ = ('a', 'b')\nc._Keys = Big"


@pytest.mark.parametrize("setup, warn, expected", [
    (COMPANION + "c._Keys = object", "",
     "ValueError | %s._Keys size changed, may indicate binary incompatibility. Expected 24 from "
     "C header, got 16 from PyObject | %s" % (INTERP_PATH, _init_entry(INTERP_FILE, 25))),
    (BIG_KEYS, "warnings.simplefilter('error')",
     "RuntimeWarning | %s._Keys size changed, may indicate binary incompatibility. Expected 24 "
     "from C header, got 40 from PyObject | %s" % (INTERP_PATH, _init_entry(INTERP_FILE, 25))),
    (BIG_KEYS, "", "imported"),
    (COMPANION + "c._Omoms3 = len", "",
     "TypeError | %s._Omoms3 is not a type object | %s"
     % (INTERP_PATH, _init_entry(INTERP_FILE, 37))),
    (COMPANION + "del c._Linear", "", "AttributeError"),
    ("del builtins.range", "",
     "NameError | name 'range' is not defined | %s" % _init_entry(SOURCE, 15)),
    ("del builtins.enumerate", "",
     "NameError | name 'enumerate' is not defined | %s" % _init_entry(GENERATED, 151)),
])
def test_start_up_failures(setup, warn, expected):
    result = _attempt(setup, warn)[0]
    if expected == "AttributeError":
        assert result.startswith("AttributeError") and result.endswith(
            _init_entry(INTERP_FILE, 22))
    else:
        assert result == expected


def test_larger_companion_class_warns():
    lines = _attempt(BIG_KEYS, "warnings.simplefilter('always')\n"
                     "caught = warnings.catch_warnings(record=True)\nw = caught.__enter__()",
                     "print([str(x.message) for x in w if x.category is RuntimeWarning])")
    assert lines[0] == "imported"
    assert "Expected 24 from C header, got 40 from PyObject" in lines[1]


def test_import_succeeds_once_the_companion_is_back():
    lines = _attempt("sys.modules['%s'] = None" % INTERP_PATH,
                     after="del sys.modules['%s']\nprint(attempt())" % INTERP_PATH)
    assert lines[0].startswith("ModuleNotFoundError")
    assert lines[0].endswith(_init_entry(INTERP_FILE, 19))
    assert lines[1] == "imported"


@pytest.mark.parametrize("first", ["prefilter", "beamsum"])
def test_function_types_shared_with_beamsum(first):
    imports = ["from kavri.core.natx.imaging.interpolator import prefilter",
               "from kavri.core.natx.imaging.das import beamsum"]
    if first == "beamsum":
        imports.reverse()
    out = run_python("\n".join(imports) + """
import sys
shared = sys.modules['_kavri_native_types']
routed = type(prefilter.call_prefilter_host)
assert routed is type(beamsum._beamsum_host.__dict__['call_reconstruct'])
assert routed is shared.routed_function and routed.__base__ is shared.native_function
assert type(prefilter.call_prefilter_host['_Keys']) is routed
print('ok')
""")
    assert out.stdout.strip() == "ok"
