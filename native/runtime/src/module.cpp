/*
 * Sets up an extension module through a ModuleGuard, whose module, dict, builtins, interpreter id
 * and names are shared by every step. create makes or reuses the module object from the import
 * spec and ties the guard to one interpreter. begin_exec refuses a second, different module and
 * warns on a Python version mismatch. take_module must come before the steps that use module_ or
 * dict_, such as register_path, add_class and set_attr. Lookup and import helpers report through
 * fail, which adds an "init <path>" traceback frame and drops the module.
 */
#include "kavri/runtime/module.h"

#include <cstdio>
#include <cstring>

#include "kavri/runtime/errors.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"

#ifndef KAVRI_COMPILE_PY_VERSION
// Two levels are needed so the version macros expand before # turns them into text: major 3 and
// minor 12 give "3" "." "12", that is "3.12".
#define KAVRI_STR2(x) #x
#define KAVRI_STR(x) KAVRI_STR2(x)
#define KAVRI_COMPILE_PY_VERSION KAVRI_STR(PY_MAJOR_VERSION) "." KAVRI_STR(PY_MINOR_VERSION)
#endif

// dtype, flatiter, broadcast, ndarray, ufunc of the NumPy built against (the
// build measures them).
#ifndef KAVRI_NUMPY_SIZES
#error "KAVRI_NUMPY_SIZES must give the basic sizes of the NumPy built against"
#endif

namespace kavri {

namespace {

// File named by entries of NumPy's declarations.
constexpr const char* kNumpyDeclarations = "__init__";

}  // namespace

// Raised as a TypeError by refuse_reduce and refuse_setstate.
const char* const kNoReduceMessage = "no default __reduce__ due to non-trivial __cinit__";

namespace {

// Copies one attribute of the module spec onto the new module. A missing
// attribute is skipped; with `skip_none` a None value is too.
int copy_spec_attr(PyObject* spec, PyObject* moddict, const char* from, const char* to,
                   bool skip_none) {
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // submodule_search_locations is None for a plain module, which then gets no __path__ and is
    // not treated as a package.
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(moddict, to, value.get());
}

int64_t current_interpreter_id() {
    // PyInterpreterState_GetID returns -1 with an error set on failure, which create tests.
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
}

}  // namespace

PyObject* ModuleGuard::create(PyObject* spec) {
    const int64_t id = current_interpreter_id();
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // The first call fixes the interpreter; any later call from another interpreter is an
    // ImportError.
    if (!have_interp_) {
        have_interp_ = true;
        interp_id_ = id;
    } else if (id != interp_id_) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // After take_module has stored a module, later creations return that same object with a new
    // reference.
    if (module_) {
        Py_INCREF(module_);
        return module_;
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* moddict = PyModule_GetDict(module.get());
    if (!moddict) return nullptr;
    // The spec's loader, origin, parent and search locations become __loader__, __file__,
    // __package__ and __path__; the first error other than an absent attribute stops creation and
    // the new module is released.
    if (copy_spec_attr(spec, moddict, "loader", "__loader__", false) < 0 ||
        copy_spec_attr(spec, moddict, "origin", "__file__", false) < 0 ||
        copy_spec_attr(spec, moddict, "parent", "__package__", false) < 0 ||
        copy_spec_attr(spec, moddict, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Returns 1 when this same module was already taken, 0 for a first execution and -1 on error.
int ModuleGuard::begin_exec(PyObject* module) {
    if (module_) {
        if (module_ == module) return 1;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     short_name_);
        return -1;
    }
    const char* compiled = KAVRI_COMPILE_PY_VERSION;
    // Zero-filled and one byte longer than the three copied characters, so runtime stays
    // terminated.
    char runtime[4] = {0, 0, 0, 0};
    std::strncpy(runtime, Py_GetVersion(), 3);
    // Only the first character and the character after the dot are compared: compiled "3.12"
    // against a version string starting "3.12.1" copies "3.1" and compares '3' with '3' and '1'
    // with '1'.
    if (compiled[0] != runtime[0] || compiled[2] != runtime[2]) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "compiletime version %s of module '%.100s' does not match runtime version %s",
                      compiled, path_, runtime);
        // A mismatch fails setup only when warnings are raised as errors.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) return -1;
    }
    return 0;
}

// Holds a strong reference to the module; dict_ is borrowed from it and stays valid while module_
// is held.
int ModuleGuard::take_module(PyObject* module) {
    Py_INCREF(module);
    module_ = module;
    dict_ = PyModule_GetDict(module);
    if (!dict_) return -1;
    set_traceback_globals(dict_);
    // builtins_ is looked up once per guard and kept with its own reference.
    if (!builtins_) {
        builtins_ = PyImport_AddModule("builtins");  // borrowed
        if (!builtins_) return -1;
        Py_INCREF(builtins_);
    }
    // The helper module shared by all modules of the package.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* shared = PyDict_GetItemString(modules, kSharedModuleName);
    // The shared module is created only when sys.modules has no entry under kSharedModuleName; its
    // traceback_native_line starts as False.
    if (!shared) {
        Ref created(PyModule_New(kSharedModuleName));
        if (!created) return -1;
        if (PyObject_SetAttrString(created.get(), "traceback_native_line", Py_False) < 0) return -1;
        if (PyDict_SetItemString(modules, kSharedModuleName, created.get()) < 0) return -1;
    }
    return PyObject_SetAttrString(module_, "__builtins__", builtins_);
}

// Adds the module to sys.modules under path_ only when nothing is registered there yet; an
// existing entry is left as it is.
int ModuleGuard::register_path() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, path_);
    if (existing) return 0;
    return PyDict_SetItemString(modules, path_, module_);
}

