// Parking guide lines: circles about the rear axle's line for a turned wheel,
// straight ribbons otherwise, drawn on the ground of the top and wide views or
// projected into the single front and rear camera pictures.
#include "AvmTrack.h"

#include "AvmFiles.h"
#include "AvmGl.h"
#include "AvmMatrix.h"
#include "Projection.h"
#include "ViewParam.h"

#include <math.h>
#include <string.h>

// The view matrix is applied before the projection. Single-view lines arrive already in clip
// coordinates, so draw gives both matrices as identity for them.
const char* const shader_track_vert =
    "uniform mat4 u_matView;\n"
    "uniform mat4 u_matProj;\n"
    "attribute vec4 a_vPosition;\n"
    "attribute vec2 a_vTexCoord;\n"
    "varying vec2 v_vTexCoord;\n"
    "void main() {\n"
    "  gl_Position = u_matProj * (u_matView * a_vPosition);\n"
    "  v_vTexCoord = a_vTexCoord;\n"
    "}\n";

const char* const shader_track_frag =
    "precision mediump float;\n"
    "uniform sampler2D u_sTexture;\n"
    "varying vec2 v_vTexCoord;\n"
    "void main() {\n"
    "  gl_FragColor = texture2D(u_sTexture, v_vTexCoord);\n"
    "}\n";

namespace {

constexpr double kPi = 3.14159265358979323846;

// A turning circle closer to the car than its width and offset leaves no
// radius; a point past zero would flip the line to the other side of the
// car, so such radii stay just above it.
constexpr double kMinRadius = 1.0;
double aboveZero(double r) {
    return r > kMinRadius ? r : kMinRadius;
}

double deg(double radians) {
    return radians * 180.0 / kPi;
}

enum ViewKind { KIND_TOP, KIND_WIDE, KIND_SINGLE };

// The single-view flag wins when both flags are set; the top view is what remains when neither is.
ViewKind viewKind(const ViewParam& p) {
    if (p.trackInSingleView != 0) {
        return KIND_SINGLE;
    }
    return p.trackIn3dView != 0 ? KIND_WIDE : KIND_TOP;
}

// Line index of lines A to D in the top, wide and single views.
constexpr int kLineIndex[4][3] = {{0, 4, 2}, {1, 5, 3}, {6, 10, 8}, {7, 11, 9}};

bool wheelTracks(const ViewParam& p) {
    return p.trackStyle == 1 || p.trackStyle == 2;
}

// The ground point in clip coordinates of the single view's displayed part
// of the camera picture.
void toSingleView(const ViewParam& p, double u, double v, float* x, float* y) {
    // The picture is taken as 1280 x 720 with v running down, hence the flip. The displayed
    // rectangle is then stretched to -1..1: with r[0] = 0.25 and r[2] = 0.5, u = 640 lands at x =
    // 0, and u = 320 at -1.
    const float* r = p.viewMode == 0 ? p.frontRect : p.rearRect;
    const double us = u / 1280.0, vs = 1.0 - v / 720.0;
    *x = (float)((2 * us - 2 * r[0] - r[2]) / r[2]);
    *y = (float)((2 * vs + 2 * r[1] + r[3] - 2) / r[3]);
}

// View modes outside 0 to 3 fall back to camera 1, which keeps the camera index in range.
int singleCamera(const ViewParam& p) {
    return p.viewMode >= 0 && p.viewMode < 4 ? p.viewMode : 1;
}

// For view mode 1 this matches the rear quad of the single views, which swaps its s coordinates
// under the same singleViewMode; the lines must flip with the picture.
bool mirrored(const ViewParam& p) {
    return (p.viewMode == 1 || p.viewMode == 9) && p.singleViewMode == 1;
}

}  // namespace

// Needs a current GL context, and the common textures must be loaded before, because the line
// texture's name is copied here once.
TrackDrawer::TrackDrawer(float w) : width(w) {
    if (pViewParam != nullptr) {
        texture = pViewParam->commonTexture[2];
    }
    glGenBuffers(kTrackLines, vertexBuffer);
    glGenBuffers(1, &indexBuffer);
    glGenBuffers(1, &texCoordBuffer);
    initShader();
}

TrackDrawer::~TrackDrawer() {
    glDeleteBuffers(kTrackLines, vertexBuffer);
    glDeleteBuffers(1, &indexBuffer);
    glDeleteBuffers(1, &texCoordBuffer);
    if (program != 0) {
        glDeleteProgram(program);
    }
}

