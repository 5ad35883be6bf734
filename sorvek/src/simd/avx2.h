// 8 lanes of AVX2 with FMA. Only for files built with those instructions
// enabled; everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace sorvek {
namespace simd_avx2 {
namespace {

// Lanes of all ones or all zeros.
struct M {
    // Each lane is all ones or all zeros, as the comparisons below produce. blendv and movemask
    // read only the sign bit of each lane.
    __m256 m;
    friend M operator&(M a, M b) { return M{_mm256_and_ps(a.m, b.m)}; }
    friend M operator|(M a, M b) { return M{_mm256_or_ps(a.m, b.m)}; }
};

struct I {
    __m256i v;
    I() = default;
    I(int x) : v(_mm256_set1_epi32(x)) {}
    explicit I(__m256i x) : v(x) {}
    friend I operator+(I a, I b) { return I(_mm256_add_epi32(a.v, b.v)); }
    friend I operator-(I a, I b) { return I(_mm256_sub_epi32(a.v, b.v)); }
    // AVX2 has only a signed greater-than for 32-bit integers, so a < b is computed as b > a.
    friend M operator<(I a, I b) { return M{_mm256_castsi256_ps(_mm256_cmpgt_epi32(b.v, a.v))}; }
    friend M operator>(I a, I b) { return M{_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.v, b.v))}; }
};

struct F {
    __m256 v;
    F() = default;
    F(float x) : v(_mm256_set1_ps(x)) {}
    explicit F(__m256 x) : v(x) {}
    friend F operator+(F a, F b) { return F(_mm256_add_ps(a.v, b.v)); }
    friend F operator-(F a, F b) { return F(_mm256_sub_ps(a.v, b.v)); }
    friend F operator*(F a, F b) { return F(_mm256_mul_ps(a.v, b.v)); }
    friend F operator/(F a, F b) { return F(_mm256_div_ps(a.v, b.v)); }
    // Xor with -0.0f flips only the sign bit, so 0 becomes -0 and a NaN keeps its payload with the
    // sign flipped.
    friend F operator-(F a) { return F(_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))); }
    // The ordered predicates give false in any lane holding a NaN. != below is unordered, so NaN
    // != x is true, as with scalar floats.
    friend M operator<(F a, F b) { return M{_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
    friend M operator<=(F a, F b) { return M{_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
    friend M operator>(F a, F b) { return M{_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
    friend M operator>=(F a, F b) { return M{_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
    friend M operator==(F a, F b) { return M{_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
    friend M operator!=(F a, F b) { return M{_mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ)}; }
};

inline F vsqrt(F a) { return F(_mm256_sqrt_ps(a.v)); }
inline F vabs(F a) { return F(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)); }
inline F vmax(F a, F b) { return F(_mm256_max_ps(a.v, b.v)); }
// blendv takes its second source where the mask's sign bit is set, so lanes of m get a and the
// others get b.
inline F vselect(M m, F a, F b) { return F(_mm256_blendv_ps(b.v, a.v, m.m)); }
inline I vselect(M m, I a, I b) {
    return I(_mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(b.v), _mm256_castsi256_ps(a.v), m.m)));
}
// Truncates toward zero: 2.9f gives 2 and -2.9f gives -2. NaN and values beyond the int32 range
// give INT32_MIN.
inline I vtrunc(F a) { return I(_mm256_cvttps_epi32(a.v)); }
inline F vfloat(I a) { return F(_mm256_cvtepi32_ps(a.v)); }
// The low bit is tested in two's complement, so -3 counts as odd.
inline M vodd(I a) {
    const __m256i one = _mm256_set1_epi32(1);
    return M{_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(a.v, one), one))};
}
inline I vabs(I a) { return I(_mm256_abs_epi32(a.v)); }

struct Backend {
    using F = simd_avx2::F;
    using I = simd_avx2::I;
    using M = simd_avx2::M;
    static constexpr int kLanes = 8;
    static constexpr const char* kName = "avx2";

    // The load is unaligned: p needs no 32-byte alignment, but p[0..7] must all be readable.
    static F load(const float* p) { return F(_mm256_loadu_ps(p)); }
    static void store(float* p, F a) { _mm256_storeu_ps(p, a.v); }
    static bool any(M m) { return _mm256_movemask_ps(m.m) != 0; }
    // The fused multiply-add rounds once. It runs in every lane, and the blend then restores acc
    // outside m.
    static F fmaddMasked(F acc, F w, F s, M m) {
        return F(_mm256_blendv_ps(acc.v, _mm256_fmadd_ps(w.v, s.v, acc.v), m.m));
    }
    // Scale 4 makes idx count floats. Lanes outside m read no memory and keep the zero source.
    static F gather(const float* base, I idx, M m) {
        return F(_mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, idx.v, m.m, 4));
    }
    static void gatherPair(const float* base, I idx, M m, F& first, F& second) {
        // the mask of lane l covers both halves of its 8 bytes
        const __m256i wide = _mm256_castps_si256(m.m);
        // Each 32-bit mask lane is sign-extended to 64 bits, so the sign bit of the double lane
        // that reads both floats of lane l is set. The lower four lanes go to lo_mask and the
        // upper four to hi_mask.
        const __m256d lo_mask = _mm256_castsi256_pd(
            _mm256_cvtepi32_epi64(_mm256_castsi256_si128(wide)));
        const __m256d hi_mask = _mm256_castsi256_pd(
            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(wide, 1)));
        const double* at = reinterpret_cast<const double*>(base);
        // Viewing base as doubles while keeping scale 4 makes each lane read the 8 bytes at float
        // offset idx.
        const __m256 lo = _mm256_castpd_ps(_mm256_mask_i32gather_pd(
            _mm256_setzero_pd(), at, _mm256_castsi256_si128(idx.v), lo_mask, 4));
        const __m256 hi = _mm256_castpd_ps(_mm256_mask_i32gather_pd(
            _mm256_setzero_pd(), at, _mm256_extracti128_si256(idx.v, 1), hi_mask, 4));
        // [a0 b0 a1 b1 | a2 b2 a3 b3] and lanes 4..7: even and odd floats, in lane order
        first = F(_mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8)));
        // Worked through for the first output: the shuffle gives [a0 a1 a4 a5 | a2 a3 a6 a7].
        // Permute 0xD8 then orders the 64-bit pairs 0, 2, 1, 3, which yields a0 through a7. second
        // does the same with the odd floats.
        second = F(_mm256_castpd_ps(_mm256_permute4x64_pd(
            _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8)));
    }
};

}  // namespace
}  // namespace simd_avx2
}  // namespace sorvek
