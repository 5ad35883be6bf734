// Binding of call arguments to a fixed list of required parameters.
#pragma once

#include <Python.h>

#include "kavri/runtime/ref.h"

namespace kavri {

// Binds `args` and `kwds` to the `n` parameters named `names`, every one
// required, by position or keyword. On success `values` holds borrowed
// references and 0 is returned; otherwise a TypeError is set and -1 returned.
// Values given by keyword are taken from a private copy of `kwds` that `keep`
// holds: the caller's dictionary may be changed by code the call runs (a
// conversion, a property), which must not free the values still in use. The
// values stay valid while `keep` and `args` live.
int bind_args(const char* funcname, PyObject* args, PyObject* kwds, const char* const* names,
              Py_ssize_t n, PyObject** values, Ref* keep);

// The same for vectorcall-style arguments: `nargs` positional arguments in
// `argv`, keyword names in the tuple `kwnames` with their values after them.
int bind_fast_args(const char* funcname, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames,
                   const char* const* names, Py_ssize_t n, PyObject** values);

// TypeError "<name>() takes exactly <n> positional arguments (<given> given)".
void raise_arg_count(const char* funcname, Py_ssize_t n, Py_ssize_t given);

// The class test of an entry argument: its actual class must be `expected`
// or a subclass of it (None passes when `none_ok`), else TypeError
// "Argument '<name>' has incorrect type (expected ..., got ...)". 0 or -1.
int check_arg_class(PyObject* arg, PyTypeObject* expected, const char* name, bool none_ok);

}  // namespace kavri
