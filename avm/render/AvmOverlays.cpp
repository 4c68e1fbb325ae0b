// Car and overlay drawing over the video of each view.
#include "AvmOverlays.h"

#include "AvmCarPictures.h"
#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmJni.h"
#include "AvmMatrix.h"
#include "AvmTrack.h"
#include "ViewParam.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Nothing here resets these counters. carQuads is raised in addition to quads, and the radar and
// tyre counts rise per requested picture, even when DrawPicture() returned early for lack of a
// program.
AvmOverlayCounts overlayCounts;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kFullPicture[8] = {0, 1, 0, 0, 1, 1, 1, 0};  // bottom-left, top-left, bottom-right, top-right
// Pairs with the corner order of flatQuad() so that the second texture coordinate grows with y;
// kFullPicture runs it the other way.
constexpr float kGroundPicture[8] = {0, 0, 0, 1, 1, 0, 1, 1};
// Read from client memory, which works only while no element array buffer is bound.
constexpr uint16_t kQuadIndices[4] = {0, 1, 2, 3};

// Uses the matrices as they stand at the call, so the view must have set both before an overlay is
// drawn.
void viewTimesProj(const ViewParam& p, float* out) {
    MultMatrix4x4(out, p.viewMatrix, p.projMatrix);
}

// Flat quad of the ground or of the screen from x0..x1 and y0..y1 at z.
void flatQuad(float* q, float x0, float x1, float y0, float y1, float z) {
    // The corners run in strip order, (x0,y0), (x0,y1), (x1,y0), (x1,y1), so the triangles 0-1-2
    // and 1-2-3 cover the quad. The texture arrays in this file rely on this order.
    const float v[12] = {x0, y0, z, x0, y1, z, x1, y0, z, x1, y1, z};
    memcpy(q, v, sizeof(v));
}

// Upright quad in the plane y, from x0 over w, from z0 up to z1.
void uprightQuad(float* q, float x0, float w, float y, float z0, float z1) {
    const float v[12] = {x0, y, z0, x0, y, z1, x0 + w, y, z0, x0 + w, y, z1};
    memcpy(q, v, sizeof(v));
}

