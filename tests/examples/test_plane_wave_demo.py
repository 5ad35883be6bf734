"""The plane-wave demo and its helpers: simulated echoes sit at the delays of the
package's delay laws, reconstructed wires are found at their places, and the
demo runs end to end with or without the prefilter."""
import os
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

from support import ROOT, run_python

sys.path.insert(0, os.path.join(ROOT, "examples"))

import demo_tools as dt  # noqa: E402
from kavri.core.natx.imaging.das import beamsum  # noqa: E402
from kavri.core.natx.imaging.functors import delays, windows  # noqa: E402
from kavri.core.natx.imaging.interpolator import interpolator  # noqa: E402

PREFILTER = "kavri.core.natx.imaging.interpolator.prefilter"


def test_envelope_of_the_pulse_is_its_gaussian():
    probe = dt.Probe()
    t = np.arange(-3e-6, 3e-6, 0.25 / probe.fs)
    env = dt.envelope(probe.pulse(t))
    expected = np.exp(-0.5 * (t / probe.pulse_sigma) ** 2)
    assert np.abs(env - expected).max() < 1e-3


def test_echo_peaks_at_the_delay_law_time():
    """One scatterer, every element: the envelope of each channel peaks at the
    time the package's delay law gives (offset = pulse lag)."""
    probe = dt.Probe(n_el=16)
    angle = np.deg2rad(7.0)
    point = np.array([[1.3e-3, 9.1e-3]])
    n = 400
    raw = dt.simulate(probe, point, np.ones(1), [angle], n)
    law = delays._PlaneWave2D(dt.C, float(angle), probe.pulse_lag)
    t = np.arange(n) / probe.fs
    for e, pos in enumerate(probe.positions()):
        tau = law({"x": point[0, 0], "y": 0.0, "z": point[0, 1]},
                  {"x": float(pos[0]), "y": 0.0, "z": 0.0})
        env = dt.envelope(raw[0, 0, e])
        k = np.argmax(env)
        # the peak time, refined by a parabola through the three highest samples
        a, b, c = env[k - 1:k + 2]
        peak = t[k] + 0.5 * (a - c) / (a - 2 * b + c) / probe.fs
        assert abs(peak - tau) < 0.1 / probe.fs, e


def blob_image(x, z, centres, width=(0.3e-3, 0.1e-3)):
    env = np.zeros((x.size, z.size))
    for cx, cz in centres:
        env += np.exp(-0.5 * (((x[:, None] - cx) / width[0]) ** 2
                              + ((z[None, :] - cz) / width[1]) ** 2))
    return env


X = -2e-3 + 0.2e-3 * np.arange(21)   # x = 0 is pixel 10
Z = 8e-3 + 0.04e-3 * np.arange(101)   # z = 10 mm is pixel 50


@pytest.mark.parametrize("placed, blob_px, expected_px", [
    ((0.0, 10e-3), (10, 50), (0, 0)),                 # on a pixel
    ((0.08e-3, 10.016e-3), (10, 50), (-0.4, -0.4)),   # between pixels, seen at the nearest
    ((0.0, 10e-3), (12, 47), (2, -3)),                # seen away from its place
])
def test_find_targets_reports_pixel_errors(placed, blob_px, expected_px):
    env = blob_image(X, Z, [(X[blob_px[0]], Z[blob_px[1]])])
    (tx, tz, fx, fz, ex, ez, peak), = dt.find_targets(env, X, Z, [placed])
    assert (tx, tz) == placed and (fx, fz) == (X[blob_px[0]], Z[blob_px[1]])
    assert (ex, ez) == pytest.approx(expected_px, abs=1e-6)
    assert peak == pytest.approx(0.0, abs=0.1)


def test_find_targets_outside_the_image():
    row, = dt.find_targets(blob_image(X, Z, [(0.0, 10e-3)]), X, Z, [(5e-3, 10e-3)])
    assert np.isinf(row[4]) and np.isinf(row[5])


