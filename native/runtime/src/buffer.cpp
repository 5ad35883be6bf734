// Buffer views, typed views and view objects.
#include "kavri/runtime/buffer.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "kavri/runtime/module.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"

namespace kavri {

namespace {

// Lines of the traceback entries the machinery adds in the generated source.
constexpr int kConvertLine = 61;     // the conversion of an argument
constexpr int kRequestLine = 66;     // the buffer request of a new typed view
constexpr int kViewObjectLine = 71;  // the making of a view object

// "<path>.memoryview": one acquired buffer. View objects ("_memoryviewslice")
// extend it; for them `view` describes the BufferView they were made from.
struct TypedView {
    PyObject_HEAD
    PyObject* exporter;  // `base`
    Py_buffer view;
    bool has_export;     // `view` was filled by PyObject_GetBuffer
    // The request flags the buffer was taken with; convert sets kBufferRequest.
    int flags;
    // The item type the buffer was checked against. convert reuses a view only when this is
    // equivalent to the wanted type.
    const ItemType* item;
    // Count of BufferViews acquired on this object. While it is above zero the object holds one
    // reference to itself, taken on the first acquisition and dropped on the last.
    std::atomic<int> count;
    // Made by the first read of size and released at deallocation.
    PyObject* size;      // cached `size`
};

struct ViewObject {
    TypedView base;
    BufferView from;     // counted in the owner's acquisitions
    Py_buffer foreign;   // export of an owner from another module
    // Chooses which of the two is undone at deallocation: foreign when set, else the acquisition
    // recorded in from.
    bool holds_foreign;
};

TypedView* as_typed(PyObject* o) { return reinterpret_cast<TypedView*>(o); }
ViewObject* as_view_object(PyObject* o) { return reinterpret_cast<ViewObject*>(o); }

// A negative count, or one below 1 at release, means acquisitions and releases are unbalanced. The
// process is stopped with the count and the native line that saw it.
[[noreturn]] void bad_count(int count, int line) {
    char message[80];
    std::snprintf(message, sizeof message, "Acquisition count is %d (line %d)", count, line);
    Py_FatalError(message);
}

// Makes an object of a typed-view class with its count in place.
PyObject* alloc_typed(PyTypeObject* type) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    // tp_alloc yields raw zeroed memory, so the atomic is constructed in place before any use. The
    // count starts at zero.
    new (&as_typed(o)->count) std::atomic<int>(0);
    return o;
}

// Element count of the extents; ndim 0 gives 1.
Py_ssize_t product(const Py_ssize_t* shape, int ndim) {
    Py_ssize_t n = 1;
    for (int i = 0; i < ndim; ++i) n *= shape[i];
    return n;
}

// -------------------------------------------------------------- item access

PyObject* read_item(const ItemType* item, const char* p) {
    // Only 4-byte reals, 8-byte complexes made of two floats, and object pointers can be read.
    // Every other kind or size falls through to TypeError. memcpy reads the item whatever its
    // alignment.
    switch (item->kind) {
        case ItemKind::kReal:
            if (item->size == sizeof(float)) {
                float v;
                std::memcpy(&v, p, sizeof v);
                return PyFloat_FromDouble(v);
            }
            break;
        case ItemKind::kComplex:
            if (item->size == 2 * sizeof(float)) {
                float v[2];
                std::memcpy(v, p, sizeof v);
                return PyComplex_FromDoubles(v[0], v[1]);
            }
            break;
        case ItemKind::kObject: {
            PyObject* o;
            std::memcpy(&o, p, sizeof o);
            // An empty object slot reads as None.
            if (!o) o = Py_None;
            Py_INCREF(o);
            return o;
        }
        default:
            break;
    }
    PyErr_Format(PyExc_TypeError, "items of type '%s' cannot be read", item->name);
    return nullptr;
}

int write_item(const ItemType* item, char* p, PyObject* value) {
    switch (item->kind) {
        case ItemKind::kReal:
            if (item->size == sizeof(float)) {
                const double d =
                    PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
                // -1.0 is a valid float, so only a set exception marks failure. The value is
                // narrowed to float when stored.
                if (d == -1.0 && PyErr_Occurred()) return -1;
                const float v = static_cast<float>(d);
                std::memcpy(p, &v, sizeof v);
                return 0;
            }
            break;
        case ItemKind::kComplex:
            if (item->size == 2 * sizeof(float)) {
                const Py_complex c = PyComplex_AsCComplex(value);
                if (c.real == -1.0 && PyErr_Occurred()) return -1;
                const float v[2] = {static_cast<float>(c.real), static_cast<float>(c.imag)};
                std::memcpy(p, v, sizeof v);
                return 0;
            }
            break;
        case ItemKind::kObject: {
            PyObject* old;
            std::memcpy(&old, p, sizeof old);
            // The new value is referenced before the old one is released. Storing the object
            // already in the slot therefore cannot free it midway.
            Py_INCREF(value);
            std::memcpy(p, &value, sizeof value);
            Py_XDECREF(old);
            return 0;
        }
        default:
            break;
    }
    PyErr_Format(PyExc_TypeError, "items of type '%s' cannot be written", item->name);
    return -1;
}

// The address of the item named by `key`: an integer for one axis, a tuple of
// one integer per axis otherwise.
char* item_address(TypedView* self, PyObject* key) {
    const Py_buffer& b = self->view;
    const int ndim = b.ndim;
    Py_ssize_t index[kMaxBufferDims] = {0};
    const bool tuple = PyTuple_Check(key);
    // An integer key counts as one index, so it fits only a one-axis view. A tuple must give
    // exactly ndim indices.
    const Py_ssize_t given = tuple ? PyTuple_GET_SIZE(key) : 1;
    if (given != ndim) {
        PyErr_Format(PyExc_TypeError, "expected %d indices, got %zd", ndim, given);
        return nullptr;
    }
    for (int i = 0; i < ndim; ++i) {
        PyObject* k = tuple ? PyTuple_GET_ITEM(key, i) : key;
        if (!PyIndex_Check(k)) {
            PyErr_Format(PyExc_TypeError, "indices must be integers, not %.200s",
                         Py_TYPE(k)->tp_name);
            return nullptr;
        }
        // An index too large for Py_ssize_t raises IndexError.
        index[i] = PyNumber_AsSsize_t(k, PyExc_IndexError);
        if (index[i] == -1 && PyErr_Occurred()) return nullptr;
    }
    BufferView v{};
    v.data = static_cast<char*>(b.buf);
    for (int i = 0; i < ndim; ++i) {
        // Without shape the extent is len / itemsize. Without strides the last axis steps by
        // itemsize and each earlier one by the next stride times the next extent, so shape (2, 3)
        // with itemsize 4 gives strides (12, 4).
        v.shape[i] = b.shape ? b.shape[i] : b.len / b.itemsize;
        v.strides[i] = b.strides ? b.strides[i] : b.itemsize;
    }
    if (!b.strides) {
        for (int i = ndim - 2; i >= 0; --i) v.strides[i] = v.strides[i + 1] * v.shape[i + 1];
    }
    // view_element wraps negative indices and checks bounds.
    return view_element(v, ndim, index);
}

// -------------------------------------------------------------- type slots

int typed_traverse(PyObject* o, visitproc visit, void* arg) {
    TypedView* self = as_typed(o);
    Py_VISIT(self->exporter);
    // view.obj is visited only when this object took the export itself.
    if (self->has_export) Py_VISIT(self->view.obj);
    return 0;
}

int typed_clear(PyObject* o) {
    // Only the exporter is cleared here; the export held in view is released at deallocation.
    Py_CLEAR(as_typed(o)->exporter);
    return 0;
}

void typed_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    TypedView* self = as_typed(o);
    if (self->has_export) {
        // has_export is reset before the release so the export is released only once.
        self->has_export = false;
        PyBuffer_Release(&self->view);
    }
    Py_CLEAR(self->exporter);
    Py_CLEAR(self->size);
    Py_TYPE(o)->tp_free(o);
}

