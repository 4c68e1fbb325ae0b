// The zig-zag layout: four parts on each side of the car, written out
// corner by corner in the order the pattern lists them.
#include <cmath>

#include "CarScene.h"

namespace fisheye_gen {
namespace {

// Whole millimetres, as the pattern reads its parameters; the half width is
// an integer division.
struct Sizes {
    double b, hw, F, X, Z, K;
};

Sizes SizesOf(const RobsterLayout& l)
{
    Sizes s;
    s.b = std::trunc(l.block);
    const double width = std::trunc(l.blankWidth);
    s.hw = std::trunc(width / 2.0);
    const double fg = std::trunc(l.frontGap), cg = std::trunc(l.checkerGap), hg = std::trunc(l.chelaGap);
    s.F = fg + cg + hg + 10.0 * s.b;
    s.X = hg + 2.0 * s.b;
    s.Z = s.hw + 4.0 * s.b;
    s.K = cg + hg;
    return s;
}

// Corners as (x0 + i b, z0 + j b) pairs of multiples of b.
struct Step {
    double i, j;
};

void Put(std::vector<Vec3>& out, double x0, double z0, double b, const Step* steps, int count)
{
    for (int k = 0; k < count; ++k) out.push_back({x0 + steps[k].i * b, 0.0, z0 + steps[k].j * b});
}

void Dark(std::vector<Patch>& out, double x0, double x1, double z0, double z1, int shade)
{
    Patch p;
    p.x0 = x0;
    p.x1 = x1;
    p.z0 = z0;
    p.z1 = z1;
    p.shade = shade;
    out.push_back(p);
}

} // namespace

std::vector<Vec3> RobsterPart(const RobsterLayout& l, int part, int side)
{
    const Sizes s = SizesOf(l);
    const double b = s.b, hw = s.hw;
    std::vector<Vec3> out;
    // front block, from (F, hw) / (F, -hw)
    static const Step frontPlus[13] = {{0, 1}, {0, 2}, {-1, 0}, {-1, 1}, {-1, 2}, {-2, 0}, {-2, 1},
                                       {-2, 2}, {-3, 0}, {-3, 1}, {-3, 2}, {-4, 0}, {-4, 1}};
    static const Step frontMinus[13] = {{0, -2}, {0, -1}, {-1, -2}, {-1, -1}, {-1, 0}, {-2, -2}, {-2, -1},
                                        {-2, 0}, {-3, -2}, {-3, -1}, {-3, 0}, {-4, -1}, {-4, 0}};
    // chela, from (X, Z) / (X, -Z)
    static const Step chelaPlus[13] = {{0, 0}, {-1, 0}, {0, -1}, {-1, -1}, {-2, -1}, {0, -2}, {-1, -2},
                                       {-2, -2}, {0, -3}, {-1, -3}, {-2, -3}, {-1, -4}, {-2, -4}};
    static const Step chelaMinus[13] = {{-1, 0}, {0, 0}, {-2, 1}, {-1, 1}, {0, 1}, {-2, 2}, {-1, 2},
                                        {0, 2}, {-2, 3}, {-1, 3}, {0, 3}, {-2, 4}, {-1, 4}};
    // rear chela, from (0, Z) / (0, -Z)
    static const Step rearPlus[13] = {{-1, 0}, {-2, 0}, {0, -1}, {-1, -1}, {-2, -1}, {0, -2}, {-1, -2},
                                      {-2, -2}, {0, -3}, {-1, -3}, {-2, -3}, {0, -4}, {-1, -4}};
    static const Step rearMinus[13] = {{-2, 0}, {-1, 0}, {-2, 1}, {-1, 1}, {0, 1}, {-2, 2}, {-1, 2},
                                       {0, 2}, {-2, 3}, {-1, 3}, {0, 3}, {-1, 4}, {0, 4}};
    const bool plus = side > 0;
    switch (part) {
    case 0:
        Put(out, s.F, plus ? hw : -hw, b, plus ? frontPlus : frontMinus, 13);
        break;
    case 1:
        // rows from the far one, each from the camera's left
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                out.push_back(plus ? Vec3{s.K + (5 - k) * b, 0.0, hw + (4 - j) * b}
                                   : Vec3{s.K + (3 + k) * b, 0.0, -hw - (4 - j) * b});
        break;
    case 2:
        Put(out, s.X, plus ? s.Z : -s.Z, b, plus ? chelaPlus : chelaMinus, 13);
        break;
    case 3:
        Put(out, 0.0, plus ? s.Z : -s.Z, b, plus ? rearPlus : rearMinus, 13);
        break;
    default:
        break;
    }
    return out;
}

std::vector<Patch> RobsterCells(const RobsterLayout& l, int white, int black)
{
    const Sizes s = SizesOf(l);
    const double b = s.b, hw = s.hw;
    std::vector<Patch> out;
    for (double side : {1.0, -1.0}) {
        // z bands [lo, lo + b] at n squares out from the blank area
        auto z = [&](int n, double& z0, double& z1) {
            const double a = hw + n * b, c = hw + (n + 1) * b;
            z0 = side > 0 ? a : -c;
            z1 = side > 0 ? c : -a;
        };
        double z0, z1;
        // front block: the squares at (F - b, 1), (F - 2b, 0), (F - 3b, 1), (F - 4b, 0)
        for (int k = 0; k < 4; ++k) {
            z(k % 2 == 0 ? 1 : 0, z0, z1);
            Dark(out, s.F - (k + 1) * b, s.F - k * b, z0, z1, black);
        }
        // chela: from its outer end inwards, the squares at x - b, x - 2b, x - b, x - 2b
        for (int k = 0; k < 4; ++k) {
            z(3 - k, z0, z1);
            const double x1 = k % 2 == 0 ? s.X : s.X - b;
            Dark(out, x1 - b, x1, z0, z1, black);
        }
        // rear chela: its outer square at -2b .. -b, then -b .. 0, ...
        for (int k = 0; k < 4; ++k) {
            z(3 - k, z0, z1);
            const double x1 = k % 2 == 0 ? -b : 0.0;
            Dark(out, x1 - b, x1, z0, z1, black);
        }
        // side checker: 4 x 5 squares around its 3 x 4 inner corners
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 5; ++j) {
                z(j, z0, z1);
                Dark(out, s.K + (2 + i) * b, s.K + (3 + i) * b, z0, z1, (i + j) % 2 == 0 ? black : white);
            }
        // a white border of half a square round it
        const double zin = side > 0 ? hw - 0.5 * b : -hw - 5.5 * b, zout = side > 0 ? hw + 5.5 * b : -hw + 0.5 * b;
        Dark(out, s.K + 1.5 * b, s.K + 6.5 * b, zin, zout, white);
    }
    return out;
}

