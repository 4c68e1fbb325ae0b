// The four-board layout: each camera's board and rectangles in its own
// frame (x away from the camera across its board, z to its right), placed
// round the car.
#include <algorithm>
#include <cmath>

#include "CarScene.h"

namespace fisheye_gen {
namespace {

// A camera's frame in the car's: its origin (the middle of the board's
// near row of corners) and its x and z axes.
struct Local {
    Vec3 origin, ex, ez;
};

Local LocalOf(const QuadLayout& l, int camera)
{
    const double S = std::trunc(l.square), A = std::trunc(l.front);
    switch (camera) {
    case 0:
        return {{A, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}};
    case 1:
        return {{0.0, 0.0, 6.5 * S}, {0.0, 0.0, 1.0}, {-1.0, 0.0, 0.0}};
    case 2:
        return {{-A, 0.0, 0.0}, {-1.0, 0.0, 0.0}, {0.0, 0.0, -1.0}};
    default:
        return {{0.0, 0.0, -6.5 * S}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0}};
    }
}

Vec3 ToCar(const Local& f, double x, double z)
{
    return Add(f.origin, Add(Mul(f.ex, x), Mul(f.ez, z)));
}

// A local rectangle [x0, x1] x [z0, z1] as a ground patch.
void Cell(std::vector<Patch>& out, const Local& f, double x0, double x1, double z0, double z1, int shade)
{
    const Vec3 a = ToCar(f, x0, z0), b = ToCar(f, x1, z1);
    out.push_back({std::min(a.x, b.x), std::min(a.z, b.z), std::max(a.x, b.x), std::max(a.z, b.z), shade});
}

} // namespace

double QuadSideWidth(const QuadLayout& l)
{
    // the side rectangles' outer edges: the end boards' near rows 2 S
    // further out on each side
    return 2.0 * std::trunc(l.front) + 4.0 * std::trunc(l.square);
}

std::vector<Vec3> QuadMajor(const QuadLayout& l, int camera)
{
    std::vector<Vec3> out;
    if (camera < 0 || camera > 3) return out;
    const double S = std::trunc(l.square);
    const Local f = LocalOf(l, camera);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 6; ++c) out.push_back(ToCar(f, (3 - r) * S, (c - 2.5) * S));
    return out;
}

std::vector<Vec3> QuadMinor(const QuadLayout& l, int camera)
{
    std::vector<Vec3> out;
    if (camera < 0 || camera > 3) return out;
    const double S = std::trunc(l.square), g = QuadSideWidth(l) / 2.0;
    const Local f = LocalOf(l, camera);
    // far-left, far-right, near-left, near-right of the left, then the right rectangle
    const double even[8][2] = {{2 * S, -9.5 * S}, {2 * S, -6.5 * S}, {0, -9.5 * S}, {0, -6.5 * S},
                               {2 * S, 6.5 * S},  {2 * S, 9.5 * S},  {0, 6.5 * S},  {0, 9.5 * S}};
    const double odd[8][2] = {{3 * S, -g},        {3 * S, 2 * S - g}, {0, -g},         {0, 2 * S - g},
                              {3 * S, g - 2 * S}, {3 * S, g},         {0, g - 2 * S}, {0, g}};
    for (int i = 0; i < 8; ++i) {
        const double* p = camera % 2 == 0 ? even[i] : odd[i];
        out.push_back(ToCar(f, p[0], p[1]));
    }
    return out;
}

