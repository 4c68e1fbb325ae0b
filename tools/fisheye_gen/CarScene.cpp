#include "CarScene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace fisheye_gen {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Rodrigues rotation of v about a unit axis.
Vec3 Rotate(Vec3 v, Vec3 axis, double radians)
{
    double c = std::cos(radians), s = std::sin(radians);
    return Add(Add(Mul(v, c), Mul(Cross(axis, v), s)), Mul(axis, Dot(axis, v) * (1.0 - c)));
}

struct Lcg {
    uint64_t state;
    double Next()  // in [-1, 1)
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
    }
};

// Cell (i, j) covers x in [(i - 0.5) u, (i + 0.5) u] and z in [j u, (j + 1) u].
void AddCell(std::vector<Patch>& cloth, double u, int i, int j, bool dark, int white, int black)
{
    Patch p;
    p.x0 = (i - 0.5) * u;
    p.x1 = (i + 0.5) * u;
    p.z0 = j * u;
    p.z1 = (j + 1) * u;
    p.shade = dark ? black : white;
    cloth.push_back(p);
}

// The fixed checker layout: a 6 x 4 corner board ahead of camera 0, behind
// camera 2, and beside cameras 1 and 3 (and 4 and 5 of six), the side boards
// starting 1.5 squares behind the blank area's front half moved back by O.
std::vector<Board> CheckerBoards(const CheckerLayout& l, int cameras)
{
    const double s = l.square;
    const double h = std::trunc(l.length / 2.0);
    const double w2 = std::trunc(l.width / 2.0);
    const double front = 4.0 * s + s / 2.0 + h;
    const double side = w2 + 4.5 * s;
    auto board = [&](Vec3 origin, Vec3 u, Vec3 v) {
        Board b;
        b.columns = 6;
        b.rows = 4;
        b.square = s;
        b.origin = origin;
        b.axisU = u;
        b.axisV = v;
        return b;
    };
    std::vector<Board> out = {
        board({front, 0.0, -2.5 * s}, {0.0, 0.0, 1.0}, {-1.0, 0.0, 0.0}),
        board({h - l.sideOffset - 1.5 * s, 0.0, side}, {-1.0, 0.0, 0.0}, {0.0, 0.0, -1.0}),
        board({-front, 0.0, 2.5 * s}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0}),
        board({h - l.sideOffset - 6.5 * s, 0.0, -side}, {1.0, 0.0, 0.0}, {0.0, 0.0, 1.0}),
    };
    if (cameras == 6) {
        out.push_back(out[1]);
        out.push_back(out[3]);
    }
    return out;
}

// The rectangles beside the car of the fixed checker layout: x from
// a = h + 1.5 S to b = h + 3.5 S ahead (or the negatives behind), |z| from
// 6.5 S to 9.5 S. Each is the dark middle square of a 3 x 3 checker of
// squares, so that its four corners are X corners; the outer squares reach
// one S past it.
struct MarkFrame {
    double a, b, z1, z2;
};

MarkFrame MarksOf(const CheckerLayout& l)
{
    const double s = l.square, h = std::trunc(l.length / 2.0);
    return {h + 1.5 * s, h + 3.5 * s, 6.5 * s, 9.5 * s};
}

// One rectangle, ahead (front) or behind, on the +z (right) or -z side.
void AddMark(std::vector<Patch>& out, const CheckerLayout& l, bool front, bool right, int white, int black)
{
    const MarkFrame m = MarksOf(l);
    const double s = l.square;
    const double xs[4] = {m.a - s, m.a, m.b, m.b + s};
    const double zs[4] = {m.z1 - s, m.z1, m.z2, m.z2 + s};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Patch p;
            p.x0 = front ? xs[i] : -xs[i + 1];
            p.x1 = front ? xs[i + 1] : -xs[i];
            p.z0 = right ? zs[j] : -zs[j + 1];
            p.z1 = right ? zs[j + 1] : -zs[j];
            p.shade = (i + j) % 2 == 0 ? black : white;
            out.push_back(p);
        }
}

// Per camera, the rectangles it is meant to find: the front and rear
// cameras both of their end, the side cameras both of their side, the
// further side cameras only the rear one of their side.
std::vector<std::vector<Patch>> CheckerMarks(const CheckerLayout& l, int cameras, int white, int black)
{
    struct Wanted {
        bool front, right;
    };
    const std::vector<std::vector<Wanted>> wanted = {
        {{true, false}, {true, true}}, {{true, true}, {false, true}},
        {{false, true}, {false, false}}, {{true, false}, {false, false}},
        {{false, true}}, {{false, false}},
    };
    std::vector<std::vector<Patch>> out(static_cast<size_t>(cameras == 6 ? 6 : 4));
    for (size_t c = 0; c < out.size(); ++c)
        for (const Wanted& w : wanted[c]) AddMark(out[c], l, w.front, w.right, white, black);
    return out;
}

// Sizes of the circled layout derived as the pattern derives them.
struct CircledSizes {
    int S, G, L, H, A;
};

CircledSizes Circled(const CircledLayout& l)
{
    CircledSizes c;
    c.S = static_cast<int>(l.square);
    c.G = static_cast<int>(l.middleGap);
    c.L = static_cast<int>(static_cast<double>(c.G - c.S / 2) + 8.4 * c.S);
    c.H = c.L / 2;
    c.A = static_cast<int>(c.H + 2.5 * c.S);
    return c;
}

// A checker of cells between the given boundaries (ascending); the cell
// holding (brightX, brightZ) is bright; strong(x) picks full contrast.
template <typename Strong>
void AddChecker(std::vector<Patch>& out, const std::vector<double>& xs, const std::vector<double>& zs,
                double brightX, double brightZ, Strong strong, const CircledLayout& l, int white, int black)
{
    auto index = [](const std::vector<double>& b, double v) {
        for (size_t i = 0; i + 1 < b.size(); ++i)
            if (v > b[i] && v < b[i + 1]) return static_cast<int>(i);
        return 0;
    };
    const int parity = (index(xs, brightX) + index(zs, brightZ)) & 1;
    for (size_t i = 0; i + 1 < xs.size(); ++i)
        for (size_t j = 0; j + 1 < zs.size(); ++j) {
            bool bright = ((static_cast<int>(i + j)) & 1) == parity;
            bool full = strong(0.5 * (xs[i] + xs[i + 1]));
            Patch p;
            p.x0 = xs[i];
            p.x1 = xs[i + 1];
            p.z0 = zs[j];
            p.z1 = zs[j + 1];
            p.shade = full ? (bright ? white : black) : (bright ? l.faintBright : l.faintDark);
            out.push_back(p);
        }
}

