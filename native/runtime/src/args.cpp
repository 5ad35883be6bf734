/*
 * Binds the positional and keyword arguments of a native call to a fixed list of parameter names,
 * and checks argument classes. bind_args handles the tuple-and-dict calling form and
 * bind_fast_args the vector form, where keyword names come as a tuple. Both binders fill the
 * leading parameters from the positionals and the rest from keywords. Only when some keyword goes
 * unused do they pass the keys to report_keywords, which names the offending one. Every parameter
 * is required: there are no defaults, so a missing one is reported as a wrong positional count.
 */
#include "kavri/runtime/args.h"

#include <cstring>

namespace kavri {

// Always says "exactly", and the plural "s" is dropped only for n == 1. For n = 2 and given 1 this
// reads "f() takes exactly 2 positional arguments (1 given)".
void raise_arg_count(const char* funcname, Py_ssize_t n, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 funcname, "exactly", n, n == 1 ? "" : "s", given);
}

namespace {

// Linear search of the first n names; returns -1 when key matches none of them.
Py_ssize_t param_index(PyObject* key, const char* const* names, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
    }
    return -1;
}

// Reports the first offending keyword among `keys` (a dict or a tuple of
// names) when some keyword was not used by the binding.
int report_keywords(const char* funcname, PyObject* const* keys, Py_ssize_t nkeys,
                    const char* const* names, Py_ssize_t n, Py_ssize_t nargs) {
    // Stops at the first key that is not a str, that names no parameter, or that names one already
    // filled by position (index below nargs). Returns 0 when every key passes.
    for (Py_ssize_t k = 0; k < nkeys; ++k) {
        PyObject* key = keys[k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", funcname);
            return -1;
        }
        const Py_ssize_t i = param_index(key, names, n);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", funcname,
                         key);
            return -1;
        }
        if (i < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         funcname, key);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Entries of values are borrowed. Positionals come from args, and keyword values come from the
// dict copy held in keep, which the caller must keep alive while it uses them.
int bind_args(const char* funcname, PyObject* args, PyObject* kwds, const char* const* names,
              Py_ssize_t n, PyObject** values, Ref* keep) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwds ? PyDict_Size(kwds) : 0;
    // Without keywords, or with more positionals than parameters, the positional count must be
    // exactly n. Keywords can only fill the parameters that follow the positionals.
    if (nkw == 0 || nargs > n) {
        if (nargs != n) {
            raise_arg_count(funcname, n, nargs);
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    if (nkw == 0) return 0;
    // Values are read from a private copy, so they stay referenced through keep even if the
    // caller's dict changes.
    keep->reset(PyDict_Copy(kwds));
    if (!*keep) return -1;
    kwds = keep->get();
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        PyObject* v = PyDict_GetItemString(kwds, names[i]);
        // A missing parameter is reported as a count. With n = 3, one positional and only names[1]
        // given as a keyword, the error reads "(2 given)".
        if (!v) {
            if (PyErr_Occurred()) return -1;
            raise_arg_count(funcname, n, i);
            return -1;
        }
        values[i] = v;
        ++used;
    }
    // Keys not consumed above are either unknown or duplicate a positional. With nargs == n the
    // loop above takes nothing, so every keyword is reported, for example as multiple values.
    if (used < nkw) {
        PyObject* keys = PyDict_Keys(kwds);
        if (!keys) return -1;
        const int rc = report_keywords(funcname, &PyList_GET_ITEM(keys, 0), PyList_GET_SIZE(keys),
                                       names, n, nargs);
        Py_DECREF(keys);
        if (rc < 0) return -1;
    }
    return 0;
}

// Vector form: keyword values sit in argv right after the nargs positionals, in the order of
// kwnames. All values are borrowed from argv.
int bind_fast_args(const char* funcname, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames,
                   const char* const* names, Py_ssize_t n, PyObject** values) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0 || nargs > n) {
        if (nargs != n) {
            raise_arg_count(funcname, n, nargs);
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = argv[i];
    if (nkw == 0) return 0;
    PyObject* const* kwvalues = argv + nargs;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        Py_ssize_t k = 0;
        for (; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Names that are not str are skipped here and reported later by report_keywords.
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) break;
        }
        if (k == nkw) {
            raise_arg_count(funcname, n, i);
            return -1;
        }
        values[i] = kwvalues[k];
        ++used;
    }
    if (used < nkw) {
        return report_keywords(funcname, &PyTuple_GET_ITEM(kwnames, 0), nkw, names, n, nargs);
    }
    return 0;
}

// none_ok lets None through before any type check. PyObject_TypeCheck also accepts subclasses of
// expected.
int check_arg_class(PyObject* arg, PyTypeObject* expected, const char* name, bool none_ok) {
    if (none_ok && arg == Py_None) return 0;
    if (!expected) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    if (PyObject_TypeCheck(arg, expected)) return 0;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, Py_TYPE(arg)->tp_name);
    return -1;
}

}  // namespace kavri
