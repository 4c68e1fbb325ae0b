// Car and overlay drawing after a start-up: the steering setter, the radar's
// flashing and wall pictures, the tyre icons, the guide-line switches and the
// top car's geometry test.
#include "AvmInit.h"
#include "AvmOverlays.h"
#include "AvmGeometry.h"
#include "AvmTrack.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <gtest/gtest.h>

// The AddressSanitizer runtime calls this hook at start-up to read its options. Only leak reports
// are turned off; its other memory checks keep running.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

// GoogleTest builds a new fixture for each test. Members are destroyed in reverse order, so gl,
// declared first, outlives the other members.
class AvmOverlaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.IsCurrent()) << "no surfaceless EGL context";
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        p = pViewParam;
        // The steering and guide-line tests reach the drawer through this object. The fixture owns
        // it and deletes it in TearDown.
        p->track = new AvmTrack();
        GetMatrix2DForTest();
    }
    void TearDown() override { delete p->track; }
    // an orthographic top-down camera so that the quads stay in view
    void GetMatrix2DForTest() {
        LoadIdentity(p->viewMatrix);
        LoadIdentity(p->projMatrix);
        LoadIdentity(p->overlayMatrix);
    }
    // With an identity matrix, positions pass through unchanged. Because it is symmetric, row or
    // column order makes no difference.
    static void LoadIdentity(float* m) {
        memset(m, 0, 16 * sizeof(float));
        m[0] = m[5] = m[10] = m[15] = 1;
    }
    // Reads only the last texture bound on the active unit. Callers bind 0 before drawing, so a
    // non-zero answer comes from the draw call itself.
    GLint boundTexture() {
        GLint t = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &t);
        return t;
    }
    RenderPbufferContext gl{64, 64};
    AvmTestRoot root;
    ViewParam* p = nullptr;
};

TEST_F(AvmOverlaysTest, steering_is_clamped_and_only_a_change_asks_for_a_rebuild) {
    TrackDrawer& d = *p->track->drawer;
    struct Case {
        float angle;
        int gear;
        double stored;
        bool rebuild;
    };
    // The rows depend on their order, since each call is compared with the state the row before
    // left. 40 is stored as 32 and asks for a rebuild, the same call again does not, and -32 after
    // -40 does so only because the gear went from 0 to 1.
    const Case cases[] = {{40, 0, 32, true},  {40, 0, 32, false}, {-40, 0, -32, true},
                          {-32, 1, -32, true}, {-32, 1, -32, false}, {10.5f, 1, 10.5, true}};
    for (const Case& c : cases) {
        // Cleared before the call, so a sum of 3 means that this call marked the three line sets
        // and 0 that it marked none.
        d.normalDirty = d.singleDirty = d.wideDirty = 0;
        EXPECT_EQ(AvmSetTireAngle(c.angle, c.gear), 1);
        EXPECT_DOUBLE_EQ(p->tireAngle, c.stored) << c.angle;
        EXPECT_EQ(p->trackDirection, c.gear);
        EXPECT_EQ(d.normalDirty + d.singleDirty + d.wideDirty, c.rebuild ? 3 : 0) << c.angle << " " << c.gear;
    }
    // side pictures follow the steering, unless open doors are shown instead
    p->viewMode = 6;
    p->sidePictureLoaded[4] = 1;
    p->doorOpen[1] = 1;
    p->carDoorsPresent = 1;
    // The angles 3 and 4 each differ from the one stored before, so both calls are real changes
    // and only carDoorsPresent decides whether the picture is kept.
    AvmSetTireAngle(3, 1);
    EXPECT_EQ(p->sidePictureLoaded[4], 1);
    p->carDoorsPresent = 0;
    AvmSetTireAngle(4, 1);
    EXPECT_EQ(p->sidePictureLoaded[4], 0);
}

TEST_F(AvmOverlaysTest, radar_flashes_twelve_calls_on_and_thirteen_off) {
    p->radarMode = 0;
    // Levels 1, 2 and 3 draw one quad each and 0 draws none, so a visible call adds exactly 3.
    const int32_t levels[4] = {1, 2, 3, 0};
    memcpy(p->radarFront, levels, sizeof(levels));
    std::string seen;
    for (int call = 1; call <= 40; call++) {
        const uint32_t before = overlayCounts.radarQuads;
        DrawRadar();
        // A call that draws only part of the sensors gives '?', which can never match the expected
        // string.
        seen += overlayCounts.radarQuads - before == 3 ? '1' : overlayCounts.radarQuads == before ? '0' : '?';
    }
    // Calls 1 to 12 are visible, 13 to 25 dark, 26 to 38 visible and 39 to 40 dark. The first
    // visible phase is one call shorter than the later ones.
    EXPECT_EQ(seen, std::string(12, '1') + std::string(13, '0') + std::string(13, '1') + std::string(2, '0'));
}

