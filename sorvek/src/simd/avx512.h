// 16 lanes of AVX-512 (F, VL, BW, DQ). Only for files built with those
// instructions enabled; everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace sorvek {
namespace simd_avx512 {
namespace {

// Bit l of k is lane l, so the 16 lanes fit in one mask register value.
struct M {
    __mmask16 k;
    friend M operator&(M a, M b) { return M{static_cast<__mmask16>(a.k & b.k)}; }
    friend M operator|(M a, M b) { return M{static_cast<__mmask16>(a.k | b.k)}; }
};

struct I {
    __m512i v;
    I() = default;
    I(int x) : v(_mm512_set1_epi32(x)) {}
    explicit I(__m512i x) : v(x) {}
    friend I operator+(I a, I b) { return I(_mm512_add_epi32(a.v, b.v)); }
    friend I operator-(I a, I b) { return I(_mm512_sub_epi32(a.v, b.v)); }
    // These compares are signed 32-bit compares.
    friend M operator<(I a, I b) { return M{_mm512_cmplt_epi32_mask(a.v, b.v)}; }
    friend M operator>(I a, I b) { return M{_mm512_cmpgt_epi32_mask(a.v, b.v)}; }
};

struct F {
    __m512 v;
    F() = default;
    F(float x) : v(_mm512_set1_ps(x)) {}
    explicit F(__m512 x) : v(x) {}
    friend F operator+(F a, F b) { return F(_mm512_add_ps(a.v, b.v)); }
    friend F operator-(F a, F b) { return F(_mm512_sub_ps(a.v, b.v)); }
    friend F operator*(F a, F b) { return F(_mm512_mul_ps(a.v, b.v)); }
    friend F operator/(F a, F b) { return F(_mm512_div_ps(a.v, b.v)); }
    // Xor with INT32_MIN flips only the sign bit, as the AVX2 version does with -0.0f.
    friend F operator-(F a) { return F(_mm512_castsi512_ps(_mm512_xor_si512(
        _mm512_castps_si512(a.v), _mm512_set1_epi32(INT32_MIN)))); }
    friend M operator<(F a, F b) { return M{_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
    friend M operator<=(F a, F b) { return M{_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
    friend M operator>(F a, F b) { return M{_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
    friend M operator>=(F a, F b) { return M{_mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ)}; }
    friend M operator==(F a, F b) { return M{_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
    friend M operator!=(F a, F b) { return M{_mm512_cmp_ps_mask(a.v, b.v, _CMP_NEQ_UQ)}; }
};

inline F vsqrt(F a) { return F(_mm512_sqrt_ps(a.v)); }
// And with INT32_MAX clears the sign bit, so -0 becomes 0 and NaNs stay NaN.
inline F vabs(F a) {
    return F(_mm512_castsi512_ps(
        _mm512_and_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(INT32_MAX))));
}
inline F vmax(F a, F b) { return F(_mm512_max_ps(a.v, b.v)); }
// mask_blend takes its second source where a bit is set, so lanes of m get a.
inline F vselect(M m, F a, F b) { return F(_mm512_mask_blend_ps(m.k, b.v, a.v)); }
inline I vselect(M m, I a, I b) { return I(_mm512_mask_blend_epi32(m.k, b.v, a.v)); }
inline I vtrunc(F a) { return I(_mm512_cvttps_epi32(a.v)); }
inline F vfloat(I a) { return F(_mm512_cvtepi32_ps(a.v)); }
// A bit is set where a & 1 is nonzero, which includes negative odd numbers such as -3.
inline M vodd(I a) { return M{_mm512_test_epi32_mask(a.v, _mm512_set1_epi32(1))}; }
inline I vabs(I a) { return I(_mm512_abs_epi32(a.v)); }

struct Backend {
    using F = simd_avx512::F;
    using I = simd_avx512::I;
    using M = simd_avx512::M;
    static constexpr int kLanes = 16;
    static constexpr const char* kName = "avx512";

    static F load(const float* p) { return F(_mm512_loadu_ps(p)); }
    static void store(float* p, F a) { _mm512_storeu_ps(p, a.v); }
    static bool any(M m) { return m.k != 0; }
    // acc + w * s in the lanes of m, acc elsewhere.
    static F fmaddMasked(F acc, F w, F s, M m) {
        // mask3 keeps its third operand (acc) in lanes whose bit is clear, so no separate blend is
        // needed. The result rounds once.
        return F(_mm512_mask3_fmadd_ps(w.v, s.v, acc.v, m.k));
    }
    // base[idx] in the lanes of m (nothing read elsewhere), 0 elsewhere.
    static F gather(const float* base, I idx, M m) {
        // With scale 4, idx counts floats. Masked-off lanes are not read and stay zero.
        return F(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), m.k, idx.v, base, 4));
    }
    // base[idx] and base[idx + 1] as gather does, one 8-byte load per lane.
    static void gatherPair(const float* base, I idx, M m, F& first, F& second) {
        // The lower eight indices and lower eight mask bits gather eight doubles. Each double is
        // the 8 bytes at float offset idx: base[idx] and base[idx + 1].
        const __m512d lo = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(m.k),
                                                    _mm512_castsi512_si256(idx.v), base, 4);
        // The upper eight lanes use the mask shifted down by 8.
        const __m512d hi = _mm512_mask_i32gather_pd(
            _mm512_setzero_pd(), static_cast<__mmask8>(m.k >> 8),
            _mm512_extracti64x4_epi64(idx.v, 1), base, 4);
        // As floats, lo holds a0 b0 … a7 b7 and hi holds a8 b8 … a15 b15. In permutex2var, indices
        // 0..15 select from lo and 16..31 from hi, so the even indices collect a0 through a15 in
        // lane order.
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        first = F(_mm512_permutex2var_ps(_mm512_castpd_ps(lo), even, _mm512_castpd_ps(hi)));
        second = F(_mm512_permutex2var_ps(_mm512_castpd_ps(lo), odd, _mm512_castpd_ps(hi)));
    }
};

}  // namespace
}  // namespace simd_avx512
}  // namespace sorvek
