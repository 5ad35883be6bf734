// The axes of the combinations: three delay laws, seven interpolation schemes
// and seven windows, with the value types, class names and module paths that
// follow from each order. A combination is (side, routed method, D, I, W).
#pragma once

#include <thrust/complex.h>

#include <complex>
#include <cstdio>
#include <iterator>
#include <tuple>
#include <type_traits>

#include "sorvek/delay_law/delay_law.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

namespace beamsum {

// Delay laws and windows in the order that numbers them; schemes are numbered
// as sorvek::InterpScheme.
using DelayLawTypes = std::tuple<sorvek::PlaneWave2D, sorvek::PlaneWave3D, sorvek::DivergingWave>;
using WindowTypes = std::tuple<sorvek::Boxcar, sorvek::Hanning, sorvek::Hamming,
                               sorvek::IdentityWindow, sorvek::Selfridge2D, sorvek::Selfridge3D,
                               sorvek::Tukey>;

// With 3 delay laws and 7 schemes and windows (the name arrays and their static asserts tie the
// counts together), `kCombos` is 3 × 7 × 7 = 147. `kSlots` is 294: one block for RF and one for
// IQ.
constexpr int kDelayLaws = std::tuple_size<DelayLawTypes>::value;
constexpr int kSchemes = sorvek::kNbInterpSchemes;
constexpr int kWindows = std::tuple_size<WindowTypes>::value;
constexpr int kCombos = kDelayLaws * kSchemes * kWindows;  // per routed method
constexpr int kSlots = 2 * kCombos;                         // per beamformer class

constexpr const char* kModulePath = "kavri.core.natx.imaging.das.beamsum";
constexpr const char* kSource = "kavri/core/natx/imaging/das/beamsum";
constexpr const char* kDelaysPath = "kavri.core.natx.imaging.functors.delays";
constexpr const char* kInterpolatorPath = "kavri.core.natx.imaging.interpolator.interpolator";
constexpr const char* kWindowsPath = "kavri.core.natx.imaging.functors.windows";

// These names are indexed in the same order as the type tuples and scheme numbers. The asserts
// below fail the build if a count drifts.
constexpr const char* kDelayLawNames[] = {"_PlaneWave2D", "_PlaneWave3D", "_DivergingWave2D"};
constexpr const char* kSchemeNames[] = {"_Nearest",  "_Linear",   "_Keys",  "_Bspline3",
                                        "_Bspline4", "_Bspline5", "_Omoms3"};
constexpr const char* kWindowNames[] = {"_Boxcar",         "_Hanning",     "_Hamming",
                                        "_IdentityWindow", "_Selfridge2D", "_Selfridge3D",
                                        "_Tukey"};
static_assert(std::size(kDelayLawNames) == kDelayLaws, "a class name per delay law");
static_assert(std::size(kSchemeNames) == kSchemes, "a class name per scheme");
static_assert(std::size(kWindowNames) == kWindows, "a class name per window");

// Row-major numbering, from 0 to 146. For example, d=1, i=2, w=3 gives (1·7+2)·7+3 = 66.
constexpr int combo_index(int d, int i, int w) { return (d * kSchemes + i) * kWindows + w; }

enum class Side { kHost, kDevice };
enum class Data { kRF, kIQ };

// The static assert keeps this index tied to `IdentityWindow`'s position in `WindowTypes`.
constexpr int kIdentityWindow = 3;
static_assert(std::is_same<std::tuple_element_t<kIdentityWindow, WindowTypes>,
                           sorvek::IdentityWindow>::value,
              "kIdentityWindow numbers IdentityWindow");

// RF data is `float` on both sides. IQ data is complex: `std::complex` on the host and
// `thrust::complex` on the device.
template <Side S, Data K> struct ElementOf;
template <> struct ElementOf<Side::kHost, Data::kRF> { using type = float; };
template <> struct ElementOf<Side::kHost, Data::kIQ> { using type = std::complex<float>; };
template <> struct ElementOf<Side::kDevice, Data::kRF> { using type = float; };
template <> struct ElementOf<Side::kDevice, Data::kIQ> { using type = thrust::complex<float>; };

// Everything that one combination fixes.
template <Side S, Data K, int D, int I, int W>
struct Combo {
    static constexpr Side side = S;
    static constexpr Data data = K;
    static constexpr int delay_law = D;
    static constexpr int scheme = I;
    static constexpr int window = W;
    static constexpr int index = combo_index(D, I, W);
    // RF combinations fill slots 0–146 and IQ combinations are offset by `kCombos`. So IQ index 66
    // lands in slot 213.
    static constexpr int slot = (K == Data::kRF ? 0 : kCombos) + index;
    // With the identity window, `window` may be None and its value is never read.
    static constexpr bool identity_window = W == kIdentityWindow;
    using Element = typename ElementOf<S, K>::type;
    using DelayLaw = std::tuple_element_t<D, DelayLawTypes>;
    using Interp = sorvek::InterpFunctor<static_cast<sorvek::InterpScheme>(I)>;
    using Window = std::tuple_element_t<W, WindowTypes>;
};

}  // namespace beamsum
