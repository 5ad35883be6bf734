"""Delay-law values: single-precision arithmetic, bit for bit."""
import math
import struct

import pytest

from kavri.core.natx.imaging.functors import delays

ORIGIN = {"x": 0, "y": 0, "z": 0}


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def pt(x, y, z):
    return {"x": x, "y": y, "z": z}


@pytest.mark.parametrize("law, pos_im, pos_td, expected", [
    # r_tx = 4, r_rx = 5 -> 0.5 * 9 + 1; y is ignored by the 2-D law
    (delays._PlaneWave2D(2.0, 0.0, 1.0), pt(3, 100, 4), ORIGIN, 5.5),
    (delays._PlaneWave2D(2.0, 0.0, 1.0), pt(3, -7, 4), pt(0, 55, 0), 5.5),
    (delays._PlaneWave3D(2, 0, 0, 0), pt(1, 2, 2), ORIGIN, 2.5),
    # the y coordinate counts for the diverging wave
    (delays._DivergingWave2D(2, (0, 0, -3), 0.25), pt(4, 0, 0), pt(4, -12, -5), 9.25),
    # 1/3 rounded to binary32, then the product rounded again
    (delays._PlaneWave2D(3, 0, 0), pt(0, 0, 1), ORIGIN, 0.6666666865348816),
])
def test_reference_delays(law, pos_im, pos_td, expected):
    assert law(pos_im, pos_td) == expected


def test_single_precision_grouping_matches_reference():
    # Reproduces the binary32 evaluation step by step for a steered 2-D wave;
    # any fused multiply-add or wider intermediate changes the last bits.
    c, angle, off = 1540.0, 0.3, 1e-6
    law = delays._PlaneWave2D(c, angle, off)
    # cos and sin as the law holds them: a unit speed, no offset, a point at
    # its own element leaves r_tx alone.
    unit = delays._PlaneWave2D(1.0, angle, 0.0)
    cs = unit(pt(0, 0, 1), pt(0, 0, 1))
    sn = unit(pt(1, 0, 0), pt(1, 0, 0))
    assert (cs, sn) == (f32(math.cos(f32(angle))), f32(math.sin(f32(angle))))
    p, q = pt(0.013, 0, 0.041), pt(-0.007, 0, 0.0)
    px, pz, qx, qz = (f32(v) for v in (p["x"], p["z"], q["x"], q["z"]))
    inv = f32(1.0 / f32(c))
    r_tx = f32(f32(cs * pz) + f32(sn * px))
    dx, dz = f32(px - qx), f32(pz - qz)
    r_rx = f32(math.sqrt(f32(f32(dx * dx) + f32(dz * dz))))
    expected = f32(f32(inv * f32(r_tx + r_rx)) + f32(off))
    assert law(p, q) == expected


def test_3d_steering_uses_both_angles():
    law = delays._PlaneWave3D(1.0, 0.2, -0.4, 0.0)
    p = pt(0.5, -0.25, 2.0)
    cx, cy = math.cos(0.2), math.cos(-0.4)
    sx, sy = math.sin(0.2), math.sin(-0.4)
    r_tx = p["x"] * sx * cy + p["y"] * cx * sy + p["z"] * cx * cy
    r_rx = math.sqrt(0.5 ** 2 + 0.25 ** 2 + 4.0)
    assert law(p, ORIGIN) == pytest.approx(r_tx + r_rx, rel=1e-6)


@pytest.mark.parametrize("z", [0.0, -0.0, float("nan"), 1e-50, -5.0])
def test_virtual_source_accepted(z):
    # z <= 0 after narrowing to binary32 (1e-50 becomes +0), and NaN, pass.
    law = delays._DivergingWave2D(1.0, [0.0, 0.0, z], 0.0)
    assert isinstance(law(pt(0, 0, 1), ORIGIN), float)


def test_virtual_source_in_front_refused(capfd):
    with pytest.raises(NotImplementedError, match=r"^Not implemented \(DW virtual source with z > 0\)$"):
        delays._DivergingWave2D(1.0, (0.0, 0.0, 1e-30), 0.0)
    assert capfd.readouterr().err == "Not implemented (DW virtual source with z > 0)\n"


@pytest.mark.parametrize("speed, pos_im, check", [
    (0.0, pt(0, 0, 1), lambda d: d == math.inf),
    (-0.0, pt(0, 0, 1), lambda d: d == -math.inf),
    (0.0, ORIGIN, math.isnan),            # inf * 0
    (float("nan"), pt(0, 0, 1), math.isnan),
    (float("inf"), pt(0, 0, 1), lambda d: d == 0.0),
])
def test_non_finite_values_propagate(speed, pos_im, check):
    assert check(delays._PlaneWave2D(speed, 0.0, 0.0)(pos_im, ORIGIN))


def test_huge_values_become_infinite_without_error():
    law = delays._PlaneWave2D(1.0, 0.0, 1e300)
    assert law(ORIGIN, ORIGIN) == math.inf
