// Steps shared by the host and device combinations.
#pragma once

#include <Python.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "beamformer.h"
#include "combos.h"
#include "kavri/runtime/args.h"
#include "kavri/runtime/buffer.h"
#include "kavri/runtime/errors.h"
#include "kavri/runtime/object.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/routed.h"
#include "kavri/runtime/traceback.h"
#include "lines.h"
#include "messages.h"
#include "state.h"

namespace beamsum {

using kavri::BufferView;
using kavri::Ref;

// Delay-law, interpolator and window objects: the object header, then the
// pointer to their value.
struct FunctorObject {
    PyObject_HEAD
    void* _thisptr;
};

inline const void* value_ptr(PyObject* o) { return reinterpret_cast<FunctorObject*>(o)->_thisptr; }

template <class V>
inline V value_of(PyObject* o) {
    return *static_cast<const V*>(value_ptr(o));
}

// 0 unless `o`, an object of `cls` (or of a subclass), has no value because
// its construction failed; objects of other classes are left to the class
// tests. 0 or -1.
inline int check_value_set(PyObject* o, PyTypeObject* cls) {
    if (!PyObject_TypeCheck(o, cls)) return 0;
    return kavri::require_constructed(o, value_ptr(o));
}

inline void body_traceback(const char* func, int line) { kavri::add_traceback(func, line, kSource); }

// The classes of `dummy`, `interp` and `window` (None passes for `dummy`,
// and for `window` only in the identity-window combinations).
template <class C>
int check_descriptor_classes(PyObject* dummy, PyObject* interp, PyObject* window) {
    using kavri::check_arg_class;
    if (check_arg_class(dummy, g_delay_classes[C::delay_law], "dummy", true) < 0) return -1;
    if (check_arg_class(interp, g_interp_classes[C::scheme], "interp", false) < 0) return -1;
    return check_arg_class(window, g_window_classes[C::window], "window", C::identity_window);
}

// What collect_delays returns for an item whose construction failed (its
// body reports it where it reports its other unconstructed objects).
constexpr int kUnconstructedItem = -2;

// Collects the delay-law values of the items of `delay` into `out`. Each item
// must be an instance of the combination's delay-law class and hold a value.
// 0, -1, or kUnconstructedItem.
template <class C>
int collect_delays(const kavri::BufferView& delay, Py_ssize_t count,
                   std::vector<typename C::DelayLaw>* out) {
    using DelayLaw = typename C::DelayLaw;
    PyTypeObject* cls = g_delay_classes[C::delay_law];
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i >= delay.shape[0]) {
            PyErr_Format(PyExc_IndexError, kOutOfBounds, 0);
            return -1;
        }
        PyObject* item;
        std::memcpy(&item, delay.data + i * delay.strides[0], sizeof item);
        if (!item) {
            PyErr_Format(PyExc_TypeError, kItemTypeMessage, i, cls->tp_name, "NULL");
            return -1;
        }
        Ref hold = Ref::borrow(item);
        if (Py_TYPE(item) != cls && !PyType_IsSubtype(Py_TYPE(item), cls)) {
            PyErr_Format(PyExc_TypeError, kItemTypeMessage, i, cls->tp_name,
                         Py_TYPE(item)->tp_name);
            return -1;
        }
        if (kavri::require_constructed(item, value_ptr(item)) < 0) return kUnconstructedItem;
        const DelayLaw value = value_of<DelayLaw>(item);
        if (!kavri::guarded([&] { out->push_back(value); })) return -1;
    }
    return 0;
}

// A count read from a `size` attribute; above INT_MAX it cannot be passed on.
inline int count_as_int(PyObject* size, Py_ssize_t* out) {
    const Py_ssize_t n = PyLong_AsSsize_t(size);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, kIntOverflow);
        return -1;
    }
    *out = n;
    return 0;
}

// Dictionary version tags for the override caches.
inline uint64_t dict_version(PyObject* dict) {
    return dict ? reinterpret_cast<PyDictObject*>(dict)->ma_version_tag : 0;
}
inline uint64_t instance_dict_version(PyObject* self) {
    PyObject** dictptr = _PyObject_GetDictPtr(self);
    return dictptr && *dictptr ? dict_version(*dictptr) : 0;
}

