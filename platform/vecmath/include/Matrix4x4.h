#pragma once
// 4x4 transform: 16 floats in GL column order (elements 12, 13, 14 are the
// translation); a point p is transformed as M x (p, 1). Every builder
// multiplies on the right (M = M x T), so the last call is applied to a
// point first. Angles are degrees.

#include "Quaternion.h"
#include "Vector3f.h"
#include "Vector4f.h"

class Matrix4x4 {
public:
    Matrix4x4() { LoadIdentity(); }
    explicit Matrix4x4(const float* columnMajor16);
    Matrix4x4(const Matrix4x4&) = default;
    Matrix4x4& operator=(const Matrix4x4&) = default;

    Matrix4x4& LoadIdentity();

    Matrix4x4 operator*(const Matrix4x4& b) const;
    Matrix4x4& operator*=(const Matrix4x4& b);

    Matrix4x4& Translate(const Vector3f& v);
    Matrix4x4& Translate(float x, float y, float z) { return Translate(Vector3f(x, y, z)); }
    Matrix4x4& Scale(const Vector3f& v);
    Matrix4x4& Scale(float x, float y, float z) { return Scale(Vector3f(x, y, z)); }
    // Replaces M by the pure translation by v.
    Matrix4x4& TranslationMatrix(const Vector3f& v);

    // Right-handed rotation by degrees about axis (normalised here; a zero
    // axis leaves M unchanged).
    Matrix4x4& Rotate(double degrees, const Vector3f& axis);
    // M x Rx(angles.x) x Ry(angles.y) x Rz(angles.z), degrees.
    Matrix4x4& Rotate(const Vector3f& angles);
    Matrix4x4& Rotate(const Quaternion& q);

    // As glFrustum / glOrtho; bottom > top flips vertically.
    Matrix4x4& Frustum(float left, float right, float bottom, float top, float nearZ, float farZ);
    Matrix4x4& Ortho(float left, float right, float bottom, float top, float nearZ, float farZ);
    // As gluLookAt.
    Matrix4x4& LookAt(const Vector3f& eye, const Vector3f& centre, const Vector3f& up);

    // Inverts in place; false (M unchanged) when singular.
    bool Invert();
    // The inverse; a singular matrix comes back unchanged.
    Matrix4x4 GetInvert() const;
    Matrix4x4& Transpost();

    Vector3f TransformPoint(const Vector3f& p) const;
    Vector3f TransformVector(const Vector3f& v) const;
    Vector4f TransformVector(const Vector4f& v) const;

    float* GetData() { return m_data; }
    const float* GetData() const { return m_data; }
    // element of row r, column c
    float& At(int r, int c) { return m_data[c * 4 + r]; }
    float At(int r, int c) const { return m_data[c * 4 + r]; }

private:
    float m_data[16];
};

// Scripts keep a matrix as a 64-byte user data.
static_assert(sizeof(Matrix4x4) == 64, "Matrix4x4 must stay 16 floats");
