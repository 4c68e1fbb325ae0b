/*
 * Groups four floats into a value type with component-wise arithmetic that can run at compile
 * time. Each operator returns a new vector and treats w like the other three components, so adding
 * two points with w = 1 gives w = 2.
 */
#pragma once
// Four-float vector of the 3-D math library (homogeneous coordinates).

#include "Vector3f.h"

class Vector4f {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 0.0f;

    constexpr Vector4f() = default;
    constexpr Vector4f(float ax, float ay, float az, float aw) : x(ax), y(ay), z(az), w(aw) {}
    constexpr Vector4f(const Vector3f& v, float aw) : x(v.x), y(v.y), z(v.z), w(aw) {}

    constexpr Vector4f operator+(const Vector4f& b) const { return {x + b.x, y + b.y, z + b.z, w + b.w}; }
    constexpr Vector4f operator-(const Vector4f& b) const { return {x - b.x, y - b.y, z - b.z, w - b.w}; }
    constexpr Vector4f operator*(float s) const { return {x * s, y * s, z * s, w * s}; }
    constexpr Vector4f operator/(float s) const { return {x / s, y / s, z / s, w / s}; }
    // Exact comparison without a tolerance: a NaN component makes a vector unequal even to itself,
    // while 0 and -0 compare equal.
    constexpr bool operator==(const Vector4f& b) const
    {
        return x == b.x && y == b.y && z == b.z && w == b.w;
    }
    constexpr float Dot(const Vector4f& b) const { return x * b.x + y * b.y + z * b.z + w * b.w; }
    // Drops w without dividing by it, so (2, 4, 6, 2) gives (2, 4, 6).
    constexpr Vector3f Xyz() const { return {x, y, z}; }
};

static_assert(sizeof(Vector4f) == 4 * sizeof(float), "Vector4f must stay four floats");
