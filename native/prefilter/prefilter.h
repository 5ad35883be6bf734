// The prefilter module: four routed functions of seven combinations each,
// one per interpolation scheme. This header holds what the start-up and the
// combinations share: names, source lines, element types, process state.
#pragma once

#include <Python.h>
#include <thrust/complex.h>

#include <complex>
#include <type_traits>

#include "kavri/runtime/buffer.h"
#include "sorvek/interpolation/interp_common.h"

namespace prefilter {

#define PREFILTER_PATH "kavri.core.natx.imaging.interpolator.prefilter"

constexpr const char* kModulePath = PREFILTER_PATH;
constexpr const char* kSource = "kavri/core/natx/imaging/interpolator/prefilter";
constexpr const char* kInterpolatorPath = "kavri.core.natx.imaging.interpolator.interpolator";

constexpr int kSchemes = sorvek::kNbInterpSchemes;
constexpr int kFunctions = 4;
constexpr const char* kSchemeNames[kSchemes] = {"_Nearest",  "_Linear",   "_Keys",  "_Bspline3",
                                                "_Bspline4", "_Bspline5", "_Omoms3"};

enum class Side { kHost, kDevice };

// The four routed functions, in the order of the start-up and of `__capi__`.
// Source lines: `entry` for argument failures, failed bodies and routing;
// host bodies fail at `boundary` (view check, counts, boundary code, compute
// library), `first_element + 4 * scheme` and `result`; device bodies at
// `channels`, `samples`, `address` and `boundary` (also the compute library).
struct FunctionInfo {
    const char* name;
    const char* qualified;  // function name of the bodies' traceback entries
    const char* doc;
    Side side;
    bool iq;
    int entry;
    int boundary;
    int first_element;
    int result;
    int channels;
    int samples;
    int address;
};

#define PREFILTER_FUNCTION(name) \
    name, PREFILTER_PATH "." name, name "(signatures, args, kwargs, defaults)"

constexpr FunctionInfo kFunctionInfo[kFunctions] = {
    {PREFILTER_FUNCTION("call_prefilter_host"), Side::kHost, false, 15, 20, 24, 53, 0, 0, 0},
    {PREFILTER_FUNCTION("call_prefilter_iq_host"), Side::kHost, true, 57, 62, 66, 95, 0, 0, 0},
    {PREFILTER_FUNCTION("call_prefilter_device"), Side::kDevice, false, 101, 109, 0, 0, 104, 105,
     107},
    {PREFILTER_FUNCTION("call_prefilter_iq_device"), Side::kDevice, true, 146, 154, 0, 0, 149, 150,
     152},
};

#undef PREFILTER_FUNCTION

// Element type handed to the compute library: float, or the complex type of
// the host (std::complex) or of the device (thrust::complex).
template <int F>
using ElementOf = std::conditional_t<
    !kFunctionInfo[F].iq, float,
    std::conditional_t<kFunctionInfo[F].side == Side::kHost, std::complex<float>,
                       thrust::complex<float>>>;

// The bodies' calling forms, as published in `__capi__`.
using HostBody = PyObject* (*)(kavri::BufferView raw_data, PyObject* boundary,
                               PyObject* interpolator, int override_flag);
using DeviceBody = PyObject* (*)(PyObject* raw_data, PyObject* boundary, PyObject* interpolator,
                                 int override_flag);

// ------------------------------------------------------------- process state

// Typed views and view objects of this module.
extern kavri::BufferTypes g_buffers;

// The interpolator classes imported at start-up, in scheme order.
extern PyTypeObject* g_interp_classes[kSchemes];

// The module's dictionary, where host bodies look `np` up.
extern PyObject* g_module_dict;

// NumPy, imported at start-up: the device bodies take element sizes from it,
// whatever the module's `np` holds by then.
extern PyObject* g_numpy;

// "UTF-8", the argument of the boundary's `encode`.
extern PyObject* g_utf8;

// Combination names ("call_prefilter_host_3") and the function names of the
// entries' traceback entries, [function][scheme].
extern char g_combo_names[kFunctions][kSchemes][32];
extern char g_entry_functions[kFunctions][kSchemes][96];

// Method definitions of the combinations (their C functions are the entries)
// and the bodies' addresses, [function][scheme].
extern PyMethodDef g_combo_defs[kFunctions][kSchemes];
extern void* g_bodies[kFunctions][kSchemes];

// Fills g_combo_defs and g_bodies of one routed function.
template <int F>
void fill_function();

extern template void fill_function<0>();
extern template void fill_function<1>();
extern template void fill_function<2>();
extern template void fill_function<3>();

}  // namespace prefilter
