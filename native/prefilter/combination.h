// Entry and body of every prefilter combination: one template per side,
// instantiated for each routed function and scheme.
#pragma once

#include <Python.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "kavri/runtime/args.h"
#include "kavri/runtime/buffer.h"
#include "kavri/runtime/errors.h"
#include "kavri/runtime/globals.h"
#include "kavri/runtime/gpu.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"
#include "prefilter.h"
#include "sorvek/interpolation/prefilter.h"

namespace prefilter {

using kavri::BufferView;
using kavri::Ref;

// The host and device entries share these names, so both accept raw_data, boundary and
// interpolator positionally or by keyword.
constexpr const char* kArgNames[3] = {"raw_data", "boundary", "interpolator"};

// The boundary code: the first byte of `boundary.encode("UTF-8")` as a
// signed char. 0 or -1.
inline int boundary_code(PyObject* boundary, char* out) {
    // encode is looked up as an attribute and called with g_utf8, so any object with a compatible
    // encode method is accepted; char_from_object then turns the item at index 0 into the char.
    Ref encode(PyObject_GetAttrString(boundary, "encode"));
    if (!encode) return -1;
    Ref encoded(PyObject_CallFunctionObjArgs(encode.get(), g_utf8, nullptr));
    if (!encoded) return -1;
    Ref first(kavri::item_at(encoded.get(), 0));
    if (!first) return -1;
    return kavri::char_from_object(first.get(), out);
}

// Rows (product of the first three extents) and samples (the last extent) of
// a 4-axis host view, each of which must fit an int. 0 or -1.
inline int host_counts(const BufferView& view, int* channels, int* samples) {
    // Any zero among the first three extents gives zero rows before anything is multiplied, so
    // shape (2**40, 2**40, 0, 5) yields 0 rows instead of an overflow error.
    std::int64_t rows = 1;
    for (int axis = 0; axis < 3; ++axis) {
        if (view.shape[axis] == 0) {
            rows = 0;
            break;
        }
    }
    for (int axis = 0; axis < 3 && rows != 0; ++axis) {
        // Each step is checked against both int64 overflow and INT_MAX; exceeding either stores
        // INT_MAX + 1, which the check below turns into the error, e.g. 65536 * 65536 = 2**32 for
        // shape (65536, 65536, 1, 100).
        if (__builtin_mul_overflow(rows, static_cast<std::int64_t>(view.shape[axis]), &rows) ||
            rows > INT_MAX) {
            rows = static_cast<std::int64_t>(INT_MAX) + 1;
            break;
        }
    }
    // A zero sample count passes here; only values above INT_MAX are rejected.
    if (rows > INT_MAX || view.shape[3] > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *channels = static_cast<int>(rows);
    *samples = static_cast<int>(view.shape[3]);
    return 0;
}

// F picks the routed function's kFunctionInfo entry and S the scheme; all members are static and
// are reached only through fill and the tables it writes.
template <int F, int S>
struct Combination {
    static constexpr const FunctionInfo& info = kFunctionInfo[F];
    static constexpr auto kScheme = static_cast<sorvek::InterpScheme>(S);
    using Element = ElementOf<F>;

    static const char* name() { return g_combo_names[F][S]; }

    static PyObject* fail_body(int line) {
        kavri::add_traceback(body_function(), line, kSource);
        return nullptr;
    }
    static const char* body_function() { return info.qualified; }

    // ---------------------------------------------------------------- host

    static const kavri::ItemType& host_item() {
        // The same item type is used by check_view, convert and view_object, so the checked,
        // converted and returned views all agree on float or complex float items.
        return info.iq ? kavri::kFloatComplexItem : kavri::kFloatItem;
    }

    // host_body checks the view, counts rows and samples, reads the boundary code, filters the
    // data in place and then wraps the same buffer; the interpolator argument is unused, as its
    // unnamed parameter shows.
    static PyObject* host_body(BufferView raw, PyObject* boundary, PyObject*, int) {
        // A compiled caller's view must be set and hold this body's items.
        if (g_buffers.check_view(raw, host_item(), "raw_data") < 0) return fail_body(info.boundary);
        int channels, samples;
        if (host_counts(raw, &channels, &samples) < 0) return fail_body(info.boundary);
        char bc;
        if (boundary_code(boundary, &bc) < 0) return fail_body(info.boundary);
        char* first = kavri::view_first_element(raw, 4);
        if (!first) return fail_body(info.first_element + 4 * S);
        Element* data = reinterpret_cast<Element*>(first);
        // A false result from guarded is reported like any other failure of the filter.
        if (!kavri::guarded(
                [&] { sorvek::prefilterChannelHost<kScheme>(data, channels, samples, bc); })) {
            return fail_body(info.boundary);
        }
        // np.asarray over a view object of the filtered data.
        static kavri::CachedGlobal np_global("np");
        PyObject* np = np_global.get(g_module_dict);
        if (!np) return fail_body(info.result);
        // np_global.get returns a borrowed pointer; hold keeps np alive while asarray is fetched
        // and called.
        Ref hold = Ref::borrow(np);
        Ref asarray(PyObject_GetAttrString(np, "asarray"));
        if (!asarray) return fail_body(info.result);
        Ref view(g_buffers.view_object(raw, 4, host_item()));
        if (!view) return fail_body(info.result);
        PyObject* result = PyObject_CallFunctionObjArgs(asarray.get(), view.get(), nullptr);
        if (!result) return fail_body(info.result);
        return result;
    }

    // The ScopedBufferView releases the converted view on every return path, including the early
    // ones.
    static PyObject* host_entry(PyObject*, PyObject* args, PyObject* kwds) {
        PyObject* v[3];
        Ref keep;
        if (kavri::bind_args(name(), args, kwds, kArgNames, 3, v, &keep) < 0) return fail_entry();
        kavri::ScopedBufferView raw;
        if (g_buffers.convert(v[0], 4, host_item(), &raw.view) < 0) return fail_entry();
        // Only the interpolator's class is checked against the scheme's class; this failure
        // returns without an entry traceback frame.
        if (kavri::check_arg_class(v[2], g_interp_classes[S], "interpolator", true) < 0) {
            return nullptr;
        }
        PyObject* result = host_body(raw.view, v[1], v[2], 0);
        if (!result) return fail_entry();
        return result;
    }

    // -------------------------------------------------------------- device

    // Rows: the product of items 0 to 2 of `shape`, multiplied as objects.
    static int device_channels(PyObject* raw, int* out) {
        Ref product(kavri::shape_item(raw, 0));
        // The loop stops as soon as a multiplication fails, and int_from_object gives the final
        // range check, since Python integers cannot overflow in the product.
        for (Py_ssize_t i = 1; i < 3 && product; ++i) {
            Ref item(kavri::shape_item(raw, i));
            if (!item) return -1;
            product.reset(PyNumber_Multiply(product.get(), item.get()));
        }
        if (!product) return -1;
        return kavri::int_from_object(product.get(), out);
    }

    static int device_samples(PyObject* raw, int* out) {
        Ref item(kavri::shape_item(raw, 3));
        if (!item) return -1;
        return kavri::int_from_object(item.get(), out);
    }

    // For shape (0, 4, 2, 100), the channel count is 0, and this raises ValueError "'raw_data' has
    // 0 channels; at least 1 is needed".
    static int at_least_one(int value, const char* what) {
        if (value >= 1) return 0;
        PyErr_Format(PyExc_ValueError, "'raw_data' has %d %s; at least 1 is needed", value, what);
        return -1;
    }

    // device_body runs in a fixed order: channels, samples, a non-zero device address, the
    // boundary code, the item size check and then the in-place filter; raw itself is returned with
    // a new reference.
    static PyObject* device_body(PyObject* raw, PyObject* boundary, PyObject*, int) {
        int channels, samples;
        if (device_channels(raw, &channels) < 0 || at_least_one(channels, "channels") < 0) {
            return fail_body(info.channels);
        }
        if (device_samples(raw, &samples) < 0 || at_least_one(samples, "samples per channel") < 0) {
            return fail_body(info.samples);
        }
        std::uint64_t address;
        if (kavri::device_address(raw, &address) < 0) return fail_body(info.address);
        if (address == 0) {
            PyErr_Format(PyExc_ValueError, "null device address for '%s'", "raw_data");
            return fail_body(info.address);
        }
        char bc;
        if (boundary_code(boundary, &bc) < 0) return fail_body(info.boundary);
        // The library takes the memory as rows of this body's elements.
        if (kavri::check_gpu_itemsize(g_numpy, raw, "raw_data", sizeof(Element)) < 0) {
            return fail_body(info.boundary);
        }
        // The device address integer becomes a pointer through uintptr_t; it is not dereferenced
        // on the host.
        Element* data = reinterpret_cast<Element*>(static_cast<std::uintptr_t>(address));
        if (!kavri::guarded([&] {
                sorvek::prefilterChannelDevice<kScheme>(data, channels, samples, bc, nullptr);
            })) {
            return fail_body(info.boundary);
        }
        Py_INCREF(raw);
        return raw;
    }

    // Unlike host_entry, no buffer view is made: raw_data is passed on as an object and read
    // through its shape and device address.
    static PyObject* device_entry(PyObject*, PyObject* args, PyObject* kwds) {
        PyObject* v[3];
        Ref keep;
        if (kavri::bind_args(name(), args, kwds, kArgNames, 3, v, &keep) < 0) return fail_entry();
        if (kavri::check_arg_class(v[2], g_interp_classes[S], "interpolator", true) < 0) {
            return nullptr;
        }
        PyObject* result = device_body(v[0], v[1], v[2], 0);
        if (!result) return fail_entry();
        return result;
    }

    // ---------------------------------------------------------------------

    static PyObject* fail_entry() {
        // Entry failures add a frame named after the entry function of this function-and-scheme
        // pair, on top of any frame the body added.
        kavri::add_traceback(g_entry_functions[F][S], info.entry, kSource);
        return nullptr;
    }

    // Only the branch for the function's side is instantiated, so a host function never
    // instantiates device_body and vice versa.
    static void fill() {
        PyCFunction entry;
        if constexpr (kFunctionInfo[F].side == Side::kHost) {
            HostBody body = &host_body;
            g_bodies[F][S] = reinterpret_cast<void*>(body);
            // The cast passes through void (*)(void) to avoid warnings between incompatible
            // function pointer types; with METH_VARARGS | METH_KEYWORDS the interpreter calls the
            // entry with all three arguments.
            entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&host_entry));
        } else {
            DeviceBody body = &device_body;
            g_bodies[F][S] = reinterpret_cast<void*>(body);
            entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&device_entry));
        }
        g_combo_defs[F][S] = PyMethodDef{name(), entry, METH_VARARGS | METH_KEYWORDS, info.doc};
    }
};

// The fold expression calls fill once for each scheme, in increasing S.
template <int F, int... S>
void fill_schemes(std::integer_sequence<int, S...>) {
    (Combination<F, S>::fill(), ...);
}

template <int F>
void fill_function() {
    // fill_function<F> fills all kSchemes columns of row F in g_bodies and g_combo_defs.
    fill_schemes<F>(std::make_integer_sequence<int, kSchemes>{});
}

}  // namespace prefilter
