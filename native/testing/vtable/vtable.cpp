// Test-only compiled caller of the beamformer method tables: takes the table
// from a class's `__vtable__` capsule, acquires the array arguments with its
// own buffer classes and calls one host or device slot, as a module outside
// the package would.
#include <Python.h>

#include <cstring>

#include "kavri/runtime/buffer.h"
#include "kavri/runtime/ref.h"

namespace {

using kavri::BufferView;
using kavri::ItemType;
using kavri::Ref;

// The number of slot pointers that both table overlays assume. check_slot bounds every index by
// it.
constexpr int kSlots = 294;
constexpr int kHalf = kSlots / 2;  // call_reconstruct, then call_reconstruct_iq

using HostSlot = PyObject* (*)(PyObject* self, BufferView raw_data, PyObject* dummy,
                               BufferView delay, PyObject* interp, PyObject* window,
                               BufferView rf_image, int override_flag);

using DeviceSlot = PyObject* (*)(PyObject* self, PyObject* raw_data_gpu, PyObject* dummy,
                                 BufferView delay, PyObject* interp, PyObject* window,
                                 PyObject* rf_image_gpu, int override_flag);

// The host and device overlays have the same layout and differ only in the slot pointer type that
// callers use.
struct HostTable {
    HostSlot slot[kSlots];
};
struct DeviceTable {
    DeviceSlot slot[kSlots];
};

// Readied in PyInit__vtable before the module exists; make_view acquires every view through these
// buffer classes.
kavri::BufferTypes g_buffers("tests._native._vtable");

// Item types a caller may force on the data views (to hand a body a view of
// the wrong element type).
const ItemType kDoubleItem = {"double", 8, kavri::ItemKind::kReal};
const ItemType kDoubleComplexItem = {"double complex", 16, kavri::ItemKind::kComplex};

// An exact name match over the four items, so "double complex" gives the 16-byte complex item. An
// unknown name raises ValueError, and a non-str raises through PyUnicode_AsUTF8.
const ItemType* item_named(PyObject* name) {
    const char* s = PyUnicode_AsUTF8(name);
    if (!s) return nullptr;
    for (const ItemType* r :
         {&kavri::kFloatItem, &kavri::kFloatComplexItem, &kDoubleItem, &kDoubleComplexItem}) {
        if (std::strcmp(r->name, s) == 0) return r;
    }
    PyErr_Format(PyExc_ValueError, "unknown item type '%s'", s);
    return nullptr;
}

template <class Table = HostTable>
Table* table_of(PyObject* cls) {
    // Only the class's own tp_dict is searched, so a subclass without its own `__vtable__` gets a
    // KeyError.
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "cls must be a class");
        return nullptr;
    }
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    PyObject* capsule = dict ? PyDict_GetItemString(dict, "__vtable__") : nullptr;
    if (!capsule) {
        PyErr_SetString(PyExc_KeyError, "__vtable__");
        return nullptr;
    }
    // With a null name, PyCapsule_GetPointer accepts only a capsule that was itself created
    // without a name. Any other capsule or object raises and yields null.
    return static_cast<Table*>(PyCapsule_GetPointer(capsule, nullptr));
}

int check_slot(int slot) {
    if (slot >= 0 && slot < kSlots) return 0;
    PyErr_Format(PyExc_IndexError, "slot %d outside 0..%d", slot, kSlots - 1);
    return -1;
}

// Whether `name` is listed in the `unset` collection: 1, 0 or -1.
int listed(PyObject* unset, const char* name) {
    Ref key(PyUnicode_FromString(name));
    if (!key) return -1;
    return PySequence_Contains(unset, key.get());
}

int make_view(PyObject* obj, PyObject* unset, const char* name, int rank, const ItemType& item,
              BufferView* out) {
    const int skip = listed(unset, name);
    if (skip < 0) return -1;
    // An unset view is all zero bytes, including its data address and extents, and `obj` is never
    // read.
    if (skip) {
        std::memset(out, 0, sizeof *out);
        return 0;
    }
    return g_buffers.convert(obj, rank, item, out);
}

