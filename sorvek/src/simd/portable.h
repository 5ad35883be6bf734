// 4 lanes of plain floats, for processors without the x86 vector units: the
// loops are left to the compiler's own vectoriser. Everything here has
// internal linkage.
#pragma once

#include <cmath>
#include <cstdint>

namespace sorvek {
namespace simd_portable {
namespace {

// This is the lane count that Backend::kLanes reports.
constexpr int kWidth = 4;

// Masks are plain bools rather than bit patterns, and every operation loops over the four lanes.
struct M {
    bool b[kWidth];
    friend M operator&(M a, M c) {
        M r;
        for (int l = 0; l < kWidth; ++l) r.b[l] = a.b[l] && c.b[l];
        return r;
    }
    friend M operator|(M a, M c) {
        M r;
        for (int l = 0; l < kWidth; ++l) r.b[l] = a.b[l] || c.b[l];
        return r;
    }
};

template <class T, class Op>
inline M compare(const T& a, const T& c, Op op) {
    M r;
    for (int l = 0; l < kWidth; ++l) r.b[l] = op(a.v[l], c.v[l]);
    return r;
}

struct I {
    std::int32_t v[kWidth];
    I() = default;
    I(int x) {
        for (auto& e : v) e = x;
    }
    friend I operator+(I a, I c) {
        for (int l = 0; l < kWidth; ++l) a.v[l] += c.v[l];
        return a;
    }
    friend I operator-(I a, I c) {
        for (int l = 0; l < kWidth; ++l) a.v[l] -= c.v[l];
        return a;
    }
    friend M operator<(I a, I c) { return compare(a, c, [](int x, int y) { return x < y; }); }
    friend M operator>(I a, I c) { return compare(a, c, [](int x, int y) { return x > y; }); }
};

struct F {
    float v[kWidth];
    F() = default;
    F(float x) {
        for (auto& e : v) e = x;
    }
    // a arrives by copy, so overwriting its lanes leaves the caller's value untouched.
    template <class Op>
    static F map(F a, F c, Op op) {
        for (int l = 0; l < kWidth; ++l) a.v[l] = op(a.v[l], c.v[l]);
        return a;
    }
    friend F operator+(F a, F c) { return map(a, c, [](float x, float y) { return x + y; }); }
    friend F operator-(F a, F c) { return map(a, c, [](float x, float y) { return x - y; }); }
    friend F operator*(F a, F c) { return map(a, c, [](float x, float y) { return x * y; }); }
    friend F operator/(F a, F c) { return map(a, c, [](float x, float y) { return x / y; }); }
    // Plain negation flips the sign of zeros and NaNs as well, like the x86 xor.
    friend F operator-(F a) {
        for (auto& e : a.v) e = -e;
        return a;
    }
    // A NaN makes these comparisons false, except != which is true. This matches the ordered and
    // unordered predicates the x86 versions use.
    friend M operator<(F a, F c) { return compare(a, c, [](float x, float y) { return x < y; }); }
    friend M operator<=(F a, F c) { return compare(a, c, [](float x, float y) { return x <= y; }); }
    friend M operator>(F a, F c) { return compare(a, c, [](float x, float y) { return x > y; }); }
    friend M operator>=(F a, F c) { return compare(a, c, [](float x, float y) { return x >= y; }); }
    friend M operator==(F a, F c) { return compare(a, c, [](float x, float y) { return x == y; }); }
    friend M operator!=(F a, F c) { return compare(a, c, [](float x, float y) { return x != y; }); }
};

inline F vsqrt(F a) {
    for (auto& e : a.v) e = std::sqrt(e);
    return a;
}
inline F vabs(F a) {
    for (auto& e : a.v) e = std::fabs(e);
    return a;
}
inline F vmax(F a, F b) {
    // Returns b whenever a is not greater, including when either lane is NaN or the two are equal.
    // The x86 max instructions choose the same way.
    for (int l = 0; l < kWidth; ++l) a.v[l] = a.v[l] > b.v[l] ? a.v[l] : b.v[l];
    return a;
}
inline F vselect(M m, F a, F b) {
    for (int l = 0; l < kWidth; ++l) a.v[l] = m.b[l] ? a.v[l] : b.v[l];
    return a;
}
inline I vselect(M m, I a, I b) {
    for (int l = 0; l < kWidth; ++l) a.v[l] = m.b[l] ? a.v[l] : b.v[l];
    return a;
}
// Lanes out of the range of int32 give INT32_MIN, as the x86 conversions do.
inline I vtrunc(F a) {
    I r;
    for (int l = 0; l < kWidth; ++l)
        r.v[l] = a.v[l] > -2147483648.0f && a.v[l] < 2147483648.0f
                     ? static_cast<std::int32_t>(a.v[l])
                     : INT32_MIN;
    return r;
}
inline F vfloat(I a) {
    F r;
    for (int l = 0; l < kWidth; ++l) r.v[l] = static_cast<float>(a.v[l]);
    return r;
}
inline M vodd(I a) {
    M r;
    // In two's complement & 1 sees negative odd numbers too, so -3 gives true.
    for (int l = 0; l < kWidth; ++l) r.b[l] = (a.v[l] & 1) != 0;
    return r;
}
inline I vabs(I a) {
    for (auto& e : a.v) e = e < 0 ? -e : e;
    return a;
}

struct Backend {
    using F = simd_portable::F;
    using I = simd_portable::I;
    using M = simd_portable::M;
    static constexpr int kLanes = kWidth;
    static constexpr const char* kName = "portable";

    static F load(const float* p) {
        F r;
        for (int l = 0; l < kWidth; ++l) r.v[l] = p[l];
        return r;
    }
    static void store(float* p, F a) {
        for (int l = 0; l < kWidth; ++l) p[l] = a.v[l];
    }
    static bool any(M m) {
        bool r = false;
        for (bool b : m.b) r = r || b;
        return r;
    }
    // The multiply and the add round separately, so results can differ in the last bit from the
    // fused x86 backends.
    static F fmaddMasked(F acc, F w, F s, M m) { return vselect(m, acc + w * s, acc); }
    static F gather(const float* base, I idx, M m) {
        F r;
        // base is read only in lanes of m. The other lanes get 0, as with the hardware gathers.
        for (int l = 0; l < kWidth; ++l) r.v[l] = m.b[l] ? base[idx.v[l]] : 0.0f;
        return r;
    }
    static void gatherPair(const float* base, I idx, M m, F& first, F& second) {
        for (int l = 0; l < kWidth; ++l) {
            first.v[l] = m.b[l] ? base[idx.v[l]] : 0.0f;
            // Reads the float after base[idx], matching the 8-byte pair that the AVX versions
            // load.
            second.v[l] = m.b[l] ? base[idx.v[l] + 1] : 0.0f;
        }
    }
};

}  // namespace
}  // namespace simd_portable
}  // namespace sorvek
