#pragma once
// 4x4 float matrices as GL takes them (column-major: element 4 * column + row).

#ifdef __cplusplus
extern "C" {
#endif

extern const float MyIdentityMatrix[16];

const float* GetIdentityMatrix4x4(void);
void LoadIdentityMatrix4x4(float* m);
void CopyMatrix4x4(const float* src, float* dst);
// result[4i + j] = sum_k a[4i + k] * b[4k + j]: read column-major, b . a.
void MultMatrix4x4(float* result, const float* a, const float* b);
// Each appends its transform on the side applied to vertices first (m = m . T).
void TranslateMatrix4x4(float* m, float tx, float ty, float tz);
void ScaleMatrix4x4(float* m, float sx, float sy, float sz);
void RotateMatrix4x4(float* m, float degrees, int axis);
void PerspectiveMatrix4x4(float* m, float fovy, float aspect, float nearZ, float farZ);
void LookAt(float* m, float eyeX, float eyeY, float eyeZ, float centerX, float centerY, float centerZ,
            float upX, float upY, float upZ);
void CrossProduct(float* out, const float* a, const float* b);
// A zero vector stays zero instead of turning into NaNs.
void Normalize(float* v);

#ifdef __cplusplus
}
#endif
