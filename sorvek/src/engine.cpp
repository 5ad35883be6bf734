// The delay-and-sum engine of both engine classes.
//
// Pixels are taken in blocks of consecutive pixels, one per vector lane (z
// runs fastest, so a block is usually a run of depths). For each block the
// engine keeps the elements the window weighs non-zero for some lane, with
// their weights and receive distances, which every transmit shares; only
// elements within the aperture's reach are looked at. The vector kernels
// (kernel_table.h) do the arithmetic; blocks are shared among the threads
// (pool.h). A pixel's sum runs over elements, transmits and taps in a fixed
// order, whatever the thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "engine.h"
#include "pool.h"

namespace sorvek {
namespace detail {
namespace {

// Below this many (pixel, transmit, element) triples a call runs on one thread.
constexpr std::uint64_t kParallelWork = 1u << 15;

// Blocks taken by a thread at a time.
constexpr std::int64_t kBlocksPerPiece = 4;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A bound on the lateral distance |x_pixel - x_element| of any element that an
// aperture window can weigh non-zero at this depth, or infinity when there is
// none. The margins cover the roundings of the window's own arithmetic.
float apertureReach(float f_number, float depth, float x) {
    const float f = std::fabs(f_number);
    // the window's arithmetic rounds depths below 2^-60 beyond any margin:
    // subnormal ones, and the others when it scales them by 2^-66 for an
    // element more than 2^62 away
    if (!(depth >= 0x1p-60f && f > 0.0f && std::isfinite(depth) && std::isfinite(f)))
        return kInfinity;
    const float h = depth / (2.0f * f);
    return h + h * 0x1p-10f + std::fabs(x) * 0x1p-20f + 1e-18f;
}

// The engine's element order: by x, NaN last, then by number.
struct ElementOrder {
    std::vector<float> x, y, z;
    std::vector<std::int64_t> index;
    std::int64_t finite_end = 0;  // elements before it have a number as x

    explicit ElementOrder(const std::vector<float>& positions) {
        const std::int64_t ne = static_cast<std::int64_t>(positions.size() / 3);
        index.resize(ne);
        std::iota(index.begin(), index.end(), std::int64_t{0});
        auto x_of = [&](std::int64_t e) { return positions[3 * e]; };
        std::stable_sort(index.begin(), index.end(), [&](std::int64_t a, std::int64_t b) {
            const bool na = std::isnan(x_of(a)), nb = std::isnan(x_of(b));
            return na != nb ? nb : (!na && x_of(a) < x_of(b));
        });
        x.resize(ne);
        y.resize(ne);
        z.resize(ne);
        for (std::int64_t i = 0; i < ne; ++i) {
            x[i] = positions[3 * index[i]];
            y[i] = positions[3 * index[i] + 1];
            z[i] = positions[3 * index[i] + 2];
            if (!std::isnan(x[i])) finite_end = i + 1;
        }
    }
};

// Per-thread buffers of one call.
struct BlockScratch {
    alignas(64) float px[kMaxLanes] = {}, py[kMaxLanes] = {}, pz[kMaxLanes] = {};
    std::vector<std::int64_t> index;
    std::vector<float> receive, weight, transmit;

