/*
 * Adds a synthetic Python frame to the traceback of the pending exception, so an error raised in
 * native code shows a function name, file and line. The frame is built from an empty code object
 * and the globals installed by set_traceback_globals, or from a fresh dict when none were
 * installed. A flag in the shared module, when that module has already been imported, appends the
 * native line number to the function name.
 */
#include "kavri/runtime/traceback.h"

#include <frameobject.h>

#include <cstdio>

#include "kavri/runtime/ref.h"

namespace kavri {

const char* const kGeneratedSource = "<kavri native>";
const char* const kSharedModuleName = "_kavri_native_shared";

namespace {

PyObject* g_globals = nullptr;

// Any failure to reach or test the flag counts as off.
bool want_native_line() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* shared = modules ? PyDict_GetItemString(modules, kSharedModuleName) : nullptr;
    if (!shared) return false;
    Ref flag(PyObject_GetAttrString(shared, "traceback_native_line"));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int on = PyObject_IsTrue(flag.get());
    if (on < 0) PyErr_Clear();
    return on > 0;
}

}  // namespace

void set_traceback_globals(PyObject* dict) {
    Py_XINCREF(dict);
    Py_XSETREF(g_globals, dict);
}

void add_traceback(const char* funcname, int line, const char* filename, int native_line) {
    PyObject *type, *value, *tb;
    // The exception is set aside while the frame is made.
    PyErr_Fetch(&type, &value, &tb);
    char buf[512];
    const char* name = funcname;
    if (native_line > 0 && want_native_line()) {
        // snprintf truncates a long name to fit the buffer.
        std::snprintf(buf, sizeof buf, "%s (native line %d)", funcname, native_line);
        name = buf;
    }
    PyCodeObject* code = PyCode_NewEmpty(filename, name, line);
    PyObject* globals = g_globals;
    Ref own_globals;
    if (!globals) {
        own_globals.reset(PyDict_New());
        globals = own_globals.get();
    }
    PyFrameObject* frame = nullptr;
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    // The saved exception is restored first, because PyTraceBack_Here extends the traceback of the
    // exception that is currently set.
    PyErr_Restore(type, value, tb);
    if (frame) {
#if PY_VERSION_HEX < 0x030B0000
        // Before 3.11 the line is written into the frame so that the entry shows it.
        frame->f_lineno = line;
#endif
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(reinterpret_cast<PyObject*>(frame));
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

}  // namespace kavri
