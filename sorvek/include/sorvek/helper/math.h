// Single-precision vector helpers. Every operation is one binary32 operation
// in the grouping written; this code must be built without contraction into
// fused multiply-adds and without fast-math.
#pragma once

#include <cmath>

#include "sorvek/cuda_types.h"

namespace sorvek {

inline float3 operator-(float3 a, float3 b) {
    return float3{a.x - b.x, a.y - b.y, a.z - b.z};
}

inline float dot(float3 a, float3 b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

inline float length(float3 v) {
    return std::sqrt(dot(v, v));
}

// Sine and cosine of one angle from a single combined call.
inline void sincos_f32(float angle, float* s, float* c) {
    ::sincosf(angle, s, c);
}

}  // namespace sorvek
