// The plain function type and the routed type: construction, attributes,
// binding, calls and selection by key.
#include "kavri/runtime/routed.h"

#include <cstddef>
#include <cstring>

#include "kavri/runtime/ref.h"

namespace kavri {

// Name of the module in sys.modules that holds the two function types, so every extension module
// using this runtime shares one pair; take_or_ready also names it in its errors.
const char* const kFunctionTypesModule = "_kavri_native_types";

namespace {

// Both are set together by ready_function_types, each holding a reference. They are null until
// then, and check_def, routed_subscript and is_own_function test them before use.
PyTypeObject* g_native_type = nullptr;
PyTypeObject* g_routed_type = nullptr;

// check_def requires both flags, since every entry is called as (self, args, kwargs).
constexpr int kCallFlags = METH_VARARGS | METH_KEYWORDS;

using EntryFn = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// ml_meth is declared with two parameters; the cast through a no-argument function pointer turns
// it into the three-parameter form these entries have.
EntryFn entry_of(const NativeFunction* f) {
    return reinterpret_cast<EntryFn>(reinterpret_cast<void (*)(void)>(f->def->ml_meth));
}

// A C function that returned null must have set an exception.
PyObject* checked(PyObject* result) {
    // The result is returned unchanged, so a caller can always propagate a null.
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "native function returned NULL without setting an error");
    }
    return result;
}

// Plain casts: a RoutedFunction starts with its NativeFunction base, which lets native_getset,
// native_repr and routed_dealloc's weak-list test treat both types alike.
NativeFunction* as_native(PyObject* o) { return reinterpret_cast<NativeFunction*>(o); }
RoutedFunction* as_routed(PyObject* o) { return reinterpret_cast<RoutedFunction*>(o); }

// ------------------------------------------------------------------ lifecycle

int native_traverse_fields(NativeFunction* f, visitproc visit, void* arg) {
    // Visits each owned object field; def is not a Python object and weakreflist holds weak
    // references, so neither is visited.
    Py_VISIT(f->m_self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->owner);
    return 0;
}

// A garbage-collector clear keeps what calls and repr read unconditionally
// (names, defaults, the owner class): a cleared object stays safe to use.
void native_clear_fields(NativeFunction* f, bool all) {
    Py_CLEAR(f->m_self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->dict);
    // Only deallocation passes all, after which nothing reads the object.
    if (!all) return;
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->owner);
}

int native_traverse(PyObject* o, visitproc visit, void* arg) {
    return native_traverse_fields(as_native(o), visit, arg);
}

int native_clear(PyObject* o) {
    native_clear_fields(as_native(o), false);
    return 0;
}

void native_dealloc(PyObject* o) {
    // Untracked first so a collection cannot traverse the object while its fields are released;
    // weak references are cleared before the fields so their callbacks still see a whole object.
    PyObject_GC_UnTrack(o);
    if (as_native(o)->weakreflist) PyObject_ClearWeakRefs(o);
    native_clear_fields(as_native(o), true);
    // tp_free of the object's actual type, which may be a subclass.
    Py_TYPE(o)->tp_free(o);
}

// A routed object owns three more fields and then everything a native function owns.
int routed_traverse(PyObject* o, visitproc visit, void* arg) {
    RoutedFunction* f = as_routed(o);
    Py_VISIT(f->signatures);
    Py_VISIT(f->bound_self);
    Py_VISIT(f->bound_type);
    return native_traverse_fields(&f->base, visit, arg);
}

void routed_clear_fields(RoutedFunction* f, bool all) {
    // Cleared on any collection; routed_call and routed_subscript both handle a null signatures,
    // so a cleared object stays callable as a plain entry.
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->bound_self);
    Py_CLEAR(f->bound_type);
    native_clear_fields(&f->base, all);
}

int routed_clear(PyObject* o) {
    routed_clear_fields(as_routed(o), false);
    return 0;
}

void routed_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    if (as_native(o)->weakreflist) PyObject_ClearWeakRefs(o);
    routed_clear_fields(as_routed(o), true);
    Py_TYPE(o)->tp_free(o);
}

