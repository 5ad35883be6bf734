// Receive apodization windows: plain values that weigh the echo of one element
// for one image point. operator()(pos_im, pos_td) takes the image point and the
// element position, like the delay laws, and returns the weight; weight<V>
// is the same formula for any number type of lanes.h.
//
// Aperture windows (Boxcar, Hanning, Hamming, Tukey) open an aperture of
// half-width depth / (2 * f_number) around the image point, depth being the
// image point's z and the distance the lateral (x, y) distance to the element.
// Inside, the weight is the taper at u = distance / half-width in [0, 1];
// outside, and for image points above the array (z < 0), it is 0. An F-number
// of 0 opens the whole array.
//
// Selfridge windows weigh by element directivity: the product, over the
// element's width(s), of sinc(width / wavelength * sin(angle)) times the cosine
// of the angle between the element's normal (+z) and the direction to the
// image point; 0 behind the array, 1 on the element itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "sorvek/cuda_types.h"
#include "sorvek/helper/lanes.h"

namespace sorvek {

namespace window_detail {

constexpr float kPi = 3.14159265358979323846f;

// The weights are written without branches on the element, and once for one
// float and for vectors of lanes (lanes.h).

// Differences of positions are scaled by a power of two before they are
// squared, chosen per lane: by 2^100 when the largest magnitude of the
// arithmetic is below 2^-50, by 2^-66 when that of the squared differences is
// above 2^62, else by 1. Squares of the largest size then neither underflow
// nor overflow, the products are exact, the ratios the windows use do not
// change, and lanes scaled by 1 keep their bits.
constexpr float kScaleUp = 0x1p100f;
constexpr float kScaleDown = 0x1p-66f;

template <class V>
struct PowerOfTwoScale {
    decltype(V() < V()) up, down;

