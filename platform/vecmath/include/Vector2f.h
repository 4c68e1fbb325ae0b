#pragma once
// Two-float vector of the 3-D math library. Everything is inline: the
// calibration arithmetic depends on these exact single-precision results.

#include <cmath>

class Vector2f {
public:
    float x = 0.0f;
    float y = 0.0f;

    constexpr Vector2f() = default;
    constexpr Vector2f(float ax, float ay) : x(ax), y(ay) {}

    constexpr Vector2f operator+(const Vector2f& b) const { return {x + b.x, y + b.y}; }
    constexpr Vector2f operator-(const Vector2f& b) const { return {x - b.x, y - b.y}; }
    constexpr Vector2f operator-() const { return {-x, -y}; }
    constexpr Vector2f operator*(float s) const { return {x * s, y * s}; }
    constexpr Vector2f operator/(float s) const { return {x / s, y / s}; }
    Vector2f& operator+=(const Vector2f& b) { x += b.x; y += b.y; return *this; }
    Vector2f& operator-=(const Vector2f& b) { x -= b.x; y -= b.y; return *this; }
    Vector2f& operator*=(float s) { x *= s; y *= s; return *this; }
    Vector2f& operator/=(float s) { x /= s; y /= s; return *this; }
    constexpr bool operator==(const Vector2f& b) const { return x == b.x && y == b.y; }

    constexpr float Dot(const Vector2f& b) const { return x * b.x + y * b.y; }
    // z of the 3-D cross product of (x, y, 0) and (b.x, b.y, 0)
    constexpr float Cross(const Vector2f& b) const { return x * b.y - y * b.x; }
    // Position of this vector along b: (a . b) / |b|^2.
    float operator/(const Vector2f& b) const { return Dot(b) / b.Dot(b); }

    float Length() const { return std::sqrt(x * x + y * y); }
    // A zero vector stays zero instead of turning into NaN.
    Vector2f& Normalize()
    {
        float len = Length();
        if (len > 0.0f) { x /= len; y /= len; }
        return *this;
    }
    Vector2f Normalized() const { Vector2f v = *this; v.Normalize(); return v; }

    // Foot of the perpendicular from this point onto the line through a and b.
    Vector2f GetPointOnLine(const Vector2f& a, const Vector2f& b) const
    {
        Vector2f u = (b - a).Normalized();
        return a + u * (*this - a).Dot(u);
    }
    float DistanceToLine(const Vector2f& a, const Vector2f& b) const
    {
        return (*this - GetPointOnLine(a, b)).Length();
    }

    // Unsigned area by Heron's formula from the three side lengths.
    static float TriangleArea(const Vector2f& p, const Vector2f& q, const Vector2f& r)
    {
        float a = (q - p).Length();
        float b = (r - q).Length();
        float c = (p - r).Length();
        float s = (a + b + c) * 0.5f;
        float prod = s * (s - a) * (s - b) * (s - c);
        // rounding can push a degenerate triangle slightly below zero
        if (!(prod > 0.0f)) return 0.0f;
        return static_cast<float>(std::sqrt(static_cast<double>(prod)));
    }

    // Crossing of the infinite lines a1-a2 and b1-b2. Parallel lines return
    // false and leave out as it was: callers pre-set it and rely on that.
    static bool GetLineCross(Vector2f& out, const Vector2f& a1, const Vector2f& a2,
                             const Vector2f& b1, const Vector2f& b2)
    {
        Vector2f d1 = a2 - a1;
        Vector2f d2 = b2 - b1;
        float den = d1.x * d2.y - d1.y * d2.x;
        if (!(std::fabs(den) >= 1.1920929e-7f)) return false;
        float t = ((b1.x - a1.x) * d2.y - d2.x * (b1.y - a1.y)) / den;
        out = a1 + d1 * t;
        return true;
    }
};

constexpr Vector2f operator*(float s, const Vector2f& v) { return v * s; }

// Point arrays are handed around as plain float pairs.
static_assert(sizeof(Vector2f) == 2 * sizeof(float), "Vector2f must stay two floats");
