// Interpolation schemes of the engines and prefilters.
#pragma once

namespace sorvek {

// Numbered from 0 without gaps; a new scheme comes last (kNbInterpSchemes).
enum InterpScheme : int {
    NEAREST = 0,
    LINEAR = 1,
    KEYS = 2,       // Keys cubic convolution, a = -0.5
    BSPLINE_3 = 3,  // cubic B-spline
    BSPLINE_4 = 4,  // quartic B-spline
    BSPLINE_5 = 5,  // quintic B-spline
    OMOMS_3 = 6,    // cubic OMOMS
};

constexpr int kNbInterpSchemes = OMOMS_3 + 1;

// Spline schemes interpolate coefficients, not samples: their data must be
// prefiltered (prefilterChannelHost / prefilterChannelDevice) first.
constexpr bool needsPrefilter(InterpScheme s) {
    return s == BSPLINE_3 || s == BSPLINE_4 || s == BSPLINE_5 || s == OMOMS_3;
}

}  // namespace sorvek