int view_object_traverse(PyObject* o, visitproc visit, void* arg) {
    ViewObject* self = as_view_object(o);
    Py_VISIT(self->base.exporter);
    if (self->holds_foreign) Py_VISIT(self->foreign.obj);
    return 0;
}

void view_object_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    ViewObject* self = as_view_object(o);
    // A view object holds either its own export of a foreign owner or one acquisition on one of
    // our typed views, and only the matching one is undone. Its base view never has an export of
    // its own.
    if (self->holds_foreign) {
        self->holds_foreign = false;
        PyBuffer_Release(&self->foreign);
        self->from = BufferView{};
    } else {
        release_view(&self->from);
    }
    Py_CLEAR(self->base.exporter);
    Py_CLEAR(self->base.size);
    Py_TYPE(o)->tp_free(o);
}

int typed_getbuffer(PyObject* o, Py_buffer* out, int flags) {
    TypedView* self = as_typed(o);
    const Py_buffer& b = self->view;
    // The view is re-exported as is. A read-only view refuses writable requests, and format,
    // shape, strides and suboffsets are passed only when flags ask for them; suboffsets need the
    // full PyBUF_INDIRECT.
    if ((flags & PyBUF_WRITABLE) && b.readonly) {
        PyErr_SetString(PyExc_ValueError,
                        "Cannot create writable memory view from read-only memoryview");
        return -1;
    }
    out->buf = b.buf;
    out->len = b.len;
    out->itemsize = b.itemsize;
    out->readonly = b.readonly;
    out->ndim = b.ndim;
    out->format = (flags & PyBUF_FORMAT) ? b.format : nullptr;
    out->shape = (flags & PyBUF_ND) ? b.shape : nullptr;
    out->strides = (flags & PyBUF_STRIDES) ? b.strides : nullptr;
    out->suboffsets = (flags & PyBUF_INDIRECT) == PyBUF_INDIRECT ? b.suboffsets : nullptr;
    out->internal = nullptr;
    // The consumer's PyBuffer_Release drops this reference; the type has no release slot.
    Py_INCREF(o);
    out->obj = o;
    return 0;
}