// Major grids ahead of cameras 0 and 2, a strip of marks along each side
// holding the side cameras' grids and side checkers, the middle columns and
// the blocks shared with the front and rear cameras.
std::vector<Patch> CircledCells(const CircledLayout& l, int white, int black)
{
    const CircledSizes c = Circled(l);
    const double S = c.S, H = c.H, A = c.A, G = c.G;
    std::vector<Patch> out;
    auto faint = [](double) { return false; };
    auto full = [](double) { return true; };
    const std::vector<double> frontX = {A - 2.5 * S, A - 2 * S, A - S, A, A + 0.5 * S};
    const std::vector<double> rearX = {-A - 0.5 * S, -A, -A + S, -A + 2 * S, -A + 2.5 * S};
    const std::vector<double> majorZ = {-1.6 * S, -1.2 * S, 0.0, 1.2 * S, 1.6 * S};
    AddChecker(out, frontX, majorZ, A - 0.5 * S, 0.5 * S, full, l, white, black);
    AddChecker(out, rearX, majorZ, -A + 0.5 * S, -0.5 * S, full, l, white, black);
    const std::vector<double> strip = {-A - 0.5 * S, -A, -A + S, -A + 2 * S, G + 2 * S - A, G + 4 * S - A,
                                       H - 4.8 * S, H - 3.2 * S, H - 1.6 * S, H - 1.1 * S};
    const double strongFrom = H - 4.8 * S;
    auto sideGrid = [strongFrom](double x) { return x > strongFrom; };
    for (int side = -1; side <= 1; side += 2) {
        std::vector<double> zs = {2.1 * S, 2.6 * S, 3.6 * S, 4.6 * S, 5.1 * S};
        if (side < 0)
            for (double& z : zs) z = -z;
        if (side < 0) std::reverse(zs.begin(), zs.end());
        const double z = side * 3.1 * S;
        // the front block's cell next to its far corner is bright beside
        // camera 1, dark beside camera 3; the rear and middle cells follow
        AddChecker(out, frontX, zs, side > 0 ? A - 1.5 * S : A - 0.5 * S, z, faint, l, white, black);
        AddChecker(out, strip, zs, side > 0 ? -A + 0.5 * S : -A + 1.5 * S, z, sideGrid, l, white, black);
    }
    return out;
}

// Sizes of the stripe layout, derived as the pattern derives them.
struct StripeSizes {
    int S, L, D, H, half, B;
};

StripeSizes StripeOf(const StripeLayout& l)
{
    StripeSizes s;
    s.S = static_cast<int>(l.square);
    s.L = static_cast<int>(l.length);
    s.D = static_cast<int>(l.width);
    s.H = s.L / 2;
    s.half = s.D / 2;
    s.B = static_cast<int>(s.half + 2.5 * s.S);
    return s;
}

// x of the mark columns along a side, front to rear: the front block's
// rows, the side cameras' grid, the further side columns.
std::vector<double> StripeColumns(const StripeSizes& s)
{
    const double H = s.H;
    return {H + 2000, H + 1200, H + 400, H - 400, H - 1200, H - 2000, H - 3000, H - 4200, H - 5600, H - 7300};
}

// The cells of one side's strip (side +1 or -1); cells whose x lies in
// [strongFrom, strongTo] at full contrast.
void AddStripe(std::vector<Patch>& out, const StripeLayout& l, int side, double strongFrom, double strongTo,
               int white, int black)
{
    const StripeSizes s = StripeOf(l);
    std::vector<double> xs = StripeColumns(s);
    xs.insert(xs.begin(), xs.front() + 400.0);
    xs.push_back(xs.back() - 600.0);
    std::reverse(xs.begin(), xs.end());
    const double zs[5] = {double(s.half), s.half + 0.5 * s.S, s.half + 1.5 * s.S, s.half + 2.5 * s.S,
                          s.half + 3.0 * s.S};
    // the cell behind the front block's rear row, one mark out from the
    // car, is dark on the +z side; on the -z side the one next to the car
    const double refX = s.H + 800.0, refZ = side > 0 ? s.half + 2.0 * s.S : s.half + 1.0 * s.S;
    int refI = 0, refJ = 0;
    for (size_t i = 0; i + 1 < xs.size(); ++i)
        if (refX > xs[i] && refX < xs[i + 1]) refI = static_cast<int>(i);
    for (int j = 0; j < 4; ++j)
        if (refZ > zs[j] && refZ < zs[j + 1]) refJ = j;
    for (size_t i = 0; i + 1 < xs.size(); ++i)
        for (int j = 0; j < 4; ++j) {
            const bool dark = ((static_cast<int>(i) + j + refI + refJ) & 1) == 0;
            const double mid = 0.5 * (xs[i] + xs[i + 1]);
            const bool strong = mid >= strongFrom && mid <= strongTo;
            Patch p;
            p.x0 = xs[i];
            p.x1 = xs[i + 1];
            p.z0 = side > 0 ? zs[j] : -zs[j + 1];
            p.z1 = side > 0 ? zs[j + 1] : -zs[j];
            p.shade = strong ? (dark ? black : white) : (dark ? l.faintDark : l.faintBright);
            out.push_back(p);
        }
}

// Per camera the two strips, the marks of its own major grid strong.
std::vector<std::vector<Patch>> StripeMarks(const StripeLayout& l, int white, int black)
{
    const StripeSizes s = StripeOf(l);
    const double H = s.H;
    std::vector<std::vector<Patch>> out(6);
    for (int c = 0; c < 6; ++c) {
        if (c == 2) continue;
        const bool front = c == 0;
        const double from = front ? H - 400.0 : H - 3000.0, to = front ? H + 2400.0 : H + 400.0;
        const bool plus = c == 1 || c == 4, minus = c == 3 || c == 5;
        AddStripe(out[c], l, 1, front || plus ? from : 1e9, to, white, black);
        AddStripe(out[c], l, -1, front || minus ? from : 1e9, to, white, black);
    }
    return out;
}

} // namespace

