// The flat bird's-eye model: eight sectors on the ground around the car,
// made of lines of constant y (front, rear) or constant x (sides, corners).
#include "AvmMesh.h"

namespace {

// One snapshot of the sizes the sector builders share. W and L are the trimmed area around the
// car, X and Y the outer half extents, and the o and s pairs the offset and slope of the front and
// rear seams.
struct FlatInputs {
    float W, L, X, Y, oF, oR, sF, sR;
    int preset;
};

// Needs pViewParam to be set, as it is read without a test.
FlatInputs inputs() {
    const ViewParam& p = *pViewParam;
    return {(float)(p.areaWidth - p.marginTrimW), (float)(p.areaLength - p.marginTrimL), p.flat.halfWidth,
            p.flat.halfLength, p.flat.frontSeamOffset, p.flat.rearSeamOffset, p.flat.frontSeamSlope,
            p.flat.rearSeamSlope, p.screenPreset};
}

bool longLayout(int preset) {
    return preset == 2 || preset == 4 || preset == 19;
}

// n points from x0 to x1 at height y (or, swapped, at constant x).
void addLine(SectorMesh& m, float a0, float a1, float c, int n, bool constantY) {
    // The last point lands on a1, because j * (a1 - a0) / (n - 1) is then the full span. A line of
    // one point takes a0, which avoids a division by zero.
    for (int j = 0; j < n; j++) {
        float a = n > 1 ? a0 + j * (a1 - a0) / (n - 1) : a0;
        if (constantY) {
            m.add(a, c, 0);
        } else {
            m.add(c, a, 0);
        }
    }
}

// Appends a line and stitches it to the one before.
struct LineMesh {
    SectorMesh mesh;
    // prev is the first vertex of the previous line; -1 means there is none yet, so the first line
    // is not stitched.
    int prev = -1, prevN = 0;
    void line(float a0, float a1, float c, int n, bool constantY) {
        int start = mesh.vertices();
        addLine(mesh, a0, a1, c, n, constantY);
        if (prev >= 0) {
            mesh.stitch(prev, prevN, start, n);
        }
        prev = start;
        prevN = n;
    }
};

// Front (dir 1) or rear (dir -1) sector.
SectorMesh endSector(int dir) {
    const FlatInputs in = inputs();
    const int* steps = pViewParam->flatMeshSteps;
    const int c0 = steps[0], a = steps[1];
    const int b = steps[2] * (in.preset > 19 ? 2 : 1), d = steps[3] * (longLayout(in.preset) ? 2 : 1);
    const float Ye = longLayout(in.preset) ? in.Y + 200 : in.Y;
    const float o = dir > 0 ? in.oF : in.oR, s = dir > 0 ? in.sF : in.sR;
    LineMesh lm;
    float y = in.L / 2;
    lm.line(-in.W / 2, in.W / 2, dir * y, c0, true);
    for (int r = 1; r <= a; r++) {
        y += o / a;
        lm.line(-in.W / 2, in.W / 2, dir * y, c0, true);
    }
    // Past the inner strip the outline follows y = g + s * x, which starts at the strip's outer
    // corner. With W = 200, L = 400, X = 500, offset 50 and slope 0.5, g is 200 and the rows run
    // from y = 250, x = 100 to y = 450, x = 500. The division by s needs a slope other than zero.
    const float g = in.L / 2 + o - s * in.W / 2;
    y = in.L / 2 + o;
    for (int r = 1; r <= b; r++) {
        y += s * (in.X - in.W / 2) / b;
        float x = (y - g) / s;
        // Two more points per row, one for each side, as the row widens.
        lm.line(-x, x, dir * y, c0 + 2 * r, true);
    }
    const float yb = y;
    for (int r = 1; r <= d; r++) {
        // yb stays fixed so that the steps are equal. These rows keep the width and the point
        // count of the last slanted row.
        y += (Ye - yb) / d;
        lm.line(-in.X, in.X, dir * y, c0 + 2 * b, true);
    }
    return lm.mesh;
}

SectorMesh rightSector() {
    const FlatInputs in = inputs();
    const int e = pViewParam->flatMeshSteps[4], f = pViewParam->flatMeshSteps[5] * (in.preset > 19 ? 2 : 1);
    LineMesh lm;
    float x = in.W / 2;
    lm.line(-in.L / 2, in.L / 2, x, e, false);
    for (int r = 1; r <= f; r++) {
        x += (in.X - in.W / 2) / f;
        // The ends follow the inner edges of the corner sectors. These formulas and those in
        // rightCorner must change together, or gaps open between the sectors.
        float yB = -in.L / 2 - in.sR * (x - in.W / 2), yF = in.L / 2 + in.sF * (x - in.W / 2);
        lm.line(yB, yF, x, e + 2 * r, false);
    }
    return lm.mesh;
}

// Front-right (dir 1) or rear-right (dir -1) corner.
SectorMesh rightCorner(int dir) {
    const FlatInputs in = inputs();
    const int h = pViewParam->flatMeshSteps[6], m = pViewParam->flatMeshSteps[7] * (in.preset > 19 ? 2 : 1);
    const float o = dir > 0 ? in.oF : in.oR, s = dir > 0 ? in.sF : in.sR;
    LineMesh lm;
    float x = in.W / 2;
    lm.line(dir * in.L / 2, dir * (in.L / 2 + o), x, h, false);
    for (int r = 1; r <= m; r++) {
        x += (in.X - in.W / 2) / m;
        // y0 is the edge shared with the side sector and y0 + o the seam of the end sector. With
        // the numbers used in endSector, x = 500 gives 400 and 450, which is where both neighbours
        // end.
        float y0 = in.L / 2 + s * (x - in.W / 2);
        lm.line(dir * y0, dir * (y0 + o), x, h, false);
    }
    return lm.mesh;
}

void store(int sector, SectorMesh& mesh, int camera1, int camera2) {
    // Texture slot 0 belongs to camera1. Corners also fill slot 1 from camera2, and -1 means there
    // is no second camera.
    AvmProjectTexCoords(mesh, 0, camera1, 0);
    if (camera2 >= 0) {
        AvmProjectTexCoords(mesh, 1, camera2, 0);
    }
    AvmStoreSector(pViewParam->flat, sector, mesh);
}

// A left-hand sector from its right-hand twin, which is built already.
void mirrorOf(int twin, int sector, int camera1, int camera2) {
    const FlatModel& f = pViewParam->flat;
    // Without a built twin nothing is stored, so the right-hand builder has to run first.
    if (f.vertexData[twin] == nullptr || f.indexData[twin] == nullptr) {
        return;
    }
    SectorMesh mesh;
    // vertexCount is used as a number of floats here, three to a point.
    mesh.xyz.assign(f.vertexData[twin], f.vertexData[twin] + f.vertexCount[twin]);
    for (size_t i = 0; i < mesh.xyz.size(); i += 3) {
        mesh.xyz[i] = -mesh.xyz[i];
    }
    mesh.idx.assign(f.indexData[twin], f.indexData[twin] + f.indexCount[twin]);
    // Only the shape is mirrored; the texture coordinates are projected anew, since the left side
    // is seen by other cameras.
    store(sector, mesh, camera1, camera2);
}

}  // namespace

void build_2d_modle_top() {
    SectorMesh m = endSector(1);
    store(0, m, 0, -1);
}
void build_2d_modle_bottom() {
    SectorMesh m = endSector(-1);
    store(1, m, 1, -1);
}
void build_2d_modle_right() {
    SectorMesh m = rightSector();
    store(3, m, 3, -1);
}
void build_2d_modle_left() {
    mirrorOf(3, 2, 2, -1);
}
void build_2d_modle_top_right() {
    SectorMesh m = rightCorner(1);
    store(5, m, 0, 3);
}
void build_2d_modle_top_left() {
    mirrorOf(5, 4, 0, 2);
}
void build_2d_modle_bottom_right() {
    SectorMesh m = rightCorner(-1);
    store(7, m, 1, 3);
}
void build_2d_modle_bottom_left() {
    mirrorOf(7, 6, 1, 2);
}
