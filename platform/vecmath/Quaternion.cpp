/*
 * Turns a matrix into a unit quaternion and blends two rotations. Both results are written into
 * this object and pass through Normalize before they are returned. Normalize is also the fallback
 * for a zero length, which yields the identity instead of a division by zero.
 */
#include "Quaternion.h"

#include <cmath>

#include "Matrix4x4.h"

float Quaternion::Length() const
{
    return std::sqrt(x * x + y * y + z * z + w * w);
}

Quaternion& Quaternion::Normalize()
{
    float len = Length();
    if (len > 0.0f) {
        x /= len; y /= len; z /= len; w /= len;
    } else {
        *this = Quaternion();
    }
    return *this;
}

Quaternion& Quaternion::FromMatrix(const Matrix4x4& m)
{
    // Columns normalised first so a scaled transform gives its rotation.
    double r[3][3];
    for (int c = 0; c < 3; ++c) {
        double len = std::sqrt(double(m.At(0, c)) * m.At(0, c) + double(m.At(1, c)) * m.At(1, c) +
                               double(m.At(2, c)) * m.At(2, c));
        for (int row = 0; row < 3; ++row) r[row][c] = len > 0.0 ? m.At(row, c) / len : 0.0;
    }
    double trace = r[0][0] + r[1][1] + r[2][2];
    double qx, qy, qz, qw;
    // Each branch divides by four times one component, and the tests pick one that is well away
    // from zero. A half turn about x has trace -1 and r[0][0] = 1, so s is 4, qx 1 and qw 0; the
    // first branch would divide by zero there.
    if (trace > 0.0) {
        double s = std::sqrt(trace + 1.0) * 2.0;
        qw = 0.25 * s;
        qx = (r[2][1] - r[1][2]) / s;
        qy = (r[0][2] - r[2][0]) / s;
        qz = (r[1][0] - r[0][1]) / s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        double s = std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]) * 2.0;
        qw = (r[2][1] - r[1][2]) / s;
        qx = 0.25 * s;
        qy = (r[0][1] + r[1][0]) / s;
        qz = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        double s = std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]) * 2.0;
        qw = (r[0][2] - r[2][0]) / s;
        qx = (r[0][1] + r[1][0]) / s;
        qy = 0.25 * s;
        qz = (r[1][2] + r[2][1]) / s;
    } else {
        double s = std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]) * 2.0;
        qw = (r[1][0] - r[0][1]) / s;
        qx = (r[0][2] + r[2][0]) / s;
        qy = (r[1][2] + r[2][1]) / s;
        qz = 0.25 * s;
    }
    x = float(qx); y = float(qy); z = float(qz); w = float(qw);
    if (!std::isfinite(Length())) *this = Quaternion();
    return Normalize();
}

// a and b should be unit length, since their dot product is taken as a cosine. From the identity
// to 90 degrees about z at t = 0.5, omega is 45 degrees, both weights are about 0.541 and the
// result turns by 45 degrees.
Quaternion& Quaternion::Slerp(const Quaternion& a, const Quaternion& b, float t)
{
    double bx = b.x, by = b.y, bz = b.z, bw = b.w;
    double cosom = double(a.x) * bx + double(a.y) * by + double(a.z) * bz + double(a.w) * bw;
    // b and -b are the same rotation; the one nearer to a gives the shorter arc.
    if (cosom < 0.0) {
        cosom = -cosom;
        bx = -bx; by = -by; bz = -bz; bw = -bw;
    }
    double s0, s1;
    if (1.0 - cosom > 1e-6) {
        double omega = std::acos(cosom > 1.0 ? 1.0 : cosom);
        double sinom = std::sin(omega);
        s0 = std::sin((1.0 - t) * omega) / sinom;
        s1 = std::sin(t * omega) / sinom;
    } else {
        // nearly the same rotation: linear blend, normalised below
        s0 = 1.0 - t;
        s1 = t;
    }
    x = float(s0 * a.x + s1 * bx);
    y = float(s0 * a.y + s1 * by);
    z = float(s0 * a.z + s1 * bz);
    w = float(s0 * a.w + s1 * bw);
    return Normalize();
}
