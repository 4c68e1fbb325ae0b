/*
 * Builds, combines, inverts and applies 4x4 transforms. A builder such as Scale or Frustum starts
 * from an identity matrix, sets the elements that differ and multiplies it onto the right of the
 * current matrix, so calls chain and their order matters. Elements are addressed either as column
 * * 4 + row or through At(row, column). Rotations and inversion are worked out in double and
 * rounded to float at the end.
 */
#include "Matrix4x4.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

Matrix4x4 FromColumns(const float (&d)[16])
{
    return Matrix4x4(d);
}

}  // namespace

Matrix4x4::Matrix4x4(const float* columnMajor16)
{
    std::memcpy(m_data, columnMajor16, sizeof(m_data));
}

Matrix4x4& Matrix4x4::LoadIdentity()
{
    static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(m_data, kIdentity, sizeof(m_data));
    return *this;
}

// Element (r, c) is row r of this times column c of b. The product goes into a separate array, so
// b may be this same matrix.
Matrix4x4 Matrix4x4::operator*(const Matrix4x4& b) const
{
    float out[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += m_data[k * 4 + r] * b.m_data[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    }
    return FromColumns(out);
}

Matrix4x4& Matrix4x4::operator*=(const Matrix4x4& b)
{
    *this = *this * b;
    return *this;
}

// Since the translation lands on the right, an existing scale applies to it: after Scale(2, 2, 2)
// on an identity, Translate(1, 0, 0) moves the origin to (2, 0, 0).
Matrix4x4& Matrix4x4::Translate(const Vector3f& v)
{
    Matrix4x4 t;
    t.m_data[12] = v.x;
    t.m_data[13] = v.y;
    t.m_data[14] = v.z;
    return *this *= t;
}

Matrix4x4& Matrix4x4::Scale(const Vector3f& v)
{
    Matrix4x4 s;
    s.m_data[0] = v.x;
    s.m_data[5] = v.y;
    s.m_data[10] = v.z;
    return *this *= s;
}

Matrix4x4& Matrix4x4::TranslationMatrix(const Vector3f& v)
{
    LoadIdentity();
    m_data[12] = v.x;
    m_data[13] = v.y;
    m_data[14] = v.z;
    return *this;
}

// Axis-angle formula with t = 1 - cos. For 90 degrees about z, c is 0 and s and t are 1, so (0, 1)
// is -1 and (1, 0) is 1, and the point (1, 0, 0) turns to (0, 1, 0).
Matrix4x4& Matrix4x4::Rotate(double degrees, const Vector3f& axis)
{
    double len = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
    // Written as a negation so that a NaN length is caught as well as zero.
    if (!(len > 0.0)) return *this;
    double x = axis.x / len, y = axis.y / len, z = axis.z / len;
    double a = degrees * kDegToRad;
    double c = std::cos(a), s = std::sin(a), t = 1.0 - c;
    Matrix4x4 r;
    r.At(0, 0) = float(x * x * t + c);
    r.At(0, 1) = float(x * y * t - z * s);
    r.At(0, 2) = float(x * z * t + y * s);
    r.At(1, 0) = float(y * x * t + z * s);
    r.At(1, 1) = float(y * y * t + c);
    r.At(1, 2) = float(y * z * t - x * s);
    r.At(2, 0) = float(z * x * t - y * s);
    r.At(2, 1) = float(z * y * t + x * s);
    r.At(2, 2) = float(z * z * t + c);
    return *this *= r;
}

Matrix4x4& Matrix4x4::Rotate(const Vector3f& angles)
{
    Rotate(angles.x, Vector3f(1, 0, 0));
    Rotate(angles.y, Vector3f(0, 1, 0));
    return Rotate(angles.z, Vector3f(0, 0, 1));
}

Matrix4x4& Matrix4x4::Rotate(const Quaternion& quat)
{
    Quaternion q = quat;
    // The formula below holds only for unit length, hence the normalised copy; a zero quaternion
    // becomes the identity and so gives no rotation.
    q.Normalize();
    double x = q.x, y = q.y, z = q.z, w = q.w;
    Matrix4x4 r;
    r.At(0, 0) = float(1 - 2 * (y * y + z * z));
    r.At(0, 1) = float(2 * (x * y - z * w));
    r.At(0, 2) = float(2 * (x * z + y * w));
    r.At(1, 0) = float(2 * (x * y + z * w));
    r.At(1, 1) = float(1 - 2 * (x * x + z * z));
    r.At(1, 2) = float(2 * (y * z - x * w));
    r.At(2, 0) = float(2 * (x * z - y * w));
    r.At(2, 1) = float(2 * (y * z + x * w));
    r.At(2, 2) = float(1 - 2 * (x * x + y * y));
    return *this *= r;
}

// The bottom row puts -z in w, so dividing by w later gives the perspective. With n = 1 and f = 3,
// (2, 2) is -2 and (2, 3) is -3: z = -1 ends at -1 / 1 = -1 and z = -3 at 3 / 3 = 1. Opposite
// planes must differ, or a divisor is zero.
Matrix4x4& Matrix4x4::Frustum(float l, float r, float b, float t, float n, float f)
{
    Matrix4x4 p;
    p.At(0, 0) = 2 * n / (r - l);
    p.At(0, 2) = (r + l) / (r - l);
    p.At(1, 1) = 2 * n / (t - b);
    p.At(1, 2) = (t + b) / (t - b);
    p.At(2, 2) = -(f + n) / (f - n);
    p.At(2, 3) = -2 * f * n / (f - n);
    p.At(3, 2) = -1;
    p.At(3, 3) = 0;
    return *this *= p;
}

// Maps each range linearly to -1..1: with l = 0 and r = 200, x is scaled by 0.01 and shifted by
// -1, so 0 gives -1 and 200 gives 1. Opposite planes must differ here too.
Matrix4x4& Matrix4x4::Ortho(float l, float r, float b, float t, float n, float f)
{
    Matrix4x4 o;
    o.At(0, 0) = 2 / (r - l);
    o.At(0, 3) = -(r + l) / (r - l);
    o.At(1, 1) = 2 / (t - b);
    o.At(1, 3) = -(t + b) / (t - b);
    o.At(2, 2) = -2 / (f - n);
    o.At(2, 3) = -(f + n) / (f - n);
    return *this *= o;
}

// The rows are the camera's right, up and backward axes, so the view direction falls on -z. From
// eye (0, 0, 5) towards the origin with up (0, 1, 0), s is (1, 0, 0), u is (0, 1, 0) and the
// origin goes to (0, 0, -5). up must not be parallel to the view direction, or s and u become
// zero.
Matrix4x4& Matrix4x4::LookAt(const Vector3f& eye, const Vector3f& centre, const Vector3f& up)
{
    Vector3f f = (centre - eye).Normalized();
    Vector3f s = (f ^ up.Normalized()).Normalized();
    Vector3f u = s ^ f;
    Matrix4x4 v;
    v.At(0, 0) = s.x; v.At(0, 1) = s.y; v.At(0, 2) = s.z;
    v.At(1, 0) = u.x; v.At(1, 1) = u.y; v.At(1, 2) = u.z;
    v.At(2, 0) = -f.x; v.At(2, 1) = -f.y; v.At(2, 2) = -f.z;
    *this *= v;
    // Last in the code, first on a point: the eye has to reach the origin before the axes are
    // turned.
    return Translate(-eye);
}

// inv receives the transposed cofactors, which divided by the determinant make the inverse.
// Doubles matter here: a uniform scale of 1e-30 has determinant 1e-90, which a float would round
// to zero.
bool Matrix4x4::Invert()
{
    const float* m = m_data;
    double inv[16];
    inv[0] = double(m[5]) * m[10] * m[15] - double(m[5]) * m[11] * m[14] - double(m[9]) * m[6] * m[15] +
             double(m[9]) * m[7] * m[14] + double(m[13]) * m[6] * m[11] - double(m[13]) * m[7] * m[10];
    inv[4] = -double(m[4]) * m[10] * m[15] + double(m[4]) * m[11] * m[14] + double(m[8]) * m[6] * m[15] -
             double(m[8]) * m[7] * m[14] - double(m[12]) * m[6] * m[11] + double(m[12]) * m[7] * m[10];
    inv[8] = double(m[4]) * m[9] * m[15] - double(m[4]) * m[11] * m[13] - double(m[8]) * m[5] * m[15] +
             double(m[8]) * m[7] * m[13] + double(m[12]) * m[5] * m[11] - double(m[12]) * m[7] * m[9];
    inv[12] = -double(m[4]) * m[9] * m[14] + double(m[4]) * m[10] * m[13] + double(m[8]) * m[5] * m[14] -
              double(m[8]) * m[6] * m[13] - double(m[12]) * m[5] * m[10] + double(m[12]) * m[6] * m[9];
    inv[1] = -double(m[1]) * m[10] * m[15] + double(m[1]) * m[11] * m[14] + double(m[9]) * m[2] * m[15] -
             double(m[9]) * m[3] * m[14] - double(m[13]) * m[2] * m[11] + double(m[13]) * m[3] * m[10];
    inv[5] = double(m[0]) * m[10] * m[15] - double(m[0]) * m[11] * m[14] - double(m[8]) * m[2] * m[15] +
             double(m[8]) * m[3] * m[14] + double(m[12]) * m[2] * m[11] - double(m[12]) * m[3] * m[10];
    inv[9] = -double(m[0]) * m[9] * m[15] + double(m[0]) * m[11] * m[13] + double(m[8]) * m[1] * m[15] -
             double(m[8]) * m[3] * m[13] - double(m[12]) * m[1] * m[11] + double(m[12]) * m[3] * m[9];
    inv[13] = double(m[0]) * m[9] * m[14] - double(m[0]) * m[10] * m[13] - double(m[8]) * m[1] * m[14] +
              double(m[8]) * m[2] * m[13] + double(m[12]) * m[1] * m[10] - double(m[12]) * m[2] * m[9];
    inv[2] = double(m[1]) * m[6] * m[15] - double(m[1]) * m[7] * m[14] - double(m[5]) * m[2] * m[15] +
             double(m[5]) * m[3] * m[14] + double(m[13]) * m[2] * m[7] - double(m[13]) * m[3] * m[6];
    inv[6] = -double(m[0]) * m[6] * m[15] + double(m[0]) * m[7] * m[14] + double(m[4]) * m[2] * m[15] -
             double(m[4]) * m[3] * m[14] - double(m[12]) * m[2] * m[7] + double(m[12]) * m[3] * m[6];
    inv[10] = double(m[0]) * m[5] * m[15] - double(m[0]) * m[7] * m[13] - double(m[4]) * m[1] * m[15] +
              double(m[4]) * m[3] * m[13] + double(m[12]) * m[1] * m[7] - double(m[12]) * m[3] * m[5];
    inv[14] = -double(m[0]) * m[5] * m[14] + double(m[0]) * m[6] * m[13] + double(m[4]) * m[1] * m[14] -
              double(m[4]) * m[2] * m[13] - double(m[12]) * m[1] * m[6] + double(m[12]) * m[2] * m[5];
    inv[3] = -double(m[1]) * m[6] * m[11] + double(m[1]) * m[7] * m[10] + double(m[5]) * m[2] * m[11] -
             double(m[5]) * m[3] * m[10] - double(m[9]) * m[2] * m[7] + double(m[9]) * m[3] * m[6];
    inv[7] = double(m[0]) * m[6] * m[11] - double(m[0]) * m[7] * m[10] - double(m[4]) * m[2] * m[11] +
             double(m[4]) * m[3] * m[10] + double(m[8]) * m[2] * m[7] - double(m[8]) * m[3] * m[6];
    inv[11] = -double(m[0]) * m[5] * m[11] + double(m[0]) * m[7] * m[9] + double(m[4]) * m[1] * m[11] -
              double(m[4]) * m[3] * m[9] - double(m[8]) * m[1] * m[7] + double(m[8]) * m[3] * m[5];
    inv[15] = double(m[0]) * m[5] * m[10] - double(m[0]) * m[6] * m[9] - double(m[4]) * m[1] * m[10] +
              double(m[4]) * m[2] * m[9] + double(m[8]) * m[1] * m[6] - double(m[8]) * m[2] * m[5];

    // Expansion along the first column. For a uniform scale of 2, inv[0] is 4 and det is 2 * 4 =
    // 8, so out[0] is 4 / 8 = 0.5.
    double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0 || !std::isfinite(det)) return false;
    double scale = 1.0 / det;
    float out[16];
    for (int i = 0; i < 16; ++i) {
        out[i] = float(inv[i] * scale);
        // m_data is untouched until every element has proved finite, which keeps the matrix
        // unchanged on failure.
        if (!std::isfinite(out[i])) return false;
    }
    std::memcpy(m_data, out, sizeof(m_data));
    return true;
}

