// Test-only compiled caller of the prefilter bodies: takes a body from the
// module's `__capi__` table by its combination name, opens the capsule with
// the signature text it was built against, and calls it with a view acquired
// here (host) or the object itself (device), as a module outside the package
// would.
#include <Python.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kavri/runtime/buffer.h"
#include "kavri/runtime/ref.h"

namespace {

using kavri::BufferView;
using kavri::ItemType;
using kavri::Ref;

using HostBody = PyObject* (*)(BufferView, PyObject*, PyObject*, int);
using DeviceBody = PyObject* (*)(PyObject*, PyObject*, PyObject*, int);

constexpr const char* kModule = "kavri.core.natx.imaging.interpolator.prefilter";
// Indexed by the scheme digit that parse_key reads, so there is one entry for each of the digits
// 0..6 it accepts. A key ending in "_3" selects "_Bspline3".
constexpr const char* kClasses[] = {"_Nearest",  "_Linear",   "_Keys",  "_Bspline3",
                                    "_Bspline4", "_Bspline5", "_Omoms3"};

// Readied in PyInit__capi before the module exists; call_body acquires host data through these
// buffer classes.
kavri::BufferTypes g_buffers("tests._native._capi");

// An 8-byte real item that lets a test hand a host body a view whose element type differs from the
// one the key implies.
const ItemType kDoubleItem = {"double", 8, kavri::ItemKind::kReal};

struct Key {
    bool host;
    bool iq;
    int scheme;
};

// Accepts only names of at least two characters that end in an underscore and a digit from 0 to 6,
// and raises ValueError otherwise. The host and iq flags come from substrings found anywhere in
// the name. For example, "x_host_iq_2" gives host true, iq true and scheme 2, while "x_7" is
// refused. A valid name without "_host_" is taken as a device body.
int parse_key(const char* key, Key* out) {
    const size_t n = std::strlen(key);
    if (n < 2 || key[n - 2] != '_' || key[n - 1] < '0' || key[n - 1] > '6') {
        PyErr_Format(PyExc_ValueError, "not a combination name: '%s'", key);
        return -1;
    }
    out->host = std::strstr(key, "_host_") != nullptr;
    out->iq = std::strstr(key, "_iq_") != nullptr;
    out->scheme = key[n - 1] - '0';
    return 0;
}

// The text has to match the capsule's name exactly, or PyCapsule_GetPointer in body_of raises and
// returns null. For example, a host key with scheme 1 yields "PyObject *(kavri::BufferView,
// PyObject *, struct …interpolator_interpolator__Linear *, int override_flag)".
std::string signature(const Key& k) {
    return std::string("PyObject *(") + (k.host ? "kavri::BufferView" : "PyObject *") +
           ", PyObject *, struct kavri_core_natx_imaging_interpolator_interpolator_" +
           kClasses[k.scheme] + " *, int override_flag)";
}

// Builds the expected name without importing the prefilter module. A non-str argument makes
// PyUnicode_AsUTF8 fail with its own error already set.
PyObject* capsule_name(PyObject*, PyObject* arg) {
    const char* key = PyUnicode_AsUTF8(arg);
    Key k;
    if (!key || parse_key(key, &k) < 0) return nullptr;
    return PyUnicode_FromString(signature(k).c_str());
}

// Address of the body under `key`, opened with the expected name.
void* body_of(const char* key, const Key& k) {
    Ref module(PyImport_ImportModule(kModule));
    if (!module) return nullptr;
    Ref capi(PyObject_GetAttrString(module.get(), "__capi__"));
    if (!capi) return nullptr;
    // The lookup returns a borrowed reference and sets no error on a miss, so KeyError is raised
    // here.
    PyObject* capsule = PyDict_GetItemString(capi.get(), key);
    if (!capsule) {
        PyErr_SetString(PyExc_KeyError, key);
        return nullptr;
    }
    return PyCapsule_GetPointer(capsule, signature(k).c_str());
}

PyObject* call_body(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"key",   "raw_data", "boundary", "interpolator", "flag",
                                   "unset", "item",     "extents",  nullptr};
    const char* key;
    PyObject *raw, *boundary, *interp;
    int flag = 0, unset = 0;
    const char* item_name = nullptr;
    Py_ssize_t extents[4] = {-1, -1, -1, -1};
    // The extents tuple must hold exactly four integers, and -1 leaves that axis as converted.
    // `unset` is parsed with "p", so any truthy value skips acquisition.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sOOO|ipz(nnnn)", const_cast<char**>(kwlist), &key,
                                     &raw, &boundary, &interp, &flag, &unset, &item_name,
                                     &extents[0], &extents[1], &extents[2], &extents[3])) {
        return nullptr;
    }
    Key k;
    if (parse_key(key, &k) < 0) return nullptr;
    void* body = body_of(key, k);
    if (!body) return nullptr;
    // Device bodies receive raw_data unchanged, and item, unset and extents are ignored for them.
    if (!k.host) return reinterpret_cast<DeviceBody>(body)(raw, boundary, interp, flag);

    // The default element type follows the key: an iq key uses float complex and any other key
    // uses float. `item` replaces that default.
    const ItemType* item = k.iq ? &kavri::kFloatComplexItem : &kavri::kFloatItem;
    if (item_name) {
        if (std::strcmp(item_name, "double") == 0) {
            item = &kDoubleItem;
        } else if (std::strcmp(item_name, "float") == 0) {
            item = &kavri::kFloatItem;
        } else if (std::strcmp(item_name, "float complex") == 0) {
            item = &kavri::kFloatComplexItem;
        } else {
            PyErr_Format(PyExc_ValueError, "unknown item type '%s'", item_name);
            return nullptr;
        }
    }
    kavri::ScopedBufferView view;
    // With `unset` true the view is passed on exactly as constructed here, never filled from
    // raw_data. Otherwise it is acquired as rank 4.
    if (!unset && g_buffers.convert(raw, 4, *item, &view.view) < 0) return nullptr;
    // Extents the view claims without having them (the body must refuse them
    // before it reads any data).
    for (int axis = 0; axis < 4; ++axis) {
        // The overwrite happens after acquisition and also applies to an unset view. For example,
        // extents=(-1, -1, -1, 0) zeroes only the last axis.
        if (extents[axis] >= 0) view.view.shape[axis] = extents[axis];
    }
    return reinterpret_cast<HostBody>(body)(view.view, boundary, interp, flag);
}

PyMethodDef module_methods[] = {
    {"call_body", reinterpret_cast<PyCFunction>(call_body), METH_VARARGS | METH_KEYWORDS,
     "call_body(key, raw_data, boundary, interpolator, flag=0, unset=False, item=None, "
     "extents=None)\n\nCalls the body published under `key`; host data are acquired here (as "
     "`item`, or the key's element type) or passed unset, and `extents` replace the view's."},
    {"capsule_name", capsule_name, METH_O,
     "capsule_name(key)\n\nThe capsule name this caller expects under `key`."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_capi", nullptr, -1, module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The buffer types must be ready before the module is created; if they fail, the import fails.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__capi(void) {
    if (g_buffers.ready() < 0) return nullptr;
    return PyModule_Create(&module_def);
}
