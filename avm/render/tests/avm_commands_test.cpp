// The command switch after a start-up: one row per command and value, with
// the state it starts from and what it must leave.
#include "AvmCommands.h"
#include "AvmInit.h"
#include "AvmJni.h"
#include "AvmTrack.h"
#include "ScreenLayout.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <gtest/gtest.h>

#include <math.h>

// Read by AddressSanitizer at start, before main, so the setting cannot be made from inside a
// test.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

using Setup = void (*)(ViewParam&);
using Check = bool (*)(const ViewParam&);

// A row runs setup, then the command, then check, on the one shared ViewParam. Nothing is reset
// between rows, so a row has to set the fields it relies on. For example, "no rotation while one
// runs" leaves cmdFlag[73] at 1, and the later "pan running" puts it back to 0 before asking.
struct Row {
    const char* what;
    Setup setup;
    // The value is often packed. Screen 1280x720 is (1280 << 16) | 720. For doors, bit i is door
    // i, so 5 opens doors 0 and 2.
    int32_t cmd, value;
    // A refused value does not always show here: frame rate 121 returns 1 just as 120 does. A new
    // row for a refusal therefore needs a check that the old state is still there.
    int32_t result;
    Check check;
};

void none(ViewParam&) {}
// For rows where the returned number is the whole test, such as the version or an unknown command.
bool nothing(const ViewParam&) {
    return true;
}

// The lambda captures nothing, which lets it convert to the plain function pointer in Row. The
// body may hold several statements split by semicolons, but a comma outside parentheses would be
// taken as a second macro argument. The cast to void avoids an unused-parameter warning.
#define SET(body) [](ViewParam & p) { (void)p; body; }
#define CHECK(expr) [](const ViewParam& p) -> bool { (void)p; return expr; }

// For results of float arithmetic, such as a rectangle edge moved from 0.15 to 0.155. Rows that
// expect a refusal compare with == instead, because the field must not have been written with
// another value.
bool near(float a, float b) {
    return fabsf(a - b) < 1e-5f;
}

