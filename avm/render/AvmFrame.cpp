// The frame loop: pacing, background loading of the car-angle pictures, the
// view animations, the demonstration mode, and the composer that draws the
// selected view into the viewports of the block.
#include "AvmViews.h"

#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmGl.h"
#include "AvmJni.h"
#include "AvmCarPictures.h"
#include "AvmOverlays.h"
#include "AvmTrack.h"
#include "AvmLaneThread.h"
#include "ViewParam.h"

#include <GLES2/gl2.h>

#include <stdio.h>
#include <unistd.h>

// preTime is the moment the last pacing ended. pace measures the next gap from it, and AvmFrame
// takes it as the start of the frame's work.
uint32_t nowTime, preTime;
// Demonstration state that lives across frames. The first swing climbs by 1 per step; after the
// first reversal the step is 0.2 in either direction.
float demoSteerAngle = 0, demoSteerStep = 1.0f;
int32_t demoGear = 1;

namespace {

void wallSleep(uint32_t ms) {
    usleep(ms * 1000u);
}

AvmFrameClock frameClock = {GetTickCount, wallSleep};

// One picture per 1.875 degrees of a full turn. Picture i has its colour at slot 2 * i and its
// alpha at 2 * i + 1.
constexpr int kAngles = 192;

// Doors open in each demonstration pattern, bit i for door i.
constexpr uint8_t kDemoDoors[20] = {0, 1, 2, 4, 8, 15, 3, 12, 5, 10, 6, 9, 7, 11, 14, 13, 0, 0, 0, 0};

bool inView(int view, std::initializer_list<int> views) {
    for (int v : views) {
        if (v == view) {
            return true;
        }
    }
    return false;
}

// Colour and alpha picture of the lowest angle not loaded yet.
void preloadOneAngle(ViewParam& p) {
    // Loads at most one angle per call, to spread the work over many frames. The flag is set
    // whether or not the load succeeded, so a missing picture is not tried again every frame.
    for (int i = 0; i < kAngles; i++) {
        if (p.anglePictureLoaded[2 * i] != 0) {
            continue;
        }
        if (p.newCarLayout == 1) {
            if (load_textureAll2((int)p.anglePictureTexture[2 * i], i) == 0) {
                AVM_LOGE("---------load_textureAll2 fail,%d", i);
            }
            p.anglePictureLoaded[2 * i] = 1;
            return;
        }
        char path[600];
        snprintf(path, sizeof(path), "%s%s/%s/color/all/%d.meg", p.filesPath, ".tmp", p.carName, i);
        LoadTextureFunc(path, p.anglePictureTexture[2 * i], 1);
        snprintf(path, sizeof(path), "%s%s/%s/color/all/%d_xxxxx.meg", p.filesPath, ".tmp", p.carName, i);
        LoadTextureFunc(path, p.anglePictureTexture[2 * i + 1], 1);
        p.anglePictureLoaded[2 * i] = 1;
        p.anglePictureLoaded[2 * i + 1] = 1;
        return;
    }
}

// Waits so that frames keep their spacing, or spends the spare time on loading one car picture.
// Angles load in rising order, so the flag of the last one tells whether loading is over.
void pace(ViewParam& p) {
    ModelParam& orbit = p.models[1];
    const bool panning = (p.viewMode == 12 || p.viewMode == 13) && p.panCurrent != p.panTarget;
    const bool animating = orbit.rotationRunning == 1 || orbit.animationRunning == 1 || panning;
    uint32_t now = frameClock.now();
    nowTime = now;
    // With fps at 60 this gives 16 ms. Zero or a negative fps gives 40, which the next test treats
    // as the ordinary pace even during an animation.
    const uint32_t interval = p.fps > 0 ? 1000u / (uint32_t)p.fps : 40u;
    if (animating && interval != 40) {
        // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 is
        // 16 ms.
        if (now - preTime < interval) {
            frameClock.sleepMs(interval - (now - preTime));
        }
    } else {
        const uint32_t d = now - preTime;
        if (p.anglePictureLoaded[2 * (kAngles - 1)] == 0 && d > 69) {
            // late frame: neither sleep nor load
        } else if (p.anglePictureLoaded[2 * (kAngles - 1)] == 0 && p.preloadAngles == 1) {
            preloadOneAngle(p);
        } else if (d < 40) {
            // With 25 ms gone since the last pacing, this sleeps 15.
            frameClock.sleepMs(40 - d);
        }
    }
    // Read again after the sleep or load, so that time is not charged to the coming frame.
    preTime = frameClock.now();
}

// Sends the signal once per request: the flag is cleared first, and later calls find it 0.
void endAnimation(ViewParam& p) {
    if (p.animationNotify == 1) {
        p.animationNotify = 0;
        NotifySigFunc(kNotifyAnimationEnd);
    }
}

void demonstrate(ViewParam& p) {
    const int view = p.viewMode;
    const bool steerView = inView(view, {0, 1, 8, 9});
    const bool fifth = p.frameCount % 5 == 0;
    if (fifth) {
        if (steerView) {
            // One step every fifth frame. Starting from 0, the angle passes 29 at the 30th step,
            // after about 150 frames, and then falls by 0.2 per step until it is below -29.
            demoSteerAngle += demoSteerStep;
        } else {
            demoSteerAngle = 0;
        }
    }
    if (!fifth || steerView) {
        if (demoSteerAngle > 29) {
            demoSteerStep = -0.2f;
        } else if (demoSteerAngle < -29) {
            demoSteerStep = 0.2f;
        }
    }
    if (p.frameCount % 500 == 0) {
        demoGear = 1 - demoGear;
        // A pattern lasts 500 frames and the table repeats after 10000. At frame 3000, k is 6 and
        // the pattern 3, which opens doors 0 and 1.
        const int k = (int)((p.frameCount / 500) % 20);
        for (int d = 0; d < 4; d++) {
            p.doorOpen[d] = (kDemoDoors[k] >> d) & 1;
        }
        p.carTopDirty = 1;
        if (view == 6 || view == 7) {
            // The side pictures depend on the doors, so in the views that show them they are
            // marked for loading again.
            for (auto& loaded : p.sidePictureLoaded) {
                loaded = 0;
            }
        }
    }
    if (p.frameCount % 25 == 0) {
        // Runs from 1000 up to 51000 in steps of 1000, then starts over at 1000.
        p.cmd2Value = p.cmd2Value <= 50000 ? p.cmd2Value + 1000 : 1000;
    }
    p.tireAngle = demoSteerAngle < -32 ? -32 : demoSteerAngle > 32 ? 32 : demoSteerAngle;
    p.trackDirection = demoGear;
}

// Moves the orbit camera one step around the ring of 192 angles. It normally takes the shorter
// way, but a commanded turn to a higher index always counts upwards. From 10 to 180 the distance
// is 170, so without a command it goes down through 0 and 191. At exactly half a turn, 96, it
// heads straight for the target without wrapping.
void rotateOrbit(ViewParam& p) {
    ModelParam& m = p.models[1];
    if (m.rotationIndex != m.rotationTarget) {
        int current = m.rotationIndex;
        const int target = m.rotationTarget;
        if (target > current) {
            current += (target - current < 97 || p.rotationByCommand == 1) ? m.rotationStep : -m.rotationStep;
        } else {
            current += current - target < 97 ? -m.rotationStep : m.rotationStep;
        }
        // C++ keeps the sign in a remainder, so a negative index must be lifted into range before
        // the modulo.
        if (current < 0) {
            current += kAngles;
        }
        current %= kAngles;
        m.rotationIndex = current;
        // The turn ends on equality, so rotationStep must land exactly on the target. Clearing
        // rotationByCommand makes both signals go out once per command.
        if (current == target && target != m.rotationNotified && p.rotationByCommand == 1) {
            NotifySigFunc(p.notifyCmd1 != 0 ? kNotifyRotationDoneReverse : kNotifyRotationDone);
            p.rotationByCommand = 0;
            p.animationNotify = 0;
            NotifySigFunc(kNotifyAnimationEnd);
        }
    }
    m.eyeYaw = m.rotationIndex * 1.875f;
}

void stepTowards(int32_t& current, int32_t target) {
    current += current < target ? 1 : current > target ? -1 : 0;
}

}  // namespace

