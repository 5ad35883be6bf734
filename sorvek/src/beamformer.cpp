/*
 * Builds the geometry that the host and device beamformers share. Each constructor takes the
 * element positions as flat x, y, z triples plus the time and image axes by value, moves them into
 * members, and derives every count from their sizes. The host and device constructors only forward
 * to the geometry, so the checks on positions and sample count run once for either side.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvek/beamformer/beamformer_device.h"
#include "sorvek/beamformer/beamformer_host.h"

namespace sorvek {

// The counts are read from the moved-into members, not from the moved-from arguments. That works
// only because members are initialised in declaration order, so the vectors must stay declared
// ahead of the counts.
BeamformerGeometry::BeamformerGeometry(std::vector<float> element_positions,
                                       std::vector<float> t_axis, std::vector<float> x_im_axis,
                                       std::vector<float> y_im_axis, std::vector<float> z_im_axis)
    : element_positions_(std::move(element_positions)),
      t_axis_(std::move(t_axis)),
      x_im_axis_(std::move(x_im_axis)),
      y_im_axis_(std::move(y_im_axis)),
      z_im_axis_(std::move(z_im_axis)),
      nb_elements_(element_positions_.size() / 3),
      nb_samples_(t_axis_.size()),
      nx_(x_im_axis_.size()),
      ny_(y_im_axis_.size()),
      nz_(z_im_axis_.size()) {
    // The element count above is rounded down, so 31 values would give 10 elements and silently
    // drop one coordinate. Rejecting any leftover keeps every element a full triple.
    if (element_positions_.size() % 3 != 0)
        throw std::invalid_argument("element_positions holds " +
                                    std::to_string(element_positions_.size()) +
                                    " values, not a multiple of 3 (x, y, z per element)");
    // Only the sample count has an upper bound here. Empty axes and zero elements pass and are
    // left to the engines.
    if (nb_samples_ > kMaxSamples)
        throw std::invalid_argument("t_axis holds " + std::to_string(nb_samples_) +
                                    " samples, more than " + std::to_string(kMaxSamples));
}

BeamformerHost::BeamformerHost(std::vector<float> element_positions, std::vector<float> t_axis,
                               std::vector<float> x_im_axis, std::vector<float> y_im_axis,
                               std::vector<float> z_im_axis)
    : BeamformerGeometry(std::move(element_positions), std::move(t_axis), std::move(x_im_axis),
                         std::move(y_im_axis), std::move(z_im_axis)) {}

BeamformerDevice::BeamformerDevice(std::vector<float> element_positions,
                                   std::vector<float> t_axis, std::vector<float> x_im_axis,
                                   std::vector<float> y_im_axis, std::vector<float> z_im_axis)
    : BeamformerGeometry(std::move(element_positions), std::move(t_axis), std::move(x_im_axis),
                         std::move(y_im_axis), std::move(z_im_axis)) {}

}  // namespace sorvek