bool TrackDrawer::initShader() {
    LoadShaders2(shader_track_vert, shader_track_frag, &program);
    if (program == 0) {
        return false;
    }
    positionAttr = glGetAttribLocation(program, "a_vPosition");
    texCoordAttr = glGetAttribLocation(program, "a_vTexCoord");
    samplerUniform = glGetUniformLocation(program, "u_sTexture");
    viewUniform = glGetUniformLocation(program, "u_matView");
    projUniform = glGetUniformLocation(program, "u_matProj");
    return true;
}

// The index buffer is recognised by its name and bound to the element target. Null or empty data
// leaves the buffer's former contents in place.
void TrackDrawer::updateVBO(GLuint buffer, GLsizeiptr size, const void* data) {
    if (data == nullptr || size <= 0) {
        return;
    }
    const GLenum target = buffer == indexBuffer ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
    glBindBuffer(target, buffer);
    glBufferData(target, size, data, GL_STATIC_DRAW);
    glBindBuffer(target, 0);
}

// The vertices are already stored in strip order, so the indices simply count up and one buffer
// serves all lines. vertexCount must not exceed kTrackVertices, the size of the local array.
void TrackDrawer::buildIndex() {
    indexCount = vertexCount;
    uint16_t indices[kTrackVertices];
    for (int i = 0; i < vertexCount; i++) {
        indices[i] = (uint16_t)i;
    }
    updateVBO(indexBuffer, (GLsizeiptr)sizeof(indices), indices);
}

void TrackDrawer::buildTextueCoord() {
    float coords[kTrackVertices * 2];
    const int pairs = vertexCount / 2;
    for (int k = 0; k < pairs; k++) {
        // t runs from 0 at the start of the ribbon to 1 at its end, so three pairs get 0, 0.5 and
        // 1. At least two pairs are needed, or the divisor becomes zero.
        const float t = (float)k / (float)(pairs - 1);
        coords[4 * k] = 0, coords[4 * k + 1] = t;
        coords[4 * k + 2] = 1, coords[4 * k + 3] = t;
    }
    updateVBO(texCoordBuffer, (GLsizeiptr)sizeof(coords), coords);
}

// Walks along the circle and writes an inner and an outer point per step, six floats a pair, then
// fits the ribbon to the car's end and the view. The caller must have set the centre, start angle,
// direction, length and a radius other than zero.
void TrackDrawer::buildVertex() {
    const ViewParam& p = *pViewParam;
    float* out = vertices[lineIndex];
    // Arc length over radius gives the swept angle in radians: a length of 500 on a radius of 1000
    // sweeps 0.5, shared out over the segments and signed by the direction.
    const double step = lineLength / radius / segments * direction;
    const double half = (lineIndex < 6 ? width : altWidth) / 2;
    double rIn = radius - half, rOut = radius + half;
    const double start = startAngle * kPi / 180.0;
    for (int k = 0; k <= segments; k++) {
        const double t = start + k * step;
        float* v = out + 6 * k;
        v[0] = (float)(centreX + cos(t) * rIn), v[1] = (float)(centreY + sin(t) * rIn), v[2] = 0;
        v[3] = (float)(centreX + cos(t) * rOut), v[4] = (float)(centreY + sin(t) * rOut), v[5] = 0;
    }
    const ViewKind kind = viewKind(p);
    if (kind != KIND_TOP) {
        // the part of the ribbon beside the car is laid along the car's end
        const int s = (p.viewMode == 0 || p.viewMode == 8) ? 1 : -1;
        // Vertical distance from the turning centre to the car's front or rear end. A circle too
        // small to reach that end gets y0 as its radius, which makes the root below zero and puts
        // the crossing at centreX.
        const double y0 = s * p.areaLength * 0.5 - centreY;
        if (fabs(rIn) < fabs(y0)) {
            rIn = y0;
        }
        if (fabs(rOut) < fabs(y0)) {
            rOut = y0;
        }
        // Pythagoras finds where each circle crosses the end line: radius 500 and y0 300 give 400,
        // so a centre at x = -600 crosses at -200. The sign picks the crossing on the car's side
        // of the centre.
        const double dIn = sqrt(fabs(rIn * rIn - y0 * y0)), dOut = sqrt(fabs(rOut * rOut - y0 * y0));
        const double xIn = centreX > 0 ? centreX - dIn : centreX + dIn;
        const double xOut = centreX > 0 ? centreX - dOut : centreX + dOut;
        const int h = p.areaLength / 2;
        for (int i = 0; i < vertexCount; i++) {
            float* v = out + 3 * i;
            // Points within the car's length collapse onto the end line at the crossings just
            // computed, even indices on the inner circle and odd ones on the outer, so the ribbon
            // starts at the bumper line instead of under the car.
            if (fabs(v[1]) < h) {
                v[1] = (float)(s * h);
                v[0] = (float)(i % 2 == 0 ? xIn : xOut);
            }
        }
        for (int i = 0; i < vertexCount; i++) {
            float* v = out + 3 * i;
            if (kind == KIND_SINGLE) {
                double u = 0, w = 0;
                // Projection overwrites the ground coordinates in place, so it has to follow the
                // clamping above.
                avmProjectPoint2(v[0], v[1], 0, &u, &w, singleCamera(p));
                toSingleView(p, u, w, &v[0], &v[1]);
                v[2] = 0;
            }
            if (mirrored(p)) {
                v[0] = -v[0];
            }
        }
    }
    updateVBO(vertexBuffer[lineIndex], (GLsizeiptr)(vertexCount * 3 * sizeof(float)), out);
}

