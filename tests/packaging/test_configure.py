"""The configure step of the build."""
import os
import shutil
import subprocess
import sys

import pytest

from support import ROOT


@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake")
@pytest.mark.skipif(not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")),
                    reason="a copy of the tree without the build's sources")
def test_configure_stops_for_a_python_without_numpy(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "venv")],
                   check=True)
    python = str(tmp_path / "venv" / "bin" / "python")
    # CMake and the compilers run as they would outside a sanitized test run
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    proc = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "build"),
                           "-DPython_EXECUTABLE=" + python],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, env=env, timeout=300)
    assert proc.returncode != 0
    said = " ".join(proc.stdout.split())  # CMake wraps its messages
    assert "NumPy cannot be imported by %s, the Python this build is for" % python in said, said
    assert "No module named 'numpy'" in said
    assert not (tmp_path / "build" / "Makefile").exists()
