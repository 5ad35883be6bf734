// Translation of C++ exceptions into interpreter exceptions.
#pragma once

#include <Python.h>

namespace kavri {

// Call inside a `catch (...)` block: sets the interpreter exception matching
// the exception in flight (std::bad_alloc to MemoryError, std::invalid_argument
// to ValueError, ... anything unknown to RuntimeError "Unknown exception").
// An interpreter error already set stays in place.
void translate_current_exception();

// Runs `f` and translates anything it throws. Returns false when it threw.
template <class F>
bool guarded(F&& f) noexcept {
    try {
        f();
        return true;
    } catch (...) {
        translate_current_exception();
        return false;
    }
}

// Raises `exc`, which is either an exception instance or an exception class.
void raise_object(PyObject* exc);

}  // namespace kavri
