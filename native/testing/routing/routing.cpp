// Test-only module for the routed functions of the runtime.
//
// `Toy` is a small class whose routed method `route` stands for 2 x 2 x 2
// combinations selected by the classes of `law`, `interp` and `window`
// (positions 2, 4 and 5 counting the object, as a beamformer method), and
// `pick` is a module-level routed function selected by `interp` alone
// (position 2), as a prefilter function. The candidate classes live in the
// Python module tests.runtime.routing_toys. Each entry returns a tuple naming
// itself and what it received. install() builds both, so that a test can
// first arrange the shared-type module.
#include <Python.h>

#include <cstdio>
#include <cstring>

#include "kavri/runtime/ref.h"
#include "kavri/runtime/routed.h"

namespace {

using kavri::Ref;

// Serves as the file name of both routed code objects and of both specs. The line values 25 and 15
// are passed to each spec and to its code object alike.
constexpr const char* kSource = "kavri/testing/routing";
// Passed to every combination and routed object as their module name in install.
constexpr const char* kModuleName = "tests._native._routing";
// The Python module in which the routers look up the candidate classes named in kLaws, kInterps
// and kWindows.
#define TOYS "tests.runtime.routing_toys"

// ---------------------------------------------------------------- Toy

struct Toy {
    PyObject_HEAD
    long tag;
};

// `tag` is optional and defaults to 0. It is the value route_entry reports back.
int toy_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"tag", nullptr};
    long tag = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|l", const_cast<char**>(kwlist), &tag)) {
        return -1;
    }
    reinterpret_cast<Toy*>(self)->tag = tag;
    return 0;
}

// Only the name and size are set here. PyInit__routing fills in the flags, tp_new and tp_init
// before PyType_Ready.
PyTypeObject ToyType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tests._native._routing.Toy",
    sizeof(Toy),
};

// ---------------------------------------------------------------- entries

// Reads the object's own field: only ever reached with a Toy.
template <int D, int I, int W>
PyObject* route_entry(PyObject* self, PyObject* args, PyObject* kwds) {
    // "route_1_1_1" plus its terminator fits easily within 32 bytes. `self` is cast without a
    // check, and `kwds` becomes None when absent.
    char name[32];
    std::snprintf(name, sizeof name, "route_%d_%d_%d", D, I, W);
    return Py_BuildValue("(slOO)", name, reinterpret_cast<Toy*>(self)->tag, args,
                         kwds ? kwds : Py_None);
}

template <int I>
PyObject* pick_entry(PyObject* self, PyObject* args, PyObject* kwds) {
    char name[16];
    std::snprintf(name, sizeof name, "pick_%d", I);
    // A module-level call may bring a null self, which is reported as None.
    return Py_BuildValue("(sOOO)", name, self ? self : Py_None, args, kwds ? kwds : Py_None);
}

constexpr const char* kRouteDoc =
    "Toy.route(signatures, args, kwargs, defaults)\n\n        Route a toy call.";
constexpr const char* kPickDoc = "pick(signatures, args, kwargs, defaults)";

// Casts through a plain function pointer so that three-argument entries fit PyCFunction without a
// direct incompatible cast. METH_KEYWORDS makes Python pass the third argument.
#define KAVRI_ENTRY(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))
// Stringifies the digits, so ROUTE_COMBO(1, 0, 1) yields "route_1_0_1" bound to route_entry<1, 0,
// 1>.
#define ROUTE_COMBO(d, i, w)                                                        \
    {"route_" #d "_" #i "_" #w, KAVRI_ENTRY((route_entry<d, i, w>)),              \
     METH_VARARGS | METH_KEYWORDS, kRouteDoc}

// Must stay in step with kRouteKeys, because build pairs combos[k] with keys[k]. The index is k =
// 4*d + 2*i + w.
PyMethodDef route_combos[] = {
    ROUTE_COMBO(0, 0, 0), ROUTE_COMBO(0, 0, 1), ROUTE_COMBO(0, 1, 0), ROUTE_COMBO(0, 1, 1),
    ROUTE_COMBO(1, 0, 0), ROUTE_COMBO(1, 0, 1), ROUTE_COMBO(1, 1, 0), ROUTE_COMBO(1, 1, 1),
};
// Each key joins the law, interp and window class names with '|' in routed-argument order. For
// example, index 5, "LawB|InterpA|WinB", maps to route_1_0_1.
const char* const kRouteKeys[] = {
    "LawA|InterpA|WinA", "LawA|InterpA|WinB", "LawA|InterpB|WinA", "LawA|InterpB|WinB",
    "LawB|InterpA|WinA", "LawB|InterpA|WinB", "LawB|InterpB|WinA", "LawB|InterpB|WinB",
};

