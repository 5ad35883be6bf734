// Entry and body of every host combination: one template for the 294.
#pragma once

#include <Python.h>

#include <cstdio>
#include <vector>

#include "beamformer.h"
#include "common.h"
#include "kavri/runtime/args.h"
#include "kavri/runtime/buffer.h"
#include "kavri/runtime/globals.h"

namespace beamsum {

// The element type the host buffers are checked and wrapped against: float for RF, complex float
// for IQ.
template <Data K>
inline const kavri::ItemType& host_item() {
    return K == Data::kRF ? kavri::kFloatItem : kavri::kFloatComplexItem;
}

// ValueError unless every extent of `view` equals `expected`.
inline int check_extents(const kavri::BufferView& view, const char* name,
                         const std::array<std::uint64_t, 4>& expected) {
    // Checks the axes in order and reports only the first mismatch. The given extent is boxed as a
    // Python int for the message. If boxing fails, that error stays set and -1 is returned.
    for (int axis = 0; axis < 4; ++axis) {
        if (static_cast<std::uint64_t>(view.shape[axis]) != expected[axis]) {
            Ref given(PyLong_FromSsize_t(view.shape[axis]));
            return given ? raise_extent_mismatch(name, axis, given.get(), expected[axis]) : -1;
        }
    }
    return 0;
}

// Host-side code of combination C. entry turns Python arguments into buffer views and calls run
// with the override step skipped. body is the method-table slot other compiled modules call, and
// it may go through compiled_call_steps first.
template <class C>
struct HostCombination : CombinationBase<C> {
    using Base = CombinationBase<C>;
    using Base::kKind;
    // Traceback line numbers: entry lines are picked by data kind, body lines by data kind and
    // delay law.
    static constexpr const EntryLines& entry_lines = kHostEntryLines[kKind];
    static constexpr const HostBodyLines& lines = kHostBodyLines[kKind][C::delay_law];

    // Calls the override found on `self` with view objects of the three views.
    static PyObject* call_override(PyObject* override, const BufferView& raw, PyObject* dummy,
                                   const BufferView& delay, PyObject* interp, PyObject* window,
                                   const BufferView& rf) {
        // Checks and wraps the views in turn: raw_data as 4-d of the data item, delay as 1-d of
        // delay items, and rf_image as 4-d. The first failure returns null with its error set.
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
        // The override gets the six arguments positionally, in the method's order. Its result is
        // passed back unchanged.
        return PyObject_CallFunctionObjArgs(override, raw_obj.get(), dummy, delay_obj.get(), interp,
                                            window, rf_obj.get(), nullptr);
    }

    // The checks a compiled caller's arguments need before any value is read.
    static int check_compiled_call(const BufferView& raw, PyObject* dummy,
                                   const BufferView& delay, PyObject* interp, PyObject* window,
                                   const BufferView& rf) {
        // Checks run in this order: descriptor classes, then the item types of raw_data, delay and
        // rf_image. It stops at the first failure.
        if (check_descriptor_classes<C>(dummy, interp, window) < 0) return -1;
        const kavri::ItemType& item = host_item<C::data>();
        if (g_buffers.check_view(raw, item, "raw_data") < 0) return -1;
        if (g_buffers.check_view(delay, kavri::kDelayItem, "delay") < 0) return -1;
        return g_buffers.check_view(rf, item, "rf_image");
    }

    // The method-table slot.
    static PyObject* body(PyObject* self, BufferView raw, PyObject* dummy, BufferView delay,
                          PyObject* interp, PyObject* window, BufferView rf, int skip_override) {
        // A bad self is reported at the override-check line before any argument is touched.
        if (Base::check_self(self) < 0) {
            return body_traceback(Base::body_function(), lines.override_check), nullptr;
        }
        return run(self, raw, dummy, delay, interp, window, rf, skip_override);
    }

