// The delay-and-sum engine shared by the host and device engines, and the
// definitions of their reconstruct templates (instantiated by the generated
// reconstruct_*.cpp files).
//
// The templates only resolve the types of a call into an EnginePlan; the
// engine itself (engine.cpp) is the same code for all of them.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "call_record_internal.h"
#include "kernel_table.h"
#include "sorvek/beamformer/beamformer_device.h"
#include "sorvek/beamformer/beamformer_host.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {

// One call of the engine with its types resolved to plain values: the kernels
// for its delay law, window, scheme and element type, and what they read.
struct EnginePlan {
    const BeamformerGeometry* geometry;
    const float* in;
    float* out;
    std::int64_t frames;
    int components;
    std::int64_t nb_transmits;
    const void* laws;  // nb_transmits delay-law values
    std::vector<float> i_sound_speed, offset;
    const void* window;
    // Windows that weigh 0 beyond a lateral reach of depth / (2 |f_number|)
    // say so here; the engine then looks only at elements within that reach.
    bool has_aperture;
    float f_number;
    std::int64_t usable;  // samples of a channel at whose positions it is read
    std::int64_t span;    // samples that taps are mirrored into
    float first, fs;
    std::int64_t (*select_elements)(const ElementArgs&, const void*);
    void (*transmit_distances)(const TransmitArgs&, const void*);
    void (*sum)(const SumArgs&);
};

void runEngine(const EnginePlan& plan);

template <class W>
constexpr bool kHasAperture =
    std::is_base_of<FNumberWindow, W>::value || std::is_same<W, Tukey>::value;

template <class T, class D, class I, class W>
void delayAndSum(const BeamformerGeometry& g, const T* raw_data, int nb_frames,
                 const std::vector<D>& laws, const I& interp, const W& window, T* rf_image) {
    constexpr int C = ElementTraits<T>::kComponents;
    if (nb_frames <= 0 || raw_data == nullptr || rf_image == nullptr) return;

    EnginePlan plan;
    plan.geometry = &g;
    plan.in = reinterpret_cast<const float*>(raw_data);
    plan.out = reinterpret_cast<float*>(rf_image);
    plan.frames = nb_frames;
    plan.components = C;
    plan.nb_transmits = static_cast<std::int64_t>(laws.size());
    plan.laws = laws.data();
    for (const D& law : laws) {
        plan.i_sound_speed.push_back(law.i_sound_speed());
        plan.offset.push_back(law.offset());
    }
    plan.window = &window;
    plan.has_aperture = kHasAperture<W>;
    plan.f_number = 0.0f;
    if constexpr (kHasAperture<W>) plan.f_number = window.f_number();
    plan.usable = static_cast<std::int64_t>(interp.usable(g.nb_samples()));
    plan.span = static_cast<std::int64_t>(interp.mirrorSpan(g.nb_samples()));
    plan.first = interp.first();
    plan.fs = interp.fs();
    const KernelTable& kernels = kernelTable();
    plan.select_elements = kernels.elements[delayLawIndex<D>()][windowIndex<W>()];
    plan.transmit_distances = kernels.transmits[delayLawIndex<D>()];
    plan.sum = kernels.sums[static_cast<int>(I::getScheme())][C - 1];
    runEngine(plan);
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
