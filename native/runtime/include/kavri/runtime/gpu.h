// GPU arrays seen from the binding: any object with a `shape` whose items are
// read by index and a `ptr` holding the device address of the first element.
// Also the C integer conversions their values (and other small counts and
// codes) go through.
//
// The conversions take an int (or an instance of a subclass of int) by its
// value; any other object goes through its own __int__ (a float truncates),
// never through __index__:
// - no __int__: TypeError "an integer is required";
// - __int__ returning a strict subclass of int: DeprecationWarning, then used;
// - __int__ returning anything else: TypeError "__int__ returned non-int ...".
// Each returns 0, or -1 with an exception set.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kavri {

// Item `index` of `seq`: from an exact list or tuple long enough, directly;
// else through the type's sequence item slot; else the generic item access
// with an int key (which raises the IndexError of a short list or tuple).
// New reference, or null.
PyObject* item_at(PyObject* seq, Py_ssize_t index);

// The int that `o` stands for, as described above. New reference, or null.
PyObject* integer_of(PyObject* o);

// Signed 32-bit: OverflowError "value too large to convert to int" outside
// its range (the interpreter's own OverflowError beyond 64 bits).
int int_from_object(PyObject* o, int* out);

// Unsigned 64-bit: OverflowError "can't convert negative value to <c_type>"
// for any negative value (the interpreter's own OverflowError at 2**64 and
// above).
int size_from_object(PyObject* o, std::uint64_t* out, const char* c_type = "size_t");

// Signed 8-bit: OverflowError "value too large to convert to char" outside
// -128..127 (the interpreter's own OverflowError beyond 64 bits).
int char_from_object(PyObject* o, char* out);

// Item `index` of the attribute `shape` of `array`; `shape` is read afresh
// and dropped before the item is returned. New reference, or null.
PyObject* shape_item(PyObject* array, Py_ssize_t index);

// The attribute `ptr` of `array` by size_from_object.
int device_address(PyObject* array, std::uint64_t* out);

// An array with a `dtype` attribute must have elements of `itemsize` bytes,
// the item size of `numpy.dtype(array.dtype)` with the NumPy module `numpy`
// (the caller's own reference, not a global that may be rebound), else
// TypeError "'<name>' has elements of <n> bytes, the call needs <itemsize>".
// An array without `dtype` (AttributeError) is taken as it is. 0 or -1.
int check_gpu_itemsize(PyObject* numpy, PyObject* array, const char* name, Py_ssize_t itemsize);

}  // namespace kavri