    PowerOfTwoScale(V largest, V largest_squared)
        : up(largest < 0x1p-50f), down(largest_squared > 0x1p62f) {}
    // The value of each lane's scale among three.
    V pick(V if_up, V if_down, V if_one) const {
        return vselect(up, if_up, vselect(down, if_down, if_one));
    }
    V factor() const { return pick(V(kScaleUp), V(kScaleDown), V(1.0f)); }
};

// The scale of differences that are all squared.
template <class V>
inline V scaleOfSquared(V largest) {
    return PowerOfTwoScale<V>(largest, largest).factor();
}

// Aperture coordinate u in [0, 1] of the element, or -1 outside (NaN fields
// fall outside too).
template <class V>
inline V aperturePosition(float f_number, const Point3<V>& pos_im, const Point3<V>& pos_td) {
    const V dx = pos_im.x - pos_td.x;
    const V dy = pos_im.y - pos_td.y;
    const V depth = pos_im.z;
    // the depth is not squared: it takes no part in scaling down, where small
    // lateral distances would vanish that a large F-number makes count
    const V lateral = vmax(vabs(dx), vabs(dy));
    const PowerOfTwoScale<V> scale(vmax(lateral, vabs(depth)), lateral);
    const V s = scale.factor();
    const V sx = dx * s;
    const V sy = dy * s;
    const V scaled_depth = depth * s;
    const V reach = (2.0f * std::fabs(f_number)) * vsqrt(sx * sx + sy * sy);
    // 1 / scaled_depth from the image point alone, for each scale; depths
    // whose reciprocal would overflow count as 2^-126, which keeps u within
    // [0, 1] inside
    const V inv_depth = scale.pick(1.0f / (depth * kScaleUp),
                                   1.0f / vmax(depth * kScaleDown, V(0x1p-126f)),
                                   1.0f / vmax(depth, V(0x1p-126f)));
    const V u = reach * inv_depth;
    return vselect(reach <= scaled_depth, vselect(scaled_depth > 0.0f, u, V(0.0f)), V(-1.0f));
}

// sin(x) for |x| <= pi/2: Taylor series to x^11, error below 6e-8.
template <class V>
inline V sinPoly(V x) {
    const V x2 = x * x;
    const V p =
        ((((-(1.0f / 39916800.0f) * x2 + (1.0f / 362880.0f)) * x2 - (1.0f / 5040.0f)) * x2 +
          (1.0f / 120.0f)) * x2 - (1.0f / 6.0f)) * x2;
    return x + x * p;
}

// cos(pi u) for u in [0, 1].
template <class V>
inline V cosPiUnit(V u) { return sinPoly(kPi * (0.5f - u)); }

template <class V>
inline V raisedCosine(float a0, V u) { return a0 + (1.0f - a0) * cosPiUnit(u); }

// sin(a) / a, 1 at 0; 0 for |a| >= 1e6 (where it is below 1e-6) and for NaN.
template <class V>
inline V sinc(V a) {
    const auto in_range = vabs(a) < 1e6f;
    const V b = vselect(in_range, a, V(0.0f));
    // b = k pi + r with |r| <= pi/2; pi split in two for an exact k * pi
    const auto k = vtrunc(b * (1.0f / kPi) + vselect(b >= 0.0f, V(0.5f), V(-0.5f)));
    const V kf = vfloat(k);
    const V r = (b - kf * 3.140625f) - kf * 9.67653589793e-4f;
    const V sr = sinPoly(r);
    const V q = vselect(vodd(k), -sr, sr) / b;
    return vselect(in_range, vselect(b == 0.0f, V(1.0f), q), V(0.0f));
}

}  // namespace window_detail

// The F-number that Boxcar, Hanning and Hamming hold, their one field.
class FNumberWindow {
public:
    FNumberWindow() = default;
    explicit FNumberWindow(float f_number) : f_number_(f_number) {}
    float f_number() const { return f_number_; }

protected:
    template <class V>
    V aperture(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        return window_detail::aperturePosition(f_number_, pos_im, pos_td);
    }
    // a0 + (1 - a0) cos(pi u) inside the aperture, 0 outside.
    template <class V>
    V raisedCosineWeight(float a0, const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        const V u = aperture(pos_im, pos_td);
        const V taper = window_detail::raisedCosine(a0, u);
        return vselect(u >= 0.0f, taper, V(0.0f));
    }

private:
    friend struct WindowLayout;
    float f_number_ = 0.0f;
};

class Boxcar : public FNumberWindow {
public:
    using FNumberWindow::FNumberWindow;
    float operator()(float3 pos_im, float3 pos_td) const {
        return weight(point3(pos_im), point3(pos_td));
    }
    template <class V>
    V weight(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        return vselect(aperture(pos_im, pos_td) >= 0.0f, V(1.0f), V(0.0f));
    }
};

class Hanning : public FNumberWindow {
public:
    using FNumberWindow::FNumberWindow;
    float operator()(float3 pos_im, float3 pos_td) const {
        return weight(point3(pos_im), point3(pos_td));
    }
    template <class V>
    V weight(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        return raisedCosineWeight(0.5f, pos_im, pos_td);
    }
};

class Hamming : public FNumberWindow {
public:
    using FNumberWindow::FNumberWindow;
    float operator()(float3 pos_im, float3 pos_td) const {
        return weight(point3(pos_im), point3(pos_td));
    }
    template <class V>
    V weight(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        return raisedCosineWeight(0.54f, pos_im, pos_td);
    }
};

// Every element weighs 1.
class IdentityWindow {
public:
    float operator()(float3, float3) const { return 1.0f; }
    template <class V>
    V weight(const Point3<V>&, const Point3<V>&) const {
        return V(1.0f);
    }
};

// Directivity in the x-z plane of a linear array of elements el_width wide.
class Selfridge2D {
public:
    Selfridge2D() = default;
    // el_width_y_ is kept at 0: the 2-D weight ignores the elevation.
    Selfridge2D(float wavelength, float el_width)
        : wavelength_(wavelength),
          el_width_x_(el_width),
          el_width_y_(0.0f),
          factor_(window_detail::kPi * el_width / wavelength) {}
    float wavelength() const { return wavelength_; }
    float el_width_x() const { return el_width_x_; }
    float el_width_y() const { return el_width_y_; }
    float factor() const { return factor_; }
    float operator()(float3 pos_im, float3 pos_td) const {
        return weight(point3(pos_im), point3(pos_td));
    }
    template <class V>
    V weight(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        const V dx = pos_im.x - pos_td.x;
        const V dz = pos_im.z - pos_td.z;
        const V s = window_detail::scaleOfSquared(vmax(vabs(dx), vabs(dz)));
        const V sx = dx * s;
        const V sz = dz * s;
        const V inv_r = 1.0f / vsqrt(sx * sx + sz * sz);
        const V cos_a = sz * inv_r;
        const V w = window_detail::sinc(factor_ * (sx * inv_r)) * cos_a;
        return vselect((dx == 0.0f) & (dz == 0.0f), V(1.0f),
                       vselect(cos_a > 0.0f, w, V(0.0f)));
    }

private:
    friend struct WindowLayout;
    float wavelength_ = 0.0f;
    float el_width_x_ = 0.0f;
    float el_width_y_ = 0.0f;
    float factor_ = 0.0f;  // pi * el_width_x / wavelength
};

// Directivity of a matrix array of el_width_x by el_width_y elements.
class Selfridge3D {
public:
    Selfridge3D() = default;
    Selfridge3D(float wavelength, float el_width_x, float el_width_y)
        : wavelength_(wavelength),
          el_width_x_(el_width_x),
          el_width_y_(el_width_y),
          factor_x_(window_detail::kPi * el_width_x / wavelength),
          factor_y_(window_detail::kPi * el_width_y / wavelength) {}
    float wavelength() const { return wavelength_; }
    float el_width_x() const { return el_width_x_; }
    float el_width_y() const { return el_width_y_; }
    float factor_x() const { return factor_x_; }
    float factor_y() const { return factor_y_; }
    float operator()(float3 pos_im, float3 pos_td) const {
        return weight(point3(pos_im), point3(pos_td));
    }
    template <class V>
    V weight(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        const V dx = pos_im.x - pos_td.x;
        const V dy = pos_im.y - pos_td.y;
        const V dz = pos_im.z - pos_td.z;
        const V s = window_detail::scaleOfSquared(vmax(vmax(vabs(dx), vabs(dy)), vabs(dz)));
        const V sx = dx * s;
        const V sy = dy * s;
        const V sz = dz * s;
        const V inv_r = 1.0f / vsqrt((sx * sx + sy * sy) + sz * sz);
        const V cos_a = sz * inv_r;
        const V w = window_detail::sinc(factor_x_ * (sx * inv_r)) *
                    window_detail::sinc(factor_y_ * (sy * inv_r)) * cos_a;
        const auto on_element = (dx == 0.0f) & (dy == 0.0f) & (dz == 0.0f);
        return vselect(on_element, V(1.0f), vselect(cos_a > 0.0f, w, V(0.0f)));
    }

private:
    friend struct WindowLayout;
    float wavelength_ = 0.0f;
    float el_width_x_ = 0.0f;
    float el_width_y_ = 0.0f;
    float factor_x_ = 0.0f;  // pi * el_width_x / wavelength
    float factor_y_ = 0.0f;  // pi * el_width_y / wavelength
};

// Flat over the inner 1 - alpha of the aperture, a cosine taper over the rest:
// alpha 0 is the boxcar, alpha 1 the Hanning window.
class Tukey {
public:
    Tukey() = default;
    Tukey(float alpha, float f_number) : alpha_(alpha), f_number_(f_number) {}
    float alpha() const { return alpha_; }
    float f_number() const { return f_number_; }
    float operator()(float3 pos_im, float3 pos_td) const {
        return weight(point3(pos_im), point3(pos_td));
    }
    template <class V>
    V weight(const Point3<V>& pos_im, const Point3<V>& pos_td) const {
        const V u = window_detail::aperturePosition(f_number_, pos_im, pos_td);
        const float flat = 1.0f - alpha_;
        const V taper = 0.5f + 0.5f * window_detail::cosPiUnit((u - flat) / alpha_);
        return vselect(u >= 0.0f, vselect(u <= flat, V(1.0f), taper), V(0.0f));
    }

private:
    friend struct WindowLayout;
    float alpha_ = 0.0f;
    float f_number_ = 0.0f;
};

// The values are copied byte for byte by callers: their layouts are fixed.
struct WindowLayout {
    template <class W>
    static constexpr bool fNumberOnly() {
        return sizeof(W) == 4 && alignof(W) == 4 && offsetof(W, f_number_) == 0 &&
               std::is_standard_layout<W>::value && std::is_trivially_copyable<W>::value;
    }