// ------------------------------------------------------------------ calls

int raise_first_argument(PyTypeObject* expected, PyObject* arg) {
    // Always returns -1 so checkers can return its result directly.
    PyErr_Format(PyExc_TypeError, "First argument should be of type %.200s, got %.200s.",
                 expected->tp_name, Py_TYPE(arg)->tp_name);
    return -1;
}

// Instance test of the first argument against the bound class.
int check_bound_class(PyObject* arg, PyObject* cls) {
    // PyObject_IsInstance honours __instancecheck__ and __class__, so this test is looser than
    // check_owner's.
    const int ok = PyObject_IsInstance(arg, cls);
    if (ok < 0) return -1;
    if (!ok) return raise_first_argument(reinterpret_cast<PyTypeObject*>(cls), arg);
    return 0;
}

// The object handed to an entry as its instance must really be one of the
// owner's: its actual type is the owner or a subclass (__class__ plays no part).
int check_owner(const NativeFunction* f, PyObject* arg) {
    return check_first_argument(arg, reinterpret_cast<PyTypeObject*>(f->owner));
}

// Calls the entry of `f` with the full argument tuple.
PyObject* call_entry(NativeFunction* f, PyObject* args, PyObject* kw) {
    // Without an owner the entry gets m_self and the whole tuple. With one, the first argument
    // becomes the instance and the rest is sliced off: args (obj, 1, 2) call entry(obj, (1, 2),
    // kw), and an empty tuple is an IndexError.
    if (!f->owner) return checked(entry_of(f)(f->m_self, args, kw));
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    PyObject* obj = PyTuple_GET_ITEM(args, 0);
    // The owner test runs before the slice, so an object of the wrong type never reaches the
    // entry.
    if (check_owner(f, obj) < 0) return nullptr;
    Ref rest(PyTuple_GetSlice(args, 1, n));
    if (!rest) return nullptr;
    return checked(entry_of(f)(obj, rest.get(), kw));
}

// tp_call of the native type.
PyObject* native_call(PyObject* o, PyObject* args, PyObject* kw) {
    return call_entry(as_native(o), args, kw);
}

// The argument tuple of a call after binding: the bound instance in front,
// or the first argument tested against the bound class.
Ref bound_arguments(RoutedFunction* f, PyObject* args) {
    // Returns a new reference, or an empty Ref with an error set. With bound_self, args (1, 2)
    // bound to x give (x, 1, 2), after x has been tested against bound_type if one is set.
    if (f->bound_self) {
        if (f->bound_type && check_bound_class(f->bound_self, f->bound_type) < 0) return Ref();
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        Ref full(PyTuple_New(n + 1));
        if (!full) return Ref();
        Py_INCREF(f->bound_self);
        PyTuple_SET_ITEM(full.get(), 0, f->bound_self);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(full.get(), i + 1, item);
        }
        return full;
    }
    // Bound to a class only: the caller supplies the instance, which must pass the class test, and
    // the tuple goes on unchanged.
    if (f->bound_type) {
        if (PyTuple_GET_SIZE(args) == 0) {
            PyErr_SetString(PyExc_TypeError, "Need at least one argument, 0 given.");
            return Ref();
        }
        if (check_bound_class(PyTuple_GET_ITEM(args, 0), f->bound_type) < 0) return Ref();
    }
    // Unbound, or class-bound with a passing first argument: the caller's tuple is used as it is,
    // not copied.
    return Ref::borrow(args);
}

