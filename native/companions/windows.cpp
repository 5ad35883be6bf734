// The windows module: one class per receive apodization window, each object
// holding the sorvek window value of that name.
#include <Python.h>

#include <tuple>

#include "companion.h"
#include "sorvek/window/window_functor.h"

namespace {

using kavri::companions::ClassInfo;
using kavri::companions::CompanionClass;

// The path is a macro so that each class's qualified name can be built by literal concatenation,
// as in WINDOWS_PATH "._Boxcar".
#define WINDOWS_PATH "kavri.core.natx.imaging.functors.windows"
constexpr const char* kSource = "kavri/core/natx/imaging/functors/windows";

// Each name array must have as many entries as the tuple of the classes that use it: this one is
// shared by Boxcar, Hanning and Hamming, all with std::tuple<float>.
constexpr const char* kFNumber[] = {"f_number"};
// Two names for std::tuple<float, float>; wavelength comes first, as in the docstring signature.
constexpr const char* kSelfridge2D[] = {"wavelength", "el_width"};
// Three names for std::tuple<float, float, float>, in the order wavelength, x width, y width.
constexpr const char* kSelfridge3D[] = {"wavelength", "el_width_x", "el_width_y"};
// Tukey takes alpha before f_number, so the two floats of its tuple follow this order.
constexpr const char* kTukey[] = {"alpha", "f_number"};

// APERTURE_DOC is shared by the four f_number windows; for example, at z = 0.02 with f_number 2
// the half-width is 0.02 / (2 * 2) = 0.005.
#define APERTURE_DOC                                                                             \
    "The aperture around an image point at depth z has the half-width z / (2 * f_number);\n"    \
    "elements outside it, and image points above the array (z < 0), weigh 0.\n\n"

// F_NUMBER_DOC follows the aperture text, and in the Tukey docstring it follows the alpha line.
#define F_NUMBER_DOC                                                                             \
    "f_number: F-number of the receive aperture (dimensionless); 0 opens the whole array.\n"

// FLOATS_NOTE ends every docstring except that of _IdentityWindow, which has no parameters and a
// nullptr name list.
#define FLOATS_NOTE "\nValues are stored as 32-bit floats, NaN and infinities included."

// Both Selfridge docstrings start their description with this text and then list their own
// parameters and the derived factors.
#define SELFRIDGE_DOC                                                                            \
    "Weighs each element by its directivity: the product, over the element's width(s),\n"       \
    "of sinc(pi * width / wavelength * sin(angle)), times cos(angle), the angle being\n"        \
    "taken between the element's normal (+z) and the direction to the image point;\n"           \
    "0 behind the array.\n\n"

// In window order.
constexpr ClassInfo kClasses[] = {
    {"_Boxcar", WINDOWS_PATH "._Boxcar",
     "_Boxcar(f_number)\n--\n\nBoxcar receive aperture: every element inside the aperture "
     "weighs 1.\n\n" APERTURE_DOC F_NUMBER_DOC FLOATS_NOTE,
     kFNumber, kSource, 4},
    {"_Hanning", WINDOWS_PATH "._Hanning",
     "_Hanning(f_number)\n--\n\nHanning receive aperture: a raised cosine from 1 at the centre "
     "to 0 at the\nedges of the aperture.\n\n" APERTURE_DOC F_NUMBER_DOC FLOATS_NOTE,
     kFNumber, kSource, 10},
    {"_Hamming", WINDOWS_PATH "._Hamming",
     "_Hamming(f_number)\n--\n\nHamming receive aperture: a raised cosine from 1 at the centre "
     "to 0.08 at the\nedges of the aperture.\n\n" APERTURE_DOC F_NUMBER_DOC FLOATS_NOTE,
     kFNumber, kSource, 16},
    {"_IdentityWindow", WINDOWS_PATH "._IdentityWindow",
     "_IdentityWindow()\n--\n\nNo apodization: every element weighs 1 for every image point.",
     nullptr, kSource, 22},
    {"_Selfridge2D", WINDOWS_PATH "._Selfridge2D",
     "_Selfridge2D(wavelength, el_width)\n--\n\nElement directivity of a linear array, in the "
     "x-z plane.\n\n" SELFRIDGE_DOC
     "wavelength: acoustic wavelength, in metres.\n"
     "el_width: width of an element along x, in metres.\n\n"
     "The value also holds el_width_y = 0 and factor = pi * el_width / wavelength." FLOATS_NOTE,
     kSelfridge2D, kSource, 28},
    {"_Selfridge3D", WINDOWS_PATH "._Selfridge3D",
     "_Selfridge3D(wavelength, el_width_x, el_width_y)\n--\n\nElement directivity of a matrix "
     "array.\n\n" SELFRIDGE_DOC
     "wavelength: acoustic wavelength, in metres.\n"
     "el_width_x: width of an element along x, in metres.\n"
     "el_width_y: width of an element along y, in metres.\n\n"
     "The value also holds factor_x = pi * el_width_x / wavelength and\n"
     "factor_y = pi * el_width_y / wavelength." FLOATS_NOTE,
     kSelfridge3D, kSource, 34},
    {"_Tukey", WINDOWS_PATH "._Tukey",
     "_Tukey(alpha, f_number)\n--\n\nTukey receive aperture: flat over the inner 1 - alpha of "
     "the aperture, a\ncosine taper to 0 over the rest (alpha 0 is the boxcar, 1 the Hanning "
     "window).\n\n" APERTURE_DOC
     "alpha: tapered fraction of the aperture, from 0 to 1 (dimensionless).\n" F_NUMBER_DOC
         FLOATS_NOTE,
     kTukey, kSource, 40},
};

// Info<K> gives table entry K at compile time; the indices in the aliases below must follow the
// table order, since nothing checks that Info<4> really describes Selfridge2D.
template <int K>
struct Info {
    static constexpr const ClassInfo& value = kClasses[K];
};

using Boxcar = CompanionClass<sorvek::Boxcar, std::tuple<float>, Info<0>>;
using Hanning = CompanionClass<sorvek::Hanning, std::tuple<float>, Info<1>>;
using Hamming = CompanionClass<sorvek::Hamming, std::tuple<float>, Info<2>>;
using IdentityWindow = CompanionClass<sorvek::IdentityWindow, std::tuple<>, Info<3>>;
using Selfridge2D = CompanionClass<sorvek::Selfridge2D, std::tuple<float, float>, Info<4>>;
using Selfridge3D = CompanionClass<sorvek::Selfridge3D, std::tuple<float, float, float>, Info<5>>;
using Tukey = CompanionClass<sorvek::Tukey, std::tuple<float, float>, Info<6>>;

// The module's short name, dotted path and source string are grouped as static members so that
// CompanionModule can take them as one type parameter.
struct ModuleNames {
    static constexpr const char* name = "windows";
    static constexpr const char* path = WINDOWS_PATH;
    static constexpr const char* source = kSource;
};

using Module = kavri::companions::CompanionModule<ModuleNames, Boxcar, Hanning, Hamming,
                                                  IdentityWindow, Selfridge2D, Selfridge3D, Tukey>;

}  // namespace

// PyModuleDef_Init only hands back the definition; the classes are created later by the
// interpreter through that definition, in the order of the CompanionModule parameters.
KAVRI_MODINIT(windows) { return PyModuleDef_Init(&Module::def); }
