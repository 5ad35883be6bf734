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
PyObject* g_path = nullptr;      // "__path__"
PyObject* g_getattr = nullptr;   // "__getattr__"
PyObject* g_spec = nullptr;      // "__spec__"
PyObject* g_initializing = nullptr;  // "_initializing"

// Returns 0 at once when g_bar is already set, because g_bar is stored last and only after every
// other constant was made. If any creation fails, the Refs drop what was built and no global is
// touched, so a later call starts over.
int make_shared_constants() {
    if (g_bar) return 0;
    Ref fromlist(Py_BuildValue("(s)", ""));
    Ref strip(PyUnicode_InternFromString("strip"));
    Ref split(PyUnicode_InternFromString("split"));
    Ref parens(PyUnicode_InternFromString("()"));
    Ref bar(PyUnicode_InternFromString("|"));
    Ref path(PyUnicode_InternFromString("__path__"));
    Ref getattr(PyUnicode_InternFromString("__getattr__"));
    Ref spec(PyUnicode_InternFromString("__spec__"));
    Ref initializing(PyUnicode_InternFromString("_initializing"));
    if (!fromlist || !strip || !split || !parens || !bar || !path || !getattr || !spec ||
        !initializing) {
        return -1;
    }
    g_path = path.release();
    g_getattr = getattr.release();
    g_spec = spec.release();
    g_initializing = initializing.release();
    g_fromlist = fromlist.release();
    g_strip = strip.release();
    g_split = split.release();
    g_parens = parens.release();
    // g_bar is assigned last because it is the flag tested at the top of this function.
    g_bar = bar.release();
    return 0;
}

bool is_paren(char c) { return c == '(' || c == ')'; }

// True when `f` is the interpreter's own builtins.__import__.
bool is_builtin_import(PyObject* f) {
    if (!PyCFunction_Check(f)) return false;
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    PyObject* self = PyCFunction_GET_SELF(f);
    // Only a C function named __import__ whose self is a module object gets past this test; the
    // module's name then has to be exactly builtins.
    if (!def || std::strcmp(def->ml_name, "__import__") != 0 || !self || !PyModule_Check(self)) {
        return false;
    }
    const char* name = PyModule_GetName(self);
    // A failure to read the name is cleared, so the check answers false instead of leaving an
    // error set.
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(name, "builtins") == 0;
}

// What __import__(path, None, None, ('',)) returns, taken straight from
// sys.modules where the import statement's machinery would return that very
// entry without running any code: a plain module (not a package, no module
// __getattr__) that has finished initialising. Empty, with no error set, when
// the full import has to decide.
Ref loaded_plain_module(PyObject* path) {
    // Every doubtful case returns an empty Ref, which makes classify fall back to calling the
    // import function itself.
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules || !PyDict_CheckExact(modules)) return Ref();
    // A miss, an entry that is not exactly a module, and a lookup error all end here; clearing is
    // harmless when nothing was set.
    PyObject* mod = PyDict_GetItemWithError(modules, path);
    if (!mod || !PyModule_CheckExact(mod)) {
        PyErr_Clear();
        return Ref();
    }
    // The reference keeps the module alive while its dict and spec are inspected.
    Ref keep = Ref::borrow(mod);
    PyObject* dict = PyModule_GetDict(mod);
    // A __path__ entry marks a package, and a module __getattr__ could answer attribute lookups in
    // its own way, so either one leaves the decision to the full import.
    if (!dict || PyDict_GetItemWithError(dict, g_path) || PyDict_GetItemWithError(dict, g_getattr)) {
        PyErr_Clear();
        return Ref();
    }
    PyObject* spec = PyDict_GetItemWithError(dict, g_spec);
    if (spec && spec != Py_None) {
        Ref hold = Ref::borrow(spec);
        // A spec without _initializing counts as finished. Any other lookup error, or a true flag,
        // means the module may still be loading.
        Ref initializing(PyObject_GetAttr(spec, g_initializing));
        if (!initializing) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                return Ref();
            }
            PyErr_Clear();
        } else if (PyObject_IsTrue(initializing.get()) != 0) {
            PyErr_Clear();
            return Ref();
        }
    } else if (PyErr_Occurred()) {
        PyErr_Clear();
        return Ref();
    }
    return keep;
}

}  // namespace