// Without signatures the object is a single combination and calls its entry. Otherwise the entry
// acts as a selector: it gets (signatures, args, kwargs or None, defaults) as one tuple and
// returns the combination to use, which is then called with the same arguments.
PyObject* routed_call(PyObject* o, PyObject* args, PyObject* kw) {
    RoutedFunction* f = as_routed(o);
    Ref full = bound_arguments(f, args);
    if (!full) return nullptr;
    if (!f->signatures) return call_entry(&f->base, full.get(), kw);

    // The owner test applies only when there is a first argument; an empty call goes to the
    // selector unchecked.
    if (f->base.owner && PyTuple_GET_SIZE(full.get()) > 0 &&
        check_owner(&f->base, PyTuple_GET_ITEM(full.get(), 0)) < 0) {
        return nullptr;
    }
    // A call without keywords puts None in the third slot.
    Ref packed(PyTuple_Pack(4, f->signatures, full.get(), kw ? kw : Py_None, f->base.defaults));
    if (!packed) return nullptr;
    // The selector gets no keywords of its own; everything it needs is in the packed tuple.
    Ref chosen(checked(entry_of(&f->base)(f->base.m_self, packed.get(), nullptr)));
    if (!chosen) return nullptr;
    // The system's combination objects apply their own checks in their call;
    // anything else is called as the plain callable it is.
    return PyObject_Call(chosen.get(), full.get(), kw);
}

// ------------------------------------------------------------------ binding

// A copy of `f` bound to `obj` (or none) and `type` (or none).
PyObject* bound_copy(RoutedFunction* f, PyObject* obj, PyObject* type) {
    // Allocates the same type as f, so a subclass stays a subclass, and takes a new reference to
    // every field. The copy shares def and the very same __dict__ object with f, so attributes set
    // through one show on the other.
    PyTypeObject* tp = Py_TYPE(f);
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    RoutedFunction* c = as_routed(o);
    const NativeFunction& b = f->base;
    c->base.def = b.def;
    Py_XINCREF(b.m_self);
    c->base.m_self = b.m_self;
    Py_XINCREF(b.name);
    c->base.name = b.name;
    Py_XINCREF(b.qualname);
    c->base.qualname = b.qualname;
    Py_XINCREF(b.doc);
    c->base.doc = b.doc;
    Py_XINCREF(b.module);
    c->base.module = b.module;
    Py_XINCREF(b.globals);
    c->base.globals = b.globals;
    Py_XINCREF(b.code);
    c->base.code = b.code;
    Py_XINCREF(b.defaults);
    c->base.defaults = b.defaults;
    Py_XINCREF(b.dict);
    c->base.dict = b.dict;
    Py_XINCREF(b.owner);
    c->base.owner = b.owner;
    Py_XINCREF(f->signatures);
    c->signatures = f->signatures;
    Py_XINCREF(obj);
    c->bound_self = obj;
    Py_XINCREF(type);
    c->bound_type = type;
    return o;
}

// An already bound object is returned as is, so binding happens once. Class access C.f gives a
// copy bound to C alone, whose calls must pass an instance of C first. Instance access C().f gives
// a copy bound to both the instance and C.
PyObject* routed_descr_get(PyObject* o, PyObject* obj, PyObject* type) {
    RoutedFunction* f = as_routed(o);
    if (f->bound_self) {
        Py_INCREF(o);
        return o;
    }
    // None for either argument means it was not given.
    if (obj == Py_None) obj = nullptr;
    if (type == Py_None) type = nullptr;
    if (type && !PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "__get__() class argument must be a type, not %.200s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    // With neither an instance nor a class there is nothing to bind, so f itself is returned.
    if (!obj && !type) {
        Py_INCREF(o);
        return o;
    }
    return bound_copy(f, obj, type);
}

PyObject* native_descr_get(PyObject* o, PyObject* obj, PyObject*) {
    // Only owned functions bind. Instance access gives a bound method whose call puts obj first,
    // and call_entry then checks obj against the owner; class access and ownerless functions
    // return the function itself.
    if (obj && obj != Py_None && as_native(o)->owner) return PyMethod_New(o, obj);
    Py_INCREF(o);
    return o;
}

// ------------------------------------------------------------------ selection

// Text of one index item: a class gives its __name__, anything else its str().
PyObject* key_part(PyObject* item) {
    // Example: the class int gives "int", the number 3 gives "3".
    if (PyType_Check(item)) return PyObject_GetAttrString(item, "__name__");
    return PyObject_Str(item);
}

// A tuple key joins its parts with '|', so f[int, float] looks up "int|float"; any other key is a
// single part.
PyObject* key_text(PyObject* index) {
    if (!PyTuple_Check(index)) return key_part(index);
    const Py_ssize_t n = PyTuple_GET_SIZE(index);
    Ref parts(PyList_New(n));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = key_part(PyTuple_GET_ITEM(index, i));
        // On failure the partly filled list is released; its unfilled slots are still null, which
        // list release tolerates.
        if (!part) return nullptr;
        PyList_SET_ITEM(parts.get(), i, part);
    }
    Ref sep(PyUnicode_FromString("|"));
    if (!sep) return nullptr;
    return PyUnicode_Join(sep.get(), parts.get());
}

