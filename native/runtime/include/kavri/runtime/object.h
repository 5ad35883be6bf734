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

// `value` is the record an object of ours owns (its engine or its value).
// A subclass's finaliser can run on an object whose construction failed, so
// the record may still be null: then RuntimeError "<class> object was never
// constructed" (the class's __name__). 0 or -1.
int require_constructed(PyObject* o, const void* value);

}  // namespace kavri
