// Routed functions: function objects that stand for a family of compiled
// combinations and pick one of them by the classes of some arguments.
//
// Two types: a plain function type (name, qualified name, docstring, module,
// globals, code object, empty defaults, a C entry) and the routed type derived
// from it, which adds the signature mapping and binding to an instance or a
// class. Combination objects and routed objects are both of the routed type;
// a routed object holds a signature mapping (key text -> combination object)
// and its C function is a router, a combination object has no mapping and its
// C function is the combination's entry.
//
// All modules of the package use the same two types: the first module that
// readies them stores them in the private module `kFunctionTypesModule`, and
// the others take them from there.
#pragma once

#include <Python.h>

namespace kavri {

// Instance layout of the plain function type.
struct NativeFunction {
    PyObject_HEAD
    PyMethodDef* def;        // name, C function, flags, docstring
    PyObject* m_self;        // `self` handed to the C function of a module-level function
    PyObject* name;          // __name__
    PyObject* qualname;      // __qualname__
    PyObject* doc;           // __doc__; null: taken from def->ml_doc when first read
    PyObject* module;        // __module__
    PyObject* globals;       // __globals__
    PyObject* code;          // __code__
    PyObject* defaults;      // __defaults__
    PyObject* dict;          // __dict__
    PyObject* weakreflist;
    PyObject* owner;         // method of this class; null for a module-level function
};

// Instance layout of the routed type.
struct RoutedFunction {
    NativeFunction base;
    PyObject* signatures;    // __signatures__: dict, or null for a combination object
    PyObject* bound_self;    // bound instance or null
    PyObject* bound_type;    // bound class or null
};

// Name of the module in sys.modules through which the types are shared.
extern const char* const kFunctionTypesModule;

// Readies the two types, or takes the ones that another module stored in the
// shared-type module (each must be a class of the same basic size as ours,
// else TypeError). Safe to call again. Returns 0, or -1 with an exception.
int ready_function_types();

// The types in use; null until ready_function_types() has succeeded.
PyTypeObject* native_function_type();
PyTypeObject* routed_function_type();

// What a combination or routed object is made of.
struct FunctionSpec {
    // Name, C function, flags and docstring. The flags must be
    // METH_VARARGS | METH_KEYWORDS. Must outlive the object (static storage).
    PyMethodDef* def;
    const char* qualname;
    PyObject* module_name;  // value of __module__ (a str)
    PyObject* globals;      // the module's dictionary
    PyObject* code;         // code object (see new_routed_code)
    // Method kind: the class whose instances the entries serve. The object
    // binds to instances; an unbound call takes its first argument as the
    // instance and refuses any object whose actual type is not `owner` or a
    // subclass. Null: a module-level function, whose C function receives the
    // positional arguments unchanged and `self` below as its self.
    PyTypeObject* owner = nullptr;
    PyObject* self = nullptr;
};

// A combination object: calls def->ml_meth (method kind: with the instance as
// self, the other positional arguments and the keyword dict or null). New
// reference, or null with an exception set.
PyObject* new_combination(const FunctionSpec& spec);

// A routed object over `signatures` (a dict, which the object keeps). Its
// def->ml_meth is the router: called with self = spec.self and the argument
// tuple (signatures, args, kwargs or None, defaults), it returns the object
// to call (see Router). New reference, or null with an exception set.
PyObject* new_routed(const FunctionSpec& spec, PyObject* signatures);

// True when `obj` is one of the system's own function objects for the C
// function `fn`: a built-in function whose function is `fn`, or a combination
// or routed object, bound or not, whose C function is `fn`.
bool is_own_function(PyObject* obj, PyCFunction fn);

// 0 when the actual type of `arg` is `cls` or a subclass of it (__class__
// plays no part); else TypeError "First argument should be of type ...".
// 0 or -1.
int check_first_argument(PyObject* arg, PyTypeObject* cls);

// The code object shared by a routed function and its combinations: `nargs`
// positional arguments named `varnames` (also its only locals), flags 3
// (optimised, new locals), empty byte code, no constants or names, empty line
// table. New reference, or null.
PyObject* new_routed_code(const char* name, const char* filename, int firstlineno,
                          const char* const* varnames, int nargs);

// One argument that selects the combination.
struct RoutedArg {
    Py_ssize_t position;            // index in the argument tuple the router sees
    const char* keyword;            // keyword name, used when the tuple is too short
    const char* module_path;        // module providing the candidate classes
    const char* const* candidates;  // class names, in test order
    int ncandidates;
};

// The routing of one routed function.
struct RouteSpec {
    const char* name;               // the routed function's name (own-argument messages)
    const RoutedArg* args;          // examined arguments; key part i belongs to args[i]
    int nargs;                      // at most kMaxRoutedArgs
    int expected;                   // count in "Expected at least %d argument%s, got %d"
    const char* tb_function;        // traceback entry of a router failure
    const char* tb_file;
    int tb_line;
};

constexpr int kMaxRoutedArgs = 8;

// The generic router. A module keeps one per routed function in static
// storage, calls init() at start-up with the builtins' __import__, and makes
// the routed object's C function a one-line wrapper around call():
//
//   kavri::Router g_router(kSpec);
//   PyObject* route(PyObject*, PyObject* a, PyObject* k) { return g_router.call(a, k); }
//
// For every examined argument it takes the value at its position, else under
// its keyword, imports the module through __import__(path, None, None, ('',))
// and tests the candidates with isinstance in order; the first that accepts
// names the key part. It then visits the keys of the mapping (stripped of
// "(" and ")" at both ends, split at "|") and returns the only combination
// whose parts equal every recognised name. Every failure adds one traceback
// entry (tb_function, tb_file, tb_line).
class Router {
public:
    explicit constexpr Router(const RouteSpec& spec) : spec_(spec) {}

    // Makes the strings the router needs and keeps `import_func`. 0 or -1.
    int init(PyObject* import_func);

    // The router's own call: arguments (signatures, args, kwargs, defaults),
    // by position or keyword. Returns the chosen object (new reference).
    PyObject* call(PyObject* args, PyObject* kwds) const;

    // The routing itself, without the traceback entry.
    PyObject* select(PyObject* signatures, PyObject* args, PyObject* kwargs) const;

    const RouteSpec& spec() const { return spec_; }

private:
    int classify(PyObject* args, PyObject* kwargs, int* chosen) const;
    int match_key(PyObject* key, const int* chosen, const char* const* want,
                  const size_t* want_len) const;

    const RouteSpec& spec_;
    PyObject* import_ = nullptr;
    bool builtin_import_ = false;  // import_ is builtins.__import__ (see classify)
    PyObject* keywords_[kMaxRoutedArgs] = {};
    PyObject* paths_[kMaxRoutedArgs] = {};
    PyObject** names_[kMaxRoutedArgs] = {};
};

}  // namespace kavri
