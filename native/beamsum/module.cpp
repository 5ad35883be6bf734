// Start-up of the beamsum module: guards, classes with their method tables,
// the classes of other modules, `np`, and the routed methods.
#include <Python.h>

#include <cstdio>
#include <string>

#include "beamformer.h"
#include "family.h"
#include "kavri/runtime/imports.h"
#include "kavri/runtime/module.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/routed.h"
#include "kavri/runtime/traceback.h"
#include "lines.h"
#include "messages.h"
#include "state.h"
#include "vtable.h"

namespace beamsum {

// Buffer view types named by this module's path. beamsum_exec readies them after both classes.
kavri::BufferTypes g_buffers(kModulePath);
// Filled by import_types. Each array is indexed by delay law, scheme or window index, which is not
// the order the windows are imported in.
PyTypeObject* g_delay_classes[kDelayLaws];
PyTypeObject* g_interp_classes[kSchemes];
PyTypeObject* g_window_classes[kWindows];
PyObject* g_module_dict;
PyObject* g_numpy;
// Each name holds the method name, a _d_i_w suffix and a terminator. For example,
// "call_reconstruct_iq_2_6_6" is 25 characters plus the terminator.
char g_combo_names[2][kCombos][32];
PyObject* g_combo_name_objects[2][kCombos];
PyObject* g_method_name_objects[2];
PyCFunction g_router_functions[2][2];
PyMethodDef g_combo_defs[2][2][kCombos];

namespace {

using kavri::Ref;

// Holds the module's short name, dotted path and source path. It drives create and exec, failure
// tracebacks, class registration and imports.
kavri::ModuleGuard g_module("beamsum", BEAMSUM_PATH, "kavri/core/natx/imaging/das/beamsum");

// ------------------------------------------------------------------ routing

const kavri::RoutedArg kRoutedArgs[3] = {
    {2, "dummy", kDelaysPath, kDelayLawNames, kDelayLaws},
    {4, "interp", kInterpolatorPath, kSchemeNames, kSchemes},
    {5, "window", kWindowsPath, kWindowNames, kWindows},
};

// First source line of each routed method, indexed [side][data kind]. It is used for the code
// objects and for failure tracebacks.
constexpr int kMethodLines[2][2] = {{25, 108}, {200, 270}};

// Every spec routes on the same three arguments out of seven parameters. Positions count self:
// dummy is 2, interp is 4 and window is 5, matching the variable lists in make_code_objects.
const kavri::RouteSpec kRouteSpecs[2][2] = {
    {{"call_reconstruct", kRoutedArgs, 3, 7, kMethodQualNames[0][0], kSource, 25},
     {"call_reconstruct_iq", kRoutedArgs, 3, 7, kMethodQualNames[0][1], kSource, 108}},
    {{"call_reconstruct", kRoutedArgs, 3, 7, kMethodQualNames[1][0], kSource, 200},
     {"call_reconstruct_iq", kRoutedArgs, 3, 7, kMethodQualNames[1][1], kSource, 270}},
};

kavri::Router g_routers[2][2] = {{kavri::Router(kRouteSpecs[0][0]), kavri::Router(kRouteSpecs[0][1])},
                                 {kavri::Router(kRouteSpecs[1][0]), kavri::Router(kRouteSpecs[1][1])}};

// The C function behind each routed method. It ignores self and passes args and kwds to the router
// for that side and kind.
template <int S, int K>
PyObject* route(PyObject*, PyObject* args, PyObject* kwds) {
    return g_routers[S][K].call(args, kwds);
}

PyMethodDef g_routed_defs[2][2] = {
    {{"call_reconstruct", reinterpret_cast<PyCFunction>(&route<0, 0>),
      METH_VARARGS | METH_KEYWORDS, kMethodDocs[0][0]},
     {"call_reconstruct_iq", reinterpret_cast<PyCFunction>(&route<0, 1>),
      METH_VARARGS | METH_KEYWORDS, kMethodDocs[0][1]}},
    {{"call_reconstruct", reinterpret_cast<PyCFunction>(&route<1, 0>),
      METH_VARARGS | METH_KEYWORDS, kMethodDocs[1][0]},
     {"call_reconstruct_iq", reinterpret_cast<PyCFunction>(&route<1, 1>),
      METH_VARARGS | METH_KEYWORDS, kMethodDocs[1][1]}},
};

PyObject* g_code_objects[2][2];

// Builds one code object per side and data kind, named after combination 0_0_0 and listing the
// seven parameters. Device names carry the _gpu suffix. Code objects already built are kept.
int make_code_objects() {
    static const char* const host_vars[] = {"self",   "raw_data", "dummy",   "delay",
                                            "interp", "window",   "rf_image"};
    static const char* const device_vars[] = {"self",   "raw_data_gpu", "dummy",       "delay",
                                              "interp", "window",       "rf_image_gpu"};
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 2; ++k) {
            if (g_code_objects[s][k]) continue;
            char name[40];
            // The longest name, "call_reconstruct_iq_0_0_0", is 25 characters, well inside the
            // 40-byte buffer.
            std::snprintf(name, sizeof name, "%s_0_0_0", kMethodNames[k]);
            g_code_objects[s][k] = kavri::new_routed_code(name, kSource, kMethodLines[s][k],
                                                          s == 0 ? host_vars : device_vars, 7);
            if (!g_code_objects[s][k]) return g_module.fail(kMethodLines[s][k]);
        }
    }
    return 0;
}