// Many rows come in pairs around a limit: frame rates 120 and 121, margins 335 and 355 reached
// from 345, cloth types 4 and 5. The two radar formats run in opposite order. Commands 65 and 66
// put sensor 0 in the top byte, so 33, 100, 101, 133 give levels 3, 2, 1, 1. Command 5 puts it in
// the lowest nibble, so 0x1234 gives 4, 3, 2, 1. When a limit changes, both rows of its pair have
// to move.
const Row kRows[] = {
    {"version", none, 84, 12345, 276, nothing},
    {"frame rate only", SET(p.CalibBlock[4] = 2), 61, 3, 1, CHECK(p.fps == 3 && p.CalibBlock[4] == 2)},
    {"frame rate 0 refused", SET(p.fps = 50), 61, 0, 1, CHECK(p.fps == 50)},
    {"frame rate 121 refused", SET(p.fps = 50), 61, 121, 1, CHECK(p.fps == 50)},
    {"frame rate 120", SET(p.fps = 50), 61, 120, 1, CHECK(p.fps == 120)},
    {"rotation by 45-degree steps", SET(p.cmdFlag[73] = 0; p.models[1].rotationIndex = 5), 7, -90, 1,
     CHECK(p.models[1].rotationTarget == 144)},
    {"commanded turn from the front", SET(p.cmdFlag[73] = 0; p.models[1].rotationIndex = 0), 7, 180, 1,
     CHECK(p.models[1].rotationTarget == 96 && p.rotationByCommand == 1)},
    {"no rotation while one runs", SET(p.cmdFlag[73] = 1; p.rotationByCommand = 1), 7, 30, -1, nothing},
    {"step of 2 ignored", SET(p.viewMode = 0; p.frontRect[0] = 0.15f), 26, 2, 1, CHECK(p.frontRect[0] == 0.15f)},
    {"move past the edge", SET(p.viewMode = 0; p.frontRect[0] = 0.3f; p.frontRect[2] = 0.7f), 26, 1, 0,
     CHECK(p.frontRect[0] == 0.3f)},
    {"move within", SET(p.viewMode = 0; p.frontRect[0] = 0.15f; p.frontRect[2] = 0.7f), 26, 1, 1,
     CHECK(near(p.frontRect[0], 0.155f))},
    {"zoom out past the picture", SET(p.viewMode = 1; p.rearRect[0] = 0; p.rearRect[2] = 1), 35, -1, 0,
     CHECK(p.rearRect[2] == 1)},
    {"wide front eye height", SET(p.viewMode = 8; p.frontOffsetX = 20), 26, 1, 0, CHECK(p.frontOffsetX == 20)},
    {"narrow view angle", SET(p.viewMode = 16; p.lr2Angle = 10), 30, 1, 1, CHECK(p.lr2Angle == 9)},
    {"narrow view angle at 0", SET(p.viewMode = 17; p.lr2Angle = 0), 32, 1, 0, CHECK(p.lr2Angle == 0)},
    {"narrow view offset", SET(p.viewMode = 16; p.lr2Offset = 120), 86, -1, 0, CHECK(p.lr2Offset == 120)},
    {"margin 355 refused", SET(p.viewMode = 0; p.viewMargin = 345), 20, 1, 0, CHECK(p.viewMargin == 345)},
    {"margin 335", SET(p.viewMode = 0; p.viewMargin = 345), 20, -1, 1, CHECK(p.viewMargin == 335)},
    {"margin not in the orbit view", SET(p.viewMode = 5; p.viewMargin = 200), 20, 1, 1, CHECK(p.viewMargin == 200)},
    {"screen too low", none, 89, (1280 << 16) | 10, 0, nothing},
    {"screen too narrow", none, 89, (10 << 16) | 600, 0, nothing},
    {"screen 1280x720", none, 89, (1280 << 16) | 720, 1,
     CHECK(p.screenWidth == 1280 && p.screenHeight == 720 && p.screenPreset == AvmGetScreenIndex(1280, 720))},
    {"start preset", SET(AvmJniState.screenPresetRequest = 0), 19, 11, 1,
     CHECK(AvmJniState.screenPresetRequest == 11 && screenWidthRequest == lr_offset_angle[11][2])},
    {"start preset past the table", SET(AvmJniState.screenPresetRequest = 3), 19, 40, 1,
     CHECK(AvmJniState.screenPresetRequest == 3)},
    {"start preset below it", SET(AvmJniState.screenPresetRequest = 3), 19, -1, 1,
     CHECK(AvmJniState.screenPresetRequest == 3)},
    {"preset past the table", SET(p.screenPreset = 4), 88, 45, 1,
     CHECK(p.screenPreset == 0 && p.screenWidth == 1024 && p.screenHeight == 600)},
    {"preset 6", none, 88, 6, 1, CHECK(p.screenPreset == 6 && p.screenWidth == lr_offset_angle[6][2])},
    {"front radar levels", SET(p.radarMode = 0), 65, (33 << 24) | (100 << 16) | (101 << 8) | 133, 1,
     CHECK(p.radarFront[0] == 3 && p.radarFront[1] == 2 && p.radarFront[2] == 1 && p.radarFront[3] == 1)},
    {"front radar distances", SET(p.radarMode = 1), 65, 4 << 24, 1, CHECK(p.radarFront[0] == 5)},
    {"rear radar levels", SET(p.radarMode = 0), 66, 134, 1, CHECK(p.radarRear[3] == 0 && p.radarRear[0] == 3)},
    {"radar nibbles front", none, 5, 0x1234, 1,
     CHECK(p.radarFront[0] == 4 && p.radarFront[1] == 3 && p.radarFront[2] == 2 && p.radarFront[3] == 1)},
    {"radar mode clears", SET(p.radarFront[2] = 3), 68, 1, 1, CHECK(p.radarMode == 1 && p.radarFront[2] == 0)},
    {"cloth type 5 refused", SET(p.CalibBlock[4] = 1), 62, 5, 1, CHECK(p.CalibBlock[4] == 1)},
    {"cloth type 4", SET(p.CalibBlock[4] = 1), 62, 4, 1, CHECK(p.CalibBlock[4] == 4)},
    {"guide-line style 3 refused", SET(p.trackStyle = 1), 67, 3, 1, CHECK(p.trackStyle == 1)},
    {"car bottom 2", SET(p.carBottomReload = 0), 63, 2, 1, CHECK(p.carBottomIndex == 2 && p.carBottomReload == 1)},
    {"grey ground", SET(p.carBottomReload = 0), 63, 3, 1, CHECK(p.carBottomIndex == 3 && p.carBottomReload == 0)},
    {"car bottom 4 refused", SET(p.carBottomIndex = 1), 63, 4, 1, CHECK(p.carBottomIndex == 1)},
    {"brightness", none, 64, 60, 1, CHECK(near(p.lumaOffsets[4], 0.05f) && near(p.lumaRamps[4], 0.05f))},
    {"brightness 100 refused", SET(p.lumaOffsets[4] = 0.1f), 64, 100, 1, CHECK(p.lumaOffsets[4] == 0.1f)},
    {"turn signal 3 refused", SET(p.cmd6Value = 1), 6, 3, 1, CHECK(p.cmd6Value == 1)},
    {"doors", SET(p.carTopDirty = 0), 4, 5, 1,
     CHECK(p.doorOpen[0] == 1 && p.doorOpen[1] == 0 && p.doorOpen[2] == 1 && p.carTopDirty == 1)},
    {"steering clamped", none, 3, 40, 1, CHECK(p.tireAngle == 32)},
    {"gear", SET(p.tireAngle = 7), 1, 1, 1, CHECK(p.trackDirection == 1 && p.tireAngle == 7)},
    {"speed", none, 2, 12000, 1, CHECK(p.cmd2Value == 12000)},
    {"left side view", SET(p.viewMode = 0; p.cmdFlag[22] = 1; p.doorOpen[0] = 0), 0, 6, 1,
     CHECK(p.viewMode == 6 && p.models[1].sideViewAngle == 130 && p.models[1].sideViewTarget == 130)},
    {"redirected left view", SET(p.cmdFlag[72] = 1), 0, 2, 1, CHECK(p.viewMode == 16)},
    {"orbit field of view", SET(p.fovSetting = 53), 70, 1, 1, CHECK(p.fovSetting == 52 && p.bowlFovY == 52)},
    {"orbit field of view below 51", SET(p.fovSetting = 51), 70, 1, 0, CHECK(p.fovSetting == 51)},
    {"view 5 field of view", SET(p.viewMode = 5; p.view5FovY = 43.4f), 85, 1, 0, CHECK(p.view5FovY == 43.4f)},
    {"pan running", SET(p.cmdFlag[73] = 0; p.viewMode = 12; p.panCurrent = 3; p.panTarget = 0), 71, 0, 1, nothing},
    {"nothing running", SET(p.cmdFlag[73] = 0; p.viewMode = 0), 71, 0, 0, nothing},
    {"failed camera", SET(p.failedCamera = 3), 92, 0, 3, nothing},
    {"line calibration", SET(p.vboUpdatePending = 0), 94, 0, 0, CHECK(p.vboUpdatePending == 1)},
    {"line calibration under the mutex", SET(p.vboUpdatePending = 0), 1000, 0, 1, CHECK(p.vboUpdatePending == 1)},
    {"portrait layout off a landscape screen", SET(p.screenPreset = 0; p.layoutMode81 = 0), 81, 1, 1,
     CHECK(p.layoutMode81 == 0)},
    {"unknown 8", none, 8, 1, 1, nothing},
    {"unknown 12", none, 12, 1, 1, nothing},
    {"unknown 45", none, 45, 1, 1, nothing},
    {"unknown 79", none, 79, 1, 1, nothing},
    {"unknown 999", none, 999, 1, 1, nothing},
};

