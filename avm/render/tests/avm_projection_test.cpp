#include "AvmGlobals.h"
#include "Projection.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <math.h>

#include <algorithm>
#include <random>

namespace {

void setCamera(int c, cv::Vec3d om, cv::Vec3d T, cv::Matx33d K, cv::Vec4d D) {
    f_omc[c] = om;
    f_Tc[c] = T;
    f_intrinsic_matrixArray[c] = K;
    f_distortion_coeffsArray[c] = D;
}

cv::Point2f reference(int c, double x, double y, double z) {
    std::vector<cv::Point3f> in{cv::Point3f((float)x, (float)y, (float)z)};
    std::vector<cv::Point2f> out;
    cv::fisheye::projectPoints(in, out, f_omc[c], f_Tc[c], f_intrinsic_matrixArray[c], f_distortion_coeffsArray[c], 0);
    return out[0];
}

TEST(AvmProjection, random_ground_points_match_the_reference_fisheye_model) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> unit(-1, 1);
    int inside = 0;
    for (int c = 0; c < 4; c++) {
        setCamera(c, {unit(rng), unit(rng), unit(rng)}, {100 * unit(rng), 100 * unit(rng), 1000 + 300 * unit(rng)},
                  {320 + 40 * unit(rng), 0, 640 + 30 * unit(rng), 0, 320 + 40 * unit(rng), 360 + 20 * unit(rng), 0, 0, 1},
                  {0.1 * unit(rng), 0.05 * unit(rng), 0.02 * unit(rng), 0.01 * unit(rng)});
    }
    for (int n = 0; n < 1000; n++) {
        int c = n % 4;
        double x = 600 * unit(rng), y = 600 * unit(rng), z = 20 * unit(rng);
        cv::Point2f want = reference(c, x, y, z);
        double u, v;
        int32_t result = avmProjectPoint(x, y, z, &u, &v, c);
        double wu = std::clamp((double)want.x, 0.0, 1279.0), wv = std::clamp((double)want.y, 3.0, 717.0);
        bool clamped = wu != want.x || wv != want.y;
        ASSERT_NEAR(u, wu, 0.01) << n;
        ASSERT_NEAR(v, wv, 0.01) << n;
        ASSERT_EQ(result, clamped ? -1 : 0) << n;
        inside += clamped ? 0 : 1;
    }
    EXPECT_GT(inside, 900);
}

// A camera that shows the point (0, 0, 1) exactly at (cx, cy).
void pinCamera(int c, double cx, double cy, double f = 1) {
    setCamera(c, {0, 0, 0}, {0, 0, 0}, {f, 0, cx, 0, f, cy, 0, 0, 1}, {0, 0, 0, 0});
}

TEST(AvmProjection, clamps_of_each_operation) {
    const struct {
        double cx, cy;
        double u1, v1;
        int r1;
        double u2, v2;
        int r2;
    } cases[] = {
        {1300, 2, 1279, 3, -1, 1279, 2, -1},
        {1279, 717, 1279, 717, 0, 1279, 717, 0},
        {-5, 720, 0, 717, -1, 0, 719, -1},
        {640, 718, 640, 717, -1, 640, 718, 0},
        {1279.5, 360, 1279, 360, -1, 1279, 360, -1},
        {0, 0, 0, 3, -1, 0, 0, 0},
        {NAN, 360, 0, 360, -1, 0, 360, -1},
    };
    for (const auto& k : cases) {
        pinCamera(1, k.cx, k.cy);
        double u, v, xu, yu;
        EXPECT_EQ(avmProjectPoint(0, 0, 1, &u, &v, 1), k.r1) << k.cx << "," << k.cy;
        EXPECT_EQ(u, k.u1);
        EXPECT_EQ(v, k.v1);
        EXPECT_EQ(avmProjectPoint_track(0, 0, 1, &u, &v, 1), k.r1);
        EXPECT_EQ(u, k.u1);
        EXPECT_EQ(v, k.v1);
        EXPECT_EQ(avmProjectPoint2(0, 0, 1, &u, &v, 1), k.r2);
        EXPECT_EQ(u, k.u2);
        EXPECT_EQ(v, k.v2);
        EXPECT_EQ(avmProjectPoint3(0, 0, 1, &u, &v, 1, &xu, &yu), k.r2);
        EXPECT_EQ(u, k.u2);
        EXPECT_EQ(v, k.v2);
    }
}

// Side camera turned half round about the vertical, 1000 above the ground:
// u falls as x grows.
void sideCamera(int c, double cx, double fx) {
    setCamera(c, {0, 0, M_PI}, {0, 0, 1000}, {fx, 0, cx, 0, 1000, 360, 0, 0, 1}, {0, 0, 0, 0});
}