void RobsterMount(const CarSpec& spec, int camera, Vec3* position, Vec3* look)
{
    const Sizes s = SizesOf(spec.robster);
    const double b = s.b, h = spec.cameraHeight, side = h + 700.0, out = s.hw - 500.0;
    const double front = s.F - 4.0 * b - std::trunc(spec.robster.frontMargin);
    const double reach = out + 0.9 * side;
    // the side cameras over their checker
    const double checkerX = s.K + 4.0 * b, chelaX = std::trunc(spec.robster.chelaGap) + b;
    switch (camera) {
    case 0:
        *position = {front, h, 0.0};
        *look = {s.F - 1.0 * b, 0.0, 0.0};
        break;
    case 2:
        *position = {-front, h, 0.0};
        *look = {-(s.F - 1.0 * b), 0.0, 0.0};
        break;
    case 1:
    case 3: {
        const double z = camera == 1 ? 1.0 : -1.0;
        *position = {checkerX, side, z * out};
        *look = {checkerX, 0.0, z * reach};
        break;
    }
    default: {
        const double z = camera == 4 ? 1.0 : -1.0;
        // over their chela's front half, leaning back so that the checker
        // ahead lies below the searched part of the picture and the rear
        // chela above it
        const double x = chelaX + 200.0, out4 = s.hw - 200.0;
        *position = {x, side, z * out4};
        *look = {x - 0.27 * side, 0.0, z * (out4 + 0.55 * side)};
        break;
    }
    }
}

std::vector<Vec3> RobsterMajor(const RobsterLayout& l, int camera)
{
    std::vector<Vec3> out;
    auto add = [&](int part, int side) {
        std::vector<Vec3> p = RobsterPart(l, part, side);
        out.insert(out.end(), p.begin(), p.end());
    };
    switch (camera) {
    case 0:
        add(0, -1);
        add(0, 1);
        break;
    case 1:
        add(1, 1);
        break;
    case 3:
        add(1, -1);
        break;
    case 4:
        add(2, 1);
        break;
    case 5:
        add(2, -1);
        break;
    default:
        break;
    }
    return out;
}

std::vector<Vec3> RobsterMinor(const RobsterLayout& l, int camera)
{
    std::vector<Vec3> out;
    auto add = [&](int part, int side) {
        std::vector<Vec3> p = RobsterPart(l, part, side);
        out.insert(out.end(), p.begin(), p.end());
    };
    switch (camera) {
    case 0:
        return RobsterMajor(l, 0);
    case 1:
        add(0, 1);
        add(2, 1);
        break;
    case 3:
        add(2, -1);
        add(0, -1);
        break;
    case 4:
        add(2, 1);
        add(3, 1);
        break;
    case 5:
        add(3, -1);
        add(2, -1);
        break;
    default:
        break;
    }
    return out;
}

} // namespace fisheye_gen