void make_combo_names() {
    for (int k = 0; k < 2; ++k) {
        for (int d = 0; d < kDelayLaws; ++d) {
            for (int i = 0; i < kSchemes; ++i) {
                for (int w = 0; w < kWindows; ++w) {
                    // Each name lands at its combo_index slot. For example, data kind 0 with d =
                    // 1, i = 2, w = 3 gives "call_reconstruct_1_2_3".
                    std::snprintf(g_combo_names[k][combo_index(d, i, w)], 32, "%s_%d_%d_%d",
                                  kMethodNames[k], d, i, w);
                }
            }
        }
    }
}

// Interns only the names still missing, so names made by an earlier run are reused. The
// combination names must already be written by make_combo_names.
int make_name_objects() {
    for (int k = 0; k < 2; ++k) {
        if (!g_method_name_objects[k]) {
            g_method_name_objects[k] = PyUnicode_InternFromString(kMethodNames[k]);
            if (!g_method_name_objects[k]) return -1;
        }
        for (int c = 0; c < kCombos; ++c) {
            if (g_combo_name_objects[k][c]) continue;
            g_combo_name_objects[k][c] = PyUnicode_InternFromString(g_combo_names[k][c]);
            if (!g_combo_name_objects[k][c]) return -1;
        }
    }
    return 0;
}

// The signature key of combination (d, i, w).
std::string signature_key(int d, int i, int w) {
    // These strings are the keys of the signatures dictionary handed to new_routed.
    return std::string(kDelayLawNames[d]) + "|" + kSchemeNames[i] + "|" + kWindowNames[w];
}

// Registers one routed method with its 147 combinations in its class.
int register_routed(int s, int k) {
    // Each of the kDelayLaws * kSchemes * kWindows combinations becomes a function object with a
    // qualname like "_beamsum_host.call_reconstruct_0_0_0". Each is stored under its signature
    // key. The routed function built over that dictionary is then set on the class.
    PyTypeObject* cls = s == 0 ? &HostType : &DeviceType;
    Ref module_name(PyUnicode_FromString(kModulePath));
    Ref signatures(_PyDict_NewPresized(kCombos));
    if (!module_name || !signatures) return -1;
    for (int d = 0; d < kDelayLaws; ++d) {
        for (int i = 0; i < kSchemes; ++i) {
            for (int w = 0; w < kWindows; ++w) {
                const int c = combo_index(d, i, w);
                const std::string qualname =
                    std::string(kClassNames[s]) + "." + g_combo_names[k][c];
                // Every combination shares the code object of its side and kind, and its
                // PyMethodDef comes from the filled g_combo_defs.
                kavri::FunctionSpec spec{&g_combo_defs[s][k][c], qualname.c_str(),
                                         module_name.get(), g_module_dict, g_code_objects[s][k],
                                         cls, nullptr};
                Ref combo(kavri::new_combination(spec));
                if (!combo) return -1;
                if (PyDict_SetItemString(signatures.get(), signature_key(d, i, w).c_str(),
                                         combo.get()) < 0) {
                    return -1;
                }
            }
        }
    }
    const std::string qualname = std::string(kClassNames[s]) + "." + kMethodNames[k];
    kavri::FunctionSpec spec{&g_routed_defs[s][k], qualname.c_str(), module_name.get(),
                             g_module_dict, g_code_objects[s][k], cls, nullptr};
    Ref routed(kavri::new_routed(spec, signatures.get()));
    if (!routed) return -1;
    if (PyDict_SetItemString(cls->tp_dict, kMethodNames[k], routed.get()) < 0) return -1;
    // tp_dict was written directly, so the type's cached attribute lookups are invalidated.
    PyType_Modified(cls);
    return 0;
}

