// Traceback entries for native functions: each entry names the function, a
// source path and a line, like a frame of Python code.
#pragma once

#include <Python.h>

namespace kavri {

// The path carried by entries of helpers shared by all modules (conversions,
// pickling hooks, parts of the start-up) in place of a module's source path.
extern const char* const kGeneratedSource;

// Name of the helper module shared by all modules of the package; its
// attribute `traceback_native_line` makes entries also carry the native line.
extern const char* const kSharedModuleName;

// Adds an entry to the pending exception. `native_line` is only shown when the
// shared helper module asks for it.
void add_traceback(const char* funcname, int line, const char* filename, int native_line = 0);

// The globals dictionary given to the frames of entries (a module's dictionary).
void set_traceback_globals(PyObject* dict);

}  // namespace kavri

#define KAVRI_TRACEBACK(func, line, file) ::kavri::add_traceback((func), (line), (file), __LINE__)
