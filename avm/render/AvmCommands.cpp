// The command switch as a table: one row per command with its handler.
#include "AvmCommands.h"

#include "AvmCalibration.h"
#include "AvmConfig.h"
#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmJni.h"
#include "AvmOverlays.h"
#include "AvmStartline.h"
#include "AvmTrack.h"
#include "AvmViews.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <string.h>

namespace {

// The same value as success, so a caller cannot tell an ignored command from one carried out.
// Refused adjustments give 0 instead.
constexpr int32_t kIgnored = 1;

bool initialised() {
    return AvmJniState.initialised.load(std::memory_order_acquire) == 1;
}

// Stores a value within [low, high]; others are ignored. Both give 1.
int32_t storeIn(int32_t value, int32_t low, int32_t high, int32_t& field) {
    if (value >= low && value <= high) {
        field = value;
    }
    return 1;
}

bool isStep(int32_t value) {
    return value == 1 || value == -1;
}

void clearSidePictures(ViewParam& p) {
    memset(p.sidePictureLoaded, 0, sizeof(p.sidePictureLoaded));
}

void rebuildSingleTracks(ViewParam& p) {
    // The track may not exist yet. Only a mark is set here; the drawer does the rebuilding.
    if (p.track != nullptr) {
        p.track->drawer->singleDirty = 1;
    }
}

// ---- views and animations

void startAnimation(ViewParam& p) {
    p.animationNotify = 1;
    NotifySigFunc(kNotifyAnimationStart);
}

int32_t selectView(ViewParam& p, int32_t v) {
    ModelParam& m = p.models[1];
    // Choosing a view ends a running animation or rotation before a new one may be started below.
    m.animationRunning = 0;
    m.rotationRunning = 0;
    const bool animated = p.cmdFlag[22] == 1;
    if (v == 12 || v == 13) {
        const int32_t pan = v == 12 ? 0 : 48;
        const int32_t from = v == 12 ? 13 : 12;
        // The pan is animated only between views 12 and 13 and with flag 22 set. Then just the
        // target changes, and the gap to panCurrent is what animationQuery reports as panning.
        if (animated && p.viewMode == from) {
            p.panTarget = pan;
            startAnimation(p);
        } else {
            // All three values are made equal, so no pan is left to run.
            p.panStart = p.panCurrent = p.panTarget = pan;
        }
    }
    // Side views look from picture angle 130 or 158. With door 0 open the angle is left alone;
    // with another door open it jumps to its place without an animation.
    if (p.doorOpen[0] != 1 && (v == 6 || v == 7)) {
        const int32_t angle = v == 6 ? 130 : 158;
        const int32_t from = v == 6 ? 7 : 6;
        const bool otherDoors = p.doorOpen[1] != 0 || p.doorOpen[2] != 0 || p.doorOpen[3] != 0;
        if (animated && !otherDoors && p.viewMode == from) {
            m.sideViewTarget = angle;
            startAnimation(p);
        } else {
            m.sideViewLast = m.sideViewAngle = m.sideViewTarget = angle;
        }
    }
    // This has to compare with the former view, so it stands before viewMode is overwritten.
    // Choosing the same view again keeps its loaded pictures.
    if ((v == 6 || v == 7) && p.viewMode != v) {
        clearSidePictures(p);
    }
    p.viewMode = v;
    if (v == 6 || v == 7) {
        p.flashCounter = 0;
    }
    const bool rate = p.cmdFlag[73] == 1;
    // Flag 72 replaces views 2 and 3 by 16 and 17, and flag 78 further down replaces 11 by 22. The
    // local v changes along with viewMode, so the frame rate is chosen for the view really shown.
    if (p.cmdFlag[72] == 1 && (v == 2 || v == 3)) {
        v = v == 2 ? 16 : 17;
        p.viewMode = v;
    }
    if (p.cmdFlag[78] == 1 && v == 11) {
        v = 22;
        p.viewMode = v;
    }
    if (v == 17 || v == 22) {
        if (rate) {
            p.fps = 60;
        }
        return 1;
    }
    if (v == 5 || v == 15) {
        // Entering view 5 or 15 drops the field of view that command 85 may have stepped and
        // returns to the configured one.
        p.view5FovY = p.fovSetting;
        if (rate) {
            // With flag 73 set these two views run at 24 frames until a rotation raises the rate
            // to 60; animationQuery reads that difference.
            p.fps = 24;
        }
    } else if (rate) {
        p.fps = 60;
    }
    return 1;
}

int32_t rotate(ViewParam& p, int32_t value) {
    ModelParam& m = p.models[1];
    // The remainder keeps the sign of value, so -90 becomes 270 after the correction.
    int32_t a = value % 360;
    if (a < 0) {
        a += 360;
    }
    if (p.cmdFlag[73] == 1) {
        // A commanded rotation still under way refuses a new one.
        if (p.rotationByCommand == 1) {
            return -1;
        }
        // A full turn has 192 pictures, 1.875 degrees apart: 180 degrees is index 96, 270 is 144,
        // and 100 gives 53, which is then shown at 99.375 degrees.
        const int32_t i = (int32_t)(a / 1.875);
        m.rotationTarget = i;
        // Only a turn from index 0 to 180 or 270 degrees is animated. rotationIndex stays at 0 so
        // that there is a way to go to the target; other angles are reached at once below.
        if (m.rotationIndex == 0 && (i == 96 || i == 144)) {
            p.rotationByCommand = 1;
            startAnimation(p);
            return 1;
        }
        m.rotationIndex = m.rotationTarget = i;
        m.eyeYaw = i * 1.875f;
        return 1;
    }
    // Without flag 73 the angle is rounded down to steps of 45 degrees, 24 pictures each: 100
    // gives index 48, which is 90 degrees. Just the target is set, and rotationIndex is not moved
    // here.
    const int32_t i = (a / 45) * 24;
    m.rotationTarget = i;
    if (m.rotationIndex == 0 && (i == 96 || i == 144)) {
        p.rotationByCommand = 1;
    }
    return 1;
}

int32_t animationQuery(ViewParam& p) {
    const ModelParam& m = p.models[1];
    // The pan counts only while one of its own views is shown.
    const bool panning = (p.viewMode == 12 || p.viewMode == 13) && p.panCurrent != p.panTarget;
    if (p.cmdFlag[73] == 1) {
        if (m.rotationRunning == 1) {
            return 1;
        }
        if (p.viewMode == 5) {
            // In view 5 a rate of 60 stands for a rotation in progress, because selectView and
            // continuousRotation set 24 when the view rests.
            return p.rotationByCommand == 1 ? 1 : p.fps == 60 ? 1 : 0;
        }
        return panning ? 1 : 0;
    }
    if (m.rotationRunning == 1 || m.animationRunning == 1) {
        return 1;
    }
    return panning ? 1 : 0;
}

int32_t continuousRotation(ViewParam& p, int32_t value) {
    if (value != 0 && value != 1) {
        return kIgnored;
    }
    // A commanded rotation has priority, and outside views 5 and 15 there is nothing to turn; in
    // these cases the command changes nothing but still gives 1.
    if (p.cmdFlag[73] == 1 && p.rotationByCommand != 1 && (p.viewMode == 5 || p.viewMode == 15)) {
        p.animationNotify = value;
        p.fps = value == 1 ? 60 : 24;
        NotifySigFunc(value == 1 ? kNotifyAnimationStart : kNotifyAnimationEnd);
    }
    return 1;
}

// ---- vehicle signals

int32_t doors(ViewParam& p, int32_t value) {
    for (int i = 0; i < 4; i++) {
        // Bit i is door i: the value 5 opens doors 0 and 2 and shuts 1 and 3.
        p.doorOpen[i] = (value >> i) & 1;
    }
    p.carTopDirty = 1;
    // Other views need no clearing here, since selectView clears the side pictures on entering 6
    // or 7.
    if (p.viewMode == 6 || p.viewMode == 7) {
        clearSidePictures(p);
    }
    return 1;
}

int32_t radarNibbles(ViewParam& p, int32_t value) {
    // Bits above the low 16 only choose the rear sensors: 0x14321 stores 1, 2, 3, 4 in
    // radarFront's counterpart radarRear, while 0x4321 stores them in radarFront. Negative values
    // go to the front.
    int32_t* to = value < 65536 ? p.radarFront : p.radarRear;
    for (int i = 0; i < 4; i++) {
        to[i] = (value >> (4 * i)) & 0xF;
    }
    return 1;
}

int32_t radarLevel(int32_t mode, int32_t b) {
    // Mode 1 keeps the reading but raises it to at least 5. Mode 0 turns it into a level that
    // grows as the reading falls: 0 to 33 gives 3, 34 to 100 gives 2, 101 to 133 gives 1, and more
    // gives 0.
    if (mode == 1) {
        return b <= 4 ? 5 : b;
    }
    if (mode == 0) {
        return b < 34 ? 3 : b < 101 ? 2 : b < 134 ? 1 : 0;
    }
    return b;
}

int32_t radarBytes(ViewParam& p, int32_t value, int32_t* to) {
    for (int i = 0; i < 4; i++) {
        const int32_t b = (int32_t)(((uint32_t)value >> (8 * i)) & 0xFF);
        // The highest byte goes to entry 0. In mode 0 the value 0x10203040 holds 16, 32, 48 and 64
        // and is stored as 3, 3, 2, 2.
        to[3 - i] = radarLevel(p.radarMode, b);
    }
    return 1;
}

// ---- adjustments

float* sourceRect(ViewParam& p, int view) {
    switch (view) {
        case 0:
            return p.frontRect;
        case 1:
            return p.rearRect;
        case 2:
            return p.leftRect;
        case 3:
            return p.rightRect;
        default:
            return nullptr;
    }
}

void rectChanged(ViewParam& p, int view) {
    buildSingleView();
    // Views 2 and 3 also have a narrow form, whose source rectangle is updated before its view is
    // built from it.
    if (view >= 2) {
        AvmUpdateNarrowSourceRect();
        buildSingleViewNarrow();
    }
    rebuildSingleTracks(p);
}

// Moves x (axis 0) or y (axis 1) of the view's source rectangle by a step.
int32_t moveRect(ViewParam& p, int view, int axis, int32_t step) {
    float* r = sourceRect(p, view);
    // One step is 0.005 of the picture. The entry two places on is the size along the same axis,
    // so a move past either edge is refused with 0 and changes nothing.
    const float c = r[axis] + 0.005f * step;
    if (c < 0 || c + r[axis + 2] > 1) {
        return 0;
    }
    r[axis] = c;
    rectChanged(p, view);
    return 1;
}

int32_t zoomRect(ViewParam& p, int view, int32_t step) {
    float* r = sourceRect(p, view);
    // Half the change goes into the origin, which keeps the centre in place: x 0.1 and width 0.8
    // become 0.105 and 0.79 for step 1. A step of -1 widens the rectangle.
    const float t = 0.01f * step;
    const float x = r[0] + t / 2, y = r[1] + t / 2, w = r[2] - t, h = r[3] - t;
    if (x < 0 || x + w > 1 || y < 0 || y + h > 1) {
        return 0;
    }
    r[0] = x, r[1] = y, r[2] = w, r[3] = h;
    rectChanged(p, view);
    return 1;
}

template <class T>
int32_t adjust(T& field, T next, T low, T high) {
    // Both limits are allowed. A value beyond them is refused, not clamped, and the field stays as
    // it was.
    if (next < low || next > high) {
        return 0;
    }
    field = next;
    return 1;
}

int32_t sideAngleStep(ViewParam& p, int32_t step) {
    // The step is subtracted, so 1 lowers the angle and -1 raises it. The offset and the field of
    // view of the side views work the same way.
    const int32_t r = adjust(p.lr2Angle, p.lr2Angle - step, 0, 60);
    AVM_LOGI("---------CMD_LR2_ANGLE:%d", p.lr2Angle);
    return r;
}

int32_t sideOffsetStep(ViewParam& p, int32_t step) {
    const int32_t r = adjust(p.lr2Offset, p.lr2Offset - step, 0, 120);
    AVM_LOGI("---------CMD_LR2_OFFSET:%d", p.lr2Offset);
    return r;
}

int32_t sideFovStep(ViewParam& p, int32_t step) {
    const int32_t r = adjust(p.lr2ViewAngle, p.lr2ViewAngle - step, 63.0f, 77.0f);
    AVM_LOGI("---------CMD_LR2_ANGLE:%f", p.lr2ViewAngle);
    return r;
}

bool sideViews(const ViewParam& p) {
    return p.viewMode == 16 || p.viewMode == 17;
}

// Commands 26 to 37: a source rectangle in views 0 to 3, the wide or narrow
// view's own values in views 8, 9, 16 and 17.
int32_t adjustment(ViewParam& p, int32_t cmd, int32_t step) {
    if (!isStep(step)) {
        return kIgnored;
    }
    // Each command acts on the view shown at the moment. If that view has no value for the
    // command, the result is 1 and nothing changes.
    const int view = p.viewMode;
    switch (cmd) {
        case 26:
        case 27:
            if (view == 0) {
                return moveRect(p, 0, cmd - 26, step);
            }
            if (view == 8) {
                // The two axes run in opposite directions: a step of 1 raises the x offset but
                // lowers the y offset.
                const int32_t r = cmd == 26 ? adjust(p.frontOffsetX, p.frontOffsetX + step, -20.0f, 20.0f)
                                            : adjust(p.frontOffsetY, p.frontOffsetY - step, 0.0f, 50.0f);
                AVM_LOGI(cmd == 26 ? "---------CMD_FRONT_X_OFFSET:%f" : "---------CMD_FRONT_Y_OFFSET:%f",
                         cmd == 26 ? p.frontOffsetX : p.frontOffsetY);
                return r;
            }
            return 1;
        case 28:
        case 29:
            if (view == 1) {
                return moveRect(p, 1, cmd - 28, step);
            }
            if (view == 9) {
                const int32_t r = cmd == 28 ? adjust(p.rearOffsetX, p.rearOffsetX + step, -20.0f, 20.0f)
                                            : adjust(p.rearOffsetY, p.rearOffsetY - step, 0.0f, 50.0f);
                AVM_LOGI(cmd == 28 ? "---------CMD_REAR_X_OFFSET:%f" : "---------CMD_REAR_Y_OFFSET:%f",
                         cmd == 28 ? p.rearOffsetX : p.rearOffsetY);
                return r;
            }
            return 1;
        case 30:
        case 31:
        case 32:
        case 33: {
            // Commands 30 and 31 move view 2, 32 and 33 view 3, even numbers along x and odd ones
            // along y. In views 16 and 17 both pairs step the same shared angle and offset.
            const int rectView = cmd < 32 ? 2 : 3;
            const int axis = (cmd - 30) % 2;
            if (view == rectView) {
                return moveRect(p, rectView, axis, step);
            }
            if (sideViews(p)) {
                return axis == 0 ? sideAngleStep(p, step) : sideOffsetStep(p, step);
            }
            return 1;
        }
        case 34:
        case 35: {
            const int rectView = cmd - 34;
            if (view == rectView) {
                return zoomRect(p, rectView, step);
            }
            // Views 8 and 9 are the counterparts of 0 and 1; there the step changes a scale
            // between 77 and 100.
            if (view == rectView + 8) {
                float& scale = rectView == 0 ? p.frontScale : p.rearScale;
                const int32_t r = adjust(scale, scale - step, 77.0f, 100.0f);
                AVM_LOGI(rectView == 0 ? "---------CMD_FRONT_SCALE:%d" : "---------CMD_REAR_SCALE:%d", (int)scale);
                return r;
            }
            return 1;
        }
        case 36:
        case 37: {
            const int rectView = cmd - 34;
            if (view == rectView) {
                return zoomRect(p, rectView, step);
            }
            return sideViews(p) ? sideFovStep(p, step) : 1;
        }
        default:
            return 1;
    }
}

int32_t viewMargin(ViewParam& p, int32_t step) {
    if (!isStep(step) || p.viewMode == 4 || p.viewMode == 5 || p.viewMode == 15) {
        return kIgnored;
    }
    const float m = p.viewMargin + 10.0f * step;
    // The margin must stay strictly between 150 and 350. The negated form also refuses a NaN.
    if (!(m > 150 && m < 350)) {
        return 0;
    }
    p.viewMargin = m;
    const float* b = p.birdViewport;
    // The side margin follows from the viewport's shape, so that the ground is not stretched. With
    // area length 400, margin 200, a 300 by 600 viewport and area width 200 it is 400 * 0.5 - 100
    // = 100. A viewport without height gives 0.
    p.sideMargin = b[3] != 0 ? (p.areaLength / 2.0f + m) * b[2] / b[3] - p.areaWidth / 2.0f : 0;
    return 1;
}

// ---- screen

void presetSize(int32_t preset, int32_t* w, int32_t* h) {
    *w = lr_offset_angle[preset][2];
    *h = lr_offset_angle[preset][3];
}

int32_t startPreset(ViewParam*, int32_t value) {
    // the number indexes the 40 rows of the preset table at the next Init
    if (value < 0 || value >= kScreenPresets) {
        return kIgnored;
    }
    // Only requests are written, so this works while there is no ViewParam yet.
    AvmJniState.screenPresetRequest = value;
    presetSize(value, &screenWidthRequest, &screenHeightRequest);
    return 1;
}

int32_t preset(ViewParam& p, int32_t value) {
    if (value < 0 || value >= kScreenPresets) {
        // Unlike command 19, a number outside the table is not ignored but taken as preset 0.
        value = 0;
    }
    AvmJniState.screenPresetRequest = value;
    presetSize(value, &p.screenWidth, &p.screenHeight);
    p.screenPreset = value;
    // The screen is set up from the fields just stored, so this comes after them.
    AvmSetScreen();
    return 1;
}

int32_t screenSize(ViewParam* p, int32_t value) {
    const int32_t w = value >> 16, h = value & 0xFFFF;
    // The width is in the high 16 bits and the height in the low ones. 0xAFFFF is width 10 with
    // the largest height, so both sides must be at least 11; negative values are refused as well.
    if (value <= 0xAFFFF || h <= 10) {
        return 0;
    }
    // Before initialisation the size is kept as a request; afterwards it takes effect at once.
    if (!initialised() || p == nullptr) {
        screenWidthRequest = w;
        screenHeightRequest = h;
        AvmJniState.screenPresetRequest = AvmGetScreenIndex(w, h);
        return 1;
    }
    p->screenWidth = w;
    p->screenHeight = h;
    p->screenPreset = AvmGetScreenIndex(w, h);
    AvmSetScreen();
    return 1;
}

int32_t portraitLayout(ViewParam& p, int32_t value) {
    if ((value != 0 && value != 1) || p.screenPreset < 20) {
        return kIgnored;
    }
    p.layoutMode81 = value;
    const int32_t w = p.screenWidth, h = p.screenHeight;
    float* f = p.birdViewport;
    if (value == 1) {
        // Layout 1 uses the middle two thirds of the width: a screen 1200 wide gives x 200 and
        // width 800. Layout 0 uses the full width, and both take half the height.
        f[0] = (float)(w / 6), f[1] = 0, f[2] = (float)(2 * w / 3), f[3] = (float)(h / 2);
    } else {
        f[0] = 0, f[1] = 0, f[2] = (float)w, f[3] = (float)(h / 2);
    }
    // The aspects depend on the viewport, so they are updated after it has changed.
    AvmUpdateAspects();
    return 1;
}

int32_t landscapeLayout(ViewParam& p, int32_t value) {
    if ((value != 0 && value != 1) || p.screenPreset > 19) {
        return kIgnored;
    }
    p.layoutMode82 = value;
    // Here the viewports are laid out again from the stored mode before the aspects are taken from
    // them.
    AvmLayoutViewports();
    AvmUpdateAspects();
    return 1;
}

// ---- the table

using Handler = int32_t (*)(ViewParam* p, int32_t value);

// The handler is a plain function pointer, so the lambdas in the table must not capture anything.
struct Command {
    int32_t cmd;
    Handler run;
};

// Wraps an expression as a handler. Rows with several actions join them by commas, and the last
// operand is the command's result.
#define ON(expr) [](ViewParam* p, int32_t value) -> int32_t { (void)p; (void)value; return expr; }
#define FLAG(n, low, high) [](ViewParam* p, int32_t value) -> int32_t { return storeIn(value, low, high, p->cmdFlag[n]); }
#define FIELD(f, low, high) [](ViewParam* p, int32_t value) -> int32_t { return storeIn(value, low, high, p->f); }
// The full integer range: a row with these limits stores whatever value it is given.
constexpr int32_t kAny = INT32_MIN, kAll = INT32_MAX;

// Handlers use p without a check, except those for the commands AvmCommandBeforeInit names.
// Command 63 asks for a reload for 1 and 2 but not for 3. Command 64 is centred on 50: the value
// 75 stores 0.125. Command 70 copies the setting to bowlFovY only when the step was accepted.
// Commands 94 and 1000 do the same work but return 0 and 1.
const Command kCommands[] = {
    {0, ON(selectView(*p, value))},
    {1, ON((AvmSetTireAngle((float)p->tireAngle, value), value == 1 && p->rotationByCommand == 1 ? (p->notifyCmd1 = 1) : 1, 1))},
    {2, FIELD(cmd2Value, kAny, kAll)},
    {3, ON(AvmSetTireAngle((float)value, p->trackDirection))},
    {4, ON(doors(*p, value))},
    {5, ON(radarNibbles(*p, value))},
    {6, FIELD(cmd6Value, 0, 2)},
    {7, ON(rotate(*p, value))},
    {10, ON((AvmSplite(), 1))},
    {13, ON((AvmJniState.pictureModeRequest = value == 1 ? 1 : 0, 1))},
    {15, FLAG(15, kAny, kAll)},
    {16, FIELD(demoMode, kAny, kAll)},
    {17, ON(storeIn(value, 1, 4, cameraLayoutRequest))},
    {18, FIELD(birdViewInset, kAny, kAll)},
    {19, ON(startPreset(p, value))},
    {20, ON(viewMargin(*p, value))},
    {21, FLAG(21, 0, 1)},
    {22, FLAG(22, 0, 1)},
    {23, FIELD(frontTrackEnabled, 0, 1)},
    {24, FIELD(rearTrackEnabled, 0, 1)},
    {25, ON((AvmDebugExt(), 1))},
    {26, ON(adjustment(*p, 26, value))},
    {27, ON(adjustment(*p, 27, value))},
    {28, ON(adjustment(*p, 28, value))},
    {29, ON(adjustment(*p, 29, value))},
    {30, ON(adjustment(*p, 30, value))},
    {31, ON(adjustment(*p, 31, value))},
    {32, ON(adjustment(*p, 32, value))},
    {33, ON(adjustment(*p, 33, value))},
    {34, ON(adjustment(*p, 34, value))},
    {35, ON(adjustment(*p, 35, value))},
    {36, ON(adjustment(*p, 36, value))},
    {37, ON(adjustment(*p, 37, value))},
    {60, ON((AvmSaveConfig(), 1))},
    // a frame rate of 0 divides the pacing interval by zero
    {61, FIELD(fps, 1, 120)},
    {62, ON(storeIn(value, 0, 4, p->CalibBlock[4]))},
    {63, ON(value >= 1 && value <= 3 ? (p->carBottomIndex = value, value < 3 ? (p->carBottomReload = 1) : 0, 1) : 1)},
    {64, ON(value >= 1 && value <= 99 ? (p->lumaOffsets[4] = p->lumaRamps[4] = (value - 50) * 0.5f / 100, 1) : 1)},
    {65, ON(radarBytes(*p, value, p->radarFront))},
    {66, ON(radarBytes(*p, value, p->radarRear))},
    {67, FIELD(trackStyle, 0, 2)},
    {68, ON(value == 0 || value == 1 ? (p->radarMode = value, memset(p->radarFront, 0, sizeof(p->radarFront)),
                                        memset(p->radarRear, 0, sizeof(p->radarRear)), 1)
                                     : 1)},
    {69, ON((p->models[1].eyeYaw = 0, p->models[1].rotationNotified = -1, p->models[1].rotationIndex = 0,
             p->models[1].rotationTarget = 0, p->notifyCmd1 = 0, p->rotationByCommand = 0, 1))},
    {70, ON(!isStep(value) ? 1 : adjust(p->fovSetting, p->fovSetting - value, 51.0f, 60.0f) == 1 ? (p->bowlFovY = p->fovSetting, 1) : 0)},
    {71, ON(animationQuery(*p))},
    {72, FLAG(72, 0, 1)},
    {73, FLAG(73, 0, 1)},
    {74, ON(continuousRotation(*p, value))},
    {75, FIELD(tirePressureOn, 0, 1)},
    {76, FIELD(tirePressureAllOn, 0, 1)},
    {77, FLAG(77, 0, 1)},
    {78, FLAG(78, 0, 1)},
    {81, ON(portraitLayout(*p, value))},
    {82, ON(landscapeLayout(*p, value))},
    {83, FLAG(83, 0, 1)},
    {84, ON(kAvmVersion)},
    {85, ON(!isStep(value) || p->viewMode != 5 ? 1 : adjust(p->view5FovY, p->view5FovY - 0.5f * value, 43.0f, 60.0f))},
    {86, ON(!isStep(value) || !sideViews(*p) ? 1 : sideOffsetStep(*p, value))},
    {87, ON(!isStep(value) || !sideViews(*p) ? 1 : sideAngleStep(*p, value))},
    {88, ON(preset(*p, value))},
    {89, ON(screenSize(p, value))},
    {90, FLAG(90, 0, 1)},
    {91, FLAG(91, 0, 1)},
    {92, ON(p->failedCamera)},
    {93, ON(AvmStartlineDetect())},
    {94, ON((AvmDebugLL(), p->vboUpdatePending = 1, 0))},
    {95, ON(value == 0 || value == 1 ? (p->singleViewMode = value, buildSingleView(), AvmDebugExt(), 1) : 1)},
    {1000, ON((AvmDebugLL(), p->vboUpdatePending = 1, 1))},
};

#undef ON
#undef FLAG
#undef FIELD

const Command* find(int32_t cmd) {
    // The first row with the number wins, so a second row for the same command would never run.
    for (const Command& c : kCommands) {
        if (c.cmd == cmd) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

bool AvmCommandTakesMutex(int32_t cmd) {
    // Command 2 stores a single integer and 93 just calls AvmStartlineDetect; the others are to
    // run under the mutex.
    return cmd != 2 && cmd != 93;
}

bool AvmCommandBeforeInit(int32_t cmd) {
    // Before adding a number here, make sure that its handler copes with a null ViewParam.
    return cmd == 13 || cmd == 17 || cmd == 19 || cmd == 89;
}

int32_t AvmSetCmd(int32_t cmd, int32_t value) {
    const Command* c = find(cmd);
    // An unknown command gives 1 even before initialisation, because the table is searched before
    // p is checked.
    if (c == nullptr) {
        return 1;
    }
    ViewParam* p = pViewParam;
    if (p == nullptr && !AvmCommandBeforeInit(cmd)) {
        return -9;
    }
    return c->run(p, value);
}
