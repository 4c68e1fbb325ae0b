#pragma once
// Drawing of one frame: the view cameras, the camera video on the surround
// models and as single views, and the frame loop that paces and composes.

#include <stdint.h>

// Cameras of the next pass into viewMatrix, projMatrix and overlayMatrix of
// the block, chosen by viewMode.
void GetMatrix2D();
void GetMatrix2D_H();
void GetMatrix2D_FB();
void GetMatrix3D();

// The composite in cameraTexture on the model of viewMode, on the flat model,
// as one camera or the whole composite (views 0 to 4), and as one quarter
// (types 0 to 3) or one narrow quad (types 4 to 11).
void DrawVideo3DVBO();
void DrawVideo2DVBO();
void DrawVideo2DFBO();
void DrawVideoSingle();
void DrawVideoSingle2(int type);

// Clock of the frame pacing: milliseconds that wrap at 32 bits, and a sleep
// that the pacing asks for. Tests drive both; null restores the wall clock.
struct AvmFrameClock {
    uint32_t (*now)();
    void (*sleepMs)(uint32_t ms);
};
void AvmSetFrameClock(const AvmFrameClock* clock);
// Tick at the start of this frame's pacing, and at the end of the last one's.
extern uint32_t nowTime, preTime;
// Steering and gear of the demonstration mode.
extern float demoSteerAngle, demoSteerStep;
extern int32_t demoGear;

// Up-call codes of the animations.
constexpr int kNotifyRotationDone = 150, kNotifyRotationDoneReverse = 152;
constexpr int kNotifyAnimationStart = 160, kNotifyAnimationEnd = 161;

// One frame with the library mutex held: camera is the external texture of
// the composite, or -1 when there is no camera frame. Returns 1.
int32_t AvmFrame(int32_t camera);

// Composes the frame of viewMode into the current framebuffer.
void AvmDraw();
