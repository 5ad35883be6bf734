/*
 * Turns Python objects into C floats: float_call reproduces float() for one object,
 * float3_from_mapping reads the keys "x", "y" and "z" of a mapping into three floats, and
 * float_vector_from_iterable fills a vector from any iterable. Elements go through real_to_float
 * and are checked with conversion_failed. Every failure leaves a Python exception set and adds a
 * traceback entry under a fixed function name and position in kGeneratedSource.
 */
#include "kavri/runtime/convert.h"

#include "kavri/runtime/ref.h"
#include "kavri/runtime/traceback.h"

namespace kavri {

// Returns -1.0 with an exception set on failure; since -1.0 is also a valid result, callers tell
// the cases apart with PyErr_Occurred().
double float_call(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb && nb->nb_float) {
        Ref r(nb->nb_float(o));
        if (!r) return -1.0;
        // nb_float may return a float subclass but nothing else.
        if (!PyFloat_Check(r.get())) {
            PyErr_Format(PyExc_TypeError, "__float__ returned non-float (type %.200s)",
                         Py_TYPE(r.get())->tp_name);
            return -1.0;
        }
        return PyFloat_AS_DOUBLE(r.get());
    }
    // Exact str and bytes are parsed as text; everything else goes through PyNumber_Float.
    Ref f(PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) ? PyFloat_FromString(o)
                                                           : PyNumber_Float(o));
    if (!f) return -1.0;
    return PyFloat_AS_DOUBLE(f.get());
}

namespace {

constexpr const char* kFunc = "float3_from_mapping";

// Fetches one key; a KeyError becomes ValueError "No value specified for
// struct attribute '<key>'" with the KeyError as its context.
PyObject* fetch_key(PyObject* o, const char* key, int line) {
    // Returns a new reference, or null with an exception set.
    Ref k(PyUnicode_InternFromString(key));
    if (!k) return nullptr;
    PyObject* item = nullptr;
    if (PyDict_CheckExact(o)) {
        // The dict lookup gives a borrowed reference, hence the incref; a missing key sets no
        // error, so a KeyError with args (key,) is raised to match the generic path.
        item = PyDict_GetItemWithError(o, k.get());
        if (item) {
            Py_INCREF(item);
            return item;
        }
        if (!PyErr_Occurred()) {
            Ref arg(PyTuple_Pack(1, k.get()));
            if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
        }
    } else {
        item = PyObject_GetItem(o, k.get());
        if (item) return item;
    }
    // Every failure records the fetch position; errors other than KeyError pass up unchanged.
    add_traceback(kFunc, line, kGeneratedSource);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;

    // Handle the KeyError: make it the exception being handled while the
    // ValueError is raised, so that it becomes its context.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // If normalizing left no instance, the error is put back as it stands.
    if (!value) {
        PyErr_Restore(type, value, tb);
        add_traceback(kFunc, line + 1, kGeneratedSource);
        return nullptr;
    }
    // The traceback goes on the instance so it travels with it as the ValueError's context.
    if (tb) PyException_SetTraceback(value, tb);
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    PyErr_SetExcInfo(type, value, tb);  // steals
    PyErr_Format(PyExc_ValueError, "No value specified for struct attribute '%s'", key);
    // Restoring the previously handled exception leaves the caller's state as it was.
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);  // steals
    add_traceback(kFunc, line + 2, kGeneratedSource);
    return nullptr;
}

}  // namespace

int float3_from_mapping(PyObject* o, float out[3]) {
    PyMappingMethods* mp = Py_TYPE(o)->tp_as_mapping;
    if (!mp || !mp->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "a mapping",
                     Py_TYPE(o)->tp_name);
        add_traceback(kFunc, 14, kGeneratedSource);
        return -1;
    }
    static const char* const keys[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        // Traceback positions 17, 22 and 27 for x, y and z; a failed conversion reports three more
        // (20, 25, 30).
        const int fetch_line = 17 + 5 * i;
        Ref item(fetch_key(o, keys[i], fetch_line));
        if (!item) return -1;
        const float v = real_to_float(item.get());
        if (conversion_failed(v)) {
            add_traceback(kFunc, fetch_line + 3, kGeneratedSource);
            return -1;
        }
        // Values are stored as they succeed, so after a failure out may hold earlier ones.
        out[i] = v;
    }
    return 0;
}

}  // namespace kavri

namespace kavri {

int float_vector_from_iterable(PyObject* o, std::vector<float>* out) {
    constexpr const char* kVecFunc = "float_vector_from_iterable";
    // Cleared first; after a failure it keeps the elements converted before it.
    out->clear();
    auto push = [&](PyObject* item) -> int {
        const float v = real_to_float(item);
        if (conversion_failed(v)) {
            add_traceback(kVecFunc, 48, kGeneratedSource);
            return -1;
        }
        // An allocation failure in push_back becomes MemoryError instead of a C++ exception
        // crossing into Python.
        try {
            out->push_back(v);
        } catch (...) {
            PyErr_NoMemory();
            add_traceback(kVecFunc, 48, kGeneratedSource);
            return -1;
        }
        return 0;
    };
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const bool is_list = PyList_CheckExact(o);
        // The length is read again before each item: item conversions may
        // run code that changes a list.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)); ++i) {
            Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
            if (push(item.get()) < 0) return -1;
        }
        return 0;
    }
    Ref it(PyObject_GetIter(o));
    if (!it) {
        add_traceback(kVecFunc, 47, kGeneratedSource);
        return -1;
    }
    iternextfunc next = Py_TYPE(it.get())->tp_iternext;
    for (;;) {
        Ref item(next(it.get()));
        // Null with no error set means the iterator is exhausted; an explicit StopIteration means
        // the same and is cleared.
        if (!item) {
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    add_traceback(kVecFunc, 47, kGeneratedSource);
                    return -1;
                }
                PyErr_Clear();
            }
            return 0;
        }
        if (push(item.get()) < 0) return -1;
    }
}

}  // namespace kavri