namespace {

// A wall of the box as its camera sees it: the upper left corner of the
// upper left block and the direction to the camera's right along the wall.
struct BoxFace {
    Vec3 start, right;
};

BoxFace FaceOf(const BoxLayout& l, int camera)
{
    const double A = std::trunc(l.size), B = std::trunc(l.rowGap), C = std::trunc(A * 2.2);
    const double D = std::trunc(l.sizeZ), E = std::trunc(l.sizeX);
    const double top = A + std::trunc(B / 2.0), half = A + C / 2.0;
    switch (camera) {
    case 0: return {{E / 2.0, top, -half}, {0.0, 0.0, 1.0}};
    case 1: return {{half, top, D / 2.0}, {-1.0, 0.0, 0.0}};
    case 2: return {{-E / 2.0, top, half}, {0.0, 0.0, -1.0}};
    default: return {{-half, top, -D / 2.0}, {1.0, 0.0, 0.0}};
    }
}

// Upper left corners of the four blocks on a wall, in row order.
std::vector<Vec3> BlockStarts(const BoxLayout& l, int camera)
{
    const double A = std::trunc(l.size), B = std::trunc(l.rowGap), C = std::trunc(A * 2.2);
    const BoxFace f = FaceOf(l, camera);
    const Vec3 down{0.0, -(A + B), 0.0};
    const Vec3 across = Mul(f.right, A + C);
    return {f.start, Add(f.start, across), Add(f.start, down), Add(Add(f.start, across), down)};
}

} // namespace

std::vector<Vec3> BoxCorners(const CarRig& rig, int camera)
{
    std::vector<Vec3> out;
    if (rig.spec.layout != Layout::BoxBlock || camera < 0 || camera > 3) return out;
    const double A = std::trunc(rig.spec.box.size);
    const BoxFace f = FaceOf(rig.spec.box, camera);
    for (const Vec3& q : BlockStarts(rig.spec.box, camera)) {
        out.push_back(q);
        out.push_back(Add(q, Mul(f.right, A)));
        out.push_back(Add(q, {0.0, -A, 0.0}));
        out.push_back(Add(Add(q, Mul(f.right, A)), {0.0, -A, 0.0}));
    }
    return out;
}

std::vector<BlockRect> BlockRects(const CarSpec& spec)
{
    // whole millimetres, as the patterns read their parameters
    const double S = std::trunc(spec.blocks.size), g = std::trunc(S / 10.0);
    const double h = std::trunc(std::trunc(spec.blocks.length) / 2.0);
    std::vector<BlockRect> r;
    if (spec.layout == Layout::CheckerBlockPlus) {
        const double s = std::trunc(spec.checker.square);
        const double n = std::trunc(std::trunc(spec.checker.length) / 2.0) + 0.5 * s, f = n + 5.0 * s;
        const double i = 5.5 * s, o = 10.5 * s;
        r = {{n, f, -o, -i}, {n, f, i, o}, {-f, -n, i, o}, {-f, -n, -o, -i}};
        return r;
    }
    if (spec.layout == Layout::ValidTurtle || spec.layout == Layout::HexTurtle) {
        // 2S along the car, S across, starting S beyond the ends of the car's
        // rectangle and a quarter block outside its width
        const double e = std::trunc(std::trunc(std::trunc(spec.blocks.width) / 2.0) + 0.25 * S);
        r = {{h + S, h + 3 * S, -(e + S), -e}, {h + S, h + 3 * S, e, e + S},
             {-(h + 3 * S), -(h + S), e, e + S}, {-(h + 3 * S), -(h + S), -(e + S), -e}};
        if (spec.layout == Layout::HexTurtle) {
            const double D = std::trunc(spec.blocks.sideOffset);
            r.push_back({h - D - 3 * S, h - D - S, e, e + S});
            r.push_back({h - D - 3 * S, h - D - S, -(e + S), -e});
        }
        return r;
    }
    if (spec.layout == Layout::ValidBlock) {
        const double G = std::trunc(spec.blocks.gap);
        const double a = std::trunc(std::trunc(spec.blocks.width) / 2.0) + G, d = h + G;
        r = {{d, d + S, -(a + S), -a}, {d, d + S, a, a + S}, {-(d + S), -d, a, a + S}, {-(d + S), -d, -(a + S), -a}};
        return r;
    }
    // the blocks start S / 10 beyond the blank area's ends and S + S / 10 out
    const double n = h + g, f = h + g + S, i = g + S, o = g + 2 * S;
    r = {{n, f, -o, -i}, {n, f, i, o}, {-f, -n, i, o}, {-f, -n, -o, -i}};
    if (spec.layout == Layout::HexBlock) {
        const double D = std::trunc(spec.blocks.sideOffset);
        r.push_back({h - g - D - S, h - g - D, i, o});
        r.push_back({h - g - D - S, h - g - D, -o, -i});
    }
    return r;
}

