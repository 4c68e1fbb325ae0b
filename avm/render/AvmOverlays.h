#pragma once
// The car and the overlays drawn over the video: car pictures by view, the
// ground patch under the car, tyre labels and icons, radar warnings, the
// number plate, safe-distance strips, the separator, the logo and the lane
// view, and the steering and gear that the guide lines and side pictures
// follow. All are textured quads drawn with alpha blending.

#include <GLES2/gl2.h>
#include <stdint.h>

// Steering clamped to -32..32 degrees and gear; a change asks the guide
// lines and the side pictures to be rebuilt. Returns 1.
int AvmSetTireAngle(float angle, int gear);

// Quads of four vertices (x, y, z) as a triangle strip, blended by alpha.
void DrawPicture(GLuint texture, const float* matrix, const float positions[12], const float texCoords[8]);
void DrawColor(float luma, const float* matrix, const float positions[12]);

void DrawCarBackground(int flat);
void DrawCar3D();
void DrawCar3DLR_new();
void DrawCar3DTop();
void DrawCar3DTop_H();
void DrawCar3DTop_new();
void DrawPlateNumber(int front);
void DrawTirePressure(int tyre);
void DrawTirePressureAll(int tyre);
void DrawRadar();
void DrawRadarStatic();
void DrawSafeLine(int which);
void DrawLine();
void DrawLogo();
void DrawAI();
void DrawAiCar();
void GetMatrixAI();

// Makes the car pictures of the frame's view available (orbit angle, side
// picture of the wheel frame and light phase) and steps the wheel frame and
// the turn-signal flash. False when the orbit picture cannot be produced.
bool AvmFramePictures();

// Quads drawn since start-up, and per kind, for the tests and benchmarks.
struct AvmOverlayCounts {
    uint32_t quads;
    uint32_t radarQuads;
    uint32_t tyreQuads;
    uint32_t carQuads;
};
extern AvmOverlayCounts overlayCounts;
