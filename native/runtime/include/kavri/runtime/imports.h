// Importing classes of other modules at start-up, with their size checks.
#pragma once

#include <Python.h>

namespace kavri {

enum class LargerSize { kWarn, kAccept };

// Reads `name` from `module` and checks that it is a class whose basic size is
// at least `min_size`: smaller fails with ValueError, larger warns (or is
// accepted silently). Returns a new reference to the class, or null.
PyObject* import_checked_class(PyObject* module, const char* module_path, const char* name,
                               Py_ssize_t min_size, LargerSize larger = LargerSize::kWarn);

}  // namespace kavri
