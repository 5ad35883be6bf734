"""Helpers shared by the test folders."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

GENERATED = "<kavri native>"


def native_entries(exc):
    """(function, file, line) of the traceback entries added by native code."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.startswith("kavri/") or code.co_filename == GENERATED:
            out.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter (this one's executable) from the tree."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = ROOT + os.pathsep + full_env.get("PYTHONPATH", "")
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed:\n" + proc.stdout + proc.stderr)
    return proc