// f[key] picks one combination from signatures by the key's text; a key not in the mapping raises
// the mapping's own lookup error.
PyObject* routed_subscript(PyObject* o, PyObject* index) {
    RoutedFunction* f = as_routed(o);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "Function is not fused");
        return nullptr;
    }
    Ref signatures = Ref::borrow(f->signatures);
    Ref text(key_text(index));
    if (!text) return nullptr;
    Ref found(PyObject_GetItem(signatures.get(), text.get()));
    if (!found) return nullptr;
    // A combination picked from a bound object is bound the same way, so obj.f[int](...) still
    // puts obj first; results that are not routed functions, and every result of an unbound
    // object, are returned unchanged.
    if ((f->bound_self || f->bound_type) && g_routed_type &&
        PyObject_TypeCheck(found.get(), g_routed_type)) {
        return bound_copy(as_routed(found.get()), f->bound_self, f->bound_type);
    }
    return found.release();
}

// ------------------------------------------------------------------ attributes

PyObject* get_name(PyObject* o, void*) {
    // A collection clear never drops name, so the getter does not test for null.
    PyObject* v = as_native(o)->name;
    Py_INCREF(v);
    return v;
}

// Deletion arrives as a null value and is refused with the same TypeError as a non-string.
int set_str_field(PyObject** field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    // The old string is released only after the field holds the new one.
    Py_SETREF(*field, value);
    return 0;
}

