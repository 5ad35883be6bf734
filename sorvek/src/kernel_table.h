// The vector kernels of the delay-and-sum engine, compiled once per instruction
// set (kernels_*.cpp) and chosen at run time: plain arguments and a table of
// function pointers, so that nothing else is built with wider instructions.
//
// The engine works on blocks of B::kLanes consecutive pixels, one pixel per
// lane, in three steps:
//   elements   the elements that weigh non-zero for some lane of the block
//              (among candidate ranges), with their window weights and
//              receive distances, one vector each;
//   transmits  the transmit distance of every lane for every transmit;
//   sum        delays, taps and the weighted sum of every frame of the block,
//              written to the image.
#pragma once

#include <cstdint>

#include "type_lists.h"

namespace sorvek {
namespace detail {

// Lanes of the widest backend; no backend has more (makeTable checks).
constexpr int kMaxLanes = 16;

// Frames summed in one pass over a block's taps (the sum step takes 1 to
// kFrameGroup). The taps are computed once for them, but every frame adds the
// samples of one band to what the caches must hold: two is the best trade on
// current processors.
constexpr int kFrameGroup = 2;

struct ElementArgs {
    const float* px;  // the lanes' pixel coordinates
    const float* py;
    const float* pz;
    const float* ex;  // element coordinates in the engine's element order
    const float* ey;
    const float* ez;
    const std::int64_t* index;  // element number of each
    std::int64_t ranges[2][2];  // candidate [begin, end) ranges of that order
    std::int64_t* out_index;    // per selected element: its number,
    float* out_receive;         //   receive distances (kLanes floats),
    float* out_weight;          //   window weights (kLanes floats)
};

struct TransmitArgs {
    const float* px;
    const float* py;
    const float* pz;
    std::int64_t nb_transmits;
    float* out_transmit;  // kLanes floats per transmit
};

struct SumArgs {
    const float* in;               // channel data, frame 0
    std::int64_t frame_in;         // floats per frame of data
    std::int64_t transmit_stride;  // floats per transmit
    std::int64_t row;              // floats per channel (samples * components)
    std::int64_t nb_frames;        // 1 to kFrameGroup
    float* out;                    // image, frame 0, first pixel of the block
    std::int64_t frame_out;        // floats per frame of image
    int lanes;                     // pixels in the block
    std::int64_t nb_transmits;
    const float* transmit;         // kLanes floats per transmit
    const float* i_sound_speed;    // per transmit
    const float* offset;           // per transmit
    std::int64_t nb_selected;
    const std::int64_t* index;     // from the element step
    const float* receive;
    const float* weight;
    std::int64_t usable;           // samples of a channel at whose positions it is read
    std::int64_t span;             // samples that taps are mirrored into
    float first;                   // interpolation value: time of sample 0
    float fs;                      //   and sampling frequency
};

struct KernelTable {
    const char* name;
    int lanes;
    // Numbered as in type_lists.h.
    // [delay law][window]; `window` points to the window value. Returns the
    // number of selected elements.
    std::int64_t (*elements[kNbDelayLaws][kNbWindows])(const ElementArgs&, const void* window);
    // [delay law]; `laws` points to nb_transmits delay-law values.
    void (*transmits[kNbDelayLaws])(const TransmitArgs&, const void* laws);
    // [scheme][components - 1]
    void (*sums[kNbInterpSchemes][2])(const SumArgs&);
};

const KernelTable& kernelTablePortable();  // every processor
const KernelTable& kernelTableSse2();      // x86 only, as the three below
const KernelTable& kernelTableAvx2();
const KernelTable& kernelTableAvx512();

// The widest table this processor runs, capped by SORVEK_SIMD ("portable",
// "sse2", "avx2" or "avx512", any case) when it is set; chosen once.
const KernelTable& kernelTable();

}  // namespace detail
}  // namespace sorvek