// Each test gets a new context, test root and start-up, so changes made through commands start
// from a fresh AvmInit.
class AvmCommandsTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no command is sent to a renderer
    // that did not start.
    void SetUp() override {
        ASSERT_TRUE(gl.IsCurrent()) << "no surfaceless EGL context";
        ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
        pViewParam->track = new AvmTrack();
        // Raised last, once AvmInit has succeeded and the track exists. TearDown goes the other
        // way and lowers it before deleting the track, so the flag is not up while the state is
        // incomplete.
        AvmJniState.initialised.store(1);
    }
    void TearDown() override {
        AvmJniState.initialised.store(0);
        delete pViewParam->track;
    }
    // Members are built in this order and destroyed in reverse: the GL context exists before SetUp
    // calls AvmInit and outlives the test root.
    RenderPbufferContext gl{64, 64};
    AvmTestRoot root;
};

TEST_F(AvmCommandsTest, every_row_of_the_table) {
    for (const Row& r : kRows) {
        r.setup(*pViewParam);
        // EXPECT rather than ASSERT lets the loop go on after a failing row, and the row's text
        // names it in the output. Since state carries over, the first failure listed is the one to
        // look at first.
        EXPECT_EQ(AvmSetCmd(r.cmd, r.value), r.result) << r.what;
        EXPECT_TRUE(r.check(*pViewParam)) << r.what;
    }
}

