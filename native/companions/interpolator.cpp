// The interpolator module: one class per interpolation scheme, each object
// holding the sorvek::InterpFunctor of its scheme.
#include <Python.h>

#include <cstdint>
#include <tuple>
#include <utility>

#include "companion.h"
#include "sorvek/interpolation/interpolation.h"

namespace {

using kavri::companions::ClassInfo;

// The path is a macro rather than a constant so that string-literal concatenation can build each
// class's qualified name, as in INTERP_PATH "._Nearest".
#define INTERP_PATH "kavri.core.natx.imaging.interpolator.interpolator"
constexpr const char* kSource = "kavri/core/natx/imaging/interpolator/interpolator";

// Every class shares these constructor names, and they line up one-for-one with the element types
// of the tuple in InterpClass: first, last and fs as float, nb_samples as std::uint64_t.
constexpr const char* kParams[] = {"first", "last", "nb_samples", "fs"};

// The first line of each docstring is "name(first, last, nb_samples, fs)" followed by "--" and a
// blank line, which is the form CPython reads as the class's text signature; the remaining text is
// the user-visible description.
#define INTERP_DOC(name, what)                                                                   \
    name "(first, last, nb_samples, fs)\n--\n\n" what                                            \
         "\n\n"                                                                                  \
         "Describes the samples of every channel: sample k of a channel is taken at the\n"      \
         "time first + k / fs.\n\n"                                                              \
         "first: time of the first sample, in seconds.\n"                                        \
         "last: time of the last sample, in seconds (kept in the value; the interpolation\n"     \
         "    does not use it).\n"                                                               \
         "nb_samples: number of samples per channel, an integer from 0 to 2**64 - 1; at\n"      \
         "    most that many samples of a channel are read (a float is truncated).\n"           \
         "fs: sampling frequency, in hertz.\n\n"                                                 \
         "first, last and fs are stored as 32-bit floats, NaN and infinities included."

// Only the four spline-based schemes get this note appended; it works by plain literal
// concatenation after their one-line description.
#define SPLINE_NOTE "\nThe channel data must hold spline coefficients: prefilter them first."

// In scheme order.
constexpr ClassInfo kClasses[] = {
    {"_Nearest", INTERP_PATH "._Nearest",
     INTERP_DOC("_Nearest", "Nearest-neighbour interpolation of channel data."), kParams, kSource,
     4},
    {"_Linear", INTERP_PATH "._Linear",
     INTERP_DOC("_Linear", "Linear interpolation of channel data."), kParams, kSource, 10},
    {"_Keys", INTERP_PATH "._Keys",
     INTERP_DOC("_Keys", "Keys cubic convolution (a = -0.5) of channel data."), kParams, kSource,
     16},
    {"_Bspline3", INTERP_PATH "._Bspline3",
     INTERP_DOC("_Bspline3", "Cubic B-spline interpolation of channel data." SPLINE_NOTE),
     kParams, kSource, 22},
    {"_Bspline4", INTERP_PATH "._Bspline4",
     INTERP_DOC("_Bspline4", "Quartic B-spline interpolation of channel data." SPLINE_NOTE),
     kParams, kSource, 28},
    {"_Bspline5", INTERP_PATH "._Bspline5",
     INTERP_DOC("_Bspline5", "Quintic B-spline interpolation of channel data." SPLINE_NOTE),
     kParams, kSource, 34},
    {"_Omoms3", INTERP_PATH "._Omoms3",
     INTERP_DOC("_Omoms3", "Cubic OMOMS interpolation of channel data." SPLINE_NOTE), kParams,
     kSource, 40},
};
// The table is indexed by the scheme number, so its length must equal the library's scheme count
// and its order must follow the scheme enumeration; only the length is checked here.
static_assert(sizeof(kClasses) / sizeof(kClasses[0]) == sorvek::kNbInterpSchemes,
              "one class per scheme");

// Info<S> exposes table entry S as a compile-time reference, which is the form CompanionClass
// takes for its class name, docstring and parameter names.
template <int S>
struct Info {
    static constexpr const ClassInfo& value = kClasses[S];
};

// Entry S of kClasses and the functor of scheme S meet only through this cast, so reordering
// either the table or the enumeration silently pairs a docstring with the wrong scheme.
template <int S>
using InterpClass =
    kavri::companions::CompanionClass<sorvek::InterpFunctor<static_cast<sorvek::InterpScheme>(S)>,
                                      std::tuple<float, float, std::uint64_t, float>, Info<S>>;

// The module's short name, dotted path and source string are static members because
// CompanionModule takes them as a type parameter rather than as values.
struct ModuleNames {
    static constexpr const char* name = "interpolator";
    static constexpr const char* path = INTERP_PATH;
    static constexpr const char* source = kSource;
};

// Only the specialisation on std::integer_sequence<int, ...> below is defined, so ModuleOf can be
// used with nothing else.
template <class Schemes>
struct ModuleOf;
// With seven schemes, S... expands to 0 through 6, giving CompanionModule<ModuleNames,
// InterpClass<0>, ..., InterpClass<6>>, one class per scheme in table order.
template <int... S>
struct ModuleOf<std::integer_sequence<int, S...>> {
    using type = kavri::companions::CompanionModule<ModuleNames, InterpClass<S>...>;
};
using Module = ModuleOf<std::make_integer_sequence<int, sorvek::kNbInterpSchemes>>::type;

}  // namespace

// PyModuleDef_Init only returns the definition; the module object is created and filled later by
// the interpreter through that definition (multi-phase initialisation).
KAVRI_MODINIT(interpolator) { return PyModuleDef_Init(&Module::def); }