// One stage of the override check, with its cache.
struct OverrideCache {
    uint64_t type_version = ~uint64_t(0);
    uint64_t instance_version = ~uint64_t(0);
};

// Looks `name` up on `self`. Returns 1 with `*found` set to an override,
// 0 when there is none (missing attribute, or the system's own object for
// `own`), -1 on failure.
inline int find_override(PyObject* self, PyObject* name, PyCFunction own, OverrideCache* cache,
                         Ref* found) {
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_dict && dict_version(tp->tp_dict) == cache->type_version &&
        instance_dict_version(self) == cache->instance_version) {
        return 0;
    }
    const uint64_t noted = dict_version(tp->tp_dict);
    Ref attr(PyObject_GetAttr(self, name));
    if (!attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
    } else if (!kavri::is_own_function(attr.get(), own)) {
        *found = std::move(attr);
        return 1;
    }
    cache->type_version = dict_version(tp->tp_dict);
    cache->instance_version = instance_dict_version(self);
    if (cache->type_version != noted) {
        cache->type_version = ~uint64_t(0);
        cache->instance_version = ~uint64_t(0);
    }
    return 0;
}

// Whether the override check applies to objects of `self`'s class: classes
// defined in Python (an instance dictionary, heap or abstract classes).
inline bool may_override(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    return tp->tp_dictoffset != 0 ||
           PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT);
}

// Whether the byte ranges [a, a + a_len) and [b, b + b_len) share a byte.
inline bool ranges_overlap(std::uint64_t a, std::uint64_t a_len, std::uint64_t b,
                           std::uint64_t b_len) {
    using Wide = unsigned __int128;
    return a_len && b_len && Wide(a) < Wide(b) + b_len && Wide(b) < Wide(a) + a_len;
}
inline std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Bytes of a C-contiguous array of these extents (saturating).
inline std::uint64_t extent_bytes(const std::array<std::uint64_t, 4>& extents,
                                  std::uint64_t itemsize) {
    unsigned __int128 n = itemsize;
    for (std::uint64_t e : extents) {
        n *= e;
        if (n > ~std::uint64_t(0)) return ~std::uint64_t(0);
    }
    return static_cast<std::uint64_t>(n);
}

// ValueError naming the argument, the axis, the extent given and the one the
// engine was built for. Returns -1.
inline int raise_extent_mismatch(const char* name, int axis, PyObject* given,
                                 std::uint64_t expected) {
    PyErr_Format(PyExc_ValueError, "'%s' has extent %S on axis %d, the beamformer expects %llu",
                 name, given, axis, static_cast<unsigned long long>(expected));
    return -1;
}

// ValueError for input and output sharing memory. Returns -1.
inline int raise_overlap(const char* input, const char* output) {
    PyErr_Format(PyExc_ValueError, "'%s' and '%s' overlap in memory", input, output);
    return -1;
}

// Number of items of `delay`: the `size` of a view object over it (None has
// none). 0 or -1.
inline int delay_count(const BufferView& delay, Py_ssize_t* count) {
    if (kavri::check_view_set(delay, "delay") < 0) return -1;
    Ref delay_obj(g_buffers.view_object(delay, 1, kavri::kDelayItem));
    Ref size(delay_obj ? PyObject_GetAttrString(delay_obj.get(), "size") : nullptr);
    return size ? count_as_int(size.get(), count) : -1;
}

// What every combination of one side and routed method shares: its names and
// the steps a body takes when a compiled caller asks for the override check.
template <class C>
struct CombinationBase {
    static constexpr int kSide = C::side == Side::kHost ? 0 : 1;
    static constexpr int kKind = C::data == Data::kRF ? 0 : 1;

    static const char* name() { return g_combo_names[kKind][C::index]; }
    // "<module>.<class>.<combination name>", the function of entry tracebacks.
    static const char* entry_function() {
        static char buf[128];
        if (!buf[0]) {
            std::snprintf(buf, sizeof buf, BEAMSUM_PATH ".%s.%s", kClassNames[kSide], name());
        }
        return buf;
    }
    // The routed method's full name, the function of body tracebacks.
    static const char* body_function() { return kMethodQualNames[kSide][kKind]; }

