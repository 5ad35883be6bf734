// The types that make up the instances of libsorvek, in the order that numbers
// them (delay-law order, scheme, window order), and the macros that
// instantiate every combination.
#pragma once

#include <complex>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include <thrust/complex.h>

#include "sorvek/delay_law/delay_law.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

namespace sorvek {
namespace detail {

using DelayLawTypes = std::tuple<PlaneWave2D, PlaneWave3D, DivergingWave>;
using WindowTypes =
    std::tuple<Boxcar, Hanning, Hamming, IdentityWindow, Selfridge2D, Selfridge3D, Tukey>;

template <class X, class Tuple>
struct IndexIn;
template <class X, class... Ts>
struct IndexIn<X, std::tuple<Ts...>> {
    static constexpr int value = [] {
        constexpr bool hits[] = {std::is_same<X, Ts>::value...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (hits[i]) return static_cast<int>(i);
        return -1;
    }();
    static_assert(value >= 0, "type not in the list");
};

template <class D>
constexpr int delayLawIndex() { return IndexIn<D, DelayLawTypes>::value; }
template <class W>
constexpr int windowIndex() { return IndexIn<W, WindowTypes>::value; }

// Elements are one float (RF) or two floats, real part first (IQ).
template <class T>
struct ElementTraits;
template <>
struct ElementTraits<float> {
    static constexpr int kComponents = 1;
};
template <>
struct ElementTraits<std::complex<float>> {
    static constexpr int kComponents = 2;
};
template <>
struct ElementTraits<thrust::complex<float>> {
    static constexpr int kComponents = 2;
};
static_assert(sizeof(std::complex<float>) == 8 && sizeof(thrust::complex<float>) == 8,
              "complex elements are two floats");

}  // namespace detail
}  // namespace sorvek

// X(scheme, args...) for every scheme, in scheme order.
#define SORVEK_FOR_EACH_SCHEME(X, ...)                                                      \
    X(::sorvek::NEAREST, __VA_ARGS__) X(::sorvek::LINEAR, __VA_ARGS__)                      \
    X(::sorvek::KEYS, __VA_ARGS__) X(::sorvek::BSPLINE_3, __VA_ARGS__)                      \
    X(::sorvek::BSPLINE_4, __VA_ARGS__) X(::sorvek::BSPLINE_5, __VA_ARGS__)                 \
    X(::sorvek::OMOMS_3, __VA_ARGS__)

// X(window, args...) for every window value, in window order.
#define SORVEK_FOR_EACH_WINDOW(X, ...)                                                      \
    X(::sorvek::Boxcar, __VA_ARGS__) X(::sorvek::Hanning, __VA_ARGS__)                      \
    X(::sorvek::Hamming, __VA_ARGS__) X(::sorvek::IdentityWindow, __VA_ARGS__)              \
    X(::sorvek::Selfridge2D, __VA_ARGS__) X(::sorvek::Selfridge3D, __VA_ARGS__)             \
    X(::sorvek::Tukey, __VA_ARGS__)
