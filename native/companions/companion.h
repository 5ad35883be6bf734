// The classes of the companion modules `interpolator` and `windows`. Each
// object owns one compute-library value (an interpolation value or a window
// value), built from its constructor arguments and freed with the object; the
// reconstruction bodies copy that value through `_thisptr`.
//
// Every class of both modules is one instance of CompanionClass, told apart
// only by its value type, the parameter types of the value's constructor and a
// ClassInfo record (names, docstring, source line).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "kavri/runtime/args.h"
#include "kavri/runtime/convert.h"
#include "kavri/runtime/errors.h"
#include "kavri/runtime/gpu.h"
#include "kavri/runtime/module.h"
#include "kavri/runtime/object.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"

namespace kavri {
namespace companions {

// An object of a companion class: the object header, then the owned value.
template <class V>
struct ValueObject {
    PyObject_HEAD
    V* _thisptr;
};

struct ClassInfo {
    const char* name;           // module attribute and short type name
    const char* type_name;      // full type name
    const char* doc;            // docstring, with the constructor's signature
    const char* const* params;  // constructor parameter names
    const char* source;         // source path of traceback entries
    int line;                   // line of the class in that source
};

inline bool convert_arg(PyObject* o, float* out) {
    *out = real_to_float(o);
    return !conversion_failed(*out);
}

// A sample count: ints directly, other objects through their __int__.
inline bool convert_arg(PyObject* o, std::uint64_t* out) {
    return size_from_object(o, out, "uint64_t") == 0;
}

// One class: `V` the value type, `Args` a std::tuple of the parameter types of
// the value constructor that the class calls, `Info::value` its ClassInfo.
template <class V, class Args, class Info>
struct CompanionClass {
    using Object = ValueObject<V>;
    static constexpr std::size_t kArity = std::tuple_size<Args>::value;
    static_assert(sizeof(Object) == 24, "companion object layout");

    static PyTypeObject type;

    // Readies the class and stores it in the module, with its pickling hooks.
    static int add_to(ModuleGuard& module) {
        static const std::string reduce_doc = std::string(info().name) + ".__reduce__(self)";
        static const std::string setstate_doc =
            std::string(info().name) + ".__setstate__(self, state)";
        static PyMethodDef reduce_def = {"__reduce__", reduce, METH_NOARGS, reduce_doc.c_str()};
        static PyMethodDef setstate_def = {"__setstate__", setstate, METH_O,
                                           setstate_doc.c_str()};
        return module.add_class(&type, info().name, &reduce_def, &setstate_def);
    }

    static const ClassInfo& info() { return Info::value; }

private:
    static std::string qualified(const char* suffix) {
        return std::string(info().type_name) + suffix;
    }

    static void fail_at(int line) {
        static const std::string func = qualified(".__cinit__");
        add_traceback(func.c_str(), line, info().source);
    }

    static PyObject* tp_new(PyTypeObject* t, PyObject* args, PyObject* kwds) {
        Ref o(alloc_instance(t));
        if (!o) return nullptr;
        PyObject* values[kArity + 1];
        Ref keep;
        if (bind_args("__cinit__", args, kwds, info().params, kArity, values, &keep) < 0) {
            fail_at(info().line + 1);
            return nullptr;
        }
        if (construct(o.get(), values, std::make_index_sequence<kArity>{}) < 0) {
            fail_at(info().line + 2);
            return nullptr;
        }
        return o.release();
    }

    // Converts the arguments in order, stopping at the first failure, then
    // builds the value.
    template <std::size_t... I>
    static int construct(PyObject* o, PyObject* const* values, std::index_sequence<I...>) {
        Args a;
        if (!(convert_arg(values[I], &std::get<I>(a)) && ...)) return -1;
        try {
            reinterpret_cast<Object*>(o)->_thisptr = new V(std::get<I>(a)...);
            return 0;
        } catch (...) {
            translate_current_exception();
            return -1;
        }
    }

    // Release: a finaliser that has not run yet runs first (and may revive the
    // object); then the value is freed and the memory given back.
    static void dealloc(PyObject* o) {
        if (finalizer_revived(o, &dealloc)) return;
        auto* self = reinterpret_cast<Object*>(o);
        delete self->_thisptr;
        self->_thisptr = nullptr;
        Py_TYPE(o)->tp_free(o);
    }

    static PyObject* reduce(PyObject*, PyObject*) {
        static const std::string func = qualified(".__reduce__");
        return refuse_reduce(func.c_str());
    }

    static PyObject* setstate(PyObject*, PyObject*) {
        static const std::string func = qualified(".__setstate__");
        return refuse_setstate(func.c_str());
    }

    static PyTypeObject make_type() {
        PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = info().type_name;
        t.tp_basicsize = sizeof(Object);
        t.tp_dealloc = &dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
        t.tp_doc = info().doc;
        t.tp_new = &tp_new;
        return t;
    }
};

template <class V, class Args, class Info>
PyTypeObject CompanionClass<V, Args, Info>::type = CompanionClass<V, Args, Info>::make_type();

// A companion module: `M` gives its short name, import path and source path
// (`name`, `path`, `source`); `Classes...` are its classes, added in order.
template <class M, class... Classes>
struct CompanionModule {
    static PyModuleDef def;

private:
    static ModuleGuard guard;
    static PyModuleDef_Slot slots[];

    static PyObject* create(PyObject* spec, PyModuleDef*) { return guard.create(spec); }

    static int exec(PyObject* m) {
        const int begun = guard.begin_exec(m);
        if (begun != 0) return begun > 0 ? 0 : -1;
        if (guard.take_module(m) < 0) return guard.fail(1);
        if (guard.register_path() < 0) return guard.fail(1);
        {
            Ref type_error(guard.builtin("TypeError"));  // raised by the pickling hooks
            if (!type_error) return guard.fail(2, kGeneratedSource);
        }
        int failed_line = 0;
        const bool added =
            ((Classes::add_to(guard) == 0 || (failed_line = Classes::info().line, false)) && ...);
        if (!added) return guard.fail(failed_line);
        if (guard.set_attr("__test__", PyDict_New()) < 0) return guard.fail(1);
        return 0;
    }
};

template <class M, class... Classes>
ModuleGuard CompanionModule<M, Classes...>::guard(M::name, M::path, M::source);

template <class M, class... Classes>
PyModuleDef_Slot CompanionModule<M, Classes...>::slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&CompanionModule::create)},
    {Py_mod_exec, reinterpret_cast<void*>(&CompanionModule::exec)},
    {0, nullptr},
};

template <class M, class... Classes>
PyModuleDef CompanionModule<M, Classes...>::def = {
    PyModuleDef_HEAD_INIT, M::name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace companions
}  // namespace kavri