// The clock is copied, so the caller's structure need not outlive the call. Null restores the
// system clock and the real sleep.
void AvmSetFrameClock(const AvmFrameClock* clock) {
    frameClock = clock != nullptr ? *clock : AvmFrameClock{GetTickCount, wallSleep};
}

// Runs one frame: pending reloads, pacing, animation steps, then drawing. The state block must
// exist and the GL context must be current, since the reloads upload textures and buffers. Each
// pending flag is cleared after its work, so a request is served once.
int32_t AvmFrame(int32_t camera) {
    ViewParam& p = *pViewParam;
    p.firstFrameDrawn = 1;
    if (p.carResetPending == 1) {
        resetCarModle();
        p.carResetPending = 0;
    }
    pace(p);
    // Taken after pacing, so the time logged below leaves out the sleep and the picture
    // preloading.
    const uint32_t now = preTime;
    if (p.vboUpdatePending == 1) {
        updateVbo();
        p.vboUpdatePending = 0;
    }
    if (p.carBottomReload == 1) {
        char path[64];
        snprintf(path, sizeof(path), "common/car_bottom%d.png", p.carBottomIndex);
        LoadTextureFunc(path, p.commonTexture[1], 2);
        p.carBottomReload = 0;
    }
    if (p.plateReload == 1) {
        LoadTextureFunc(AvmFilesPath("/common/plate/plate.png").c_str(), p.commonTexture[6], 2);
        p.plateReload = 0;
    }
    p.frameCount++;
    const uint32_t frameStart = now;
    // When still pictures are the source, the host's camera texture is ignored and the current one
    // stays in place.
    if (p.pictureTextures != 1) {
        p.cameraTexture = (GLuint)camera;
    }
    if (p.demoMode != 0) {
        demonstrate(p);
    }
    const int view = p.viewMode;
    if (view == 5 || view == 15) {
        rotateOrbit(p);
    }
    if (view == 6 || view == 7) {
        stepTowards(p.models[1].sideViewAngle, p.models[1].sideViewTarget);
        // Also true when the view was already at its target, so a request that needs no movement
        // still gets its end signal.
        if (p.models[1].sideViewAngle == p.models[1].sideViewTarget) {
            endAnimation(p);
        }
    }
    if (view == 12 || view == 13) {
        stepTowards(p.panCurrent, p.panTarget);
        if (p.panCurrent == p.panTarget) {
            endAnimation(p);
        }
    }
    // A camera value of -1 means there is no picture to draw; only the logo view, 20, is drawn
    // without one.
    if (camera != -1 || view == 20) {
        AvmDraw();
    }
    // GL may hold several error flags and returns one per call, so the loop runs until none is
    // left.
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
        AVM_LOGE("---------glGetError:%d", (int)e);
    }
    const uint32_t elapsed = frameClock.now() - frameStart;
    if (p.frameCount % 300 == 0 || elapsed > 30) {
        AVM_LOGI("---------frame time:%d", (int)elapsed);
    }
    return 1;
}

