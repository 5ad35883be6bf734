"""The host engine's own machinery: the elements it looks at for each pixel,
its vector instruction sets, its threads, and the memory it reads."""
import ctypes
import ctypes.util
import os
import platform
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import simulate as sim
from sorvek_ctypes import DEVICE, HOST, LIB_DIR, LIBSORVEK, SCHEMES, SPLINES

HERE = os.path.dirname(os.path.abspath(__file__))
F32 = np.float32


def _reference(sv, law, laws, positions, x, y, z, raw, scheme, window, window_args, interp):
    """Delay-and-sum from the values' own scalar operators: every window weight,
    delay and interpolated sample through the test interface, summed in float64."""
    frames, nt, ne, ns = raw.shape
    out = np.zeros((frames, len(x), len(y), len(z)), np.complex128)
    for ix, px in enumerate(x):
        for iy, py in enumerate(y):
            for e, td in enumerate(positions):
                for iz, pz in enumerate(z):
                    p = (px, py, pz)
                    w = sv.window_weight(window, window_args, p, td)
                    if w == 0.0:
                        continue
                    for t, args in enumerate(laws):
                        time = sv.delay(law, args, p, td)
                        for f in range(frames):
                            v = sv.interpolate(raw[f, t, e], scheme, [time], interp)[0]
                            # part by part, as the engine weighs complex samples
                            out[f, ix, iy, iz] += complex(w * v.real, w * v.imag)
    return out if np.iscomplexobj(raw) else out.real


def _check_against_reference(sv, law, laws, positions, x, y, z, raw, scheme, window,
                             window_args, interp, device=HOST):
    engine = sv.engine(positions, np.arange(raw.shape[-1], dtype=F32), x, y, z, device=device)
    image = np.zeros((raw.shape[0], len(x), len(y), len(z)), raw.dtype)
    sv.reconstruct(engine, raw, laws, law, scheme, window, window_args, interp, image)
    ref = _reference(sv, law, laws, positions, x, y, z, raw, scheme, window, window_args,
                     interp)
    scale = np.abs(ref).max()
    np.testing.assert_allclose(image, ref, rtol=1e-6, atol=1e-6 * scale)
    return image, ref


# Units are chosen so that the aperture's edge falls exactly on elements: at
# F/0.5 an element weighs non-zero while its lateral distance is at most the
# depth. Sound speed 1, 4 samples per unit of time: sample positions 4 * delay.
# The deepest pixel of each column sits on the edge: it alone decides whether
# the elements there are looked at.
EDGE_INTERP = (0.0, 99.75, 400, 4.0)
AFTER_4 = float(np.nextafter(F32(4.0), F32(5.0)))

EDGE_SCENES = {
    # on the edge at depth 4 (x = +-4), just beyond it, far beyond, and
    # elements in no particular order with equal x
    "linear-edges": ("PlaneWave2D", [[4.0, 0, 0], [-AFTER_4, 0, 0], [0.0, 0, 0], [-4.0, 0, 0],
                                     [1.5, 0, 0], [1.5, 0, 0], [40.0, 0, 0], [-2.0, 0, 0]],
                     [0.0], [0.0], np.linspace(1.0, 4.0, 21)),
    # 3-D: (3, 4) away from the pixel is on the edge at depth 5, whatever x alone says
    "matrix-edges": ("PlaneWave3D", [[3.0, 5.0, 0], [3.0, -3.0, 0], [AFTER_4, 1.0, 0],
                                     [0.0, 1.0, 0], [-3.0, 5.0, 0], [0.5, -2.0, 0],
                                     [3.0, 5.5, 0], [0.0, 6.5, 0]],
                     [0.0], [1.0], np.linspace(2.0, 5.0, 21)),
    # an element whose x is NaN weighs 0 in an aperture and counts without one
    "nan-element": ("DivergingWave", [[float("nan"), 0, 0], [1.0, 0, 0], [-1.0, 0.5, 0]],
                    [0.0, 1.0], [0.0], np.linspace(0.5, 8.0, 40)),
}
EDGE_LAW_ARGS = {
    "PlaneWave2D": [[1.0, 0.0, 0.0], [1.0, 0.2, 0.5]],
    "PlaneWave3D": [[1.0, 0.0, 0.0, 0.0], [1.0, 0.1, -0.2, 0.5]],
    "DivergingWave": [[1.0, 0.0, 0.0, -1.0, 0.0], [1.0, 2.0, 0.0, -3.0, 0.25]],
}
EDGE_WINDOWS = [
    ("Boxcar", [0.5]), ("Boxcar", [-0.5]), ("Tukey", [0.25, 0.5]), ("Hanning", [0.5]),
    ("Hamming", [0.4]), ("Boxcar", [0.0]),
    # no aperture: every element counts, the far ones too
    ("IdentityWindow", []), ("Selfridge2D", [0.5, 0.3]), ("Selfridge3D", [0.5, 0.3, 0.2]),
]