// Straight counterpart of buildVertex: the ribbon runs along y from the centre point, and radius,
// start angle and direction are not read. Its sense comes from trackDirection and the view mode
// instead.
void TrackDrawer::buildVertexLine() {
    const ViewParam& p = *pViewParam;
    const ViewKind kind = viewKind(p);
    float* out = vertices[lineIndex];
    double step = lineLength / segments;
    // Lines run towards negative y, behind the car, for a nonzero trackDirection, and also in the
    // single rear view whatever the gear.
    if (p.trackDirection != 0 || (p.viewMode == 1 && kind == KIND_SINGLE)) {
        step = -step;
    }
    const double half = (lineIndex < 6 ? width : altWidth) / 2;
    for (int k = 0; k <= segments; k++) {
        const float y = (float)(centreY + k * step);
        float* v = out + 6 * k;
        v[0] = (float)(centreX + half), v[1] = y, v[2] = 0;
        v[3] = (float)(centreX - half), v[4] = y, v[5] = 0;
    }
    if (kind != KIND_TOP) {
        const int s = (p.viewMode == 0 || p.viewMode == 8) ? 1 : -1;
        const int h = p.areaLength / 2;
        for (int i = 0; i < vertexCount; i++) {
            float* v = out + 3 * i;
            // Clamped on the ground before projecting, since the test compares car lengths and not
            // clip coordinates. x needs no change because the ribbon is parallel to the car's
            // side.
            if (fabs(v[1]) < h) {
                v[1] = (float)(s * h);
            }
            if (kind == KIND_SINGLE) {
                double u = 0, w = 0;
                avmProjectPoint_track(v[0], v[1], 0, &u, &w, singleCamera(p));
                toSingleView(p, u, w, &v[0], &v[1]);
                v[2] = 0;
            }
            if (mirrored(p)) {
                v[0] = -v[0];
            }
        }
    }
    updateVBO(vertexBuffer[lineIndex], (GLsizeiptr)(vertexCount * 3 * sizeof(float)), out);
}

