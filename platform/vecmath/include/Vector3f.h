#pragma once
// Three-float vector of the 3-D math library, inline like Vector2f.

#include <algorithm>
#include <cmath>

class Vector3f {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    constexpr Vector3f() = default;
    constexpr Vector3f(float ax, float ay, float az) : x(ax), y(ay), z(az) {}

    constexpr Vector3f operator+(const Vector3f& b) const { return {x + b.x, y + b.y, z + b.z}; }
    constexpr Vector3f operator-(const Vector3f& b) const { return {x - b.x, y - b.y, z - b.z}; }
    constexpr Vector3f operator-() const { return {-x, -y, -z}; }
    constexpr Vector3f operator*(float s) const { return {x * s, y * s, z * s}; }
    constexpr Vector3f operator/(float s) const { return {x / s, y / s, z / s}; }
    Vector3f& operator+=(const Vector3f& b) { x += b.x; y += b.y; z += b.z; return *this; }
    Vector3f& operator-=(const Vector3f& b) { x -= b.x; y -= b.y; z -= b.z; return *this; }
    Vector3f& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
    Vector3f& operator/=(float s) { x /= s; y /= s; z /= s; return *this; }
    constexpr bool operator==(const Vector3f& b) const { return x == b.x && y == b.y && z == b.z; }

    constexpr float Dot(const Vector3f& b) const { return x * b.x + y * b.y + z * b.z; }
    // Cross product, right-handed: (1,0,0) ^ (0,1,0) = (0,0,1).
    constexpr Vector3f operator^(const Vector3f& b) const
    {
        return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x};
    }
    // Position of this vector along b: (a . b) / |b|^2.
    float operator/(const Vector3f& b) const { return Dot(b) / b.Dot(b); }

    float Length() const { return std::sqrt(x * x + y * y + z * z); }
    // A zero vector stays zero instead of turning into NaN.
    Vector3f& Normalize()
    {
        float len = Length();
        if (len > 0.0f) { x /= len; y /= len; z /= len; }
        return *this;
    }
    Vector3f Normalized() const { Vector3f v = *this; v.Normalize(); return v; }

    // Unsigned angle to b in radians.
    float Angle(const Vector3f& b) const
    {
        float c = Normalized().Dot(b.Normalized());
        return std::acos(std::clamp(c, -1.0f, 1.0f));
    }

    // Foot of the perpendicular from this point onto the line through a and b.
    Vector3f GetPointOnLine(const Vector3f& a, const Vector3f& b) const
    {
        Vector3f u = (b - a).Normalized();
        return a + u * (*this - a).Dot(u);
    }
    float DistanceToLine(const Vector3f& a, const Vector3f& b) const
    {
        return (*this - GetPointOnLine(a, b)).Length();
    }
};

constexpr Vector3f operator*(float s, const Vector3f& v) { return v * s; }

static_assert(sizeof(Vector3f) == 3 * sizeof(float), "Vector3f must stay three floats");
