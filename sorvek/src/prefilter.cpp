#include "sorvek/interpolation/prefilter.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_record_internal.h"
#include "pool.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {
namespace {

// Poles of the inverse of the scheme's kernel sampled at the integers.
struct Poles {
    int count;
    double z[2];
};

template <InterpScheme S>
constexpr Poles kPoles = {0, {0.0, 0.0}};
template <>
constexpr Poles kPoles<BSPLINE_3> = {1, {-0.2679491924311228, 0.0}};
template <>
constexpr Poles kPoles<BSPLINE_4> = {2, {-0.3613412259002118, -0.013725429297341663}};
template <>
constexpr Poles kPoles<BSPLINE_5> = {2, {-0.43057534709997825, -0.04309628820326328}};
template <>
constexpr Poles kPoles<OMOMS_3> = {1, {-0.34413115425505025, 0.0}};

// First value of the causal filter over the mirrored row.
double causalInitMirror(const double* c, std::int64_t n, double z) {
    const auto horizon = static_cast<std::int64_t>(std::ceil(std::log(1e-17) / std::log(std::fabs(z))));
    if (horizon < n) {
        double zn = z;
        double sum = c[0];
        for (std::int64_t k = 1; k < horizon; ++k) {
            sum += zn * c[k];
            zn *= z;
        }
        return sum;
    }
    // The mirrored row repeats every 2n - 2 samples.
    double zn = z;
    const double iz = 1.0 / z;
    double z2n = std::pow(z, static_cast<double>(n - 1));
    double sum = c[0] + z2n * c[n - 1];
    z2n *= z2n * iz;
    for (std::int64_t k = 1; k < n - 1; ++k) {
        sum += (zn + z2n) * c[k];
        zn *= z;
        z2n *= iz;
    }
    return sum / (1.0 - zn * zn);
}

// With the zero boundary the row stands for a signal that is 0 outside it, and
// each pole filters that whole signal. After the first pole it is no longer 0
// outside the row but decays from the end samples geometrically with that pole
// (sample -m is p^m times sample 0, sample n-1+m is p^m times sample n-1): the
// second pole's start values sum these tails in closed form. No scheme has more
// than two poles.
void filterRow(double* c, std::int64_t n, const Poles& poles, char boundary) {
    const bool mirror = boundary == kBoundaryMirror;
    if (mirror && n < 2) return;  // a constant is its own coefficient
    double gain = 1.0;
    for (int i = 0; i < poles.count; ++i) gain *= (1.0 - poles.z[i]) * (1.0 - 1.0 / poles.z[i]);
    for (std::int64_t k = 0; k < n; ++k) c[k] *= gain;
    double tail_pole = 0.0;  // zero boundary: the pole the signal decays with outside the row
    for (int i = 0; i < poles.count; ++i) {
        const double z = poles.z[i];
        const double zt = z * tail_pole;
        const double end = c[n - 1];
        if (mirror)
            c[0] = causalInitMirror(c, n, z);
        else
            c[0] /= 1.0 - zt;
        for (std::int64_t k = 1; k < n; ++k) c[k] += z * c[k - 1];
        const double tail = mirror ? z * c[n - 2] + c[n - 1] : c[n - 1] + end * (zt / (1.0 - zt));
        c[n - 1] = (z / (z * z - 1.0)) * tail;
        for (std::int64_t k = n - 2; k >= 0; --k) c[k] = z * (c[k + 1] - c[k]);
        tail_pole = z;
    }
}

// Filters nb_channels rows of nb_samples elements of `components` floats each,
// every component on its own.
void filterRows(float* data, std::int64_t nb_channels, std::int64_t nb_samples, int components,
                const Poles& poles, char boundary) {
    const std::int64_t lines = nb_channels * components;
    const bool parallel = lines * nb_samples >= (1 << 16);
    constexpr std::int64_t kLinesPerPiece = 8;  // even: both parts of a complex row together
    const int slots = threadSlots(parallel, (lines + kLinesPerPiece - 1) / kLinesPerPiece);
    std::vector<std::vector<double>> rows(slots, std::vector<double>(nb_samples));
    parallelFor(lines, kLinesPerPiece, slots, [&](int slot, std::int64_t begin, std::int64_t end) {
        double* c = rows[slot].data();
        for (std::int64_t line = begin; line < end; ++line) {
            float* row = data + (line / components) * nb_samples * components + line % components;
            for (std::int64_t k = 0; k < nb_samples; ++k) c[k] = row[k * components];
            filterRow(c, nb_samples, poles, boundary);
            for (std::int64_t k = 0; k < nb_samples; ++k)
                row[k * components] = static_cast<float>(c[k]);
        }
    });
}

std::string describe(char code) {
    const int v = static_cast<signed char>(code);
    if (v >= 32 && v < 127) return std::string("'") + code + "'";
    return std::to_string(v);
}

template <InterpScheme S, class T>
void prefilter(int side, T* data, int nb_channels, int nb_samples, char boundary,
               const void* stream) {
    recordPrefilter(side, S, data, nb_channels, nb_samples, boundary, stream);
    if (boundary != kBoundaryMirror && boundary != kBoundaryZero)
        throw std::invalid_argument("unknown boundary code " + describe(boundary) +
                                    " (expected 'm' mirror or 'z' zero)");
    constexpr Poles poles = kPoles<S>;
    if (poles.count == 0 || data == nullptr || nb_channels <= 0 || nb_samples <= 0) return;
    filterRows(reinterpret_cast<float*>(data), nb_channels, nb_samples,
               ElementTraits<T>::kComponents, poles, boundary);
}

}  // namespace
}  // namespace detail

template <InterpScheme S>
void prefilterChannelHost(float* data, int nb_channels, int nb_samples, char boundary) {
    detail::prefilter<S>(detail::kSideHost, data, nb_channels, nb_samples, boundary, nullptr);
}

template <InterpScheme S>
void prefilterChannelHost(std::complex<float>* data, int nb_channels, int nb_samples,
                          char boundary) {
    detail::prefilter<S>(detail::kSideHost, data, nb_channels, nb_samples, boundary, nullptr);
}

template <InterpScheme S>
void prefilterChannelDevice(float* data, int nb_channels, int nb_samples, char boundary,
                            CUstream_st* stream) {
    detail::prefilter<S>(detail::kSideDevice, data, nb_channels, nb_samples, boundary, stream);
}

template <InterpScheme S>
void prefilterChannelDevice(thrust::complex<float>* data, int nb_channels, int nb_samples,
                            char boundary, CUstream_st* stream) {
    detail::prefilter<S>(detail::kSideDevice, data, nb_channels, nb_samples, boundary, stream);
}

#define SORVEK_PREFILTER_INSTANCES(S, unused)                                                   \
    template SORVEK_API void prefilterChannelHost<S>(float*, int, int, char);                   \
    template SORVEK_API void prefilterChannelHost<S>(std::complex<float>*, int, int, char);     \
    template SORVEK_API void prefilterChannelDevice<S>(float*, int, int, char, CUstream_st*);   \
    template SORVEK_API void prefilterChannelDevice<S>(thrust::complex<float>*, int, int, char, \
                                                       CUstream_st*);

SORVEK_FOR_EACH_SCHEME(SORVEK_PREFILTER_INSTANCES, unused)

}  // namespace sorvek
