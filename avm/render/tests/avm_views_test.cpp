// View cameras: what each view's matrices show of the mesh ground.
#include "AvmViews.h"
#include "ViewParam.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

struct Ndc {
    float x, y, z;
};

// Column-major m applied to (x, y, z, 1).
void apply(const float* m, const float* in, float* out) {
    // Row r takes every fourth element starting at m[r]. out must not overlap in, since each row
    // reads the whole input again.
    for (int r = 0; r < 4; r++) {
        out[r] = m[r] * in[0] + m[4 + r] * in[1] + m[8 + r] * in[2] + m[12 + r] * in[3];
    }
}

// Takes a world point through the view and projection matrices and divides by w, so -1 to 1 spans
// the picture on x and y. Passing view replaces only the view matrix; the projection still comes
// from p.
Ndc project(const ViewParam& p, float x, float y, float z, const float* view = nullptr) {
    const float world[4] = {x, y, z, 1};
    float eye[4], clip[4];
    apply(view != nullptr ? view : p.viewMatrix, world, eye);
    apply(p.projMatrix, eye, clip);
    return {clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

class AvmViews : public ::testing::Test {
protected:
    void SetUp() override {
        p = AvmAllocViewParam();
        // The matrix functions take no arguments and work on this block, so it is cleared to keep
        // one test's settings out of the next.
        memset(static_cast<void*>(p), 0, sizeof(*p));
        // These give the 481.5 used by the top-view tests: 523 / 2 + 220.
        p->areaLength = 523, p->areaWidth = 190, p->viewMargin = 220;
        p->flatScaleX = p->flatScaleY = p->flatScaleZ = 1;
        const float bird[4] = {2, 3, 360, 600}, main[4] = {364, 3, 658, 597};
        memcpy(p->birdViewport, bird, sizeof(bird));
        memcpy(p->mainViewport, main, sizeof(main));
        p->mainAspect = 658.0f / 597.0f;
        p->sideAspect = 1020.0f / 597.0f;
        p->view5FovY = 53;
        ModelParam& orbit = p->models[1];
        orbit.eyeX = 400, orbit.eyeY = 550, orbit.eyeZ = 500, orbit.eyePitch = 15, orbit.lookAtZ = -120;
        p->frontScale = p->rearScale = 97;
        p->frontOffsetY = p->rearOffsetY = 30;
        for (int m = 1; m <= 5; m++) {
            p->models[m].shapeDepth = 90;
            p->models[m].carModelScaleX = p->models[m].carModelScaleY = p->models[m].carModelScaleZ = 1;
        }
        // Models 2 and 3 get depths of their own, so that using the wrong model shows up as a
        // shifted ground.
        p->models[2].shapeDepth = 57, p->models[3].shapeDepth = 85;
    }
    ViewParam* p = nullptr;
};

TEST_F(AvmViews, top_view_shows_the_area_and_margin_over_the_panel_height) {
    GetMatrix2D();
    // Element 14 is the z translation of a column-major matrix; looking straight down, its
    // negative is the eye height.
    EXPECT_FLOAT_EQ(-p->viewMatrix[14], 481.5f);  // eye height L/2 + M
    EXPECT_NEAR(project(*p, 0, 481.5f, 0).y, 1.0f, 1e-5);
    EXPECT_NEAR(project(*p, 0, -481.5f, 0).y, -1.0f, 1e-5);
    // x across the panel at its aspect
    EXPECT_NEAR(project(*p, 481.5f * 360 / 600, 0, 0).x, 1.0f, 1e-5);
    // front of the car up the picture
    EXPECT_GT(project(*p, 0, 100, 0).y, 0);
}

TEST_F(AvmViews, zoomed_top_view_pans_from_the_front_to_the_rear) {
    const struct {
        int pan;
        float centreY;
    } cases[] = {{24, 0}, {0, 1}, {48, -1}};
    // Set by the pan 24 row, which must therefore stay first in the table; the other rows measure
    // against it.
    float y0 = 0;
    for (const auto& c : cases) {
        p->panCurrent = c.pan;
        GetMatrix2D_FB();
        if (c.pan == 24) {
            const Ndc o = project(*p, 0, 0, 0);
            EXPECT_NEAR(o.x, 0, 1e-6);
            EXPECT_NEAR(o.y, 0, 1e-6) << "pan 24 looks straight down at y = 0";
            // How much lower the eye sits than in the unzoomed view. The end positions are
            // expected to move the picture's centre by this same distance, forward at pan 0 and
            // backward at pan 48.
            y0 = 481.5f - (-p->viewMatrix[14]);
        } else {
            const Ndc o = project(*p, 0, c.centreY * y0, 0);
            EXPECT_NEAR(o.y, 0, 1e-4) << c.pan;
        }
    }
    // Without a real zoom y0 would be 0, and the end rows would only be checking the origin.
    EXPECT_GT(y0, 0);
}

TEST_F(AvmViews, wide_front_view_turns_with_the_steering_up_to_fifteen_degrees) {
    p->viewMode = 8;
    p->cmdFlag[91] = 1;
    // Returns a copy, because the next GetMatrix3D call overwrites viewMatrix.
    auto viewFor = [this](double steer, int gear) {
        p->tireAngle = steer;
        p->trackDirection = gear;
        GetMatrix3D();
        return std::vector<float>(p->viewMatrix, p->viewMatrix + 16);
    };
    const auto straight = viewFor(0, 0);
    const auto fifteen = viewFor(15, 0);
    // Shows that steering has an effect at all; otherwise the limit check below would pass with a
    // view that never turns.
    EXPECT_NE(straight, fifteen);
    const auto twenty = viewFor(20, 0);
    for (int i = 0; i < 16; i++) {
        // 20 degrees has to give the 15 degree view, within rounding.
        EXPECT_NEAR(twenty[i], fifteen[i], 1e-5) << i;
    }
    EXPECT_EQ(viewFor(20, 1), straight) << "reverse gear does not turn the front view";
    // With the flag off, the same 20 degrees in forward gear leaves the view straight.
    p->cmdFlag[91] = 0;
    EXPECT_EQ(viewFor(20, 0), straight);
}

TEST_F(AvmViews, guide_lines_sit_on_the_ground_of_the_views_model) {
    const struct {
        int view;
        float depth;
    } cases[] = {{8, 57}, {9, 85}, {5, 90}, {28, 90}};
    for (const auto& c : cases) {
        p->viewMode = c.view;
        GetMatrix3D();
        // a line point at height 0 lands where the mesh ground is
        const Ndc line = project(*p, 10, 40, 0, p->overlayMatrix);
        // The same x and y seen through the ordinary view matrix, at the model's ground height of
        // -depth. The overlay matrix has to include that drop, for example 57 in view 8, for the
        // two to meet.
        const Ndc ground = project(*p, 10, 40, -c.depth);
        EXPECT_NEAR(line.x, ground.x, 1e-4) << c.view;
        EXPECT_NEAR(line.y, ground.y, 1e-4) << c.view;
    }
}

TEST_F(AvmViews, straight_front_and_rear_views_ignore_the_eye_insets) {
    for (int view : {28, 29}) {
        p->viewMode = view;
        p->frontOffsetY = p->rearOffsetY = 30;
        GetMatrix3D();
        const std::vector<float> before(p->viewMatrix, p->viewMatrix + 16);
        // Only the insets change between the two calls, so exact equality shows that neither
        // matters here.
        p->frontOffsetY = p->rearOffsetY = 80;
        GetMatrix3D();
        EXPECT_EQ(std::vector<float>(p->viewMatrix, p->viewMatrix + 16), before) << view;
    }
    // the wide views do use them
    p->viewMode = 8;
    GetMatrix3D();
    const std::vector<float> wide(p->viewMatrix, p->viewMatrix + 16);
    // Both insets still hold 80 from the loop, so 30 is a real change for the front view.
    p->frontOffsetY = 30;
    GetMatrix3D();
    EXPECT_NE(std::vector<float>(p->viewMatrix, p->viewMatrix + 16), wide);
}

}  // namespace
