"""Start-up of the delays module: one module object, guards, failures."""
import os
import shutil
import sys

import pytest

from support import ROOT, run_python

PATH = "kavri.core.natx.imaging.functors.delays"


def test_repeated_import_gives_the_same_module_and_classes():
    out = run_python("""
import importlib, importlib.util, sys
m1 = importlib.import_module('%(p)s')
cls = m1._PlaneWave2D
del sys.modules['%(p)s']
m2 = importlib.import_module('%(p)s')
assert m2 is m1 and m2._PlaneWave2D is cls
spec = importlib.util.find_spec('%(p)s')
assert importlib.util.module_from_spec(spec) is m1
print('ok')
""" % {"p": PATH})
    assert out.stdout.strip() == "ok"


def test_module_namespace():
    from kavri.core.natx.imaging.functors import delays
    import builtins
    assert delays.__test__ == {}
    assert delays.__builtins__ is builtins
    public = {k for k in vars(delays) if not k.startswith("__")}
    assert public == {"_PlaneWave2D", "_PlaneWave3D", "_DivergingWave2D"}
    assert delays.__name__ == PATH
    assert delays.__file__.endswith(".so") and delays.__package__ == "kavri.core.natx.imaging.functors"
    assert sys.modules[PATH] is delays
    assert "_kavri_native_shared" in sys.modules


def test_exec_with_another_module_object_refused():
    out = run_python("""
import ctypes, types
from kavri.core.natx.imaging.functors import delays
api = ctypes.pythonapi
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
d = api.PyModule_GetDef(delays)
assert api.PyModule_ExecDef(delays, d) == 0        # the same module: nothing to do
try:
    api.PyModule_ExecDef(types.ModuleType('other'), d)
except RuntimeError as e:
    print(e)
""")
    assert out.stdout.strip() == (
        "Module 'delays' has already been imported. Re-initialisation is not supported.")


def test_second_interpreter_refused():
    out = run_python("""
import _testcapi
import kavri.core.natx.imaging.functors.delays
rc = _testcapi.run_in_subinterp('import kavri.core.natx.imaging.functors.delays')
print(rc)
from kavri.core.natx.imaging.functors import delays
print(delays._PlaneWave2D(2.0, 0.0, 1.0)({'x': 3, 'y': 0, 'z': 4}, {'x': 0, 'y': 0, 'z': 0}))
""")
    assert out.stdout.split() == ["-1", "5.5"]
    assert ("ImportError: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in out.stderr


def test_missing_compute_library_fails_the_import(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "kavri"), str(tree / "kavri"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    code = "import kavri.core.natx.imaging.functors.delays"
    env = {"PYTHONPATH": str(tree), "LD_LIBRARY_PATH": ""}
    import subprocess
    ok = subprocess.run([sys.executable, "-c", code], cwd=str(tree), env=dict(os.environ, **env))
    assert ok.returncode == 0
    for lib in (tree / "kavri" / "core" / "lib").glob("libsorvek*"):
        lib.unlink()
    proc = subprocess.run([sys.executable, "-c", code], cwd=str(tree),
                          env=dict(os.environ, **env), stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr and "libsorvek.so" in proc.stderr


def test_version_text_matches_this_interpreter():
    # Built for this interpreter: importing with warnings as errors must succeed.
    out = run_python("import warnings; warnings.simplefilter('error');"
                     "import kavri.core.natx.imaging.functors.delays; print('ok')")
    assert out.stdout.strip() == "ok"
