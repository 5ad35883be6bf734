#include "kavri/runtime/object.h"

#include <cstring>

#include "kavri/runtime/ref.h"

namespace kavri {

PyObject* alloc_instance(PyTypeObject* t) {
    if (!PyType_HasFeature(t, Py_TPFLAGS_IS_ABSTRACT)) return t->tp_alloc(t, 0);
    Ref empty(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyBaseObject_Type.tp_new(t, empty.get(), nullptr);
}

namespace {

// The class's __name__: the heap type's own name, else the part of the type
// name after its last dot.
const char* short_type_name(PyTypeObject* tp) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) {
        const char* name =
            PyUnicode_AsUTF8(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_name);
        if (name) return name;
        PyErr_Clear();
    }
    const char* dot = std::strrchr(tp->tp_name, '.');
    return dot ? dot + 1 : tp->tp_name;
}

bool gc_finalized(PyObject* o) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_GC_IsFinalized(o);
#else
    return _PyGC_FINALIZED(o);
#endif
}

}  // namespace

bool finalizer_revived(PyObject* o, destructor own_dealloc) {
    PyTypeObject* tp = Py_TYPE(o);
    // Python subclasses run their finaliser in their own release; only a
    // class whose release is ours directly runs it here.
    if (tp->tp_finalize && tp->tp_dealloc == own_dealloc &&
        (!PyType_IS_GC(tp) || !gc_finalized(o))) {
        return PyObject_CallFinalizerFromDealloc(o) < 0;
    }
    return false;
}

int require_constructed(PyObject* o, const void* value) {
    if (value) return 0;
    PyErr_Format(PyExc_RuntimeError, "%.200s object was never constructed",
                 short_type_name(Py_TYPE(o)));
    return -1;
}

}  // namespace kavri