@pytest.mark.parametrize("window, args", EDGE_WINDOWS,
                         ids=["%s%s" % (w, a) for w, a in EDGE_WINDOWS])
@pytest.mark.parametrize("scene", sorted(EDGE_SCENES))
def test_elements_at_the_aperture_edge(sv, scene, window, args):
    law, positions, x, y, z = EDGE_SCENES[scene]
    laws = EDGE_LAW_ARGS[law]
    ne = len(positions)
    # constant rows of distinct powers of two: each element's share shows
    rows = (2.0 ** np.arange(ne))[None, None, :, None]
    raw = np.ascontiguousarray(np.broadcast_to(rows, (1, len(laws), ne, 400)), dtype=F32)
    image, ref = _check_against_reference(sv, law, laws, positions, x, y, z, raw,
                                          "LINEAR", window, args, EDGE_INTERP)
    if window == "Boxcar" and args[0] != 0.0 and scene != "nan-element":
        # the deepest pixel weighs the elements on its edge 1
        weights = [sv.window_weight(window, args, (x[0], y[0], z[-1]), p) for p in positions]
        assert weights.count(1.0) >= 2 and image[0, 0, 0, -1] > 0


@pytest.mark.parametrize("f_number", [1e-30, -1e-30])
def test_aperture_at_subnormal_depths(sv, f_number):
    # the window's own products round to multiples of 2^-149 there: an element
    # 4 % beyond the nominal half-width still weighs 1
    window, args = "Boxcar", [f_number]
    z = [7e-45, 1.4e-44]  # the deepest decides which elements are looked at
    positions = [[7.287e-15, 0, 0], [-7.287e-15, 0, 0], [1e-13, 0, 0]]
    raw = np.ascontiguousarray(np.broadcast_to((2.0 ** np.arange(3))[None, None, :, None],
                                              (1, 1, 3, 400)), dtype=F32)
    image, ref = _check_against_reference(sv, "PlaneWave2D", [[1.0, 0.0, 0.0]], positions,
                                          [0.0], [0.0], z, raw, "LINEAR", window, args,
                                          EDGE_INTERP)
    assert ref[0, 0, 0, -1] >= 3.0


def test_aperture_beside_an_element_beyond_2_62(sv):
    # the window scales the distances to an element that far by 2^-66, which
    # takes this depth into the subnormal range: the element 13 % beyond the
    # nominal half-width still weighs 1, and must be looked at
    window, args = "Boxcar", [1.1e-44]
    positions = [[4.771339e18, 0, 0], [0.0, 0, 0]]
    raw = np.ascontiguousarray(np.broadcast_to((2.0 ** np.arange(2))[None, None, :, None],
                                              (1, 1, 2, 400)), dtype=F32)
    image, ref = _check_against_reference(sv, "PlaneWave2D", [[1e30, 0.0, 0.0]], positions,
                                          [0.0], [0.0], [9.4471825e-26], raw, "LINEAR",
                                          window, args, EDGE_INTERP)
    assert ref[0, 0, 0, 0] == 3.0


@pytest.mark.parametrize("iq", [False, True], ids=["rf", "iq"])
@pytest.mark.parametrize("scheme", SCHEMES)
@pytest.mark.parametrize("length, nb_samples", [(9, 1), (9, 2), (9, 3), (9, 4), (9, 5), (9, 9),
                                                (1, 9), (2, 9), (3, 9), (4, 2)])