PyBufferProcs typed_as_buffer = {typed_getbuffer, nullptr};

Py_ssize_t typed_length(PyObject* o) {
    const Py_buffer& b = as_typed(o)->view;
    // The first extent, or 1 when the view has no axes or no shape.
    return b.ndim >= 1 && b.shape ? b.shape[0] : 1;
}

PyObject* typed_subscript(PyObject* o, PyObject* key) {
    char* p = item_address(as_typed(o), key);
    return p ? read_item(as_typed(o)->item, p) : nullptr;
}

int typed_ass_subscript(PyObject* o, PyObject* key, PyObject* value) {
    TypedView* self = as_typed(o);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete memoryview items");
        return -1;
    }
    if (self->view.readonly) {
        PyErr_SetString(PyExc_TypeError, "Cannot assign to read-only memoryview");
        return -1;
    }
    char* p = item_address(self, key);
    return p ? write_item(self->item, p, value) : -1;
}

PyMappingMethods typed_as_mapping = {typed_length, typed_subscript, typed_ass_subscript};

PyObject* exporter_class_name(TypedView* self) {
    // A view without an exporter is shown as having None's class. The class name is repr'd, so a
    // bytearray exporter gives "<MemoryView of 'bytearray' at 0x...>".
    PyObject* exporter = self->exporter ? self->exporter : Py_None;
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exporter)), "__name__"));
    if (!name) return nullptr;
    return PyObject_Repr(name.get());
}

PyObject* typed_repr(PyObject* o) {
    Ref name(exporter_class_name(as_typed(o)));
    if (!name) return nullptr;
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(o)));
    return PyUnicode_FromFormat("<MemoryView of %U at %s>", name.get(), address);
}

