// Test-only module over the buffer machinery: conversions held by small
// objects, view objects, counts, the format reader, and an exporter whose
// buffer description can be anything.
#include <Python.h>

#include <cstdlib>
#include <cstring>

#include "kavri/runtime/buffer.h"
#include "kavri/runtime/ref.h"

namespace {

using kavri::BufferView;
using kavri::ItemType;
using kavri::Ref;

// Two modules' worth of classes: views of the second are foreign to the first.
kavri::BufferTypes g_types[2] = {kavri::BufferTypes("tests._native._buffers"),
                                 kavri::BufferTypes("tests._native._buffers_other")};

// Maps a name to one of three item types by comparing text. Any other name raises KeyError, and a
// name that is not a str fails in PyUnicode_AsUTF8.
const ItemType* record_named(PyObject* name) {
    const char* s = PyUnicode_AsUTF8(name);
    if (!s) return nullptr;
    for (const ItemType* r : {&kavri::kFloatItem, &kavri::kFloatComplexItem, &kavri::kDelayItem}) {
        if (std::strcmp(r->name, s) == 0) return r;
    }
    PyErr_Format(PyExc_KeyError, "no record %s", s);
    return nullptr;
}

// Only indices 0 and 1 are valid, matching the two entries of g_types.
kavri::BufferTypes* types_at(int module) {
    if (module < 0 || module > 1) {
        PyErr_SetString(PyExc_ValueError, "module is 0 or 1");
        return nullptr;
    }
    return &g_types[module];
}

PyObject* ssize_tuple(const Py_ssize_t* v, int n) {
    Ref t(PyTuple_New(n));
    if (!t) return nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject* x = PyLong_FromSsize_t(v[i]);
        if (!x) return nullptr;
        PyTuple_SET_ITEM(t.get(), i, x);
    }
    return t.release();
}

// ------------------------------------------------------------------- Held

struct Held {
    PyObject_HEAD
    BufferView view;
    // The rank given to acquire. It is the default ndim for view_object and the rank passed to
    // view_first_element.
    int rank;
    // The index into g_types of the module that converted the view; check, matches and view_object
    // default to it.
    int module;
};

// Everything except the header is zero here; the slots are filled in PyInit__buffers before
// PyType_Ready.
PyTypeObject HeldType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The view is given back before the object's memory is freed.
void held_dealloc(PyObject* o) {
    kavri::release_view(&reinterpret_cast<Held*>(o)->view);
    Py_TYPE(o)->tp_free(o);
}

Held* as_held(PyObject* o) { return reinterpret_cast<Held*>(o); }

PyObject* held_info(PyObject* o, PyObject*) {
    const BufferView& v = as_held(o)->view;
    PyObject* owner = v.owner ? v.owner : Py_None;
    // The type name is empty when there is no owner or when the owner is None.
    const char* owner_type = v.owner && v.owner != Py_None ? Py_TYPE(v.owner)->tp_name : "";
    // Eight entries each are read from shape, strides and suboffsets. The N codes hand over the
    // new tuples, and a null tuple makes the whole build fail.
    return Py_BuildValue("{s:O,s:s,s:O&,s:N,s:N,s:N}", "owner", owner, "owner_type", owner_type,
                         "data", PyLong_FromVoidPtr, static_cast<void*>(v.data), "shape",
                         ssize_tuple(v.shape, 8), "strides", ssize_tuple(v.strides, 8),
                         "suboffsets", ssize_tuple(v.suboffsets, 8));
}

PyObject* held_release(PyObject* o, PyObject*) {
    kavri::release_view(&as_held(o)->view);
    Py_RETURN_NONE;
}

// view_object(ndim=rank, record=<converted record>, module=<converting module>)
PyObject* held_view_object(PyObject* o, PyObject* args, PyObject* kwds) {
    Held* self = as_held(o);
    static const char* names[] = {"ndim", "record", "module", nullptr};
    int ndim = self->rank;
    int module = self->module;
    PyObject* record = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|iOi", const_cast<char**>(names), &ndim, &record,
                                     &module)) {
        return nullptr;
    }
    // Without a record the float item is used, not the record the view was converted with.
    const ItemType* item = record ? record_named(record) : &kavri::kFloatItem;
    kavri::BufferTypes* types = types_at(module);
    if (!item || !types) return nullptr;
    return types->view_object(self->view, ndim, *item);
}

PyObject* held_first_element(PyObject* o, PyObject*) {
    char* p = kavri::view_first_element(as_held(o)->view, as_held(o)->rank);
    // A null pointer means view_first_element has set an error.
    return p ? PyLong_FromVoidPtr(p) : nullptr;
}