namespace {

void viewport(const float* v) {
    glViewport((GLint)v[0], (GLint)v[1], (GLsizei)v[2], (GLsizei)v[3]);
}

void viewport(float x, float y, float w, float h) {
    const float v[4] = {x, y, w, h};
    viewport(v);
}

// The top view with the car, its guide lines and the radar.
void birdPanel(ViewParam& p) {
    // DrawTrack takes no argument and is told by this flag which view it draws into. The viewport
    // stays on the flat panel afterwards, so a caller must set its own before drawing anything
    // else.
    p.trackInSingleView = 0;
    GetMatrix2D();
    viewport(p.birdViewport);
    DrawVideo2DVBO();
    DrawCarBackground(1);
    DrawTrack();
    DrawCar3DTop();
    DrawRadar();
}

// Guide lines in the single camera view of the main viewport.
void singleTrack(ViewParam& p, int gear) {
    // Gear 0 belongs to view 0 and gear 1 to view 1; lines appear only when the current direction
    // matches the view shown. The main viewport must still be set.
    if (p.trackDirection == gear) {
        p.trackInSingleView = 1;
        DrawTrack();
        p.trackInSingleView = 0;
    }
}

// The 2-pixel separator right of the flat viewport, or of the main one.
void separator(ViewParam& p, bool rightOfFlat) {
    const float* v = rightOfFlat ? p.birdViewport : p.mainViewport;
    viewport(v[0] + v[2], v[1], 2, v[3]);
    DrawLine();
}

void pass3D(ViewParam& p, const float* v) {
    p.trackInSingleView = 0;
    GetMatrix3D();
    viewport(v);
    DrawVideo3DVBO();
}

// Left and right halves of the main viewport from two passes of its width.
void splitPasses(ViewParam& p, int leftView, int rightView, int finalView, int leftLine, int rightLine) {
    const float* m = p.mainViewport;
    // Each pass is as wide as the whole main viewport but shifted by about half, so only one half
    // of it falls inside. With x 0 and width 802, h is 400: the left pass spans -401 to 401 and
    // the right one starts at 403, leaving a 2-pixel gap.
    const float h = (m[2] - 2) / 2;
    // pass3D has no view parameter, so the view of each half is passed through viewMode and the
    // lasting one is restored before the flat panel.
    p.viewMode = leftView;
    const float left[4] = {m[0] - h - 1, m[1], m[2], m[3]};
    pass3D(p, left);
    DrawSafeLine(leftLine);
    p.viewMode = rightView;
    const float right[4] = {m[0] + h + 3, m[1], m[2], m[3]};
    pass3D(p, right);
    DrawSafeLine(rightLine);
    p.viewMode = finalView;
    // Drawn after both passes so that it covers whatever they left in its area.
    birdPanel(p);
    separator(p, true);
}

}  // namespace

