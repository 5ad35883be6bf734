/*
 * Converts Python objects to C integers and sizes with range checks, and reads device-array
 * attributes: shape entries, the address under ptr and the element size. integer_of is the shared
 * first step and turns any object with an int slot into an int. bounded_from_object then
 * range-checks the result, and size_from_object refuses negatives before its unsigned read. Each
 * function signals failure by returning -1 or null with a Python exception set.
 */
#include "kavri/runtime/gpu.h"

#include <climits>

#include "kavri/runtime/ref.h"

namespace kavri {

namespace {

// Gives the sign of an int as negative, zero or positive; v must already be an int, which
// size_from_object ensures through integer_of.
int long_sign(PyObject* v) {
#if PY_VERSION_HEX >= 0x030E0000
    int sign = 0;
    PyLong_GetSign(v, &sign);
    return sign;
#else
    return _PyLong_Sign(v);
#endif
}

// `o` as a long long within [lo, hi]; OverflowError `message` outside it.
int bounded_from_object(PyObject* o, long long lo, long long hi, const char* message,
                        long long* out) {
    Ref value(integer_of(o));
    if (!value) return -1;
    const long long v = PyLong_AsLongLong(value.get());
    // -1 is also a valid value, so only a pending error marks failure; an int beyond the long long
    // range raises the interpreter's own OverflowError, not `message`.
    if (v == -1 && PyErr_Occurred()) return -1;
    // Example: char_from_object(200) gets v = 200 > 127 and raises "value too large to convert to
    // char"; -200 gets the same message.
    if (v < lo || v > hi) {
        PyErr_SetString(PyExc_OverflowError, message);
        return -1;
    }
    *out = v;
    return 0;
}

}  // namespace

// Returns a new reference to seq[index]. Exact lists and tuples longer than index are read
// directly and other types use their item slot. Anything else, including a list or tuple that is
// too short, goes through the generic item lookup with an int key, which raises the container's
// own error.
PyObject* item_at(PyObject* seq, Py_ssize_t index) {
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        if (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) > index) {
            PyObject* item = PyList_GET_ITEM(seq, index);
            Py_INCREF(item);
            return item;
        }
        if (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) > index) {
            PyObject* item = PyTuple_GET_ITEM(seq, index);
            Py_INCREF(item);
            return item;
        }
    } else {
        PySequenceMethods* sq = Py_TYPE(seq)->tp_as_sequence;
        if (sq && sq->sq_item) return sq->sq_item(seq, index);
    }
    Ref key(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return PyObject_GetItem(seq, key.get());
}

// Returns a new reference to an int: ints pass through, and other objects go through their type's
// int slot, so a float such as 3.7 becomes 3.
PyObject* integer_of(PyObject* o) {
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref r(nb->nb_int(o));
    if (!r) {
        // A slot that returned null without an error still yields a TypeError, so callers can rely
        // on an exception being set.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    if (PyLong_CheckExact(r.get())) return r.release();
    if (!PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(r.get())->tp_name);
        return nullptr;
    }
    // An int subclass from the slot is kept but warned about; the warning fails the call only when
    // warnings are raised as errors.
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be removed "
                         "in a future version of Python.",
                         Py_TYPE(r.get())->tp_name) < 0) {
        return nullptr;
    }
    return r.release();
}

int int_from_object(PyObject* o, int* out) {
    long long v;
    // Example: 2**31 exceeds INT_MAX and raises "value too large to convert to int".
    if (bounded_from_object(o, INT_MIN, INT_MAX, "value too large to convert to int", &v) < 0) {
        return -1;
    }
    *out = static_cast<int>(v);
    return 0;
}

int char_from_object(PyObject* o, char* out) {
    long long v;
    if (bounded_from_object(o, SCHAR_MIN, SCHAR_MAX, "value too large to convert to char", &v) <
        0) {
        return -1;
    }
    *out = static_cast<char>(v);
    return 0;
}

// Reads a non-negative integer up to the unsigned 64-bit maximum; `c_type` only names the target
// in the negative-value message.
int size_from_object(PyObject* o, std::uint64_t* out, const char* c_type) {
    Ref value(integer_of(o));
    if (!value) return -1;
    // The sign is tested before the magnitude.
    if (long_sign(value.get()) < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", c_type);
        return -1;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    // Values above 2**64 - 1 raise the interpreter's OverflowError here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

// Returns a new reference to array.shape[index], through item_at so that tuple shapes are read
// directly.
PyObject* shape_item(PyObject* array, Py_ssize_t index) {
    Ref shape(PyObject_GetAttrString(array, "shape"));
    if (!shape) return nullptr;
    return item_at(shape.get(), index);
}

// A negative ptr is refused with an OverflowError by size_from_object.
int device_address(PyObject* array, std::uint64_t* out) {
    Ref ptr(PyObject_GetAttrString(array, "ptr"));
    if (!ptr) return -1;
    return size_from_object(ptr.get(), out);
}

// Passes the array's dtype attribute to numpy.dtype and compares its itemsize with the one
// required. An array with no dtype attribute passes unchecked, and any other lookup error
// propagates.
int check_gpu_itemsize(PyObject* numpy, PyObject* array, const char* name, Py_ssize_t itemsize) {
    Ref dtype(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    Ref dtype_class(PyObject_GetAttrString(numpy, "dtype"));
    Ref descr(dtype_class ? PyObject_CallFunctionObjArgs(dtype_class.get(), dtype.get(), nullptr)
                          : nullptr);
    Ref size(descr ? PyObject_GetAttrString(descr.get(), "itemsize") : nullptr);
    // Each failed step leaves a null, so given becomes -1 with the error still pending and the
    // next test returns it.
    const Py_ssize_t given = size ? PyLong_AsSsize_t(size.get()) : -1;
    if (given == -1 && PyErr_Occurred()) return -1;
    // Example: a float64 array checked against an itemsize of 4 has given = 8 and raises TypeError
    // naming the array.
    if (given != itemsize) {
        PyErr_Format(PyExc_TypeError, "'%s' has elements of %zd bytes, the call needs %zd", name,
                     given, itemsize);
        return -1;
    }
    return 0;
}

}  // namespace kavri
