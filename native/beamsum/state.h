// Process-wide state of the module that entries and bodies read.
#pragma once

#include <Python.h>

#include "combos.h"
#include "kavri/runtime/buffer.h"
#include "kavri/runtime/routed.h"

namespace beamsum {

// Typed views and view objects of this module.
extern kavri::BufferTypes g_buffers;

// The classes imported at start-up, in axis order.
extern PyTypeObject* g_delay_classes[kDelayLaws];
extern PyTypeObject* g_interp_classes[kSchemes];
extern PyTypeObject* g_window_classes[kWindows];

// The module's dictionary, where bodies look `np` up.
extern PyObject* g_module_dict;

// NumPy, imported at start-up: the device bodies take element sizes from it,
// whatever the module's `np` holds by then.
extern PyObject* g_numpy;

// Names of the combinations, [data kind][combination index]
// ("call_reconstruct_0_0_3"), and of the routed methods as interned strings.
extern char g_combo_names[2][kCombos][32];
extern PyObject* g_combo_name_objects[2][kCombos];
extern PyObject* g_method_name_objects[2];

// The routers' C functions, [side][data kind], for the override check.
extern PyCFunction g_router_functions[2][2];

}  // namespace beamsum
