// The delay-and-sum kernel shared by the host and device engines, and the
// definitions of their reconstruct templates (instantiated by the generated
// reconstruct_*.cpp files).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "call_record_internal.h"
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
    const float* xs = g.x_im_axis().data();
    const float* ys = g.y_im_axis().data();
    const float* zs = g.z_im_axis().data();
    const std::int64_t ny = static_cast<std::int64_t>(g.ny());
    const std::int64_t nz = static_cast<std::int64_t>(g.nz());
    const bool parallel =
        static_cast<std::uint64_t>(nb_pixels) * static_cast<std::uint64_t>(nt * ne) >=
        kParallelWork;

#pragma omp parallel if (parallel)
    {
        // Per thread: delays and weights of one transmit, then the taps of
        // every (transmit, element) of one pixel as (offset in a frame, weight).
        std::vector<float> tau(ne), wnd(ne);
        std::vector<std::int64_t> offsets(nt * ne * K);
        std::vector<float> weights(nt * ne * K);

#pragma omp for schedule(dynamic, kPixelChunk)
        for (std::int64_t p = 0; p < nb_pixels; ++p) {
            const std::int64_t iz = p % nz;
            const std::int64_t iy = (p / nz) % ny;
            const std::int64_t ix = p / (nz * ny);
            const float3 pos{xs[ix], ys[iy], zs[iz]};

            std::int64_t m = 0;
            for (std::int64_t t = 0; t < nt; ++t) {
                const D law = laws[t];
                for (std::int64_t e = 0; e < ne; ++e) tau[e] = law(pos, float3{ex[e], ey[e], ez[e]});
                for (std::int64_t e = 0; e < ne; ++e)
                    wnd[e] = window(pos, float3{ex[e], ey[e], ez[e]});

                for (std::int64_t e = 0; e < ne; ++e) {
                    float w[K];
                    std::int64_t first_tap;
                    if (wnd[e] == 0.0f || !interp.locate(tau[e], n, &first_tap, w)) continue;
                    const std::int64_t row = (t * ne + e) * ns;
                    if (first_tap >= 0 && first_tap + K <= n) {
                        for (int k = 0; k < K; ++k) offsets[m + k] = (row + first_tap + k) * C;
                    } else {
                        for (int k = 0; k < K; ++k)
                            offsets[m + k] = (row + mirrorIndex(first_tap + k, n)) * C;
                    }
                    for (int k = 0; k < K; ++k) weights[m + k] = w[k] * wnd[e];
                    m += K;
                }
            }

            const std::int64_t* off = offsets.data();
            const float* wt = weights.data();
            for (std::int64_t f = 0; f < frames; ++f) {
                const float* src = in + f * frame_in;
                float acc[C] = {};
                for (std::int64_t j = 0; j < m; ++j)
                    for (int c = 0; c < C; ++c) acc[c] += wt[j] * src[off[j] + c];
                float* dst = out + f * frame_out + p * C;
                for (int c = 0; c < C; ++c) dst[c] = acc[c];
            }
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