CarRig BuildCar(const CarSpec& spec)
{
    CarRig rig;
    rig.spec = spec;
    const double u = spec.unit;
    const double h = spec.cameraHeight;
    const Scene defaults;
    if (spec.layout == Layout::FixedChecker) {
        rig.boards = CheckerBoards(spec.checker, spec.cameras);
        rig.marks = CheckerMarks(spec.checker, spec.cameras, defaults.white, defaults.black);
    }
    if (spec.layout == Layout::CheckerBlockPlus) {
        rig.boards = CheckerBoards(spec.checker, 4);
        for (const BlockRect& r : BlockRects(spec)) rig.cloth.push_back({r.x0, r.z0, r.x1, r.z1, defaults.black});
    }
    if (spec.layout == Layout::CircledFull) {
        rig.cloth = CircledCells(spec.circled, defaults.white, defaults.black);
        rig.ground = spec.circled.ground;
    }
    if (spec.layout == Layout::Stripe) rig.marks = StripeMarks(spec.stripe, defaults.white, defaults.black);
    if (spec.layout == Layout::ValidTurtle || spec.layout == Layout::HexTurtle) {
        // each block is the dark middle cell of a 3 x 3 checker of cells of
        // its size, so that its corners are X corners
        for (const BlockRect& r : BlockRects(spec)) {
            const double dx = r.x1 - r.x0, dz = r.z1 - r.z0;
            for (int i = -1; i <= 1; ++i)
                for (int j = -1; j <= 1; ++j) {
                    Patch p;
                    p.x0 = r.x0 + i * dx;
                    p.x1 = r.x1 + i * dx;
                    p.z0 = r.z0 + j * dz;
                    p.z1 = r.z1 + j * dz;
                    p.shade = (i + j) % 2 == 0 ? defaults.black : defaults.white;
                    rig.cloth.push_back(p);
                }
        }
    } else if (IsBlockLayout(spec.layout)) {
        for (const BlockRect& r : BlockRects(spec)) {
            Patch p;
            p.x0 = r.x0;
            p.x1 = r.x1;
            p.z0 = r.z0;
            p.z1 = r.z1;
            p.shade = defaults.black;
            rig.cloth.push_back(p);
        }
    }
    if (spec.layout == Layout::Robster) rig.cloth = RobsterCells(spec.robster, defaults.white, defaults.black);
    if (spec.layout == Layout::CheckerQuad) rig.cloth = QuadCells(spec.quad, defaults.white, defaults.black);
    if (spec.layout == Layout::CheckerSideBlock) {
        rig.cloth = SideBlockCells(spec.quad, defaults.white, defaults.black);
        // a light floor, on which the end boards' white borders do not show
        // as quads below the side cameras' blocks
        rig.ground = defaults.white;
    }
    if (spec.layout == Layout::Cloth) {
        // Cloth: two checker strips along the sides, mirrored, and one checker
        // square field in front of and behind the car. A corner is a checker
        // corner only inside the cloth, so every strip reaches one square past
        // the corners that are searched.
        // The squares around each camera's major grid are printed at full
        // contrast, the rest of the strips at lower contrast, so that the
        // strong squares stand out as the one grid of their size.
        auto right = [](int i, int j) { return ((i + j) & 1) != 0; };
        auto left = [](int i, int j) { return ((i - j) & 1) == 0; };
        const int faintWhite = 225, faintBlack = 25;
        auto add = [&](int i, int j, bool dark, bool strong) {
            AddCell(rig.cloth, u, i, j, dark, strong ? defaults.white : faintWhite,
                    strong ? defaults.black : faintBlack);
        };
        // The outer corner square of each square field next to a strip is
        // printed in two halves: the half at the field keeps the field's
        // checker corner, the half at the strip breaks the corner the field
        // would otherwise add to the strip's shorter row.
        Patch breakFront{5.5 * u, -2.0 * u, 6.5 * u, -1.5 * u, left(6, -3) ? defaults.black : defaults.white};
        Patch breakRear{-6.5 * u, 1.5 * u, -5.5 * u, 2.0 * u, right(-6, 2) ? defaults.black : defaults.white};
        rig.cloth.push_back(breakFront);
        rig.cloth.push_back(breakRear);
        // At the other end of each shorter row the ground would stand in for the
        // missing square; a square of its row neighbour's shade ends the row.
        add(6, 1, right(5, 1), true);
        add(-6, -2, left(-5, -2), true);
        for (int i = 4; i <= 6; ++i)
            for (int j = -2; j <= 0; ++j) add(i, j, left(i, j), true);
        for (int i = -6; i <= -4; ++i)
            for (int j = -1; j <= 1; ++j) add(i, j, right(i, j), true);
        for (int j = 1; j <= 4; ++j) {
            int lo = j == 1 ? -5 : -8, hi = j == 1 ? 5 : 6;
            for (int i = lo; i <= hi; ++i) {
                bool strong = i >= -2 && i <= 2;
                add(i, j, right(i, j), strong);
                add(i, -j - 1, left(i, -j - 1), strong);
            }
        }
    }

    // Designed mounting: front and rear on the bumpers, sides under the
    // mirrors, the two rear side cameras of a six-camera car further back.
    struct Mount {
        Vec3 position, look;
    };
    const double side = h + 100.0;
    std::vector<Mount> mounts = {
        {{spec.bumper * u, h, 0.0}, {spec.bumper * u + spec.reach * h, 0.0, 0.0}},
        {{spec.sideX * u, side, spec.sideZ * u}, {spec.sideX * u, 0.0, spec.sideZ * u + spec.sideReach * side}},
        {{-spec.bumper * u, h, 0.0}, {-spec.bumper * u - spec.reach * h, 0.0, 0.0}},
        {{-spec.sideX * u, side, -spec.sideZ * u}, {-spec.sideX * u, 0.0, -spec.sideZ * u - spec.sideReach * side}},
        {{-2.6 * u, side, 1.45 * u}, {-2.6 * u, 0.0, 1.45 * u + 0.55 * side}},
        {{-2.6 * u, side, -1.45 * u}, {-2.6 * u, 0.0, -1.45 * u - 0.55 * side}},
    };
    if (spec.layout == Layout::Stripe) {
        // a long vehicle: the front camera high over its front, the side
        // cameras higher still, the first ones across from their grids
        // (camera 3 a little ahead), the further ones between their grids
        // and the side columns
        const StripeSizes s = StripeOf(spec.stripe);
        const double H = s.H, out = s.half, look = s.half + 1.5 * s.S, high = h + 1400.0, higher = h + 2000.0;
        mounts[0] = {{H - 100.0, h + 900.0, 0.0}, {H + 1300.0, 0.0, 0.0}};
        mounts[1] = {{H - 1200.0, higher, out}, {H - 1200.0, 0.0, look}};
        mounts[3] = {{H - 900.0, higher + 200.0, -out}, {H - 900.0, 0.0, -look}};
        mounts[4] = {{H - 3600.0, high, out}, {H - 3600.0, 0.0, look}};
        mounts[5] = {{H - 3600.0, high, -out}, {H - 3600.0, 0.0, -look}};
    }
    if (spec.layout == Layout::CircledFull) {
        // front and rear cameras at the blank area's ends, side cameras
        // under the mirrors across from the middle of their grids
        const CircledSizes c = Circled(spec.circled);
        const CircledLayout& l = spec.circled;
        const double front = c.H - c.S * l.endBack - l.frontOffset, x = c.H - l.sideBack * c.S;
        const double z = l.sideOut * c.S, sideH = h + l.sideRise, grid = c.A - c.S, strip = l.sideLook * c.S;
        mounts[0] = {{front, h, 0.0}, {grid, 0.0, 0.0}};
        mounts[2] = {{-front, h, 0.0}, {-grid, 0.0, 0.0}};
        mounts[1] = {{x, sideH, z}, {x, 0.0, strip}};
        mounts[3] = {{x, sideH, -z}, {x, 0.0, -strip}};
    }
    if (spec.layout == Layout::BoxBlock) {
        // inside the box, each camera across from the middle of its wall;
        // the walls reach well above and below the cameras
        const BoxLayout& l = spec.box;
        const double D = std::trunc(l.sizeZ), E = std::trunc(l.sizeX), y = l.cameraY;
        mounts[0] = {{E / 2.0 - l.dist, y, 0.0}, {E / 2.0, 0.0, 0.0}};
        mounts[1] = {{0.0, y, D / 2.0 - l.dist}, {0.0, 0.0, D / 2.0}};
        mounts[2] = {{-E / 2.0 + l.dist, y, 0.0}, {-E / 2.0, 0.0, 0.0}};
        mounts[3] = {{0.0, y, -D / 2.0 + l.dist}, {0.0, 0.0, -D / 2.0}};
        const double top = 1500.0, length = std::max(D, E) * 2.0;
        const double A = std::trunc(l.size);
        for (int c = 0; c < 4; ++c) {
            const BoxFace f = FaceOf(l, c);
            const Vec3 middle = c % 2 == 0 ? Vec3{f.start.x, top, 0.0} : Vec3{0.0, top, f.start.z};
            Wall w;
            w.origin = Sub(middle, Mul(f.right, length / 2.0));
            w.axisU = f.right;
            w.width = length;
            w.height = 2.0 * top;
            w.shade = defaults.white;
            for (const Vec3& q : BlockStarts(l, c)) {
                const double u = Dot(Sub(q, w.origin), w.axisU), v = top - q.y;
                w.dark.push_back({u, v, u + A, v + A});
            }
            rig.walls.push_back(w);
        }
    }
    if (IsSixCameraLayout(spec.layout)) {
        // a long vehicle's side cameras each across from the middle between
        // the two blocks it sees: cameras 1 and 4 between the front, side
        // and rear blocks on the +z side, 3 and 5 on the -z side
        const std::vector<BlockRect> r = BlockRects(spec);
        auto mid = [&](int a, int b) { return 0.25 * (r[a].x0 + r[a].x1 + r[b].x0 + r[b].x1); };
        const double xs[6] = {0.0, mid(1, 4), 0.0, mid(5, 0), mid(4, 2), mid(3, 5)};
        for (int c : {1, 3, 4, 5}) {
            const double z = (c == 1 || c == 4 ? 1.0 : -1.0) * spec.sideZ * u;
            const double out = (c == 1 || c == 4 ? 1.0 : -1.0) * spec.sideReach * side;
            mounts[c] = {{xs[c], side, z}, {xs[c], 0.0, z + out}};
        }
    }
    if (spec.layout == Layout::CheckerQuad || spec.layout == Layout::CheckerSideBlock)
        for (int c = 0; c < 4; ++c)
            QuadMount(spec, c, &mounts[static_cast<size_t>(c)].position, &mounts[static_cast<size_t>(c)].look);
    if (spec.layout == Layout::Robster)
        for (int c = 0; c < 6; ++c) RobsterMount(spec, c, &mounts[static_cast<size_t>(c)].position,
                                                 &mounts[static_cast<size_t>(c)].look);
    int count = spec.cameras == 6 || spec.layout == Layout::Robster ? 6 : 4;
    // the rear side cameras share their side's fixed board and its rear
    // rectangle: they sit across from a point a tenth of the way from the
    // board's middle to the rectangle's and look at the ground there (a
    // turned camera's shorter side along the car then spans both, the
    // rectangle well clear of the board)
    for (size_t c = 4; c < rig.boards.size() && c < mounts.size(); ++c) {
        const Board& b = rig.boards[c];
        mounts[c].look = Add(b.origin, Add(Mul(b.axisU, 0.5 * (b.columns - 1) * b.square),
                                           Mul(b.axisV, 0.5 * (b.rows - 1) * b.square)));
        const MarkFrame m = MarksOf(spec.checker);
        mounts[c].look.x = 0.9 * mounts[c].look.x - 0.1 * 0.5 * (m.a + m.b);
        mounts[c].position.x = mounts[c].look.x;
    }
    Lcg rnd{spec.seed * 2862933555777941757ull + 3037000493ull};
    for (int c = 0; c < count; ++c) {
        Camera cam;
        cam.width = spec.width;
        cam.height = spec.height;
        cam.cx = spec.width * 0.5;
        cam.cy = spec.height * 0.5;
        cam.focal = spec.focalPx;
        for (int k = 0; k < 4; ++k) cam.k[k] = spec.k[k];
        cam.position = mounts[c].position;
        cam.lookAt = mounts[c].look;
        Vec3 f = Unit(Sub(cam.lookAt, cam.position));
        Vec3 r = Unit(Cross(f, {0.0, 1.0, 0.0}));
        cam.up = Unit(Cross(r, f));
        // the zig-zag car's further cameras are designed turned, the top of
        // their pictures towards the car's rear
        if (spec.layout == Layout::Robster && c >= 4) {
            const Vec3 rear{-1.0, 0.0, 0.0};
            cam.up = Unit(Sub(rear, Mul(f, Dot(f, rear))));
        }
        rig.nominal.push_back(cam);

        // mounting errors: heading, pitch and roll, then a shift
        double d = Dot(Sub(cam.lookAt, cam.position), f);
        double a = spec.angleError * kPi / 180.0;
        Vec3 up = cam.up;
        Vec3 yawAxis{0.0, 1.0, 0.0};
        double yaw = a * rnd.Next(), pitch = a * rnd.Next(), roll = a * rnd.Next();
        f = Rotate(f, yawAxis, yaw);
        up = Rotate(up, yawAxis, yaw);
        r = Unit(Cross(f, up));
        f = Rotate(f, r, pitch);
        up = Rotate(up, r, pitch);
        up = Rotate(up, f, roll);
        if (spec.turnedRearSides && spec.layout != Layout::Robster && c >= 4) up = Rotate(up, f, c == 4 ? kPi / 2.0 : -kPi / 2.0);
        Vec3 shift{spec.positionError * rnd.Next(), spec.positionError * rnd.Next(),
                   spec.positionError * rnd.Next()};
        cam.position = Add(cam.position, shift);
        cam.lookAt = Add(cam.position, Mul(f, d));
        cam.up = up;
        cam.focal = spec.focalPx * spec.scale;
        for (int k = 0; k < 4; ++k) cam.k[k] = spec.k[k];
        cam.cx += spec.centreX;
        cam.cy += spec.centreY;
        rig.cameras.push_back(cam);
    }
    return rig;
}

