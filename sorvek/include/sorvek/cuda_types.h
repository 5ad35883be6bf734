// Vector and stream types shared with CUDA code. Taken from the CUDA toolkit's
// headers whenever they are on the include path (Thrust may include them too),
// otherwise declared here with the same layout.
#pragma once

#if __has_include(<vector_types.h>) && __has_include(<driver_types.h>)
#include <vector_types.h>
#include <driver_types.h>
#else
struct alignas(8) float2 {
    float x, y;
};
struct float3 {
    float x, y, z;
};
struct CUstream_st;
#endif

static_assert(sizeof(float2) == 8 && alignof(float2) == 8, "float2 layout");
static_assert(sizeof(float3) == 12 && alignof(float3) == 4, "float3 layout");
