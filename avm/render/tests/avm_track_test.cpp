// Guide lines: the ribbons built for a steering angle against the same
// geometry computed here from the car's wheel values, the lines each style
// draws, and the cut, projection and mirror of the single and wide views.
#include "AvmTrack.h"
#include "ViewParam.h"

#include <platform/render_pbuffer_context.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// The default wheel values, rear axle already negative.
constexpr float kWheels[6] = {76.5f, 171.0f, -158.8f, 25.9f, 72.2f, 83.9f};

class AvmTrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.IsCurrent()) << "no surfaceless EGL context";
        p = AvmAllocViewParam();
        memset(static_cast<void*>(p), 0, sizeof(*p));
        p->areaWidth = 190, p->areaLength = 523;
        const float front[4] = {0.15f, 0.05f, 0.7f, 0.9f};
        memcpy(p->frontRect, front, sizeof(front));
        memcpy(p->rearRect, front, sizeof(front));
        track = new AvmTrack();
    }
    void TearDown() override { delete track; }

    const float* line(int index) const { return track->drawer->vertices[index]; }

    RenderPbufferContext gl{64, 64};
    ViewParam* p = nullptr;
    AvmTrack* track = nullptr;
};

TEST_F(AvmTrackTest, default_geometry_turning_left_at_30_degrees) {
    ASSERT_NE(track->drawer->program, 0u) << "guide-line program did not link";
    const double L = 171.0 - -158.8, k = 25.9 / 3, w = 190;
    const double R = L / tan(30 * kPi / 180);
    EXPECT_NEAR(R, 571.23, 0.01);
    const double a = atan(L / (R + k));
    const double radius = L / sin(a), length = 500 * (sin(a) + 1);
    EXPECT_NEAR(radius, 667.09, 0.01);
    EXPECT_NEAR(length, 747.19, 0.01);

    track->FrontLeft(kIdentity, kIdentity, 30);
    const TrackDrawer& d = *track->drawer;
    // line A of the top view was built last but one: its centre and radius
    // are gone from the drawer, so check the ribbon itself
    const float* A = line(0);
    const double cx = -(R - w / 2), cy = -158.8;
    // first pair straddles the front corner on the outside of the turn
    EXPECT_NEAR((A[0] + A[3]) / 2, w / 2 + k, 0.01);
    EXPECT_NEAR((A[1] + A[4]) / 2, 171.0, 0.01);
    // every pair sits on the circle, half the line width either side
    for (int pair = 0; pair <= 50; pair++) {
        const float* v = A + 6 * pair;
        EXPECT_NEAR(hypot(v[0] - cx, v[1] - cy), radius - 2.5, 0.02) << pair;
        EXPECT_NEAR(hypot(v[3] - cx, v[4] - cy), radius + 2.5, 0.02) << pair;
    }
    // the arc runs the line's length along the circle
    const float* last = A + 6 * 50;
    const double swept = atan2(last[1] - cy, last[0] - cx) - atan2(A[1] - cy, A[0] - cx);
    EXPECT_NEAR(swept * radius, length, 0.05);
    // line B: the inner guide line
    const double b = atan((L / 2) / (R - w - k));
    const float* B = line(1);
    EXPECT_NEAR(hypot((B[0] + B[3]) / 2 - cx, (B[1] + B[4]) / 2 - cy), (L / 2) / sin(b) - 2.5, 0.02);
    EXPECT_EQ(d.drawnLines, 0x3u) << "style 0 draws lines A and B only";
    EXPECT_EQ(d.normalDirty, 0) << "the top view's flag is cleared once its lines are built";
    EXPECT_EQ(d.singleDirty, 1);
}

TEST_F(AvmTrackTest, turning_right_mirrors_turning_left) {
    track->FrontLeft(kIdentity, kIdentity, 17);
    float left[kTrackVertices * 3];
    memcpy(left, line(0), sizeof(left));
    track->drawer->normalDirty = 1;
    track->FrontRight(kIdentity, kIdentity, 17);
    const float* right = line(0);
    // the right turn's line A is the left one mirrored, a line width further out
    const double R = (171.0 + 158.8) / tan(17 * kPi / 180);
    for (int pair = 0; pair <= 50; pair += 10) {
        const float* l = left + 6 * pair;
        const float* r = right + 6 * pair;
        const double lMid = (l[0] + l[3]) / 2, rMid = (r[0] + r[3]) / 2;
        const double lRadius = hypot(lMid + (R - 95), (l[1] + l[4]) / 2 + 158.8);
        const double rRadius = hypot(rMid - (R - 95), (r[1] + r[4]) / 2 + 158.8);
        EXPECT_NEAR(rRadius - lRadius, 2.5, 0.02) << pair;
        EXPECT_NEAR((r[1] + r[4]) / 2 - (l[1] + l[4]) / 2, 0, 2.5) << pair;
    }
}

