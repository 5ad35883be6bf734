/*
 * Fetches a named class from an already imported module and checks its instance size against the
 * size the C code expects. A smaller size is a ValueError. A larger one passes silently, or with
 * LargerSize::kWarn raises a RuntimeWarning that fails the call when warnings are errors. The
 * class is returned as a new reference.
 */
#include "kavri/runtime/imports.h"

#include <cstdio>

#include "kavri/runtime/ref.h"

namespace kavri {

PyObject* import_checked_class(PyObject* module, const char* module_path, const char* name,
                               Py_ssize_t min_size, LargerSize larger) {
    Ref cls(PyObject_GetAttrString(module, name));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_path, name);
        return nullptr;
    }
    const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(cls.get())->tp_basicsize;
    if (static_cast<size_t>(size) < static_cast<size_t>(min_size)) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_path, name, min_size, size);
        return nullptr;
    }
    if (size > min_size && larger == LargerSize::kWarn) {
        char message[200];
        // The warning text is cut to fit the 200-byte buffer.
        std::snprintf(message, sizeof message,
                      "%s.%s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module_path, name, min_size, size);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 0) < 0) return nullptr;
    }
    return cls.release();
}

}  // namespace kavri
