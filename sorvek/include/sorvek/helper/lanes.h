// Arithmetic written once for one float or for a vector of lanes.
//
// The formulas of the delay laws, windows and interpolation kernels are
// templates over their number type V. With V = float they are the values'
// own operator(); the engines instantiate them with SIMD vector types that
// provide the same operators and the functions below under the same names
// (found by argument-dependent lookup). Comparisons give a mask (bool for
// float) combined with & and |; vselect picks per lane. Every operation is one
// binary32 operation in the grouping written, so both give the same bits.
#pragma once

#include <cmath>

#include "sorvek/cuda_types.h"

namespace sorvek {

template <class V>
struct Point3 {
    V x, y, z;
};

inline Point3<float> point3(float3 p) { return Point3<float>{p.x, p.y, p.z}; }

inline float vsqrt(float x) { return std::sqrt(x); }
inline float vabs(float x) { return std::fabs(x); }
// a if a > b, else b (so b when either is NaN), as the x86 max instructions.
inline float vmax(float a, float b) { return a > b ? a : b; }
inline float vselect(bool m, float a, float b) { return m ? a : b; }
// Truncation toward zero of a value within the range of int.
inline int vtrunc(float x) { return static_cast<int>(x); }
inline float vfloat(int i) { return static_cast<float>(i); }
inline bool vodd(int i) { return (i & 1) != 0; }

// |a - b|, summed as (x + y) + z.
template <class V>
inline V distance(const Point3<V>& a, const Point3<V>& b) {
    const V dx = a.x - b.x;
    const V dy = a.y - b.y;
    const V dz = a.z - b.z;
    return vsqrt((dx * dx + dy * dy) + dz * dz);
}

}  // namespace sorvek