// install keys these two entries by kInterps, so pick_0 answers "InterpA" and pick_1 answers
// "InterpB".
PyMethodDef pick_combos[] = {
    {"pick_0", KAVRI_ENTRY(pick_entry<0>), METH_VARARGS | METH_KEYWORDS, kPickDoc},
    {"pick_1", KAVRI_ENTRY(pick_entry<1>), METH_VARARGS | METH_KEYWORDS, kPickDoc},
};

// ---------------------------------------------------------------- routers

const char* const kLaws[] = {"LawA", "LawB"};
const char* const kInterps[] = {"InterpA", "InterpB"};
const char* const kWindows[] = {"WinA", "WinB"};

// Positions count `self` as 0 and agree with kRouteVars: "law" is at 2, "interp" at 4 and "window"
// at 5. Each argument has two candidate classes in TOYS.
const kavri::RoutedArg kRouteArgs[] = {
    {2, "law", TOYS, kLaws, 2},
    {4, "interp", TOYS, kInterps, 2},
    {5, "window", TOYS, kWindows, 2},
};
const kavri::RouteSpec kRouteSpec = {"route", kRouteArgs, 3, 7, "tests.routing.Toy.route",
                                     kSource, 25};
// install must call init on this router before it routes anything.
kavri::Router g_route(kRouteSpec);

const kavri::RoutedArg kPickArgs[] = {{2, "interp", TOYS, kInterps, 2}};
const kavri::RouteSpec kPickSpec = {"pick", kPickArgs, 1, 3, "tests.routing.pick", kSource, 15};
kavri::Router g_pick(kPickSpec);

// Both routers forward the call unchanged; route_def and pick_def are the only definitions
// pointing to them.
PyObject* route_router(PyObject*, PyObject* args, PyObject* kwds) { return g_route.call(args, kwds); }
PyObject* pick_router(PyObject*, PyObject* args, PyObject* kwds) { return g_pick.call(args, kwds); }

// Serves three uses: as the routed object's definition, for is_own's "route" lookup and for
// builtin_router.
PyMethodDef route_def = {"route", KAVRI_ENTRY(route_router), METH_VARARGS | METH_KEYWORDS,
                         kRouteDoc};
PyMethodDef pick_def = {"pick", KAVRI_ENTRY(pick_router), METH_VARARGS | METH_KEYWORDS, kPickDoc};

// ---------------------------------------------------------------- set-up

const char* const kRouteVars[] = {"self", "data", "law", "delay", "interp", "window", "out"};
const char* const kPickVars[] = {"data", "boundary", "interp"};

// Set only after every step of install succeeds. A failure part-way leaves it false, so the next
// call starts again and overwrites Toy.route.
bool g_installed = false;

// Builds the mapping of `n` combinations and the routed object over it.
PyObject* build(const kavri::FunctionSpec& routed, PyMethodDef* combos,
                const char* const* keys, int n, const char* qual_prefix) {
    Ref signatures(PyDict_New());
    if (!signatures) return nullptr;
    // Each combination gets its own spec copy, with its entry and a qualified name such as
    // "Toy.route_0_1_1". Any failure returns null, and the partly filled mapping is released with
    // its Ref.
    for (int k = 0; k < n; ++k) {
        char qualname[64];
        std::snprintf(qualname, sizeof qualname, "%s%s", qual_prefix, combos[k].ml_name);
        kavri::FunctionSpec spec = routed;
        spec.def = &combos[k];
        spec.qualname = qualname;
        Ref combo(kavri::new_combination(spec));
        if (!combo || PyDict_SetItemString(signatures.get(), keys[k], combo.get()) < 0) {
            return nullptr;
        }
    }
    // The routed object is built over the full mapping of class keys to combinations.
    return kavri::new_routed(routed, signatures.get());
}