def test_short_rows_mirror_as_the_interpolation_value(sv, length, nb_samples, scheme, iq):
    # taps reflected more than once, at nb_samples or at the row's end
    rng = np.random.RandomState(nb_samples)
    raw = rng.standard_normal((2, 1, 2, length)).astype(F32)
    if iq:
        raw = (raw + 1j * rng.standard_normal(raw.shape)).astype(np.complex64)
    # pixels on the z axis at sample positions -1 to 10 in quarter steps
    z = np.arange(-1.0, 10.01, 0.25) / 2.0
    _check_against_reference(sv, "PlaneWave2D", [[1.0, 0.0, 0.0]], [[0, 0, 0], [0, 0.5, 0]],
                             [0.0], [0.0], z, raw, scheme, "IdentityWindow", [],
                             (0.0, 8.0, nb_samples, 1.0), device=DEVICE if iq else HOST)


LEVEL_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, %r)
    import simulate as sim
    from sorvek_ctypes import Sorvek
    sv = Sorvek()
    print(sv.vector_instructions())
    rng = np.random.RandomState(5)
    out = {}
    positions = sim.linear_array(20)
    t_axis = np.arange(900) / sim.FS
    x = np.linspace(-3e-3, 3e-3, 5)
    laws = [[sim.C, a, 1e-7] for a in (-0.2, 0.1)]
    cases = [("NEAREST", "Boxcar", [1.2]), ("LINEAR", "Hanning", [1.0]),
             ("KEYS", "Tukey", [0.5, 0.8]), ("BSPLINE_3", "IdentityWindow", []),
             ("BSPLINE_4", "Selfridge2D", [3e-4, 2.5e-4]), ("BSPLINE_5", "Hamming", [1.5]),
             ("OMOMS_3", "Selfridge3D", [3e-4, 2.5e-4, 2e-4])]
    for nz in (37, 3):
        z = np.linspace(2e-3, 20e-3, nz)
        engine = sv.engine(positions, t_axis, x, [0.0, 1e-3], z)
        for iq in (False, True):
            for frames in (1, 3):
                raw = rng.standard_normal((frames, 2, 20, 900)).astype(np.float32)
                if iq:
                    raw = (raw + 1j * raw[..., ::-1]).astype(np.complex64)
                for scheme, window, args in cases:
                    image = np.zeros((frames, 5, 2, nz), raw.dtype)
                    sv.reconstruct(engine, raw, laws, "PlaneWave2D", scheme, window, args,
                                   (0.0, t_axis[-1], 800, sim.FS), image)
                    out["%%d-%%d-%%d-%%s" %% (nz, iq, frames, scheme)] = image
    np.savez(sys.argv[1], **out)
""") % HERE


LEVELS = ("portable", "sse2", "avx2", "avx512")


def _images_at_level(tmp_path, level, script=LEVEL_SCRIPT):
    path = str(tmp_path / ("%s.npz" % (level or "default")))
    env = dict(os.environ)
    env.pop("SORVEK_SIMD", None)
    if level:
        env["SORVEK_SIMD"] = level
    run = subprocess.run([sys.executable, "-c", script, path], env=env,
                         stdout=subprocess.PIPE, universal_newlines=True, check=True)
    return run.stdout.strip(), np.load(path)


def test_instruction_sets_give_the_same_images(tmp_path):
    widest, reference = _images_at_level(tmp_path, None)
    assert widest in LEVELS
    for level in LEVELS[:LEVELS.index(widest)]:
        name, images = _images_at_level(tmp_path, level)
        assert name == level
        for key in reference.files:
            ref = reference[key]
            np.testing.assert_allclose(images[key], ref, rtol=0,
                                       atol=2e-6 * np.abs(ref).max(), err_msg=key)


# One element at the origin; pixels straight below it and beside it at
# depths down to the smallest float, and above it.
TINY_X = [0.0, 1e-41, 6e-41, 1e-3]
TINY_Z = [1e-3, 1e-10, 1e-20, 1e-30, 1e-38, 1e-40, 1e-45, -1e-40]
TINY_WINDOWS = [("Selfridge2D", [3e-4, 2e-4]), ("Selfridge3D", [3e-4, 2e-4, 2.5e-4]),
                ("Boxcar", [1.5]), ("Hanning", [1.5]), ("Hamming", [1.5]),
                ("Tukey", [0.5, 1.5]), ("Boxcar", [0.0])]
TINY_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, %r)
    from sorvek_ctypes import Sorvek
    sv = Sorvek()
    print(sv.vector_instructions())
    x, z = %r, %r
    engine = sv.engine([[0.0, 0.0, 0.0]], np.arange(4.0), x, [0.0], z)
    out = {}
    for i, (window, args) in enumerate(%r):
        # a row of ones: each pixel's value is the element's weight
        image = np.zeros((1, len(x), 1, len(z)), np.float32)
        sv.reconstruct(engine, np.ones((1, 1, 1, 4), np.float32), [[1.0, 0.0, 0.0]],
                       "PlaneWave2D", "NEAREST", window, args, (0.0, 3.0, 4, 1.0), image)
        out[str(i)] = image[0, :, 0, :]
    np.savez(sys.argv[1], **out)
""") % (HERE, TINY_X, TINY_Z, TINY_WINDOWS)