    static_assert(sizeof(Selfridge2D) == 16 && alignof(Selfridge2D) == 4, "Selfridge2D");
    static_assert(offsetof(Selfridge2D, wavelength_) == 0, "Selfridge2D");
    static_assert(offsetof(Selfridge2D, el_width_x_) == 4, "Selfridge2D");
    static_assert(offsetof(Selfridge2D, el_width_y_) == 8, "Selfridge2D");
    static_assert(offsetof(Selfridge2D, factor_) == 12, "Selfridge2D");

    static_assert(sizeof(Selfridge3D) == 20 && alignof(Selfridge3D) == 4, "Selfridge3D");
    static_assert(offsetof(Selfridge3D, wavelength_) == 0, "Selfridge3D");
    static_assert(offsetof(Selfridge3D, el_width_x_) == 4, "Selfridge3D");
    static_assert(offsetof(Selfridge3D, el_width_y_) == 8, "Selfridge3D");
    static_assert(offsetof(Selfridge3D, factor_x_) == 12, "Selfridge3D");
    static_assert(offsetof(Selfridge3D, factor_y_) == 16, "Selfridge3D");

    static_assert(sizeof(Tukey) == 8 && alignof(Tukey) == 4, "Tukey");
    static_assert(offsetof(Tukey, alpha_) == 0, "Tukey");
    static_assert(offsetof(Tukey, f_number_) == 4, "Tukey");

    static_assert(sizeof(IdentityWindow) == 1, "IdentityWindow");
    static_assert(std::is_trivially_copyable<Selfridge2D>::value &&
                      std::is_trivially_copyable<Selfridge3D>::value &&
                      std::is_trivially_copyable<Tukey>::value,
                  "window values are copied as bytes");
};
static_assert(WindowLayout::fNumberOnly<Boxcar>() && WindowLayout::fNumberOnly<Hanning>() &&
                  WindowLayout::fNumberOnly<Hamming>(),
              "Boxcar, Hanning, Hamming");

}  // namespace sorvek
