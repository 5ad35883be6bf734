// Delay-and-sum engine on device addresses. On machines without a GPU the
// addresses are host memory owned by the caller, and the engine runs the host
// engine's code on it; the call is complete when it returns.
#pragma once

#include <vector>

#include <thrust/complex.h>

#include "sorvek/beamformer/beamformer_common.h"
#include "sorvek/delay_law/delay_law.h"
#include "sorvek/export.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

namespace sorvek {

class SORVEK_API BeamformerDevice : public BeamformerGeometry {
public:
    // Throws std::invalid_argument as BeamformerGeometry does.
    BeamformerDevice(std::vector<float> element_positions, std::vector<float> t_axis,
                     std::vector<float> x_im_axis, std::vector<float> y_im_axis,
                     std::vector<float> z_im_axis);

    // T: float or thrust::complex<float>; otherwise as BeamformerHost::reconstruct.
    template <class T, class D, class I, class W>
    void reconstruct(const T* raw_data, int nb_frames, std::vector<D> delays, I interp, W window,
                     T* rf_image);

private:
    // Keeps the object the size callers allocate for the platform's engine.
    unsigned char reserved_[288] = {};
};

static_assert(sizeof(BeamformerDevice) == 448, "BeamformerDevice size");

}  // namespace sorvek
