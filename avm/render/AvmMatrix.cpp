/*
 * Builds and chains the 4x4 transforms for GL: model steps, a perspective projection and a view
 * matrix. Translate, scale and rotate multiply into a matrix that must already be filled, for
 * example with the identity, while the projection and the view overwrite theirs. The view is made
 * from the vector helpers and ends with a translation by the negated eye position.
 */
#include "AvmMatrix.h"

#include <math.h>
#include <string.h>

const float MyIdentityMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

const float* GetIdentityMatrix4x4(void) {
    return MyIdentityMatrix;
}

void LoadIdentityMatrix4x4(float* m) {
    memcpy(m, MyIdentityMatrix, sizeof(MyIdentityMatrix));
}

void CopyMatrix4x4(const float* src, float* dst) {
    memmove(dst, src, 16 * sizeof(float));
}

void MultMatrix4x4(float* result, const float* a, const float* b) {
    // Each element is stored as soon as it is made: Translate and Scale pass
    // m as result and b, which their factors make safe.
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            float sum = 0;
            for (int k = 0; k < 4; k++) {
                sum += a[4 * i + k] * b[4 * k + j];
            }
            result[4 * i + j] = sum;
        }
    }
}

void TranslateMatrix4x4(float* m, float tx, float ty, float tz) {
    float t[16];
    LoadIdentityMatrix4x4(t);
    t[12] = tx;
    t[13] = ty;
    t[14] = tz;
    // Rows 0 to 2 of t copy m's rows unchanged and only the last row mixes them, so m can be read
    // while it is written.
    MultMatrix4x4(m, t, m);
}

void ScaleMatrix4x4(float* m, float sx, float sy, float sz) {
    float s[16];
    LoadIdentityMatrix4x4(s);
    s[0] = sx;
    s[5] = sy;
    s[10] = sz;
    MultMatrix4x4(m, s, m);
}

// Turns the opposite way to glRotatef: 90 degrees on axis 2 takes (1, 0, 0) to (0, -1, 0). An axis
// other than 0, 1 or 2 leaves m as it is.
void RotateMatrix4x4(float* m, float degrees, int axis) {
    float radians = degrees * 0.01745328f;
    float c = cosf(radians), s = sinf(radians);
    float r[16];
    LoadIdentityMatrix4x4(r);
    switch (axis) {
        case 0:
            r[5] = c, r[10] = c, r[9] = s, r[6] = -s;
            break;
        case 1:
            r[0] = c, r[10] = c, r[2] = s, r[8] = -s;
            break;
        case 2:
            r[0] = c, r[5] = c, r[4] = s, r[1] = -s;
            break;
        default:
            return;
    }
    // A rotation mixes two rows, so writing straight into m would let the second read the first
    // already changed.
    float out[16];
    MultMatrix4x4(out, r, m);
    CopyMatrix4x4(out, m);
}

// fovy is the full vertical angle in degrees; 90 gives f = 1. nearZ and farZ must differ: 1 and 3
// give m[10] = -2 and m[14] = -3, which puts z = -1 at depth -1 and z = -3 at depth 1.
void PerspectiveMatrix4x4(float* m, float fovy, float aspect, float nearZ, float farZ) {
    const float pi = (float)M_PI;
    double f = 1.0 / tan(fovy * pi / 360.0);
    memset(m, 0, 16 * sizeof(float));
    m[0] = (float)(f / aspect);
    m[5] = (float)f;
    m[10] = (farZ + nearZ) / (nearZ - farZ);
    m[11] = -1;
    m[14] = 2 * nearZ * farZ / (nearZ - farZ);
}

void CrossProduct(float* out, const float* a, const float* b) {
    // All three are made before the first store, so out may be a or b.
    float x = a[1] * b[2] - a[2] * b[1];
    float y = a[2] * b[0] - a[0] * b[2];
    float z = a[0] * b[1] - a[1] * b[0];
    out[0] = x, out[1] = y, out[2] = z;
}

void Normalize(float* v) {
    float length = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(length > 0)) {
        v[0] = v[1] = v[2] = 0;
        return;
    }
    v[0] /= length, v[1] /= length, v[2] /= length;
}

void LookAt(float* m, float eyeX, float eyeY, float eyeZ, float centerX, float centerY, float centerZ,
            float upX, float upY, float upZ) {
    float f[3] = {centerX - eyeX, centerY - eyeY, centerZ - eyeZ};
    float u[3] = {upX, upY, upZ};
    float s[3];
    Normalize(f);
    Normalize(u);
    CrossProduct(s, f, u);
    Normalize(s);
    // The given up vector only sets the rough direction and is rebuilt here square to s and f.
    // Parallel to the view direction, it would make s and u zero.
    CrossProduct(u, s, f);
    Normalize(u);
    memset(m, 0, 16 * sizeof(float));
    m[15] = 1;
    m[0] = s[0], m[4] = s[1], m[8] = s[2];
    m[1] = u[0], m[5] = u[1], m[9] = u[2];
    m[2] = -f[0], m[6] = -f[1], m[10] = -f[2];
    TranslateMatrix4x4(m, -eyeX, -eyeY, -eyeZ);
}
