// Transmit delay laws: plain values that compute the round-trip time of flight
// from the transmit event to an image point and back to one element.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "sorvek/cuda_types.h"
#include "sorvek/helper/math.h"

namespace sorvek {

// Thrown by constructors refusing a configuration that is not supported.
class not_implemented : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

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
        const float r_tx = cos_angle_ * pos_im.z + sin_angle_ * pos_im.x;
        const float dx = pos_im.x - pos_td.x;
        const float dz = pos_im.z - pos_td.z;
        const float r_rx = std::sqrt(dx * dx + dz * dz);
        return i_sound_speed_ * (r_tx + r_rx) + offset_;
    }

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
        const float cx = cos_angle_.x, cy = cos_angle_.y;
        const float sx = sin_angle_.x, sy = sin_angle_.y;
        const float r_tx = ((pos_im.x * sx) * cy + (pos_im.y * cx) * sy) + (pos_im.z * cx) * cy;
        const float r_rx = length(pos_im - pos_td);
        return i_sound_speed_ * (r_tx + r_rx) + offset_;
    }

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
        const float r_tx = length(pos_im - vs_);
        const float r_rx = length(pos_im - pos_td);
        return i_sound_speed_ * (r_tx + r_rx) + offset_;
    }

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
