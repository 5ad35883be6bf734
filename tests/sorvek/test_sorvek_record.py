"""libsorvek's exported instances and its record of the last calls."""
import ctypes
import shutil
import struct
import subprocess

import numpy as np
import pytest

from sorvek_ctypes import (DEVICE, HOST, IQ, LAWS, LIBSORVEK, RF, SCHEMES, WINDOWS,
                           CallRecord)

LAW_ARGS = {
    "PlaneWave2D": [1540.0, 0.25, 1e-6],
    "PlaneWave3D": [1500.0, 0.1, -0.2, 2e-6],
    "DivergingWave": [1450.0, 1e-3, 2e-3, -5e-3, 3e-6],
}
WINDOW_FIELDS = {
    "Boxcar": [1.75], "Hanning": [2.5], "Hamming": [-0.0], "IdentityWindow": [],
    "Selfridge2D": [3e-4, 2.5e-4, 1e-3, 2.6], "Selfridge3D": [3e-4, 2.5e-4, 1e-3, 2.6, 10.5],
    "Tukey": [0.25, float("nan")],
}


def _law_fields(law, value):
    """(exact fields, trigonometric fields) of a recorded delay-law value, and
    the same computed from constructor arguments."""
    if law == "PlaneWave2D":
        i_c, cos_a, sin_a, off = struct.unpack("<4f", value)
        return (i_c, off), (cos_a, sin_a)
    if law == "PlaneWave3D":
        i_c, cx, cy, sx, sy, off = struct.unpack("<f4x4ff4x", value)
        return (i_c, off), (cx, cy, sx, sy)
    return struct.unpack("<5f", value), ()


def _expected_fields(law, args):
    f32 = np.float32
    i_c = float(f32(1) / f32(args[0]))
    exact = lambda *v: tuple(float(f32(x)) for x in v)  # noqa: E731
    if law == "PlaneWave2D":
        return exact(i_c, args[2]), (np.cos(args[1]), np.sin(args[1]))
    if law == "PlaneWave3D":
        ax, ay = args[1], args[2]
        return exact(i_c, args[3]), (np.cos(ax), np.cos(ay), np.sin(ax), np.sin(ay))
    return exact(i_c, *args[1:]), ()


@pytest.fixture(scope="module")
def tiny(sv):
    return {d: sv.engine([[0.0, 0.0, 0.0]], [0.0, 1e-7], [0.0], [0.0], [1e-3], device=d)
            for d in (HOST, DEVICE)}


def test_record_layout_matches(sv):
    assert sv.lib.sorvek_call_record_size() == ctypes.sizeof(CallRecord) == 160


@pytest.mark.parametrize("law", LAWS)
@pytest.mark.parametrize("element", [RF, IQ], ids=["rf", "iq"])
@pytest.mark.parametrize("device", [HOST, DEVICE], ids=["host", "device"])
def test_every_instance_is_the_one_called(sv, tiny, device, element, law):
    dtype = np.complex64 if element == IQ else np.float32
    raw = np.zeros((1, 2, 1, 2), dtype=dtype)
    image = np.zeros((1, 1, 1, 1), dtype=dtype)
    li = LAWS.index(law)
    for si, scheme in enumerate(SCHEMES):
        for wi, window in enumerate(WINDOWS):
            sv.reconstruct(tiny[device], raw, [LAW_ARGS[law]] * 2, law, scheme, window,
                           WINDOW_FIELDS[window], (0.0, 1e-7, 2, 1e7), image, window_raw=True)
            rec = sv.last_reconstruct()
            got = (rec.side, rec.element, rec.delay_law, rec.scheme, rec.window)
            assert got == (device, element, li, si, wi), (scheme, window)


@pytest.mark.parametrize("law", LAWS)
@pytest.mark.parametrize("window", WINDOWS)
def test_values_reach_the_engine_byte_for_byte(sv, tiny, law, window):
    raw = np.zeros((3, 3, 1, 2), dtype=np.complex64)
    image = np.zeros((3, 1, 1, 1), dtype=np.complex64)
    laws = [LAW_ARGS[law], [a * 1.5 for a in LAW_ARGS[law][:-2]] + LAW_ARGS[law][-2:],
            LAW_ARGS[law]]
    sv.reset_calls()
    assert sv.last_reconstruct() is None
    sv.reconstruct(tiny[DEVICE], raw, laws, law, "BSPLINE_4", window, WINDOW_FIELDS[window],
                   (-2.5e-6, 7.0, 2 ** 40 + 3, 4e7), image, window_raw=True, nb_frames=-3)
    rec = sv.last_reconstruct()
    assert (rec.nb_frames, rec.data, rec.image) == (-3, raw.ctypes.data, image.ctypes.data)
    assert rec.engine != 0 and (rec.nb_channels, rec.nb_samples) == (-1, -1)
    assert bytes(rec.interp_bytes[:20]) == struct.pack("<ffQf", -2.5e-6, 7.0, 2 ** 40 + 3, 4e7)
    assert rec.interp_size == 24
    fields = WINDOW_FIELDS[window]
    assert rec.window_size == 4 * len(fields)
    assert bytes(rec.window_bytes[:rec.window_size]) == struct.pack("<%df" % len(fields), *fields)
    size = {"PlaneWave2D": 16, "PlaneWave3D": 32, "DivergingWave": 20}[law]
    assert (rec.nb_delays, rec.delay_size) == (3, size)
    got = sv.last_delays()
    assert len(got) == 3 * size
    for i, args in enumerate(laws):
        exact, trig = _law_fields(law, got[i * size:(i + 1) * size])
        want_exact, want_trig = _expected_fields(law, args)
        assert exact == want_exact, i
        np.testing.assert_allclose(trig, want_trig, rtol=1e-6)


@pytest.mark.parametrize("boundary", [b"m", b"q"])
@pytest.mark.parametrize("device", [HOST, DEVICE], ids=["host", "device"])
def test_prefilter_record(sv, device, boundary):
    data = np.zeros((2, 3, 5), dtype=np.complex64)
    sv.reset_calls()
    try:
        sv.prefilter(data, "OMOMS_3", boundary, device=device, channels=6, samples=5)
    except RuntimeError:
        assert boundary == b"q"
    rec = sv.last_prefilter()
    assert (rec.side, rec.element, rec.scheme) == (device, IQ, SCHEMES.index("OMOMS_3"))
    assert (rec.nb_channels, rec.nb_samples, rec.boundary) == (6, 5, ord(boundary))
    assert (rec.data, rec.stream, rec.nb_frames, rec.delay_law) == (data.ctypes.data, 0, -1, -1)
    assert sv.last_reconstruct() is None


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not installed")
def test_library_exports_every_instance():
    out = subprocess.run(["nm", "-D", "--defined-only", LIBSORVEK], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    count = lambda part: sum(part in n for n in names)  # noqa: E731
    assert count("_ZN6sorvek14BeamformerHost11reconstruct") == 147 * 2
    assert count("_ZN6sorvek16BeamformerDevice11reconstruct") == 147 * 2
    assert count("_ZN6sorvek20prefilterChannelHost") == 14
    assert count("_ZN6sorvek22prefilterChannelDevice") == 14
    assert count("_ZN6sorvek14BeamformerHostC") >= 1
    assert count("_ZN6sorvek16BeamformerDeviceC") >= 1
