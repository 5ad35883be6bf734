// The engine's vector kernels for one backend B (simd/*.h), and their table.
// Included only by kernels_*.cpp, each built for its instruction set: every
// function here depends on B, whose types have internal linkage, so nothing
// compiled with wider instructions is shared with the rest of the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "kernel_table.h"
#include "sorvek/delay_law/delay_law.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

namespace sorvek {
namespace detail {
namespace kernels {

template <class B>
Point3<typename B::F> lanesAt(const float* px, const float* py, const float* pz) {
    return {B::load(px), B::load(py), B::load(pz)};
}

template <class B, class D, class W>
std::int64_t selectElements(const ElementArgs& a, const void* window_value) {
    using F = typename B::F;
    constexpr int L = B::kLanes;
    const W& window = *static_cast<const W*>(window_value);
    const Point3<F> im = lanesAt<B>(a.px, a.py, a.pz);
    std::int64_t m = 0;
    for (const auto& range : a.ranges) {
        for (std::int64_t e = range[0]; e < range[1]; ++e) {
            const Point3<F> td{F(a.ex[e]), F(a.ey[e]), F(a.ez[e])};
            const F w = window.template weight<F>(im, td);
            // NaN weights count: they reach the image as they would one by one.
            if (!B::any(w != F(0.0f))) continue;
            B::store(a.out_weight + m * L, w);
            B::store(a.out_receive + m * L, D::template receiveDistance<F>(im, td));
            a.out_index[m] = a.index[e];
            ++m;
        }
    }
    return m;
}

template <class B, class D>
void transmitDistances(const TransmitArgs& a, const void* laws_value) {
    using F = typename B::F;
    const D* laws = static_cast<const D*>(laws_value);
    const Point3<F> im = lanesAt<B>(a.px, a.py, a.pz);
    for (std::int64_t t = 0; t < a.nb_transmits; ++t)
        B::store(a.out_transmit + t * B::kLanes, laws[t].template transmitDistance<F>(im));
}

// Samples that taps reach beyond an end of a row, at most (checked in sumGroup).
constexpr int kTapReach = 3;

// Tap indices reflected into [0, n) as mirrorIndex does (whole-sample
// symmetry at both ends). Taps reach at most kTapReach samples beyond an end,
// which one reflection at each end brings back when n > kTapReach; three
// suffice for n = 2 and 3; n = 1 has one sample.
template <class B>
typename B::I mirrored(typename B::I i, int last, int reflections) {
    using I = typename B::I;
    if (last == 0) return I(0);
    for (int r = 0; r < reflections; ++r) {
        i = vabs(i);
        i = I(last) - vabs(I(last) - i);
    }
    return i;
}

// The K taps of every lane (C components each) from one channel: complex
// samples and, away from the ends of a row, consecutive taps come two at a
// time (one 8-byte load per lane).
template <class B, int C, int K>
void loadTaps(const float* base, const typename B::I* idx, typename B::M m, bool consecutive,
              typename B::F (&s)[K][C]) {
    if constexpr (C == 2) {
        for (int k = 0; k < K; ++k) B::gatherPair(base, idx[k], m, s[k][0], s[k][1]);
    } else {
        int k = 0;
        if (consecutive)
            for (; k + 1 < K; k += 2) B::gatherPair(base, idx[k], m, s[k][0], s[k + 1][0]);
        for (; k < K; ++k) s[k][0] = B::gather(base, idx[k], m);
    }
}

// The sums of NF frames of a block, in registers.
template <class B, int C, int NF>
struct Sums {
    typename B::F v[NF][C];
    Sums() {
        for (auto& f : v)
            for (auto& x : f) x = typename B::F(0.0f);
    }
    template <int K>
    void add(const float* base, std::int64_t frame_in, const typename B::I* idx,
             const typename B::F* w, typename B::M m, bool consecutive) {
        for (int f = 0; f < NF; ++f, base += frame_in) {
            typename B::F s[K][C];
            loadTaps<B, C, K>(base, idx, m, consecutive, s);
            for (int c = 0; c < C; ++c)
                for (int k = 0; k < K; ++k) v[f][c] = B::fmaddMasked(v[f][c], w[k], s[k][c], m);
        }
    }
};

template <class B, InterpScheme S, int C, int NF>
void sumGroup(const SumArgs& a) {
    using F = typename B::F;
    using I = typename B::I;
    using M = typename B::M;
    using Kernel = interp_kernel::Kernel<S>;
    constexpr int K = Kernel::kTaps;
    constexpr int L = B::kLanes;
    // Positions x lie in [0, usable - 1] and usable <= span = last + 1. With
    // 0 <= kRound < 1 the anchor trunc(x + kRound) lies in [0, last], or in
    // [0, last + 1] when kRound > 0: x + kRound can round up to last + 1 in rows
    // of 2^23 samples and more. The taps anchor + kOffset ... anchor + kOffset +
    // K - 1 then reach -kOffset samples before the row and kOffset + K - 1
    // (one more when kRound > 0) past its end.
    static_assert(0.0f <= Kernel::kRound && Kernel::kRound < 1.0f, "anchor within the row");
    static_assert(-Kernel::kOffset <= kTapReach, "taps within kTapReach before the row");
    static_assert(Kernel::kOffset + K - 1 + (Kernel::kRound > 0.0f ? 1 : 0) <= kTapReach,
                  "taps within kTapReach past the row");

    const int last = static_cast<int>(a.span - 1);
    const int reflections = a.span > kTapReach ? 1 : 3;
    const F first(a.first), fs(a.fs), xmax(static_cast<float>(a.usable - 1));
    Sums<B, C, NF> sums;

    for (std::int64_t j = 0; j < a.nb_selected; ++j) {
        const F receive = B::load(a.receive + j * L);
        const F g = B::load(a.weight + j * L);
        const M weighed = g != F(0.0f);
        const float* channel = a.in + a.index[j] * a.row;
        for (std::int64_t t = 0; t < a.nb_transmits; ++t) {
            const F delay =
                composeDelay(a.i_sound_speed[t], a.offset[t], B::load(a.transmit + t * L), receive);
            const F x = (delay - first) * fs;
            const M m = weighed & (x >= F(0.0f)) & (x <= xmax);
            if (!B::any(m)) continue;
            const F xc = vselect(m, x, F(0.0f));
            const I anchor = vtrunc(xc + Kernel::kRound);
            F w[K];
            Kernel::weights(xc - vfloat(anchor), w);
            const I tap0 = anchor + I(Kernel::kOffset);
            I idx[K];
            for (int k = 0; k < K; ++k) idx[k] = tap0 + I(k);
            const bool consecutive = !B::any(m & ((tap0 < I(0)) | (tap0 > I(last - (K - 1)))));
            if (!consecutive)
                for (auto& i : idx) i = mirrored<B>(i, last, reflections);
            for (int k = 0; k < K; ++k) {
                w[k] = w[k] * g;
                if (C == 2) idx[k] = idx[k] + idx[k];
            }
            sums.template add<K>(channel + t * a.transmit_stride, a.frame_in, idx, w, m,
                                 consecutive);
        }
    }

    alignas(64) float lanes[C][kMaxLanes];
    for (int f = 0; f < NF; ++f) {
        for (int c = 0; c < C; ++c) B::store(lanes[c], sums.v[f][c]);
        float* out = a.out + f * a.frame_out;
        for (int l = 0; l < std::min(a.lanes, L); ++l)
            for (int c = 0; c < C; ++c) out[l * C + c] = lanes[c][l];
    }
}

template <class B, InterpScheme S, int C, int... G>
void sumGroupOfSize(const SumArgs& a, std::integer_sequence<int, G...>) {
    ((a.nb_frames == G + 1 && (sumGroup<B, S, C, G + 1>(a), true)) || ...);
}

// The sum step: one group of a.nb_frames frames, 1 to kFrameGroup.
template <class B, InterpScheme S, int C>
void sumFrames(const SumArgs& a) {
    static_assert(kFrameGroup >= 1, "frames come in groups of at least one");
    sumGroupOfSize<B, S, C>(a, std::make_integer_sequence<int, kFrameGroup>{});
}

template <class B, std::size_t... L, std::size_t... W>
void fillSelections(KernelTable& t, std::index_sequence<L...>, std::index_sequence<W...>) {
    auto row = [&t](auto law) {
        constexpr std::size_t l = decltype(law)::value;
        using D = std::tuple_element_t<l, DelayLawTypes>;
        ((t.elements[l][W] = &selectElements<B, D, std::tuple_element_t<W, WindowTypes>>), ...);
        t.transmits[l] = &transmitDistances<B, D>;
    };
    (row(std::integral_constant<std::size_t, L>{}), ...);
}

template <class B, std::size_t... S>
void fillSums(KernelTable& t, std::index_sequence<S...>) {
    ((t.sums[S][0] = &sumFrames<B, static_cast<InterpScheme>(S), 1>), ...);
    ((t.sums[S][1] = &sumFrames<B, static_cast<InterpScheme>(S), 2>), ...);
}

template <class B>
KernelTable makeTable() {
    static_assert(B::kLanes <= kMaxLanes, "scratch and lane buffers hold kMaxLanes lanes");
    KernelTable t{};
    t.name = B::kName;
    t.lanes = B::kLanes;
    fillSelections<B>(t, std::make_index_sequence<kNbDelayLaws>{},
                      std::make_index_sequence<kNbWindows>{});
    fillSums<B>(t, std::make_index_sequence<kNbInterpSchemes>{});
    return t;
}

}  // namespace kernels
}  // namespace detail
}  // namespace sorvek
