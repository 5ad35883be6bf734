/*
 * Defines the host and device beamformer Python types from one set of templates chosen by `Side`.
 * Creating an instance binds five axis arguments and turns each into a float vector. The vectors
 * are moved into a new engine, and the three image-axis sizes are stored as the `size_image`
 * tuple. The collector's traverse and clear hooks see only `size_image`; dealloc also deletes the
 * engine. Each instance's `vtab` points at the global method table of its side, and only the host
 * type exposes `shape_image`.
 */
#include "beamformer.h"

#include <utility>
#include <vector>

#include "kavri/runtime/args.h"
#include "kavri/runtime/convert.h"
#include "kavri/runtime/errors.h"
#include "kavri/runtime/module.h"
#include "kavri/runtime/object.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"
#include "lines.h"
#include "vtable.h"

namespace beamsum {

// Each instance's `vtab` points at one of these two tables, picked by `table_of`.
MethodTable g_host_table;
MethodTable g_device_table;

namespace {

using kavri::Ref;

// Per-side traceback data: the `__cinit__` function name and the line numbers reported for each
// failure stage.
template <Side S>
struct ClassInfo;
template <>
struct ClassInfo<Side::kHost> {
    static constexpr const char* init_name = BEAMSUM_PATH "._beamsum_host.__cinit__";
    static constexpr ClassLines lines = kHostClassLines;
};
template <>
struct ClassInfo<Side::kDevice> {
    static constexpr const char* init_name = BEAMSUM_PATH "._beamsum_device.__cinit__";
    static constexpr ClassLines lines = kDeviceClassLines;
};

template <Side S>
const MethodTable* table_of() {
    return S == Side::kHost ? &g_host_table : &g_device_table;
}

template <Side S>
PyObject* beamformer_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
    using Info = ClassInfo<S>;
    using Engine = typename EngineOf<S>::type;
    Ref o(kavri::alloc_instance(t));
    if (!o) return nullptr;
    auto* self = reinterpret_cast<BeamformerObject<S>*>(o.get());
    self->vtab = table_of<S>();
    // `size_image` holds None before any step can fail, so clear, traverse and dealloc always find
    // an object there.
    Py_INCREF(Py_None);
    self->size_image = Py_None;

    static const char* const names[] = {"element_positions", "t_axis", "x_im_axis", "y_im_axis",
                                        "z_im_axis"};
    PyObject* v[5];
    Ref keep;
    if (kavri::bind_args("__cinit__", args, kwds, names, 5, v, &keep) < 0) {
        kavri::add_traceback(Info::init_name, Info::lines.arguments, kSource);
        return nullptr;
    }
    // The five arguments are converted in order, and the first failure stops construction with
    // that conversion's error still set.
    std::vector<float> vectors[5];
    for (int i = 0; i < 5; ++i) {
        if (kavri::float_vector_from_iterable(v[i], &vectors[i]) < 0) {
            kavri::add_traceback(Info::init_name, Info::lines.conversion, kSource);
            return nullptr;
        }
    }
    // `guarded` turns a C++ exception from the engine constructor into a Python error and reports
    // false. The vectors are moved, not copied.
    const bool built = kavri::guarded([&] {
        self->_thisptr = new Engine(std::move(vectors[0]), std::move(vectors[1]),
                                    std::move(vectors[2]), std::move(vectors[3]),
                                    std::move(vectors[4]));
    });
    if (!built) {
        kavri::add_traceback(Info::init_name, Info::lines.conversion, kSource);
        return nullptr;
    }
    // The shape is read from the `size` attributes of the original x, y and z axis arguments, not
    // from the converted vectors. For example, sizes 128, 1 and 256 give `(128, 1, 256)`.
    Ref sizes[3];
    for (int i = 0; i < 3; ++i) {
        sizes[i].reset(PyObject_GetAttrString(v[2 + i], "size"));
        if (!sizes[i]) {
            kavri::add_traceback(Info::init_name, Info::lines.image_shape, kSource);
            return nullptr;
        }
    }
    PyObject* shape = PyTuple_Pack(3, sizes[0].get(), sizes[1].get(), sizes[2].get());
    if (!shape) {
        kavri::add_traceback(Info::init_name, Info::lines.image_shape, kSource);
        return nullptr;
    }
    // `Py_SETREF` drops the None placeholder.
    Py_SETREF(self->size_image, shape);
    // On any earlier `return nullptr`, `o` releases the partly built instance.
    return o.release();
}

// `size_image` is the only Python reference the collector is shown.
template <Side S>
int beamformer_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<BeamformerObject<S>*>(o);
    Py_VISIT(self->size_image);
    return 0;
}

// Clear puts None back instead of null, so the `shape_image` getter can always take a reference to
// it.
template <Side S>
int beamformer_clear(PyObject* o) {
    auto* self = reinterpret_cast<BeamformerObject<S>*>(o);
    PyObject* old = self->size_image;
    Py_INCREF(Py_None);
    self->size_image = Py_None;
    Py_XDECREF(old);
    return 0;
}

// Release: a pending finaliser runs first (and may revive the object), then
// the engine is destroyed and the memory given back.
template <Side S>
void beamformer_dealloc(PyObject* o) {
    // If finalisation revived the object, nothing may be freed.
    if (kavri::finalizer_revived(o, &beamformer_dealloc<S>)) return;
    // The object is untracked before its fields are torn down, so the collector never visits a
    // half-released object.
    PyObject_GC_UnTrack(o);
    auto* self = reinterpret_cast<BeamformerObject<S>*>(o);
    Py_CLEAR(self->size_image);
    delete self->_thisptr;
    self->_thisptr = nullptr;
    Py_TYPE(o)->tp_free(o);
}

// Returns a new reference. Only the host type lists this getter.
PyObject* host_shape_image(PyObject* o, void*) {
    PyObject* shape = reinterpret_cast<BeamformerObject<Side::kHost>*>(o)->size_image;
    Py_INCREF(shape);
    return shape;
}

PyGetSetDef host_getset[] = {
    {"shape_image", host_shape_image, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <Side S>
PyTypeObject make_type(const char* name) {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(BeamformerObject<S>);
    t.tp_dealloc = &beamformer_dealloc<S>;
    // `BASETYPE` allows Python subclasses. `HAVE_GC` goes with the traverse and clear hooks set
    // below.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = &beamformer_traverse<S>;
    t.tp_clear = &beamformer_clear<S>;
    t.tp_getset = S == Side::kHost ? host_getset : nullptr;
    t.tp_new = &beamformer_new<S>;
    return t;
}

}  // namespace

// Both type objects are built during static initialisation, one from each instantiation.
PyTypeObject HostType = make_type<Side::kHost>(BEAMSUM_PATH "._beamsum_host");
PyTypeObject DeviceType = make_type<Side::kDevice>(BEAMSUM_PATH "._beamsum_device");

}  // namespace beamsum