PyObject* typed_str(PyObject* o) {
    Ref name(exporter_class_name(as_typed(o)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<MemoryView of %U object>", name.get());
}

PyObject* get_base(PyObject* o, void*) {
    PyObject* exporter = as_typed(o)->exporter ? as_typed(o)->exporter : Py_None;
    Py_INCREF(exporter);
    return exporter;
}

PyObject* get_size(PyObject* o, void*) {
    TypedView* self = as_typed(o);
    if (!self->size) {
        const Py_buffer& b = self->view;
        // Product of the extents, or len / itemsize without shape (0 when itemsize is 0). It is
        // computed once and kept.
        self->size = b.shape ? PyLong_FromSsize_t(product(b.shape, b.ndim))
                             : PyLong_FromSsize_t(b.itemsize ? b.len / b.itemsize : 0);
        if (!self->size) return nullptr;
    }
    Py_INCREF(self->size);
    return self->size;
}

PyObject* ssize_tuple(const Py_ssize_t* values, int n) {
    // A missing array (no shape or no strides) gives an empty tuple rather than one with ndim
    // items.
    if (!values) return PyTuple_New(0);
    Ref t(PyTuple_New(n));
    if (!t) return nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject* item = PyLong_FromSsize_t(values[i]);
        // On failure the Ref frees the partly filled tuple.
        if (!item) return nullptr;
        PyTuple_SET_ITEM(t.get(), i, item);
    }
    return t.release();
}

PyObject* get_shape(PyObject* o, void*) {
    const Py_buffer& b = as_typed(o)->view;
    return ssize_tuple(b.shape, b.ndim);
}

PyObject* get_strides(PyObject* o, void*) {
    const Py_buffer& b = as_typed(o)->view;
    return ssize_tuple(b.strides, b.ndim);
}

PyObject* get_ndim(PyObject* o, void*) { return PyLong_FromLong(as_typed(o)->view.ndim); }

PyObject* get_itemsize(PyObject* o, void*) {
    return PyLong_FromSsize_t(as_typed(o)->view.itemsize);
}

PyGetSetDef typed_getset[] = {
    {const_cast<char*>("base"), get_base, nullptr, nullptr, nullptr},
    {const_cast<char*>("size"), get_size, nullptr, nullptr, nullptr},
    {const_cast<char*>("shape"), get_shape, nullptr, nullptr, nullptr},
    {const_cast<char*>("strides"), get_strides, nullptr, nullptr, nullptr},
    {const_cast<char*>("ndim"), get_ndim, nullptr, nullptr, nullptr},
    {const_cast<char*>("itemsize"), get_itemsize, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* typed_reduce(PyObject* o, PyObject*) {
    char name[300];
    // The qualified name, cut to fit 300 bytes, goes to refuse_reduce, and its result is returned
    // unchanged.
    std::snprintf(name, sizeof name, "%s.__reduce__", Py_TYPE(o)->tp_name);
    return refuse_reduce(name);
}

PyObject* typed_setstate(PyObject* o, PyObject*) {
    char name[300];
    std::snprintf(name, sizeof name, "%s.__setstate__", Py_TYPE(o)->tp_name);
    return refuse_setstate(name);
}

PyMethodDef typed_methods[] = {
    {"__reduce__", typed_reduce, METH_NOARGS, nullptr},
    {"__setstate__", typed_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int format_name(char* out, int size, const char* path, const char* suffix) {
    // Returns -1 when snprintf fails or the result would not fit in size bytes, so a cut-off name
    // is never used.
    const int n = std::snprintf(out, size, "%s%s", path, suffix);
    return n >= 0 && n < size ? 0 : -1;
}

int item_size_error(Py_ssize_t itemsize, const ItemType& item) {
    // Always returns -1, so callers can return it directly. "byte" gets its "s" only for sizes
    // above 1.
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                 itemsize, itemsize > 1 ? "s" : "", item.name, item.size, item.size > 1 ? "s" : "");
    return -1;
}

// The view's axes against the rules: the last one contiguous, the others
// following, all direct, the whole C-contiguous.
int check_layout(const Py_buffer& b, int rank, const Py_ssize_t* shape) {
    const Py_ssize_t itemsize = b.itemsize;
    for (int i = 0; i < rank; ++i) {
        if (shape[i] > 1) {
            if (b.strides) {
                const Py_ssize_t s = b.strides[i];
                // The last axis must step by exactly itemsize. The others need a stride of at
                // least itemsize in absolute value: itemsize 8 refuses a stride of 4 or -4. Axes
                // of extent 0 or 1 skip these tests.
                const bool bad = i == rank - 1 ? s != itemsize : (s > -itemsize && s < itemsize);
                if (bad) {
                    PyErr_SetString(PyExc_ValueError,
                                    "Buffer and memoryview are not contiguous in the same "
                                    "dimension.");
                    return -1;
                }
            } else if (b.suboffsets) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                return -1;
            }
        }
        // Any non-negative suboffset marks an indirect axis, which direct access cannot follow.
        if (b.suboffsets && b.suboffsets[i] >= 0) {
            PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.",
                         i);
            return -1;
        }
    }
    if (b.strides) {
        // Walks from the last axis, multiplying the expected stride by each extent: shape (2, 3)
        // with itemsize 8 must have strides (24, 8). Once the product overflows, every further
        // axis of extent above 1 is refused.
        Py_ssize_t expected = itemsize;
        bool overflowed = false;
        for (int i = rank - 1; i >= 0; --i) {
            if (shape[i] > 1 && (overflowed || b.strides[i] != expected)) {
                PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                return -1;
            }
            if (!overflowed && __builtin_mul_overflow(expected, shape[i], &expected)) {
                overflowed = true;
            }
        }
    }
    return 0;
}

// Bodies and the compute library go by the extents alone, so an exporter's
// length must be exactly the bytes its extents describe (no negative extent).
int check_length(const Py_buffer& b, int rank, const Py_ssize_t* shape) {
    // bytes is itemsize times every extent, so itemsize 4 and shape (2, 3) need len 24. A negative
    // size or extent, or an overflow, fails like a mismatch.
    Py_ssize_t bytes = b.itemsize;
    bool bad = bytes < 0;
    for (int i = 0; i < rank && !bad; ++i) {
        bad = shape[i] < 0 || __builtin_mul_overflow(bytes, shape[i], &bytes);
    }
    if (!bad && bytes == b.len) return 0;
    PyErr_Format(PyExc_ValueError, "Buffer length (%zd bytes) does not match its extents", b.len);
    return -1;
}

}  // namespace

// ------------------------------------------------------------ free functions

void add_acquisition(const BufferView& view) {
    // Null and None owners carry no count. Any other owner is cast to one of our typed views
    // without a check.
    if (!view.owner || view.owner == Py_None) return;
    const int before = as_typed(view.owner)->count.fetch_add(1);
    if (before < 0) bad_count(before, __LINE__);
    // The first acquisition takes the reference that keeps the owner alive while views exist.
    if (before == 0) Py_INCREF(view.owner);
}

void release_view(BufferView* view) {
    // owner and data are cleared first, so releasing the same view a second time does nothing.
    PyObject* owner = view->owner;
    view->owner = nullptr;
    view->data = nullptr;
    if (!owner || owner == Py_None) return;
    const int before = as_typed(owner)->count.fetch_sub(1);
    if (before < 1) bad_count(before, __LINE__);
    // The last release drops that reference, which can free the owner.
    if (before == 1) Py_DECREF(owner);
}

int check_view_set(const BufferView& view, const char* name) {
    // A None view counts as set. Only a null owner is reported, worded as an unassigned local
    // called name.
    if (view.owner) return 0;
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment",
                 name);
    return -1;
}