// -------------------------------------------------------------- the classes

KAVRI_PICKLE_HOOKS(host, BEAMSUM_PATH "._beamsum_host", "_beamsum_host")
KAVRI_PICKLE_HOOKS(device, BEAMSUM_PATH "._beamsum_device", "_beamsum_device")

int ready_class(PyTypeObject* type, const char* name, MethodTable* table, PyMethodDef* reduce,
                PyMethodDef* setstate) {
    // The method table is published in the class dict as an unnamed capsule with no destructor.
    // The capsule never frees the table it points to.
    if (PyType_Ready(type) < 0) return -1;
    Ref capsule(PyCapsule_New(table, nullptr, nullptr));
    if (!capsule || PyDict_SetItemString(type->tp_dict, "__vtable__", capsule.get()) < 0) return -1;
    return g_module.add_class(type, name, reduce, setstate);
}

// ----------------------------------------------------------- type imports

constexpr const char* kDelaysFile = "kavri/core/natx/imaging/functors/delays";
constexpr const char* kInterpFile = "kavri/core/natx/imaging/interpolator/interpolator";
constexpr const char* kWindowsFile = "kavri/core/natx/imaging/functors/windows";

// The classes of delays and of the companion modules, in import order (the
// windows are not imported in window order), then `type` and NumPy's.
int import_types() {
    using kavri::LargerSize;
    // Each record gives the class name, an expected size of 24 bytes with a LargerSize::kWarn
    // policy, a source line and the slot to store the class in.
    const kavri::ClassImport delay_classes[] = {
        {"_PlaneWave2D", 24, LargerSize::kWarn, 35, &g_delay_classes[0]},
        {"_PlaneWave3D", 24, LargerSize::kWarn, 38, &g_delay_classes[1]},
        {"_DivergingWave2D", 24, LargerSize::kWarn, 41, &g_delay_classes[2]},
    };
    const kavri::ClassImport interp_classes[] = {
        {"_Nearest", 24, LargerSize::kWarn, 19, &g_interp_classes[0]},
        {"_Linear", 24, LargerSize::kWarn, 22, &g_interp_classes[1]},
        {"_Keys", 24, LargerSize::kWarn, 25, &g_interp_classes[2]},
        {"_Bspline3", 24, LargerSize::kWarn, 28, &g_interp_classes[3]},
        {"_Bspline4", 24, LargerSize::kWarn, 31, &g_interp_classes[4]},
        {"_Bspline5", 24, LargerSize::kWarn, 34, &g_interp_classes[5]},
        {"_Omoms3", 24, LargerSize::kWarn, 37, &g_interp_classes[6]},
    };
    // Windows are imported in their module's order but stored by window index. The Selfridge
    // classes go to 4 and 5, Tukey to 6 and the identity window to 3.
    const kavri::ClassImport window_classes[] = {
        {"_Selfridge2D", 24, LargerSize::kWarn, 37, &g_window_classes[4]},
        {"_Selfridge3D", 24, LargerSize::kWarn, 40, &g_window_classes[5]},
        {"_Boxcar", 24, LargerSize::kWarn, 43, &g_window_classes[0]},
        {"_Hanning", 24, LargerSize::kWarn, 46, &g_window_classes[1]},
        {"_Hamming", 24, LargerSize::kWarn, 49, &g_window_classes[2]},
        {"_Tukey", 24, LargerSize::kWarn, 52, &g_window_classes[6]},
        {"_IdentityWindow", 24, LargerSize::kWarn, 55, &g_window_classes[3]},
    };
    if (g_module.import_classes(kDelaysPath, kDelaysFile, delay_classes, 3) < 0 ||
        g_module.import_classes(kInterpolatorPath, kInterpFile, interp_classes, 7) < 0 ||
        g_module.import_classes(kWindowsPath, kWindowsFile, window_classes, 7) < 0) {
        return -1;
    }
    // Imports `type` and NumPy's classes after the three groups above.
    return g_module.import_interpreter_classes();
}

