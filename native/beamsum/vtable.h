// The method table of a beamformer class: 294 bodies, slot k for combination
// k of call_reconstruct and 147 + k for combination k of call_reconstruct_iq.
// Published to other compiled modules through the class's `__vtable__`.
#pragma once

#include <Python.h>

#include "combos.h"
#include "kavri/runtime/buffer.h"

namespace beamsum {

using kavri::BufferView;

// (self, raw_data, dummy, delay, interp, window, rf_image, override flag)
using HostSlot = PyObject* (*)(PyObject*, BufferView, PyObject*, BufferView, PyObject*, PyObject*,
                               BufferView, int);
// (self, raw_data_gpu, dummy, delay, interp, window, rf_image_gpu, override flag)
using DeviceSlot = PyObject* (*)(PyObject*, PyObject*, PyObject*, BufferView, PyObject*, PyObject*,
                                 PyObject*, int);

struct MethodTable {
    union {
        HostSlot host[kSlots];
        DeviceSlot device[kSlots];
    };
};

}  // namespace beamsum
