#pragma once

// Synthetic fisheye pictures of checkerboards and dark blocks lying on the
// ground plane y = 0, with the true pixel of every board corner. Written on
// its own, from the equidistant polynomial lens model
//   theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8),
//   r = focal * theta_d,
// with pixel centres at integer coordinates.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fisheye_gen {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline Vec3 Add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 Sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 Mul(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 Cross(Vec3 a, Vec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 Unit(Vec3 a)
{
    double l = std::sqrt(Dot(a, a));
    return l > 0.0 ? Mul(a, 1.0 / l) : a;
}

struct Camera {
    int width = 1280;
    int height = 720;
    double cx = 640.0;
    double cy = 360.0;
    double focal = 380.0;             // pixels per radian
    double k[4] = {0.0, 0.0, 0.0, 0.0};
    Vec3 position{0.0, 1.0, 0.0};
    Vec3 lookAt{1.0, 0.0, 0.0};
    Vec3 up{0.0, 1.0, 0.0};
};

// A chessboard of columns x rows inner corners; the first inner corner lies
// at origin, columns run along axisU, rows along axisV (both on the ground).
struct Board {
    int columns = 7;
    int rows = 5;
    double square = 0.1;
    Vec3 origin;
    Vec3 axisU{0.0, 0.0, 1.0};
    Vec3 axisV{-1.0, 0.0, 0.0};
    int margin = 1;                               // white border, in squares
    std::vector<std::pair<int, int>> missing;     // (column, row) squares drawn white
    std::vector<std::pair<int, int>> faded;       // (column, row) dark squares drawn Scene::faded
};

struct Block {
    Vec3 origin;
    Vec3 axisU{0.0, 0.0, 1.0};
    Vec3 axisV{-1.0, 0.0, 0.0};
    double sizeU = 0.1;
    double sizeV = 0.1;
};

// A ground rectangle of one shade (cells of a cloth).
struct Patch {
    double x0 = 0.0, z0 = 0.0, x1 = 0.0, z1 = 0.0;
    int shade = 0;
};

// A vertical rectangle: its upper corner origin, running along the
// horizontal unit axisU for width and down for height, with dark
// rectangles (u0, v0, u1, v1) in those coordinates.
struct Wall {
    Vec3 origin;
    Vec3 axisU{1.0, 0.0, 0.0};
    double width = 0.0;
    double height = 0.0;
    int shade = 225;
    std::vector<std::vector<double>> dark;
};

struct Scene {
    Camera camera;
    std::vector<Wall> walls;      // seen before the ground where a ray meets both
    std::vector<Board> boards;
    std::vector<Block> blocks;
    std::vector<Patch> patches;   // drawn over boards and blocks
    int ground = 140;
    int sky = 90;
    int white = 225;
    int black = 25;
    int faded = 170;
};

struct Effects {
    int supersample = 3;      // samples per pixel along each axis
    double blurSigma = 0.0;   // Gaussian blur, pixels
    double noiseSigma = 0.0;  // additive Gaussian noise, grey levels
    double gradient = 0.0;    // brightness falls by this fraction from left to right
    uint32_t seed = 1;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

struct CornerTruth {
    int board = 0;
    int row = 0;
    int column = 0;
    double x = 0.0;
    double y = 0.0;
    bool visible = false;
};

Vec3 BoardCorner(const Board& board, int row, int column);
// Pixel of a world point; false behind the camera or past the lens.
bool Project(const Camera& camera, const Vec3& world, double* x, double* y);
Image Render(const Scene& scene, const Effects& effects);
// Every inner corner of every board, row-major per board.
std::vector<CornerTruth> TrueCorners(const Scene& scene);

bool WritePgm(const std::string& path, const Image& image);
bool ReadPgm(const std::string& path, Image* image);
bool WriteCorners(const std::string& path, const std::vector<CornerTruth>& corners);

} // namespace fisheye_gen