void AvmDraw() {
    ViewParam& p = *pViewParam;
    // Leaving before the clear keeps the framebuffer as it was when the pictures are not ready.
    if (!AvmFramePictures()) {
        return;
    }
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    const float* main = p.mainViewport;
    const float h = (main[2] - 2) / 2;
    const int view = p.viewMode;
    switch (view) {
        case 0:
        case 1:
        case 2:
        case 3:
            birdPanel(p);
            viewport(main);
            DrawVideoSingle();
            if (view < 2) {
                singleTrack(p, view);
            }
            break;
        case 4:
            viewport(p.sideViewport);
            DrawVideoSingle();
            break;
        case 5:
            pass3D(p, p.sideViewport);
            DrawCarBackground(0);
            DrawCar3D();
            if (p.screenPreset > 19 && p.cmdFlag[83] == 1) {
                birdPanel(p);
            }
            break;
        case 6:
        case 7: {
            const float s = p.aspectStretch;
            // Slides a widened viewport across the main one as the angle goes from 158 to 130.
            // With x 0, width 800 and s 0.5 it is 1200 wide and starts at -400 for angle 158, at
            // -200 for 144 and at 0 for 130.
            const float v[4] = {main[0] - main[2] * s * (1 - (158 - p.models[1].sideViewAngle) / 28.0f), main[1],
                                main[2] * (1 + s), main[3]};
            pass3D(p, v);
            DrawCarBackground(0);
            DrawCar3DLR_new();
            birdPanel(p);
            separator(p, p.layoutMode82 == 1);
            break;
        }
        case 8:
        case 9:
            birdPanel(p);
            pass3D(p, main);
            // Views 8 and 9 stand for directions 0 and 1, as views 0 and 1 do for the single
            // camera.
            if (p.trackDirection == view - 8) {
                p.trackIn3dView = 1;
                DrawTrack();
                p.trackIn3dView = 0;
            }
            break;
        case 16:
        case 17:
        case 34:
        case 35:
            pass3D(p, main);
            if (view == 16 || view == 17) {
                DrawSafeLine(view - 16);
            }
            birdPanel(p);
            break;
        case 10:
        case 39:
            // View 10 leaves viewMode at 39, so the following frames arrive through case 39 and
            // draw the same two halves.
            splitPasses(p, 40, 41, 39, 0, 1);
            break;
        case 22:
            splitPasses(p, 16, 17, 22, 0, 1);
            break;
        case 36:
            splitPasses(p, 34, 35, 36, 2, 3);
            break;
        case 12:
        case 13:
            birdPanel(p);
            // birdPanel has set up the matrices of the small panel, so the main viewport needs its
            // own set after it.
            GetMatrix2D_FB();
            viewport(main);
            DrawVideo2DVBO();
            DrawCarBackground(1);
            DrawCar3DTop_new();
            break;
        case 15:
            GetMatrix3D();
            viewport(p.sideViewport);
            DrawCarBackground(0);
            DrawCar3D();
            break;
        case 20:
            viewport(p.sideViewport);
            DrawLogo();
            break;
        case 21:
            GetMatrix2D_H();
            viewport(p.sideViewport);
            DrawVideo2DVBO();
            DrawCarBackground(1);
            DrawTrack();
            DrawCar3DTop_H();
            DrawRadar();
            break;
        case 23:
            GetMatrix2D();
            viewport(p.fullViewport);
            DrawVideo2DVBO();
            DrawCarBackground(1);
            DrawTrack();
            DrawCar3DTop();
            DrawRadar();
            break;
        case 24:
        case 25:
        case 26:
        case 27:
            viewport(p.sideViewport);
            DrawVideoSingle2(view - 24);
            break;
        case 28:
        case 29:
            pass3D(p, p.sideViewport);
            break;
        case 30:
        case 31:
        case 32:
        case 33: {
            // Picture indices for the left and right half: view 30 shows 8 and 9, view 32 shows 4
            // and 5. Views 37 and 38 show 8 and 9 singly across the main viewport.
            static const int pairs[4][2] = {{8, 9}, {10, 11}, {4, 5}, {6, 7}};
            birdPanel(p);
            viewport(main[0], main[1], h, main[3]);
            DrawVideoSingle2(pairs[view - 30][0]);
            viewport(main[0] + h + 2, main[1], h, main[3]);
            DrawVideoSingle2(pairs[view - 30][1]);
            break;
        }
        case 37:
        case 38:
            birdPanel(p);
            viewport(main);
            DrawVideoSingle2(view == 37 ? 8 : 9);
            break;
        case 60:
            // Checked on every frame of this view. Relaxed order is enough because only the flag's
            // own value is used here.
            if (p.ldwThreadStarted.load(std::memory_order_relaxed) == 0) {
                startLDW();
            }
            GetMatrix2D();
            viewport(p.birdViewport);
            DrawVideo2DFBO();
            // glClear ignores the viewport and wipes the whole bound framebuffer, so it must stay
            // ahead of the two drawings below.
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            viewport(p.birdViewport[0], p.birdViewport[1], 300, 600);
            DrawAI();
            DrawAiCar();
            break;
        default:
            break;
    }
}
