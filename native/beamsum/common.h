// Steps shared by the host and device combinations.
#pragma once

#include <Python.h>

#include <climits>
#include <cstring>
#include <vector>

#include "combos.h"
#include "kavri/runtime/errors.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/routed.h"
#include "kavri/runtime/traceback.h"
#include "lines.h"
#include "messages.h"
#include "state.h"

namespace beamsum {

using kavri::Ref;

// Delay-law, interpolator and window objects: the object header, then the
// pointer to their value.
struct FunctorObject {
    PyObject_HEAD
    void* _thisptr;
};

template <class V>
inline V value_of(PyObject* o) {
    return *static_cast<const V*>(reinterpret_cast<FunctorObject*>(o)->_thisptr);
}

inline void body_traceback(const char* func, int line) { kavri::add_traceback(func, line, kSource); }

// The class test of an entry: the exact class, else a subclass. TypeError
// "Argument '...' has incorrect type" on failure (no traceback entry).
inline int check_arg_class(PyObject* arg, PyTypeObject* expected, const char* name,
                           bool none_ok) {
    if (none_ok && arg == Py_None) return 0;
    if (!expected) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    if (Py_TYPE(arg) == expected || PyType_IsSubtype(Py_TYPE(arg), expected)) return 0;
    PyErr_Format(PyExc_TypeError, kArgTypeMessage, name, expected->tp_name, Py_TYPE(arg)->tp_name);
    return -1;
}

// The classes of `dummy`, `interp` and `window` (None passes for `dummy`,
// and for `window` only in the identity-window combinations).
template <class C>
int check_descriptor_classes(PyObject* dummy, PyObject* interp, PyObject* window) {
    if (check_arg_class(dummy, g_delay_classes[C::delay_law], "dummy", true) < 0) return -1;
    if (check_arg_class(interp, g_interp_classes[C::scheme], "interp", false) < 0) return -1;
    return check_arg_class(window, g_window_classes[C::window], "window", C::identity_window);
}

// Collects the delay-law values of the items of `delay` into `out`. Each item
// must be an instance of the combination's delay-law class. 0 or -1.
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

// Byte range [first, last) covered by a C-contiguous view of `ndim` axes.
inline bool ranges_overlap(const char* a, size_t a_len, const char* b, size_t b_len) {
    return a_len && b_len && a < b + b_len && b < a + a_len;
}

}  // namespace beamsum