// Returns a new reference, or null with a NameError when builtins has no such attribute; other
// lookup errors pass through unchanged.
PyObject* ModuleGuard::builtin(const char* name) {
    PyObject* value = PyObject_GetAttrString(builtins_, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Ref n(PyUnicode_FromString(name));
        if (n) PyErr_Format(PyExc_NameError, "name '%U' is not defined", n.get());
    }
    return value;
}

// Checks that each listed builtin exists and returns a new reference to __import__. Each entry
// carries the line and file a failure is reported at, and a null file makes fail use source_.
PyObject* ModuleGuard::routing_builtins(int line) {
    const struct {
        const char* name;
        int line;
        const char* file;
    } builtins[] = {
        {"TypeError", line, nullptr},
        {"__import__", line, nullptr},
        {"range", line, nullptr},
        {"ValueError", 272, kNumpyDeclarations},
        {"RuntimeError", 856, kNumpyDeclarations},
        {"ImportError", 1038, kNumpyDeclarations},
        {"MemoryError", 148, kGeneratedSource},
        {"enumerate", 151, kGeneratedSource},
        {"Ellipsis", 404, kGeneratedSource},
        {"id", 613, kGeneratedSource},
        {"IndexError", 832, kGeneratedSource},
    };
    Ref import_func;
    for (const auto& b : builtins) {
        Ref value(builtin(b.name));
        if (!value) {
            // Stops at the first absent name, so later names are not looked up.
            fail(b.line, b.file);
            return nullptr;
        }
        if (std::strcmp(b.name, "__import__") == 0) import_func = value;
    }
    return import_func.release();
}

// classes[0].line is also the line reported when the module import itself fails, so count must be
// at least one.
int ModuleGuard::import_classes(const char* path, const char* file, const ClassImport* classes,
                               int count) {
    Ref module(PyImport_ImportModule(path));
    if (!module) return fail(classes[0].line, file);
    for (int i = 0; i < count; ++i) {
        const ClassImport& c = classes[i];
        Ref cls(import_checked_class(module.get(), path, c.name, c.min_size, c.larger));
        if (!cls) return fail(c.line, file);
        // Only entries with a store keep the class, replacing and releasing any class stored there
        // before.
        if (c.store) Py_XSETREF(*c.store, reinterpret_cast<PyTypeObject*>(cls.release()));
    }
    return 0;
}

// Checks that type's instances are at least a heap type in size, then checks the five NumPy
// classes against the sizes KAVRI_NUMPY_SIZES gives in the order of the list below.
int ModuleGuard::import_interpreter_classes() {
    const ClassImport type = {"type", static_cast<Py_ssize_t>(sizeof(PyHeapTypeObject)),
                              LargerSize::kWarn, 9, nullptr};
    if (import_classes("builtins", "type", &type, 1) < 0) return -1;
    constexpr Py_ssize_t sizes[5] = {KAVRI_NUMPY_SIZES};
    // dtype and ndarray may grow without a warning while the other three warn; no entry stores its
    // class, so these imports only check.
    const ClassImport numpy[5] = {
        {"dtype", sizes[0], LargerSize::kAccept, 206, nullptr},
        {"flatiter", sizes[1], LargerSize::kWarn, 229, nullptr},
        {"broadcast", sizes[2], LargerSize::kWarn, 233, nullptr},
        {"ndarray", sizes[3], LargerSize::kAccept, 242, nullptr},
        {"ufunc", sizes[4], LargerSize::kWarn, 918, nullptr},
    };
    return import_classes("numpy", kNumpyDeclarations, numpy, 5);
}