char* view_element(const BufferView& view, int ndim, const Py_ssize_t* index) {
    // Each negative index is wrapped once by its extent: -1 of extent 5 becomes 4, while -6 stays
    // out of range. Out-of-range axes do not stop the walk, and the error names the last bad axis.
    int bad_axis = -1;
    char* p = view.data;
    for (int i = 0; i < ndim; ++i) {
        Py_ssize_t k = index[i];
        if (k < 0) k += view.shape[i];
        if (k < 0 || k >= view.shape[i]) {
            bad_axis = i;
            continue;
        }
        p += k * view.strides[i];
    }
    if (bad_axis >= 0) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", bad_axis);
        return nullptr;
    }
    return p;
}

char* view_first_element(const BufferView& view, int ndim) {
    // Index 0 on every axis, so an axis of extent 0 gives IndexError.
    static const Py_ssize_t zeros[kMaxBufferDims] = {0};
    return view_element(view, ndim, zeros);
}

// ----------------------------------------------------------------- classes

BufferTypes::BufferTypes(const char* module_path) : path_(module_path) {
    typed_view_name_[0] = view_object_name_[0] = '\0';
    request_func_[0] = convert_func_[0] = view_object_func_[0] = '\0';
    // The type objects are zeroed here and filled by ready().
    std::memset(&typed_view_type_, 0, sizeof typed_view_type_);
    std::memset(&view_object_type_, 0, sizeof view_object_type_);
}

