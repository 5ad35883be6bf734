// The delays module: the transmit delay laws as Python objects. Each object
// owns one delay-law value, built once from its constructor arguments, and
// evaluates the round-trip delay for an image point and an element position.
#include <Python.h>

#include <new>

#include "kavri/runtime/args.h"
#include "kavri/runtime/convert.h"
#include "kavri/runtime/errors.h"
#include "kavri/runtime/module.h"
#include "kavri/runtime/object.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"
#include "sorvek/delay_law/delay_law.h"

namespace {

using kavri::Ref;

// The path is a macro so that qualified type and function names can be built by literal
// concatenation.
#define DELAYS_PATH "kavri.core.natx.imaging.functors.delays"
constexpr const char* kSource = "kavri/core/natx/imaging/functors/delays";

// One module-state holder shared by delays_create and delays_exec; it also supplies the fail,
// builtin and add_class helpers used during start-up.
kavri::ModuleGuard g_module("delays", DELAYS_PATH, kSource);

// An object of a delay-law class: the object header, then the owned value.
template <class V>
struct FunctorObject {
    // Each type's tp_basicsize is sizeof this struct, and every slot function reinterprets the
    // PyObject* as this struct to reach the value.
    PyObject_HEAD
    V* _thisptr;
};
// The assertion fails on any build where the header plus one pointer is not 24 bytes, so a layout
// change shows up at compile time rather than at run time.
static_assert(sizeof(FunctorObject<sorvek::PlaneWave2D>) == 24, "functor object layout");

// Every error path below calls this with the function's qualified name and a line of kSource
// before returning null, so the Python traceback gains a frame.
void add_tb(const char* func, int line) { kavri::add_traceback(func, line, kSource); }

// Release: a finaliser that has not run yet runs first (and may revive the
// object); then the value is freed and the memory given back.
template <class V>
void functor_dealloc(PyObject* o) {
    // A true result means the object is alive again after its finaliser, so neither the value nor
    // the memory may be released.
    if (kavri::finalizer_revived(o, &functor_dealloc<V>)) return;
    auto* self = reinterpret_cast<FunctorObject<V>*>(o);
    delete self->_thisptr;
    self->_thisptr = nullptr;
    // Freeing through the object's own type lets subclasses, which Py_TPFLAGS_BASETYPE allows, use
    // their own tp_free.
    Py_TYPE(o)->tp_free(o);
}

// make_value builds V on the heap and stores it in the object; C++ exceptions are turned into
// Python errors so that none reaches the interpreter: not_implemented becomes NotImplementedError,
// and anything else goes through translate_current_exception. Returns 0 or -1.
template <class V, class... A>
int make_value(PyObject* o, A... args) {
    try {
        reinterpret_cast<FunctorObject<V>*>(o)->_thisptr = new V(args...);
        return 0;
    } catch (const sorvek::not_implemented& e) {
        PyErr_SetString(PyExc_NotImplementedError, e.what());
    } catch (...) {
        kavri::translate_current_exception();
    }
    return -1;
}

// ---------------------------------------------------------------- _PlaneWave2D

constexpr const char* kPW2DInit = DELAYS_PATH "._PlaneWave2D.__cinit__";

// pw2d_new allocates first, then binds, converts and constructs; on any failure the Ref releases
// the half-built instance, so the caller sees only null and the error.
PyObject* pw2d_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
    Ref o(kavri::alloc_instance(t));
    if (!o) return nullptr;
    // Bound values come back in this order, so f[0..2] reach the PlaneWave2D constructor as speed,
    // angle, offset.
    static const char* const names[] = {"mean_sound_speed", "angle", "offset"};
    PyObject* v[3];
    // v holds pointers produced by bind_args, and keep must stay alive for as long as they are
    // used.
    Ref keep;
    if (kavri::bind_args("__cinit__", args, kwds, names, 3, v, &keep) < 0) {
        add_tb(kPW2DInit, 5);
        return nullptr;
    }
    float f[3];
    for (int i = 0; i < 3; ++i) {
        // A failed conversion is detected by passing the returned float to conversion_failed, not
        // from the float alone.
        f[i] = kavri::real_to_float(v[i]);
        if (kavri::conversion_failed(f[i])) {
            add_tb(kPW2DInit, 6);
            return nullptr;
        }
    }
    if (make_value<sorvek::PlaneWave2D>(o.get(), f[0], f[1], f[2]) < 0) {
        add_tb(kPW2DInit, 6);
        return nullptr;
    }
    // Ownership passes to the caller only once the value is in place.
    return o.release();
}

// ---------------------------------------------------------------- _PlaneWave3D

constexpr const char* kPW3DInit = DELAYS_PATH "._PlaneWave3D.__cinit__";

