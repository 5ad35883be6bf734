// The router of routed functions: classifies the selecting arguments by the
// candidate classes, fetched anew at every call, and picks the one signature
// key that agrees with them.
#include <cstring>

#include "kavri/runtime/args.h"
#include "kavri/runtime/ref.h"
#include "kavri/runtime/routed.h"
#include "kavri/runtime/traceback.h"

namespace kavri {

namespace {

// Shared by every router of the process; made once, never released.
PyObject* g_fromlist = nullptr;  // ('',)
PyObject* g_strip = nullptr;     // "strip"
PyObject* g_split = nullptr;     // "split"
PyObject* g_parens = nullptr;    // "()"
PyObject* g_bar = nullptr;       // "|"

int make_shared_constants() {
    if (g_bar) return 0;
    Ref fromlist(Py_BuildValue("(s)", ""));
    Ref strip(PyUnicode_InternFromString("strip"));
    Ref split(PyUnicode_InternFromString("split"));
    Ref parens(PyUnicode_InternFromString("()"));
    Ref bar(PyUnicode_InternFromString("|"));
    if (!fromlist || !strip || !split || !parens || !bar) return -1;
    g_fromlist = fromlist.release();
    g_strip = strip.release();
    g_split = split.release();
    g_parens = parens.release();
    g_bar = bar.release();
    return 0;
}

bool is_paren(char c) { return c == '(' || c == ')'; }

}  // namespace

int Router::init(PyObject* import_func) {
    if (spec_.nargs < 1 || spec_.nargs > kMaxRoutedArgs || !import_func) {
        PyErr_SetString(PyExc_SystemError, "invalid router specification");
        return -1;
    }
    if (make_shared_constants() < 0) return -1;
    if (!names_[spec_.nargs - 1]) {
        for (int i = 0; i < spec_.nargs; ++i) {
            const RoutedArg& a = spec_.args[i];
            if (!keywords_[i]) keywords_[i] = PyUnicode_InternFromString(a.keyword);
            if (!paths_[i]) paths_[i] = PyUnicode_FromString(a.module_path);
            if (!keywords_[i] || !paths_[i]) return -1;
            if (!names_[i]) {
                auto** names = static_cast<PyObject**>(
                    PyMem_Calloc(static_cast<size_t>(a.ncandidates), sizeof(PyObject*)));
                if (!names) {
                    PyErr_NoMemory();
                    return -1;
                }
                for (int c = 0; c < a.ncandidates; ++c) {
                    names[c] = PyUnicode_InternFromString(a.candidates[c]);
                    if (!names[c]) {
                        for (int j = 0; j < c; ++j) Py_DECREF(names[j]);
                        PyMem_Free(names);
                        return -1;
                    }
                }
                names_[i] = names;
            }
        }
    }
    Py_INCREF(import_func);
    Py_XSETREF(import_, import_func);
    return 0;
}

PyObject* Router::call(PyObject* args, PyObject* kwds) const {
    static const char* const kOwn[] = {"signatures", "args", "kwargs", "defaults"};
    PyObject* own[4];
    PyObject* result = nullptr;
    if (bind_args(spec_.name, args, kwds, kOwn, 4, own) == 0) {
        result = select(own[0], own[1], own[2]);
    }
    if (!result) add_traceback(spec_.tb_function, spec_.tb_line, spec_.tb_file);
    return result;
}

// Fills `chosen[i]` with the index of the first candidate class of which
// examined argument i is an instance, or -1.
int Router::classify(PyObject* args, PyObject* kwargs, int* chosen) const {
    for (int i = 0; i < spec_.nargs; ++i) {
        const RoutedArg& a = spec_.args[i];
        Ref value;
        if (PyTuple_GET_SIZE(args) > a.position) {
            value = Ref::borrow(PyTuple_GET_ITEM(args, a.position));
        } else if (kwargs != Py_None) {
            if (PyDict_Check(kwargs)) {
                value = Ref::borrow(PyDict_GetItemWithError(kwargs, keywords_[i]));
                if (!value && PyErr_Occurred()) return -1;
            } else {
                const int has = PySequence_Contains(kwargs, keywords_[i]);
                if (has < 0) return -1;
                if (has) {
                    value.reset(PyObject_GetItem(kwargs, keywords_[i]));
                    if (!value) return -1;
                }
            }
        }
        if (!value) {
            PyErr_Format(PyExc_TypeError, "Expected at least %d argument%s, got %zd",
                         spec_.expected, spec_.expected == 1 ? "" : "s",
                         PyTuple_GET_SIZE(args));
            return -1;
        }
        chosen[i] = -1;
        for (int c = 0; c < a.ncandidates; ++c) {
            Ref module(PyObject_CallFunctionObjArgs(import_, paths_[i], Py_None, Py_None,
                                                    g_fromlist, nullptr));
            if (!module) return -1;
            Ref cls(PyObject_GetAttr(module.get(), names_[i][c]));
            if (!cls) return -1;
            const int is = PyObject_IsInstance(value.get(), cls.get());
            if (is < 0) return -1;
            if (is) {
                chosen[i] = c;
                break;
            }
        }
    }
    return 0;
}

// 1 when `key` agrees with every recognised argument (and one was recognised),
// 0 when not, -1 on failure.
int Router::match_key(PyObject* key, const int* chosen) const {
    const int n = spec_.nargs;
    if (PyUnicode_CheckExact(key)) {
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(key, &len);
        if (s) {
            Py_ssize_t lo = 0, hi = len;
            while (lo < hi && is_paren(s[lo])) ++lo;
            while (hi > lo && is_paren(s[hi - 1])) --hi;
            Py_ssize_t begin[kMaxRoutedArgs], end[kMaxRoutedArgs];
            int nparts = 0;
            Py_ssize_t start = lo;
            for (Py_ssize_t p = lo; p <= hi && nparts < n; ++p) {
                if (p == hi || s[p] == '|') {
                    begin[nparts] = start;
                    end[nparts] = p;
                    ++nparts;
                    start = p + 1;
                }
            }
            bool compared = false;
            for (int i = 0; i < n; ++i) {
                if (chosen[i] < 0) continue;
                if (i >= nparts) return 0;
                const char* want = spec_.args[i].candidates[chosen[i]];
                const size_t size = std::strlen(want);
                if (static_cast<size_t>(end[i] - begin[i]) != size ||
                    std::memcmp(s + begin[i], want, size) != 0) {
                    return 0;
                }
                compared = true;
            }
            return compared ? 1 : 0;
        }
        // Not encodable (lone surrogates): the general path below.
        PyErr_Clear();
    }
    Ref stripped(PyObject_CallMethodObjArgs(key, g_strip, g_parens, nullptr));
    if (!stripped) return -1;
    Ref parts(PyObject_CallMethodObjArgs(stripped.get(), g_split, g_bar, nullptr));
    if (!parts) return -1;
    const Py_ssize_t nparts = PyObject_Length(parts.get());
    if (nparts < 0) return -1;
    bool compared = false;
    for (int i = 0; i < n; ++i) {
        if (chosen[i] < 0) continue;
        if (i >= nparts) return 0;
        Ref part(PySequence_GetItem(parts.get(), i));
        if (!part) return -1;
        Ref eq(PyObject_RichCompare(part.get(), names_[i][chosen[i]], Py_EQ));
        if (!eq) return -1;
        const int same = PyObject_IsTrue(eq.get());
        if (same < 0) return -1;
        if (!same) return 0;
        compared = true;
    }
    return compared ? 1 : 0;
}

PyObject* Router::select(PyObject* signatures, PyObject* args, PyObject* kwargs) const {
    if (!import_) {
        PyErr_SetString(PyExc_SystemError, "router used before its start-up");
        return nullptr;
    }
    if (!PyDict_Check(signatures)) {
        PyErr_Format(PyExc_TypeError, "signatures must be a dict, not %.200s",
                     Py_TYPE(signatures)->tp_name);
        return nullptr;
    }
    if (!PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "args must be a tuple, not %.200s", Py_TYPE(args)->tp_name);
        return nullptr;
    }
    Ref keep_signatures = Ref::borrow(signatures);
    Ref kw = Ref::borrow(kwargs ? kwargs : Py_None);
    if (kw.get() != Py_None) {
        const int nonempty = PyObject_IsTrue(kw.get());
        if (nonempty < 0) return nullptr;
        if (!nonempty) kw = Ref::borrow(Py_None);
    }
    int chosen[kMaxRoutedArgs];
    if (classify(args, kw.get(), chosen) < 0) return nullptr;

    const Py_ssize_t size = PyDict_Size(signatures);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Ref found;
    int matches = 0;
    for (;;) {
        if (PyDict_Size(signatures) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
        if (!PyDict_Next(signatures, &pos, &k, &v)) break;
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        const int m = match_key(key.get(), chosen);
        if (m < 0) return nullptr;
        if (m && ++matches == 1) found = value;
    }
    if (matches == 0) {
        PyErr_SetString(PyExc_TypeError, "No matching signature found");
        return nullptr;
    }
    if (matches > 1) {
        PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
        return nullptr;
    }
    return found.release();
}

}  // namespace kavri
