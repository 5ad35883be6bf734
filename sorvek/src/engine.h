// The delay-and-sum kernel shared by the host and device engines, and the
// definitions of their reconstruct templates (instantiated by the generated
// reconstruct_*.cpp files).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "call_record_internal.h"
#include "threads.h"
#include "sorvek/beamformer/beamformer_device.h"
#include "sorvek/beamformer/beamformer_host.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {

// Below this many (pixel, transmit, element) triples a call runs on one thread.
constexpr std::uint64_t kParallelWork = 1u << 15;

// Pixels per scheduling chunk: consecutive pixels run along z and read
// neighbouring samples.
constexpr int kPixelChunk = 16;

constexpr int kLanes = 4;

// Per-thread buffers. For one transmit: sample positions, window weights,
// unmirrored first taps and tap weights of every element. For one pixel: its
// taps, as entries whose K taps are consecutive samples (offset of the first,
// K weights) and as single taps near the ends of a row, where they are
// mirrored (offset and weight each). Offsets count elements from the start of
// a frame.
template <int K>
struct Scratch {
    std::vector<float> at, wnd, w;
    std::vector<std::int32_t> first_tap;
    std::vector<std::int64_t> first;
    std::vector<float> weights;
    std::vector<std::int64_t> edge_offsets;
    std::vector<float> edge_weights;
    std::int64_t m = 0;       // entries
    std::int64_t m_edge = 0;  // edge taps

    Scratch(std::int64_t ne, std::int64_t entries)
        : at(ne), wnd(ne), w(ne * K), first_tap(ne), first(entries), weights(entries * K),
          edge_offsets(entries * K), edge_weights(entries * K) {}
};

// acc[c] += the pixel's taps over one frame, in kLanes interleaved partial
// sums (a fixed order) so that the additions do not wait on each other.
template <int C, int K>
inline void gatherSum(const float* src, const Scratch<K>& taps, float* dst) {
    float acc[kLanes][C] = {};
    const std::int64_t* first = taps.first.data();
    const float* w = taps.weights.data();
    std::int64_t j = 0;
    for (; j + kLanes <= taps.m; j += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const float* s = src + first[j + l] * C;
            const float* wj = w + (j + l) * K;
            for (int k = 0; k < K; ++k)
                for (int c = 0; c < C; ++c) acc[l][c] += wj[k] * s[k * C + c];
        }
    for (; j < taps.m; ++j)
        for (int k = 0; k < K; ++k)
            for (int c = 0; c < C; ++c) acc[0][c] += w[j * K + k] * src[(first[j] + k) * C + c];
    for (std::int64_t i = 0; i < taps.m_edge; ++i)
        for (int c = 0; c < C; ++c)
            acc[1][c] += taps.edge_weights[i] * src[taps.edge_offsets[i] * C + c];
    for (int c = 0; c < C; ++c) dst[c] = (acc[0][c] + acc[1][c]) + (acc[2][c] + acc[3][c]);
}

constexpr std::int32_t kNoTap = INT32_MIN;

// Anchors and weights of every element of one transmit, without branches so
// that the loop vectorises: first[e] is the unmirrored first tap (kNoTap when
// the position lies outside the n usable samples or the weight is 0) and
// w[k * ne + e] the weight of tap k times the window weight. As
// InterpFunctor::locatePosition, for n <= BeamformerGeometry::kMaxSamples.
template <class I>
void tapsOfTransmit(const float* at, const float* wnd, std::int64_t ne, std::int64_t n,
                    std::int32_t* first, float* w) {
    using Kernel = typename I::Kernel;
    constexpr int K = I::kTaps;
    const float xmax = static_cast<float>(n - 1);
    for (std::int64_t e = 0; e < ne; ++e) {
        const float x = at[e];
        const float g = wnd[e];
        const bool inside = (x >= 0.0f) & (x <= xmax) & (g != 0.0f);
        const float xc = inside ? x : 0.0f;
        const auto a = static_cast<std::int32_t>(xc + Kernel::kRound);
        float wk[K];
        Kernel::weights(xc - static_cast<float>(a), wk);
        for (int k = 0; k < K; ++k) w[k * ne + e] = wk[k] * g;
        first[e] = inside ? a + Kernel::kOffset : kNoTap;
    }
}