// pw3d_new follows the same steps as pw2d_new, with four floats in the order of the name array
// below.
PyObject* pw3d_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
    Ref o(kavri::alloc_instance(t));
    if (!o) return nullptr;
    static const char* const names[] = {"mean_sound_speed", "angle_x", "angle_y", "offset"};
    PyObject* v[4];
    Ref keep;
    if (kavri::bind_args("__cinit__", args, kwds, names, 4, v, &keep) < 0) {
        add_tb(kPW3DInit, 12);
        return nullptr;
    }
    float f[4];
    for (int i = 0; i < 4; ++i) {
        f[i] = kavri::real_to_float(v[i]);
        if (kavri::conversion_failed(f[i])) {
            add_tb(kPW3DInit, 13);
            return nullptr;
        }
    }
    if (make_value<sorvek::PlaneWave3D>(o.get(), f[0], f[1], f[2], f[3]) < 0) {
        add_tb(kPW3DInit, 13);
        return nullptr;
    }
    return o.release();
}

// ------------------------------------------------------------ _DivergingWave2D

constexpr const char* kDWInit = DELAYS_PATH "._DivergingWave2D.__cinit__";

// Item i of an indexable object: lists and tuples directly, sequences by their
// item access, anything else by subscription with the integer i.
PyObject* get_item(PyObject* o, Py_ssize_t i) {
    // For an exact list, the index is bounds-checked first; an out-of-range index skips to
    // subscription below, which raises IndexError.
    if (PyList_CheckExact(o) && i < PyList_GET_SIZE(o)) {
        PyObject* r = PyList_GET_ITEM(o, i);
        Py_INCREF(r);
        return r;
    }
    if (PyTuple_CheckExact(o) && i < PyTuple_GET_SIZE(o)) {
        PyObject* r = PyTuple_GET_ITEM(o, i);
        Py_INCREF(r);
        return r;
    }
    // Lists and tuples never take the sq_item path, so an index past their end always ends up in
    // PyObject_GetItem.
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
        PySequenceMethods* sq = Py_TYPE(o)->tp_as_sequence;
        if (sq && sq->sq_item) return PySequence_GetItem(o, i);
    }
    // Objects without item access, such as a dict {0: x, 1: y, 2: z}, are read through the integer
    // keys 0, 1 and 2.
    Ref key(PyLong_FromSsize_t(i));
    if (!key) return nullptr;
    return PyObject_GetItem(o, key.get());
}

// Conversions run in the order virtual source components, then speed, then offset, so a bad
// virtual_source is reported before a bad speed.
PyObject* dw_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
    Ref o(kavri::alloc_instance(t));
    if (!o) return nullptr;
    static const char* const names[] = {"mean_sound_speed", "virtual_source", "offset"};
    PyObject* v[3];
    Ref keep;
    if (kavri::bind_args("__cinit__", args, kwds, names, 3, v, &keep) < 0) {
        add_tb(kDWInit, 19);
        return nullptr;
    }
    float3 vs;
    float* vs_items[3] = {&vs.x, &vs.y, &vs.z};
    for (int i = 0; i < 3; ++i) {
        Ref item(get_item(v[1], i));
        float f = -1.0f;
        if (item) f = kavri::real_to_float(item.get());
        if (!item || kavri::conversion_failed(f)) {
            // Each of the three components reports its own traceback line, which grows with the
            // component index.
            add_tb(kDWInit, 21 + i);
            return nullptr;
        }
        *vs_items[i] = f;
    }
    const float speed = kavri::real_to_float(v[0]);
    if (kavri::conversion_failed(speed)) {
        add_tb(kDWInit, 24);
        return nullptr;
    }
    // Unlike the other values, the offset goes through float_call to a double and is narrowed to
    // float only when it is passed to the constructor.
    const double offset = kavri::float_call(v[2]);
    if (kavri::conversion_failed(offset)) {
        add_tb(kDWInit, 24);
        return nullptr;
    }
    if (make_value<sorvek::DivergingWave>(o.get(), speed, vs, static_cast<float>(offset)) < 0) {
        add_tb(kDWInit, 24);
        return nullptr;
    }
    return o.release();
}

// ----------------------------------------------------------------- __call__

// obj(pos_im, pos_td): the delay for one image point and one element position.
template <class V>
PyObject* functor_call(PyObject* self, PyObject* args, PyObject* kwds, const char* func,
                       int arg_line) {
    // _thisptr is null for an object whose constructor stored no value; require_constructed raises
    // in that case before any argument is read.
    const V* value = reinterpret_cast<FunctorObject<V>*>(self)->_thisptr;
    if (kavri::require_constructed(self, value) < 0) {
        add_tb(func, arg_line);
        return nullptr;
    }
    static const char* const names[] = {"pos_im", "pos_td"};
    PyObject* v[2];
    Ref keep;
    if (kavri::bind_args("__call__", args, kwds, names, 2, v, &keep) < 0) {
        add_tb(func, arg_line);
        return nullptr;
    }
    // pos_im and pos_td are each read as x, y and z through float3_from_mapping, in that order.
    float3 p[2];
    for (int i = 0; i < 2; ++i) {
        float xyz[3];
        if (kavri::float3_from_mapping(v[i], xyz) < 0) {
            add_tb(func, arg_line);
            return nullptr;
        }
        p[i] = float3{xyz[0], xyz[1], xyz[2]};
    }
    // The value is applied as (image point, element position); its float result is widened to
    // double for the Python float.
    PyObject* r = PyFloat_FromDouble(static_cast<double>((*value)(p[0], p[1])));
    if (!r) add_tb(func, arg_line + 1);
    return r;
}

