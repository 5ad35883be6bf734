// Scalar math of the delay-law constructors.
#pragma once

#include <cmath>

namespace sorvek {

// Sine and cosine of one angle from a single combined call.
inline void sincos_f32(float angle, float* s, float* c) {
    ::sincosf(angle, s, c);
}

}  // namespace sorvek
