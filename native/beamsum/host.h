// Entry and body of every host combination: one template for the 294.
#pragma once

#include <Python.h>

#include <cstdio>
#include <vector>

#include "beamformer.h"
#include "common.h"
#include "kavri/runtime/args.h"
#include "kavri/runtime/buffer.h"

namespace beamsum {

template <Data K>
inline const kavri::ItemType& host_item() {
    return K == Data::kRF ? kavri::kFloatItem : kavri::kFloatComplexItem;
}

// ValueError unless every extent of `view` equals `expected`.
inline int check_extents(const kavri::BufferView& view, const char* name,
                         const std::array<std::uint64_t, 4>& expected) {
    for (int axis = 0; axis < 4; ++axis) {
        if (static_cast<std::uint64_t>(view.shape[axis]) != expected[axis]) {
            PyErr_Format(PyExc_ValueError,
                         "'%s' has extent %zd on axis %d, the beamformer expects %llu", name,
                         view.shape[axis], axis, static_cast<unsigned long long>(expected[axis]));
            return -1;
        }
    }
    return 0;
}

inline size_t view_bytes(const kavri::BufferView& v, Py_ssize_t itemsize) {
    size_t n = static_cast<size_t>(itemsize);
    for (int axis = 0; axis < 4; ++axis) n *= static_cast<size_t>(v.shape[axis]);
    return n;
}

template <class C>
struct HostCombination {
    static constexpr int kKind = C::data == Data::kRF ? 0 : 1;
    static constexpr const EntryLines& entry_lines = kHostEntryLines[kKind];
    static constexpr const HostBodyLines& lines = kHostBodyLines[kKind][C::delay_law];

    static const char* name() { return g_combo_names[kKind][C::index]; }
    static const char* entry_function() {
        static char buf[128];
        if (!buf[0]) std::snprintf(buf, sizeof buf, BEAMSUM_PATH "._beamsum_host.%s", name());
        return buf;
    }
    static const char* body_function() { return kMethodQualNames[0][kKind]; }

    // Calls the override found on `self` with view objects of the three views.
    static PyObject* call_override(PyObject* override, const BufferView& raw, PyObject* dummy,
                                   const BufferView& delay, PyObject* interp, PyObject* window,
                                   const BufferView& rf) {
        const kavri::ItemType& item = host_item<C::data>();
        if (kavri::check_view_set(raw, "raw_data") < 0) return nullptr;
        Ref raw_obj(g_buffers.view_object(raw, 4, item));
        if (!raw_obj) return nullptr;
        if (kavri::check_view_set(delay, "delay") < 0) return nullptr;
        Ref delay_obj(g_buffers.view_object(delay, 1, kavri::kDelayItem));
        if (!delay_obj) return nullptr;
        if (kavri::check_view_set(rf, "rf_image") < 0) return nullptr;
        Ref rf_obj(g_buffers.view_object(rf, 4, item));
        if (!rf_obj) return nullptr;
        return PyObject_CallFunctionObjArgs(override, raw_obj.get(), dummy, delay_obj.get(), interp,
                                            window, rf_obj.get(), nullptr);
    }

    // The checks a compiled caller's arguments need before any value is read.
    static int check_compiled_call(PyObject* self, const BufferView& raw, PyObject* dummy,
                                   const BufferView& delay, PyObject* interp, PyObject* window,
                                   const BufferView& rf) {
        if (!PyObject_TypeCheck(self, &HostType)) {
            PyErr_Format(PyExc_TypeError, "First argument should be of type %.200s, got %.200s.",
                         HostType.tp_name, Py_TYPE(self)->tp_name);
            return -1;
        }
        if (check_descriptor_classes<C>(dummy, interp, window) < 0) return -1;
        const kavri::ItemType& item = host_item<C::data>();
        if (g_buffers.check_view(raw, item, "raw_data") < 0) return -1;
        if (g_buffers.check_view(delay, kavri::kDelayItem, "delay") < 0) return -1;
        return g_buffers.check_view(rf, item, "rf_image");
    }

    static PyObject* body(PyObject* self, BufferView raw, PyObject* dummy, BufferView delay,
                          PyObject* interp, PyObject* window, BufferView rf, int skip_override) {
        PyObject* r = run(self, raw, dummy, delay, interp, window, rf, skip_override);
        return r;
    }

