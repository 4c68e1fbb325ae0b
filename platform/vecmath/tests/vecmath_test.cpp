/*
 * Checks the matrix, quaternion and vector classes by putting inputs with hand-worked results
 * through them. The matrix tests read the sixteen floats with the translation in elements 12 to
 * 14, and expect chained builders to multiply on the right. Approximate matrix and vector results
 * pass through two helpers with a small tolerance, while untouched outputs and stored values are
 * compared exactly. Each test builds its own objects, so the tests share no state and can run in
 * any order.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "VecMath.h"

namespace {

void ExpectVec(const Vector3f& v, float x, float y, float z, float tol = 1e-5f)
{
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

void ExpectIdentity(const Matrix4x4& m, float tol = 1e-5f)
{
    // Multiples of 5 (0, 5, 10, 15) are the diagonal of a four by four array, whether it is stored
    // by rows or by columns.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.GetData()[i], (i % 5 == 0) ? 1.0f : 0.0f, tol) << "element " << i;
}

}  // namespace

TEST(Matrix4x4, new_matrix_is_identity_and_translation_sits_in_elements_12_to_14)
{
    Matrix4x4 m;
    ExpectIdentity(m);
    m.Translate(Vector3f(5, 6, 7));
    EXPECT_EQ(m.GetData()[12], 5.0f);
    EXPECT_EQ(m.GetData()[13], 6.0f);
    EXPECT_EQ(m.GetData()[14], 7.0f);
    m.LoadIdentity();
    ExpectIdentity(m);
    // The second call must replace the first: if it multiplied instead, the origin would land on
    // (5, 7, 9) rather than (4, 5, 6).
    m.TranslationMatrix(Vector3f(1, 2, 3)).TranslationMatrix(Vector3f(4, 5, 6));
    ExpectVec(m.TransformPoint(Vector3f()), 4, 5, 6);
}

TEST(Matrix4x4, builders_multiply_on_the_right_so_the_last_applies_first)
{
    struct Case {
        const char* name;
        Matrix4x4 m;
        Vector3f in;
        Vector3f out;
    };
    // In the first row the rotation reaches (1, 0, 0) first and gives (0, 1, 0), which the
    // translation moves to (1, 1, 0). The second row moves the point to (2, 0, 0) before turning
    // it, hence (0, 2, 0).
    Case cases[] = {
        {"translate then rotate", Matrix4x4().Translate(1, 0, 0).Rotate(90.0, Vector3f(0, 0, 1)), {1, 0, 0}, {1, 1, 0}},
        {"rotate then translate", Matrix4x4().Rotate(90.0, Vector3f(0, 0, 1)).Translate(1, 0, 0), {1, 0, 0}, {0, 2, 0}},
        {"scale then translate", Matrix4x4().Scale(2, 3, 4).Translate(1, 1, 1), {0, 0, 0}, {2, 3, 4}},
        {"product equals chain", Matrix4x4().Translate(1, 0, 0) * Matrix4x4().Rotate(90.0, Vector3f(0, 0, 1)),
         {1, 0, 0}, {1, 1, 0}},
        // right-handed degrees about each axis
        {"z turns x to y", Matrix4x4().Rotate(90.0, Vector3f(0, 0, 1)), {1, 0, 0}, {0, 1, 0}},
        {"x turns y to z", Matrix4x4().Rotate(90.0, Vector3f(1, 0, 0)), {0, 1, 0}, {0, 0, 1}},
        {"y turns z to x", Matrix4x4().Rotate(90.0, Vector3f(0, 1, 0)), {0, 0, 1}, {1, 0, 0}},
        {"axis length does not matter", Matrix4x4().Rotate(90.0, Vector3f(0, 0, 7)), {1, 0, 0}, {0, 1, 0}},
        {"zero axis leaves the matrix", Matrix4x4().Rotate(90.0, Vector3f()), {1, 2, 3}, {1, 2, 3}},
        {"radians times 57.29578", Matrix4x4().Rotate(float(M_PI / 2) * 57.2957763671875f, Vector3f(0, 0, 1)),
         {1, 0, 0}, {0, 1, 0}},
        // three angles: X, then Y, then Z in call order (Z reaches the point first)
        {"euler angles", Matrix4x4().Rotate(Vector3f(90, 0, 90)), {1, 0, 0}, {0, 0, 1}},
    };
    for (Case& c : cases) {
        // All rows fail on the same source line, so the trace puts the row's name into the failure
        // message.
        SCOPED_TRACE(c.name);
        ExpectVec(c.m.TransformPoint(c.in), c.out.x, c.out.y, c.out.z);
    }
}

TEST(Matrix4x4, transform_vector_ignores_translation_and_four_component_form_keeps_w)
{
    Matrix4x4 m = Matrix4x4().Translate(10, 20, 30).Scale(2, 2, 2);
    ExpectVec(m.TransformVector(Vector3f(1, 2, 3)), 2, 4, 6);
    // With w = 1 the translation counts: 2 * 1 + 10 = 12, 2 * 2 + 20 = 24 and 2 * 3 + 30 = 36. The
    // three-component call above yields the scaled part alone.
    Vector4f v = m.TransformVector(Vector4f(1, 2, 3, 1));
    EXPECT_FLOAT_EQ(v.x, 12);
    EXPECT_FLOAT_EQ(v.y, 24);
    EXPECT_FLOAT_EQ(v.z, 36);
    EXPECT_FLOAT_EQ(v.w, 1);
}

TEST(Matrix4x4, look_at_moves_eye_to_origin_looking_down_negative_z)
{
    // The line of sight is (3, 4, 0) with length 5, so the centre must end at z = -5. It is
    // perpendicular to up, which lets up map exactly onto +y.
    Vector3f eye(1, 2, 3), centre(4, 6, 3), up(0, 0, 1);
    Matrix4x4 m;
    m.LookAt(eye, centre, up);
    ExpectVec(m.TransformPoint(eye), 0, 0, 0);
    ExpectVec(m.TransformPoint(centre), 0, 0, -5);
    // up maps onto +y, and the side vector forward x up onto +x
    ExpectVec(m.TransformVector(up), 0, 1, 0);
    // (0.6, 0.8, 0) x (0, 0, 1) = (0.8, -0.6, 0), already of unit length, so it needs no second
    // normalisation.
    Vector3f side = (centre - eye).Normalized() ^ up;
    ExpectVec(m.TransformVector(side), 1, 0, 0);
}

TEST(Matrix4x4, frustum_and_ortho_map_their_corners_to_the_unit_cube)
{
    Matrix4x4 f;
    f.Frustum(-1, 2, -3, 4, 1, 10);
    // Right and top edge on the near plane; the camera looks along -z, so near distance 1 means z
    // = -1.
    Vector4f nearCorner = f.TransformVector(Vector4f(2, 4, -1, 1));
    EXPECT_NEAR(nearCorner.x / nearCorner.w, 1, 1e-5);
    EXPECT_NEAR(nearCorner.y / nearCorner.w, 1, 1e-5);
    EXPECT_NEAR(nearCorner.z / nearCorner.w, -1, 1e-5);
    // At far distance 10 the left edge -1 and bottom edge -3 have spread tenfold, to -10 and -30.
    // Dividing by w brings them back to -1.
    Vector4f farCorner = f.TransformVector(Vector4f(-10, -30, -10, 1));
    EXPECT_NEAR(farCorner.x / farCorner.w, -1, 1e-5);
    EXPECT_NEAR(farCorner.y / farCorner.w, -1, 1e-5);
    EXPECT_NEAR(farCorner.z / farCorner.w, 1, 1e-5);

    Matrix4x4 o;
    o.Ortho(0, 1920, 0, 720, -1, 1);
    // Depth changes sign here: near = -1 lies at z = 1, and the near plane maps to -1.
    ExpectVec(o.TransformPoint(Vector3f(1920, 720, 1)), 1, 1, -1);
    // bottom > top flips the picture vertically
    Matrix4x4 flipped;
    flipped.Ortho(0, 1920, 720, 0, -1, 1);
    ExpectVec(flipped.TransformPoint(Vector3f(0, 0, 0)), -1, 1, 0);
}

TEST(Matrix4x4, invert_undoes_a_transform_and_refuses_a_singular_one)
{
    // An oblique axis and unequal scales give an inverse that differs from the transpose, so a
    // shortcut meant for pure rotations would fail here.
    Matrix4x4 m = Matrix4x4().Translate(1, -2, 3).Rotate(33.0, Vector3f(1, 2, 3)).Scale(2, 0.5f, 4);
    Matrix4x4 inv = m.GetInvert();
    ExpectIdentity(m * inv);
    Matrix4x4 copy = m;
    EXPECT_TRUE(copy.Invert());
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(copy.GetData()[i], inv.GetData()[i]);

    // Scaling y by 0 makes the determinant 0. Invert has to report false and leave every element
    // as it was, which the exact comparison below checks.
    Matrix4x4 singular = Matrix4x4().Scale(1, 0, 1).Translate(4, 5, 6);
    Matrix4x4 before = singular;
    EXPECT_FALSE(singular.Invert());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(singular.GetData()[i], before.GetData()[i]);
}

TEST(Matrix4x4, transpost_swaps_rows_and_columns)
{
    Matrix4x4 m = Matrix4x4().Translate(1, 2, 3);
    m.Transpost();
    EXPECT_EQ(m.GetData()[3], 1.0f);
    EXPECT_EQ(m.GetData()[7], 2.0f);
    EXPECT_EQ(m.GetData()[11], 3.0f);
    EXPECT_EQ(m.GetData()[12], 0.0f);
}

TEST(Quaternion, from_matrix_slerp_and_rotate_agree_with_axis_rotation)
{
    Quaternion q;
    EXPECT_EQ(q.w, 1.0f);
    // The uniform scale of 3 must drop out: a quarter turn about z is (0, 0, sin 45, cos 45) in
    // degrees, whatever the length of the matrix's axes.
    Matrix4x4 quarter = Matrix4x4().Scale(3, 3, 3).Rotate(90.0, Vector3f(0, 0, 1));
    q.FromMatrix(quarter);
    EXPECT_NEAR(q.z, std::sqrt(0.5f), 1e-5f);
    EXPECT_NEAR(q.w, std::sqrt(0.5f), 1e-5f);

    Quaternion half;
    half.Slerp(Quaternion(), q, 0.5f);
    Matrix4x4 viaQuat = Matrix4x4().Rotate(half);
    Matrix4x4 viaAxis = Matrix4x4().Rotate(45.0, Vector3f(0, 0, 1));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(viaQuat.GetData()[i], viaAxis.GetData()[i], 1e-5f);

    // the ends of the interpolation are the inputs, also for the long way round
    Quaternion negated(-q.x, -q.y, -q.z, -q.w), end;
    // A quaternion and its negative describe the same rotation, so the check turns a point instead
    // of comparing components, whose signs may differ.
    end.Slerp(Quaternion(), negated, 1.0f);
    ExpectVec(Matrix4x4().Rotate(end).TransformPoint(Vector3f(1, 0, 0)), 0, 1, 0);
}

TEST(Vector3f, cross_ratio_angle_and_line_helpers)
{
    ExpectVec(Vector3f(1, 0, 0) ^ Vector3f(0, 1, 0), 0, 0, 1);
    ExpectVec(Vector3f(0, 1, 0) ^ Vector3f(1, 0, 0), 0, 0, -1);
    // Dividing by a vector gives a scalar, here the dot product over the divisor's squared length:
    // 6 / 4 = 1.5.
    EXPECT_FLOAT_EQ(Vector3f(3, 4, 0) / Vector3f(2, 0, 0), 1.5f);
    EXPECT_FLOAT_EQ(Vector3f(1, 0, 0).Angle(Vector3f(0, 2, 0)), float(M_PI / 2));
    // Near pi the cosine hardly changes, so a tiny rounding error in it shifts the angle
    // noticeably; the tolerance is wider for that.
    EXPECT_NEAR(Vector3f(1, 1, 0).Angle(Vector3f(-2, -2, 0)), float(M_PI), 1e-3f);
    ExpectVec(Vector3f(2, 5, 0).GetPointOnLine(Vector3f(0, 0, 0), Vector3f(4, 0, 0)), 2, 0, 0);
    EXPECT_FLOAT_EQ(Vector3f(2, 5, 0).DistanceToLine(Vector3f(0, 0, 0), Vector3f(4, 0, 0)), 5.0f);
    ExpectVec(Vector3f(0, 3, 4).Normalized(), 0, 0.6f, 0.8f);
    // a zero vector normalises to zero rather than NaN
    ExpectVec(Vector3f().Normalized(), 0, 0, 0);
    Vector3f v(2, 4, 6);
    v /= 2;
    v *= 3;
    ExpectVec(v, 3, 6, 9);
}

TEST(Vector2f, heron_area_and_line_cross)
{
    EXPECT_FLOAT_EQ(Vector2f::TriangleArea({0, 0}, {4, 0}, {0, 3}), 6.0f);
    // The same triangle with the opposite winding: the area carries no sign.
    EXPECT_FLOAT_EQ(Vector2f::TriangleArea({0, 0}, {0, 3}, {4, 0}), 6.0f);
    // Points on one line must give exactly 0; a NaN from a slightly negative radicand would fail
    // the comparison.
    EXPECT_EQ(Vector2f::TriangleArea({0, 0}, {1, 1}, {3, 3}), 0.0f);
    EXPECT_FLOAT_EQ(Vector2f(3, 4) / Vector2f(0, 2), 2.0f);
    // The projection factor is (1 * 2 + 3 * 2) / 8 = 1, which puts the foot on the line's second
    // point.
    Vector2f foot = Vector2f(1, 3).GetPointOnLine({0, 0}, {2, 2});
    EXPECT_FLOAT_EQ(foot.x, 2.0f);
    EXPECT_FLOAT_EQ(foot.y, 2.0f);

    struct Case {
        const char* name;
        Vector2f a1, a2, b1, b2;
        bool crosses;
        Vector2f out;
    };
    // Lines count as endless, so a crossing outside both segments is still found. In the last row
    // the cross product is 1e-4 * 1e-3 = 1e-7, just under 2^-23 (about 1.19e-7).
    const Case cases[] = {
        {"diagonals of a square", {0, 0}, {2, 2}, {0, 2}, {2, 0}, true, {1, 1}},
        {"crossing beyond the segments", {0, 0}, {1, 0}, {5, -1}, {5, 1}, true, {5, 0}},
        {"parallel", {0, 0}, {1, 1}, {0, 1}, {1, 2}, false, {-7, -7}},
        {"identical", {0, 0}, {1, 1}, {0, 0}, {1, 1}, false, {-7, -7}},
        // the threshold is absolute: short segments count as parallel
        {"cross product below 2^-23", {0, 0}, {1e-4f, 0}, {0, 1}, {1e-4f, 1.001f}, false, {-7, -7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value -7 is a marker: if it survives a false return, the output was left untouched.
        Vector2f out(-7, -7);
        EXPECT_EQ(Vector2f::GetLineCross(out, c.a1, c.a2, c.b1, c.b2), c.crosses);
        EXPECT_NEAR(out.x, c.out.x, 1e-5f);
        EXPECT_NEAR(out.y, c.out.y, 1e-5f);
    }
}