TEST_F(AvmOverlaysTest, radar_values_choose_their_picture_or_nothing) {
    struct Case {
        int mode;
        int32_t value;
        int quads;
        GLuint texture;
    };
    // In mode 1 the pictures change after 33 and after 100, and nothing is drawn above 150 or at
    // 0. In mode 0 the values 1 and 3 use index value + 2, while 0, 4 and -1 draw nothing.
    const Case cases[] = {
        {1, 33, 1, p->radarWallTexture[2]}, {1, 34, 1, p->radarWallTexture[1]}, {1, 100, 1, p->radarWallTexture[1]},
        {1, 101, 1, p->radarWallTexture[0]}, {1, 150, 1, p->radarWallTexture[0]}, {1, 151, 0, 0},
        {1, 0, 0, 0},                        {0, 1, 1, p->radarPictureTexture[3]}, {0, 3, 1, p->radarPictureTexture[5]},
        {0, 0, 0, 0},                        {0, 4, 0, 0},                         {0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        p->radarMode = c.mode;
        memset(p->radarRear, 0, sizeof(p->radarRear));
        // a front sensor that always draws tells the flashing's visible calls
        memset(p->radarFront, 0, sizeof(p->radarFront));
        p->radarFront[0] = c.mode == 1 ? 50 : 1;
        p->radarRear[1] = c.value;
        uint32_t drawn = 0;
        // The flashing state carries over from case to case, so a case may begin in a dark phase.
        // Thirty calls are more than the 13 dark ones, so a visible call must come up.
        for (int call = 0; call < 30 && drawn == 0; call++) {
            const uint32_t before = overlayCounts.radarQuads;
            glBindTexture(GL_TEXTURE_2D, 0);
            DrawRadar();
            drawn = overlayCounts.radarQuads - before;
        }
        ASSERT_GE(drawn, 1u);
        // One quad belongs to the front sensor, the rest to the rear value under test.
        EXPECT_EQ((int)drawn - 1, c.quads) << c.mode << " " << c.value;
        // The rear sensor is drawn after the front one, so its texture is the one left bound. With
        // no rear quad the front texture would remain, so nothing is compared.
        if (c.quads > 0) {
            EXPECT_EQ((GLuint)boundTexture(), c.texture) << c.mode << " " << c.value;
        }
    }
}

TEST_F(AvmOverlaysTest, tyre_icons_of_each_status) {
    struct Case {
        int32_t a, b, c, d;
        std::vector<GLuint> icons;
    };
    const GLuint leak = p->commonTexture[10], low = p->commonTexture[11], high = p->commonTexture[12],
                 hot = p->commonTexture[13], power = p->commonTexture[5];
    // Status a gives low for 1 and high for 2, and c gives hot, but a, b and c set together give
    // the leak icon alone. The d icon is added after these, and only for 1. Icons are listed in
    // drawing order.
    const Case cases[] = {
        {0, 0, 0, 0, {}},           {1, 0, 0, 0, {low}},   {2, 0, 0, 0, {high}},       {0, 0, 1, 0, {hot}},
        {1, 1, 1, 0, {leak}},       {0, 0, 0, 1, {power}}, {2, 0, 0, 1, {high, power}}, {0, 0, 0, 2, {}},
    };
    p->tirePressureOn = 0;
    for (const Case& c : cases) {
        // The array holds groups of four, one entry per wheel. Wheel 2 therefore uses indices 10,
        // 14, 18 and 22.
        p->tirePressure[8 + 2] = c.a, p->tirePressure[12 + 2] = c.b, p->tirePressure[16 + 2] = c.c;
        p->tirePressure[20 + 2] = c.d;
        const uint32_t before = overlayCounts.tyreQuads;
        glBindTexture(GL_TEXTURE_2D, 0);
        DrawTirePressure(2);
        ASSERT_EQ(overlayCounts.tyreQuads - before, c.icons.size()) << c.a << c.b << c.c << c.d;
        if (!c.icons.empty()) {
            EXPECT_EQ((GLuint)boundTexture(), c.icons.back());
        }
    }
    // label mode waits for a pressure below 1000: the start value -1 is not
    p->tirePressureOn = 1;
    p->tirePressure[2] = -1;
    // This repeats the high and power case, as b and c are still 0 from the last row. Two quads
    // therefore mean two icons.
    p->tirePressure[8 + 2] = 2, p->tirePressure[20 + 2] = 1;
    const uint32_t before = overlayCounts.tyreQuads;
    DrawTirePressure(2);
    EXPECT_EQ(overlayCounts.tyreQuads - before, 2u) << "icons, not a label";
}

TEST_F(AvmOverlaysTest, guide_lines_off_for_the_gear_leave_the_gl_state_alone) {
    p->trackDirection = 1;
    p->rearTrackEnabled = 0;
    // Culling starts enabled because drawing switches it off, as the second half shows. A call
    // that returns early must leave it on.
    glEnable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    p->track->drawer->drawnLines = 0;
    DrawTrack();
    EXPECT_EQ(p->track->drawer->drawnLines, 0u);
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    p->rearTrackEnabled = 1;
    p->tireAngle = -12;
    DrawTrack();
    EXPECT_EQ(p->track->drawer->drawnLines, 0x3u) << "reverse turning right: lines A and B";
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(AvmOverlaysTest, top_car_only_with_its_picture_geometry) {
    const float top[5] = {180, 470, 30, 220, 530};
    memcpy(carTop2Cur, top, sizeof(top));
    p->carTopDirty = 0;
    // The geometry is already in place, so carTop2Present is all that differs between the two
    // draws.
    p->carTop2Present = 0;
    uint32_t before = overlayCounts.carQuads;
    DrawCar3DTop();
    EXPECT_EQ(overlayCounts.carQuads, before);
    p->carTop2Present = 1;
    DrawCar3DTop();
    EXPECT_EQ(overlayCounts.carQuads, before + 1);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(AvmOverlaysTest, side_view_wheels_turn_with_the_speed_and_the_light_flashes_in_its_view) {
    p->viewMode = 6;
    ModelParam& m = p->models[1];
    m.sideViewAngle = m.sideViewLast = 130;
    // wheel frames seen over 12 frames at each speed, forward and in reverse
    struct Case {
        int32_t speed, gear;
        const char* frames;
    };
    // Frames count modulo 6. Speed 1500 stands still, 1501 steps on every third frame, 5001 on
    // every second, 10001 on each one, and 30001 steps by two, giving 2, 4, 0. In reverse the
    // count runs down from 5, so four steps in 12 frames end at 1.
    const Case cases[] = {{1500, 0, "000000000000"}, {1501, 0, "001112223334"}, {5001, 0, "011223344550"},
                          {10001, 0, "123450123450"}, {30001, 0, "240240240240"}, {1501, 1, "554443332221"}};
    p->cmd6Value = 0;
    for (const Case& c : cases) {
        p->cmd2Value = c.speed;
        p->trackDirection = c.gear;
        // Restarting the step count lets each string begin from the same wheel position, whatever
        // the row before added.
        p->wheelSteps = 0;
        std::string seen;
        for (uint32_t f = 1; f <= 12; f++) {
            p->frameCount = f;
            ASSERT_TRUE(AvmFramePictures());
            seen += (char)('0' + p->wheelFrame);
        }
        EXPECT_EQ(seen, c.frames) << c.speed << " gear " << c.gear;
        EXPECT_EQ(m.rotationRunning, 0);
    }
    // the left signal flashes in the left view only, 12 frames a phase
    p->cmd2Value = 0;
    p->trackDirection = 0;
    p->wheelSteps = 0;
    memset(p->sidePictureLoaded, 0, sizeof(p->sidePictureLoaded));
    p->cmd6Value = 1;
    for (int view : {6, 7}) {
        p->viewMode = view;
        p->lightPhase = 0;
        p->flashCounter = 0;
        std::string phases;
        for (int f = 1; f <= 36; f++) {
            AvmFramePictures();
            phases += (char)('0' + p->lightPhase);
        }
        // The phase toggles on calls 12, 24 and 36, which gives 11 zeros, 12 ones, 12 zeros and a
        // final one. View 7 gets the same signal and must stay at 0 throughout.
        const std::string flashing = std::string(11, '0') + std::string(12, '1') + std::string(12, '0') + "1";
        EXPECT_EQ(phases, view == 6 ? flashing : std::string(36, '0')) << "view " << view;
    }
    // every side picture slot shown was composed once
    EXPECT_EQ(p->sidePictureLoaded[0], 1);
    EXPECT_EQ(p->sidePictureLoaded[6], 1);
}

}  // namespace