// Checks the table, then interns each routed argument's keyword, module path and candidate class
// names. A set names_[nargs-1] means an earlier init completed, so a repeated init only swaps the
// import function.
int Router::init(PyObject* import_func) {
    if (spec_.nargs < 1 || spec_.nargs > kMaxRoutedArgs || !import_func) {
        PyErr_SetString(PyExc_SystemError, "invalid routing table");
        return -1;
    }
    if (make_shared_constants() < 0) return -1;
    if (!names_[spec_.nargs - 1]) {
        for (int i = 0; i < spec_.nargs; ++i) {
            const RoutedArg& a = spec_.args[i];
            // Each slot is filled only while empty, so a retry after a partial failure keeps what
            // was already made.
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
                        // When one name fails, the names made so far are released together with
                        // the array, and names_[i] stays empty for a retry.
                        for (int j = 0; j < c; ++j) Py_DECREF(names[j]);
                        PyMem_Free(names);
                        return -1;
                    }
                }
                names_[i] = names;
            }
        }
    }
    // The increment comes before the swap, so passing the function already stored does not drop
    // its last reference.
    Py_INCREF(import_func);
    Py_XSETREF(import_, import_func);
    // Remembered so that classify uses the sys.modules shortcut only when the import is the
    // interpreter's own.
    builtin_import_ = is_builtin_import(import_func);
    return 0;
}

PyObject* Router::call(PyObject* args, PyObject* kwds) const {
    static const char* const kOwn[] = {"signatures", "args", "kwargs", "defaults"};
    PyObject* own[4];
    PyObject* result = nullptr;
    Ref keep;
    // The four own parameters are bound by name, and the first three are handed to select.
    if (bind_args(spec_.name, args, kwds, kOwn, 4, own, &keep) == 0) {
        result = select(own[0], own[1], own[2]);
    }
    // A failure from binding or from selection gains a traceback entry that names the routed
    // function.
    if (!result) add_traceback(spec_.tb_function, spec_.tb_line, spec_.tb_file);
    return result;
}