int BufferTypes::ready() {
    // Called more than once, ready() does its work only the first time.
    if (ready_) return 0;
    // Every name is built in fixed storage inside this object and the type objects point at it, so
    // this object must outlive the types.
    if (format_name(typed_view_name_, kNameSize, path_, ".memoryview") < 0 ||
        format_name(view_object_name_, kNameSize, path_, "._memoryviewslice") < 0 ||
        format_name(request_func_, kNameSize, path_, ".memoryview.__cinit__") < 0 ||
        format_name(convert_func_, kNameSize, path_, ".memoryview_from_object") < 0 ||
        format_name(view_object_func_, kNameSize, path_, "._memoryviewslice.__cinit__") < 0) {
        PyErr_Format(PyExc_SystemError, "module path too long: %s", path_);
        return -1;
    }

    PyTypeObject typed = {PyVarObject_HEAD_INIT(nullptr, 0)};
    typed.tp_name = typed_view_name_;
    typed.tp_basicsize = sizeof(TypedView);
    typed.tp_dealloc = typed_dealloc;
    typed.tp_repr = typed_repr;
    typed.tp_str = typed_str;
    typed.tp_as_mapping = &typed_as_mapping;
    typed.tp_as_buffer = &typed_as_buffer;
    typed.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    typed.tp_traverse = typed_traverse;
    typed.tp_clear = typed_clear;
    typed.tp_methods = typed_methods;
    typed.tp_getset = typed_getset;
    typed_view_type_ = typed;

    // The view-object type starts as a copy of the typed-view type and keeps its repr, str,
    // mapping, buffer and clear slots. Methods and getsets come through tp_base instead of being
    // repeated.
    PyTypeObject derived = typed;
    derived.tp_name = view_object_name_;
    derived.tp_basicsize = sizeof(ViewObject);
    derived.tp_dealloc = view_object_dealloc;
    derived.tp_traverse = view_object_traverse;
    derived.tp_methods = nullptr;
    derived.tp_getset = nullptr;
    derived.tp_base = &typed_view_type_;
    view_object_type_ = derived;

    // The base type is readied first, so the derived one inherits from a ready type.
    if (PyType_Ready(&typed_view_type_) < 0) return -1;
    if (PyType_Ready(&view_object_type_) < 0) return -1;
    ready_ = true;
    return 0;
}

bool BufferTypes::owns(PyObject* o) const {
    // Before ready() nothing counts as ours. Subclasses, view objects included, count as ours.
    return ready_ && PyObject_TypeCheck(o, const_cast<PyTypeObject*>(&typed_view_type_));
}

int BufferTypes::acquisition_count(PyObject* o) const {
    // Returns -1 for objects that are not ours.
    return owns(o) ? as_typed(o)->count.load() : -1;
}

