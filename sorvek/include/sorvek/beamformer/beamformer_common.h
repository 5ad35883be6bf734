// What host and device engines share: the geometry they are built from and the
// extents of the data and images they expect.
//
// Construction vectors:
//   element_positions  3 * E floats, element e at (x, y, z) = items 3e, 3e+1, 3e+2
//   t_axis             the S sample times of every channel (only its length is
//                      used: times map to samples through the interpolation
//                      value); at most kMaxSamples
//   x_im_axis, y_im_axis, z_im_axis
//                      the nx, ny and nz pixel coordinates
// A call of reconstruct with nb_frames frames and a vector of T delay-law
// values (one per transmit) reads channel data as a C-contiguous array
// (nb_frames, T, E, S) and writes the image as a C-contiguous array
// (nb_frames, nx, ny, nz). For every frame and pixel p:
//   image = sum over transmits t and elements e of
//           window(p, e) * interp(channel[t, e], delay_t(p, e))
// with pixel p at (x_im_axis[ix], y_im_axis[iy], z_im_axis[iz]). Elements of
// zero weight are skipped, and so is a delay whose sample position lies
// outside the channel's usable samples, whatever the weight (NaN included).
// Complex elements are interpolated and summed part by part. A frame count
// below 1 or a null address does nothing; with no transmit, element or usable
// sample the image frames are set to zero.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sorvek/export.h"

namespace sorvek {

class SORVEK_API BeamformerGeometry {
public:
    static constexpr std::uint64_t kMaxSamples = std::uint64_t(1) << 30;

    // Throws std::invalid_argument when element_positions does not hold a
    // whole number of (x, y, z) triples or t_axis is longer than kMaxSamples.
    BeamformerGeometry(std::vector<float> element_positions, std::vector<float> t_axis,
                       std::vector<float> x_im_axis, std::vector<float> y_im_axis,
                       std::vector<float> z_im_axis);

    std::uint64_t nb_elements() const { return nb_elements_; }
    std::uint64_t nb_samples() const { return nb_samples_; }
    std::uint64_t nx() const { return nx_; }
    std::uint64_t ny() const { return ny_; }
    std::uint64_t nz() const { return nz_; }
    std::uint64_t nb_pixels() const { return nx_ * ny_ * nz_; }

    // Extents of the channel data and of the image of one call.
    std::array<std::uint64_t, 4> data_extents(std::uint64_t nb_frames,
                                              std::uint64_t nb_transmits) const {
        return {nb_frames, nb_transmits, nb_elements_, nb_samples_};
    }
    std::array<std::uint64_t, 4> image_extents(std::uint64_t nb_frames) const {
        return {nb_frames, nx_, ny_, nz_};
    }
    // Element counts of the same (products of the extents).
    std::uint64_t data_count(std::uint64_t nb_frames, std::uint64_t nb_transmits) const {
        return nb_frames * nb_transmits * nb_elements_ * nb_samples_;
    }
    std::uint64_t image_count(std::uint64_t nb_frames) const { return nb_frames * nb_pixels(); }

    const std::vector<float>& element_positions() const { return element_positions_; }
    const std::vector<float>& t_axis() const { return t_axis_; }
    const std::vector<float>& x_im_axis() const { return x_im_axis_; }
    const std::vector<float>& y_im_axis() const { return y_im_axis_; }
    const std::vector<float>& z_im_axis() const { return z_im_axis_; }

protected:
    std::vector<float> element_positions_;
    std::vector<float> t_axis_;
    std::vector<float> x_im_axis_;
    std::vector<float> y_im_axis_;
    std::vector<float> z_im_axis_;
    std::uint64_t nb_elements_;
    std::uint64_t nb_samples_;
    std::uint64_t nx_;
    std::uint64_t ny_;
    std::uint64_t nz_;
};

}  // namespace sorvek