// Fills `chosen[i]` with the index of the first candidate class of which
// examined argument i is an instance, or -1.
int Router::classify(PyObject* args, PyObject* kwargs, int* chosen) const {
    for (int i = 0; i < spec_.nargs; ++i) {
        const RoutedArg& a = spec_.args[i];
        Ref value;
        // A positional argument at the recorded position wins over a keyword of the same name.
        if (PyTuple_GET_SIZE(args) > a.position) {
            value = Ref::borrow(PyTuple_GET_ITEM(args, a.position));
        } else if (kwargs != Py_None) {
            if (PyDict_Check(kwargs)) {
                value = Ref::borrow(PyDict_GetItemWithError(kwargs, keywords_[i]));
                if (!value && PyErr_Occurred()) return -1;
            } else {
                // A mapping that is not a dict is probed for membership first, so a missing
                // keyword leaves value empty instead of raising KeyError.
                const int has = PySequence_Contains(kwargs, keywords_[i]);
                if (has < 0) return -1;
                if (has) {
                    value.reset(PyObject_GetItem(kwargs, keywords_[i]));
                    if (!value) return -1;
                }
            }
        }
        // Found neither by position nor by keyword, the argument counts as too few given. For
        // example, expected 2 with one positional argument gives "Expected at least 2 arguments,
        // got 1".
        if (!value) {
            PyErr_Format(PyExc_TypeError, "Expected at least %d argument%s, got %zd",
                         spec_.expected, spec_.expected == 1 ? "" : "s",
                         PyTuple_GET_SIZE(args));
            return -1;
        }
        // The value stays -1 when no candidate matches; match_key then ignores this argument's
        // part of each key.
        chosen[i] = -1;
        for (int c = 0; c < a.ncandidates; ++c) {
            // The module is fetched again for every candidate, as the full
            // import would be; the shortcut gives the same object without
            // building and dropping the AttributeError of the __path__ test.
            Ref module = builtin_import_ ? loaded_plain_module(paths_[i]) : Ref();
            if (!module) {
                // The call is __import__(path, None, None, ('',)). Its non-empty fromlist makes it
                // return the named submodule itself rather than the top-level package.
                module.reset(PyObject_CallFunctionObjArgs(import_, paths_[i], Py_None, Py_None,
                                                          g_fromlist, nullptr));
                if (!module) return -1;
            }
            Ref cls(PyObject_GetAttr(module.get(), names_[i][c]));
            if (!cls) return -1;
            // The first candidate the value is an instance of wins, so candidate order decides
            // between a class and its subclass.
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
// 0 when not, -1 on failure. `want[i]` is the recognised name of argument i
// (nullptr when none) and `want_len[i]` its length.
int Router::match_key(PyObject* key, const int* chosen, const char* const* want,
                      const size_t* want_len) const {
    const int n = spec_.nargs;
    // Exact str keys are scanned in place with no substrings built; any other key takes the
    // generic strip and split path below.
    if (PyUnicode_CheckExact(key)) {
        const char* s = nullptr;
        Py_ssize_t len = 0;
        // Compact ASCII strings expose their characters directly. Otherwise the UTF-8 form is
        // requested, which fails for lone surrogates.
        if (PyUnicode_IS_COMPACT_ASCII(key)) {
            s = static_cast<const char*>(PyUnicode_DATA(key));
            len = PyUnicode_GET_LENGTH(key);
        } else {
            s = PyUnicode_AsUTF8AndSize(key, &len);
        }
        if (s) {
            // The parts are compared as they are found: most keys differ from
            // the recognised names within their first few characters. A class
            // name holds no "|", so a part equals it when the name is followed
            // by "|" or by the end of the key.
            const char* p = s;
            const char* end = s + len;
            while (p < end && is_paren(*p)) ++p;
            while (end > p && is_paren(end[-1])) --end;
            // Once the key runs out, any later argument with a recognised class makes the key
            // fail.
            bool more = true;  // part i exists
            bool compared = false;
            for (int i = 0; i < n; ++i) {
                if (!more) {
                    if (want[i]) return 0;
                    continue;
                }
                if (want[i]) {
                    const size_t size = want_len[i];
                    // A remaining key shorter than the name cannot match; this check also keeps
                    // the byte loop from reading past end.
                    if (static_cast<size_t>(end - p) < size) return 0;
                    for (size_t k = 0; k < size; ++k) {
                        if (p[k] != want[i][k]) return 0;
                    }
                    // Example: "(int|float)" is trimmed to "int|float". want[0]="int" matches and
                    // is followed by "|", so p moves to "float". want[1]="float" then ends exactly
                    // at end, and more becomes false.
                    const char* after = p + size;
                    if (after == end) {
                        more = false;
                    } else if (*after == '|') {
                        p = after + 1;
                    } else {
                        // A longer part, such as "int64" tested against "int", is rejected here.
                        return 0;
                    }
                    compared = true;
                } else {
                    // An argument with no recognised class skips its part, whatever that part
                    // holds.
                    const void* bar = std::memchr(p, '|', static_cast<size_t>(end - p));
                    if (bar) {
                        p = static_cast<const char*>(bar) + 1;
                    } else {
                        more = false;
                    }
                }
            }
            // At least one comparison is required, so when no argument was classified every key
            // answers 0 and select reports no match.
            return compared ? 1 : 0;
        }
        // Not encodable (lone surrogates): the general path below.
        PyErr_Clear();
    }
    // This does key.strip('()').split('|') through method calls, so keys that are not exact str
    // use their own methods.
    Ref stripped(PyObject_CallMethodObjArgs(key, g_strip, g_parens, nullptr));
    if (!stripped) return -1;
    Ref parts(PyObject_CallMethodObjArgs(stripped.get(), g_split, g_bar, nullptr));
    if (!parts) return -1;
    const Py_ssize_t nparts = PyObject_Length(parts.get());
    if (nparts < 0) return -1;
    bool compared = false;
    for (int i = 0; i < n; ++i) {
        if (chosen[i] < 0) continue;
        // Fewer parts than this argument's index leaves nothing to compare, which counts as a
        // mismatch.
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
    // import_ is set only at the end of a successful init.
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
    // A null kwargs becomes None, and so does an empty one, so classify looks up keywords only in
    // a non-empty mapping.
    Ref kw = Ref::borrow(kwargs ? kwargs : Py_None);
    if (kw.get() != Py_None) {
        const int nonempty = PyObject_IsTrue(kw.get());
        if (nonempty < 0) return nullptr;
        if (!nonempty) kw = Ref::borrow(Py_None);
    }
    // Fixed arrays are enough because init rejects nargs above kMaxRoutedArgs.
    int chosen[kMaxRoutedArgs];
    if (classify(args, kw.get(), chosen) < 0) return nullptr;
    const char* want[kMaxRoutedArgs];
    size_t want_len[kMaxRoutedArgs];
    for (int i = 0; i < spec_.nargs; ++i) {
        // Each argument's expected class name is kept as C text with its length, so match_key does
        // no strlen for each key.
        want[i] = chosen[i] < 0 ? nullptr : spec_.args[i].candidates[chosen[i]];
        want_len[i] = want[i] ? std::strlen(want[i]) : 0;
    }

    const Py_ssize_t size = PyDict_Size(signatures);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    Ref found;
    int matches = 0;
    for (;;) {
        // The size is checked on every step because match_key can run Python code, such as key
        // methods and comparisons, that mutates the dict.
        if (PyDict_Size(signatures) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return nullptr;
        }
        if (!PyDict_Next(signatures, &pos, &k, &v)) break;
        // Key and value are held in Refs so they survive a mutation during match_key.
        Ref key = Ref::borrow(k);
        Ref value = Ref::borrow(v);
        const int m = match_key(key.get(), chosen, want, want_len);
        if (m < 0) return nullptr;
        // Only the first match is kept, but counting goes on so that a second match is reported as
        // ambiguous.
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
