// Entry and body of every device combination: one template for the 294.
//
// The GPU arrays are any objects with `shape` and `ptr` (and optionally
// `dtype`); the entry passes them on untouched and the body reads them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "beamformer.h"
#include "common.h"
#include "kavri/runtime/buffer.h"
#include "kavri/runtime/gpu.h"

namespace beamsum {

// Frames of `raw_data_gpu`: item 0 of its shape as an int, at least 1.
// `*item` keeps the item, so that the extent check need not convert it again.
inline int read_frame_count(PyObject* raw_gpu, int* out, Ref* item) {
    item->reset(kavri::shape_item(raw_gpu, 0));
    if (!*item || kavri::int_from_object(item->get(), out) < 0) return -1;
    if (*out < 1) {
        PyErr_Format(PyExc_ValueError, "'raw_data_gpu' has %d frames, at least 1 is needed", *out);
        return -1;
    }
    return 0;
}

// The device address of a GPU array; 0 is refused.
inline int read_address(PyObject* gpu, const char* name, std::uint64_t* out) {
    if (kavri::device_address(gpu, out) < 0) return -1;
    if (*out == 0) {
        PyErr_Format(PyExc_ValueError, kNullDeviceAddress, name);
        return -1;
    }
    return 0;
}

// The `shape` of a GPU array must hold the four extents the engine expects.
// Item 0 is not converted again when it is `frames_item`, the object whose
// conversion gave the frame count (and so the engine's expected extent 0).
inline int check_gpu_extents(PyObject* gpu, const char* name,
                             const std::array<std::uint64_t, 4>& expected,
                             PyObject* frames_item = nullptr) {
    Ref shape(PyObject_GetAttrString(gpu, "shape"));
    if (!shape) return -1;
    const Py_ssize_t rank = PyObject_Size(shape.get());
    if (rank < 0) return -1;
    if (rank != 4) {
        PyErr_Format(PyExc_ValueError, "'%s' has %zd axes, the beamformer expects 4", name, rank);
        return -1;
    }
    for (int axis = 0; axis < 4; ++axis) {
        Ref item(kavri::item_at(shape.get(), axis));
        if (!item) return -1;
        if (axis == 0 && item.get() == frames_item) continue;
        Ref given(kavri::integer_of(item.get()));
        if (!given) return -1;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(given.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow || v < 0 || static_cast<std::uint64_t>(v) != expected[axis]) {
            return raise_extent_mismatch(name, axis, given.get(), expected[axis]);
        }
    }
    return 0;
}

template <class C>
struct DeviceCombination : CombinationBase<C> {
    using Base = CombinationBase<C>;
    using Base::kKind;
    using T = typename C::Element;
    static constexpr const EntryLines& entry_lines = kDeviceEntryLines[kKind];
    static constexpr const DeviceBodyLines& lines = kDeviceBodyLines[kKind][C::delay_law];

    // Calls the override found on `self`; of the arguments only `delay` is
    // turned into an object (a view object, None for a None view).
    static PyObject* call_override(PyObject* override, PyObject* raw_gpu, PyObject* dummy,
                                   const BufferView& delay, PyObject* interp, PyObject* window,
                                   PyObject* rf_gpu) {
        if (kavri::check_view_set(delay, "delay") < 0) return nullptr;
        Ref delay_obj(g_buffers.view_object(delay, 1, kavri::kDelayItem));
        if (!delay_obj) return nullptr;
        return PyObject_CallFunctionObjArgs(override, raw_gpu, dummy, delay_obj.get(), interp,
                                            window, rf_gpu, nullptr);
    }

    // The checks a compiled caller's arguments need before any value is read.
    static int check_compiled_call(PyObject*, PyObject* dummy, const BufferView& delay,
                                   PyObject* interp, PyObject* window, PyObject*) {
        if (check_descriptor_classes<C>(dummy, interp, window) < 0) return -1;
        return g_buffers.check_view(delay, kavri::kDelayItem, "delay");
    }

