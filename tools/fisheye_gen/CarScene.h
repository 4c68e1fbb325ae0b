#pragma once

// A car with four or six fisheye cameras at known poses and the one-piece
// cloth of squares laid around it: the pictures each camera sees, the truth
// of every camera and a settings tree, lens table and sensor table in Lua
// text for the calibration to start from.

#include <cstdint>
#include <string>
#include <vector>

#include "FisheyeGen.h"

namespace fisheye_gen {

// What lies on the ground around the car.
enum class Layout {
    Cloth,         // the one-piece cloth of squares
    FixedChecker,  // one 6 x 4 corner checkerboard beside each camera
    CircledFull,   // circled-rectangle marks: grids ahead of each camera, blocks between them
    Stripe,        // two blocks of marks ahead, a stripe of columns of marks along each side
    BlockFour,     // four dark square blocks, one beyond each corner of the blank area
    HexBlock,      // the four corner blocks and one more on each side, for six cameras
    ValidBlock,    // four square blocks a gap outside the car's rectangle
    ValidTurtle,   // four blocks twice as long as wide just outside the car's width, each
                   // the dark middle of a 3 x 3 checker of cells of its size
    HexTurtle,     // the four turtle blocks and one more on each side, for six cameras
    BoxBlock,      // the cameras inside a box, four square blocks on each wall
    CheckerBlockPlus, // the fixed checkerboards and four 5 x 5 square blocks at the corners
    Robster,       // zig-zag chains of squares touching at corners and two side checkers, six cameras
    CheckerQuad,   // a checkerboard before each camera, rectangles at the corners shared by neighbours
    CheckerSideBlock, // the four-board layout with a dark 3 x 3 square block at each corner instead
};

// Layouts of dark blocks whose eight corners per camera BlockCorners gives.
inline bool IsBlockLayout(Layout l)
{
    return l == Layout::BlockFour || l == Layout::HexBlock || l == Layout::ValidBlock ||
           l == Layout::ValidTurtle || l == Layout::HexTurtle;
}
inline bool IsSixCameraLayout(Layout l) { return l == Layout::HexBlock || l == Layout::HexTurtle; }

// The four-block layout: block side S, blank area L by D round the car and
// the front edge F behind its front end (mm). Each block starts S / 10
// beyond an end of the blank area and S + S / 10 out from the centre line.
struct BlockLayout {
    double size = 600.0;
    double frontMargin = 500.0;
    double length = 4000.0;
    double width = 1600.0;
    double sideOffset = 1820.0;  // HexBlock, HexTurtle: side blocks behind the front ones
    double gap = 300.0;          // ValidBlock: gap between the car's rectangle and the blocks
};

// The box: walls at x = +-E / 2 and z = +-D / 2 around the cameras, each
// holding four blocks of side A in two rows a gap B apart and two columns
// 2.2 A apart, centred on the height y = 0 and on the wall's middle (mm).
// Each camera stands dist from its wall at the height cameraY, looking at
// the wall's middle.
struct BoxLayout {
    double size = 400.0;
    double rowGap = 500.0;
    double sizeZ = 4000.0;
    double sizeX = 6000.0;
    double dist = 1500.0;
    double cameraY = 100.0;
};

// The circled-rectangle layout: grid unit S, front offset F and middle gap G
// (mm). The major grids are printed at full contrast, the minor blocks and
// the side checkers faint, so that only the major grid stands out at the
// detectors' first contrast threshold.
struct CircledLayout {
    double square = 400.0;
    double frontOffset = 100.0;
    double middleGap = 800.0;
    int faintDark = 108;
    int faintBright = 146;
    int ground = 127;
    // the front and rear cameras this far (squares) behind the front
    // position; the side cameras this far behind the blank area's front
    // half, this far out (squares) and this much
    // higher than the front ones, looking at the ground this far out
    double endBack = 3.5;
    double sideBack = 4.9;
    double sideOut = 0.8;
    double sideRise = 1300.0;
    double sideLook = 3.6;
};

// The stripe layout of a long vehicle: marks S apart across each side, the
// blank area L by D, the front of it at x = L / 2 (mm). Two 3 x 3 blocks
// ahead, rows 800 apart; along each side columns of three marks 800 apart
// behind them and then 3000, 4200, 5600 and 7300 behind the front. Marks are
// the X corners of a strip of checker cells; each camera's picture prints
// the marks of its major grid at full contrast, the rest faint.
struct StripeLayout {
    double square = 600.0;
    double length = 4000.0;
    double width = 2000.0;
    int faintDark = 90;
    int faintBright = 170;
};

// The fixed checkerboards: square S, front offset F, blank area Lp by Wp
// around the car, side boards moved back by O (all mm).
struct CheckerLayout {
    double square = 150.0;
    double frontOffset = 100.0;
    double length = 3400.0;
    double width = 1300.0;
    double sideOffset = 1000.0;
};

// The zig-zag layout (mm): square side b; on each side of the car, from the
// rear, a chain of four squares touching at corners just behind x = 0 (the
// rear chela, x -2b .. 0), another from x = chelaGap (the chela), a 3 x 4
// corner checker checkerGap + b ahead of the chela and a third chain (the
// front block) frontGap + b ahead of the checker. Every part lies outside
// |z| < blankWidth / 2; the blank area's front edge is frontMargin behind
// the front block. Cameras 4 and 5 look down at their side's chela, turned
// so that the picture's top is the car's rear.
struct RobsterLayout {
    double block = 400.0;
    double frontMargin = 300.0;
    double blankWidth = 2000.0;
    double frontGap = 700.0;
    double checkerGap = 1400.0;
    double chelaGap = 800.0;
};

// Four local checkerboards (mm): a 6 x 4 corner board of squares S before
// each camera, its near row of corners `front` ahead of (behind) the car's
// centre for cameras 0 and 2 and 6.5 S out to the side for cameras 1 and 3;
// at each corner of the car a rectangle of 3 S across by 2 S along, 6.5 S to
// 9.5 S out and 0 to 2 S beyond the end boards' near rows, seen by the two
// cameras beside it.
struct QuadLayout {
    double square = 200.0;
    double frontOffset = 100.0;
    double front = 2400.0;
};

struct CarSpec {
    Layout layout = Layout::Cloth;
    RobsterLayout robster;
    QuadLayout quad;
    CheckerLayout checker;
    CircledLayout circled;
    StripeLayout stripe;
    BlockLayout blocks;
    BoxLayout box;
    double unit = 500.0;          // cloth square side (mm)
    double frontOffset = 100.0;   // pattern front offset (mm)
    double cameraHeight = 600.0;  // front and rear camera above the ground (mm)
    double bumper = 3.4;          // front and rear camera from the car's centre (squares)
    double sideX = -0.2;          // side cameras along the car (squares)
    double sideZ = 1.7;           // side cameras out from the car's centre line (squares)
    double sideReach = 0.55;      // side look-at point out from the camera over its height
    double reach = 1.0;           // ground distance to the look-at point over the height
    int cameras = 4;              // 4, or 6 with two more side cameras behind
    bool turnedRearSides = false; // cameras 4 and 5 mounted a quarter turn about their axis
    int absent = -1;              // a camera the tree leaves out (its picture shows nothing)
    double angleError = 0.0;      // largest mounting error of each angle (degrees)
    double positionError = 0.0;   // largest mounting error of each coordinate (mm)
    double scale = 1.0;           // true focal length over the lens table's
    double centreX = 0.0;         // true optical centre offset from the picture centre (px)
    double centreY = 0.0;
    uint32_t seed = 1;
    // lens and sensor: a 1280 x 720 picture, 3 units per pixel, 380 px per radian at the centre
    int width = 1280;
    int height = 720;
    double pitch = 3.0;
    double focalPx = 380.0;
    double k[4] = {-0.12, 0.004, -0.0008, 0.00005};
};

struct CarRig {
    CarSpec spec;
    std::vector<Camera> cameras;       // the true cameras
    std::vector<Camera> nominal;       // as designed, without mounting errors
    std::vector<Patch> cloth;
    std::vector<Board> boards;         // per camera, the fixed checker layout only
    // per camera, the fixed checker layout only: the rectangles beside the
    // car that the camera is meant to find
    std::vector<std::vector<Patch>> marks;
    std::vector<Wall> walls;           // the box layout's walls
    int ground = 140;                  // shade of the bare ground
};

// The sixteen block corners on a camera's wall of the box layout, block by
// block in rows (upper left, upper right, lower left, lower right), each
// top-left, top-right, bottom-left, bottom-right as the camera sees it.
std::vector<Vec3> BoxCorners(const CarRig& rig, int camera);

// Truth of the stripe layout in the pattern's point order: a camera's major
// grid and its minor marks.
std::vector<Vec3> StripeMajor(const CarRig& rig, int camera);
std::vector<Vec3> StripeMinor(const CarRig& rig, int camera);

CarRig BuildCar(const CarSpec& spec);
Scene CameraScene(const CarRig& rig, int camera);
// Ground corners of the cloth's squares a camera should find, in the
// pattern's point order (major points, then minor points); for the fixed
// checker layout the board's inner corners row by row; for the circled
// layout the major grid (9, or 12 with the side checker), then the minor
// marks, column by column.
std::vector<Vec3> ClothCorners(const CarRig& rig, int camera);

// The eight block corners a camera of a block layout should find, in
// the pattern's point order: the block on the left of its picture, then the
// one on the right, each far-left, far-right, near-left, near-right.
std::vector<Vec3> BlockCorners(const CarRig& rig, int camera);
// The blocks of a block layout: front left, front right, rear right, rear
// left, then (HexBlock, HexTurtle) the +z and -z side blocks. For the
// checker-with-blocks layout (whose BlockCorners are its minor points) the
// blocks 5 S square, S / 2 beyond the ends of the blank area and 5.5 S out
// from the centre line.
struct BlockRect {
    double x0, x1, z0, z1;
};
std::vector<BlockRect> BlockRects(const CarSpec& spec);

// Corners of the rectangles beside the car a camera should find, in the
// pattern's minor point order (fixed checker layout only).
std::vector<Vec3> MarkCorners(const CarRig& rig, int camera);

// The zig-zag layout's parts in the pattern's point order: part 0 the front
// block, 1 the side checker, 2 the chela, 3 the rear chela; side +1 or -1.
std::vector<Vec3> RobsterPart(const RobsterLayout& l, int part, int side);
// Dark squares and checker cells of the layout, drawn first over the ground.
std::vector<Patch> RobsterCells(const RobsterLayout& l, int white, int black);
// A camera's major corners and its minor corners (two parts, 26 points) in
// the pattern's order; empty for camera 2.
std::vector<Vec3> RobsterMajor(const RobsterLayout& l, int camera);
std::vector<Vec3> RobsterMinor(const RobsterLayout& l, int camera);
// The four-board layout: a camera's board corners and its rectangles'
// corners in the pattern's order, in the car's frame; the cells; the
// designed mounting; the rectangles' outer distance across a side camera.
std::vector<Vec3> QuadMajor(const QuadLayout& l, int camera);
std::vector<Vec3> QuadMinor(const QuadLayout& l, int camera);
std::vector<Patch> QuadCells(const QuadLayout& l, int white, int black);
void QuadMount(const CarSpec& spec, int camera, Vec3* position, Vec3* look);
double QuadSideWidth(const QuadLayout& l);
// The four-board layout's boards with solid blocks of 3 S by 3 S, 6.5 S to
// 9.5 S out and 0 to 3 S beyond the end boards' near rows, in place of its
// rectangles; the truth of the blocks' corners in the pattern's order.
std::vector<Vec3> SideBlockMinor(const QuadLayout& l, int camera);
std::vector<Patch> SideBlockCells(const QuadLayout& l, int white, int black);
double SideBlockWidth(const QuadLayout& l);
// Designed mounting of a camera of the zig-zag layout's car.
void RobsterMount(const CarSpec& spec, int camera, Vec3* position, Vec3* look);

std::string LensTableLua(const CarRig& rig);
std::string SensorTableLua(const CarRig& rig);
// The tree: nominal poses, nominal lens and centre as defaults, each
// camera's picture at its offset in a 2 x 3 frame of pictures.
std::string SettingsTreeLua(const CarRig& rig);
std::string TruthText(const CarRig& rig);

// Writes camN.pgm, calib_tree.lua, lenses.lua, sensors.lua and truth.txt.
bool WriteCar(const CarRig& rig, const Effects& effects, const std::string& dir);

} // namespace fisheye_gen