def test_every_instruction_set_weighs_tiny_depths_as_the_values(sv, tmp_path):
    widest, _ = _images_at_level(tmp_path, None, TINY_SCRIPT)
    expected = [np.array([[sv.window_weight(window, args, (px, 0.0, pz), (0.0, 0.0, 0.0))
                           for pz in TINY_Z] for px in TINY_X], F32)
                for window, args in TINY_WINDOWS]
    for level in LEVELS[:LEVELS.index(widest) + 1]:
        name, images = _images_at_level(tmp_path, level, TINY_SCRIPT)
        assert name == level
        for i, (window, args) in enumerate(TINY_WINDOWS):
            image = images[str(i)]
            assert np.isfinite(image).all() and (image <= 1.0).all(), (level, window)
            # straight below the element, down to 1e-45
            assert (image[0, :-1] >= 1.0 - 2.0 ** -24).all(), (level, window)
            np.testing.assert_array_equal(image, expected[i], err_msg="%s %s" % (level, window))


def _widest_level():
    """The widest instruction set of this processor; None on other than x86."""
    info = open("/proc/cpuinfo").read()
    if "\nflags" not in info:
        return None
    flags = info.split("\nflags", 2)[1].split("\n")[0].split()
    if {"avx512f", "avx512vl", "avx512bw", "avx512dq"} <= set(flags):
        return "avx512"
    if {"avx2", "fma"} <= set(flags):
        return "avx2"
    return "sse2"


def test_widest_instruction_set_is_chosen(sv):
    expected = _widest_level()
    if expected is None:
        pytest.skip("not an x86 processor")
    if os.environ.get("SORVEK_SIMD"):
        pytest.skip("SORVEK_SIMD is set")
    assert sv.vector_instructions() == expected


def _functions_of(library):
    """Disassembled functions of a library: {demangled name: [instruction lines]}."""
    try:
        text = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", library],
                              stdout=subprocess.PIPE, universal_newlines=True,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("objdump is not available")
    functions, current = {}, None
    for line in text.splitlines():
        if line.endswith(">:") and "<" in line:
            current = line[line.index("<") + 1:-2]
            functions[current] = []
        elif current is not None and line.startswith(" ") and "\t" in line:
            functions[current].append(line.split("\t", 1)[1])
    return functions


def test_code_outside_the_kernels_runs_on_any_x86_64(sv):
    # the kernels of wider instruction sets are only called after the
    # processor has been checked; no other function may use those instructions
    functions = _functions_of(LIBSORVEK)
    wide = [name for name in functions if "simd_avx" in name or "kernelTableAvx" in name]
    assert any("simd_avx512" in name for name in wide)
    offenders = {}
    for name, lines in functions.items():
        if name in wide:
            continue
        bad = [l for l in lines if l.split()[0].startswith("v") or "%ymm" in l or "%zmm" in l]
        if bad:
            offenders[name] = bad[:3]
    assert not offenders


SETTINGS_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, %r)
    from sorvek_ctypes import Sorvek
    sv = Sorvek()
    counts = [sv.max_threads() for _ in range(3)]
    sv.set_num_threads(2)
    sv.set_num_threads(0)
    counts.append(sv.max_threads())
    levels = [sv.vector_instructions() for _ in range(3)]
    sv.parallel_job(4, 100)
    print(" ".join(map(str, counts + levels)))