    static PyObject* run(PyObject* self, const BufferView& raw, PyObject* dummy,
                         const BufferView& delay, PyObject* interp, PyObject* window,
                         const BufferView& rf, int skip_override) {
        const char* func = body_function();
        if (!skip_override) {
            if (may_override(self)) {
                static OverrideCache combo_cache, method_cache;
                Ref found;
                int rc = find_override(self, g_combo_name_objects[kKind][C::index],
                                       reinterpret_cast<PyCFunction>(&entry), &combo_cache, &found);
                if (rc == 0) {
                    rc = find_override(self, g_method_name_objects[kKind],
                                       g_router_functions[0][kKind], &method_cache, &found);
                }
                if (rc < 0) return body_traceback(func, lines.override_check), nullptr;
                if (rc > 0) {
                    PyObject* r = call_override(found.get(), raw, dummy, delay, interp, window, rf);
                    if (!r) body_traceback(func, lines.override_check);
                    return r;
                }
            }
            if (check_compiled_call(self, raw, dummy, delay, interp, window, rf) < 0) {
                return body_traceback(func, lines.override_check), nullptr;
            }
        }
        auto* engine = reinterpret_cast<BeamformerObject<Side::kHost>*>(self)->_thisptr;

        // Frame count, then the number of delay-law values.
        if (raw.shape[0] > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, kIntOverflow);
            return body_traceback(func, lines.delay_count), nullptr;
        }
        const int frame_number = static_cast<int>(raw.shape[0]);
        Py_ssize_t count = 0;
        {
            Ref delay_obj(g_buffers.view_object(delay, 1, kavri::kDelayItem));
            Ref size(delay_obj ? PyObject_GetAttrString(delay_obj.get(), "size") : nullptr);
            if (!size || count_as_int(size.get(), &count) < 0) {
                return body_traceback(func, lines.delay_count), nullptr;
            }
        }
        std::vector<typename C::DelayLaw> domains;
        if (collect_delays<C>(delay, count, &domains) < 0) {
            return body_traceback(func, lines.collection), nullptr;
        }
        if (!kavri::view_first_element(raw, 4)) {
            return body_traceback(func, lines.raw_element), nullptr;
        }
        if (!kavri::view_first_element(rf, 4)) {
            return body_traceback(func, lines.rf_element), nullptr;
        }
        // The engine receives addresses only: data and image must have the
        // extents it was built for, and must not overlap.
        using T = typename C::Element;
        if (check_extents(raw, "raw_data",
                          engine->data_extents(frame_number, domains.size())) < 0 ||
            check_extents(rf, "rf_image", engine->image_extents(frame_number)) < 0) {
            return body_traceback(func, lines.rf_element), nullptr;
        }
        if (ranges_overlap(raw.data, view_bytes(raw, sizeof(T)), rf.data,
                           view_bytes(rf, sizeof(T)))) {
            PyErr_SetString(PyExc_ValueError, "'raw_data' and 'rf_image' overlap in memory");
            return body_traceback(func, lines.rf_element), nullptr;
        }
        const auto interp_value = value_of<typename C::Interp>(interp);
        const typename C::Window window_value =
            C::identity_window ? typename C::Window{} : value_of<typename C::Window>(window);
        const bool done = kavri::guarded([&] {
            engine->template reconstruct<T, typename C::DelayLaw, typename C::Interp,
                                         typename C::Window>(
                reinterpret_cast<const T*>(raw.data), frame_number, domains, interp_value,
                window_value, reinterpret_cast<T*>(rf.data));
        });
        if (!done) return body_traceback(func, lines.rf_element), nullptr;
        return as_array(rf, func);
    }

    // np.asarray over a view object of `rf_image`, with `np` looked up in the
    // module's dictionary, then among the builtins.
    static PyObject* as_array(const BufferView& rf, const char* func) {
        static uint64_t cached_version = ~uint64_t(0);
        static PyObject* cached_np = nullptr;
        PyObject* np;
        if (dict_version(g_module_dict) == cached_version) {
            np = cached_np;
        } else {
            np = PyDict_GetItemString(g_module_dict, "np");
            cached_np = np;
            cached_version = dict_version(g_module_dict);
        }
        if (!np) np = PyDict_GetItemString(PyEval_GetBuiltins(), "np");
        if (!np) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", "np");
            return body_traceback(func, lines.result), nullptr;
        }
        Ref np_ref = Ref::borrow(np);
        Ref asarray(PyObject_GetAttrString(np, "asarray"));
        if (!asarray) return body_traceback(func, lines.result), nullptr;
        Ref view(g_buffers.view_object(rf, 4, host_item<C::data>()));
        if (!view) return body_traceback(func, lines.result), nullptr;
        PyObject* images = PyObject_CallFunctionObjArgs(asarray.get(), view.get(), nullptr);
        if (!images) body_traceback(func, lines.result);
        return images;
    }

    static PyObject* entry(PyObject* self, PyObject* args, PyObject* kwds) {
        static const char* const names[] = {"raw_data", "dummy", "delay", "interp", "window",
                                            "rf_image"};
        PyObject* v[6];
        if (kavri::bind_args(name(), args, kwds, names, 6, v) < 0) {
            kavri::add_traceback(entry_function(), entry_lines.method, kSource);
            return nullptr;
        }
        const kavri::ItemType& item = host_item<C::data>();
        kavri::ScopedBufferView raw, delay, rf;
        if (g_buffers.convert(v[0], 4, item, &raw.view) < 0) {
            kavri::add_traceback(entry_function(), entry_lines.raw_data, kSource);
            return nullptr;
        }
        if (g_buffers.convert(v[2], 1, kavri::kDelayItem, &delay.view) < 0) {
            kavri::add_traceback(entry_function(), entry_lines.delay, kSource);
            return nullptr;
        }
        if (g_buffers.convert(v[5], 4, item, &rf.view) < 0) {
            kavri::add_traceback(entry_function(), entry_lines.rf_image, kSource);
            return nullptr;
        }
        if (check_descriptor_classes<C>(v[1], v[3], v[4]) < 0) return nullptr;
        PyObject* r = run(self, raw.view, v[1], delay.view, v[3], v[4], rf.view, 1);
        if (!r) kavri::add_traceback(entry_function(), entry_lines.method, kSource);
        return r;
    }
};

}  // namespace beamsum
