// Transmit delay laws: plain values that compute the round-trip time of flight
// from the transmit event to an image point and back to one element.
//
// Every law splits the path in two: the transmit distance (to the image point,
// one per transmit) and the receive distance (back to the element, the same
// for every transmit of one law type). The delay is
//     i_sound_speed * (transmit + receive) + offset
// (composeDelay), which is what operator() returns; the engines compute the
// parts on their own and share the receive distance between transmits.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "sorvek/cuda_types.h"
#include "sorvek/helper/lanes.h"
#include "sorvek/helper/math.h"

namespace sorvek {

// Thrown by constructors refusing a configuration that is not supported.
class not_implemented : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

template <class V>
inline V composeDelay(float i_sound_speed, float offset, V transmit, V receive) {
    return i_sound_speed * (transmit + receive) + offset;
}

class PlaneWave2D {
public:
    PlaneWave2D(float mean_sound_speed, float angle, float offset) {
        i_sound_speed_ = 1.0f / mean_sound_speed;
        float s, c;
        sincos_f32(angle, &s, &c);
        cos_angle_ = c;
        sin_angle_ = s;
        offset_ = offset;
    }

    // The 2-D law works in the x-z plane: y of both points is ignored.
    float operator()(float3 pos_im, float3 pos_td) const {
        const Point3<float> im = point3(pos_im);
        return composeDelay(i_sound_speed_, offset_, transmitDistance(im),
                            receiveDistance(im, point3(pos_td)));
    }

    template <class V>
    V transmitDistance(const Point3<V>& im) const {
        return cos_angle_ * im.z + sin_angle_ * im.x;
    }
    template <class V>
    static V receiveDistance(const Point3<V>& im, const Point3<V>& td) {
        const V dx = im.x - td.x;
        const V dz = im.z - td.z;
        return vsqrt(dx * dx + dz * dz);
    }
    float i_sound_speed() const { return i_sound_speed_; }
    float offset() const { return offset_; }

private:
    friend struct DelayLawLayout;
    float i_sound_speed_;
    float cos_angle_;
    float sin_angle_;
    float offset_;
};

class PlaneWave3D {
public:
    PlaneWave3D(float mean_sound_speed, float angle_x, float angle_y, float offset) {
        float sy, cy, sx, cx;
        sincos_f32(angle_y, &sy, &cy);
        sincos_f32(angle_x, &sx, &cx);
        cos_angle_.x = cx;
        cos_angle_.y = cy;
        sin_angle_.x = sx;
        sin_angle_.y = sy;
        i_sound_speed_ = 1.0f / mean_sound_speed;
        offset_ = offset;
    }

    float operator()(float3 pos_im, float3 pos_td) const {
        const Point3<float> im = point3(pos_im);
        return composeDelay(i_sound_speed_, offset_, transmitDistance(im),
                            receiveDistance(im, point3(pos_td)));
    }

    template <class V>
    V transmitDistance(const Point3<V>& im) const {
        const float cx = cos_angle_.x, cy = cos_angle_.y;
        const float sx = sin_angle_.x, sy = sin_angle_.y;
        return ((im.x * sx) * cy + (im.y * cx) * sy) + (im.z * cx) * cy;
    }
    template <class V>
    static V receiveDistance(const Point3<V>& im, const Point3<V>& td) {
        return distance(im, td);
    }
    float i_sound_speed() const { return i_sound_speed_; }
    float offset() const { return offset_; }

private:
    friend struct DelayLawLayout;
    float i_sound_speed_;
    float2 cos_angle_;
    float2 sin_angle_;
    float offset_;
};

class DivergingWave {
public:
    static constexpr const char* kPositiveZMessage =
        "Not implemented (DW virtual source with z > 0)";

    DivergingWave(float mean_sound_speed, float3 virtual_source, float offset) {
        i_sound_speed_ = 1.0f / mean_sound_speed;
        vs_ = virtual_source;
        offset_ = offset;
        // Ordered comparison: +0, -0 and NaN are accepted.
        if (virtual_source.z > 0.0f) {
            std::fputs(kPositiveZMessage, stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
            throw not_implemented(kPositiveZMessage);
        }
    }

    // All three coordinates count, in spite of the 2-D name of the law.
    float operator()(float3 pos_im, float3 pos_td) const {
        const Point3<float> im = point3(pos_im);
        return composeDelay(i_sound_speed_, offset_, transmitDistance(im),
                            receiveDistance(im, point3(pos_td)));
    }

    template <class V>
    V transmitDistance(const Point3<V>& im) const {
        return distance(im, Point3<V>{V(vs_.x), V(vs_.y), V(vs_.z)});
    }
    template <class V>
    static V receiveDistance(const Point3<V>& im, const Point3<V>& td) {
        return distance(im, td);
    }
    float i_sound_speed() const { return i_sound_speed_; }
    float offset() const { return offset_; }

private:
    friend struct DelayLawLayout;
    float i_sound_speed_;
    float3 vs_;
    float offset_;
};

// The layouts are a binary contract with the engines and with callers that
// copy the values byte for byte.
struct DelayLawLayout {
    static_assert(sizeof(PlaneWave2D) == 16 && alignof(PlaneWave2D) == 4, "PlaneWave2D");
    static_assert(offsetof(PlaneWave2D, i_sound_speed_) == 0, "PlaneWave2D");
    static_assert(offsetof(PlaneWave2D, cos_angle_) == 4, "PlaneWave2D");
    static_assert(offsetof(PlaneWave2D, sin_angle_) == 8, "PlaneWave2D");
    static_assert(offsetof(PlaneWave2D, offset_) == 12, "PlaneWave2D");

    static_assert(sizeof(PlaneWave3D) == 32 && alignof(PlaneWave3D) == 8, "PlaneWave3D");
    static_assert(offsetof(PlaneWave3D, i_sound_speed_) == 0, "PlaneWave3D");
    static_assert(offsetof(PlaneWave3D, cos_angle_) == 8, "PlaneWave3D");
    static_assert(offsetof(PlaneWave3D, sin_angle_) == 16, "PlaneWave3D");
    static_assert(offsetof(PlaneWave3D, offset_) == 24, "PlaneWave3D");

    static_assert(sizeof(DivergingWave) == 20 && alignof(DivergingWave) == 4, "DivergingWave");
    static_assert(offsetof(DivergingWave, i_sound_speed_) == 0, "DivergingWave");
    static_assert(offsetof(DivergingWave, vs_) == 4, "DivergingWave");
    static_assert(offsetof(DivergingWave, offset_) == 16, "DivergingWave");
};

}  // namespace sorvek
