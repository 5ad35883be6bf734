"""The configure step of the build."""
import os
import shutil
import subprocess
import sys

import pytest

from support import ROOT

pytestmark = [
    pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake"),
    pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")),
                       reason="a copy of the tree without the build's sources"),
]


def configure(build, *args, env=None):
    # CMake and the compilers run as they would outside a sanitized test run
    env = {k: v for k, v in (env or os.environ).items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    proc = subprocess.run(["cmake", "-S", ROOT, "-B", str(build)] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, env=env, timeout=300)
    return proc.returncode, " ".join(proc.stdout.split())  # CMake wraps its messages


@pytest.mark.parametrize("setting", [
    "-DKAVRI_THRUST_INCLUDE_DIR=/nonexistent",
    pytest.param("-DKAVRI_CUDA_ROOT=/nonexistent",
                 marks=pytest.mark.skipif(os.path.exists("/usr/include/thrust/complex.h"),
                                          reason="Thrust installed with the system's headers")),
])
def test_configure_stops_without_thrust(tmp_path, setting):
    env = {k: v for k, v in os.environ.items() if k not in ("CPATH", "CPLUS_INCLUDE_PATH")}
    code, said = configure(tmp_path / "build", setting, "-DPython_EXECUTABLE=" + sys.executable,
                           env=env)
    assert code != 0
    assert "Thrust's headers (thrust/complex.h) were not found" in said, said
    assert "apt-get install libthrust-dev" in said and "KAVRI_CUDA_ROOT" in said
    assert not (tmp_path / "build" / "Makefile").exists()


def test_configure_stops_for_a_python_without_numpy(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "venv")],
                   check=True)
    python = str(tmp_path / "venv" / "bin" / "python")
    code, said = configure(tmp_path / "build", "-DPython_EXECUTABLE=" + python)
    assert code != 0
    assert "NumPy cannot be imported by %s, the Python this build is for" % python in said, said
    assert "No module named 'numpy'" in said
    assert not (tmp_path / "build" / "Makefile").exists()