TEST(AvmProjection, narrow_view_steps_sideways_into_the_band) {
    double u, v, xu, yu;
    sideCamera(3, 1100, 1000);
    // near the car's middle nothing moves, whatever u is
    EXPECT_EQ(avmProjectPoint3(0, 150, 0, &u, &v, 3, &xu, &yu), 0);
    EXPECT_EQ(xu, 0);
    EXPECT_EQ(yu, 150);
    EXPECT_GT(u, 1000);

    EXPECT_EQ(avmProjectPoint3(0, 250, 0, &u, &v, 3, &xu, &yu), 0);
    EXPECT_LE(u, 1000);
    EXPECT_GT(xu, 0);
    EXPECT_EQ(yu, 250);
    double before, after, dummy;
    avmProjectPoint2(xu - 1, 250, 0, &before, &dummy, 3);
    avmProjectPoint2(xu, 250, 0, &after, &dummy, 3);
    EXPECT_GT(before, 1000);  // stopped at the first unit step inside
    EXPECT_EQ(after, u);

    // left camera behind the car: x falls while u > 1000
    sideCamera(2, 900, -1000);
    EXPECT_EQ(avmProjectPoint3(0, -250, 0, &u, &v, 2, &xu, &yu), 0);
    EXPECT_EQ(xu, 0);
    sideCamera(2, 1100, -1000);
    avmProjectPoint3(0, -250, 0, &u, &v, 2, &xu, &yu);
    EXPECT_LE(u, 1000);
    EXPECT_LT(xu, 0);

    // a camera under which the point never reaches the band: bounded steps
    sideCamera(3, 1100, 0);
    EXPECT_EQ(avmProjectPoint3(0, 250, 0, &u, &v, 3, &xu, &yu), 0);
    EXPECT_EQ(xu, kAvmProjectMaxSteps);
    EXPECT_EQ(u, 1100);
    sideCamera(2, 100, 0);
    avmProjectPoint3(0, 250, 0, &u, &v, 2, &xu, &yu);
    EXPECT_EQ(xu, -kAvmProjectMaxSteps);
}

// Front camera looking straight down from 1000: v grows with y.
void frontCamera(double cx, double cy) {
    setCamera(0, {0, 0, 0}, {0, 0, 1000}, {1000, 0, cx, 0, 1000, cy, 0, 0, 1}, {0, 0, 0, 0});
}

// The first y at or above y0 whose projection leaves the upper quarter, or
// the forward limit.
double expectedTrackY(double x, double y0, double limit, bool rightSide) {
    double y = y0, u, v;
    avmProjectPoint(x, y, 0, &u, &v, 0);
    while (y < limit && (rightSide ? u < 640 : u > 640) && v < 360) {
        y += 1;
        avmProjectPoint(x, y, 0, &u, &v, 0);
    }
    return y;
}

TEST(AvmProjection, guide_line_points_step_forward_out_of_the_upper_quarter) {
    AvmTestRoot root;
    pViewParam->areaLength = 523;
    const double limit = 523 * 0.5 + 30;
    const struct {
        double x, cx, cy;
        bool steps;
    } cases[] = {
        {10, 500, 300, true},   // right of the centre line, left half of the picture
        {-10, 800, 300, true},  // left of it, right half
        {10, 500, -10000, true},  // never leaves the quarter: stops at the limit
        {0, 500, 300, false},   // on the centre line nothing moves
        {10, 800, 300, false},  // already in the right half
        {10, 500, 400, false},  // already in the lower half
    };
    for (const auto& k : cases) {
        frontCamera(k.cx, k.cy);
        double u, v, wu, wv;
        avmProjectPoint_track(k.x, 0, 0, &u, &v, 0);
        double y = k.steps ? expectedTrackY(k.x, 0, limit, k.x > 0) : 0;
        avmProjectPoint(k.x, y, 0, &wu, &wv, 0);
        EXPECT_EQ(u, wu) << k.x << " " << k.cx << " " << k.cy;
        EXPECT_EQ(v, wv);
        if (k.steps) {
            EXPECT_GT(y, 0);
        }
    }
    frontCamera(500, -10000);
    EXPECT_EQ(expectedTrackY(10, 0, limit, true), 292);
    // other cameras go straight to the clamps
    f_omc[1] = f_omc[0], f_Tc[1] = f_Tc[0], f_intrinsic_matrixArray[1] = f_intrinsic_matrixArray[0];
    double u, v, wu, wv;
    avmProjectPoint_track(10, 0, 0, &u, &v, 1);
    avmProjectPoint(10, 0, 0, &wu, &wv, 1);
    EXPECT_EQ(u, wu);
    EXPECT_EQ(v, wv);
}

}  // namespace