int BufferTypes::convert(PyObject* obj, int rank, const ItemType& item, BufferView* out) {
    *out = BufferView{};
    if (rank < 1 || rank > kMaxBufferDims) {
        PyErr_Format(PyExc_SystemError, "buffer rank %d out of range", rank);
        return -1;
    }
    if (obj == Py_None) {
        // None converts to a view with no data whose owner is None.
        out->owner = Py_None;
        return 0;
    }
    Ref created;
    TypedView* holder;
    // A typed view of ours with an equivalent item type is reused as is. Anything else gets a new
    // holder that takes its own export of obj with kBufferRequest.
    if (owns(obj) && equivalent_items(*as_typed(obj)->item, item)) {
        holder = as_typed(obj);
    } else {
        created.reset(alloc_typed(&typed_view_type_));
        if (created && PyObject_GetBuffer(obj, &as_typed(created.get())->view, kBufferRequest) < 0) {
            created.reset();
        }
        if (!created) {
            // A failed request adds two entries: the inner request first, then the conversion.
            add_traceback(request_func_, kRequestLine, kGeneratedSource);
            add_traceback(convert_func_, kConvertLine, kGeneratedSource);
            return -1;
        }
        holder = as_typed(created.get());
        holder->has_export = true;
        holder->flags = kBufferRequest;
        holder->item = &item;
        Py_INCREF(obj);
        holder->exporter = obj;
    }

    const Py_buffer& b = holder->view;
    // On any failure below, a new holder is freed through created, which releases its export.
    if (b.ndim != rank) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     rank, b.ndim);
        return -1;
    }
    // The format is checked only for a new holder; a reused one is accepted on the strength of its
    // equivalent item type.
    if (created && check_item_format(b.format, item) < 0) return -1;
    if (b.itemsize != item.size) return item_size_error(b.itemsize, item);
    Py_ssize_t shape[kMaxBufferDims];
    for (int i = 0; i < rank; ++i) {
        // Without shape, only a one-axis buffer is accepted, with extent len / itemsize.
        if (b.shape) {
            shape[i] = b.shape[i];
        } else if (rank == 1) {
            shape[i] = b.len / b.itemsize;
        } else {
            PyErr_SetString(PyExc_ValueError, "Buffer exposes no extents");
            return -1;
        }
    }
    if (check_layout(b, rank, shape) < 0) return -1;
    if (check_length(b, rank, shape) < 0) return -1;

    out->data = static_cast<char*>(b.buf);
    for (int i = 0; i < rank; ++i) {
        out->shape[i] = shape[i];
        out->suboffsets[i] = b.suboffsets ? b.suboffsets[i] : -1;
    }
    if (b.strides) {
        for (int i = 0; i < rank; ++i) out->strides[i] = b.strides[i];
    } else {
        // Missing strides are made C-contiguous, as in item_address.
        out->strides[rank - 1] = b.itemsize;
        for (int i = rank - 2; i >= 0; --i) out->strides[i] = out->strides[i + 1] * shape[i + 1];
    }
    PyObject* owner = reinterpret_cast<PyObject*>(holder);
    // A new holder's creation reference becomes the one its acquisitions share (count 0 to 1). A
    // reused holder takes that reference only on its first acquisition.
    const int before = holder->count.fetch_add(1);
    if (before < 0) bad_count(before, __LINE__);
    if (created) {
        // The creation reference becomes the one the acquisitions share.
        created.release();
    } else if (before == 0) {
        Py_INCREF(owner);
    }
    out->owner = owner;
    return 0;
}