void blend() {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void attribute(GLint location, int size, const float* data) {
    // GL reports -1 for an attribute the program does not use; cast to unsigned it would be an
    // invalid index.
    if (location < 0) {
        return;
    }
    glEnableVertexAttribArray((GLuint)location);
    // With no array buffer bound this is a client pointer that GL reads only at the draw call, so
    // the data must live until drawStrip() has run.
    glVertexAttribPointer((GLuint)location, size, GL_FLOAT, GL_FALSE, 0, data);
}

// The meshes are drawn from buffer objects. If one were still bound, the pointers to client data
// given to GL afterwards would be taken as offsets into it.
void unbindArrays() {
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void drawStrip() {
    glDrawElements(GL_TRIANGLE_STRIP, 4, GL_UNSIGNED_SHORT, kQuadIndices);
    overlayCounts.quads++;
}

// A car picture through the car program; alpha from the red channel of the
// second texture when pkm is 1.
void drawCarQuad(GLuint texture, GLuint alpha, int pkm, const float* matrix, const float positions[12],
                 const float texCoords[8]) {
    const ShaderProgramRec& c = pViewParam->carProg;
    // A program of 0 has not been built, so nothing is drawn.
    if (c.program == 0) {
        return;
    }
    unbindArrays();
    blend();
    glUseProgram(c.program);
    glUniformMatrix4fv(c.loc[CAR_V_MATRIX], 1, GL_FALSE, matrix);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(c.loc[CAR_V_TEXTURE], 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, alpha);
    glUniform1i(c.loc[CAR_V_TEXTURE_ALPHA], 1);
    // Texture unit 0 is made active again, so that a later glBindTexture without a unit of its own
    // does not land on unit 1.
    glActiveTexture(GL_TEXTURE0);
    glUniform1i(c.loc[CAR_PKM_FLAG], pkm);
    glUniform1i(c.loc[CAR_ALPHA_FLAG], 0);
    attribute(c.loc[CAR_V_POSITION], 3, positions);
    attribute(c.loc[CAR_V_COORD], 2, texCoords);
    drawStrip();
    overlayCounts.carQuads++;
}

bool anyDoorOpen(const ViewParam& p) {
    return p.doorOpen[0] != 0 || p.doorOpen[1] != 0 || p.doorOpen[2] != 0 || p.doorOpen[3] != 0;
}

// The quad of an angle picture where the car stands in a camera of field
// of view fov and aspect: the angle pictures were made with such a camera.
void angleQuad(float* q, int index, double fov, double aspect) {
    // Four numbers per angle: left, top, width and height of the car in picture pixels. An index
    // out of range falls back to the first record.
    const int32_t* r = carCordCur + 4 * (index >= 0 && index < kCarAngles ? index : 0);
    const double PW = carPicSizeCur[2], PH = carPicSizeCur[3];
    // Tangents of half the field of view: degrees * pi / 360 is the half angle in radians.
    const double f = tan(carLookatAllCur[4] * kPi / 360), t = tan(fov * kPi / 360);
    if (PW <= 1 || PH <= 1 || t == 0 || aspect == 0) {
        // Without usable sizes the quad collapses to a point, which draws nothing and avoids the
        // divisions by zero below.
        flatQuad(q, 0, 0, 0, 0, 0);
        return;
    }
    // Scales from the picture's camera to the current one; equal fields of view and aspects give 1
    // for both. If t is twice f, the car appears at half size.
    const double sx = f * carLookatAllCur[5] / (t * aspect), sy = f / t;
    // Maps pixel columns to -1..1: in a picture 801 wide, pixel 0 gives -1, pixel 400 gives 0 and
    // pixel 800 gives 1. The right edge uses the last pixel covered, hence the - 1.
    const double left = (2 * r[0] / (PW - 1) - 1) * sx, right = (2 * ((double)r[0] + r[2] - 1) / (PW - 1) - 1) * sx;
    const double top = (1 - 2 * r[1] / (PH - 1)) * sy, bottom = (1 - 2 * ((double)r[1] + r[3] - 1) / (PH - 1)) * sy;
    flatQuad(q, (float)left, (float)right, (float)bottom, (float)top, 0);
}

// Half width, top and bottom of the top car picture in the flat view's
// clip coordinates; false without its geometry.
bool topQuad(const ViewParam& p, float H, float A, float* X, float* top, float* bottom) {
    const float* t = carTop2Cur;
    if (p.carTop2Present != 1 || t[0] <= 0 || t[1] <= 0 || H <= 0 || A <= 0) {
        return false;
    }
    *X = (t[3] / t[0]) * (p.areaWidth / 2.0f * p.carTopScaleX) / (A * H);
    // Half the car's length in clip units. The next two lines extend it to the picture's edges:
    // with t[1] 400, t[2] 40 and t[4] 500, the top is 240 / 200 = 1.2 times this and the bottom
    // 260 / 200 = 1.3 times it, so the car need not be centred in its picture.
    const float Y = (p.areaLength / 2.0f * p.carTopScaleY) / H;
    *top = Y * (t[1] / 2 + t[2]) / (t[1] / 2);
    *bottom = -Y * (t[4] - t[2] - t[1] / 2) / (t[1] / 2);
    return true;
}

float aspectOf(const float* v) {
    // A viewport without height gives 0, which topQuad() refuses.
    return v[3] != 0 ? v[2] / v[3] : 0;
}

// The format must take the files path, the ".tmp" part, the car name and the angle, in that order
// and with those types.
void hostLoad(GLuint texture, const char* format, int index) {
    const ViewParam& p = *pViewParam;
    char path[600];
    snprintf(path, sizeof(path), format, p.filesPath, ".tmp", p.carName, index);
    LoadTextureFunc(path, texture, 1);
}

// The colour and alpha picture of an angle: the angle's own pair when
// preloading, else into the given pair.
void loadAnglePair(ViewParam& p, int index, GLuint* pair) {
    // Preloaded angles have textures of their own and are read once, as the flag at 2 * index
    // records. Without preloading, each call reads the files again into the caller's pair.
    if (p.preloadAngles == 1) {
        if (p.anglePictureLoaded[2 * index] != 0) {
            return;
        }
        if (p.newCarLayout == 1) {
            load_textureAll2((int)p.anglePictureTexture[2 * index], index);
        } else {
            hostLoad(p.anglePictureTexture[2 * index], "%s%s/%s/color/all/%d.meg", index);
            hostLoad(p.anglePictureTexture[2 * index + 1], "%s%s/%s/color/all/%d_xxxxx.meg", index);
            p.anglePictureLoaded[2 * index + 1] = 1;
        }
        p.anglePictureLoaded[2 * index] = 1;
        return;
    }
    hostLoad(pair[0], "%s%s/%s/color/all/%d.meg", index);
    hostLoad(pair[1], "%s%s/%s/color/all/%d_xxxxx.meg", index);
}

// Radar icons of levels 1 to 3 in front of and behind the car.
void radarLevels(const ViewParam& p, const float* matrix) {
    const float Wf = p.areaWidth * p.flatScaleX, Lf = p.areaLength * p.flatScaleY;
    // Four icons and three gaps of 5 span the car's width plus 10 on either side: for Wf 195, g is
    // 50 and 4 * 50 + 15 = 215 = 195 + 20. The middle icons keep a height of 43 / 168 of their
    // width.
    const float g = (Wf + 5) / 4, lineH = g * 43 / 168;
    for (int rear = 0; rear < 2; rear++) {
        const int32_t* v = rear ? p.radarRear : p.radarFront;
        const float s = rear ? -1.0f : 1.0f;
        // The icons start 10 beyond the car's end; at the rear they grow towards negative y.
        const float y0 = s * (Lf / 2 + 10);
        struct Icon {
            float x0, x1, h;
            bool corner, mirrored;
        };
        const float start = -Wf / 2 - 10;
        const Icon icons[4] = {{start, start + g, g, true, false},
                               {start + g + 5, start + 2 * g + 5, lineH, false, false},
                               {start + 2 * g + 10, start + 3 * g + 10, lineH, false, false},
                               {Wf / 2 + 10 - g, Wf / 2 + 10, g, true, true}};
        for (int i = 0; i < 4; i++) {
            if (v[i] < 1 || v[i] > 3) {
                continue;
            }
            const Icon& ic = icons[i];
            float q[12];
            flatQuad(q, ic.x0, ic.x1, rear ? y0 - ic.h : y0, rear ? y0 : y0 + ic.h, 0);
            float tc[8];
            memcpy(tc, kGroundPicture, sizeof(tc));
            // One corner picture serves all four corners: the right side flips it across and the
            // rear flips it lengthwise.
            if (ic.mirrored) {
                for (int k = 0; k < 8; k += 2) {
                    tc[k] = 1 - tc[k];
                }
            }
            if (rear) {
                for (int k = 1; k < 8; k += 2) {
                    tc[k] = 1 - tc[k];
                }
            }
            // Textures 0 to 2 are the corner icons of levels 1 to 3, and 3 to 5 the middle ones; a
            // middle icon at level 2 uses texture 3 + 2 - 1 = 4.
            DrawPicture(p.radarPictureTexture[(ic.corner ? 0 : 3) + v[i] - 1], matrix, q, tc);
            overlayCounts.radarQuads++;
        }
    }
}

// Flashing of the radar: visible for 12 calls, hidden for 13, and so on.
struct Flash {
    uint32_t calls = 0;
    int sign = 1;
    bool visible() {
        if (++calls % 13 == 0) {
            sign = -sign;
        }
        return sign > 0;
    }
};
// Each overlay keeps its own count, so drawing both in one frame does not double the flashing
// rate. The rate follows the number of calls, not time.
Flash radarFlash, staticRadarFlash;

// At most one icon per tyre, the first match winning: the entry at 12 + tyre comes before the one
// at 8 + tyre, and that before the one at 16 + tyre. The pointer leads into p; null means no icon.
const GLuint* tyreIcon(const ViewParam& p, int tyre) {
    const int32_t a = p.tirePressure[8 + tyre], b = p.tirePressure[12 + tyre], c = p.tirePressure[16 + tyre];
    if (b == 1) {
        return &p.commonTexture[10];
    }
    if (a == 1) {
        return &p.commonTexture[11];
    }
    if (a == 2) {
        return &p.commonTexture[12];
    }
    if (c == 1) {
        return &p.commonTexture[13];
    }
    return nullptr;
}

}  // namespace

// Clamps the angle to -32..32 and does nothing more when neither angle nor gear has changed, which
// avoids needless reloading and redrawing. Returns 1 in either case.
int AvmSetTireAngle(float angle, int gear) {
    ViewParam& p = *pViewParam;
    const double a = angle < -32 ? -32 : angle > 32 ? 32 : angle;
    if (fabs(a - p.tireAngle) > 0.000001 || gear != p.trackDirection) {
        if ((p.viewMode == 6 || p.viewMode == 7) && (!anyDoorOpen(p) || p.carDoorsPresent == 0)) {
            // Clearing the flags makes AvmFramePictures() reload each side picture when its slot
            // is next shown. With a door open and door pictures present, the slots hold door
            // pictures, which are not chosen by wheel frame, so they are kept.
            memset(p.sidePictureLoaded, 0, sizeof(p.sidePictureLoaded));
        }
        p.tireAngle = a;
        p.trackDirection = gear;
        if (p.track != nullptr) {
            // The track drawer sees the new angle through these three flags, one per kind of view.
            p.track->drawer->normalDirty = p.track->drawer->singleDirty = p.track->drawer->wideDirty = 1;
        }
    }
    return 1;
}

// Draws one textured quad with the single-picture program. It leaves the program, blending and
// texture unit 0 set as used here, so a following draw must set up its own state.
void DrawPicture(GLuint texture, const float* matrix, const float positions[12], const float texCoords[8]) {
    const ShaderProgramRec& s = pViewParam->singlePicProg;
    if (s.program == 0) {
        return;
    }
    unbindArrays();
    blend();
    glUseProgram(s.program);
    glUniformMatrix4fv(s.loc[SINGLE_U_MAT_PROJ], 1, GL_FALSE, matrix);
    glUniform1i(s.loc[SINGLE_B_PICTURE], 1);
    glUniform1f(s.loc[SINGLE_LUMA_ALL], 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(s.loc[SINGLE_TEXTURE], 0);
    attribute(s.loc[SINGLE_A_POSITION], 3, positions);
    attribute(s.loc[SINGLE_A_TEXCOORD], 2, texCoords);
    drawStrip();
}

void DrawColor(float luma, const float* matrix, const float positions[12]) {
    const ShaderProgramRec& c = pViewParam->colorProg;
    if (c.program == 0) {
        return;
    }
    unbindArrays();
    blend();
    glUseProgram(c.program);
    glUniformMatrix4fv(c.loc[COLOR_U_MAT_PROJ], 1, GL_FALSE, matrix);
    glUniform1f(c.loc[COLOR_LUMA], luma);
    attribute(c.loc[COLOR_A_POSITION], 3, positions);
    drawStrip();
}

// Fills the ground under the car, which the cameras cannot see. The quad lies at the bottom of the
// bowl for flat 0 and at height 0 otherwise, scaled like the model it sits in.
void DrawCarBackground(int flat) {
    const ViewParam& p = *pViewParam;
    const ModelParam& bowl = p.models[1];
    float hw, hl, z;
    if (flat == 0) {
        hw = (p.areaWidth + 1) * bowl.carModelScaleX / 2;
        hl = (p.areaLength + 1) * bowl.carModelScaleY / 2;
        z = -bowl.shapeDepth;
    } else {
        hw = p.areaWidth * p.flatScaleX / 2;
        hl = p.areaLength * p.flatScaleY / 2;
        z = 0;
    }
    float q[12], m[16];
    flatQuad(q, -hw, hw, -hl, hl, z);
    viewTimesProj(p, m);
    // Index 3 asks for a plain area shaded by lumaAll in place of the picture.
    if (p.carBottomIndex == 3) {
        DrawColor(p.lumaAll, m, q);
    } else {
        DrawPicture(p.commonTexture[1], m, q, kGroundPicture);
    }
}

// Draws the car for the current rotation angle. AvmFramePictures() must have run first in the
// frame, as it loads the pictures and sets currentAngleLoaded and animationRunning, which choose
// the textures here. The tyre labels are drawn even when no car picture is loaded yet.
void DrawCar3D() {
    ViewParam& p = *pViewParam;
    for (int t = 0; t < 4; t++) {
        DrawTirePressure(t);
    }
    if (p.currentAngleLoaded == 0) {
        return;
    }
    const ModelParam& m = p.models[1];
    const int i = m.rotationIndex >= 0 && m.rotationIndex < kCarAngles ? m.rotationIndex : 0;
    float q[12];
    angleQuad(q, i, p.view5FovY, p.sideAspect);
    if (p.newCarLayout == 1) {
        drawCarQuad(p.anglePictureTexture[2 * i], p.anglePictureTexture[2 * i + 1], 0, MyIdentityMatrix, q,
                    kFullPicture);
    } else if (m.animationRunning == 1) {
        // While the car turns, colour and alpha are two pictures, hence the flag 1 below; a car at
        // rest uses flag 0.
        const GLuint* pair = p.preloadAngles == 1 ? &p.anglePictureTexture[2 * i] : p.currentAnglePair;
        drawCarQuad(pair[0], pair[1], 1, MyIdentityMatrix, q, kFullPicture);
    } else {
        drawCarQuad(p.currentAnglePair[0], p.currentAnglePair[1], 0, MyIdentityMatrix, q, kFullPicture);
    }
    if (p.cmdFlag[15] != 0) {
        // A plate is drawn only at angles where it faces the viewer: the front one for 24 to 72,
        // the rear one for 120 to 168, and none in between.
        if (i >= 24 && i <= 72) {
            DrawPlateNumber(1);
        } else if (i >= 120 && i <= 168) {
            DrawPlateNumber(0);
        }
    }
}

// Car of the side views. While the angle changes it shows the turning pair, afterwards one of the
// twelve still pictures that AvmFramePictures() has loaded.
void DrawCar3DLR_new() {
    ViewParam& p = *pViewParam;
    const ModelParam& m = p.models[1];
    const int i = m.sideViewAngle >= 0 && m.sideViewAngle < kCarAngles ? m.sideViewAngle : 0;
    float q[12];
    angleQuad(q, i, p.bowlFovY, p.mainAspect * (1 + p.aspectStretch));
    if (m.rotationRunning == 1) {
        const GLuint* pair = p.preloadAngles == 1 ? &p.anglePictureTexture[2 * i] : p.sidePictureTexture;
        drawCarQuad(pair[0], pair[1], p.newCarLayout == 1 ? 0 : 1, MyIdentityMatrix, q, kFullPicture);
    } else {
        // Six wheel frames per light phase, the same numbering as in AvmFramePictures(). The
        // double remainder keeps a negative frame in range: -1 becomes 5.
        const int slot = (p.lightPhase != 0 ? 6 : 0) + (p.wheelFrame % 6 + 6) % 6;
        drawCarQuad(p.sidePictureTexture[slot], p.sidePictureTexture[slot], 0, MyIdentityMatrix, q, kFullPicture);
    }
    if (p.cmdFlag[15] != 0) {
        DrawPlateNumber(0);
    }
}

void DrawCar3DTop() {
    ViewParam& p = *pViewParam;
    // The picture is loaded only when marked dirty. A result of -1 keeps the old texture name, and
    // the mark is cleared either way, so another attempt needs a new mark.
    if (p.carTopDirty != 0) {
        const int t = anyDoorOpen(p) && p.carDoorsPresent == 1 ? load_texture_doors(0, 0, (int)p.commonTexture[0])
                                                                 : load_texture_top((int)p.commonTexture[0]);
        if (t != -1) {
            p.commonTexture[0] = (GLuint)t;
        }
        p.carTopDirty = 0;
    }
    // Half the height of ground the view shows; topQuad() divides by it to reach clip coordinates,
    // which is why the identity matrix is used below.
    const float H = p.areaLength / 2.0f + p.viewMargin;
    const float A = aspectOf(p.viewMode == 23 ? p.fullViewport : p.birdViewport);
    float X, top, bottom;
    if (!topQuad(p, H, A, &X, &top, &bottom)) {
        return;
    }
    float q[12];
    flatQuad(q, -X, X, bottom, top, 0);
    drawCarQuad(p.commonTexture[0], p.commonTexture[0], 0, MyIdentityMatrix, q, kFullPicture);
}

// Draws commonTexture[0] as it is; the reload on carTopDirty happens in DrawCar3DTop().
void DrawCar3DTop_H() {
    ViewParam& p = *pViewParam;
    float H = p.areaLength / 2.0f + p.viewMargin;
    if (p.screenPreset == 2 || p.screenPreset == 4 || p.screenPreset == 19) {
        H += 200;
    }
    const float A = aspectOf(p.sideViewport);
    float X, top, bottom;
    if (A <= 0 || !topQuad(p, H, A, &X, &top, &bottom)) {
        return;
    }
    // the landscape view looks with the car's right side up: its front is
    // on the left, and the width runs along the screen's height
    const float halfHeight = X * A * A;
    const float q[12] = {-top, -halfHeight, 0, -top, halfHeight, 0, -bottom, -halfHeight, 0, -bottom, halfHeight, 0};
    // The coordinates are swapped to turn the picture a quarter: the screen's left edge shows the
    // picture's top row.
    const float tc[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    drawCarQuad(p.commonTexture[0], p.commonTexture[0], 0, MyIdentityMatrix, q, tc);
}

void DrawCar3DTop_new() {
    ViewParam& p = *pViewParam;
    if (p.commonTextureLoaded[7] == 0) {
        load_texture_top2((int)p.commonTexture[7]);
        p.commonTextureLoaded[7] = 1;
    }
    const float H = p.areaLength / 2.0f + p.viewMargin;
    const float A = aspectOf(p.birdViewport);
    float X, top, bottom;
    if (!topQuad(p, H, A, &X, &top, &bottom)) {
        return;
    }
    float q[12], m[16];
    // Multiplying by H, and by A across, turns the clip coordinates back into ground units,
    // because this picture goes through the view and projection matrices.
    flatQuad(q, -X * A * H, X * A * H, bottom * H, top * H, 0);
    viewTimesProj(p, m);
    DrawPicture(p.commonTexture[7], m, q, kFullPicture);
}

void DrawPlateNumber(int front) {
    const ViewParam& p = *pViewParam;
    if (p.carPlatePresent != 1) {
        return;
    }
    float m[16];
    viewTimesProj(p, m);
    // The array holds the front plate's four corners in its first 12 floats and the rear plate's
    // in the next 12.
    DrawPicture(p.commonTexture[6], m, carPlateCordCur + (front == 1 ? 0 : 12), kGroundPicture);
}

void DrawTirePressure(int tyre) {
    ViewParam& p = *pViewParam;
    if (tyre < 0 || tyre > 3) {
        return;
    }
    const float P0 = carTiresParamsCur[0], P3 = carTiresParamsCur[3];
    // Tyres 0 and 1 are on the left, 2 and 3 on the right; the odd ones are at the rear.
    const bool rear = tyre == 1 || tyre == 3, left = tyre < 2;
    const float axle = rear ? carTiresParamsCur[2] : carTiresParamsCur[1];
    const float labelW = rear ? 66 : 88, iconW = rear ? 33 : 44;
    // Labels stand 5 clear of the tyre's outer side. With P0 80 and P3 20, the right label starts
    // at 95, and a front left one 88 wide runs from -183 to -95.
    const float labelX = left ? -P0 - labelW - P3 / 2 - 5 : P0 + P3 / 2 + 5;
    const float iconX = left ? -P0 - iconW - P3 / 2 - 5 : P0 + P3 / 2 + 5;
    float m[16], q[12];
    viewTimesProj(p, m);
    const int32_t pressure = p.tirePressure[tyre];
    // The cast turns a negative pressure into a huge number, so a single comparison rejects it
    // too.
    if (p.tirePressureOn == 1 && (uint32_t)pressure < 1000) {
        // The label is composed once and kept until the flag is cleared, so a new reading shows
        // only after that. All tyres share one pressure.png, which must therefore be loaded into
        // this tyre's texture before the next tyre overwrites it.
        if (p.tyreLabelDrawn[tyre] == 0) {
            const int32_t b = p.tirePressure[12 + tyre];
            const int32_t a = p.tirePressure[8 + tyre];
            if (genTirePressure(pressure, a, p.tirePressure[4 + tyre], p.tirePressure[16 + tyre], b == 1 ? 3 : a) ==
                -1) {
                return;
            }
            LoadTextureFunc(AvmFilesPath("/common/pressure/pressure.png").c_str(), p.tyreLabelTexture[tyre], 1);
            p.tyreLabelDrawn[tyre] = 1;
        }
        const int32_t temperature = p.tirePressure[4 + tyre];
        // Without a valid temperature only the upper half of the picture is drawn, the pressure
        // row, on a lower quad.
        const bool full = temperature >= -99 && temperature <= 99;
        const float topZ = full ? (rear ? -48.0f : -34.0f) : (rear ? -69.0f : -62.0f);
        uprightQuad(q, labelX, labelW, axle, -90, topZ);
        const float half[8] = {0, 0.5f, 0, 0, 1, 0.5f, 1, 0};
        DrawPicture(p.tyreLabelTexture[tyre], m, q, full ? kFullPicture : half);
        overlayCounts.tyreQuads++;
        return;
    }
    const GLuint* icon = tyreIcon(p, tyre);
    const float topZ = rear ? -57.0f : -46.0f;
    if (icon != nullptr) {
        uprightQuad(q, iconX, iconW, axle, -90, topZ);
        DrawPicture(*icon, m, q, kFullPicture);
        overlayCounts.tyreQuads++;
    }
    if (p.tirePressure[20 + tyre] == 1) {
        // The second icon goes on the outer side of the first, or takes its place when there is
        // none.
        const float x = icon == nullptr ? iconX : left ? iconX - iconW : iconX + iconW;
        uprightQuad(q, x, iconW, axle, -90, topZ);
        DrawPicture(p.commonTexture[5], m, q, kFullPicture);
        overlayCounts.tyreQuads++;
    }
}

// Version for views from above: icons lie flat, 33 square, at z -90, and no pressure figures are
// drawn.
void DrawTirePressureAll(int tyre) {
    const ViewParam& p = *pViewParam;
    if (tyre < 0 || tyre > 3) {
        return;
    }
    const float P0 = carTiresParamsCur[0], P3 = carTiresParamsCur[3];
    const bool left = tyre < 2;
    const float y = tyre == 1 || tyre == 3 ? carTiresParamsCur[2] : carTiresParamsCur[1];
    const float x0 = left ? -P0 - 33 - P3 / 2 - 5 : P0 + P3 / 2 + 5;
    float m[16], q[12];
    viewTimesProj(p, m);
    const GLuint* icon = tyreIcon(p, tyre);
    const bool power = p.tirePressure[20 + tyre] == 1;
    // commonTexture[14] appears only when the tyre has nothing else to show and the setting asks
    // for it.
    if (icon == nullptr && !power && p.tirePressureAllOn == 1) {
        icon = &p.commonTexture[14];
    }
    if (icon != nullptr) {
        flatQuad(q, x0, x0 + 33, y, y + 33, -90);
        DrawPicture(*icon, m, q, kGroundPicture);
        overlayCounts.tyreQuads++;
    }
    if (power) {
        const float x = tyreIcon(p, tyre) == nullptr ? x0 : left ? x0 - 33 : x0 + 33;
        flatQuad(q, x, x + 33, y, y + 33, -90);
        DrawPicture(p.commonTexture[5], m, q, kGroundPicture);
        overlayCounts.tyreQuads++;
    }
}

// Draws level icons in mode 0 and distance walls in mode 1. The flash counter advances on every
// call, whatever the mode, so this should be called once per frame.
void DrawRadar() {
    const ViewParam& p = *pViewParam;
    if (!radarFlash.visible()) {
        return;
    }
    float m[16];
    viewTimesProj(p, m);
    if (p.radarMode == 0) {
        radarLevels(p, m);
        return;
    }
    if (p.radarMode != 1) {
        return;
    }
    const double Wf = p.areaWidth * p.flatScaleX, Lf = p.areaLength * p.flatScaleY;
    if (Lf <= 0) {
        return;
    }
    // The angle from straight ahead to the car's corner; four sensors share the range from -half
    // to half. For a square car half is 45 degrees and each share 22.5.
    const double half = atan(Wf / Lf), quarter = half / 2;
    for (int s = 0; s < 8; s++) {
        const int v = s < 4 ? p.radarFront[s] : p.radarRear[s - 4];
        if (v < 1 || v > 150) {
            continue;
        }
        const int i = s % 4;
        // angles from the +y axis towards +x; sensor 0 on the right
        const double a0 = half - (i + 1) * quarter + quarter / 20, a1 = half - i * quarter - quarter / 20;
        // The wall stands the measured distance beyond half the car's length, and the sign mirrors
        // it to the rear.
        const double r = Lf / 2 + v, ys = s < 4 ? 1 : -1;
        const float x0 = (float)(r * sin(a0)), y0 = (float)(ys * r * cos(a0));
        const float x1 = (float)(r * sin(a1)), y1 = (float)(ys * r * cos(a1));
        const float chord = (float)hypot(x1 - x0, y1 - y0);
        // The wall is as high as it is wide, so its picture is not stretched.
        const float q[12] = {x0, y0, 0, x0, y0, chord, x1, y1, 0, x1, y1, chord};
        // Below 34 the nearest wall texture is used, from 34 to 100 the middle one and above that
        // the farthest.
        const GLuint wall = v < 34 ? p.radarWallTexture[2] : v <= 100 ? p.radarWallTexture[1] : p.radarWallTexture[0];
        DrawPicture(wall, m, q, kFullPicture);
        overlayCounts.radarQuads++;
    }
}

// Shows the level icons whatever radarMode says, with its own flash.
void DrawRadarStatic() {
    const ViewParam& p = *pViewParam;
    if (!staticRadarFlash.visible()) {
        return;
    }
    float m[16];
    viewTimesProj(p, m);
    radarLevels(p, m);
}

void DrawSafeLine(int which) {
    const ViewParam& p = *pViewParam;
    if (p.cmdFlag[90] == 0 || which < 0 || which > 3) {
        return;
    }
    const float W = (float)p.areaWidth, L = (float)p.areaLength;
    bool right = which == 1 || which == 3;
    if ((which == 2 && p.viewMode == 34) || (which == 3 && p.viewMode == 35)) {
        right = !right;
    }
    // A strip 17 wide, 2 inside the car's edge and 15 outside: for a width of 200 the right one
    // runs from 98 to 115.
    const float x0 = right ? W / 2 - 2 : -W / 2 - 15, x1 = right ? W / 2 + 15 : -W / 2 + 2;
    const float y0 = which < 2 ? L / 2 - 118 : -L / 2, y1 = which < 2 ? L / 2 : -L / 2 + 118;
    float q[12], m[16];
    flatQuad(q, x0, x1, y0, y1, -90);
    viewTimesProj(p, m);
    DrawPicture(p.commonTexture[16], m, q, kGroundPicture);
}

// Corners at -1 and 1 with the identity matrix cover the whole viewport.
void DrawLine() {
    const ViewParam& p = *pViewParam;
    float q[12];
    flatQuad(q, -1, 1, -1, 1, 0);
    drawCarQuad(p.commonTexture[8], p.commonTexture[8], 0, MyIdentityMatrix, q, kFullPicture);
}

// Loads its picture on the first call. It sets up the program itself instead of using
// DrawPicture() because it needs other values for the picture and luma uniforms.
void DrawLogo() {
    ViewParam& p = *pViewParam;
    if (p.commonTextureLoaded[15] == 0) {
        LoadTextureFunc("common/logo.png", p.commonTexture[15], 2);
        p.commonTextureLoaded[15] = 1;
    }
    const ShaderProgramRec& s = p.singlePicProg;
    if (s.program == 0) {
        return;
    }
    float q[12];
    flatQuad(q, -1, 1, -1, 1, 0);
    unbindArrays();
    blend();
    glUseProgram(s.program);
    glUniformMatrix4fv(s.loc[SINGLE_U_MAT_PROJ], 1, GL_FALSE, MyIdentityMatrix);
    glUniform1i(s.loc[SINGLE_B_PICTURE], p.pictureTextures);
    glUniform1f(s.loc[SINGLE_LUMA_ALL], p.lumaOffsets[4]);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, p.commonTexture[15]);
    glUniform1i(s.loc[SINGLE_TEXTURE], 0);
    attribute(s.loc[SINGLE_A_POSITION], 3, q);
    attribute(s.loc[SINGLE_A_TEXCOORD], 2, kFullPicture);
    drawStrip();
}

void DrawAI() {
    ViewParam& p = *pViewParam;
    static int k = 0;
    // Replaces the shared view and projection matrices, so overlays drawn after this use the new
    // ones until they are set again.
    LookAt(p.viewMatrix, 0, -800, 600, 0, 1200, 0, 0, 1, 0);
    PerspectiveMatrix4x4(p.projMatrix, 90, 0.5f, 0.1f, 8000);
    // Shows three quarters of the picture's height and slides that window by 0.0025 per call. At k
    // 40 it covers 0.15 to 0.9; after 100 calls it has moved 0.25 and starts over.
    const float s = 0.25f - 0.0025f * (float)k;
    k = (k + 1) % 100;
    float q[12], m[16];
    flatQuad(q, -525, 525, -700, 1400, 0);
    const float tc[8] = {0, s, 0, s + 0.75f, 1, s, 1, s + 0.75f};
    viewTimesProj(p, m);
    DrawPicture(p.laneViewTexture[0], m, q, tc);
}

void DrawAiCar() {
    const ViewParam& p = *pViewParam;
    float q[12];
    flatQuad(q, -1, 1, -1, 1, 0);
    DrawPicture(p.laneViewTexture[1], MyIdentityMatrix, q, kFullPicture);
}

// Only sets the shared matrices; the draw functions that call viewTimesProj() pick them up.
void GetMatrixAI() {
    ViewParam& p = *pViewParam;
    LookAt(p.viewMatrix, 0, -100, p.areaLength / 2.0f + p.viewMargin, 0, 100, 0, 0, 1, 0);
    PerspectiveMatrix4x4(p.projMatrix, 90, aspectOf(p.birdViewport), 0.1f, 8000);
}

// Loads the car pictures that this frame's view needs and sets the state the draw functions read.
// False means the picture at rest in view 5 or 15 could not be loaded; rotationNotified is then
// left as it was, so a changed angle is tried again on the next call.
bool AvmFramePictures() {
    ViewParam& p = *pViewParam;
    ModelParam& m = p.models[1];
    const int view = p.viewMode;
    if (view == 5 || view == 15) {
        const int i = m.rotationIndex >= 0 && m.rotationIndex < kCarAngles ? m.rotationIndex : 0;
        const bool changed = m.rotationIndex != m.rotationNotified;
        // Moving by single steps, or cmdFlag[73], uses the two-picture angle pairs; otherwise one
        // still picture is loaded, and only when the angle changed or none is loaded yet.
        if (p.cmdFlag[73] == 1 || (changed && m.rotationStep == 1)) {
            m.animationRunning = 1;
            p.currentAngleLoaded = 1;
            loadAnglePair(p, i, p.currentAnglePair);
        } else {
            m.animationRunning = 0;
            if (changed || p.currentAngleLoaded == 0) {
                if (load_textureAll((int)p.currentAnglePair[0]) == 0) {
                    return false;
                }
                p.currentAngleLoaded = 1;
            }
        }
        m.rotationNotified = m.rotationIndex;
        return true;
    }
    if (view != 6 && view != 7) {
        return true;
    }
    // The car counts as turning only in calls where the angle differs from the previous call, so
    // the first call with an unchanged angle goes on to the still pictures.
    m.rotationRunning = m.sideViewAngle != m.sideViewLast ? 1 : 0;
    m.sideViewLast = m.sideViewAngle;
    if (m.rotationRunning == 1) {
        const int i = m.sideViewAngle >= 0 && m.sideViewAngle < kCarAngles ? m.sideViewAngle : 0;
        loadAnglePair(p, i, p.sidePictureTexture);
        return true;
    }
    const int32_t s = p.cmd2Value;
    const uint32_t f = p.frameCount;
    // Wheel frames to advance, by speed band: one every third frame, one every second, one per
    // frame, then two. A value of 3000 steps on frame 9 but not on 10; up to 1500 the wheels stand
    // still.
    int steps = 0;
    if (s >= 1501 && s <= 5000) {
        steps = f % 3 == 0 ? 1 : 0;
    } else if (s >= 5001 && s <= 10000) {
        steps = f % 2 == 0 ? 1 : 0;
    } else if (s >= 10001 && s <= 30000) {
        steps = 1;
    } else if (s > 30000) {
        steps = 2;
    }
    p.wheelSteps = (p.wheelSteps + steps) % 6;
    // A nonzero direction plays the six frames backwards: step 1 shows frame 4, step 2 shows frame
    // 3.
    p.wheelFrame = p.trackDirection != 0 ? 5 - p.wheelSteps : p.wheelSteps;
    const bool doors = anyDoorOpen(p) && p.carDoorsPresent == 1;
    if (doors) {
        // Door pictures have no wheel frames, so with a door open only slots 0 and 6 are used, one
        // per light phase.
        p.wheelFrame = 0;
    }
    if (p.cmd6Value == -1 || (p.cmd6Value == 1 && view == 6) || (p.cmd6Value == 2 && view == 7)) {
        // The light phase changes every 12 calls. A value of -1 flashes in both views, 1 only in
        // view 6 and 2 only in view 7.
        if (++p.flashCounter % 12 == 0) {
            p.lightPhase = 1 - p.lightPhase;
        }
    } else {
        p.lightPhase = 0;
    }
    const int slot = p.lightPhase * 6 + p.wheelFrame;
    // Each slot is loaded when first needed and kept until its flag is cleared, as
    // AvmSetTireAngle() does for a new wheel angle.
    if (p.sidePictureLoaded[slot] == 0) {
        const GLuint t = p.sidePictureTexture[slot];
        if (doors) {
            load_texture_doors(view == 6 ? 1 : 2, p.lightPhase, (int)t);
        } else {
            load_textureLR(view == 6 ? 0 : 1, p.wheelFrame, p.lightPhase, (int)t);
        }
        p.sidePictureLoaded[slot] = 1;
    }
    return true;
}