Matrix4x4 Matrix4x4::GetInvert() const
{
    Matrix4x4 r = *this;
    r.Invert();
    return r;
}

Matrix4x4& Matrix4x4::Transpost()
{
    for (int r = 0; r < 4; ++r) {
        // Starting right of the diagonal swaps each pair once; a full loop would swap it back.
        for (int c = r + 1; c < 4; ++c) {
            float t = At(r, c);
            At(r, c) = At(c, r);
            At(c, r) = t;
        }
    }
    return *this;
}

// Takes w as 1 and does not work out the resulting w, so there is no perspective divide; after
// Frustum, use the Vector4f overload and divide by w.
Vector3f Matrix4x4::TransformPoint(const Vector3f& p) const
{
    const float* m = m_data;
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
            m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

// Takes w as 0: directions are rotated and scaled but not moved.
Vector3f Matrix4x4::TransformVector(const Vector3f& v) const
{
    const float* m = m_data;
    return {m[0] * v.x + m[4] * v.y + m[8] * v.z,
            m[1] * v.x + m[5] * v.y + m[9] * v.z,
            m[2] * v.x + m[6] * v.y + m[10] * v.z};
}

Vector4f Matrix4x4::TransformVector(const Vector4f& v) const
{
    const float* m = m_data;
    return {m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12] * v.w,
            m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13] * v.w,
            m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14] * v.w,
            m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15] * v.w};
}