// These thin wrappers fix the value type, the qualified name and the traceback line, so each fits
// the three-argument tp_call signature.
PyObject* pw2d_call(PyObject* s, PyObject* a, PyObject* k) {
    return functor_call<sorvek::PlaneWave2D>(s, a, k, DELAYS_PATH "._PlaneWave2D.__call__", 8);
}
PyObject* pw3d_call(PyObject* s, PyObject* a, PyObject* k) {
    return functor_call<sorvek::PlaneWave3D>(s, a, k, DELAYS_PATH "._PlaneWave3D.__call__", 15);
}
PyObject* dw_call(PyObject* s, PyObject* a, PyObject* k) {
    return functor_call<sorvek::DivergingWave>(s, a, k, DELAYS_PATH "._DivergingWave2D.__call__",
                                               26);
}

// Each use defines the <prefix>_reduce_def and <prefix>_setstate_def objects that delays_exec
// hands to add_class.
KAVRI_PICKLE_HOOKS(pw2d, DELAYS_PATH "._PlaneWave2D", "_PlaneWave2D")
KAVRI_PICKLE_HOOKS(pw3d, DELAYS_PATH "._PlaneWave3D", "_PlaneWave3D")
KAVRI_PICKLE_HOOKS(dw, DELAYS_PATH "._DivergingWave2D", "_DivergingWave2D")

template <class V>
PyTypeObject make_type(const char* name, newfunc tp_new, ternaryfunc tp_call) {
    // Every field not set below stays zero-initialised.
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(FunctorObject<V>);
    t.tp_dealloc = &functor_dealloc<V>;
    t.tp_call = tp_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_new = tp_new;
    return t;
}

PyTypeObject PlaneWave2DType =
    make_type<sorvek::PlaneWave2D>(DELAYS_PATH "._PlaneWave2D", pw2d_new, pw2d_call);
PyTypeObject PlaneWave3DType =
    make_type<sorvek::PlaneWave3D>(DELAYS_PATH "._PlaneWave3D", pw3d_new, pw3d_call);
// The type objects are built by value during static initialisation and registered with the module
// in delays_exec.
PyTypeObject DivergingWave2DType =
    make_type<sorvek::DivergingWave>(DELAYS_PATH "._DivergingWave2D", dw_new, dw_call);

// ------------------------------------------------------------------ start-up

PyObject* delays_create(PyObject* spec, PyModuleDef*) { return g_module.create(spec); }

int delays_exec(PyObject* module) {
    const int begun = g_module.begin_exec(module);
    // A positive result means there is nothing more to run, so 0 is returned; a negative one is a
    // failure; only 0 continues.
    if (begun != 0) return begun > 0 ? 0 : -1;
    if (g_module.take_module(module) < 0) return g_module.fail(1);
    if (g_module.register_path() < 0) return g_module.fail(1);
    static const struct {
        const char* name;
        int line;
    } builtins[] = {{"TypeError", 2}, {"KeyError", 18}, {"ValueError", 19}};
    for (const auto& b : builtins) {
        Ref value(g_module.builtin(b.name));
        if (!value) return g_module.fail(b.line, kavri::kGeneratedSource);
    }
    if (g_module.add_class(&PlaneWave2DType, "_PlaneWave2D", &pw2d_reduce_def,
                           &pw2d_setstate_def) < 0)
        return g_module.fail(4);
    if (g_module.add_class(&PlaneWave3DType, "_PlaneWave3D", &pw3d_reduce_def,
                           &pw3d_setstate_def) < 0)
        return g_module.fail(11);
    if (g_module.add_class(&DivergingWave2DType, "_DivergingWave2D", &dw_reduce_def,
                           &dw_setstate_def) < 0)
        return g_module.fail(18);
    // An empty __test__ dict is the last attribute set; any earlier failure returns before
    // reaching it.
    if (g_module.set_attr("__test__", PyDict_New()) < 0) return g_module.fail(1);
    return 0;
}

PyModuleDef_Slot delays_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(delays_create)},
    {Py_mod_exec, reinterpret_cast<void*>(delays_exec)},
    {0, nullptr},
};

// No methods and a zero m_size: the module-level state lives in g_module, not in per-module
// memory.
PyModuleDef delays_def = {
    PyModuleDef_HEAD_INIT, "delays", nullptr, 0, nullptr, delays_slots, nullptr, nullptr, nullptr,
};

}  // namespace

KAVRI_MODINIT(delays) { return PyModuleDef_Init(&delays_def); }