TEST_F(AvmCommandsTest, only_speed_and_the_start_line_detection_run_without_the_mutex) {
    // The list mixes known commands with 12345, which stands for unknown numbers: these take the
    // mutex too, so running without it is the exception that a command has to be given explicitly.
    for (int32_t cmd : {0, 1, 3, 7, 10, 13, 17, 19, 60, 61, 88, 89, 94, 95, 1000, 12345}) {
        EXPECT_TRUE(AvmCommandTakesMutex(cmd)) << cmd;
    }
    EXPECT_FALSE(AvmCommandTakesMutex(2));
    EXPECT_FALSE(AvmCommandTakesMutex(93));
    // These four are accepted before start-up. Command 84 is not, even though it just answers with
    // the version number.
    for (int32_t cmd : {13, 17, 19, 89}) {
        EXPECT_TRUE(AvmCommandBeforeInit(cmd)) << cmd;
    }
    EXPECT_FALSE(AvmCommandBeforeInit(84));
}

TEST_F(AvmCommandsTest, a_kept_source_rectangle_asks_the_single_view_lines_to_rebuild) {
    // The view mode decides what command 30 acts on. In mode 2 it moves the left view's source
    // rectangle; in mode 16 it would change lr2Angle instead, as the table shows.
    pViewParam->viewMode = 2;
    pViewParam->track->drawer->singleDirty = 0;
    // From 0.4 there is room for the step, so the rectangle is kept, the command returns 1 and the
    // lines are marked for rebuilding.
    pViewParam->leftRect[0] = 0.4f;
    EXPECT_EQ(AvmSetCmd(30, 1), 1);
    EXPECT_EQ(pViewParam->track->drawer->singleDirty, 1);
    // Cleared again so that a mark left by the accepted step cannot hide what the refused one
    // does.
    pViewParam->track->drawer->singleDirty = 0;
    // The left edge is already at 0, so the step in the other direction is refused: the command
    // returns 0 and must not cause a rebuild.
    pViewParam->leftRect[0] = 0;
    EXPECT_EQ(AvmSetCmd(30, -1), 0);
    EXPECT_EQ(pViewParam->track->drawer->singleDirty, 0);
}

}  // namespace
