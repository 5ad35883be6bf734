/*
 * Looks up a global name through a cache keyed on the module dict's version tag, falling back to
 * builtins and raising NameError when neither holds it.
 */
#include "kavri/runtime/globals.h"

namespace kavri {

namespace {

std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

}  // namespace

PyObject* CachedGlobal::get(PyObject* dict) {
    if (!dict || !PyDict_Check(dict)) {
        PyErr_SetString(PyExc_SystemError, "module dictionary is not ready");
        return nullptr;
    }
    // The dict is read again only when its version tag has moved; a cached null still falls
    // through to builtins on every call.
    if (dict_version(dict) != version_) {
        value_ = PyDict_GetItemString(dict, name_);
        version_ = dict_version(dict);
    }
    if (value_) return value_;
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* value = builtins ? PyDict_GetItemString(builtins, name_) : nullptr;
    if (!value) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name_);
    return value;
}

}  // namespace kavri
