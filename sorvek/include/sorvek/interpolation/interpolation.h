// Interpolation values: one plain 24-byte value per scheme that maps a time to
// a sample position of a channel and interpolates the channel there.
//
// A time t lies at the sample position x = (t - first_) * fs_. A row of n
// usable samples (n = min(row length, nb_samples_)) is read only at positions
// 0 <= x <= n - 1; anywhere else (NaN and infinities included) the value is
// zero. Taps that fall beyond an end of the span are mirrored into it
// (whole-sample symmetry: sample -k is sample k, sample m-1+k is m-1-k), the
// extension that the 'm' prefilter boundary assumes, so no index ever leaves
// [0, m). The span m is the n usable samples for nearest, linear and Keys, and
// the whole row for the spline schemes, whose coefficients the prefilter
// computes over the whole row: at positions below n they give back the
// samples whatever nb_samples_ says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sorvek/interpolation/interp_common.h"

namespace sorvek {

namespace interp_kernel {

// Every kernel has kTaps taps. Its anchor at position x >= 0 is the sample
// x + kRound rounds down to (the nearest sample for odd tap counts, the one
// below for even ones); the first tap is at anchor + kOffset and weights(t, w)
// fills the tap weights for t = x - anchor (t a float or a vector of lanes,
// see helper/lanes.h).
template <InterpScheme S>
struct Kernel;

constexpr float kRoundNearest = 0.5f;
constexpr float kRoundBelow = 0.0f;

template <>
struct Kernel<NEAREST> {
    static constexpr int kTaps = 1;
    static constexpr int kOffset = 0;
    static constexpr float kRound = kRoundNearest;
    template <class V>
    static void weights(V, V* w) {
        w[0] = V(1.0f);
    }
};

template <>
struct Kernel<LINEAR> {
    static constexpr int kTaps = 2;
    static constexpr int kOffset = 0;
    static constexpr float kRound = kRoundBelow;
    template <class V>
    static void weights(V t, V* w) {
        w[0] = 1.0f - t;
        w[1] = t;
    }
};

// Cubic kernels over the taps -1..2 around the sample below x: `near` is the
// kernel on [0, 1], `far` on [1, 2].
template <class K, class V>
inline void cubicWeights(V t, V* w) {
    w[0] = K::far(1.0f + t);
    w[1] = K::near(t);
    w[2] = K::near(1.0f - t);
    w[3] = K::far(2.0f - t);
}

template <>
struct Kernel<KEYS> {
    static constexpr int kTaps = 4;
    static constexpr int kOffset = -1;
    static constexpr float kRound = kRoundBelow;
    // a = -0.5
    template <class V>
    static V near(V u) { return (1.5f * u - 2.5f) * (u * u) + 1.0f; }
    template <class V>
    static V far(V u) { return ((-0.5f * u + 2.5f) * u - 4.0f) * u + 2.0f; }
    template <class V>
    static void weights(V t, V* w) { cubicWeights<Kernel>(t, w); }
};

template <>
struct Kernel<BSPLINE_3> {
    static constexpr int kTaps = 4;
    static constexpr int kOffset = -1;
    static constexpr float kRound = kRoundBelow;
    template <class V>
    static V near(V u) { return (0.5f * u - 1.0f) * (u * u) + (2.0f / 3.0f); }
    template <class V>
    static V far(V u) {
        const V v = 2.0f - u;
        return (v * v) * v * (1.0f / 6.0f);
    }
    template <class V>
    static void weights(V t, V* w) { cubicWeights<Kernel>(t, w); }
};

template <>
struct Kernel<OMOMS_3> {
    static constexpr int kTaps = 4;
    static constexpr int kOffset = -1;
    static constexpr float kRound = kRoundBelow;
    template <class V>
    static V near(V u) {
        return ((0.5f * u - 1.0f) * u + (1.0f / 14.0f)) * u + (13.0f / 21.0f);
    }
    template <class V>
    static V far(V u) {
        return ((-(1.0f / 6.0f) * u + 1.0f) * u - (85.0f / 42.0f)) * u + (29.0f / 21.0f);
    }
    template <class V>
    static void weights(V t, V* w) { cubicWeights<Kernel>(t, w); }
};

// Quartic B-spline over the taps -2..2 around the nearest sample, t in [-0.5, 0.5].
template <>
struct Kernel<BSPLINE_4> {
    static constexpr int kTaps = 5;
    static constexpr int kOffset = -2;
    static constexpr float kRound = kRoundNearest;
    // |u| <= 1/2
    template <class V>
    static V p0(V u) {
        const V u2 = u * u;
        return (0.25f * u2 - 0.625f) * u2 + (115.0f / 192.0f);
    }
    // 1/2 <= u <= 3/2
    template <class V>
    static V p1(V u) {
        return (((-(1.0f / 6.0f) * u + (5.0f / 6.0f)) * u - 1.25f) * u + (5.0f / 24.0f)) * u +
               (55.0f / 96.0f);
    }
    // 3/2 <= u <= 5/2
    template <class V>
    static V p2(V u) {
        const V v = 2.5f - u;
        const V v2 = v * v;
        return v2 * v2 * (1.0f / 24.0f);
    }
    template <class V>
    static void weights(V t, V* w) {
        w[0] = p2(2.0f + t);
        w[1] = p1(1.0f + t);
        w[2] = p0(t);
        w[3] = p1(1.0f - t);
        w[4] = p2(2.0f - t);
    }
};

// Quintic B-spline over the taps -2..3 around the sample below x.
template <>
struct Kernel<BSPLINE_5> {
    static constexpr int kTaps = 6;
    static constexpr int kOffset = -2;
    static constexpr float kRound = kRoundBelow;
    // 0 <= u <= 1
    template <class V>
    static V q0(V u) {
        const V u2 = u * u;
        return ((-(1.0f / 12.0f) * u + 0.25f) * u2 - 0.5f) * u2 + 0.55f;
    }
    // 1 <= u <= 2
    template <class V>
    static V q1(V u) {
        return ((((1.0f / 24.0f) * u - 0.375f) * u + 1.25f) * u - 1.75f) * u * u + 0.625f * u +
               0.425f;
    }
    // 2 <= u <= 3
    template <class V>
    static V q2(V u) {
        const V v = 3.0f - u;
        const V v2 = v * v;
        return v2 * v2 * v * (1.0f / 120.0f);
    }
    template <class V>
    static void weights(V t, V* w) {
        w[0] = q2(2.0f + t);
        w[1] = q1(1.0f + t);
        w[2] = q0(t);
        w[3] = q0(1.0f - t);
        w[4] = q1(2.0f - t);
        w[5] = q2(3.0f - t);
    }
};

}  // namespace interp_kernel

// Index i reflected into [0, n) with whole-sample symmetry at both ends; n >= 1.
inline std::int64_t mirrorIndex(std::int64_t i, std::int64_t n) {
    if (n <= 1) return 0;
    const std::int64_t period = 2 * (n - 1);
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

template <InterpScheme S>
class InterpFunctor {
public:
    using Kernel = interp_kernel::Kernel<S>;
    static constexpr int kTaps = Kernel::kTaps;

    // Reads nothing: no usable sample.
    InterpFunctor() = default;

    // Samples taken at first, first + 1/fs, ...; `last` is the time of the last
    // of the nb_samples samples and is not used to interpolate.
    InterpFunctor(float first, float last, std::uint64_t nb_samples, float fs)
        : first_(first), last_(last), nb_samples_(nb_samples), fs_(fs) {}

    // Same, the sampling frequency taken from an evenly sampled time axis
    // (nb_samples - 1 intervals from first to last; 0 for fewer than 2 samples
    // or an empty span).
    InterpFunctor(float first, float last, std::uint64_t nb_samples)
        : InterpFunctor(first, last, nb_samples, axisRate(first, last, nb_samples)) {}

    static constexpr InterpScheme getScheme() { return S; }

    float first() const { return first_; }
    float last() const { return last_; }
    std::uint64_t nb_samples() const { return nb_samples_; }
    float fs() const { return fs_; }

    // Sample position of a time (a float or a vector of lanes).
    template <class V>
    V position(V time) const {
        return (time - first_) * fs_;
    }

    // Usable samples of a row of row_len samples.
    std::uint64_t usable(std::uint64_t row_len) const {
        return nb_samples_ < row_len ? nb_samples_ : row_len;
    }

    // Samples that taps are mirrored into (see above); 0 when none is usable.
    std::uint64_t mirrorSpan(std::uint64_t row_len) const {
        return usable(row_len) == 0 ? 0 : (needsPrefilter(S) ? row_len : usable(row_len));
    }

    // Unmirrored first tap and tap weights of the value at sample position x
    // among n usable samples; false, with nothing written, when x lies outside.
    static bool locatePosition(float x, std::int64_t n, std::int64_t* first_tap, float* w) {
        if (n <= 0 || !(x >= 0.0f && x <= static_cast<float>(n - 1))) return false;
        // x >= 0: truncation rounds down
        const auto a = static_cast<std::int64_t>(x + Kernel::kRound);
        Kernel::weights(x - static_cast<float>(a), w);
        *first_tap = a + Kernel::kOffset;
        return true;
    }

    // Same for the value at `time`.
    bool locate(float time, std::int64_t n, std::int64_t* first_tap, float* w) const {
        return locatePosition(position(time), n, first_tap, w);
    }

    // Tap indices (in [0, mirrorSpan(row_len))) and weights of the value at
    // `time`; false, with nothing written, when the time lies outside the row.
    bool taps(float time, std::uint64_t row_len, std::int64_t* idx, float* w) const {
        const auto n = static_cast<std::int64_t>(usable(row_len));
        const auto span = static_cast<std::int64_t>(mirrorSpan(row_len));
        std::int64_t first_tap;
        if (!locate(time, n, &first_tap, w)) return false;
        for (int k = 0; k < kTaps; ++k) idx[k] = mirrorIndex(first_tap + k, span);
        return true;
    }

    // The row interpolated at `time` (zero outside the row). T is float or a
    // complex type of two floats.
    template <class T>
    T operator()(const T* row, std::uint64_t row_len, float time) const {
        std::int64_t idx[kTaps];
        float w[kTaps];
        T acc{};
        if (!taps(time, row_len, idx, w)) return acc;
        for (int k = 0; k < kTaps; ++k) acc += row[idx[k]] * w[k];
        return acc;
    }

private:
    static float axisRate(float first, float last, std::uint64_t n) {
        const float span = last - first;
        if (n < 2 || !(span != 0.0f)) return 0.0f;
        return static_cast<float>(n - 1) / span;
    }

    friend struct InterpLayout;
    float first_ = 0.0f;
    float last_ = 0.0f;
    std::uint64_t nb_samples_ = 0;
    float fs_ = 0.0f;
};

// The value is copied byte for byte by callers: its layout is fixed.
struct InterpLayout {
    template <InterpScheme S>
    static constexpr bool check() {
        using F = InterpFunctor<S>;
        static_assert(sizeof(F) == 24 && alignof(F) == 8, "InterpFunctor size");
        static_assert(offsetof(F, first_) == 0, "InterpFunctor::first_");
        static_assert(offsetof(F, last_) == 4, "InterpFunctor::last_");
        static_assert(offsetof(F, nb_samples_) == 8, "InterpFunctor::nb_samples_");
        static_assert(offsetof(F, fs_) == 16, "InterpFunctor::fs_");
        return true;
    }
};
static_assert(InterpLayout::check<NEAREST>() && InterpLayout::check<LINEAR>() &&
                  InterpLayout::check<KEYS>() && InterpLayout::check<BSPLINE_3>() &&
                  InterpLayout::check<BSPLINE_4>() && InterpLayout::check<BSPLINE_5>() &&
                  InterpLayout::check<OMOMS_3>(),
              "InterpFunctor layout");

}  // namespace sorvek
