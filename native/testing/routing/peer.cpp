// Test-only module that readies the routed-function types on its own, with
// its own copy of the runtime: it stands for the second module of the package
// that shares them.
#include <Python.h>

#include "kavri/runtime/routed.h"

namespace {

PyObject* peer_types(PyObject*, PyObject*) {
    if (kavri::ready_function_types() < 0) return nullptr;
    return Py_BuildValue("(OO)", kavri::native_function_type(), kavri::routed_function_type());
}

PyMethodDef peer_methods[] = {
    {"types", peer_types, METH_NOARGS, "The function types this module uses."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef peer_def = {PyModuleDef_HEAD_INIT, "_routing_peer", nullptr, -1, peer_methods};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__routing_peer(void) {
    return PyModule_Create(&peer_def);
}