template <class T, class D, class I, class W>
void delayAndSum(const BeamformerGeometry& g, const T* raw_data, int nb_frames,
                 const std::vector<D>& laws, const I& interp, const W& window, T* rf_image) {
    constexpr int C = ElementTraits<T>::kComponents;
    constexpr int K = I::kTaps;

    if (nb_frames <= 0 || raw_data == nullptr || rf_image == nullptr) return;
    const std::int64_t nb_pixels = static_cast<std::int64_t>(g.nb_pixels());
    if (nb_pixels == 0) return;

    const auto* in = reinterpret_cast<const float*>(raw_data);
    auto* out = reinterpret_cast<float*>(rf_image);
    const std::int64_t frames = nb_frames;
    const std::int64_t frame_out = nb_pixels * C;

    const std::int64_t nt = static_cast<std::int64_t>(laws.size());
    const std::int64_t ne = static_cast<std::int64_t>(g.nb_elements());
    const std::int64_t ns = static_cast<std::int64_t>(g.nb_samples());
    const std::int64_t n = static_cast<std::int64_t>(interp.usable(g.nb_samples()));
    if (nt == 0 || ne == 0 || n == 0) {
        std::fill(out, out + frames * frame_out, 0.0f);
        return;
    }
    const std::int64_t frame_in = nt * ne * ns * C;

    // Element coordinates, one array per axis, for the vectorised loops.
    const std::vector<float>& ep = g.element_positions();
    std::vector<float> ex(ne), ey(ne), ez(ne);
    for (std::int64_t e = 0; e < ne; ++e) {
        ex[e] = ep[3 * e];
        ey[e] = ep[3 * e + 1];
        ez[e] = ep[3 * e + 2];
    }
    const float* x_axis = g.x_im_axis().data();
    const float* y_axis = g.y_im_axis().data();
    const float* z_axis = g.z_im_axis().data();
    const std::int64_t ny = static_cast<std::int64_t>(g.ny());
    const std::int64_t nz = static_cast<std::int64_t>(g.nz());
    const bool parallel =
        static_cast<std::uint64_t>(nb_pixels) * static_cast<std::uint64_t>(nt * ne) >=
        kParallelWork;

    std::vector<Scratch<K>> scratch(threadCount(parallel), Scratch<K>(ne, nt * ne));

#pragma omp parallel if (parallel)
    {
        Scratch<K>& s = scratch[threadIndex()];
        float* at = s.at.data();
        float* wnd = s.wnd.data();
        float* w = s.w.data();
        std::int32_t* first_tap = s.first_tap.data();
        std::int64_t* first = s.first.data();
        float* weights = s.weights.data();
        std::int64_t* edge_offsets = s.edge_offsets.data();
        float* edge_weights = s.edge_weights.data();

#pragma omp for schedule(dynamic, kPixelChunk)
        for (std::int64_t p = 0; p < nb_pixels; ++p) {
            const std::int64_t iz = p % nz;
            const std::int64_t iy = (p / nz) % ny;
            const std::int64_t ix = p / (nz * ny);
            const float3 pos{x_axis[ix], y_axis[iy], z_axis[iz]};

            std::int64_t m = 0, m_edge = 0;
            for (std::int64_t t = 0; t < nt; ++t) {
                const D law = laws[t];
                for (std::int64_t e = 0; e < ne; ++e)
                    at[e] = interp.position(law(pos, float3{ex[e], ey[e], ez[e]}));
                for (std::int64_t e = 0; e < ne; ++e)
                    wnd[e] = window(pos, float3{ex[e], ey[e], ez[e]});
                tapsOfTransmit<I>(at, wnd, ne, n, first_tap, w);

                for (std::int64_t e = 0; e < ne; ++e) {
                    const std::int64_t f = first_tap[e];
                    if (f == kNoTap) continue;
                    const std::int64_t row = (t * ne + e) * ns;
                    if (f >= 0 && f + K <= n) {
                        first[m] = row + f;
                        for (int k = 0; k < K; ++k) weights[m * K + k] = w[k * ne + e];
                        ++m;
                    } else {
                        for (int k = 0; k < K; ++k, ++m_edge) {
                            edge_offsets[m_edge] = row + mirrorIndex(f + k, n);
                            edge_weights[m_edge] = w[k * ne + e];
                        }
                    }
                }
            }
            s.m = m;
            s.m_edge = m_edge;

            for (std::int64_t f = 0; f < frames; ++f)
                gatherSum<C>(in + f * frame_in, s, out + f * frame_out + p * C);
        }
    }
}

template <class T, class D, class I, class W>
void runReconstruct(int side, const BeamformerGeometry& engine, const T* raw_data, int nb_frames,
                    const std::vector<D>& delays, const I& interp, const W& window, T* rf_image) {
    recordReconstruct(side, &engine, raw_data, nb_frames, delays, interp, window, rf_image);
    delayAndSum(engine, raw_data, nb_frames, delays, interp, window, rf_image);
}

}  // namespace detail

template <class T, class D, class I, class W>
void BeamformerHost::reconstruct(const T* raw_data, int nb_frames, std::vector<D> delays,
                                 I interp, W window, T* rf_image) {
    detail::runReconstruct(detail::kSideHost, *this, raw_data, nb_frames, delays, interp, window,
                           rf_image);
}

template <class T, class D, class I, class W>
void BeamformerDevice::reconstruct(const T* raw_data, int nb_frames, std::vector<D> delays,
                                   I interp, W window, T* rf_image) {
    detail::runReconstruct(detail::kSideDevice, *this, raw_data, nb_frames, delays, interp,
                           window, rf_image);
}

}  // namespace sorvek

// Explicit instances of Engine::reconstruct for one element type and delay law:
// every scheme with every window.
#define SORVEK_RECONSTRUCT_INSTANCE(W, S, Engine, T, D)                                     \
    template SORVEK_API void Engine::reconstruct<T, D, ::sorvek::InterpFunctor<S>, W>(      \
        const T*, int, std::vector<D>, ::sorvek::InterpFunctor<S>, W, T*);
#define SORVEK_RECONSTRUCT_SCHEME(S, Engine, T, D) \
    SORVEK_FOR_EACH_WINDOW(SORVEK_RECONSTRUCT_INSTANCE, S, Engine, T, D)
#define SORVEK_RECONSTRUCT_ALL(Engine, T, D) \
    SORVEK_FOR_EACH_SCHEME(SORVEK_RECONSTRUCT_SCHEME, Engine, T, D)
