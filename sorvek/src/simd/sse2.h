// 4 lanes of SSE2, which every x86-64 processor has; loads one lane at a time
// where the others gather. Everything here has internal linkage.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace sorvek {
namespace simd_sse2 {
namespace {

// Lanes of all ones or all zeros.
struct M {
    // Each lane is all ones or all zeros; vselect and movemask rely on that.
    __m128 m;
    friend M operator&(M a, M b) { return M{_mm_and_ps(a.m, b.m)}; }
    friend M operator|(M a, M b) { return M{_mm_or_ps(a.m, b.m)}; }
};

// Bitwise select: (mask & a) | (~mask & b). SSE2 has no blend instruction, so a mask lane that is
// not all ones or all zeros would mix bits of a and b.
inline __m128i blendBits(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

struct I {
    __m128i v;
    I() = default;
    I(int x) : v(_mm_set1_epi32(x)) {}
    explicit I(__m128i x) : v(x) {}
    friend I operator+(I a, I b) { return I(_mm_add_epi32(a.v, b.v)); }
    friend I operator-(I a, I b) { return I(_mm_sub_epi32(a.v, b.v)); }
    // These compares are signed 32-bit compares.
    friend M operator<(I a, I b) { return M{_mm_castsi128_ps(_mm_cmplt_epi32(a.v, b.v))}; }
    friend M operator>(I a, I b) { return M{_mm_castsi128_ps(_mm_cmpgt_epi32(a.v, b.v))}; }
};

struct F {
    __m128 v;
    F() = default;
    F(float x) : v(_mm_set1_ps(x)) {}
    explicit F(__m128 x) : v(x) {}
    friend F operator+(F a, F b) { return F(_mm_add_ps(a.v, b.v)); }
    friend F operator-(F a, F b) { return F(_mm_sub_ps(a.v, b.v)); }
    friend F operator*(F a, F b) { return F(_mm_mul_ps(a.v, b.v)); }
    friend F operator/(F a, F b) { return F(_mm_div_ps(a.v, b.v)); }
    friend F operator-(F a) { return F(_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))); }
    friend M operator<(F a, F b) { return M{_mm_cmplt_ps(a.v, b.v)}; }
    friend M operator<=(F a, F b) { return M{_mm_cmple_ps(a.v, b.v)}; }
    friend M operator>(F a, F b) { return M{_mm_cmpgt_ps(a.v, b.v)}; }
    friend M operator>=(F a, F b) { return M{_mm_cmpge_ps(a.v, b.v)}; }
    friend M operator==(F a, F b) { return M{_mm_cmpeq_ps(a.v, b.v)}; }
    friend M operator!=(F a, F b) { return M{_mm_cmpneq_ps(a.v, b.v)}; }
};

inline F vsqrt(F a) { return F(_mm_sqrt_ps(a.v)); }
inline F vabs(F a) { return F(_mm_andnot_ps(_mm_set1_ps(-0.0f), a.v)); }
inline F vmax(F a, F b) { return F(_mm_max_ps(a.v, b.v)); }
inline F vselect(M m, F a, F b) { return F(_mm_or_ps(_mm_and_ps(m.m, a.v), _mm_andnot_ps(m.m, b.v))); }
inline I vselect(M m, I a, I b) { return I(blendBits(_mm_castps_si128(m.m), a.v, b.v)); }
// Truncates toward zero. NaN and values beyond the int32 range give INT32_MIN.
inline I vtrunc(F a) { return I(_mm_cvttps_epi32(a.v)); }
inline F vfloat(I a) { return F(_mm_cvtepi32_ps(a.v)); }
inline M vodd(I a) {
    const __m128i one = _mm_set1_epi32(1);
    return M{_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(a.v, one), one))};
}
inline I vabs(I a) {
    // sign is -1 for negative lanes and 0 otherwise, and (a ^ sign) - sign negates the negative
    // lanes. For a = -5: -5 ^ -1 = 4, and 4 - (-1) = 5.
    const __m128i sign = _mm_srai_epi32(a.v, 31);
    return I(_mm_sub_epi32(_mm_xor_si128(a.v, sign), sign));
}

struct Backend {
    using F = simd_sse2::F;
    using I = simd_sse2::I;
    using M = simd_sse2::M;
    static constexpr int kLanes = 4;
    static constexpr const char* kName = "sse2";

    static F load(const float* p) { return F(_mm_loadu_ps(p)); }
    static void store(float* p, F a) { _mm_storeu_ps(p, a.v); }
    static bool any(M m) { return _mm_movemask_ps(m.m) != 0; }
    // The multiply and the add round separately, unlike the fused AVX backends.
    static F fmaddMasked(F acc, F w, F s, M m) { return vselect(m, acc + w * s, acc); }
    static F gather(const float* base, I idx, M m) {
        alignas(16) std::int32_t i[4];
        alignas(16) float out[4];
        // _mm_store_si128 and _mm_load_ps need 16-byte alignment, which the alignas on these
        // arrays provides.
        _mm_store_si128(reinterpret_cast<__m128i*>(i), idx.v);
        const int bits = _mm_movemask_ps(m.m);
        // Bit l of the movemask is lane l's sign bit. base is read only where that bit is set, and
        // the other lanes get 0.
        for (int l = 0; l < 4; ++l) out[l] = (bits >> l) & 1 ? base[i[l]] : 0.0f;
        return F(_mm_load_ps(out));
    }
    static void gatherPair(const float* base, I idx, M m, F& first, F& second) {
        alignas(16) std::int32_t i[4];
        alignas(16) float a[4], b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(i), idx.v);
        const int bits = _mm_movemask_ps(m.m);
        for (int l = 0; l < 4; ++l) {
            const bool on = (bits >> l) & 1;
            a[l] = on ? base[i[l]] : 0.0f;
            // The pair is two scalar loads at idx and idx + 1.
            b[l] = on ? base[i[l] + 1] : 0.0f;
        }
        first = F(_mm_load_ps(a));
        second = F(_mm_load_ps(b));
    }
};

}  // namespace
}  // namespace simd_sse2
}  // namespace sorvek
