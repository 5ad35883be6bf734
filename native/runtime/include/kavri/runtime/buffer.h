// Typed buffer views: array arguments taken through the buffer protocol,
// checked against a rank and an item type, and handed to bodies by value.
//
// Three things take part:
// - BufferView, the by-value record an entry fills and a body reads;
// - the typed view, an object of the module's class "<path>.memoryview" that
//   holds one acquired Py_buffer, its item type and an acquisition count;
// - the view object, an object of "<path>._memoryviewslice" (derived from the
//   typed-view class) that a body makes over a BufferView to give the memory
//   to interpreter code (np.asarray, overrides, `size`).
//
// The acquisition count of a typed view counts the BufferViews (including the
// copies inside view objects) that use it. While it is above zero they share
// one reference to the typed view: the acquisition that raises it from zero
// takes that reference, the release that brings it back to zero drops it. The
// typed view gives its buffer back to the exporter when it is destroyed.
#pragma once

#include <Python.h>

namespace kavri {

constexpr int kMaxBufferDims = 8;

// The request made of every exporter: writable, formatted, C-contiguous (0x3D).
constexpr int kBufferRequest = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;

// The record a body receives. `owner` is the typed view holding the buffer,
// Py_None (not owned) for a None argument, or null while unset. Only the first
// `rank` slots of the three arrays are meaningful; the others are 0. Copies
// are not acquisitions of their own.
struct BufferView {
    PyObject* owner;
    char* data;
    Py_ssize_t shape[kMaxBufferDims];
    Py_ssize_t strides[kMaxBufferDims];
    Py_ssize_t suboffsets[kMaxBufferDims];
};

inline bool view_is_unset(const BufferView& v) { return v.owner == nullptr; }
inline bool view_is_none(const BufferView& v) { return v.owner == Py_None; }

// What one item of a buffer must be. The kind carries the signedness of
// integers.
enum class ItemKind : char {
    kReal = 'R',
    kComplex = 'C',
    kObject = 'O',
    kSignedInt = 'I',
    kUnsignedInt = 'U',
    kChar = 'H',
};

struct ItemType {
    const char* name;  // used in messages
    Py_ssize_t size;   // bytes
    ItemKind kind;
};

extern const ItemType kFloatItem;         // "float", 4 bytes, real
extern const ItemType kFloatComplexItem;  // "float complex", 8 bytes, complex
extern const ItemType kDelayItem;         // "_PlaneWave2D", 8 bytes, object reference

// Same record, or same size and kind (a character kind on either side only
// needs the same size).
bool equivalent_items(const ItemType& a, const ItemType& b);

// The format reader: 0 when `format` (null reads as "B") describes exactly one
// item of `item`'s kind and size at offset 0, else -1 with a ValueError.
int check_item_format(const char* format, const ItemType& item);

// Gives one acquisition back: lowers the count of the view's typed view (the
// release that reaches zero drops the shared reference) and leaves the view
// unset. Unset and None views are only cleared. Never fails; a count that
// would go below zero stops the process.
void release_view(BufferView* view);

// Takes one more acquisition of a set view's typed view (nothing for None).
void add_acquisition(const BufferView& view);

// UnboundLocalError "local variable '<name>' referenced before assignment"
// for an unset view: returns -1; 0 otherwise.
int check_view_set(const BufferView& view, const char* name);

// Address of the item at `index` (one per axis; negative counts from the
// end), or null with IndexError "Out of bounds on buffer access (axis %d)"
// naming the highest axis out of bounds.
char* view_element(const BufferView& view, int ndim, const Py_ssize_t* index);

// The item whose indices are all 0 (a None view names axis ndim - 1).
char* view_first_element(const BufferView& view, int ndim);

// Releases a view when it goes out of scope (unless released before).
class ScopedBufferView {
public:
    ScopedBufferView() : view{} {}
    ~ScopedBufferView() { release_view(&view); }
    ScopedBufferView(const ScopedBufferView&) = delete;
    ScopedBufferView& operator=(const ScopedBufferView&) = delete;

    BufferView view;
};

// The typed-view and view-object classes of one module.
//
//     kavri::BufferTypes g_buffers("kavri.core.natx.imaging.das.beamsum");
//     // module start-up, before any entry can run:
//     if (g_buffers.ready() < 0) return fail(...);
//     // entry:
//     kavri::ScopedBufferView raw;
//     if (g_buffers.convert(arg, 4, kavri::kFloatItem, &raw.view) < 0) ...
//     // body:
//     kavri::Ref obj(g_buffers.view_object(raw.view, 4, kavri::kFloatItem));
class BufferTypes {
public:
    explicit BufferTypes(const char* module_path);
    BufferTypes(const BufferTypes&) = delete;
    BufferTypes& operator=(const BufferTypes&) = delete;

    // Readies both classes (not stored in the module). 0, or -1 with an
    // exception set. Calling it again does nothing.
    int ready();

    PyTypeObject* typed_view_type() { return &typed_view_type_; }
    PyTypeObject* view_object_type() { return &view_object_type_; }

    // True for a typed view or view object of this module.
    bool owns(PyObject* o) const;

    // Turns an argument into a view of `rank` axes (1 to 8) whose items are
    // `item`. None gives the None view; a typed view of this module with an
    // equivalent item type is taken over without a new request; anything else
    // is requested with kBufferRequest and checked. Returns 0 with `out` set,
    // or -1 with an exception set, `out` unset and nothing held.
    int convert(PyObject* obj, int rank, const ItemType& item, BufferView* out);

    // A new view object over `view` with `ndim` axes: the same memory, format
    // and extents, `size`, item access, and one acquisition held while it
    // lives. None for a None view. `item` chooses the item access when the
    // owner is not of this module (a view made by another module, which is
    // then kept alive through its own buffer export). The view must be set.
    PyObject* view_object(const BufferView& view, int ndim, const ItemType& item);

    // Whether the items of a set or None view are `item`'s: 1, 0, or -1 with
    // an exception set. A None view matches. Typed views of this module
    // compare their records; another owner has its exported format read.
    int view_matches(const BufferView& view, const ItemType& item);

    // check_view_set, then ValueError "Buffer dtype mismatch, ..." when the
    // view's items are not `item`'s. 0 or -1.
    int check_view(const BufferView& view, const ItemType& item, const char* name);

    // Acquisition count of a typed view of this module, -1 for anything else.
    int acquisition_count(PyObject* o) const;

    const char* module_path() const { return path_; }

private:
    static constexpr int kNameSize = 256;

    const char* path_;
    char typed_view_name_[kNameSize];
    char view_object_name_[kNameSize];
    char request_func_[kNameSize];
    char convert_func_[kNameSize];
    char view_object_func_[kNameSize];
    bool ready_ = false;
    PyTypeObject typed_view_type_;
    PyTypeObject view_object_type_;
};

}  // namespace kavri
