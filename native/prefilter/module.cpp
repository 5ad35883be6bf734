// Start-up of the prefilter module: guards, the compiled-level table
// `__capi__`, the interpolator classes, `np`, and the four routed functions.
#include "kavri/runtime/module.h"

#include <Python.h>

#include <cstdio>

#include "kavri/runtime/ref.h"
#include "kavri/runtime/routed.h"
#include "kavri/runtime/traceback.h"
#include "prefilter.h"

namespace prefilter {

// Typed-view and view-object classes of this module; they are readied only at start-up (the
// `ready` call after `make_capi`), before any entry can convert an argument.
kavri::BufferTypes g_buffers(kModulePath);
PyTypeObject* g_interp_classes[kSchemes];
PyObject* g_module_dict;
PyObject* g_numpy;
PyObject* g_utf8;
// Sized for names such as "call_prefilter_iq_device_6" (26 characters); snprintf in make_names
// truncates anything longer.
char g_combo_names[kFunctions][kSchemes][32];
char g_entry_functions[kFunctions][kSchemes][96];
PyMethodDef g_combo_defs[kFunctions][kSchemes];
void* g_bodies[kFunctions][kSchemes];

namespace {

using kavri::Ref;

// Carries the module's short name, its import path and the source path that every `fail` traceback
// entry names.
kavri::ModuleGuard g_module("prefilter", PREFILTER_PATH, kSource);

constexpr const char* kInterpFile = "kavri/core/natx/imaging/interpolator/interpolator";

// ------------------------------------------------------------------ routing

const kavri::RoutedArg kRoutedArg = {2, "interpolator", kInterpolatorPath, kSchemeNames, kSchemes};

// Each spec takes its name, qualified name and entry line from kFunctionInfo[F] and shares
// kRoutedArg, which routes on the argument "interpolator" at index 2, the third of raw_data,
// boundary, interpolator.
#define PREFILTER_ROUTE(F)                                                             \
    kavri::RouteSpec {                                                                 \
        kFunctionInfo[F].name, &kRoutedArg, 1, 3, kFunctionInfo[F].qualified, kSource, \
            kFunctionInfo[F].entry                                                     \
    }
const kavri::RouteSpec kRouteSpecs[kFunctions] = {PREFILTER_ROUTE(0), PREFILTER_ROUTE(1),
                                                  PREFILTER_ROUTE(2), PREFILTER_ROUTE(3)};
#undef PREFILTER_ROUTE

// Built statically, but each router needs `init` with the `__import__` builtin during
// prefilter_exec before `call` can be used.
kavri::Router g_routers[kFunctions] = {kavri::Router(kRouteSpecs[0]), kavri::Router(kRouteSpecs[1]),
                                       kavri::Router(kRouteSpecs[2]),
                                       kavri::Router(kRouteSpecs[3])};

// One instantiation per function, so each PyMethodDef holds a plain function pointer that forwards
// to its own router.
template <int F>
PyObject* route(PyObject*, PyObject* args, PyObject* kwds) {
    return g_routers[F].call(args, kwds);
}

// The cast to PyCFunction is needed because METH_VARARGS | METH_KEYWORDS functions take a third
// kwds argument.
#define PREFILTER_ROUTED_DEF(F)                                          \
    PyMethodDef {                                                        \
        kFunctionInfo[F].name, reinterpret_cast<PyCFunction>(&route<F>), \
            METH_VARARGS | METH_KEYWORDS, kFunctionInfo[F].doc           \
    }
PyMethodDef g_routed_defs[kFunctions] = {PREFILTER_ROUTED_DEF(0), PREFILTER_ROUTED_DEF(1),
                                         PREFILTER_ROUTED_DEF(2), PREFILTER_ROUTED_DEF(3)};
#undef PREFILTER_ROUTED_DEF

// One code object per function, shared by its routed function and its seven combinations; null
// until made.
PyObject* g_code_objects[kFunctions];

// ----------------------------------------------------------------- names

// Capsule names: the text of the body's signature. The data parameter is the
// buffer view (host) or an object (device); the interpolator parameter names
// the instance structure of the scheme's class.
char g_capsule_names[kFunctions][kSchemes][160];

// Example: f = 0, s = 3 gives "call_prefilter_host_3", entry "<module
// path>.call_prefilter_host_3", and a capsule name with "kavri::BufferView" and "_Bspline3".
void make_names() {
    for (int f = 0; f < kFunctions; ++f) {
        const FunctionInfo& info = kFunctionInfo[f];
        for (int s = 0; s < kSchemes; ++s) {
            std::snprintf(g_combo_names[f][s], sizeof g_combo_names[f][s], "%s_%d", info.name, s);
            std::snprintf(g_entry_functions[f][s], sizeof g_entry_functions[f][s], "%s.%s",
                          kModulePath, g_combo_names[f][s]);
            std::snprintf(g_capsule_names[f][s], sizeof g_capsule_names[f][s],
                          "PyObject *(%s, PyObject *, "
                          "struct kavri_core_natx_imaging_interpolator_interpolator_%s *, "
                          "int override_flag)",
                          info.side == Side::kHost ? "kavri::BufferView" : "PyObject *",
                          kSchemeNames[s]);
        }
    }
}

int make_code_objects() {
    static const char* const vars[] = {"raw_data", "boundary", "interpolator"};
    for (int f = 0; f < kFunctions; ++f) {
        // Code objects made by an earlier execution step are kept, not made again.
        if (g_code_objects[f]) continue;
        g_code_objects[f] =
            kavri::new_routed_code(g_combo_names[f][0], kSource, kFunctionInfo[f].entry, vars, 3);
        if (!g_code_objects[f]) return g_module.fail(kFunctionInfo[f].entry);
    }
    return 0;
}

// Publishes every body address under its combination name, so it must run after the four
// fill_function calls; the capsule names are static arrays because a capsule keeps the name
// pointer it is given.
int make_capi() {
    Ref capi(PyDict_New());
    if (!capi) return -1;
    for (int f = 0; f < kFunctions; ++f) {
        for (int s = 0; s < kSchemes; ++s) {
            Ref capsule(PyCapsule_New(g_bodies[f][s], g_capsule_names[f][s], nullptr));
            if (!capsule ||
                PyDict_SetItemString(capi.get(), g_combo_names[f][s], capsule.get()) < 0) {
                return -1;
            }
        }
    }
    // set_attr takes over the dictionary's reference; on an earlier failure the Ref drops the
    // partly filled dictionary.
    return g_module.set_attr("__capi__", capi.release());
}

// One routed function with its seven combinations, stored in the module.
int register_routed(int f) {
    // The signatures dictionary maps each scheme name to its combination; new_routed receives it
    // together with the routed method definition.
    Ref module_name(PyUnicode_FromString(kModulePath));
    Ref signatures(PyDict_New());
    if (!module_name || !signatures) return -1;
    for (int s = 0; s < kSchemes; ++s) {
        kavri::FunctionSpec spec{&g_combo_defs[f][s], g_combo_names[f][s], module_name.get(),
                                 g_module_dict, g_code_objects[f]};
        Ref combo(kavri::new_combination(spec));
        if (!combo || PyDict_SetItemString(signatures.get(), kSchemeNames[s], combo.get()) < 0) {
            return -1;
        }
    }
    kavri::FunctionSpec spec{&g_routed_defs[f], kFunctionInfo[f].name, module_name.get(),
                             g_module_dict, g_code_objects[f]};
    Ref routed(kavri::new_routed(spec, signatures.get()));
    if (!routed) return -1;
    return PyDict_SetItemString(g_module_dict, kFunctionInfo[f].name, routed.get());
}

// ---------------------------------------------------------------- start-up

PyObject* prefilter_create(PyObject* spec, PyModuleDef*) { return g_module.create(spec); }

int prefilter_exec(PyObject* module) {
    const int begun = g_module.begin_exec(module);
    // begin_exec returns 1 for a module already set up, which counts as success here.
    if (begun != 0) return begun > 0 ? 0 : -1;
    if (kavri::ready_function_types() < 0) return -1;
    if (g_module.take_module(module) < 0) return g_module.fail(1);
    g_module_dict = g_module.dict();
    make_names();
    // The "UTF-8" string survives a later execution step and is created only once.
    if (!g_utf8 && !(g_utf8 = PyUnicode_FromString("UTF-8"))) return g_module.fail(1);
    if (g_module.register_path() < 0) return g_module.fail(1);

    Ref import_func(g_module.routing_builtins(kFunctionInfo[0].entry));
    if (!import_func) return -1;
    for (auto& router : g_routers) {
        if (router.init(import_func.get()) < 0) return g_module.fail(kFunctionInfo[0].entry);
    }
    if (make_code_objects() < 0) return -1;

    // These fill g_combo_defs and g_bodies, which make_capi and register_routed read, so they must
    // come first.
    fill_function<0>();
    fill_function<1>();
    fill_function<2>();
    fill_function<3>();
    if (make_capi() < 0) return g_module.fail(1);
    if (g_buffers.ready() < 0) return g_module.fail(1, kavri::kGeneratedSource);
    kavri::ClassImport interp[kSchemes];
    for (int s = 0; s < kSchemes; ++s) {
        // Each interpolator class must have a basic size of at least 24 bytes, with a larger size
        // only warning; failure lines step by 3: _Nearest at 19, _Linear at 22, up to _Omoms3 at
        // 37.
        interp[s] = {kSchemeNames[s], 24, kavri::LargerSize::kWarn, 19 + 3 * s,
                     &g_interp_classes[s]};
    }
    if (g_module.import_classes(kInterpolatorPath, kInterpFile, interp, kSchemes) < 0 ||
        g_module.import_interpreter_classes() < 0) {
        return -1;
    }

    Ref locals(PyDict_New());
    Ref fromlist(PyList_New(0));
    if (!locals || !fromlist) return g_module.fail(1);
    // numpy is imported with the module dictionary as globals and level 0, then stored as `np` for
    // the host bodies' look-ups.
    Ref np(PyImport_ImportModuleLevel("numpy", g_module_dict, locals.get(), fromlist.get(), 0));
    if (!np || PyDict_SetItemString(g_module_dict, "np", np.get()) < 0) return g_module.fail(1);
    // g_numpy keeps its own reference, replacing any held from an earlier start-up, so device
    // bodies use it even if `np` is later rebound.
    Py_XSETREF(g_numpy, np.release());

    // The routed functions are registered last, after everything their combinations use is in
    // place.
    for (int f = 0; f < kFunctions; ++f) {
        if (register_routed(f) < 0) return g_module.fail(kFunctionInfo[f].entry);
    }
    if (g_module.set_attr("__test__", PyDict_New()) < 0) return g_module.fail(1);
    return 0;
}

// Multi-phase initialisation: creation goes through ModuleGuard so that one module object is
// reused, and execution does the rest.
PyModuleDef_Slot prefilter_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(prefilter_create)},
    {Py_mod_exec, reinterpret_cast<void*>(prefilter_exec)},
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state; everything lives in the process-wide globals
// above.
PyModuleDef prefilter_def = {
    PyModuleDef_HEAD_INIT, "prefilter", nullptr, 0,       nullptr,
    prefilter_slots,       nullptr,     nullptr, nullptr,
};

}  // namespace
}  // namespace prefilter

// Returns the definition for multi-phase initialisation rather than a finished module.
KAVRI_MODINIT(prefilter) { return PyModuleDef_Init(&prefilter::prefilter_def); }
