// Creation and release of instances of the package's static classes.
#pragma once

#include <Python.h>

namespace kavri {

// A new, zero-filled instance of `t`; an abstract subclass is refused by the
// base object's creation routine.
PyObject* alloc_instance(PyTypeObject* t);

// First step of a release by `own_dealloc`: runs a finaliser that has not run
// yet. Returns true when the finaliser revived the object, so the release
// must stop.
bool finalizer_revived(PyObject* o, destructor own_dealloc);

}  // namespace kavri
