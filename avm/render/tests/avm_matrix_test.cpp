/*
 * Checks the 4 x 4 matrix and 3-vector helpers against glm as the reference. Matrices are 16
 * floats in column-major order, so glm's value_ptr can be passed straight in and compared element
 * by element. Random inputs come from generators with fixed seeds, so a failure repeats on the
 * next run. The transforms change their matrix in place, and each check therefore starts from a
 * fresh copy.
 */
#include "AvmMatrix.h"

#include <gtest/gtest.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <math.h>

#include <random>

namespace {

void expectNear(const float* got, const glm::mat4& want) {
    const float* w = glm::value_ptr(want);
    for (int i = 0; i < 16; i++) {
        // The tolerance grows with the value: 1e-5 near zero, but about 0.01 for an element of
        // 1000, as float rounding error does.
        EXPECT_NEAR(got[i], w[i], 1e-5f * (1.0f + fabsf(w[i]))) << "element " << i;
    }
}

glm::mat4 randomMatrix(std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-2, 2);
    glm::mat4 m;
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            m[c][r] = d(rng);
        }
    }
    return m;
}

TEST(AvmMatrix, product_is_b_times_a_in_column_major_reading) {
    std::mt19937 rng(7);
    for (int n = 0; n < 50; n++) {
        glm::mat4 a = randomMatrix(rng), b = randomMatrix(rng);
        float out[16];
        MultMatrix4x4(out, glm::value_ptr(a), glm::value_ptr(b));
        // The second operand ends up on the left, so a is applied to a vertex before b. Swapping
        // the arguments changes the result.
        expectNear(out, b * a);
    }
}

TEST(AvmMatrix, transforms_append_on_the_vertex_side_like_glm) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-100, 100);
    std::uniform_real_distribution<float> angle(-360, 360);
    for (int n = 0; n < 50; n++) {
        glm::mat4 start = randomMatrix(rng);
        float m[16];
        float tx = d(rng), ty = d(rng), tz = d(rng);
        CopyMatrix4x4(glm::value_ptr(start), m);
        TranslateMatrix4x4(m, tx, ty, tz);
        expectNear(m, glm::translate(start, glm::vec3(tx, ty, tz)));

        CopyMatrix4x4(glm::value_ptr(start), m);
        ScaleMatrix4x4(m, tx, ty, tz);
        expectNear(m, glm::scale(start, glm::vec3(tx, ty, tz)));

        const glm::vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (int axis = 0; axis < 3; axis++) {
            float deg = angle(rng);
            // Copies from the first argument to the second, undoing the previous rotation before
            // the next axis is tried.
            CopyMatrix4x4(glm::value_ptr(start), m);
            RotateMatrix4x4(m, deg, axis);
            // the rotation turns the other way round than glm's
            expectNear(m, glm::rotate(start, -deg * 0.01745328f, axes[axis]));
        }
    }
}

TEST(AvmMatrix, edge_cases) {
    float m[16];
    LoadIdentityMatrix4x4(m);
    RotateMatrix4x4(m, 90, 2);
    // A quarter turn about z shows the sense of rotation: m[1] is -1 and m[4] is 1, where glm has
    // the opposite signs.
    EXPECT_NEAR(m[0], 0, 1e-5);
    EXPECT_FLOAT_EQ(m[1], -1);
    EXPECT_FLOAT_EQ(m[4], 1);
    EXPECT_NEAR(m[5], 0, 1e-5);

    LoadIdentityMatrix4x4(m);
    // Only 0, 1 and 2 name an axis; another number must leave the matrix exactly unchanged.
    RotateMatrix4x4(m, 30, 3);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(m[i], MyIdentityMatrix[i]);
    }
    // Compares addresses: the function hands out the table itself, not a copy.
    EXPECT_EQ(GetIdentityMatrix4x4(), MyIdentityMatrix);
}

TEST(AvmMatrix, perspective_and_look_at_match_glm) {
    float m[16];
    const float cases[][4] = {{90, 1, 1, 100}, {53, 1.7f, 10, 5000}, {30, 0.5f, 0.1f, 10}};
    for (const auto& c : cases) {
        PerspectiveMatrix4x4(m, c[0], c[1], c[2], c[3]);
        expectNear(m, glm::perspective(glm::radians(c[0]), c[1], c[2], c[3]));
    }
    PerspectiveMatrix4x4(m, 90, 1, 1, 100);
    // With near 1 and far 100 these are -(100 + 1) / 99 and -2 * 100 * 1 / 99, the depth terms for
    // a range of -1 to 1.
    EXPECT_NEAR(m[10], -1.0202f, 1e-4);
    EXPECT_NEAR(m[14], -2.0202f, 1e-4);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-500, 500);
    for (int n = 0; n < 50; n++) {
        glm::vec3 eye(d(rng), d(rng), d(rng)), centre(d(rng), d(rng), d(rng));
        glm::vec3 up(0, 0, 1);
        LookAt(m, eye.x, eye.y, eye.z, centre.x, centre.y, centre.z, up.x, up.y, up.z);
        glm::mat4 want = glm::lookAt(eye, centre, up);
        const float* w = glm::value_ptr(want);
        for (int i = 0; i < 16; i++) {
            EXPECT_NEAR(m[i], w[i], 1e-5f * (1 + fabsf(w[i]))) << i;
        }
    }
}

TEST(AvmMatrix, vector_helpers) {
    float a[3] = {1, 2, 3}, b[3] = {-4, 0.5f, 2}, out[3];
    // The result goes to the first argument; here it is (2.5, -14, 8.5).
    CrossProduct(out, a, b);
    glm::vec3 want = glm::cross(glm::vec3(1, 2, 3), glm::vec3(-4, 0.5f, 2));
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(out[i], want[i], 1e-5);
    }
    Normalize(a);
    glm::vec3 n = glm::normalize(glm::vec3(1, 2, 3));
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(a[i], n[i], 1e-6);
    }
    float zero[3] = {0, 0, 0};
    // A vector of length zero must stay zero, since dividing by its length would give NaN.
    Normalize(zero);
    for (float v : zero) {
        EXPECT_EQ(v, 0.0f);
    }
}

}  // namespace