// Draws the line chosen by lineIndex from the fields that AvmTrack::line has set, rebuilding its
// buffer first if the current view kind is marked dirty.
void TrackDrawer::draw(const float* view, const float* proj, int straight) {
    const ViewParam& p = *pViewParam;
    const bool single = p.trackInSingleView != 0;
    if (indexDirty) {
        buildIndex();
        indexDirty = 0;
    }
    // The vertex flags are tested but not cleared here: the other lines of the same pass still
    // need their own rebuild, and AvmTrack::finish clears the flag after the last one. Otherwise
    // the buffer from the last build is drawn again.
    if ((normalDirty && !single) || (singleDirty && single) || (wideDirty && p.trackIn3dView != 0)) {
        if (straight) {
            buildVertexLine();
        } else {
            buildVertex();
        }
    }
    if (texCoordDirty) {
        buildTextueCoord();
        texCoordDirty = 0;
    }
    // Records that the line was asked for, even when the return below skips the GL work.
    drawnLines |= 1u << lineIndex;
    if (indexCount <= 0 || program == 0) {
        return;
    }
    // Turning left or right and mirroring reverse the strip's winding, so culling would drop some
    // of the ribbons. This also undoes the culling that DrawTrack enables.
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(program);
    glUniformMatrix4fv(viewUniform, 1, GL_FALSE, single ? MyIdentityMatrix : view);
    glUniformMatrix4fv(projUniform, 1, GL_FALSE, single ? MyIdentityMatrix : proj);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer[lineIndex]);
    glEnableVertexAttribArray((GLuint)positionAttr);
    glVertexAttribPointer((GLuint)positionAttr, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glBindBuffer(GL_ARRAY_BUFFER, texCoordBuffer);
    glEnableVertexAttribArray((GLuint)texCoordAttr);
    glVertexAttribPointer((GLuint)texCoordAttr, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glActiveTexture(GL_TEXTURE0);
    GLuint tex = texture;
    // Indices from 6 up are lines C and D, whose texture follows the track style at each draw.
    if (lineIndex >= 6) {
        tex = p.trackStyle == 1 ? p.commonTexture[3] : p.commonTexture[4];
    }
    glBindTexture(GL_TEXTURE_2D, tex);
    glUniform1i(samplerUniform, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    glDrawElements(GL_TRIANGLE_STRIP, indexCount, GL_UNSIGNED_SHORT, nullptr);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDisableVertexAttribArray((GLuint)positionAttr);
    glDisableVertexAttribArray((GLuint)texCoordAttr);
}

AvmTrack::AvmTrack() {
    if (pViewParam != nullptr) {
        width = (float)pViewParam->areaWidth;
        length = (float)pViewParam->areaLength;
    }
    // L is the distance along the car between the line p1, where the straight front lines start,
    // and the line p2, on which the turning centres lie. k is how far lines A and B stand outside
    // the car's sides. Both are derived, so a change to p1, p2 or p3 must recompute them.
    L = p1 - p2;
    k = p3 / 3;
    drawer = new TrackDrawer(lineWidth);
}

AvmTrack::~AvmTrack() {
    delete drawer;
}

// Refreshes the car's size and the derived values with the six parameters. The drawer's dirty
// flags are not touched here, so lines already built keep their shape until a flag is set again.
void AvmTrack::SetTrackParams(const float p[6]) {
    arcLength = 500.0f;
    p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], p4 = p[4], p5 = p[5];
    if (pViewParam != nullptr) {
        width = (float)pViewParam->areaWidth;
        length = (float)pViewParam->areaLength;
    }
    L = p1 - p2;
    k = p3 / 3;
}

void AvmTrack::line(Line which, float cx, float cy, float startDeg, float dir, float r, float len, const float* view,
                    const float* proj, int straight) {
    TrackDrawer& d = *drawer;
    // Each view kind has its own index for a line, hence its own vertex buffer, so switching views
    // does not overwrite the lines built for another kind.
    d.lineIndex = kLineIndex[which][viewKind(*pViewParam)];
    d.centreX = cx, d.centreY = cy;
    d.startAngle = startDeg;
    d.direction = dir;
    d.radius = r;
    d.lineLength = len;
    if (which == LINE_C || which == LINE_D) {
        // Lines C and D are as wide as p3; this must be set before draw, which builds the vertices
        // from it.
        d.altWidth = p3;
    }
    d.draw(view, proj, straight);
}

// Must follow the last line of a pass: clearing the flag earlier would leave the remaining lines
// with old vertices.
void AvmTrack::finish() {
    switch (viewKind(*pViewParam)) {
        case KIND_SINGLE:
            drawer->singleDirty = 0;
            break;
        case KIND_WIDE:
            drawer->wideDirty = 0;
            break;
        case KIND_TOP:
            drawer->normalDirty = 0;
            break;
    }
}

// Expects a positive angle in degrees; zero would make R infinite and is handled by Front. R is
// the distance from the turning centre to the car's right side, so the left side lies at R -
// width.
void AvmTrack::FrontLeft(const float* view, const float* proj, float angle) {
    const bool single = viewKind(*pViewParam) == KIND_SINGLE;
    const double R = (float)(L / tan(angle * kPi / 180.0));
    const float cx = (float)-(R - width / 2), cy = p2;
    // Line A passes through the point k outside the right side at height p1. With L = 300 and R +
    // k = 400 the radius is 500, the start angle is about 36.9 degrees and the length is 1.6 times
    // arcLength.
    const double a = atan(L / (R + k));
    line(LINE_A, cx, cy, (float)deg(a), 1, (float)(L / sin(a)), (float)(arcLength * (sin(a) + 1)), view, proj, 0);
    // The inner line B starts halfway along L. In the single view it is left out from 20 degrees
    // up, and line D below from 25.
    if (!single || angle < 20) {
        const double b = atan((L / 2) / aboveZero(R - width - k));
        line(LINE_B, cx, cy, (float)deg(b), 1, (float)((L / 2) / sin(b) - lineWidth / 2),
             (float)(arcLength * (cos(b) / 2 + 1)), view, proj, 0);
    }
    if (wheelTracks(*pViewParam)) {
        // C follows the right side and D the left, each p3 / 2 inside it, so that the outer border
        // of a ribbon p3 wide meets the car's side at the start line.
        const double c = atan(L / aboveZero(R - p3 / 2));
        line(LINE_C, cx, cy, (float)deg(c), 1, (float)(L / sin(c)), (float)(arcLength * (sin(c) + 1)), view, proj,
             0);
        if (!single || angle < 25) {
            const double d = atan(L / aboveZero(R - width + p3 / 2));
            line(LINE_D, cx, cy, (float)deg(d), 1, (float)(L / sin(d)), (float)(arcLength * (sin(d) + 1)), view,
                 proj, 0);
        }
    }
    finish();
}

// FrontLeft reflected about the car's axis: the centre moves to the right, start angles become 180
// minus the angle and the sweep turns negative. The angle is passed as a positive magnitude. Half
// the line width is added to A's radius here, where FrontLeft takes it off B's.
void AvmTrack::FrontRight(const float* view, const float* proj, float angle) {
    const bool single = viewKind(*pViewParam) == KIND_SINGLE;
    const double R = (float)(L / tan(angle * kPi / 180.0));
    const float cx = (float)(R - width / 2), cy = p2;
    const double a = atan(L / (R + k));
    line(LINE_A, cx, cy, (float)(180 - deg(a)), -1, (float)(L / sin(a) + lineWidth / 2),
         (float)(arcLength * (sin(a) + 1)), view, proj, 0);
    if (!single || angle < 20) {
        const double b = atan((L / 2) / aboveZero(R - width - k));
        line(LINE_B, cx, cy, (float)(180 - deg(b)), -1, (float)((L / 2) / sin(b)),
             (float)(arcLength * (cos(b) / 2 + 1)), view, proj, 0);
    }
    if (wheelTracks(*pViewParam)) {
        const double c = atan(L / aboveZero(R - p3 / 2));
        line(LINE_C, cx, cy, (float)(180 - deg(c)), -1, (float)(L / sin(c)), (float)(arcLength * (sin(c) + 1)),
             view, proj, 0);
        if (!single || angle < 25) {
            const double d = atan(L / aboveZero(R - width + p3 / 2));
            line(LINE_D, cx, cy, (float)(180 - deg(d)), -1, (float)(L / sin(d)), (float)(arcLength * (sin(d) + 1)),
                 view, proj, 0);
        }
    }
    finish();
}

// Sweeps backwards from the turning centre's line. The roles differ from FrontLeft: A is the inner
// line and B the outer, and likewise C is the inner wheel line and D the outer.
void AvmTrack::BackLeft(const float* view, const float* proj, float angle) {
    const double R = (float)(L / tan(angle * kPi / 180.0));
    const float cx = (float)-(R - width / 2), cy = p2;
    line(LINE_A, cx, cy, 0, -1, (float)aboveZero(R - width - k), arcLength, view, proj, 0);
    // Line B starts ahead of p2, at height length / 2 - p4 / 2. With length 500, p2 = -150 and p4
    // = 100, h is 350 and the start lies at y = 200; h is added to the arc length to cover that
    // extra stretch.
    const double h = (length / 2 - p2) - p4 / 2;
    const double g = atan(h / (R + k));
    line(LINE_B, cx, cy, (float)deg(g), -1, (float)(h / sin(g)), (float)((h + arcLength) * (sin(g) / 4 + 1)), view,
         proj, 0);
    if (wheelTracks(*pViewParam)) {
        line(LINE_C, cx, cy, 0, -1, (float)aboveZero(R - width + p3 / 2), arcLength, view, proj, 0);
        line(LINE_D, cx, cy, 0, -1, (float)aboveZero(R - p3 / 2), arcLength, view, proj, 0);
    }
    finish();
}

// BackLeft reflected: starting at 180 degrees with a positive sweep also leads to negative y, so
// the lines run behind the car.
void AvmTrack::BackRight(const float* view, const float* proj, float angle) {
    const double R = (float)(L / tan(angle * kPi / 180.0));
    const float cx = (float)(R - width / 2), cy = p2;
    line(LINE_A, cx, cy, 180, 1, (float)aboveZero(R - width - k), arcLength, view, proj, 0);
    const double h = (length / 2 - p2) - p4 / 2;
    const double g = atan(h / (R + k));
    line(LINE_B, cx, cy, (float)(180 - deg(g)), 1, (float)(h / sin(g)), (float)((h + arcLength) * (sin(g) / 4 + 1)),
         view, proj, 0);
    if (wheelTracks(*pViewParam)) {
        line(LINE_C, cx, cy, 180, 1, (float)aboveZero(R - width + p3 / 2), arcLength, view, proj, 0);
        line(LINE_D, cx, cy, 180, 1, (float)aboveZero(R - p3 / 2), arcLength, view, proj, 0);
    }
    finish();
}

void AvmTrack::Front(const float* view, const float* proj) {
    // The radius of 0 is harmless because the last argument selects buildVertexLine, which does
    // not divide by it.
    line(LINE_A, -width / 2 - k, p1, 0, 1, 0, arcLength, view, proj, 1);
    line(LINE_B, width / 2 + k, p1, 0, 1, 0, arcLength, view, proj, 1);
    if (wheelTracks(*pViewParam)) {
        // The outer border of a wheel ribbon lies 5 inside the car's side: with width 200 and p3 =
        // 20 the middle is at 85, and the ribbon spans 75 to 95.
        line(LINE_C, -(width - 10 - p3) / 2, p1, 0, 1, 0, arcLength, view, proj, 1);
        line(LINE_D, (width - 10 - p3) / 2, p1, 0, 1, 0, arcLength, view, proj, 1);
    }
    finish();
}

// Starts at -p1, the reflection of Front's start line, and relies on a nonzero trackDirection to
// grow away from the car.
void AvmTrack::Back(const float* view, const float* proj) {
    line(LINE_A, -width / 2 - k, -p1, 0, 1, 0, arcLength, view, proj, 1);
    line(LINE_B, width / 2 + k, -p1, 0, 1, 0, arcLength, view, proj, 1);
    if (wheelTracks(*pViewParam)) {
        line(LINE_C, -(width - 10 - p3) / 2, -p1, 0, 1, 0, arcLength, view, proj, 1);
        line(LINE_D, (width - 10 - p3) / 2, -p1, 0, 1, 0, arcLength, view, proj, 1);
    }
    finish();
}

// Requires a parameter block; a missing track object or a disabled direction draws nothing.
// Direction 0 uses the front lines and 1 the rear ones, and other values draw no line.
void DrawTrack() {
    ViewParam& p = *pViewParam;
    if (p.track == nullptr) {
        return;
    }
    const int gear = p.trackDirection;
    if ((gear == 1 && p.rearTrackEnabled == 0) || (gear == 0 && p.frontTrackEnabled == 0)) {
        return;
    }
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // TrackDrawer::draw sets its own blend function before each ribbon, so this one does not
    // govern the guide lines.
    glBlendFunc(GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA);
    const float a = (float)p.tireAngle;
    AvmTrack& t = *p.track;
    if (gear == 0) {
        // A positive wheel angle turns left and a negative one right; the sign is removed because
        // the turning methods expect a magnitude.
        if (a > 0) {
            t.FrontLeft(p.overlayMatrix, p.projMatrix, a);
        } else if (a < 0) {
            t.FrontRight(p.overlayMatrix, p.projMatrix, -a);
        } else {
            t.Front(p.overlayMatrix, p.projMatrix);
        }
    } else if (gear == 1) {
        if (a > 0) {
            t.BackLeft(p.overlayMatrix, p.projMatrix, a);
        } else if (a < 0) {
            t.BackRight(p.overlayMatrix, p.projMatrix, -a);
        } else {
            t.Back(p.overlayMatrix, p.projMatrix);
        }
    }
    // Blending and culling are left disabled whatever the caller had before, so later drawing must
    // enable what it needs.
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
}