// ---------------------------------------------------------------- start-up

PyObject* beamsum_create(PyObject* spec, PyModuleDef*) { return g_module.create(spec); }

int beamsum_exec(PyObject* module) {
    // A positive result ends exec successfully without running the steps again. A negative one
    // fails.
    const int begun = g_module.begin_exec(module);
    if (begun != 0) return begun > 0 ? 0 : -1;
    if (kavri::ready_function_types() < 0) return -1;
    if (g_module.take_module(module) < 0) return g_module.fail(1);
    g_module_dict = g_module.dict();
    // Runs before make_name_objects, which interns these strings.
    make_combo_names();
    if (make_name_objects() < 0) return g_module.fail(1);
    if (g_module.register_path() < 0) return g_module.fail(1);

    // The same import_func is handed to all four routers. A failure here is attributed to the
    // first host method's line.
    Ref import_func(g_module.routing_builtins(kMethodLines[0][0]));
    if (!import_func) return -1;
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 2; ++k) {
            if (g_routers[s][k].init(import_func.get()) < 0) return g_module.fail(kMethodLines[s][k]);
            // Recorded for the override check the bodies perform.
            g_router_functions[s][k] = g_routed_defs[s][k].ml_meth;
        }
    }
    if (make_code_objects() < 0) return -1;

// Fills both method tables for all twelve families before the classes are readied, so each table
// is complete when its capsule is published.
#define BEAMSUM_FILL(S, K, D) fill_family<S, K, D>(S == Side::kHost ? &g_host_table : &g_device_table);
    BEAMSUM_FAMILIES(BEAMSUM_FILL)
#undef BEAMSUM_FILL
    if (ready_class(&HostType, "_beamsum_host", &g_host_table, &host_reduce_def,
                    &host_setstate_def) < 0) {
        return g_module.fail(kHostClassLines.ready);
    }
    if (ready_class(&DeviceType, "_beamsum_device", &g_device_table, &device_reduce_def,
                    &device_setstate_def) < 0) {
        return g_module.fail(kDeviceClassLines.ready);
    }
    // The buffer types are readied after both classes and before the companion classes are
    // imported.
    if (g_buffers.ready() < 0) return g_module.fail(1);
    if (import_types() < 0) return -1;

    // numpy is bound as "np" in the module dict, where the host bodies look it up. It is also kept
    // in g_numpy for the device bodies.
    Ref np(PyImport_ImportModuleLevel("numpy", nullptr, nullptr, nullptr, 0));
    if (!np || PyDict_SetItemString(g_module_dict, "np", np.get()) < 0) return g_module.fail(1);
    // Replaces any earlier g_numpy and releases it.
    Py_XSETREF(g_numpy, np.release());

    // Registration comes last because it needs the code objects, the filled combination
    // definitions, the readied classes and the module dict.
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 2; ++k) {
            if (register_routed(s, k) < 0) return g_module.fail(kMethodLines[s][k]);
        }
    }
    if (g_module.set_attr("__test__", PyDict_New()) < 0) return g_module.fail(1);
    return 0;
}

// Multi-phase initialisation: create builds the module through the guard, and exec fills it.
PyModuleDef_Slot beamsum_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(beamsum_create)},
    {Py_mod_exec, reinterpret_cast<void*>(beamsum_exec)},
    {0, nullptr},
};

PyModuleDef beamsum_def = {
    PyModuleDef_HEAD_INIT, "beamsum", nullptr, 0, nullptr, beamsum_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace beamsum

// Entry point: returns the definition for multi-phase initialisation instead of a built module.
KAVRI_MODINIT(beamsum) { return PyModuleDef_Init(&beamsum::beamsum_def); }
