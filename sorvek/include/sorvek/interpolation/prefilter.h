// Spline prefilters: turn rows of samples into the coefficients that the
// spline schemes interpolate, in place.
//
// The data are nb_channels consecutive rows of nb_samples consecutive
// elements. For BSPLINE_3, BSPLINE_4, BSPLINE_5 and OMOMS_3 every row is run
// through the scheme's recursive filter (a causal and an anticausal
// first-order filter per pole), so that interpolating the coefficients at an
// integer position k gives back sample k; complex rows are filtered part by
// part. NEAREST, LINEAR and KEYS interpolate the samples themselves: their
// prefilters check the boundary code and leave the data unchanged.
//
// Boundary codes (how the signal is taken to continue beyond the row):
//   'm'  mirror: whole-sample symmetric (sample -k is sample k, sample n-1+k
//        is sample n-1-k, for the row's n = nb_samples). This is the extension
//        the interpolation values apply, so every sample, the first and last
//        included, comes back. A row of one sample is its own coefficient.
//   'z'  zero: the signal is 0 outside the row. The coefficients are those of
//        the zero-padded signal, at the row's ends too; interpolating them
//        gives back every sample whose taps stay inside the row (all but the
//        first and last one or two).
// Any other code throws std::invalid_argument, whatever the scheme and counts.
//
// A row is filtered whole: every coefficient depends on all its samples. An
// interpolation value whose nb_samples is below the row length reads only the
// positions below that count, but mirrors its taps at the row's end as the
// filter does: those positions give back their samples, and in between it
// reads the spline through the whole row (the samples beyond included). One of
// nb_samples 1 reads position 0 only (sample 0), one of 0 reads nothing.
//
// Counts of 0 or below (and a null address) filter nothing. The device
// functions run the same filter on memory at the address given; the stream is
// not used.
#pragma once

#include <complex>

#include <thrust/complex.h>

#include "sorvek/cuda_types.h"
#include "sorvek/export.h"
#include "sorvek/interpolation/interp_common.h"

namespace sorvek {

constexpr char kBoundaryMirror = 'm';
constexpr char kBoundaryZero = 'z';

template <InterpScheme S>
SORVEK_API void prefilterChannelHost(float* data, int nb_channels, int nb_samples, char boundary);

template <InterpScheme S>
SORVEK_API void prefilterChannelHost(std::complex<float>* data, int nb_channels, int nb_samples,
                                     char boundary);

template <InterpScheme S>
SORVEK_API void prefilterChannelDevice(float* data, int nb_channels, int nb_samples,
                                       char boundary, CUstream_st* stream);

template <InterpScheme S>
SORVEK_API void prefilterChannelDevice(thrust::complex<float>* data, int nb_channels,
                                       int nb_samples, char boundary, CUstream_st* stream);

}  // namespace sorvek