Scene CameraScene(const CarRig& rig, int camera)
{
    Scene scene;
    scene.camera = rig.cameras[static_cast<size_t>(camera)];
    scene.patches = rig.cloth;
    scene.walls = rig.walls;
    scene.ground = rig.ground;
    const bool turtle = rig.spec.layout == Layout::ValidTurtle || rig.spec.layout == Layout::HexTurtle;
    if ((rig.spec.layout == Layout::CircledFull || turtle) && (camera % 2 == 1 || camera >= 4)) {
        // the car's body hides the ground across its centre line from the
        // side cameras
        const double side = camera == 1 || camera == 4 ? 1.0 : -1.0;
        std::vector<Patch> seen;
        for (const Patch& p : rig.cloth)
            if ((p.z0 + p.z1) * side > 0.0) seen.push_back(p);
        scene.patches = seen;
    }
    if (rig.spec.layout == Layout::Robster && (camera == 0 || camera == 2)) {
        // the car's front (rear) hides the ground beside it from the front
        // (rear) camera
        const double x = scene.camera.position.x;
        std::vector<Patch> seen;
        for (const Patch& p : rig.cloth)
            if (camera == 0 ? p.x1 > x : p.x0 < x) seen.push_back(p);
        scene.patches = seen;
    }
    if (static_cast<size_t>(camera) < rig.boards.size()) scene.boards.push_back(rig.boards[static_cast<size_t>(camera)]);
    if (static_cast<size_t>(camera) < rig.marks.size())
        for (const Patch& p : rig.marks[static_cast<size_t>(camera)]) scene.patches.push_back(p);
    // the absent camera's picture shows only the sky
    if (camera == rig.spec.absent) {
        scene.patches.clear();
        scene.boards.clear();
        scene.ground = scene.sky;
    }
    return scene;
}

