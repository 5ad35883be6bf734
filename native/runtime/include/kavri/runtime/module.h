// Start-up of an extension module: the guards every module of the package
// performs (single interpreter, one module object per process, refusal of
// re-initialisation, version warning, shared helper module, pickling refusal
// of its classes, failure reporting).
#pragma once

#include <Python.h>

#include <cstdint>

#include "kavri/runtime/imports.h"

namespace kavri {

// One class a module imports at start-up and checks (import_checked_class).
struct ClassImport {
    const char* name;
    Py_ssize_t min_size;
    LargerSize larger;
    int line;              // line of the failure's traceback entry
    PyTypeObject** store;  // where to keep the class (a new reference), or null
};

class ModuleGuard {
public:
    // `short_name` is the module's name ("delays"), `path` the full import
    // path, `source` the source path carried by its traceback entries.
    constexpr ModuleGuard(const char* short_name, const char* path, const char* source)
        : short_name_(short_name), path_(path), source_(source) {}

    // Creation step: the module object for `spec`, the one made earlier when
    // there is one.
    PyObject* create(PyObject* spec);

    // First acts of the execution step. Returns 1 when `module` is the module
    // already set up (nothing left to do), 0 to go on, -1 on failure.
    int begin_exec(PyObject* module);

    // Takes the module object and its dictionary, the builtins module and the
    // shared helper module, and sets `__builtins__`.
    int take_module(PyObject* module);

    // Enters the module in sys.modules under its full path when absent.
    int register_path();

    // Looks up a builtin, NameError "name '%U' is not defined" when missing.
    PyObject* builtin(const char* name);

    // The builtins that modules with routed functions look up, in their order:
    // TypeError, __import__ and range (a failure at `line` of the module
    // source), then those serving NumPy's declarations and the buffer
    // machinery. Returns a new reference to __import__, or null after fail().
    PyObject* routing_builtins(int line);

    // Imports `path` and checks `count` classes of it. A failure fails the
    // start-up with the entry at `file` and the class's line (the first
    // class's for the import itself). 0, or -1 after fail().
    int import_classes(const char* path, const char* file, const ClassImport* classes, int count);

    // The interpreter's `type` and NumPy's dtype, flatiter, broadcast,
    // ndarray and ufunc, checked against the sizes this build was made with.
    // 0, or -1 after fail().
    int import_interpreter_classes();

    // Readies a static class, stores it in the module under `attr` and
    // installs its pickling refusal hooks (either may be null).
    int add_class(PyTypeObject* type, const char* attr, PyMethodDef* reduce_hook,
                  PyMethodDef* setstate_hook);

    // Stores an attribute of the module (reference stolen).
    int set_attr(const char* name, PyObject* value);

    // Failure of the execution step at `line` of `file` (the module source when
    // null): adds the "init <path>" entry, lets go of the module object and
    // returns -1.
    int fail(int line, const char* file = nullptr);

    PyObject* module() const { return module_; }
    PyObject* dict() const { return dict_; }
    const char* path() const { return path_; }
    const char* source() const { return source_; }

private:
    const char* short_name_;
    const char* path_;
    const char* source_;
    bool have_interp_ = false;
    int64_t interp_id_ = -1;
    PyObject* module_ = nullptr;
    PyObject* dict_ = nullptr;
    PyObject* builtins_ = nullptr;
};

// Puts the pickling refusal hooks of `type` into its dictionary unless the
// class already defines its own pickling. Returns 0 or -1.
int setup_pickling(PyTypeObject* type, PyMethodDef* reduce_hook, PyMethodDef* setstate_hook);

// Message of the pickling refusal.
extern const char* const kNoReduceMessage;

// Hook bodies: raise TypeError with the refusal message and add an entry
// `funcname` at line 2 (reduce) or 4 (setstate) of the generated source.
PyObject* refuse_reduce(const char* funcname);
PyObject* refuse_setstate(const char* funcname);

}  // namespace kavri

// Declares the two pickling hooks of a class whose full type name is `qual`.
#define KAVRI_PICKLE_HOOKS(ident, qual, short_name)                                          \
    static PyObject* ident##_reduce(PyObject*, PyObject*) {                                  \
        return ::kavri::refuse_reduce(qual ".__reduce__");                                   \
    }                                                                                        \
    static PyObject* ident##_setstate(PyObject*, PyObject*) {                                \
        return ::kavri::refuse_setstate(qual ".__setstate__");                               \
    }                                                                                        \
    static PyMethodDef ident##_reduce_def = {"__reduce__", ident##_reduce, METH_NOARGS,      \
                                             short_name ".__reduce__(self)"};                \
    static PyMethodDef ident##_setstate_def = {"__setstate__", ident##_setstate, METH_O,     \
                                               short_name ".__setstate__(self, state)"};

// The exported initialisation entry of a module.
#define KAVRI_MODINIT(name) extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name(void)
