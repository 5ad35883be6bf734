// The axes of the combinations: three delay laws, seven interpolation schemes
// and seven windows, with the value types, class names and module paths that
// follow from each order. A combination is (side, routed method, D, I, W).
#pragma once

#include <thrust/complex.h>

#include <complex>
#include <cstdio>

#include "sorvek/delay_law/delay_law.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

namespace beamsum {

constexpr int kDelayLaws = 3;
constexpr int kSchemes = 7;
constexpr int kWindows = 7;
constexpr int kCombos = kDelayLaws * kSchemes * kWindows;  // per routed method
constexpr int kSlots = 2 * kCombos;                         // per beamformer class

constexpr const char* kModulePath = "kavri.core.natx.imaging.das.beamsum";
constexpr const char* kSource = "kavri/core/natx/imaging/das/beamsum";
constexpr const char* kDelaysPath = "kavri.core.natx.imaging.functors.delays";
constexpr const char* kInterpolatorPath = "kavri.core.natx.imaging.interpolator.interpolator";
constexpr const char* kWindowsPath = "kavri.core.natx.imaging.functors.windows";

constexpr const char* kDelayLawNames[kDelayLaws] = {"_PlaneWave2D", "_PlaneWave3D",
                                                    "_DivergingWave2D"};
constexpr const char* kSchemeNames[kSchemes] = {"_Nearest",  "_Linear",   "_Keys",  "_Bspline3",
                                                "_Bspline4", "_Bspline5", "_Omoms3"};
constexpr const char* kWindowNames[kWindows] = {"_Boxcar",      "_Hanning",     "_Hamming",
                                                "_IdentityWindow", "_Selfridge2D", "_Selfridge3D",
                                                "_Tukey"};

constexpr int combo_index(int d, int i, int w) { return 49 * d + 7 * i + w; }

enum class Side { kHost, kDevice };
enum class Data { kRF, kIQ };

template <int D> struct DelayLawOf;
template <> struct DelayLawOf<0> { using type = sorvek::PlaneWave2D; };
template <> struct DelayLawOf<1> { using type = sorvek::PlaneWave3D; };
template <> struct DelayLawOf<2> { using type = sorvek::DivergingWave; };

template <int W> struct WindowOf;
template <> struct WindowOf<0> { using type = sorvek::Boxcar; };
template <> struct WindowOf<1> { using type = sorvek::Hanning; };
template <> struct WindowOf<2> { using type = sorvek::Hamming; };
template <> struct WindowOf<3> { using type = sorvek::IdentityWindow; };
template <> struct WindowOf<4> { using type = sorvek::Selfridge2D; };
template <> struct WindowOf<5> { using type = sorvek::Selfridge3D; };
template <> struct WindowOf<6> { using type = sorvek::Tukey; };

constexpr int kIdentityWindow = 3;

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
    static constexpr int slot = (K == Data::kRF ? 0 : kCombos) + index;
    static constexpr bool identity_window = W == kIdentityWindow;
    using Element = typename ElementOf<S, K>::type;
    using DelayLaw = typename DelayLawOf<D>::type;
    using Interp = sorvek::InterpFunctor<static_cast<sorvek::InterpScheme>(I)>;
    using Window = typename WindowOf<W>::type;
};

}  // namespace beamsum
