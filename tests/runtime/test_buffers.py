"""Typed buffer views: conversion, the format reader, acquisition counts and
view objects, driven through the test-only module tests._native._buffers."""
import array
import pickle
import sys

import numpy as np
import pytest

from support import GENERATED, native_entries, run_python

B = pytest.importorskip("tests._native._buffers")

TYPED = "tests._native._buffers.memoryview"
VIEW_OBJECT = "tests._native._buffers._memoryviewslice"
MISMATCH = "Buffer dtype mismatch, expected {} but got {}"
REQUEST_ENTRIES = [
    ("tests._native._buffers.memoryview_from_object", GENERATED, 61),
    ("tests._native._buffers.memoryview.__cinit__", GENERATED, 66),
]


def fails(obj, rank, record, exc=ValueError):
    """The exception of a refused conversion, after checking that the
    argument's buffer is no longer held."""
    before = sys.getrefcount(obj)
    with pytest.raises(exc) as info:
        B.acquire(obj, rank, record)
    if isinstance(obj, B.Exporter):
        assert obj.exports == 0
    assert sys.getrefcount(obj) == before
    return info.value


def float4(shape=(2, 3, 4, 5), dtype=np.float32):
    return np.zeros(shape, dtype)


# ---------------------------------------------------------------- format reader

ACCEPTED = [
    (fmt, "float") for fmt in
    [b"f", b"@f", b"=f", b"<f", b"^f", b"1f", b" \r\nf ", b"T{f}", b"T{f:x:}", b"f:name:",
     b"()f", b"( )f", b"(\t\n)f", b"fxx", b"T{}f", b"f()", b"=^@f"]
] + [
    (fmt, "float complex") for fmt in
    [b"Zf", b"=Zf", b"<Zf", b"^Zf", b"@Zf", b"1Zf", b"T{Zf}", b"Zf:re:", b"()Zf", b"T{Zf:value:}"]
] + [(fmt, "_PlaneWave2D") for fmt in [b"O", b"=O", b"1O", b"<O", b" O "]]


@pytest.mark.parametrize("fmt,record", ACCEPTED)
def test_format_accepted(fmt, record):
    assert B.check_format(fmt, record) is None


