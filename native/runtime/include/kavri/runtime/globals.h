// Module globals that bodies look up at every call.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kavri {

// One look-up site of a global `name` in a module dictionary, with a cache of
// what the dictionary held at its last version: while the dictionary is
// unchanged the look-up costs one comparison.
class CachedGlobal {
public:
    explicit constexpr CachedGlobal(const char* name) : name_(name) {}

    // Borrowed reference to `name` in `dict`, else among the builtins, else
    // null with NameError "name '<name>' is not defined".
    PyObject* get(PyObject* dict);

private:
    const char* name_;
    std::uint64_t version_ = ~std::uint64_t(0);
    PyObject* value_ = nullptr;  // borrowed from `dict` at `version_`
};

}  // namespace kavri