    static PyObject* run(PyObject* self, const BufferView& raw, PyObject* dummy,
                         const BufferView& delay, PyObject* interp, PyObject* window,
                         const BufferView& rf, int skip_override) {
        const char* func = Base::body_function();
        PyObject* result;
        // When compiled_call_steps reports true, it has produced result itself, and the engine
        // never runs.
        if (!skip_override && Base::template compiled_call_steps<HostCombination>(
                                  self, &result, raw, dummy, delay, interp, window, rf)) {
            return result;
        }
        auto* engine = reinterpret_cast<BeamformerObject<Side::kHost>*>(self)->_thisptr;
        // The engine pointer, interp and window are checked together. A failure is attributed to
        // the override-check line.
        if (Base::check_constructed(self, engine, interp, window) < 0) {
            return body_traceback(func, lines.override_check), nullptr;
        }

        // Frame count, then the number of delay-law values.
        if (raw.shape[0] > INT_MAX) {
            PyErr_SetString(PyExc_OverflowError, kIntOverflow);
            return body_traceback(func, lines.delay_count), nullptr;
        }
        const int frame_number = static_cast<int>(raw.shape[0]);
        Py_ssize_t count = 0;
        if (delay_count(delay, &count) < 0) return body_traceback(func, lines.delay_count), nullptr;
        std::vector<typename C::DelayLaw> domains;
        const int collected = collect_delays<C>(delay, count, &domains);
        // collect_delays has a separate code for an unconstructed item. That case is reported at
        // the override-check line rather than the collection line.
        if (collected == kUnconstructedItem) {
            return body_traceback(func, lines.override_check), nullptr;
        }
        if (collected < 0) return body_traceback(func, lines.collection), nullptr;
        // Each 4-d view must yield a first element. The raw and rf failures get separate traceback
        // lines.
        if (!kavri::view_first_element(raw, 4)) {
            return body_traceback(func, lines.raw_element), nullptr;
        }
        if (!kavri::view_first_element(rf, 4)) {
            return body_traceback(func, lines.rf_element), nullptr;
        }
        // The engine receives addresses only: data and image must have the
        // extents it was built for, and must not overlap.
        using T = typename C::Element;
        // The expected extents come from the engine for this frame count and the number of
        // collected delay values. Their product times sizeof(T) gives each range's byte length for
        // the overlap test.
        const auto data_extents = engine->data_extents(frame_number, domains.size());
        const auto image_extents = engine->image_extents(frame_number);
        // Short-circuits in order: both extent checks, then the overlap test (raise_overlap sets
        // the error only if the ranges overlap), then reconstruct. Every failure is reported at
        // the rf_element line.
        if (check_extents(raw, "raw_data", data_extents) < 0 ||
            check_extents(rf, "rf_image", image_extents) < 0 ||
            (ranges_overlap(address_of(raw.data), extent_bytes(data_extents, sizeof(T)),
                            address_of(rf.data), extent_bytes(image_extents, sizeof(T))) &&
             raise_overlap("raw_data", "rf_image") < 0) ||
            !Base::reconstruct(engine, reinterpret_cast<const T*>(raw.data), frame_number,
                               domains, interp, window, reinterpret_cast<T*>(rf.data))) {
            return body_traceback(func, lines.rf_element), nullptr;
        }
        // On success, the return value is np.asarray over a view object of rf_image.
        return as_array(rf, func);
    }

    // np.asarray over a view object of `rf_image`, with `np` looked up in the
    // module's dictionary, then among the builtins.
    static PyObject* as_array(const BufferView& rf, const char* func) {
        // A function-level static, so the cache is shared by every call of this combination.
        static kavri::CachedGlobal np_global("np");
        PyObject* np = np_global.get(g_module_dict);
        if (!np) return body_traceback(func, lines.result), nullptr;
        Ref np_ref = Ref::borrow(np);
        Ref asarray(PyObject_GetAttrString(np, "asarray"));
        if (!asarray) return body_traceback(func, lines.result), nullptr;
        Ref view(g_buffers.view_object(rf, 4, host_item<C::data>()));
        if (!view) return body_traceback(func, lines.result), nullptr;
        PyObject* images = PyObject_CallFunctionObjArgs(asarray.get(), view.get(), nullptr);
        // The traceback entry is added, and null is still returned with the error left set.
        if (!images) body_traceback(func, lines.result);
        return images;
    }

    static PyObject* entry(PyObject* self, PyObject* args, PyObject* kwds) {
        // The order of these names fixes the indices into v: 0 raw_data, 1 dummy, 2 delay, 3
        // interp, 4 window, 5 rf_image.
        static const char* const names[] = {"raw_data", "dummy", "delay", "interp", "window",
                                            "rf_image"};
        PyObject* v[6];
        // Holds whatever references bind_entry needs to keep the objects in v alive for this call.
        Ref keep;
        if (Base::bind_entry(args, kwds, names, entry_lines.method, v, &keep) < 0) return nullptr;
        const kavri::ItemType& item = host_item<C::data>();
        kavri::ScopedBufferView raw, delay, rf;
        // The three views are acquired in order, and the first argument that cannot be viewed ends
        // the call.
        if (Base::acquire(v[0], 4, item, entry_lines.raw_data, &raw.view) < 0 ||
            Base::acquire(v[2], 1, kavri::kDelayItem, entry_lines.delay, &delay.view) < 0 ||
            Base::acquire(v[5], 4, item, entry_lines.rf_image, &rf.view) < 0) {
            return nullptr;
        }
        // Checked here because run gets skip_override = 1, so the compiled-call checks never
        // happen on this path.
        if (check_descriptor_classes<C>(v[1], v[3], v[4]) < 0) return nullptr;
        PyObject* r = run(self, raw.view, v[1], delay.view, v[3], v[4], rf.view, 1);
        // A failure inside run gets one more traceback entry, at the method line of this entry.
        if (!r) kavri::add_traceback(Base::entry_function(), entry_lines.method, kSource);
        return r;
    }
};

}  // namespace beamsum