    // The two stages of the override look-up, each with its own cache: the
    // combination name (no override: this combination's entry), then the
    // routed method's name (no override: its router). 1 with `*found` set, 0,
    // or -1.
    static int find_override(PyObject* self, PyCFunction entry, Ref* found) {
        static OverrideCache combo_cache, method_cache;
        if (!may_override(self)) return 0;
        int rc = beamsum::find_override(self, g_combo_name_objects[kKind][C::index], entry,
                                        &combo_cache, found);
        if (rc != 0 || !may_override(self)) return rc;
        return beamsum::find_override(self, g_method_name_objects[kKind],
                                      g_router_functions[kSide][kKind], &method_cache, found);
    }

    // The class of `self`, which a body entered through the method table
    // tests whatever its override flag: only a beamformer of its class has
    // the engine the body reads.
    static int check_self(PyObject* self) {
        return kavri::check_first_argument(self, type_of<C::side>());
    }

    // The engine of `self` and the values of `interp` and `window` (not read
    // with the identity window) must exist: a subclass's finaliser can hand
    // over an object whose construction failed. 0 or -1.
    static int check_constructed(PyObject* self, const void* engine, PyObject* interp,
                                 PyObject* window) {
        if (kavri::require_constructed(self, engine) < 0 ||
            check_value_set(interp, g_interp_classes[C::scheme]) < 0) {
            return -1;
        }
        return C::identity_window ? 0 : check_value_set(window, g_window_classes[C::window]);
    }

    // The steps of a body entered with override flag 0, before its own: the
    // override check, then `Body::check_compiled_call`. Returns true when the
    // body ends here, with `*result` its result (null on failure, with the
    // body's traceback entry added).
    template <class Body, class... Args>
    static bool compiled_call_steps(PyObject* self, PyObject** result, const Args&... args) {
        *result = nullptr;
        Ref found;
        const int rc = find_override(self, reinterpret_cast<PyCFunction>(&Body::entry), &found);
        if (rc == 0 && Body::check_compiled_call(args...) == 0) return false;
        if (rc > 0) *result = Body::call_override(found.get(), args...);
        if (!*result) body_traceback(body_function(), Body::lines.override_check);
        return true;
    }

    // Binds an entry's six arguments (those given by keyword held by `keep`);
    // a failure adds the entry's traceback entry at `line`. 0 or -1.
    static int bind_entry(PyObject* args, PyObject* kwds, const char* const* names, int line,
                          PyObject** values, Ref* keep) {
        if (kavri::bind_args(name(), args, kwds, names, 6, values, keep) == 0) return 0;
        kavri::add_traceback(entry_function(), line, kSource);
        return -1;
    }

    // Acquires one buffer argument of an entry; a failure adds the entry's
    // traceback entry at `line`. 0 or -1.
    static int acquire(PyObject* obj, int rank, const kavri::ItemType& item, int line,
                       kavri::BufferView* out) {
        if (g_buffers.convert(obj, rank, item, out) == 0) return 0;
        kavri::add_traceback(entry_function(), line, kSource);
        return -1;
    }

    // The one call of the engine: copies of the delay vector, the
    // interpolation value and the window value (none read for the identity
    // window), with anything thrown translated. False when it threw.
    template <class Engine, class T>
    static bool reconstruct(Engine* engine, const T* data, int frame_number,
                            const std::vector<typename C::DelayLaw>& domains, PyObject* interp,
                            PyObject* window, T* image) {
        const auto interp_value = value_of<typename C::Interp>(interp);
        const typename C::Window window_value =
            C::identity_window ? typename C::Window{} : value_of<typename C::Window>(window);
        return kavri::guarded([&] {
            engine->template reconstruct<T, typename C::DelayLaw, typename C::Interp,
                                         typename C::Window>(data, frame_number, domains,
                                                             interp_value, window_value, image);
        });
    }
};

}  // namespace beamsum