int set_name(PyObject* o, PyObject* value, void*) {
    return set_str_field(&as_native(o)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* o, void*) {
    PyObject* v = as_native(o)->qualname;
    Py_INCREF(v);
    return v;
}

int set_qualname(PyObject* o, PyObject* value, void*) {
    return set_str_field(&as_native(o)->qualname, value, "__qualname__");
}

// The docstring object is built from ml_doc on first read and cached in doc; with no ml_doc the
// result is None and nothing is cached.
PyObject* get_doc(PyObject* o, void*) {
    NativeFunction* f = as_native(o);
    if (!f->doc) {
        if (!f->def->ml_doc) Py_RETURN_NONE;
        f->doc = PyUnicode_FromString(f->def->ml_doc);
        if (!f->doc) return nullptr;
    }
    Py_INCREF(f->doc);
    return f->doc;
}

// Deleting __doc__ stores None rather than clearing the field, so get_doc does not rebuild it from
// ml_doc.
int set_doc(PyObject* o, PyObject* value, void*) {
    PyObject* v = value ? value : Py_None;
    Py_INCREF(v);
    Py_XSETREF(as_native(o)->doc, v);
    return 0;
}

// Returns a new reference to v, or to None when the field is null.
PyObject* field_or_none(PyObject* v) {
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

PyObject* get_module(PyObject* o, void*) { return field_or_none(as_native(o)->module); }

// As with __doc__, deletion stores None.
int set_module(PyObject* o, PyObject* value, void*) {
    PyObject* v = value ? value : Py_None;
    Py_INCREF(v);
    Py_XSETREF(as_native(o)->module, v);
    return 0;
}

PyObject* get_globals(PyObject* o, void*) { return field_or_none(as_native(o)->globals); }
PyObject* get_code(PyObject* o, void*) { return field_or_none(as_native(o)->code); }
PyObject* get_defaults(PyObject* o, void*) { return field_or_none(as_native(o)->defaults); }
// Serves __kwdefaults__ and __closure__, which these functions never have.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
// A new empty dict on each read, so changes to it are not kept.
PyObject* get_annotations(PyObject*, void*) { return PyDict_New(); }

PyObject* get_signatures(PyObject* o, void*) { return field_or_none(as_routed(o)->signatures); }
PyObject* get_self(PyObject* o, void*) { return field_or_none(as_routed(o)->bound_self); }

// The __globals__, __code__, __defaults__, __kwdefaults__, __closure__ and __annotations__ entries
// are read-only; __dict__ uses the generic accessors, which find the dict through tp_dictoffset.
PyGetSetDef native_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The routed type's own docstring would hide the inherited __doc__.
PyGetSetDef routed_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, as the attribute its qualified name gives.
PyObject* native_reduce(PyObject* o, PyObject*) { return get_qualname(o, nullptr); }

// __reduce__ returns the qualified name as a string, which pickle treats as the name of a global
// to look up.
PyMethodDef native_methods[] = {
    {"__reduce__", native_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Example: "<function Grid.scale at 0x7f...>"; qualname is read without a test because a
// collection clear keeps it.
PyObject* native_repr(PyObject* o) {
    return PyUnicode_FromFormat("<function %U at %p>", as_native(o)->qualname, o);
}

// Only the subscript slot is filled, giving f[key]; length and item assignment stay unsupported.
PyMappingMethods routed_mapping = {nullptr, routed_subscript, nullptr};

// A static type with only its name and size given here; fill_types sets the other slots before
// PyType_Ready.
PyTypeObject NativeFunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "_kavri_native_types.native_function",  // tp_name
    sizeof(NativeFunction),                  // tp_basicsize
};

PyTypeObject RoutedFunctionType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "_kavri_native_types.routed_function",  // tp_name
    sizeof(RoutedFunction),                  // tp_basicsize
};

// The routed type sets only what differs. Its repr, __reduce__, weak-list and __dict__ offsets and
// the native attributes it does not repeat come from the native type, which take_or_ready makes
// its base before readying.
void fill_types() {
    PyTypeObject& n = NativeFunctionType;
    n.tp_dealloc = native_dealloc;
    n.tp_repr = native_repr;
    n.tp_call = native_call;
    n.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    n.tp_doc = "Function implemented in native code.";
    n.tp_traverse = native_traverse;
    n.tp_clear = native_clear;
    n.tp_weaklistoffset = offsetof(NativeFunction, weakreflist);
    n.tp_methods = native_methods;
    n.tp_getset = native_getset;
    n.tp_descr_get = native_descr_get;
    n.tp_dictoffset = offsetof(NativeFunction, dict);

    PyTypeObject& r = RoutedFunctionType;
    r.tp_dealloc = routed_dealloc;
    r.tp_as_mapping = &routed_mapping;
    r.tp_call = routed_call;
    r.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    r.tp_doc = "Function that routes a call to one of its compiled combinations.";
    r.tp_traverse = routed_traverse;
    r.tp_clear = routed_clear;
    r.tp_getset = routed_getset;
    r.tp_descr_get = routed_descr_get;
}

// Example: "_kavri_native_types.routed_function" gives "routed_function", the attribute name in
// the shared module.
const char* short_name(const PyTypeObject* t) {
    const char* dot = std::strrchr(t->tp_name, '.');
    return dot ? dot + 1 : t->tp_name;
}

// The type stored under the name of `own` in the shared-type module, or `own`
// readied (over `base`) and stored there. Returns a borrowed type kept alive
// by the shared module or by static storage; the caller keeps a reference.
PyTypeObject* take_or_ready(PyObject* shared, PyTypeObject* own, PyTypeObject* base) {
    // Another module may have published the type first. Its type is reused only when its instance
    // size matches ours, since objects are filled with our layout, and both paths return with one
    // added reference.
    const char* name = short_name(own);
    Ref found(PyObject_GetAttrString(shared, name));
    if (found) {
        if (!PyType_Check(found.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object",
                         kFunctionTypesModule, name);
            return nullptr;
        }
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(found.get());
        if (t->tp_basicsize != own->tp_basicsize) {
            PyErr_Format(PyExc_TypeError,
                         "shared function type %.200s.%.200s has size %zd, expected %zd",
                         kFunctionTypesModule, name, t->tp_basicsize, own->tp_basicsize);
            return nullptr;
        }
        return reinterpret_cast<PyTypeObject*>(found.release());
    }
    // Only an absent attribute leads to publishing our own type; any other lookup error
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    // Readied at most once, with the base set beforehand so the routed type inherits the native
    // slots.
    if (!(own->tp_flags & Py_TPFLAGS_READY)) {
        if (base) own->tp_base = base;
        if (PyType_Ready(own) < 0) return nullptr;
    }
    if (PyObject_SetAttrString(shared, name, reinterpret_cast<PyObject*>(own)) < 0) return nullptr;
    Py_INCREF(own);
    return own;
}

// Example: a def whose flags hold METH_VARARGS without METH_KEYWORDS fails as an incomplete
// description. The types must be readied first because make_function allocates from g_routed_type.
int check_def(const FunctionSpec& spec) {
    if (!spec.def || !spec.def->ml_meth || (spec.def->ml_flags & kCallFlags) != kCallFlags ||
        !spec.qualname || !spec.module_name || !spec.globals || !spec.code) {
        PyErr_SetString(PyExc_SystemError, "incomplete function description");
        return -1;
    }
    if (!g_routed_type) {
        PyErr_SetString(PyExc_SystemError, "function types are not ready");
        return -1;
    }
    return 0;
}

// Every function, single combination or routed, is allocated as the routed type, and with null
// signatures it calls its entry directly. name is interned from ml_name, defaults start as an
// empty tuple, and doc and __dict__ stay null until first used.
PyObject* make_function(const FunctionSpec& spec, PyObject* signatures) {
    if (check_def(spec) < 0) return nullptr;
    Ref name(PyUnicode_InternFromString(spec.def->ml_name));
    Ref qualname(PyUnicode_FromString(spec.qualname));
    Ref defaults(PyTuple_New(0));
    // Any failed allocation above returns here, and the Refs release the others.
    if (!name || !qualname || !defaults) return nullptr;
    PyObject* o = g_routed_type->tp_alloc(g_routed_type, 0);
    if (!o) return nullptr;
    RoutedFunction* f = as_routed(o);
    f->base.def = spec.def;
    f->base.name = name.release();
    f->base.qualname = qualname.release();
    f->base.defaults = defaults.release();
    // self and owner may be null; module_name, globals and code were checked non-null by
    // check_def.
    Py_XINCREF(spec.self);
    f->base.m_self = spec.self;
    Py_INCREF(spec.module_name);
    f->base.module = spec.module_name;
    Py_INCREF(spec.globals);
    f->base.globals = spec.globals;
    Py_INCREF(spec.code);
    f->base.code = spec.code;
    Py_XINCREF(reinterpret_cast<PyObject*>(spec.owner));
    f->base.owner = reinterpret_cast<PyObject*>(spec.owner);
    Py_XINCREF(signatures);
    f->signatures = signatures;
    return o;
}

}  // namespace

// Does nothing once both globals are set. The native type is taken or readied first because it is
// the routed type's base.
int ready_function_types() {
    if (g_native_type && g_routed_type) return 0;
    fill_types();
    PyObject* shared = PyImport_AddModule(kFunctionTypesModule);  // borrowed
    if (!shared) return -1;
    Ref keep = Ref::borrow(shared);
    PyTypeObject* native = take_or_ready(shared, &NativeFunctionType, nullptr);
    if (!native) return -1;
    PyTypeObject* routed = take_or_ready(shared, &RoutedFunctionType, native);
    if (!routed) {
        // The native reference is dropped when the routed type fails, so neither global is set and
        // a later call starts over.
        Py_DECREF(native);
        return -1;
    }
    g_native_type = native;
    g_routed_type = routed;
    return 0;
}

// Null until ready_function_types has succeeded.
PyTypeObject* native_function_type() { return g_native_type; }
PyTypeObject* routed_function_type() { return g_routed_type; }

// Without signatures, calls go straight to the entry and subscripting raises TypeError.
PyObject* new_combination(const FunctionSpec& spec) { return make_function(spec, nullptr); }

PyObject* new_routed(const FunctionSpec& spec, PyObject* signatures) {
    // A dict or dict subclass is required; routed_subscript looks keys up in it.
    if (!signatures || !PyDict_Check(signatures)) {
        PyErr_SetString(PyExc_SystemError, "the signature mapping must be a dict");
        return nullptr;
    }
    return make_function(spec, signatures);
}

// True when obj runs the C function fn: a built-in function with that entry, or an object of the
// native type or a subtype such as the routed type whose def has that ml_meth.
bool is_own_function(PyObject* obj, PyCFunction fn) {
    if (PyCFunction_Check(obj)) return PyCFunction_GET_FUNCTION(obj) == fn;
    if (g_native_type && PyObject_TypeCheck(obj, g_native_type)) {
        return as_native(obj)->def->ml_meth == fn;
    }
    return false;
}

// Builds a code object for __code__ that names nargs positional parameters but holds empty
// bytecode, no constants and an empty line table; nlocals equals nargs and stacksize is 0.
PyObject* new_routed_code(const char* name, const char* filename, int firstlineno,
                          const char* const* varnames, int nargs) {
    Ref names(PyTuple_New(nargs));
    if (!names) return nullptr;
    for (int i = 0; i < nargs; ++i) {
        // On failure the tuple is released with its unfilled slots still null.
        PyObject* s = PyUnicode_InternFromString(varnames[i]);
        if (!s) return nullptr;
        PyTuple_SET_ITEM(names.get(), i, s);
    }
    Ref empty_bytes(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty(PyTuple_New(0));
    Ref file(PyUnicode_FromString(filename));
    Ref fname(PyUnicode_InternFromString(name));
    if (!empty_bytes || !empty || !file || !fname) return nullptr;
    // Optimized locals in a new frame, with no varargs, keywords or free variables.
    constexpr int kFlags = CO_OPTIMIZED | CO_NEWLOCALS;
    PyObject* b = empty_bytes.get();
    PyObject* t = empty.get();
#if PY_VERSION_HEX >= 0x030B0000
    // The newest code layout takes the name a second time as the qualified name, plus an empty
    // exception table.
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(nargs, 0, 0, nargs, 0, kFlags, b, t, t,
                                                   names.get(), t, t, file.get(), fname.get(),
                                                   fname.get(), firstlineno, b, b);
#elif PY_VERSION_HEX >= 0x03080000
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(nargs, 0, 0, nargs, 0, kFlags, b, t, t,
                                                   names.get(), t, t, file.get(), fname.get(),
                                                   firstlineno, b);
#else
    // The oldest layout has no positional-only count.
    PyCodeObject* code = PyCode_New(nargs, 0, nargs, 0, kFlags, b, t, t, names.get(), t, t,
                                    file.get(), fname.get(), firstlineno, b);
#endif
#if PY_VERSION_HEX < 0x030A0000
    // Older interpreters add CO_NOFREE on their own; the flags stay exactly 3.
    if (code) code->co_flags = kFlags;
#endif
    return reinterpret_cast<PyObject*>(code);
}

// Passes an arg whose actual type is cls or a subclass; __class__ and __instancecheck__ play no
// part.
int check_first_argument(PyObject* arg, PyTypeObject* cls) {
    if (PyObject_TypeCheck(arg, cls)) return 0;
    return raise_first_argument(cls, arg);
}

}  // namespace kavri