PyObject* BufferTypes::view_object(const BufferView& view, int ndim, const ItemType& item) {
    // An unset view is an internal error, and a None view gives None.
    if (!view.owner) {
        PyErr_SetString(PyExc_SystemError, "view object of an unset buffer view");
        return nullptr;
    }
    if (view.owner == Py_None) {
        Py_RETURN_NONE;
    }
    if (ndim < 1 || ndim > kMaxBufferDims) {
        PyErr_Format(PyExc_SystemError, "buffer rank %d out of range", ndim);
        return nullptr;
    }
    Ref made(alloc_typed(&view_object_type_));
    if (!made) {
        add_traceback(view_object_func_, kViewObjectLine, kGeneratedSource);
        return nullptr;
    }
    ViewObject* self = as_view_object(made.get());
    TypedView* base = &self->base;
    // The view object keeps its own copy of the view, and its Py_buffer points into this copy's
    // shape and strides.
    self->from = view;
    const Py_buffer* source;
    if (owns(view.owner)) {
        TypedView* owner = as_typed(view.owner);
        // The copy is a separate acquisition on our owner, undone in view_object_dealloc.
        add_acquisition(self->from);
        base->item = owner->item;
        base->exporter = owner->exporter;
        source = &owner->view;
    } else {
        // Kept alive through its own export: its count is not ours to change.
        if (PyObject_GetBuffer(view.owner, &self->foreign, PyBUF_RECORDS_RO) < 0) {
            // from is cleared before made is freed, so deallocation does not release an
            // acquisition that was never taken on a foreign owner.
            self->from = BufferView{};
            add_traceback(view_object_func_, kViewObjectLine, kGeneratedSource);
            return nullptr;
        }
        self->holds_foreign = true;
        base->item = &item;
        base->exporter = view.owner;
        source = &self->foreign;
    }
    Py_XINCREF(base->exporter);

    Py_buffer& b = base->view;
    b.buf = view.data;
    // obj stays null and has_export stays false, so the typed-view release path never releases
    // this buffer.
    b.obj = nullptr;
    b.itemsize = source->itemsize;
    b.readonly = source->readonly;
    b.format = source->format;
    b.ndim = ndim;
    b.shape = self->from.shape;
    b.strides = self->from.strides;
    b.suboffsets = nullptr;
    // suboffsets are exposed only when some axis is indirect.
    for (int i = 0; i < ndim; ++i) {
        if (self->from.suboffsets[i] >= 0) b.suboffsets = self->from.suboffsets;
    }
    // len follows from the copied extents: itemsize 4 and shape (2, 3) give 24.
    b.len = b.itemsize * product(self->from.shape, ndim);
    b.internal = nullptr;
    return made.release();
}

int BufferTypes::view_matches(const BufferView& view, const ItemType& item) {
    // Returns 1 on a match, 0 on a mismatch, and -1 with an exception set. A None view matches any
    // item type.
    if (!view.owner) {
        PyErr_SetString(PyExc_SystemError, "item type of an unset buffer view");
        return -1;
    }
    if (view.owner == Py_None) return 1;
    if (owns(view.owner)) return equivalent_items(*as_typed(view.owner)->item, item) ? 1 : 0;
    Py_buffer b;
    if (PyObject_GetBuffer(view.owner, &b, PyBUF_RECORDS_RO) < 0) return -1;
    int result = 0;
    if (b.itemsize == item.size) {
        result = check_item_format(b.format, item) == 0 ? 1 : 0;
        // Any exception check_item_format left is cleared, because a mismatch is an answer here,
        // not an error.
        PyErr_Clear();
    }
    PyBuffer_Release(&b);
    return result;
}

int BufferTypes::check_view(const BufferView& view, const ItemType& item, const char* name) {
    // Raising counterpart of view_matches. An unset view raises UnboundLocalError and None passes.
    // Our views compare item types, while foreign ones check the format and then the item size of
    // a fresh export.
    if (check_view_set(view, name) < 0) return -1;
    if (view.owner == Py_None) return 0;
    if (owns(view.owner)) {
        const ItemType& got = *as_typed(view.owner)->item;
        if (equivalent_items(got, item)) return 0;
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                     item.name, got.name);
        return -1;
    }
    Py_buffer b;
    if (PyObject_GetBuffer(view.owner, &b, PyBUF_RECORDS_RO) < 0) return -1;
    int result = check_item_format(b.format, item);
    if (result == 0 && b.itemsize != item.size) result = item_size_error(b.itemsize, item);
    PyBuffer_Release(&b);
    return result;
}

}  // namespace kavri
