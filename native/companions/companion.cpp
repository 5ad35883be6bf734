/*
 * Converts a Python object to an unsigned 64-bit count. Ints are used directly; other objects go
 * through their type's nb_int slot, whose result must be an int, and a strict subclass passes with
 * a DeprecationWarning. A negative value raises OverflowError before the magnitude is checked, and
 * a value that is too large fails inside PyLong_AsUnsignedLongLong.
 */
#include "companion.h"

namespace kavri {
namespace companions {

namespace {

int long_sign(PyObject* v) {
#if PY_VERSION_HEX >= 0x030E0000
    // From Python 3.14, the public PyLong_GetSign is used; earlier versions use _PyLong_Sign. The
    // sign is -1, 0 or 1.
    int sign = 0;
    PyLong_GetSign(v, &sign);
    return sign;
#else
    return _PyLong_Sign(v);
#endif
}

}  // namespace

int count_from_object(PyObject* o, std::uint64_t* out) {
    Ref converted;
    if (!PyLong_Check(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (!nb || !nb->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        converted.reset(nb->nb_int(o));
        if (!converted) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        PyObject* r = converted.get();
        if (!PyLong_CheckExact(r)) {
            if (!PyLong_Check(r)) {
                PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int",
                             "int", Py_TYPE(r)->tp_name);
                return -1;
            }
            // The warning can be turned into an error by the warnings filter, and then the
            // conversion fails.
            if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return "
                                 "an instance of a strict subclass of int is deprecated, and may "
                                 "be removed in a future version of Python.",
                                 Py_TYPE(r)->tp_name) < 0) {
                return -1;
            }
        }
        o = r;
    }
    // The sign is tested before the magnitude.
    if (long_sign(o) < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
        return -1;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // -1 cast to unsigned is also a valid maximum value, so only the error indicator marks a
    // failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

}  // namespace companions
}  // namespace kavri