    // Extents and element sizes of both GPU arrays, then their address ranges.
    static int check_arrays(PyObject* raw_gpu, PyObject* frames_item, std::uint64_t raw_address,
                            PyObject* rf_gpu, std::uint64_t rf_address,
                            const std::array<std::uint64_t, 4>& data,
                            const std::array<std::uint64_t, 4>& image) {
        if (check_gpu_extents(raw_gpu, "raw_data_gpu", data, frames_item) < 0 ||
            kavri::check_gpu_itemsize(g_numpy, raw_gpu, "raw_data_gpu", sizeof(T)) < 0 ||
            check_gpu_extents(rf_gpu, "rf_image_gpu", image) < 0 ||
            kavri::check_gpu_itemsize(g_numpy, rf_gpu, "rf_image_gpu", sizeof(T)) < 0) {
            return -1;
        }
        if (ranges_overlap(raw_address, extent_bytes(data, sizeof(T)), rf_address,
                           extent_bytes(image, sizeof(T)))) {
            return raise_overlap("raw_data_gpu", "rf_image_gpu");
        }
        return 0;
    }

    // The method-table slot.
    static PyObject* body(PyObject* self, PyObject* raw_gpu, PyObject* dummy, BufferView delay,
                          PyObject* interp, PyObject* window, PyObject* rf_gpu,
                          int skip_override) {
        if (Base::check_self(self) < 0) {
            return body_traceback(Base::body_function(), lines.override_check), nullptr;
        }
        return run(self, raw_gpu, dummy, delay, interp, window, rf_gpu, skip_override);
    }

    static PyObject* run(PyObject* self, PyObject* raw_gpu, PyObject* dummy,
                         const BufferView& delay, PyObject* interp, PyObject* window,
                         PyObject* rf_gpu, int skip_override) {
        const char* func = Base::body_function();
        PyObject* result;
        if (!skip_override && Base::template compiled_call_steps<DeviceCombination>(
                                  self, &result, raw_gpu, dummy, delay, interp, window, rf_gpu)) {
            return result;
        }
        auto* engine = reinterpret_cast<BeamformerObject<Side::kDevice>*>(self)->_thisptr;
        if (Base::check_constructed(self, engine, interp, window) < 0) {
            return body_traceback(func, lines.override_check), nullptr;
        }

        int frame_number;
        Ref frames_item;
        if (read_frame_count(raw_gpu, &frame_number, &frames_item) < 0) {
            return body_traceback(func, lines.frame_count), nullptr;
        }
        std::uint64_t raw_address, rf_address;
        if (read_address(raw_gpu, "raw_data_gpu", &raw_address) < 0) {
            return body_traceback(func, lines.raw_ptr), nullptr;
        }
        if (read_address(rf_gpu, "rf_image_gpu", &rf_address) < 0) {
            return body_traceback(func, lines.rf_ptr), nullptr;
        }
        Py_ssize_t count = 0;
        if (delay_count(delay, &count) < 0) return body_traceback(func, lines.delay_count), nullptr;
        std::vector<typename C::DelayLaw> domains;
        const int collected = collect_delays<C>(delay, count, &domains);
        if (collected == kUnconstructedItem) {
            return body_traceback(func, lines.override_check), nullptr;
        }
        // The engine receives addresses only: both arrays must have the
        // extents and element size it was built for, and must not overlap.
        if (collected < 0 ||
            check_arrays(raw_gpu, frames_item.get(), raw_address, rf_gpu, rf_address,
                         engine->data_extents(frame_number, domains.size()),
                         engine->image_extents(frame_number)) < 0 ||
            !Base::reconstruct(engine, reinterpret_cast<const T*>(raw_address), frame_number,
                               domains, interp, window, reinterpret_cast<T*>(rf_address))) {
            return body_traceback(func, lines.collection), nullptr;
        }
        Py_INCREF(rf_gpu);
        return rf_gpu;
    }

    static PyObject* entry(PyObject* self, PyObject* args, PyObject* kwds) {
        static const char* const names[] = {"raw_data_gpu", "dummy", "delay", "interp", "window",
                                            "rf_image_gpu"};
        PyObject* v[6];
        Ref keep;
        if (Base::bind_entry(args, kwds, names, entry_lines.method, v, &keep) < 0) return nullptr;
        kavri::ScopedBufferView delay;
        if (Base::acquire(v[2], 1, kavri::kDelayItem, entry_lines.delay, &delay.view) < 0) {
            return nullptr;
        }
        if (check_descriptor_classes<C>(v[1], v[3], v[4]) < 0) return nullptr;
        PyObject* r = run(self, v[0], v[1], delay.view, v[3], v[4], v[5], 1);
        if (!r) kavri::add_traceback(Base::entry_function(), entry_lines.method, kSource);
        return r;
    }
};

}  // namespace beamsum