TEST_F(AvmTrackTest, straight_lines_and_the_wheel_tracks_of_each_style) {
    struct Case {
        int style;
        uint32_t lines;
    };
    const Case cases[] = {{0, 0x3u}, {1, 0xC3u}, {2, 0xC3u}};
    for (const Case& c : cases) {
        p->trackStyle = c.style;
        track->drawer->drawnLines = 0;
        track->drawer->normalDirty = 1;
        track->Front(kIdentity, kIdentity);
        EXPECT_EQ(track->drawer->drawnLines, c.lines) << "style " << c.style;
    }
    const double k = 25.9 / 3;
    const double xs[4] = {-(95 + k), 95 + k, -(190 - 35.9) / 2, (190 - 35.9) / 2};
    const int index[4] = {0, 1, 6, 7};
    for (int i = 0; i < 4; i++) {
        const float* v = line(index[i]);
        EXPECT_NEAR((v[0] + v[3]) / 2, xs[i], 1e-3) << i;
        EXPECT_NEAR(v[1], 171.0, 1e-3) << i;
        EXPECT_NEAR(v[6 * 50 + 1], 671.0, 1e-3) << i;
    }
    EXPECT_NEAR(line(6)[0] - line(6)[3], 25.9, 1e-3) << "wheel tracks are a tyre wide";
    // reverse runs backwards from the rear
    p->trackDirection = 1;
    track->drawer->normalDirty = 1;
    track->Back(kIdentity, kIdentity);
    EXPECT_NEAR(line(0)[1], -171.0, 1e-3);
    EXPECT_NEAR(line(0)[6 * 50 + 1], -671.0, 1e-3);
}

TEST_F(AvmTrackTest, lines_are_rebuilt_only_when_asked) {
    track->FrontLeft(kIdentity, kIdentity, 30);
    const float before = line(0)[0];
    track->FrontLeft(kIdentity, kIdentity, 10);
    EXPECT_EQ(line(0)[0], before) << "a clean flag keeps the ribbon";
    track->drawer->normalDirty = 1;
    track->FrontLeft(kIdentity, kIdentity, 10);
    EXPECT_NE(line(0)[0], before);
}

TEST_F(AvmTrackTest, single_front_view_leaves_out_the_inner_lines_from_20_and_25_degrees) {
    p->trackInSingleView = 1;
    p->trackStyle = 1;
    struct Case {
        float angle;
        uint32_t lines;
    };
    // single-view indices: A 2, B 3, C 8, D 9
    const Case cases[] = {{19.9f, 0x30Cu}, {20, 0x304u}, {24.9f, 0x304u}, {25, 0x104u}};
    for (const Case& c : cases) {
        track->drawer->drawnLines = 0;
        track->drawer->singleDirty = 1;
        track->FrontLeft(kIdentity, kIdentity, c.angle);
        EXPECT_EQ(track->drawer->drawnLines, c.lines) << c.angle;
        track->drawer->drawnLines = 0;
        track->drawer->singleDirty = 1;
        track->FrontRight(kIdentity, kIdentity, c.angle);
        EXPECT_EQ(track->drawer->drawnLines, c.lines) << c.angle;
    }
    // projected into the displayed part of the picture: clip coordinates
    for (int i = 0; i < kTrackVertices; i++) {
        EXPECT_LE(fabs(line(2)[3 * i]), 1 / 0.7 + 1) << i;
    }
}

TEST_F(AvmTrackTest, reverse_single_view_is_mirrored_after_projection) {
    p->trackInSingleView = 1;
    p->viewMode = 1;
    p->trackDirection = 1;
    p->singleViewMode = 0;
    track->BackLeft(kIdentity, kIdentity, 12);
    float plain[kTrackVertices * 3];
    memcpy(plain, line(2), sizeof(plain));
    p->singleViewMode = 1;
    track->drawer->singleDirty = 1;
    track->BackLeft(kIdentity, kIdentity, 12);
    for (int i = 0; i < kTrackVertices; i++) {
        EXPECT_FLOAT_EQ(line(2)[3 * i], -plain[3 * i]) << i;
        EXPECT_FLOAT_EQ(line(2)[3 * i + 1], plain[3 * i + 1]) << i;
    }
}

TEST_F(AvmTrackTest, wide_view_lays_the_part_beside_the_car_along_its_end) {
    p->trackIn3dView = 1;
    p->viewMode = 8;
    track->FrontLeft(kIdentity, kIdentity, 30);
    const float* A = line(4);
    for (int i = 0; i < kTrackVertices; i++) {
        EXPECT_GE(A[3 * i + 1], 261.0f) << "vertex " << i << " beside the car";
    }
}

TEST_F(AvmTrackTest, a_car_wider_than_its_turning_circle_keeps_positive_radii) {
    // a wide area and a full lock: R - width - k is below 0
    p->areaWidth = 1200;
    track->SetTrackParams(kWheels);
    p->trackStyle = 1;
    track->BackLeft(kIdentity, kIdentity, 32);
    const double R = (171.0 + 158.8) / tan(32 * kPi / 180);
    ASSERT_LT(R - 1200 - 25.9 / 3, 0);
    const double cx = -(R - 600), cy = -158.8;
    for (int index : {0, 6, 7}) {
        const float* v = line(index);
        for (int i = 0; i < kTrackVertices; i++) {
            ASSERT_TRUE(std::isfinite(v[3 * i]) && std::isfinite(v[3 * i + 1])) << index;
        }
        // the ribbon stays on its side of the turning centre: radius above 0
        const double mid = hypot((v[0] + v[3]) / 2 - cx, (v[1] + v[4]) / 2 - cy);
        EXPECT_GT(mid, 0.5) << index;
        EXPECT_GT(v[0] + v[3] - 2 * cx, 0) << "line " << index << " crossed its centre";
    }
    track->drawer->normalDirty = 1;
    track->FrontLeft(kIdentity, kIdentity, 32);
    for (int i = 0; i < kTrackVertices * 3; i++) {
        ASSERT_TRUE(std::isfinite(line(1)[i])) << i;
    }
}

}  // namespace