std::vector<Vec3> BlockCorners(const CarRig& rig, int camera)
{
    std::vector<Vec3> out;
    const Layout layout = rig.spec.layout;
    const int cameras = IsSixCameraLayout(layout) ? 6 : 4;
    if (camera < 0 || camera >= cameras || (!IsBlockLayout(layout) && layout != Layout::CheckerBlockPlus)) return out;
    const std::vector<BlockRect> r = BlockRects(rig.spec);
    // blocks by name: front left/right, rear right/left, then the sides
    const int FL = 0, FR = 1, RR = 2, RL = 3, SR = 4, SL = 5;
    int pairs[6][2] = {{FL, FR}, {FR, RR}, {RR, RL}, {RL, FL}, {0, 0}, {0, 0}};
    if (IsSixCameraLayout(layout)) {
        const int hex[6][2] = {{FL, FR}, {FR, SR}, {RR, RL}, {SL, FL}, {SR, RR}, {RL, SL}};
        std::copy(&hex[0][0], &hex[0][0] + 12, &pairs[0][0]);
    }
    for (int k = 0; k < 2; ++k) {
        const BlockRect& b = r[static_cast<size_t>(pairs[camera][k])];
        // far-left, far-right, near-left, near-right as the camera sees it
        switch (camera) {
        case 0: // ahead, its left is -z
            out.push_back({b.x1, 0.0, b.z0}); out.push_back({b.x1, 0.0, b.z1});
            out.push_back({b.x0, 0.0, b.z0}); out.push_back({b.x0, 0.0, b.z1});
            break;
        case 2: // back, its left is +z
            out.push_back({b.x0, 0.0, b.z1}); out.push_back({b.x0, 0.0, b.z0});
            out.push_back({b.x1, 0.0, b.z1}); out.push_back({b.x1, 0.0, b.z0});
            break;
        case 1:
        case 4: // to +z, its left is +x
            out.push_back({b.x1, 0.0, b.z1}); out.push_back({b.x0, 0.0, b.z1});
            out.push_back({b.x1, 0.0, b.z0}); out.push_back({b.x0, 0.0, b.z0});
            break;
        default: // to -z, its left is -x
            out.push_back({b.x0, 0.0, b.z0}); out.push_back({b.x1, 0.0, b.z0});
            out.push_back({b.x0, 0.0, b.z1}); out.push_back({b.x1, 0.0, b.z1});
            break;
        }
    }
    return out;
}

std::vector<Vec3> ClothCorners(const CarRig& rig, int camera)
{
    if (rig.spec.layout == Layout::Robster) return RobsterMajor(rig.spec.robster, camera);
    if (rig.spec.layout == Layout::CheckerQuad || rig.spec.layout == Layout::CheckerSideBlock)
        return QuadMajor(rig.spec.quad, camera);
    if (IsBlockLayout(rig.spec.layout)) return BlockCorners(rig, camera);
    if (rig.spec.layout == Layout::BoxBlock) return BoxCorners(rig, camera);
    const double u = rig.spec.unit;
    std::vector<Vec3> out;
    if (rig.spec.layout == Layout::FixedChecker || rig.spec.layout == Layout::CheckerBlockPlus) {
        if (static_cast<size_t>(camera) >= rig.boards.size()) return out;
        const Board& b = rig.boards[static_cast<size_t>(camera)];
        for (int r = 0; r < b.rows; ++r)
            for (int c = 0; c < b.columns; ++c)
                out.push_back(Add(b.origin, Add(Mul(b.axisU, c * b.square), Mul(b.axisV, r * b.square))));
        return out;
    }
    if (rig.spec.layout == Layout::CircledFull) {
        const CircledSizes c = Circled(rig.spec.circled);
        const double S = c.S, H = c.H, A = c.A, G = c.G;
        auto put = [&](double x, double z) { out.push_back({x, 0.0, z}); };
        // three marks a column, far row first as the camera sees them
        auto column = [&](double x, double z0, double dz) {
            for (int i = 0; i < 3; ++i) put(x, z0 + i * dz);
        };
        switch (camera) {
        case 0:
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) put(A - i * S, (j - 1) * 1.2 * S);
            for (int u = 0; u < 6; ++u)
                for (int k = 0; k < 3; ++k) put(A - k * S, (u < 3 ? u - 4.6 : u - 3 + 2.6) * S);
            break;
        case 2:
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) put(-A + i * S, (1 - j) * 1.2 * S);
            for (int u = 0; u < 6; ++u)
                for (int k = 0; k < 3; ++k) put(-A + k * S, (u < 3 ? 4.6 - u : -2.6 - (u - 3)) * S);
            break;
        case 1:
        case 3: {
            const double sz = camera == 1 ? 1.0 : -1.0;
            // the grid from the camera's left, then its side checker
            for (int j = 0; j < 3; ++j)
                column(camera == 1 ? H - 1.6 * S * (j + 1) : H - 4.8 * S + 1.6 * S * j, sz * 4.6 * S, -sz * S);
            column(H - 6.4 * S, sz * 4.6 * S, -sz * S);
            // minor columns from the camera's left: front block, middle
            // columns and rear block beside camera 1, mirrored beside camera 3
            std::vector<double> xs = {A, A - S, A - 2 * S, G + 4 * S - A, G + 2 * S - A, 2 * S - A, S - A, -A};
            if (camera == 3) xs = {-A, S - A, 2 * S - A, G + 2 * S - A, G + 4 * S - A, A - 2 * S, A - S, A};
            for (double x : xs) column(x, sz * 4.6 * S, -sz * S);
            break;
        }
        default:
            break;
        }
        return out;
    }
    if (rig.spec.layout == Layout::Stripe) return StripeMajor(rig, camera);
    auto at = [&](double x, double z) { out.push_back({x * u, 0.0, z * u}); };
    switch (camera) {
    case 0:
        at(5.5, -1); at(5.5, 0); at(4.5, -1); at(4.5, 0);
        at(5.5, -4); at(5.5, -3); at(4.5, -4); at(4.5, -3);
        at(5.5, 3); at(5.5, 4); at(4.5, 3); at(4.5, 4);
        break;
    case 2:
        at(-5.5, 1); at(-5.5, 0); at(-4.5, 1); at(-4.5, 0);
        at(-6.5, 4); at(-6.5, 3); at(-5.5, 4); at(-5.5, 3);
        at(-6.5, -3); at(-6.5, -4); at(-5.5, -3); at(-5.5, -4);
        break;
    case 1:
    case 3: {
        double s = camera == 1 ? 1.0 : -1.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) at(s * (1.5 - j), s * (4 - i));
        const int lengths[3] = {14, 14, 10};
        const double starts[3] = {5.5, 5.5, 4.5};
        const double rows[3] = {4, 3, 2};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < lengths[r]; ++c)
                at(camera == 1 ? starts[r] - c : -(starts[r] + 2.0 * (r < 2)) + c, s * rows[r]);
        break;
    }
    default:
        break;
    }
    return out;
}