PyObject* call_host_slot(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"cls",    "slot",     "self", "raw_data", "dummy",
                                   "delay",  "interp",   "window", "rf_image", "flag",
                                   "unset",  "data_item", nullptr};
    PyObject *cls, *self, *raw_obj, *dummy, *delay_obj, *interp, *window, *rf_obj;
    int slot, flag;
    PyObject* unset = nullptr;
    PyObject* data_item = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OiOOOOOOOi|OO", const_cast<char**>(kwlist),
                                     &cls, &slot, &self, &raw_obj, &dummy, &delay_obj, &interp,
                                     &window, &rf_obj, &flag, &unset, &data_item)) {
        return nullptr;
    }
    // The slot is checked before the table is fetched, so an out-of-range slot raises IndexError
    // even for a class without a table.
    if (check_slot(slot) < 0) return nullptr;
    HostTable* table = table_of(cls);
    if (!table) return nullptr;
    Ref empty(PyTuple_New(0));
    if (!empty) return nullptr;
    // An absent `unset` becomes an empty tuple, so that every name tests as not listed.
    if (!unset) unset = empty.get();

    // Slots below kHalf take float data and the rest take float complex. For example, slot 150 is
    // at or above kHalf (147), so it gets float complex. `data_item` changes the raw and rf views
    // only, never delay.
    const ItemType* item = slot < kHalf ? &kavri::kFloatItem : &kavri::kFloatComplexItem;
    if (data_item != Py_None && !(item = item_named(data_item))) return nullptr;

    kavri::ScopedBufferView raw, delay, rf;
    // The views are acquired in order raw, delay, rf, and acquisition stops at the first failure.
    if (make_view(raw_obj, unset, "raw_data", 4, *item, &raw.view) < 0 ||
        make_view(delay_obj, unset, "delay", 1, kavri::kDelayItem, &delay.view) < 0 ||
        make_view(rf_obj, unset, "rf_image", 4, *item, &rf.view) < 0) {
        return nullptr;
    }
    return table->slot[slot](self, raw.view, dummy, delay.view, interp, window, rf.view, flag);
}

// Only the delay view is acquired here. raw_data_gpu and rf_image_gpu pass through as objects, and
// `delay_item` overrides kDelayItem for delay alone.
PyObject* call_device_slot(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"cls",    "slot",         "self", "raw_data_gpu", "dummy",
                                   "delay",  "interp",       "window", "rf_image_gpu", "flag",
                                   "unset",  "delay_item",   nullptr};
    PyObject *cls, *self, *raw, *dummy, *delay_obj, *interp, *window, *rf;
    int slot, flag;
    PyObject* unset = nullptr;
    PyObject* delay_item = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OiOOOOOOOi|OO", const_cast<char**>(kwlist),
                                     &cls, &slot, &self, &raw, &dummy, &delay_obj, &interp,
                                     &window, &rf, &flag, &unset, &delay_item)) {
        return nullptr;
    }
    if (check_slot(slot) < 0) return nullptr;
    DeviceTable* table = table_of<DeviceTable>(cls);
    if (!table) return nullptr;
    Ref empty(PyTuple_New(0));
    if (!empty) return nullptr;
    if (!unset) unset = empty.get();
    const ItemType* item = &kavri::kDelayItem;
    if (delay_item != Py_None && !(item = item_named(delay_item))) return nullptr;

    kavri::ScopedBufferView delay;
    if (make_view(delay_obj, unset, "delay", 1, *item, &delay.view) < 0) return nullptr;
    return table->slot[slot](self, raw, dummy, delay.view, interp, window, rf, flag);
}

// Address of the table behind a class's capsule, and of one of its slots.
PyObject* table_address(PyObject*, PyObject* args) {
    PyObject* cls;
    int slot = -1;
    // Any negative slot, including the default -1, asks for the table's own address. Only a
    // non-negative slot is range-checked.
    if (!PyArg_ParseTuple(args, "O|i", &cls, &slot)) return nullptr;
    HostTable* table = table_of(cls);
    if (!table) return nullptr;
    if (slot < 0) return PyLong_FromVoidPtr(table);
    if (check_slot(slot) < 0) return nullptr;
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(table->slot[slot]));
}

// The keyword entries are cast to PyCFunction, and METH_KEYWORDS makes Python pass their third
// argument.
PyMethodDef module_methods[] = {
    {"call_host_slot", reinterpret_cast<PyCFunction>(call_host_slot),
     METH_VARARGS | METH_KEYWORDS,
     "call_host_slot(cls, slot, self, raw_data, dummy, delay, interp, window, rf_image, flag, "
     "unset=(), data_item=None)\n\nCalls host slot `slot` of `cls`'s method table with views "
     "acquired here; names in `unset` are passed as unset views, `data_item` forces the item "
     "type of the data views."},
    {"call_device_slot", reinterpret_cast<PyCFunction>(call_device_slot),
     METH_VARARGS | METH_KEYWORDS,
     "call_device_slot(cls, slot, self, raw_data_gpu, dummy, delay, interp, window, "
     "rf_image_gpu, flag, unset=(), delay_item=None)\n\nCalls device slot `slot` of `cls`'s "
     "method table with the delay view acquired here; \"delay\" in `unset` passes an unset "
     "view, `delay_item` forces its item type."},
    {"table_address", table_address, METH_VARARGS,
     "table_address(cls, slot=-1)\n\nAddress of the method table, or of one slot."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vtable", nullptr, -1, module_methods, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

// The buffer types must be ready before the module is created; if they fail, the import fails.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vtable(void) {
    if (g_buffers.ready() < 0) return nullptr;
    return PyModule_Create(&module_def);
}