REFUSED = [
    # another item
    (b"d", "float", MISMATCH.format("'float'", "'double'")),
    (b"Zf", "float", MISMATCH.format("'float'", "'complex float'")),
    (b"i", "float", MISMATCH.format("'float'", "'int'")),
    (b"f", "float complex", MISMATCH.format("'float complex'", "'float'")),
    (b"Zd", "float complex", MISMATCH.format("'float complex'", "'complex double'")),
    (b"O", "float complex", MISMATCH.format("'float complex'", "Python object")),
    (b"d", "_PlaneWave2D", MISMATCH.format("'_PlaneWave2D'", "'double'")),
    (b"q", "_PlaneWave2D", MISMATCH.format("'_PlaneWave2D'", "'long long'")),
    (b"5s", "float", MISMATCH.format("'float'", "a string")),
    (None, "float", MISMATCH.format("'float'", "'unsigned char'")),
    # no item
    (b"", "float", MISMATCH.format("'float'", "end")),
    (b"= @ ", "float complex", MISMATCH.format("'float complex'", "end")),
    (b"0T{f}", "float", MISMATCH.format("'float'", "end")),
    # more than one item
    (b"2f", "float", MISMATCH.format("end", "'float'")),
    (b"ff", "float", MISMATCH.format("end", "'float'")),
    (b"fd", "float", MISMATCH.format("end", "'double'")),
    (b"T{f:a:i:b:d:c:}", "float", MISMATCH.format("end", "'int'")),
    (b"2T{f}", "float", MISMATCH.format("end", "'float'")),
    (b"2Zf", "float complex", MISMATCH.format("end", "'complex float'")),
    (b"0Zf", "float complex", MISMATCH.format("end", "'complex float'")),
    (b"ZfZf", "float complex", MISMATCH.format("end", "'complex float'")),
    (b"ZfZdZf", "float complex", MISMATCH.format("end", "'complex double'")),
    (b"T{Zf:a:d:b:}", "float complex", MISMATCH.format("end", "'double'")),
    (b"2O", "_PlaneWave2D", MISMATCH.format("end", "Python object")),
    # pad bytes before the item (aligned under '@' only)
    (b"xf", "float", "Buffer dtype mismatch; next field is at offset 4 but 0 expected"),
    (b"^xf", "float", "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    (b"xZf", "float complex", "Buffer dtype mismatch; next field is at offset 4 but 0 expected"),
    (b"=xZf", "float complex", "Buffer dtype mismatch; next field is at offset 1 but 0 expected"),
    (b"xO", "_PlaneWave2D", "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    (b"3T{x}^f", "float", "Buffer dtype mismatch; next field is at offset 3 but 0 expected"),
    (b"xd", "float", MISMATCH.format("'float'", "'double'")),
    # byte order, unknown characters
    (b">f", "float", "Big-endian buffer not supported on little-endian compiler"),
    (b"f!", "float", "Big-endian buffer not supported on little-endian compiler"),
    (b"e", "float", "Does not understand character buffer dtype format string ('e')"),
    (b"P", "_PlaneWave2D", "Does not understand character buffer dtype format string ('P')"),
    (b"\tf", "float", "Does not understand character buffer dtype format string ('\t')"),
    (b"de", "float", "Does not understand character buffer dtype format string ('e')"),
    (b"f}", "float", "Does not understand character buffer dtype format string ('}')"),
    (b"Zq", "float complex", "Unexpected format string character: 'Z'"),
    (b"Z", "float complex", "Unexpected format string character: 'Z'"),
    (b"=g", "float", "Python does not define a standard format string size for long double ('g').."),
    (b"<Zg", "float complex",
     "Python does not define a standard format string size for long double ('g').."),
    # structs and item arrays
    (b"Tf", "float", "Buffer acquisition: Expected '{' after 'T'"),
    (b"T", "float", "Buffer acquisition: Expected '{' after 'T'"),
    (b"(2)f", "float", "Expected 0 dimension(s), got 1"),
    (b"( 1)O", "_PlaneWave2D", "Expected 0 dimension(s), got 1"),
    (b"(2,3)Zf", "float complex", "Expected 0 dimension(s), got 2"),
    (b"2(1)Zf", "float complex", "Cannot handle repeated arrays in format string"),
    (b"2()f", "float", "Cannot handle repeated arrays in format string"),
    (b"(2 3)f", "float", "Expected a comma in format string, got '3'"),
    (b"(2", "float", "Expected a comma in format string, got '\x00'"),
    (b"(", "float", "Unexpected end of format string, expected ')'"),
    (b"( \t", "float", "Unexpected end of format string, expected ')'"),
    (b"(,)f", "float", "Does not understand character buffer dtype format string (',')"),
    # malformed text
    (b"f:name", "float", "Unexpected end of format string, expected ':'"),
    (b":", "float", "Unexpected end of format string, expected ':'"),
    (b"T{f", "float", "Unexpected end of format string, expected '}'"),
    (b"99999999999f", "float", "Number too large in buffer dtype format string"),
]


@pytest.mark.parametrize("fmt,record,message", REFUSED)
def test_format_refused(fmt, record, message):
    with pytest.raises(ValueError) as info:
        B.check_format(fmt, record)
    assert str(info.value) == message


def test_format_reader_deep_nesting_is_refused():
    with pytest.raises(ValueError):
        B.check_format(b"T{" * 100 + b"f" + b"}" * 100, "float")
    assert B.check_format(b"T{" * 10 + b"f" + b"}" * 10, "float") is None


# ----------------------------------------------------------------- conversion

@pytest.mark.parametrize("obj,rank,record", [
    (float4(), 4, "float"),
    (np.zeros((1, 2, 3, 4), np.complex64), 4, "float complex"),
    (np.array([object(), None], dtype=object), 1, "_PlaneWave2D"),
    (np.zeros(0, dtype=object), 1, "_PlaneWave2D"),
    (float4((0, 5, 5, 5)), 4, "float"),
    (float4((1, 1, 0, 5)), 4, "float"),
])
def test_convert_accepts(obj, rank, record):
    held = B.acquire(obj, rank, record)
    info = held.info()
    assert info["owner_type"] == TYPED
    assert info["owner"].base is obj
    assert info["data"] == obj.ctypes.data
    pad = (0,) * (8 - rank)
    assert info["shape"] == obj.shape + pad
    assert info["strides"] == memoryview(obj).strides + pad
    assert info["suboffsets"] == (-1,) * rank + pad
    assert B.count(info["owner"]) == 1


def test_none_gives_the_none_view():
    held = B.acquire(None, 4, "float")
    info = held.info()
    assert info["owner"] is None and info["data"] == 0
    assert info["shape"] == info["strides"] == info["suboffsets"] == (0,) * 8
    assert held.view_object() is None
    held.release()
    held.release()
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis 3\)$"):
        B.acquire(None, 4, "float").first_element()


@pytest.mark.parametrize("obj,rank,record,message", [
    (float4(dtype=np.float64), 4, "float", MISMATCH.format("'float'", "'double'")),
    (float4(dtype=np.complex64), 4, "float", MISMATCH.format("'float'", "'complex float'")),
    (float4(dtype=np.float32), 4, "float complex", MISMATCH.format("'float complex'", "'float'")),
    (float4(dtype=np.complex128), 4, "float complex",
     MISMATCH.format("'float complex'", "'complex double'")),
    (float4(dtype=np.int32), 4, "float", MISMATCH.format("'float'", "'int'")),
    (float4(dtype=np.float16), 4, "float",
     "Does not understand character buffer dtype format string ('e')"),
    (float4(dtype=">f4"), 4, "float", "Big-endian buffer not supported on little-endian compiler"),
    (float4((2, 3, 4)), 4, "float", "Buffer has wrong number of dimensions (expected 4, got 3)"),
    (float4((2, 3, 4), np.float64), 4, "float",
     "Buffer has wrong number of dimensions (expected 4, got 3)"),
    (np.zeros(3), 1, "_PlaneWave2D", MISMATCH.format("'_PlaneWave2D'", "'double'")),
    (np.zeros((2, 2), object), 1, "_PlaneWave2D",
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(4, [("a", "f4"), ("b", "f4")]), 1, "float", MISMATCH.format("end", "'float'")),
])
def test_convert_refuses_numpy_arrays(obj, rank, record, message):
    exc = fails(obj, rank, record)
    assert str(exc) == message
    assert native_entries(exc) == []


def readonly_array():
    a = float4()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("make,rank,record,exc", [
    (readonly_array, 4, "float", (ValueError, BufferError)),
    (lambda: float4((2, 3, 4, 10))[..., ::2], 4, "float", ValueError),
    (lambda: float4().transpose(1, 0, 2, 3), 4, "float", ValueError),
    (lambda: [1, 2], 1, "_PlaneWave2D", TypeError),
    (lambda: B.Exporter((1, 2, 3, 4), readonly=True), 4, "float", BufferError),
])
def test_refused_requests_pass_the_exporters_exception(make, rank, record, exc):
    obj = make()
    error = fails(obj, rank, record, exc)
    assert not str(error).startswith("Buffer ")
    assert native_entries(error) == REQUEST_ENTRIES


def test_refused_request_message_is_the_exporters_own():
    obj = B.Exporter((1, 2, 3, 4), readonly=True)
    assert str(fails(obj, 4, "float", BufferError)) == "test exporter is read-only"


# Buffers that NumPy never hands out, through the test exporter.
LAYOUTS = [
    # (exporter arguments, rank, record, message or None when accepted)
    (dict(shape=(1, 2, 3, 4), itemsize=8), 4, "float",
     "Item size of buffer (8 bytes) does not match size of 'float' (4 bytes)"),
    (dict(shape=(1, 2, 3, 4), itemsize=1), 4, "float",
     "Item size of buffer (1 byte) does not match size of 'float' (4 bytes)"),
    (dict(shape=(1, 2, 3, 4), format=b"Zf", itemsize=16), 4, "float complex",
     "Item size of buffer (16 bytes) does not match size of 'float complex' (8 bytes)"),
    (dict(shape=(1, 2, 3, 4), format=b"fxxxx", itemsize=8), 4, "float",
     "Item size of buffer (8 bytes) does not match size of 'float' (4 bytes)"),
    (dict(shape=(2, 3, 4, 2), format=b"Zf", itemsize=8, strides=(192, 64, 16, 16)), 4,
     "float complex", "Buffer and memoryview are not contiguous in the same dimension."),
    (dict(shape=(2, 3, 4, 1), format=b"Zf", itemsize=8, strides=(96, 32, 8, 16)), 4,
     "float complex", None),
    (dict(shape=(1, 1, 1, 5), format=b"Zf", itemsize=8, strides=(0, 0, 0, 8)), 4,
     "float complex", None),
    (dict(shape=(2, 1, 1, 5), format=b"Zf", itemsize=8, strides=(0, 0, 0, 8)), 4,
     "float complex", "Buffer and memoryview are not contiguous in the same dimension."),
    (dict(shape=(2, 3, 4, 5), format=b"Zf", itemsize=8, strides=(480, 40, 120, 8)), 4,
     "float complex", "Buffer not C contiguous."),
    (dict(shape=(2, 3, 4, 5), strides=(-240, 80, 20, 4)), 4, "float",
     "Buffer not C contiguous."),
    (dict(shape=(2, 0, 3, 5), strides=(60, 60, 20, 4)), 4, "float", "Buffer not C contiguous."),
    (dict(shape=(2, 0, 3, 5), strides=(0, 60, 20, 4)), 4, "float",
     "Buffer and memoryview are not contiguous in the same dimension."),
    (dict(shape=(3,), format=b"O", itemsize=8, strides=(16,)), 1, "_PlaneWave2D",
     "Buffer and memoryview are not contiguous in the same dimension."),
    (dict(shape=(2, 3, 4, 5), strides=(240, 80, 20, 4), suboffsets=(-1, -1, 0, -1)), 4, "float",
     "Buffer not compatible with direct access in dimension 2."),
    (dict(shape=(1, 3, 4, 5), strides=(60, 80, 20, 4), suboffsets=(0, -1, -1, -1)), 4, "float",
     "Buffer not compatible with direct access in dimension 0."),
    (dict(shape=(1, 2, 3, 4), suboffsets=(-1, -1, -1, -1)), 4, "float",
     "Buffer exposes suboffsets but no strides"),
    (dict(shape=(2, 3, 4, 5), strides=(240, 80, 20, 4), suboffsets=(-1, -1, -1, -1)), 4, "float",
     None),
    (dict(shape=(2, 3, 4, 5)), 4, "float", None),
    (dict(shape=(1, 2, 3, 4), format=None), 4, "float",
     MISMATCH.format("'float'", "'unsigned char'")),
    (dict(shape=(1, 2, 3, 4), format=b""), 4, "float", MISMATCH.format("'float'", "end")),
]


@pytest.mark.parametrize("kwargs,rank,record,message", LAYOUTS)
def test_convert_layout_rules(kwargs, rank, record, message):
    exporter = B.Exporter(**kwargs)
    if message is not None:
        assert str(fails(exporter, rank, record)) == message
        return
    held = B.acquire(exporter, rank, record)
    info = held.info()
    assert exporter.exports == 1
    assert info["data"] == exporter.address
    shape, itemsize = kwargs["shape"], kwargs.get("itemsize", 4)
    # strides the exporter leaves out are the C-order ones of the true extents
    strides = kwargs.get("strides") or tuple(
        int(np.prod(shape[i + 1:])) * itemsize for i in range(rank))
    assert info["strides"][:rank] == tuple(strides)
    del info
    held.release()
    assert exporter.exports == 0


def test_exporter_without_extents_gives_one_axis():
    exporter = B.Exporter((3,), format=b"O", itemsize=8, no_shape=True, nbytes=24)
    info = B.acquire(exporter, 1, "_PlaneWave2D").info()
    assert info["shape"][:1] == (3,) and info["strides"][:1] == (8,)


def test_exporter_refuses_a_length_past_ssize_t():
    with pytest.raises(OverflowError):
        B.Exporter((2 ** 20, 2 ** 20, 2 ** 20, 5))


def test_later_failures_drop_the_typed_view_at_once():
    exporter = B.Exporter((2, 3, 4, 5), strides=(240, 80, 20, 8))
    fails(exporter, 4, "float")
    assert exporter.exports == 0


# ------------------------------------------------------------- taking over

def test_view_object_is_taken_over_without_a_new_request():
    exporter = B.Exporter((1, 2, 3, 4))
    first = B.acquire(exporter, 4, "float")
    vo = first.view_object()
    again = B.acquire(vo, 4, "float")
    assert again.info()["owner"] is vo
    assert exporter.exports == 1
    assert B.count(vo) == 1
    again.release()
    assert B.count(vo) == 0
    again = B.acquire(vo, 4, "float")
    first.release()
    del vo
    assert exporter.exports == 1  # held through the taken-over view object
    again.release()
    assert exporter.exports == 0


def test_typed_view_of_the_module_is_taken_over():
    a = float4()
    held = B.acquire(a, 4, "float")
    owner = held.info()["owner"]
    again = B.acquire(owner, 4, "float")
    assert again.info()["owner"] is owner
    assert B.count(owner) == 2
    # the rank and layout checks still apply
    assert str(fails(owner, 1, "float")) == (
        "Buffer has wrong number of dimensions (expected 1, got 4)")


def test_taken_over_view_keeps_no_extra_reference():
    a = float4()
    held = B.acquire(a, 4, "float")
    vo = held.view_object()
    refs = sys.getrefcount(vo)
    again = B.acquire(vo, 4, "float")
    assert sys.getrefcount(vo) == refs + 1  # the reference shared by its acquisitions
    again.release()
    assert sys.getrefcount(vo) == refs


@pytest.mark.parametrize("rank,record,message", [
    (1, "_PlaneWave2D", "Buffer has wrong number of dimensions (expected 1, got 4)"),
    (4, "float complex", MISMATCH.format("'float complex'", "'float'")),
])
def test_view_object_of_other_item_type_is_an_ordinary_exporter(rank, record, message):
    vo = B.acquire(float4(), 4, "float").view_object()
    assert str(fails(vo, rank, record)) == message


def test_view_object_of_another_module_is_an_ordinary_exporter():
    exporter = B.Exporter((1, 2, 3, 4))
    other = B.acquire(exporter, 4, "float", 1).view_object()
    held = B.acquire(other, 4, "float")
    owner = held.info()["owner"]
    assert owner is not other and type(owner).__name__ == "memoryview"
    assert type(owner) is B.types(0)[0]
    assert owner.base is other
    assert exporter.exports == 1


# ----------------------------------------------------- acquisitions and lifetime

def test_acquisition_counts():
    exporter = B.Exporter((2, 3, 4, 5))
    held = B.acquire(exporter, 4, "float")
    owner = held.info()["owner"]
    first, second = held.view_object(), held.view_object()
    assert B.count(owner) == 3
    held.release()
    held.release()  # the view is unset after its release: nothing more happens
    assert B.count(owner) == 2
    del first
    assert B.count(owner) == 1
    del owner, second
    assert exporter.exports == 0


def test_release_of_the_last_acquisition_gives_the_buffer_back():
    exporter = B.Exporter((2, 3, 4, 5))
    held = B.acquire(exporter, 4, "float")
    vo = held.view_object()
    held.release()
    assert exporter.exports == 1
    del vo
    assert exporter.exports == 0


def test_asarray_over_a_view_object_shares_memory_and_keeps_the_buffer():
    a = np.arange(120, dtype=np.float32).reshape(2, 3, 4, 5)
    refs = sys.getrefcount(a)
    held = B.acquire(a, 4, "float")
    result = np.asarray(held.view_object())
    held.release()
    assert result is not a and result.dtype == np.float32 and result.shape == a.shape
    assert np.shares_memory(result, a) and result.flags.writeable
    result[1, 2, 3, 4] = -7
    assert a[1, 2, 3, 4] == -7
    assert sys.getrefcount(a) > refs
    del result
    assert sys.getrefcount(a) == refs


def test_asarray_of_complex_view_object():
    c = np.zeros((1, 2, 3, 4), np.complex64)
    held = B.acquire(c, 4, "float complex")
    out = np.asarray(held.view_object())
    assert out.dtype == np.complex64 and np.shares_memory(out, c)


def test_array_array_is_resizable_again_after_release():
    buf = array.array("f", [0.0] * 4)
    held = B.acquire(buf, 1, "float")
    vo = held.view_object()
    with pytest.raises(BufferError):
        buf.append(1.0)
    held.release()
    with pytest.raises(BufferError):
        buf.append(1.0)
    del vo
    buf.append(1.0)
    with pytest.raises(ValueError):
        B.acquire(buf, 1, "_PlaneWave2D")
    buf.append(2.0)


def test_release_below_zero_stops_the_process():
    proc = run_python(
        "import numpy as np\n"
        "from tests._native import _buffers as B\n"
        "B.acquire(np.zeros((1, 1, 1, 1), np.float32), 4, 'float').over_release()\n",
        check=False)
    assert proc.returncode != 0
    assert "Acquisition count is 0 (line " in proc.stderr


# ------------------------------------------------------------ view objects

def test_view_object_classes_are_the_modules_own():
    typed, derived = B.types(0)
    assert typed.__module__ == derived.__module__ == "tests._native._buffers"
    assert (typed.__name__, derived.__name__) == ("memoryview", "_memoryviewslice")
    assert issubclass(derived, typed) and typed is not memoryview
    assert B.types(1)[0].__module__ == "tests._native._buffers_other"
    assert not hasattr(B, "memoryview") and not hasattr(B, "_memoryviewslice")
    vo = B.acquire(float4(), 4, "float").view_object()
    assert type(vo) is derived and repr(type(vo)) == "<class '%s'>" % VIEW_OBJECT


def test_view_object_describes_the_view():
    a = float4()
    vo = B.acquire(a, 4, "float").view_object()
    assert vo.size == 120 and len(vo) == 2
    assert vo.shape == a.shape and vo.strides == a.strides
    assert vo.ndim == 4 and vo.itemsize == 4 and vo.base is a
    assert repr(vo) == "<MemoryView of 'ndarray' at 0x%x>" % id(vo)
    assert str(vo) == "<MemoryView of 'ndarray' object>"
    m = memoryview(vo)
    assert (m.format, m.shape, m.strides, m.readonly) == ("f", a.shape, a.strides, False)


def test_view_object_with_fewer_axes_than_converted():
    d = np.array([1, 2, 3, 4, 5], dtype=object)
    vo = B.acquire(d, 1, "_PlaneWave2D").view_object(record="_PlaneWave2D")
    assert vo.size == 5 and vo[4] == 5 and vo[-5] == 1


def test_float_items():
    a = float4((1, 1, 2, 2))
    vo = B.acquire(a, 4, "float").view_object()
    vo[0, 0, 1, 1] = 1.5
    vo[0, 0, 0, 1] = 0.1
    assert a[0, 0, 1, 1] == 1.5 and a[0, 0, 0, 1] == np.float32(0.1)
    assert vo[0, 0, -1, -1] == 1.5 and type(vo[0, 0, 0, 0]) is float
    with pytest.raises(TypeError):
        vo[0, 0, 0, 0] = "x"
    assert a[0, 0, 0, 0] == 0


def test_complex_items():
    c = np.zeros((1, 1, 1, 2), np.complex64)
    vo = B.acquire(c, 4, "float complex").view_object()
    vo[0, 0, 0, 1] = 1 + 2j
    vo[0, 0, 0, 0] = 1.5
    assert c[0, 0, 0, 1] == 1 + 2j and c[0, 0, 0, 0] == 1.5
    assert vo[0, 0, 0, 1] == 1 + 2j and type(vo[0, 0, 0, 1]) is complex
    with pytest.raises(TypeError):
        vo[0, 0, 0, 0] = "x"
    assert c[0, 0, 0, 0] == 1.5


def test_object_items():
    first, second = object(), object()
    d = np.array([first, None], dtype=object)
    vo = B.acquire(d, 1, "_PlaneWave2D").view_object(record="_PlaneWave2D")
    assert vo[0] is first
    refs = sys.getrefcount(first)
    vo[0] = second
    assert d[0] is second and sys.getrefcount(first) == refs - 1


@pytest.mark.parametrize("key,exc,message", [
    ((0, 0, 0, 5), IndexError, r"^Out of bounds on buffer access \(axis 3\)$"),
    ((2, 0, 4, 0), IndexError, r"^Out of bounds on buffer access \(axis 2\)$"),
    ((-3, 0, 0, 0), IndexError, r"^Out of bounds on buffer access \(axis 0\)$"),
    ((0, 0, 0), TypeError, "expected 4 indices"),
    (0, TypeError, "expected 4 indices"),
    ((0, 0, 0, "a"), TypeError, "indices must be integers"),
])
def test_bad_item_indices(key, exc, message):
    vo = B.acquire(float4(), 4, "float").view_object()
    with pytest.raises(exc, match=message):
        vo[key]
    with pytest.raises(exc, match=message):
        vo[key] = 1.0


def test_view_objects_refuse_pickling():
    vo = B.acquire(float4(), 4, "float").view_object()
    for obj in (vo, B.acquire(float4(), 4, "float").info()["owner"]):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            pickle.dumps(obj)


def test_view_object_of_a_foreign_owner_holds_its_export():
    exporter = B.Exporter((1, 2, 3, 4))
    held = B.acquire(exporter, 4, "float", 1)
    foreign_owner = held.info()["owner"]
    vo = held.view_object(module=0)
    assert type(vo) is B.types(0)[1] and vo.base is foreign_owner
    assert B.count(foreign_owner) == 1  # another module's count is left alone
    held.release()
    del foreign_owner
    assert exporter.exports == 1
    np.asarray(vo)[0, 1, 2, 3] = 2.5
    assert vo[0, 1, 2, 3] == 2.5
    del vo
    assert exporter.exports == 0


# ------------------------------------------------- checks of compiled callers

def test_unset_view_is_refused():
    with pytest.raises(UnboundLocalError,
                       match="^local variable 'rf_image' referenced before assignment$"):
        B.check_unset("rf_image")
    held = B.acquire(float4(), 4, "float")
    held.release()
    with pytest.raises(UnboundLocalError, match="'raw_data'"):
        held.check("float", "raw_data")


@pytest.mark.parametrize("module", [0, 1])
def test_item_type_checks(module):
    # module 1 reads the format of a typed view made by module 0
    real = B.acquire(float4(), 4, "float")
    cplx = B.acquire(float4(dtype=np.complex64), 4, "float complex")
    assert real.matches("float", module) and not real.matches("float complex", module)
    assert cplx.matches("float complex", module) and not cplx.matches("float", module)
    assert B.acquire(None, 4, "float").matches("float complex", module)
    real.check("float", "raw_data", module)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'float complex' but got "):
        real.check("float complex", "raw_data", module)


def test_first_element():
    a = float4()
    assert B.acquire(a, 4, "float").first_element() == a.ctypes.data


@pytest.mark.parametrize("shape,axis", [((0, 3, 4, 5), 0), ((1, 0, 3, 4), 1), ((1, 1, 0, 0), 3)])
def test_first_element_of_empty_arrays(shape, axis):
    held = B.acquire(float4(shape), 4, "float")
    with pytest.raises(IndexError, match=r"^Out of bounds on buffer access \(axis %d\)$" % axis):
        held.first_element()