""") % HERE

SETTINGS = ("SORVEK_NUM_THREADS", "OMP_NUM_THREADS", "SORVEK_SIMD")


def _settings(**env):
    """Thread count, instruction set and the library's lines on standard error
    of a process with these settings, after several calls that read them."""
    full = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    full.update(env)
    run = subprocess.run([sys.executable, "-c", SETTINGS_SCRIPT], env=full, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         universal_newlines=True)
    out = run.stdout.split()
    counts, levels = [int(n) for n in out[:4]], out[4:]
    assert len(set(counts)) == 1 and len(set(levels)) == 1, out
    said = [line for line in run.stderr.splitlines() if "sorvek" in line]
    return counts[0], levels[0], said


def _assert_said(said, expected, using):
    # exactly one line per setting not understood, naming it and its value
    assert len(said) == len(expected), said
    for line, (name, value) in zip(said, expected):
        assert line.startswith('sorvek: %s="%s" ' % (name, value)), line
        assert ("; using %s" % using) in line, line


AFFINITY = len(os.sched_getaffinity(0))


@pytest.mark.parametrize("env, count, said", [
    ({}, AFFINITY, []),
    ({"OMP_NUM_THREADS": "5,2"}, 5, []),
    ({"OMP_NUM_THREADS": " 5 , 2 "}, 5, []),
    ({"SORVEK_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, 3, []),
    ({"SORVEK_NUM_THREADS": " 3\t", "OMP_NUM_THREADS": "bogus"}, 3, []),
    ({"SORVEK_NUM_THREADS": "", "OMP_NUM_THREADS": "5"}, 5, []),
    ({"SORVEK_NUM_THREADS": "  "}, AFFINITY, []),
    ({"SORVEK_NUM_THREADS": "none"}, AFFINITY, [("SORVEK_NUM_THREADS", "none")]),
    ({"SORVEK_NUM_THREADS": "4abc"}, AFFINITY, [("SORVEK_NUM_THREADS", "4abc")]),
    ({"SORVEK_NUM_THREADS": "-3"}, AFFINITY, [("SORVEK_NUM_THREADS", "-3")]),
    ({"SORVEK_NUM_THREADS": "0", "OMP_NUM_THREADS": "5"}, 5, [("SORVEK_NUM_THREADS", "0")]),
    ({"SORVEK_NUM_THREADS": "2.5", "OMP_NUM_THREADS": "6,x"}, AFFINITY,
     [("SORVEK_NUM_THREADS", "2.5"), ("OMP_NUM_THREADS", "6,x")]),
    ({"OMP_NUM_THREADS": "abc"}, AFFINITY, [("OMP_NUM_THREADS", "abc")]),
    ({"OMP_NUM_THREADS": "5,"}, AFFINITY, [("OMP_NUM_THREADS", "5,")]),
    ({"SORVEK_NUM_THREADS": "5000"}, 1024, [("SORVEK_NUM_THREADS", "5000")]),
])
def test_thread_count_settings(env, count, said):
    got, _, lines = _settings(**env)
    assert got == count
    _assert_said(lines, said, "%d threads" % count)


@pytest.mark.parametrize("value, level", [
    ("portable", "portable"), ("Portable\t", "portable"), (" sse2 ", "sse2"), ("SSE2", "sse2"),
    ("AVX2", "avx2"), ("avx512", "avx512"), ("", None), ("avx", None), ("bogus", None),
    ("sse 2", None), ("AVX-512", None)])
def test_instruction_set_setting(value, level):
    # a set the processor lacks gives the widest it has, quietly; a value that
    # names no set gives it too, and is said
    widest = _widest_level() or "portable"
    expected = widest if level is None else min(level, widest, key=LEVELS.index)
    got, name, said = _settings(SORVEK_SIMD=value)
    assert name == expected
    _assert_said(said, [("SORVEK_SIMD", value)] if level is None and value else [], widest)


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"),
                    reason="rounding-mode constants of x86")
def test_threads_work_in_the_callers_rounding_mode(sv):
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    fe_tonearest, fe_upward = 0, 0x800
    positions = sim.linear_array(32)
    t_axis = np.arange(700) / sim.FS
    engine = sv.engine(positions, t_axis, np.linspace(-4e-3, 4e-3, 33), [0.0],
                       np.linspace(3e-3, 16e-3, 70))
    raw = np.random.RandomState(6).standard_normal((1, 2, 32, 700)).astype(F32)

    def image(threads):
        sv.set_num_threads(threads)
        out = np.zeros((1, 33, 1, 70), F32)
        sv.reconstruct(engine, raw, [[sim.C, -0.1, 0.0], [sim.C, 0.1, 0.0]], "PlaneWave2D",
                       "KEYS", "Hanning", [1.2], (0.0, t_axis[-1], 700, sim.FS), out)
        return out

    try:
        nearest = image(4)
        assert libm.fesetround(fe_upward) == 0
        upward = [image(1), image(4)]
    finally:
        libm.fesetround(fe_tonearest)
        sv.set_num_threads(0)
    assert not np.array_equal(upward[0], nearest)
    np.testing.assert_array_equal(upward[1], upward[0])


SCRATCH_SCRIPT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    sys.path.insert(0, %r)
    from sorvek_ctypes import Sorvek
    sv = Sorvek()
    sv.set_num_threads(400)
    start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # one row of 2^18 samples: one piece of work, whatever the thread count
    row = np.random.RandomState(0).standard_normal((1, 1, 1, 2 ** 18)).astype(np.float32)
    sv.prefilter(row, "BSPLINE_3")
    # one pixel and 2^15 elements: one block
    engine = sv.engine(np.zeros((2 ** 15, 3)), np.arange(4.0), [0.0], [0.0], [1.0])
    image = np.zeros((1, 1, 1, 1), np.float32)
    sv.reconstruct(engine, np.ones((1, 1, 2 ** 15, 4), np.float32), [[1.0, 0.0, 0.0]],
                   "PlaneWave2D", "LINEAR", "IdentityWindow", [], (0.0, 3.0, 4, 1.0), image)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
    print(grown // 1024)
""") % HERE


