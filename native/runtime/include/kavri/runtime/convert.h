// Conversions of interpreter values to native numbers.
#pragma once

#include <Python.h>

namespace kavri {

// A real number narrowed to binary32. Exact floats are read directly, other
// objects go through their float conversion. On failure returns -1.0f with an
// exception set (so a genuine -1.0 is told apart by PyErr_Occurred()).
inline float real_to_float(PyObject* o) {
    const double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    return static_cast<float>(d);
}

inline bool conversion_failed(float v) { return v == -1.0f && PyErr_Occurred(); }
inline bool conversion_failed(double v) { return v == -1.0 && PyErr_Occurred(); }

// The interpreter's float() applied to `o`: also parses str and bytes. Returns
// -1.0 with an exception set on failure.
double float_call(PyObject* o);

// Reads the items "x", "y", "z" of a mapping as binary32 values. A missing key
// is reported as ValueError "No value specified for struct attribute '<key>'"
// raised while the KeyError is handled. Returns 0, or -1 with an exception set.
int float3_from_mapping(PyObject* o, float out[3]);

}  // namespace kavri

#include <vector>

namespace kavri {

// Reads an iterable of real numbers into binary32 values (exact lists and
// tuples by index, anything else through iteration). On failure adds the
// entry "float_vector_from_iterable" (line 47: iteration, 48: an item) and
// returns -1.
int float_vector_from_iterable(PyObject* o, std::vector<float>* out);

}  // namespace kavri
