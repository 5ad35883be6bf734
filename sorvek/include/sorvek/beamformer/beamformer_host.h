// Delay-and-sum engine on host memory; runs on all cores.
#pragma once

#include <complex>
#include <vector>

#include "sorvek/beamformer/beamformer_common.h"
#include "sorvek/delay_law/delay_law.h"
#include "sorvek/export.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

namespace sorvek {

class SORVEK_API BeamformerHost : public BeamformerGeometry {
public:
    // Throws std::invalid_argument as BeamformerGeometry does.
    BeamformerHost(std::vector<float> element_positions, std::vector<float> t_axis,
                   std::vector<float> x_im_axis, std::vector<float> y_im_axis,
                   std::vector<float> z_im_axis);

    // T: float or std::complex<float>; D: PlaneWave2D, PlaneWave3D or
    // DivergingWave; I: InterpFunctor<S>; W: a window value. Layouts and
    // meaning: beamformer_common.h. Every combination is instantiated in
    // libsorvek.
    template <class T, class D, class I, class W>
    void reconstruct(const T* raw_data, int nb_frames, std::vector<D> delays, I interp, W window,
                     T* rf_image);

private:
    // Keeps the object the size callers allocate for the platform's engine.
    unsigned char reserved_[64] = {};
};

static_assert(sizeof(BeamformerHost) == 224, "BeamformerHost size");

}  // namespace sorvek