// The steps run in order: function types, then the builtin __import__ that both routers are
// initialised with, then the code objects, and finally Toy.route and the module's pick. A repeated
// call returns None at once.
PyObject* install(PyObject* module, PyObject*) {
    if (g_installed) Py_RETURN_NONE;
    if (kavri::ready_function_types() < 0) return nullptr;
    // Both lookups return borrowed references, so nothing here is released.
    PyObject* import_func = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    if (!import_func) {
        PyErr_SetString(PyExc_NameError, "name '__import__' is not defined");
        return nullptr;
    }
    if (g_route.init(import_func) < 0 || g_pick.init(import_func) < 0) return nullptr;
    Ref modname(PyUnicode_FromString(kModuleName));
    PyObject* globals = PyModule_GetDict(module);
    // Each code object is named after its first combination and carries the spec's source, line
    // and variable names.
    Ref route_code(kavri::new_routed_code("route_0_0_0", kSource, 25, kRouteVars, 7));
    Ref pick_code(kavri::new_routed_code("pick_0", kSource, 15, kPickVars, 3));
    if (!modname || !globals || !route_code || !pick_code) return nullptr;

    kavri::FunctionSpec route_spec{&route_def,       "Toy.route", modname.get(), globals,
                                   route_code.get(), &ToyType};
    Ref route(build(route_spec, route_combos, kRouteKeys, 8, "Toy."));
    // Writing tp_dict directly requires PyType_Modified afterwards so that CPython's attribute
    // caches for Toy are refreshed.
    if (!route || PyDict_SetItemString(ToyType.tp_dict, "route", route.get()) < 0) return nullptr;
    PyType_Modified(&ToyType);

    kavri::FunctionSpec pick_spec{&pick_def, "pick", modname.get(), globals, pick_code.get(),
                                  nullptr, module};
    Ref pick(build(pick_spec, pick_combos, kInterps, 2, ""));
    // PyModule_AddObject steals the reference only on success, so ownership is released only after
    // it succeeds.
    if (!pick || PyModule_AddObject(module, "pick", pick.get()) < 0) return nullptr;
    pick.release();
    g_installed = true;
    Py_RETURN_NONE;
}

// Returns the same pair as the peer module's types(), so a test can compare the types each module
// readied.
PyObject* ready(PyObject*, PyObject*) {
    if (kavri::ready_function_types() < 0) return nullptr;
    return Py_BuildValue("(OO)", kavri::native_function_type(), kavri::routed_function_type());
}

PyObject* sizes(PyObject*, PyObject*) {
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(sizeof(kavri::NativeFunction)),
                         static_cast<Py_ssize_t>(sizeof(kavri::RoutedFunction)));
}

// is_own(obj, name): whether `obj` is one of the system's objects for the C
// function named `name` (a router or a combination's entry).
PyObject* is_own(PyObject*, PyObject* args) {
    // Looks up the routers first, then every combination by name. An unknown name raises KeyError.
    PyObject* obj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return nullptr;
    PyCFunction fn = nullptr;
    if (std::strcmp(name, "route") == 0) fn = route_def.ml_meth;
    if (std::strcmp(name, "pick") == 0) fn = pick_def.ml_meth;
    for (PyMethodDef& d : route_combos) {
        if (std::strcmp(name, d.ml_name) == 0) fn = d.ml_meth;
    }
    for (PyMethodDef& d : pick_combos) {
        if (std::strcmp(name, d.ml_name) == 0) fn = d.ml_meth;
    }
    if (!fn) {
        PyErr_Format(PyExc_KeyError, "%s", name);
        return nullptr;
    }
    return PyBool_FromLong(kavri::is_own_function(obj, fn));
}

// A built-in function over the router of `route`.
PyObject* builtin_router(PyObject*, PyObject*) { return PyCFunction_New(&route_def, nullptr); }

PyMethodDef module_methods[] = {
    {"install", install, METH_NOARGS, "Builds Toy.route and pick (once)."},
    {"ready", ready, METH_NOARGS, "The function types in use."},
    {"sizes", sizes, METH_NOARGS, "Basic sizes of the two function types."},
    {"is_own", is_own, METH_VARARGS, "is_own(obj, name)"},
    {"builtin_router", builtin_router, METH_NOARGS, "A built-in function over route's router."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef routing_def = {PyModuleDef_HEAD_INIT, "_routing", nullptr, -1, module_methods};

}  // namespace

// ToyType's flags and slots must be set before PyType_Ready. A subclassable type with a generic
// allocator runs toy_init.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__routing(void) {
    ToyType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    ToyType.tp_new = PyType_GenericNew;
    ToyType.tp_init = toy_init;
    if (PyType_Ready(&ToyType) < 0) return nullptr;
    Ref module(PyModule_Create(&routing_def));
    if (!module) return nullptr;
    // The extra reference is what PyModule_AddObject steals on success, and it is dropped again on
    // failure.
    Py_INCREF(&ToyType);
    if (PyModule_AddObject(module.get(), "Toy", reinterpret_cast<PyObject*>(&ToyType)) < 0) {
        Py_DECREF(&ToyType);
        return nullptr;
    }
    return module.release();
}