std::vector<Vec3> MarkCorners(const CarRig& rig, int camera)
{
    std::vector<Vec3> out;
    if (rig.spec.layout != Layout::FixedChecker || camera < 0 || camera > 5) return out;
    const MarkFrame m = MarksOf(rig.spec.checker);
    const double a = m.a, b = m.b, z1 = m.z1, z2 = m.z2;
    // camera 0 and camera 1 as laid out; cameras 2, 3 and 5 are turned half
    // way round the car from cameras 0, 1 and 1
    const double front[8][2] = {{b, -z2}, {b, -z1}, {a, -z2}, {a, -z1}, {b, z1}, {b, z2}, {a, z1}, {a, z2}};
    const double side[8][2] = {{b, z2}, {a, z2}, {b, z1}, {a, z1}, {-a, z2}, {-b, z2}, {-a, z1}, {-b, z1}};
    const double(*t)[2] = camera == 0 || camera == 2 ? front : side;
    int first = camera == 4 ? 4 : 0, count = camera >= 4 ? 4 : 8;
    double turn = camera == 2 || camera == 3 || camera == 5 ? -1.0 : 1.0;
    for (int i = first; i < first + count; ++i) out.push_back({turn * t[i][0], 0.0, turn * t[i][1]});
    return out;
}

std::vector<Vec3> StripeMajor(const CarRig& rig, int camera)
{
    std::vector<Vec3> out;
    if (rig.spec.layout != Layout::Stripe) return out;
    const StripeSizes s = StripeOf(rig.spec.stripe);
    const std::vector<double> x = StripeColumns(s);
    const double S = s.S, inner = s.half + 0.5 * S;
    auto column = [&](double cx, double z0, double dz) {
        for (int k = 0; k < 3; ++k) out.push_back({cx, 0.0, z0 + k * dz});
    };
    switch (camera) {
    case 0:
        // the -z block from the outside in, then the +z block from the inside out
        for (int i = 0; i < 3; ++i) column(x[size_t(i)], -s.B, S);
        for (int i = 0; i < 3; ++i) column(x[size_t(i)], inner, S);
        break;
    case 1:
    case 4:
        for (int j = 3; j < 6; ++j) column(x[size_t(j)], s.B, -S);
        break;
    case 3:
    case 5:
        for (int j = 5; j >= 3; --j) column(x[size_t(j)], -s.B, S);
        break;
    default:
        break;
    }
    return out;
}

std::vector<Vec3> StripeMinor(const CarRig& rig, int camera)
{
    std::vector<Vec3> out;
    if (rig.spec.layout != Layout::Stripe) return out;
    if (camera == 0) return StripeMajor(rig, 0);
    const StripeSizes s = StripeOf(rig.spec.stripe);
    const std::vector<double> x = StripeColumns(s);
    const double S = s.S;
    auto column = [&](double cx, double z0, double dz) {
        for (int k = 0; k < 3; ++k) out.push_back({cx, 0.0, z0 + k * dz});
    };
    // front block and side columns as the camera's minor image runs: from
    // the front along the +z side, from the rear along the -z side
    if (camera == 1)
        for (int j = 0; j < 3; ++j) column(x[size_t(j)], s.B, -S);
    if (camera == 1 || camera == 4)
        for (int j = 6; j < 10; ++j) column(x[size_t(j)], s.B, -S);
    if (camera == 3 || camera == 5)
        for (int j = 9; j >= 6; --j) column(x[size_t(j)], -s.B, S);
    if (camera == 3)
        for (int j = 2; j >= 0; --j) column(x[size_t(j)], -s.B, S);
    return out;
}

std::string LensTableLua(const CarRig& rig)
{
    const CarSpec& s = rig.spec;
    double f = s.focalPx * s.pitch;
    std::ostringstream o;
    o.precision(10);
    o << "-- Lens of the synthetic car: image height F t + k1 t^3 + ... in sensor units.\n"
      << "Lens = {\n  CarLens = {\n    FocalLength = " << f << ",\n    DistortionParam = { "
      << f * s.k[0] << ", " << f * s.k[1] << ", " << f * s.k[2] << ", " << f * s.k[3]
      << " },\n  },\n}\n";
    return o.str();
}

std::string SensorTableLua(const CarRig& rig)
{
    const CarSpec& s = rig.spec;
    std::ostringstream o;
    o << "-- Sensor of the synthetic car: columns, rows, pitch x, pitch y.\n"
      << "Sensor = {\n  CarSensor = { " << s.width << ", " << s.height << ", " << s.pitch << ", "
      << s.pitch << " },\n}\n";
    return o.str();
}