// check(record, name, module=<converting module>): the checks of a compiled caller.
PyObject* held_check(PyObject* o, PyObject* args) {
    PyObject* record;
    const char* name;
    int module = as_held(o)->module;
    if (!PyArg_ParseTuple(args, "Os|i", &record, &name, &module)) return nullptr;
    const ItemType* item = record_named(record);
    kavri::BufferTypes* types = types_at(module);
    if (!item || !types) return nullptr;
    if (types->check_view(as_held(o)->view, *item, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* held_matches(PyObject* o, PyObject* args) {
    PyObject* record;
    int module = as_held(o)->module;
    if (!PyArg_ParseTuple(args, "O|i", &record, &module)) return nullptr;
    const ItemType* item = record_named(record);
    kavri::BufferTypes* types = types_at(module);
    if (!item || !types) return nullptr;
    // A negative result is an error; 0 or 1 becomes the bool.
    const int r = types->view_matches(as_held(o)->view, *item);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// Gives the same acquisition back twice (the owner kept alive meanwhile):
// the second release finds a count of zero.
PyObject* held_over_release(PyObject* o, PyObject*) {
    // A plain copy of the view, so both releases give back the same acquisition.
    BufferView copy = as_held(o)->view;
    // The extra reference keeps the owner alive after the first release, so the second release
    // still reaches a live object.
    Ref keep = Ref::borrow(copy.owner);
    kavri::release_view(&as_held(o)->view);
    kavri::release_view(&copy);
    Py_RETURN_NONE;
}

PyMethodDef held_methods[] = {
    {"over_release", held_over_release, METH_NOARGS, nullptr},
    {"info", held_info, METH_NOARGS, nullptr},
    {"release", held_release, METH_NOARGS, nullptr},
    {"view_object", reinterpret_cast<PyCFunction>(held_view_object), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"first_element", held_first_element, METH_NOARGS, nullptr},
    {"check", held_check, METH_VARARGS, nullptr},
    {"matches", held_matches, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --------------------------------------------------------------- Exporter

// Exporter(shape, format=b"f", itemsize=4, strides=None, suboffsets=None,
//          readonly=False, ndim=None, no_shape=False, nbytes=None)
struct Exporter {
    PyObject_HEAD
    char* memory;
    // The length reported as Py_buffer.len; when nbytes was given it need not agree with the
    // shape.
    Py_ssize_t nbytes;
    PyObject* format;  // bytes or None
    Py_ssize_t itemsize;
    // Taken from the shape's length unless the ndim argument overrides it, so it can disagree with
    // the shape.
    int ndim;
    bool no_shape;
    bool readonly;
    // Zero beyond the entries read_ssizes filled, since tp_alloc zeroes the object; at most 8 are
    // ever read.
    Py_ssize_t shape[8];
    Py_ssize_t strides[8];
    Py_ssize_t suboffsets[8];
    // Strides and suboffsets are exported only when given; otherwise those view pointers are null.
    bool have_strides;
    bool have_suboffsets;
    // The number of live exports: raised by getbuffer, lowered by releasebuffer and read through
    // the exports property.
    Py_ssize_t exports;
};

PyTypeObject ExporterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Copies up to 8 integers from any sequence into out and stores the count in *n. More than 8
// raises ValueError, and a non-integer raises from PyLong_AsSsize_t.
int read_ssizes(PyObject* seq, Py_ssize_t* out, Py_ssize_t* n) {
    Ref fast(PySequence_Fast(seq, "expected a sequence"));
    if (!fast) return -1;
    *n = PySequence_Fast_GET_SIZE(fast.get());
    if (*n > 8) {
        PyErr_SetString(PyExc_ValueError, "at most 8 values");
        return -1;
    }
    for (Py_ssize_t i = 0; i < *n; ++i) {
        out[i] = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (out[i] == -1 && PyErr_Occurred()) return -1;
    }
    return 0;
}

// Every failure after allocation returns through the Ref, which drops the half-built object.
// tp_alloc zeroes the fields, so exporter_dealloc frees only the memory and format already set.
PyObject* exporter_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
    static const char* names[] = {"shape",  "format", "itemsize", "strides",  "suboffsets",
                                  "readonly", "ndim", "no_shape", "nbytes", nullptr};
    PyObject* shape;
    PyObject* format = nullptr;
    Py_ssize_t itemsize = 4;
    PyObject* strides = Py_None;
    PyObject* suboffsets = Py_None;
    int readonly = 0;
    PyObject* ndim = Py_None;
    int no_shape = 0;
    PyObject* nbytes = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OnOOpOpO", const_cast<char**>(names), &shape,
                                     &format, &itemsize, &strides, &suboffsets, &readonly, &ndim,
                                     &no_shape, &nbytes)) {
        return nullptr;
    }
    Ref o(t->tp_alloc(t, 0));
    if (!o) return nullptr;
    Exporter* self = reinterpret_cast<Exporter*>(o.get());
    Py_ssize_t n;
    if (read_ssizes(shape, self->shape, &n) < 0) return nullptr;
    self->ndim = static_cast<int>(n);
    if (ndim != Py_None) {
        // There is no range check, so ndim=3 with shape (2,) exports extents 2, 0 and 0.
        self->ndim = static_cast<int>(PyLong_AsLong(ndim));
        if (PyErr_Occurred()) return nullptr;
    }
    if (strides != Py_None) {
        Py_ssize_t m;
        if (read_ssizes(strides, self->strides, &m) < 0) return nullptr;
        self->have_strides = true;
    }
    if (suboffsets != Py_None) {
        Py_ssize_t m;
        if (read_ssizes(suboffsets, self->suboffsets, &m) < 0) return nullptr;
        self->have_suboffsets = true;
    }
    // The default format b"f" with item size 4 describes float32 items.
    if (!format) format = PyBytes_FromString("f");
    else Py_INCREF(format);
    // The format is stored before its type check, so dealloc releases it when that check fails.
    self->format = format;
    if (format != Py_None && !PyBytes_Check(format)) {
        PyErr_SetString(PyExc_TypeError, "format must be bytes or None");
        return nullptr;
    }
    self->itemsize = itemsize;
    self->readonly = readonly != 0;
    self->no_shape = no_shape != 0;
    // The length is `nbytes` when given, else the product of the item size and
    // the extents, which must fit a Py_ssize_t.
    Py_ssize_t size = itemsize;
    if (nbytes != Py_None) {
        // An explicit nbytes is taken as given, even when it is negative or disagrees with the
        // shape.
        size = PyLong_AsSsize_t(nbytes);
        if (size == -1 && PyErr_Occurred()) return nullptr;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Example: item size 4 and shape (3, 5) give 4*3*5 = 60 bytes. A product beyond
            // Py_ssize_t raises OverflowError instead of wrapping, and an empty shape leaves the
            // length at the item size.
            if (__builtin_mul_overflow(size, self->shape[i], &size)) {
                PyErr_SetString(PyExc_OverflowError, "exporter length does not fit Py_ssize_t");
                return nullptr;
            }
        }
    }
    self->nbytes = size;
    // At least one byte is allocated, so a zero or negative length still yields a non-null, zeroed
    // block.
    self->memory = static_cast<char*>(std::calloc(size > 0 ? size : 1, 1));
    if (!self->memory) return PyErr_NoMemory();
    return o.release();
}

void exporter_dealloc(PyObject* o) {
    Exporter* self = reinterpret_cast<Exporter*>(o);
    std::free(self->memory);
    Py_XDECREF(self->format);
    Py_TYPE(o)->tp_free(o);
}

// Fills the view straight from the stored description with no consistency checks, so a consumer
// sees exactly what the test asked for. Only a writable request on a read-only exporter is
// refused.
int exporter_getbuffer(PyObject* o, Py_buffer* view, int flags) {
    Exporter* self = reinterpret_cast<Exporter*>(o);
    if ((flags & PyBUF_WRITABLE) && self->readonly) {
        PyErr_SetString(PyExc_BufferError, "test exporter is read-only");
        return -1;
    }
    view->buf = self->memory;
    view->len = self->nbytes;
    view->itemsize = self->itemsize;
    view->readonly = self->readonly;
    view->ndim = self->ndim;
    // None becomes a null format, which the buffer protocol reads as unsigned bytes.
    view->format = self->format == Py_None ? nullptr : PyBytes_AS_STRING(self->format);
    view->shape = self->no_shape ? nullptr : self->shape;
    view->strides = self->have_strides ? self->strides : nullptr;
    view->suboffsets = self->have_suboffsets ? self->suboffsets : nullptr;
    view->internal = nullptr;
    // view->obj takes a new reference, which the consumer's release gives back.
    Py_INCREF(o);
    view->obj = o;
    ++self->exports;
    return 0;
}

// Only the count changes; the memory stays until deallocation.
void exporter_releasebuffer(PyObject* o, Py_buffer*) { --reinterpret_cast<Exporter*>(o)->exports; }

PyBufferProcs exporter_as_buffer = {exporter_getbuffer, exporter_releasebuffer};

PyObject* exporter_get_exports(PyObject* o, void*) {
    return PyLong_FromSsize_t(reinterpret_cast<Exporter*>(o)->exports);
}

PyObject* exporter_get_address(PyObject* o, void*) {
    return PyLong_FromVoidPtr(reinterpret_cast<Exporter*>(o)->memory);
}

PyGetSetDef exporter_getset[] = {
    {const_cast<char*>("exports"), exporter_get_exports, nullptr, nullptr, nullptr},
    {const_cast<char*>("address"), exporter_get_address, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- functions

// acquire(obj, rank, record, module=0) -> Held
PyObject* mod_acquire(PyObject*, PyObject* args) {
    PyObject* obj;
    int rank;
    PyObject* record;
    int module = 0;
    if (!PyArg_ParseTuple(args, "OiO|i", &obj, &rank, &record, &module)) return nullptr;
    const ItemType* item = record_named(record);
    kavri::BufferTypes* types = types_at(module);
    if (!item || !types) return nullptr;
    // Held is allocated first so that convert can write straight into its view.
    Ref held(HeldType.tp_alloc(&HeldType, 0));
    if (!held) return nullptr;
    as_held(held.get())->rank = rank;
    as_held(held.get())->module = module;
    // On failure the Ref drops the Held, which runs held_dealloc on the view as convert left it.
    if (types->convert(obj, rank, *item, &as_held(held.get())->view) < 0) return nullptr;
    return held.release();
}

PyObject* mod_count(PyObject*, PyObject* obj) {
    // Each module is asked in turn whether it made obj, and that module's acquisition count for
    // obj is returned.
    for (auto& types : g_types) {
        if (types.owns(obj)) return PyLong_FromLong(types.acquisition_count(obj));
    }
    PyErr_SetString(PyExc_TypeError, "not a typed view");
    return nullptr;
}

PyObject* mod_types(PyObject*, PyObject* args) {
    int module = 0;
    if (!PyArg_ParseTuple(args, "|i", &module)) return nullptr;
    kavri::BufferTypes* types = types_at(module);
    if (!types) return nullptr;
    return Py_BuildValue("(OO)", types->typed_view_type(), types->view_object_type());
}

// check_format(format bytes or None, record)
PyObject* mod_check_format(PyObject*, PyObject* args) {
    PyObject* format;
    PyObject* record;
    if (!PyArg_ParseTuple(args, "OO", &format, &record)) return nullptr;
    const ItemType* item = record_named(record);
    if (!item) return nullptr;
    const char* text = nullptr;
    // None passes a null format to check_item_format; otherwise the bytes' text is passed.
    if (format != Py_None) {
        text = PyBytes_AsString(format);
        if (!text) return nullptr;
    }
    if (kavri::check_item_format(text, *item) < 0) return nullptr;
    Py_RETURN_NONE;
}

// check_unset(name): the refusal of an unset view.
PyObject* mod_check_unset(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s", &name)) return nullptr;
    // A value-initialised view, with every field zero or null, is the unset state that
    // check_view_set refuses.
    const BufferView unset{};
    if (kavri::check_view_set(unset, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"acquire", mod_acquire, METH_VARARGS, nullptr},
    {"count", mod_count, METH_O, nullptr},
    {"types", mod_types, METH_VARARGS, nullptr},
    {"check_format", mod_check_format, METH_VARARGS, nullptr},
    {"check_unset", mod_check_unset, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 marks a module that keeps its state in globals.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_buffers", nullptr, -1, module_methods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

// Both modules' buffer classes are readied first, then Held and Exporter get their slots and are
// readied. Only Exporter is added to the module; Held objects come from acquire.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__buffers(void) {
    for (auto& types : g_types) {
        if (types.ready() < 0) return nullptr;
    }
    HeldType.tp_name = "tests._native._buffers.Held";
    HeldType.tp_basicsize = sizeof(Held);
    HeldType.tp_dealloc = held_dealloc;
    HeldType.tp_flags = Py_TPFLAGS_DEFAULT;
    HeldType.tp_methods = held_methods;
    if (PyType_Ready(&HeldType) < 0) return nullptr;

    ExporterType.tp_name = "tests._native._buffers.Exporter";
    ExporterType.tp_basicsize = sizeof(Exporter);
    ExporterType.tp_dealloc = exporter_dealloc;
    ExporterType.tp_flags = Py_TPFLAGS_DEFAULT;
    ExporterType.tp_as_buffer = &exporter_as_buffer;
    ExporterType.tp_getset = exporter_getset;
    ExporterType.tp_new = exporter_new;
    if (PyType_Ready(&ExporterType) < 0) return nullptr;

    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // The increment supplies the reference that PyModule_AddObject takes over.
    Py_INCREF(&ExporterType);
    if (PyModule_AddObject(module.get(), "Exporter", reinterpret_cast<PyObject*>(&ExporterType)) < 0) {
        return nullptr;
    }
    return module.release();
}
