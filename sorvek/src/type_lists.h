// The types that make up the instances of libsorvek, in the order that numbers
// them (delay-law order, scheme, window order), their counts, and the macros
// that instantiate every combination (checked below against the lists).
#pragma once

#include <complex>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include <thrust/complex.h>

#include "sorvek/delay_law/delay_law.h"
#include "sorvek/interpolation/interpolation.h"
#include "sorvek/window/window_functor.h"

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

namespace sorvek {
namespace detail {

using DelayLawTypes = std::tuple<PlaneWave2D, PlaneWave3D, DivergingWave>;
using WindowTypes =
    std::tuple<Boxcar, Hanning, Hamming, IdentityWindow, Selfridge2D, Selfridge3D, Tukey>;

constexpr int kNbDelayLaws = std::tuple_size<DelayLawTypes>::value;
constexpr int kNbWindows = std::tuple_size<WindowTypes>::value;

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

// The macros list every entry once, in order: they give numbers 0, 1, ... n - 1.
template <std::size_t N>
constexpr bool numbersInOrder(const int (&numbers)[N], int n) {
    if (static_cast<int>(N) != n) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (numbers[i] != static_cast<int>(i)) return false;
    return true;
}
#define SORVEK_SCHEME_NUMBER(S, unused) static_cast<int>(S),
#define SORVEK_WINDOW_NUMBER(W, unused) windowIndex<W>(),
constexpr int kSchemeMacroNumbers[] = {SORVEK_FOR_EACH_SCHEME(SORVEK_SCHEME_NUMBER, unused)};
constexpr int kWindowMacroNumbers[] = {SORVEK_FOR_EACH_WINDOW(SORVEK_WINDOW_NUMBER, unused)};
#undef SORVEK_SCHEME_NUMBER
#undef SORVEK_WINDOW_NUMBER
static_assert(numbersInOrder(kSchemeMacroNumbers, kNbInterpSchemes),
              "SORVEK_FOR_EACH_SCHEME lists every scheme in InterpScheme order");
static_assert(numbersInOrder(kWindowMacroNumbers, kNbWindows),
              "SORVEK_FOR_EACH_WINDOW lists every window in WindowTypes order");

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
