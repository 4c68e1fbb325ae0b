// The bowl of the 3D views: a floor around the car, a rounded fillet and a
// spherical wall, cut into the eight sectors. Every ring is an arc about the
// origin between two boundary lines of its sector.
#include "AvmMesh.h"

#include "Projection.h"

#include <math.h>

namespace {

// y = k x + g, the root taken on the side `side` of x (sign); or a side line
// x = side W/2 (vertical) with y of sign ySide; or an end line y = side L/2
// with x of sign xSide.
struct Boundary {
    enum Kind { LINE, SIDE, END } kind;
    float k, g;
    float side;  // LINE: sign of x; SIDE: x value; END: y value
    float other;  // SIDE: sign of y; END: sign of x
};

// Polar angle in [0, 2 pi) of the boundary's point on the circle of radius c.
float angleOn(const Boundary& b, float c) {
    float x, y;
    if (b.kind == Boundary::SIDE) {
        x = b.side;
        // A circle too small to reach the line would give a negative square; clamping it to zero
        // yields the point on the axis instead of a NaN. The other two kinds do the same.
        float r = c * c - x * x;
        y = b.other * sqrtf(r > 0 ? r : 0);
    } else if (b.kind == Boundary::END) {
        y = b.side;
        float r = c * c - y * y;
        x = b.other * sqrtf(r > 0 ? r : 0);
    } else {
        // Putting y = k x + g into x² + y² = c² gives this quadratic in x. For k 0, g 3 and c 5
        // the discriminant is 64, so x is 4 or -4 by the sign in side, and y is 3.
        float A = b.k * b.k + 1, B = 2 * b.k * b.g, C = b.g * b.g - c * c;
        float disc = B * B - 4 * A * C;
        float root = sqrtf(disc > 0 ? disc : 0);
        x = (-B + b.side * root) / (2 * A);
        y = b.k * x + b.g;
    }
    float a = atan2f(y, x);
    return a < 0 ? a + 2 * (float)M_PI : a;
}

// Measures of one model. The floor ends at Rw; Dc is the distance from the origin to a car corner,
// and Df and Dr are the distances to that corner moved out by the front or rear seam offset. The
// builders step outward from Dc through Df or Dr to Rw, so the radii must grow in that order or
// rings fold back. steps refers to the model's own meshSteps.
struct Shape {
    float W, L, R, H, Z, oF, oR, sF, sR;
    float Rw, Dc, Df, Dr;
    const int32_t* steps;
};

Shape shapeOf(const ModelParam& m) {
    Shape s{(float)m.width, (float)m.length, m.shapeRadius, m.shapeDepth, m.shapeHeight, m.frontSeamOffset,
            m.rearSeamOffset, m.frontSeamSlope, m.rearSeamSlope, 0, 0, 0, 0, m.meshSteps};
    s.Rw = s.R - s.H;
    // A width of 180 and a length of 240 give sqrt(8100 + 14400) = 150.
    s.Dc = sqrtf(s.W * s.W / 4 + s.L * s.L / 4);
    s.Df = sqrtf(s.W * s.W / 4 + (s.L / 2 + s.oF) * (s.L / 2 + s.oF));
    s.Dr = sqrtf(s.W * s.W / 4 + (s.L / 2 + s.oR) * (s.L / 2 + s.oR));
    return s;
}

// The lines of the sectors, for a shape.
struct Lines {
    Boundary Fp, Fm, Fp2, Fm2, Bp, Bm, Bp2, Bm2;
};
// Each seam starts at a car corner: at x = w the first line gives y = l. The lines ending in 2 are
// parallel to those and pass the corner moved out along y by the seam offset. The strip between
// such a pair is the corner sector, so neighbouring sectors share their border exactly.
Lines linesOf(const Shape& s) {
    const float w = s.W / 2, l = s.L / 2;
    return {
        {Boundary::LINE, s.sF, l - s.sF * w, 1, 0},
        {Boundary::LINE, -s.sF, l - s.sF * w, -1, 0},
        {Boundary::LINE, s.sF, l + s.oF - s.sF * w, 1, 0},
        {Boundary::LINE, -s.sF, l + s.oF - s.sF * w, -1, 0},
        {Boundary::LINE, -s.sR, -l + s.sR * w, 1, 0},
        {Boundary::LINE, s.sR, -l + s.sR * w, -1, 0},
        {Boundary::LINE, -s.sR, -l - s.oR + s.sR * w, 1, 0},
        {Boundary::LINE, s.sR, -l - s.oR + s.sR * w, -1, 0},
    };
}

// One ring's zone: radius, height and boundaries; wall rings carry their
// sphere so that lowering can rebuild a point at another height.
struct Ring {
    float c, z;
    Boundary first, second;
    int n;
    bool wall;
};

// Point j of n on the ring, both boundaries included. The radius is passed apart from the ring
// because lowering needs the same arc at another height; the angles are worked out again for it,
// so the end points stay on the seams.
void ringPoint(const Ring& r, float c, float z, int j, float* out) {
    float a1 = angleOn(r.first, c), a2 = angleOn(r.second, c);
    // The arc runs counterclockwise from first to second. For the right side, 315 to 45 degrees
    // becomes 315 to 405, which crosses the x axis instead of going round the back.
    if (a2 <= a1) {
        a2 += 2 * (float)M_PI;
    }
    float a = r.n > 1 ? a1 + j * (a2 - a1) / (r.n - 1) : a1;
    out[0] = c * cosf(a);
    out[1] = c * sinf(a);
    out[2] = z;
}

// Mesh heights count from the top of the fillet, with the floor at -H, while the projection is
// given heights above the floor.
bool outside(const float* p, float H, int camera) {
    double u, v;
    return avmProjectPoint(p[0], p[1], p[2] + H, &u, &v, camera) == -1;
}

// Floor, fillet and wall rings after the zone rings given, with the wall
// rings' boundaries; returns the list of rings.
void filletAndWall(std::vector<Ring>& rings, const Shape& s, Boundary a, Boundary b, int n, int fillets,
                   int walls) {
    // The fillet is a quarter circle of radius H from the floor up to z = 0. With R 1000, H 100
    // and two steps the rings are at radius 950, z -86.6 and radius 1000, z 0. The clamp catches
    // rounding at the last step.
    for (int r = 1; r <= fillets; r++) {
        float c = s.Rw + r * s.H / fillets;
        float under = s.H * s.H - (c - s.Rw) * (c - s.Rw);
        rings.push_back({c, under > 0 ? -sqrtf(under) : 0.0f, a, b, n, false});
    }
    // The wall follows the sphere of radius R upward from the last fillet ring. Z must not exceed
    // R, or the root has no real value.
    for (int r = 1; r <= walls; r++) {
        float z = r * s.Z / walls;
        rings.push_back({sqrtf(s.R * s.R - z * z), z, a, b, n, true});
    }
}

struct Built {
    SectorMesh mesh;
    int altIndices;
};

// Rings into vertices and triangles, the apex (when given) first; the wall
// lowered into the lowering camera's picture; altIndexCount after the first
// `altWalls` wall rings.
Built emit(const Shape& s, const float* apex, int apexCopies, const std::vector<Ring>& rings, int lowerCamera,
           int altWalls) {
    Built b{{}, 0};
    SectorMesh& m = b.mesh;
    int prev = -1, prevN = 0, walls = 0;
    if (apex != nullptr) {
        // One copy makes a fan to the first ring. The corner sectors ask for as many copies as a
        // ring has points, so that the corner joins the first ring column by column.
        for (int i = 0; i < apexCopies; i++) {
            m.add(apex[0], apex[1], apex[2]);
        }
        prev = 0;
        prevN = apexCopies;
    }
    bool altSet = false;
    for (const Ring& r : rings) {
        // Recorded before the first ring beyond altWalls is stitched, so this index prefix holds
        // the floor, the fillet and altWalls wall rings. It depends on rings being stored from the
        // inside out. A mesh with no further wall ring gets the full count below.
        if (r.wall && walls == altWalls && !altSet) {
            b.altIndices = (int)m.idx.size();
            altSet = true;
        }
        int start = m.vertices();
        for (int j = 0; j < r.n; j++) {
            float p[3];
            ringPoint(r, r.c, r.z, j, p);
            // A wall vertex the camera cannot see would get no usable texture coordinate, so it
            // slides down the sphere towards the picture's edge. A negative camera or a zero step
            // 2 turns this off.
            if (r.wall && lowerCamera >= 0 && s.steps[2] != 0 && outside(p, s.H, lowerCamera)) {
                // Height of the vertex below in the same column. This works because the last
                // fillet ring and the wall rings all have the same number of points. The wall's
                // base is at 0.
                float zp = walls == 0 ? 0.0f : m.xyz[3 * (prev + j) + 2];
                float q[3];
                auto at = [&](float z, float* out) {
                    float under = s.R * s.R - z * z;
                    ringPoint(r, sqrtf(under > 0 ? under : 0), z, j, out);
                };
                at(zp + 1, q);
                // If even one unit above the lower vertex is out of the picture, there is nothing
                // to gain and the vertex keeps its full height.
                if (!outside(q, s.H, lowerCamera)) {
                    float z = r.z;
                    // Goes down one unit at a time and never below the vertex underneath, so
                    // triangles do not turn over. With zp 40, a ring at 60 and the edge at 52.5,
                    // it stops at 52.
                    while (outside(p, s.H, lowerCamera) && z > zp) {
                        z = z - 1 < zp ? zp : z - 1;
                        at(z, p);
                    }
                }
            }
            m.add(p[0], p[1], p[2]);
        }
        if (prev >= 0) {
            m.stitch(prev, prevN, start, r.n);
        }
        prev = start;
        prevN = r.n;
        if (r.wall) {
            walls++;
        }
    }
    if (!altSet) {
        b.altIndices = (int)m.idx.size();
    }
    return b;
}

bool accepts(int type, std::initializer_list<int> types) {
    for (int t : types) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

// Texture coordinates come first, since AvmStoreSector receives the mesh with them. camera2 is -1
// for sectors seen by one camera.
void texAndStore(int type, int sector, Built& b, int camera1, int camera2, bool writeAlt) {
    ModelParam& model = pViewParam->models[type];
    const float H = model.shapeDepth;
    SectorMesh& m = b.mesh;
    bool front2 = type == 2 && sector == 0;
    bool rearMirrored = type == 3 && sector == 1 && pViewParam->singleViewMode == 1;
    // These two wide views use the second projection. The mirrored rear looks up the point at -x,
    // so the picture is flipped while the geometry stays in place.
    if (front2 || rearMirrored) {
        m.tex[0].resize(m.xyz.size() / 3 * 2);
        for (size_t i = 0; i < m.xyz.size() / 3; i++) {
            double u, v, x = m.xyz[3 * i];
            avmProjectPoint2(rearMirrored ? -x : x, m.xyz[3 * i + 1], m.xyz[3 * i + 2] + H, &u, &v, camera1);
            AvmCompositeTexCoord(camera1, u, v, &m.tex[0][2 * i], &m.tex[0][2 * i + 1]);
        }
    } else {
        AvmProjectTexCoords(m, 0, camera1, H);
    }
    if (camera2 >= 0) {
        AvmProjectTexCoords(m, 1, camera2, H);
    }
    AvmStoreSector(model, sector, m);
    // Only the sectors of model 1 are drawn with the reduced count, in view 5; the ends of the
    // other models leave it unwritten.
    if (writeAlt) {
        model.altIndexCount[sector] = b.altIndices;
    }
}

// Front (dir 1) or rear (dir -1).
void endSector(int type, int dir) {
    const Shape s = shapeOf(pViewParam->models[type]);
    const Lines ln = linesOf(s);
    const int f1 = s.steps[4], f2 = s.steps[5], f3 = s.steps[6];
    const float l = s.L / 2, w = s.W / 2, Dx = dir > 0 ? s.Df : s.Dr;
    // counterclockwise: the front runs from +x to -x, the rear from -x to +x
    const Boundary endA{Boundary::END, 0, 0, dir * l, (float)dir}, endB{Boundary::END, 0, 0, dir * l, (float)-dir};
    const Boundary sideA{Boundary::SIDE, 0, 0, dir * w, (float)dir}, sideB{Boundary::SIDE, 0, 0, -dir * w, (float)dir};
    const Boundary outA = dir > 0 ? ln.Fp2 : ln.Bm2, outB = dir > 0 ? ln.Fm2 : ln.Bp2;
    std::vector<Ring> rings;
    // First zone, between the car's end edge and the circle through its corners. With l 120, Dc
    // 150 and three steps the radii are 130, 140 and 150. Each ring gets two more points than the
    // one before, as the arc widens.
    for (int r = 1; r <= f1; r++) {
        rings.push_back({l + r * (s.Dc - l) / f1, -s.H, endA, endB, 2 * r + 1, false});
    }
    // Second zone, bounded by the car's sides drawn onward. At Dc the end edge and the sides meet
    // in the corner, so the zones join without a gap.
    for (int r = 1; r <= f2; r++) {
        rings.push_back({s.Dc + r * (Dx - s.Dc) / f2, -s.H, sideA, sideB, 2 * f1 + 1, false});
    }
    // From Dx on the sector opens along the shifted seams, which start where the sides cross that
    // circle.
    for (int r = 1; r <= f3; r++) {
        rings.push_back({Dx + r * (s.Rw - Dx) / f3, -s.H, outA, outB, 2 * f1 + 1 + 2 * r, false});
    }
    // The point count equals that of the last floor ring, so the columns run straight up the wall.
    filletAndWall(rings, s, outA, outB, 2 * (f1 + f3) + 1, s.steps[7], s.steps[8]);
    const float apex[3] = {0, dir * l, -s.H};
    const int camera = dir > 0 ? 0 : 1;
    // Only the rear wall is lowered, by camera 1; the front passes -1 and keeps its full height.
    Built b = emit(s, apex, 1, rings, dir > 0 ? -1 : 1, s.steps[1]);
    texAndStore(type, dir > 0 ? 0 : 1, b, camera, -1, type == 1);
}

// Right (dir 1) or left (dir -1).
void sideSector(int type, int dir) {
    const Shape s = shapeOf(pViewParam->models[type]);
    const Lines ln = linesOf(s);
    const int Nf = s.steps[10], No = s.steps[11], p = s.steps[14], q = s.steps[15];
    const float w = s.W / 2;
    // Counterclockwise again: the right side runs from rear to front, the left from front to rear.
    const Boundary sideA{Boundary::SIDE, 0, 0, dir * w, (float)-dir}, sideB{Boundary::SIDE, 0, 0, dir * w, (float)dir};
    const Boundary outA = dir > 0 ? ln.Bp : ln.Fm, outB = dir > 0 ? ln.Fp : ln.Bm;
    std::vector<Ring> rings;
    for (int r = 1; r <= Nf; r++) {
        rings.push_back({w + r * (s.Dc - w) / Nf, -s.H, sideA, sideB, 2 * r + 1, false});
    }
    for (int r = 1; r <= No; r++) {
        // The first p rings reach Df and the next q reach Rw, so No has to be p + q for the floor
        // to meet the fillet. With Dc 150, Df 170 and p 2 the first radii are 160 and 170.
        float c = r <= p ? s.Dc + r * (s.Df - s.Dc) / p : s.Df + (r - p) * (s.Rw - s.Df) / q;
        rings.push_back({c, -s.H, outA, outB, 2 * (Nf + r) + 1, false});
    }
    filletAndWall(rings, s, outA, outB, 2 * (Nf + No) + 1, s.steps[12], s.steps[13]);
    const float apex[3] = {dir * w, 0, -s.H};
    const int camera = dir > 0 ? 3 : 2;
    Built b = emit(s, apex, 1, rings, camera, s.steps[1]);
    texAndStore(type, dir > 0 ? 3 : 2, b, camera, -1, true);
}

// Corner sector: dirX 1 right, dirY 1 front.
void cornerSector(int type, int dirX, int dirY) {
    const Shape s = shapeOf(pViewParam->models[type]);
    const Lines ln = linesOf(s);
    const int cols = s.steps[16], a = s.steps[17], b = s.steps[18];
    const float w = s.W / 2, l = s.L / 2, Dx = dirY > 0 ? s.Df : s.Dr;
    Boundary nearA, nearB, outA, outB;
    const Boundary side{Boundary::SIDE, 0, 0, dirX * w, (float)dirY};
    // Up to Dx the sector lies between the seam through the corner and the car's side drawn
    // onward; beyond it, between the two parallel seams. Each pair is ordered by rising angle,
    // since ringPoint would otherwise take the long way round.
    if (dirY > 0 && dirX > 0) {
        nearA = ln.Fp, nearB = side, outA = ln.Fp, outB = ln.Fp2;
    } else if (dirY > 0) {
        nearA = side, nearB = ln.Fm, outA = ln.Fm2, outB = ln.Fm;
    } else if (dirX < 0) {
        nearA = ln.Bm, nearB = side, outA = ln.Bm, outB = ln.Bm2;
    } else {
        nearA = side, nearB = ln.Bp, outA = ln.Bp2, outB = ln.Bp;
    }
    std::vector<Ring> rings;
    for (int r = 1; r <= a; r++) {
        rings.push_back({s.Dc + r * (Dx - s.Dc) / a, -s.H, nearA, nearB, cols, false});
    }
    for (int r = 1; r <= b; r++) {
        rings.push_back({Dx + r * (s.Rw - Dx) / b, -s.H, outA, outB, cols, false});
    }
    filletAndWall(rings, s, outA, outB, cols, s.steps[19], s.steps[20]);
    const float corner[3] = {dirX * w, dirY * l, -s.H};
    const int sideCamera = dirX > 0 ? 3 : 2;
    // The corner lies on the circle Dc, where both near boundaries meet, so the first row is cols
    // copies of one point. The wall is lowered by the side camera, as in the neighbouring side
    // sector.
    Built built = emit(s, corner, cols, rings, sideCamera, s.steps[1]);
    const int sector = dirY > 0 ? (dirX > 0 ? 5 : 4) : (dirX > 0 ? 7 : 6);
    // The front or rear camera fills the first coordinate set and the side camera the second, in
    // the order drawSector binds them.
    texAndStore(type, sector, built, dirY > 0 ? 0 : 1, sideCamera, true);
}

// Guards every builder before it indexes models, where 1 to 5 are the bowl variants. A type that
// is refused leaves its sector untouched.
bool ready(int type) {
    return pViewParam != nullptr && type >= 1 && type <= 5;
}

}  // namespace

void build_3d_modle_top(int32_t type) {
    if (ready(type) && accepts(type, {1, 2, 3})) {
        endSector(type, 1);
    }
}
void build_3d_modle_bottom(int32_t type) {
    if (ready(type) && accepts(type, {1, 2, 3})) {
        endSector(type, -1);
    }
}
void build_3d_modle_left(int32_t type) {
    if (ready(type) && accepts(type, {1, 2, 4})) {
        sideSector(type, -1);
    }
}
void build_3d_modle_right(int32_t type) {
    if (ready(type) && accepts(type, {1, 2, 5})) {
        sideSector(type, 1);
    }
}
// Corners exist for types 1 and 2; the other models have no blended sectors to build.
void build_3d_modle_top_left(int32_t type) {
    if (ready(type) && accepts(type, {1, 2})) {
        cornerSector(type, -1, 1);
    }
}
void build_3d_modle_top_right(int32_t type) {
    if (ready(type) && accepts(type, {1, 2})) {
        cornerSector(type, 1, 1);
    }
}
void build_3d_modle_bottom_left(int32_t type) {
    if (ready(type) && accepts(type, {1, 2})) {
        cornerSector(type, -1, -1);
    }
}
void build_3d_modle_bottom_right(int32_t type) {
    if (ready(type) && accepts(type, {1, 2})) {
        cornerSector(type, 1, -1);
    }
}

// Lowest wall height at which a side camera loses sight of the stretch beside the middle half of
// the car. Returns 0 if all 350 heights are visible and -1 for a type it does not handle or
// without a parameter block.
int32_t findZ(int32_t type) {
    if (pViewParam == nullptr || (type != 1 && type != 2)) {
        return -1;
    }
    const Shape s = shapeOf(pViewParam->models[type]);
    // The two lines pass the car's side at a quarter of its length behind and ahead of the middle,
    // with the slopes of the seams.
    const Boundary lower{Boundary::LINE, -s.sR, -s.L / 4 + s.sR * s.W / 2, 1, 0};
    const Boundary upper{Boundary::LINE, s.sF, s.L / 4 - s.sF * s.W / 2, 1, 0};
    for (int i = 1; i <= 350; i++) {
        float under = s.R * s.R - (float)i * i;
        float c = sqrtf(under > 0 ? under : 0);
        float a1 = angleOn(lower, c), a2 = angleOn(upper, c);
        // angleOn returns the rear line as, say, 330 degrees; as -30 the sweep up to 30 crosses
        // the x axis directly.
        if (a1 > (float)M_PI) {
            a1 -= 2 * (float)M_PI;
        }
        for (int j = 0; j < 100; j++) {
            float a = a1 + j * (a2 - a1) / 100;
            double u, v;
            float x = c * cosf(a), y = c * sinf(a);
            // The same point is tested on the right with camera 3 and, mirrored in x, on the left
            // with camera 2; the first miss on either side decides.
            if (avmProjectPoint(x, y, s.H + i, &u, &v, 3) == -1 || avmProjectPoint(-x, y, s.H + i, &u, &v, 2) == -1) {
                return i;
            }
        }
    }
    return 0;
}