std::string SettingsTreeLua(const CarRig& rig)
{
    const CarSpec& s = rig.spec;
    std::ostringstream o;
    o.precision(10);
    auto vec = [&](Vec3 v) {
        std::ostringstream t;
        t.precision(10);
        t << "{ " << v.x << ", " << v.y << ", " << v.z << " }";
        return t.str();
    };
    if (s.layout == Layout::Stripe)
        o << "CalibInfos = {\n  PatternType = \"CircledRectangleStripe\",\n  PatternParams = { " << s.stripe.square
          << ", " << s.stripe.length << ", " << s.stripe.width << " },\n";
    else if (s.layout == Layout::CircledFull)
        o << "CalibInfos = {\n  PatternType = \"CircledRectangleFull\",\n  PatternParams = { " << s.circled.square
          << ", " << s.circled.frontOffset << ", " << s.circled.middleGap << " },\n";
    else if (s.layout == Layout::HexBlock || s.layout == Layout::ValidBlock || s.layout == Layout::ValidTurtle ||
             s.layout == Layout::HexTurtle) {
        const char* name = s.layout == Layout::HexBlock     ? "HexBlock"
                           : s.layout == Layout::ValidBlock ? "ValidBlock"
                           : s.layout == Layout::HexTurtle  ? "HexTurtle"
                                                            : "ValidTurtle";
        o << "CalibInfos = {\n  PatternType = \"" << name << "\",\n  PatternParams = { " << s.blocks.size << ", "
          << s.blocks.frontMargin << ", " << s.blocks.length << ", " << s.blocks.width << ", "
          << (s.layout == Layout::ValidBlock ? s.blocks.gap : s.blocks.sideOffset) << " },\n";
    }
    else if (s.layout == Layout::BoxBlock)
        o << "CalibInfos = {\n  PatternType = \"BoxBlockPattern\",\n  PatternParams = { " << s.box.size << ", "
          << s.box.sizeZ << ", " << s.box.sizeX << ", " << s.box.rowGap << " },\n";
    else if (s.layout == Layout::CheckerQuad)
        o << "CalibInfos = {\n  PatternType = \"VelkoCheckerQuad\",\n  PatternParams = { " << s.quad.square << ", "
          << s.quad.frontOffset << ", " << QuadSideWidth(s.quad) << ", " << QuadSideWidth(s.quad) << " },\n";
    else if (s.layout == Layout::CheckerSideBlock)
        o << "CalibInfos = {\n  PatternType = \"CheckerSideBlock\",\n  PatternParams = { " << s.quad.square << ", "
          << s.quad.frontOffset << ", " << SideBlockWidth(s.quad) << ", " << SideBlockWidth(s.quad) << " },\n";
    else if (s.layout == Layout::Robster)
        o << "CalibInfos = {\n  PatternType = \"RobsterPattern\",\n  PatternParams = { " << s.robster.block << ", "
          << s.robster.frontMargin << ", " << s.robster.blankWidth << ", " << s.robster.frontGap << ", "
          << s.robster.checkerGap << ", " << s.robster.chelaGap << " },\n";
    else if (s.layout == Layout::BlockFour)
        o << "CalibInfos = {\n  PatternType = \"BlockFourPattern\",\n  PatternParams = { " << s.blocks.size
          << ", " << s.blocks.frontMargin << ", " << s.blocks.length << ", " << s.blocks.width << " },\n";
    else if (s.layout == Layout::FixedChecker || s.layout == Layout::CheckerBlockPlus)
        o << "CalibInfos = {\n  PatternType = \""
          << (s.layout == Layout::FixedChecker ? "VelkoCheckerFix" : "CheckerBlockPlus")
          << "\",\n  PatternParams = { " << s.checker.square
          << ", " << s.checker.frontOffset << ", " << s.checker.length << ", " << s.checker.width << ", "
          << s.checker.sideOffset << " },\n";
    else
        o << "CalibInfos = {\n  PatternType = \"OnePieceQuadPattern\",\n"
          << "  PatternParams = { " << s.unit << ", " << s.frontOffset << " },\n";
    o << "  DetectFromPrevious = false,\n"
      << "  DetectFromPrevious = false,\n"
      << "  ImageSize = { " << 2 * s.width << ", " << 3 * s.height << " },\n  CameraOffsets = {";
    for (size_t c = 0; c < rig.cameras.size(); ++c)
        o << " { " << (c % 2) * 0.5 << ", " << (c / 2) / 3.0 << " },";
    o << " },\n  Cameras = {\n";
    for (size_t c = 0; c < rig.nominal.size(); ++c) {
        const Camera& n = rig.nominal[c];
        if (static_cast<int>(c) == s.absent) {
            o << "    false,\n";
            continue;
        }
        o << "    {\n      Internal = { Lens = \"CarLens\", Sensor = \"CarSensor\", PixelSize = { "
          << s.width << ", " << s.height << " }, Mirror = false, Scale = 1, DefaultScale = 1, "
          << "Center = { " << s.width * 0.5 << ", " << s.height * 0.5 << " }, DefaultCenter = { "
          << s.width * 0.5 << ", " << s.height * 0.5 << " } },\n"
          << "      External = { CameraPos = " << vec(n.position) << ", LookatPos = "
          << vec(n.lookAt) << ", CameraUp = " << vec(n.up) << " },\n    },\n";
    }
    o << "  },\n}\n";
    return o.str();
}

std::string TruthText(const CarRig& rig)
{
    std::ostringstream o;
    o.precision(10);
    o << "# camera position(x y z) lookat(x y z) up(x y z) focal_px cx cy\n";
    for (size_t c = 0; c < rig.cameras.size(); ++c) {
        const Camera& k = rig.cameras[c];
        o << c << ' ' << k.position.x << ' ' << k.position.y << ' ' << k.position.z << ' '
          << k.lookAt.x << ' ' << k.lookAt.y << ' ' << k.lookAt.z << ' ' << k.up.x << ' '
          << k.up.y << ' ' << k.up.z << ' ' << k.focal << ' ' << k.cx << ' ' << k.cy << '\n';
    }
    return o.str();
}

bool WriteCar(const CarRig& rig, const Effects& effects, const std::string& dir)
{
    auto text = [&](const std::string& name, const std::string& body) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
        if (f == nullptr) return false;
        bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
        return std::fclose(f) == 0 && ok;
    };
    for (size_t c = 0; c < rig.cameras.size(); ++c) {
        Effects fx = effects;
        fx.seed = effects.seed + static_cast<uint32_t>(c);
        if (!WritePgm(dir + "/cam" + std::to_string(c) + ".pgm", Render(CameraScene(rig, static_cast<int>(c)), fx)))
            return false;
    }
    return text("calib_tree.lua", SettingsTreeLua(rig)) && text("lenses.lua", LensTableLua(rig)) &&
           text("sensors.lua", SensorTableLua(rig)) && text("truth.txt", TruthText(rig));
}

} // namespace fisheye_gen
