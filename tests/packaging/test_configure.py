"""The configure step of the build."""
import os
import shutil
import subprocess
import sys

import pytest

from support import ROOT


@pytest.mark.skipif(shutil.which("cmake") is None, reason="no cmake")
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
    assert "NumPy cannot be imported by %s, the Python this build is for" % python \
        in proc.stdout, proc.stdout
    assert not (tmp_path / "build" / "Makefile").exists()