def test_scratch_memory_follows_the_work_not_the_thread_count():
    run = subprocess.run([sys.executable, "-c", SCRATCH_SCRIPT], stdout=subprocess.PIPE,
                         universal_newlines=True, timeout=300, check=True)
    # per-thread buffers for 400 threads would take about 800 MB and 1.8 GB
    assert int(run.stdout) < 300, run.stdout


FORK_SCRIPT = textwrap.dedent("""
    import os, sys
    import numpy as np
    sys.path.insert(0, %r)
    import simulate as sim
    from sorvek_ctypes import Sorvek
    sv = Sorvek()
    sv.set_num_threads(4)
    positions = sim.linear_array(32)
    t_axis = np.arange(600) / sim.FS
    engine = sv.engine(positions, t_axis, np.linspace(-4e-3, 4e-3, 40), [0.0],
                       np.linspace(3e-3, 15e-3, 64))
    raw = np.random.RandomState(0).standard_normal((1, 2, 32, 600)).astype(np.float32)

    def image():
        out = np.zeros((1, 40, 1, 64), np.float32)
        sv.reconstruct(engine, raw, [[sim.C, 0.0, 0.0], [sim.C, 0.1, 0.0]], "PlaneWave2D",
                       "LINEAR", "Hanning", [1.0], (0.0, t_axis[-1], 600, sim.FS), out)
        return out

    before = image()
    pid = os.fork()
    if pid == 0:
        # the child has none of the parent's threads: it must start its own
        os._exit(0 if np.array_equal(image(), before) else 1)
    _, status = os.waitpid(pid, 0)
    assert status == 0, status
    assert np.array_equal(image(), before)
    print("ok")
""") % HERE


def test_forked_child_runs_the_engine():
    run = subprocess.run([sys.executable, "-c", FORK_SCRIPT], stdout=subprocess.PIPE,
                         universal_newlines=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "ok"


def test_calls_from_several_threads_at_once(sv):
    # ctypes lets the calls run together: a call that finds the threads busy
    # works on its own thread, with the same result
    positions = sim.linear_array(32)
    t_axis = np.arange(700) / sim.FS
    engine = sv.engine(positions, t_axis, np.linspace(-4e-3, 4e-3, 33), [0.0],
                       np.linspace(3e-3, 16e-3, 70))
    rng = np.random.RandomState(2)
    data = [rng.standard_normal((2, 3, 32, 700)).astype(F32) for _ in range(4)]
    laws = [[sim.C, a, 0.0] for a in (-0.1, 0.0, 0.1)]

    def image(raw):
        out = np.zeros((2, 33, 1, 70), F32)
        sv.reconstruct(engine, raw, laws, "PlaneWave2D", "BSPLINE_3", "Tukey", [0.5, 1.2],
                       (0.0, t_axis[-1], 700, sim.FS), out)
        return out

    expected = [image(raw) for raw in data]
    results = [[] for _ in data]

    def worker(i):
        for _ in range(5):
            results[i].append(image(data[i]))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(data))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for want, got in zip(expected, results):
        assert len(got) == 5
        for image_ in got:
            np.testing.assert_array_equal(image_, want)