def have_prefilter():
    try:
        __import__(PREFILTER)
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("scheme", ["linear", "bspline3"])
def test_reconstructed_wires_are_found_at_their_places(scheme):
    probe = dt.Probe(n_el=32)
    wires = np.array([(-1.0e-3, 8.0e-3), (1.5e-3, 12.0e-3), (0.2e-3, 10.3e-3)])
    angles = np.deg2rad([-6.0, 0.0, 6.0])
    n = 600
    raw = dt.simulate(probe, wires, np.ones(len(wires)), angles, n)
    t = (np.arange(n) / probe.fs).astype(np.float32)
    x = np.arange(-4e-3, 4e-3, probe.wavelength / 2).astype(np.float32)
    z = np.arange(6e-3, 14e-3, probe.wavelength / 8).astype(np.float32)
    if scheme == "linear":
        interp = interpolator._Linear(0.0, float(t[-1]), n, probe.fs)
    else:
        if not have_prefilter():
            pytest.skip("no prefilter module in this build")
        prefilter = __import__(PREFILTER, None, None, [""])
        interp = interpolator._Bspline3(0.0, float(t[-1]), n, probe.fs)
        prefilter.call_prefilter_host(raw, "m", interp)
    laws = np.empty(len(angles), object)
    laws[:] = [delays._PlaneWave2D(dt.C, float(a), probe.pulse_lag) for a in angles]
    image = np.zeros((1, x.size, 1, z.size), np.float32)
    bf = beamsum._beamsum_host(probe.positions().ravel(), t, x, np.zeros(1, np.float32), z)
    bf.call_reconstruct(raw, laws[0], laws, interp, windows._Hanning(1.5), image)
    env = dt.envelope(image[0, :, 0, :])
    for _, _, _, _, ex, ez, peak in dt.find_targets(env, x, z, wires):
        assert abs(ex) <= 1 and abs(ez) <= 1 and peak > -6.0, (ex, ez, peak)


def test_plain_png_decodes_to_the_pixels(tmp_path):
    pixels = (np.arange(35 * 17) % 256).astype(np.uint8).reshape(35, 17)
    path = str(tmp_path / "p.png")
    dt.write_png_plain(path, pixels)
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, {}
    while pos < len(data):
        size, = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + size]
        crc, = struct.unpack(">I", data[pos + 8 + size:pos + 12 + size])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF
        chunks[kind] = body
        pos += 12 + size
    assert struct.unpack(">IIBBBBB", chunks[b"IHDR"]) == (17, 35, 8, 0, 0, 0, 0)
    rows = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(35, 18)
    assert (rows[:, 0] == 0).all() and np.array_equal(rows[:, 1:], pixels)


DEMO = """
import runpy, sys
sys.argv = ['plane_wave_demo.py', '--quick', '--out', %r]
%s
try:
    runpy.run_path(%r, run_name='__main__')
except SystemExit as e:
    print('exit status', e.code)
"""

BLOCK_PREFILTER = "sys.modules[%r] = None" % PREFILTER
SHIFT_FOUND = """
sys.path.insert(0, %r)
import demo_tools
found = demo_tools.find_targets
def shifted(*a, **k):
    rows = found(*a, **k)
    return [r[:5] + (r[5] + 2.0,) + r[6:] for r in rows[:1]] + rows[1:]
demo_tools.find_targets = shifted
""" % os.path.join(ROOT, "examples")


@pytest.mark.parametrize("arrange, status, says", [
    ("", 0, "prefiltered for cubic B-splines"),
    (BLOCK_PREFILTER, 0, "linear interpolation instead of B-spline 3"),
    (SHIFT_FOUND, 1, "FAILED: 1 check(s) off"),
])
def test_demo_end_to_end(tmp_path, arrange, status, says):
    if not arrange and not have_prefilter():
        says = "linear interpolation instead of B-spline 3"
    script = os.path.join(ROOT, "examples", "plane_wave_demo.py")
    out = run_python(DEMO % (str(tmp_path), arrange, script)).stdout
    assert "exit status %d" % status in out, out
    assert says in out, out
    png = tmp_path / "plane_wave_bmode.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    if hasattr(beamsum._beamsum_device, "call_reconstruct"):
        assert "largest difference to the host image" in out
    else:
        assert "device road skipped" in out


def test_demo_beside_an_unbuilt_tree_takes_the_installed_package(tmp_path):
    """A copy of examples/ next to a package tree without built modules: the
    demo leaves that tree off sys.path and runs with the package found
    elsewhere (this tree's, on PYTHONPATH, standing for an installed one)."""
    shutil.copytree(os.path.join(ROOT, "examples"), str(tmp_path / "examples"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "kavri").mkdir()
    (tmp_path / "kavri" / "__init__.py").write_text("")
    script = str(tmp_path / "examples" / "plane_wave_demo.py")
    out = run_python(DEMO % (str(tmp_path / "out"), "", script)).stdout
    assert "exit status 0" in out, out


@pytest.mark.parametrize("count", ["0", "-2"])
def test_demo_refuses_an_empty_angle_set(tmp_path, count):
    script = os.path.join(ROOT, "examples", "plane_wave_demo.py")
    proc = subprocess.run([sys.executable, script, "--quick", "--angles", count,
                           "--out", str(tmp_path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stderr == "plane_wave_demo.py: --angles must be 1 or more, not %s\n" % count
    assert not list(tmp_path.iterdir())
