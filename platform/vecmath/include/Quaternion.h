#pragma once
// Rotation quaternion (x, y, z, w); a new one is the identity (0, 0, 0, 1).

class Matrix4x4;

class Quaternion {
public:
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    constexpr Quaternion() = default;
    constexpr Quaternion(float ax, float ay, float az, float aw) : x(ax), y(ay), z(az), w(aw) {}

    // Takes the rotation part of m (any scale in its upper 3x3 is removed).
    Quaternion& FromMatrix(const Matrix4x4& m);
    // Sets this to the spherical interpolation from a (t = 0) to b (t = 1)
    // along the shorter arc.
    Quaternion& Slerp(const Quaternion& a, const Quaternion& b, float t);

    float Length() const;
    Quaternion& Normalize();
};