@pytest.mark.parametrize("slots, pieces, work_ns", [
    (1, 5, 0), (2, 2, 0), (2, 2, 20000), (2, 1000, 0), (3, 7, 5000), (8, 1000, 1000),
    (63, 64, 2000), (64, 64, 2000), (64, 3, 2000), (64, 5000, 0), (100, 100, 1000)])
def test_team_runs_every_piece_once_on_distinct_slots(sv, slots, pieces, work_ns):
    # the team is first grown by a large job: a small job then hands its work
    # to a few of many sleeping helpers and takes back what they did not take
    sv.parallel_job(64, 64, work_ns=1000)
    repeats = 30
    _, counts, faults = sv.parallel_job(slots, pieces, repeats, work_ns, check=True)
    assert faults == 0
    np.testing.assert_array_equal(counts, np.full(pieces, repeats))


def test_team_jobs_from_several_threads_at_once(sv):
    # a job that finds the team busy runs on its caller's thread alone
    results = [None] * 4

    def worker(i):
        results[i] = sv.parallel_job(8, 300, 200, 200 * (i % 2), check=True)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for _, counts, faults in results:
        assert faults == 0
        np.testing.assert_array_equal(counts, np.full(300, 200))


GUARD_SCRIPT = textwrap.dedent("""
    import ctypes, mmap, sys
    import numpy as np
    sys.path.insert(0, %r)
    from sorvek_ctypes import Sorvek, SCHEMES, HOST, DEVICE
    sv = Sorvek()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = mmap.PAGESIZE
    ns, ne, nt = 37, 3, 2

    def guarded(nbytes):
        # the array ends where a page that may not be touched begins, and
        # starts right after another one
        pages = -(-nbytes // page)
        region = mmap.mmap(-1, (pages + 2) * page)
        base = ctypes.addressof(ctypes.c_char.from_buffer(region))
        start = page + pages * page - nbytes
        for at in (base, base + (pages + 1) * page):
            assert libc.mprotect(at, page, 0) == 0
        return region, start

    for iq in (False, True):
        dtype = np.complex64 if iq else np.float32
        nbytes = nt * ne * ns * np.dtype(dtype).itemsize
        region, start = guarded(nbytes)
        raw = np.frombuffer(region, dtype=dtype, count=nt * ne * ns,
                            offset=start).reshape(1, nt, ne, ns)
        raw[...] = 1.0
        # pixels on the z axis whose delays cover the row and go past both ends
        z = np.arange(-2.0, 41.0, 0.25) / 2
        for device in (HOST, DEVICE):
            engine = sv.engine([[0, 0, 0], [0.5, 0, 0], [-0.5, 0, 0]], np.arange(ns), [0.0],
                               [0.0], z, device=device)
            for scheme in SCHEMES:
                for nb in (ns, 20, 2):
                    image = np.zeros((1, 1, 1, z.size), dtype)
                    sv.reconstruct(engine, raw, [[1.0, 0.0, 0.0], [1.0, 0.0, -1.0]],
                                   "PlaneWave2D", scheme, "IdentityWindow", [],
                                   (0.0, ns - 1.0, nb, 1.0), image)
                    assert np.isfinite(image).all()
    print("ok")
""") % HERE


def test_reads_stay_inside_the_channel_data():
    run = subprocess.run([sys.executable, "-c", GUARD_SCRIPT], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "ok"


@pytest.mark.parametrize("scheme", sorted(set(SCHEMES) - set(SPLINES)))
def test_samples_beyond_nb_samples_are_never_read(sv, scheme):
    # nearest, linear and Keys mirror at nb_samples: what follows may be anything
    positions = sim.linear_array(8)
    ns, nb = 300, 200
    t_axis = np.arange(ns) / sim.FS
    raw = np.random.RandomState(4).standard_normal((1, 2, 8, ns)).astype(F32)
    raw[..., nb:] = np.nan
    engine = sv.engine(positions, t_axis, [0.0, 1e-3], [0.0], np.linspace(0.5e-3, 6e-3, 50))
    image = np.zeros((1, 2, 1, 50), F32)
    sv.reconstruct(engine, raw, [[sim.C, 0.0, 0.0], [sim.C, -0.2, 0.0]], "PlaneWave2D",
                   scheme, "IdentityWindow", [], (0.0, t_axis[-1], nb, sim.FS), image)
    assert np.isfinite(image).all() and np.count_nonzero(image) > 20