    BlockScratch(std::int64_t ne, std::int64_t nt)
        : index(ne), receive(ne * kMaxLanes), weight(ne * kMaxLanes), transmit(nt * kMaxLanes) {}
};

}  // namespace

void runEngine(const EnginePlan& plan) {
    const BeamformerGeometry& g = *plan.geometry;
    const int C = plan.components;
    const std::int64_t nb_pixels = static_cast<std::int64_t>(g.nb_pixels());
    if (nb_pixels == 0) return;
    const std::int64_t frame_out = nb_pixels * C;
    const std::int64_t nt = plan.nb_transmits;
    const std::int64_t ne = static_cast<std::int64_t>(g.nb_elements());
    const std::int64_t ns = static_cast<std::int64_t>(g.nb_samples());
    if (nt == 0 || ne == 0 || plan.usable == 0) {
        std::fill(plan.out, plan.out + plan.frames * frame_out, 0.0f);
        return;
    }

    const int L = kernelTable().lanes;
    const ElementOrder order(g.element_positions());
    const float* x_axis = g.x_im_axis().data();
    const float* y_axis = g.y_im_axis().data();
    const float* z_axis = g.z_im_axis().data();
    const std::int64_t ny = static_cast<std::int64_t>(g.ny());
    const std::int64_t nz = static_cast<std::int64_t>(g.nz());
    const bool parallel =
        static_cast<std::uint64_t>(nb_pixels) * static_cast<std::uint64_t>(nt * ne) >=
        kParallelWork;
    const std::int64_t frame_group = std::min<std::int64_t>(plan.frames, kFrameGroup);
    const std::int64_t nb_groups = (plan.frames + frame_group - 1) / frame_group;

    SumArgs common{};  // what every block shares
    common.frame_in = nt * ne * ns * C;
    common.transmit_stride = ne * ns * C;
    common.row = ns * C;
    common.frame_out = frame_out;
    common.nb_transmits = nt;
    common.i_sound_speed = plan.i_sound_speed.data();
    common.offset = plan.offset.data();
    common.usable = plan.usable;
    common.span = plan.span;
    common.first = plan.first;
    common.fs = plan.fs;

    // Blocks run along z within a column of the image. They are taken band by
    // band (the same depths in every column, then the next depths), so that
    // the samples one band reads stay in the caches while all columns read
    // them; images with fewer depths than lanes are cut into plain runs of
    // consecutive pixels. Frame groups come outermost: each one is a pass
    // over the image.
    const bool bands = nz >= L;
    const std::int64_t per_column = bands ? (nz + L - 1) / L : 0;
    const std::int64_t columns = bands ? nb_pixels / nz : 0;
    const std::int64_t blocks_per_image = bands ? per_column * columns : (nb_pixels + L - 1) / L;
    const std::int64_t nb_blocks = blocks_per_image * nb_groups;
    const int slots =
        threadSlots(parallel, (nb_blocks + kBlocksPerPiece - 1) / kBlocksPerPiece);
    std::vector<BlockScratch> scratch(slots, BlockScratch(ne, nt));

    auto run_block = [&](BlockScratch& s, std::int64_t block) {
        const std::int64_t f0 = (block / blocks_per_image) * frame_group;
        block %= blocks_per_image;
        std::int64_t p0;
        int lanes;
        if (bands) {
            const std::int64_t band = block / columns;
            p0 = (block % columns) * nz + band * L;
            lanes = static_cast<int>(std::min<std::int64_t>(L, nz - band * L));
        } else {
            p0 = block * L;
            lanes = static_cast<int>(std::min<std::int64_t>(L, nb_pixels - p0));
        }
        float lo = kInfinity, hi = -kInfinity;
        bool bounded = plan.has_aperture;
        for (int l = 0; l < L; ++l) {
            // lanes past the last pixel repeat it
            const std::int64_t p = p0 + std::min(l, lanes - 1);
            s.px[l] = x_axis[p / (nz * ny)];
            s.py[l] = y_axis[(p / nz) % ny];
            s.pz[l] = z_axis[p % nz];
            if (!bounded) continue;
            const float reach = apertureReach(plan.f_number, s.pz[l], s.px[l]);
            if (!(reach < kInfinity)) bounded = false;
            // NaN comparisons are false: a pixel whose x is NaN weighs 0
            // everywhere and widens nothing
            if (s.px[l] - reach < lo) lo = s.px[l] - reach;
            if (s.px[l] + reach > hi) hi = s.px[l] + reach;
        }

        ElementArgs e{};
        e.px = s.px;
        e.py = s.py;
        e.pz = s.pz;
        e.ex = order.x.data();
        e.ey = order.y.data();
        e.ez = order.z.data();
        e.index = order.index.data();
        if (bounded) {
            // elements whose x is NaN are looked at in all cases
            const float* xs = order.x.data();
            const float* end = xs + order.finite_end;
            e.ranges[0][0] = std::lower_bound(xs, end, lo) - xs;
            e.ranges[0][1] = std::max(e.ranges[0][0], std::upper_bound(xs, end, hi) - xs);
            e.ranges[1][0] = order.finite_end;
            e.ranges[1][1] = ne;
        } else {
            e.ranges[0][1] = ne;
        }
        e.out_index = s.index.data();
        e.out_receive = s.receive.data();
        e.out_weight = s.weight.data();
        const std::int64_t selected = plan.select_elements(e, plan.window);

        if (selected > 0) {
            const TransmitArgs t{s.px, s.py, s.pz, nt, s.transmit.data()};
            plan.transmit_distances(t, plan.laws);
        }

        SumArgs a = common;
        a.in = plan.in + f0 * common.frame_in;
        a.nb_frames = std::min(frame_group, plan.frames - f0);
        a.out = plan.out + f0 * frame_out + p0 * C;
        a.lanes = lanes;
        a.transmit = s.transmit.data();
        a.nb_selected = selected;
        a.index = s.index.data();
        a.receive = s.receive.data();
        a.weight = s.weight.data();
        plan.sum(a);
    };

    parallelFor(nb_blocks, kBlocksPerPiece, slots,
                [&](int slot, std::int64_t begin, std::int64_t end) {
                    for (std::int64_t b = begin; b < end; ++b) run_block(scratch[slot], b);
                });
}

}  // namespace detail
}  // namespace sorvek