std::vector<Patch> QuadCells(const QuadLayout& l, int white, int black)
{
    const double S = std::trunc(l.square);
    std::vector<Patch> out;
    // the rectangles, each the dark middle of a 3 x 3 checker whose outer
    // cells reach S past it, so that its corners are X corners; the end
    // cameras' frames hold all four
    for (int camera : {0, 2}) {
        const Local f = LocalOf(l, camera);
        for (double side : {-1.0, 1.0}) {
            const double xs[4] = {-S, 0.0, 2 * S, 3 * S};
            const double zs[4] = {5.5 * S, 6.5 * S, 9.5 * S, 10.5 * S};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    const double z0 = side * zs[j], z1 = side * zs[j + 1];
                    Cell(out, f, xs[i], xs[i + 1], std::min(z0, z1), std::max(z0, z1),
                         (i + j) % 2 == 0 ? black : white);
                }
        }
    }
    // the boards: 5 x 7 squares round their 4 x 6 corners, on a white
    // border of one square
    for (int camera = 0; camera < 4; ++camera) {
        const Local f = LocalOf(l, camera);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 7; ++j)
                Cell(out, f, (i - 1) * S, i * S, (j - 3.5) * S, (j - 2.5) * S, (i + j) % 2 == 0 ? black : white);
        Cell(out, f, -2 * S, 5 * S, -4.5 * S, 4.5 * S, white);
    }
    return out;
}

double SideBlockWidth(const QuadLayout& l)
{
    // the blocks' outer edges: the end boards' near rows 3 S further out
    return 2.0 * std::trunc(l.front) + 6.0 * std::trunc(l.square);
}

std::vector<Vec3> SideBlockMinor(const QuadLayout& l, int camera)
{
    std::vector<Vec3> out;
    if (camera < 0 || camera > 3) return out;
    const double S = std::trunc(l.square), g = SideBlockWidth(l) / 2.0;
    const Local f = LocalOf(l, camera);
    const double even[8][2] = {{3 * S, -9.5 * S}, {3 * S, -6.5 * S}, {0, -9.5 * S}, {0, -6.5 * S},
                               {3 * S, 6.5 * S},  {3 * S, 9.5 * S},  {0, 6.5 * S},  {0, 9.5 * S}};
    const double odd[8][2] = {{3 * S, -g},        {3 * S, 3 * S - g}, {0, -g},         {0, 3 * S - g},
                              {3 * S, g - 3 * S}, {3 * S, g},         {0, g - 3 * S}, {0, g}};
    for (int i = 0; i < 8; ++i) {
        const double* p = camera % 2 == 0 ? even[i] : odd[i];
        out.push_back(ToCar(f, p[0], p[1]));
    }
    return out;
}

std::vector<Patch> SideBlockCells(const QuadLayout& l, int white, int black)
{
    const double S = std::trunc(l.square);
    std::vector<Patch> out;
    for (int camera : {0, 2}) {
        const Local f = LocalOf(l, camera);
        Cell(out, f, 0.0, 3 * S, -9.5 * S, -6.5 * S, black);
        Cell(out, f, 0.0, 3 * S, 6.5 * S, 9.5 * S, black);
    }
    for (int camera = 0; camera < 4; ++camera) {
        const Local f = LocalOf(l, camera);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 7; ++j)
                Cell(out, f, (i - 1) * S, i * S, (j - 3.5) * S, (j - 2.5) * S, (i + j) % 2 == 0 ? black : white);
        Cell(out, f, -2 * S, 5 * S, -4.5 * S, 4.5 * S, white);
    }
    return out;
}

void QuadMount(const CarSpec& spec, int camera, Vec3* position, Vec3* look)
{
    const QuadLayout& l = spec.quad;
    const double S = std::trunc(l.square), A = std::trunc(l.front), h = spec.cameraHeight;
    switch (camera) {
    case 0:
    case 2: {
        const double s = camera == 0 ? 1.0 : -1.0;
        *position = {s * (A - 1000.0), h, 0.0};
        *look = {s * (A + 1.5 * S), 0.0, 0.0};
        break;
    }
    default: {
        const double s = camera == 1 ? 1.0 : -1.0, side = h + 400.0;
        *position = {0.0, side, s * (6.5 * S - 500.0)};
        *look = {0.0, 0.0, s * 8.0 * S};
        break;
    }
    }
}

} // namespace fisheye_gen