// Readies the type, publishes it under attr and then sets up pickling; a pickling failure that set
// no exception becomes a RuntimeError naming the type.
int ModuleGuard::add_class(PyTypeObject* type, const char* attr, PyMethodDef* reduce_hook,
                           PyMethodDef* setstate_hook) {
    if (PyType_Ready(type) < 0) return -1;
    if (PyObject_SetAttrString(module_, attr, reinterpret_cast<PyObject*>(type)) < 0) return -1;
    if (setup_pickling(type, reduce_hook, setstate_hook) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %s", type->tp_name);
        }
        return -1;
    }
    return 0;
}

int ModuleGuard::set_attr(const char* name, PyObject* value) {
    // Takes ownership of value, so a null from a failed constructor call passes straight through
    // as -1 with that call's error.
    Ref v(value);
    if (!v) return -1;
    return PyObject_SetAttrString(module_, name, v.get());
}

int ModuleGuard::fail(int line, const char* file) {
    // After take_module, adds an "init <path>" frame at the given line and file and releases the
    // module, so a later fail on this guard takes the other branch.
    if (module_ && dict_) {
        char funcname[300];
        std::snprintf(funcname, sizeof funcname, "init %s", path_);
        add_traceback(funcname, line, file ? file : source_);
        Py_CLEAR(module_);
        dict_ = nullptr;
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", path_);
    }
    return -1;
}

// Installs the given __reduce__ and __setstate__ hooks only when the class inherits __getstate__,
// __reduce_ex__ and __reduce__ from object; a class that overrides any of them is left untouched
// and 0 is returned.
int setup_pickling(PyTypeObject* type, PyMethodDef* reduce_hook, PyMethodDef* setstate_hook) {
    PyObject* tp = reinterpret_cast<PyObject*>(type);
    PyObject* base = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    // A class that already says how it pickles is left alone.
    Ref getstate(PyObject_GetAttrString(tp, "__getstate__"));
    // An inherited method is object's own descriptor, so identity tells an override apart; when
    // object has no __getstate__, any __getstate__ found counts as an override.
    if (getstate) {
        Ref base_getstate(PyObject_GetAttrString(base, "__getstate__"));
        if (!base_getstate) PyErr_Clear();
        if (getstate.get() != base_getstate.get()) return 0;
    } else {
        PyErr_Clear();
    }
    Ref reduce_ex(PyObject_GetAttrString(tp, "__reduce_ex__"));
    Ref base_reduce_ex(PyObject_GetAttrString(base, "__reduce_ex__"));
    // These two exist on every class through object, so a failed lookup is an error and not an
    // absence.
    if (!reduce_ex || !base_reduce_ex) return -1;
    if (reduce_ex.get() != base_reduce_ex.get()) return 0;
    Ref reduce(PyObject_GetAttrString(tp, "__reduce__"));
    Ref base_reduce(PyObject_GetAttrString(base, "__reduce__"));
    if (!reduce || !base_reduce) return -1;
    if (reduce.get() != base_reduce.get()) return 0;

    if (reduce_hook) {
        Ref descr(PyDescr_NewMethod(type, reduce_hook));
        // The hooks go straight into tp_dict because attribute assignment on a static type is
        // refused.
        if (!descr || PyDict_SetItemString(type->tp_dict, "__reduce__", descr.get()) < 0) return -1;
    }
    if (setstate_hook) {
        // An existing __setstate__, inherited or own, is kept; only its absence installs the hook.
        Ref setstate(PyObject_GetAttrString(tp, "__setstate__"));
        if (!setstate) {
            PyErr_Clear();
            Ref descr(PyDescr_NewMethod(type, setstate_hook));
            if (!descr || PyDict_SetItemString(type->tp_dict, "__setstate__", descr.get()) < 0) {
                return -1;
            }
        }
    }
    // Needed after editing tp_dict directly so that attribute lookups on the type see the new
    // entries.
    PyType_Modified(type);
    return 0;
}

namespace {

// Always returns null after adding a frame for funcname in kGeneratedSource at the given line.
PyObject* refuse(const char* funcname, int line) {
    PyErr_SetString(PyExc_TypeError, kNoReduceMessage);
    add_traceback(funcname, line, kGeneratedSource);
    return nullptr;
}

}  // namespace

// The two refusals differ only in the line of their traceback frame.
PyObject* refuse_reduce(const char* funcname) { return refuse(funcname, 2); }
PyObject* refuse_setstate(const char* funcname) { return refuse(funcname, 4); }

}  // namespace kavri
