/*
 * Renders synthetic greyscale pictures of flat targets seen through a fisheye lens and computes
 * where the board corners truly fall in them. Render turns each sample point into a ray with
 * Unproject and asks Shade what the ray meets, then applies blur, brightness gradient and noise.
 * Project runs the same lens polynomial forwards, so the corners from TrueCorners line up with the
 * rendered boards. Both directions depend on MakeFrame, Distort and MaxAngle, and a change to one
 * direction alone would put truth and picture out of step. Pictures are stored as binary PGM and
 * corners as text.
 */
#include "FisheyeGen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fisheye_gen {
namespace {

// Camera frame: image x along right, image y along down, optical axis forward.
struct Frame {
    Vec3 right, down, forward;
};

// Removes from c.up its part along the view direction, so up need not be perpendicular to it, but
// it must not be parallel, since nothing would remain to normalise.
Frame MakeFrame(const Camera& c)
{
    Frame f;
    f.forward = Unit(Sub(c.lookAt, c.position));
    Vec3 up = Sub(c.up, Mul(f.forward, Dot(c.up, f.forward)));
    f.down = Unit(Mul(up, -1.0));
    f.right = Unit(Cross(f.down, f.forward));
    return f;
}

// Maps the angle from the optical axis, in radians, to image radius in focal lengths, as an odd
// polynomial in Horner form. With k = -0.12, 0.004, -0.0008, 0.00005 an angle of 1 gives 0.88325,
// which is about 335.6 px at a focal length of 380.
double Distort(const Camera& c, double t)
{
    double t2 = t * t;
    return t * (1.0 + t2 * (c.k[0] + t2 * (c.k[1] + t2 * (c.k[2] + t2 * c.k[3]))));
}

// Derivative of Distort, used as the Newton slope and to find where the radius stops growing.
double DistortSlope(const Camera& c, double t)
{
    double t2 = t * t;
    return 1.0 + t2 * (3.0 * c.k[0] + t2 * (5.0 * c.k[1] + t2 * (7.0 * c.k[2] + t2 * 9.0 * c.k[3])));
}

// Largest angle up to which the lens polynomial still grows.
double MaxAngle(const Camera& c)
{
    // Walks outwards in steps of 0.001 radian. Up to the returned angle each radius belongs to one
    // angle, which makes the inversion in Unproject unique.
    double t = 0.0;
    while (t < 3.1 && DistortSlope(c, t + 0.001) > 0.0) {
        t += 0.001;
    }
    return t;
}

bool Unproject(const Camera& c, const Frame& f, double maxAngle, double u, double v, Vec3* dir)
{
    double dx = u - c.cx, dy = v - c.cy;
    double r = std::sqrt(dx * dx + dy * dy);
    double td = r / c.focal;
    // Beyond the largest radius the lens can produce there is no ray, and dir stays unset.
    if (td > Distort(c, maxAngle)) {
        return false;
    }
    // Newton's method starts from the undistorted angle. The clamp keeps each step inside the
    // range where the slope is positive, so the division stays valid.
    double t = std::min(td, maxAngle);
    for (int i = 0; i < 30; ++i) {
        double step = (Distort(c, t) - td) / DistortSlope(c, t);
        t = std::clamp(t - step, 0.0, maxAngle);
        if (std::fabs(step) < 1e-12) {
            break;
        }
    }
    double s = std::sin(t), cs = std::cos(t);
    // At the exact centre the direction in the picture is undefined; zeros serve because sin(t) is
    // zero there too.
    double ex = r > 0.0 ? dx / r : 0.0, ey = r > 0.0 ? dy / r : 0.0;
    *dir = Add(Add(Mul(f.right, s * ex), Mul(f.down, s * ey)), Mul(f.forward, cs));
    return true;
}

// Works in units of squares with the first inner corner at (0, 0). The cells reach one square
// beyond the inner corners, so 6 columns of corners give 7 cells, from u = -1 to 6, and the white
// margin lies outside that.
int BoardShade(const Scene& scene, const Board& b, Vec3 p, bool* hit)
{
    Vec3 rel = Sub(p, b.origin);
    double u = Dot(rel, b.axisU) / b.square;
    double v = Dot(rel, b.axisV) / b.square;
    double lo = -1.0 - b.margin;
    if (u < lo || v < lo || u > b.columns + b.margin || v > b.rows + b.margin) {
        *hit = false;
        return 0;
    }
    *hit = true;
    if (u < -1.0 || v < -1.0 || u > b.columns || v > b.rows) {
        return scene.white;
    }
    int i = static_cast<int>(std::floor(u)), j = static_cast<int>(std::floor(v));
    for (const auto& m : b.missing) {
        if (m.first == i && m.second == j) {
            return scene.white;
        }
    }
    // Compares with zero because the remainder is -1 for a negative odd sum, as in cell (-1, 0).
    if ((i + j) % 2 != 0) {
        return scene.white;
    }
    for (const auto& m : b.faded) {
        if (m.first == i && m.second == j) {
            return scene.faded;
        }
    }
    return scene.black;
}

double Shade(const Scene& scene, const Frame& f, double maxAngle, double u, double v)
{
    const Camera& c = scene.camera;
    Vec3 dir;
    if (!Unproject(c, f, maxAngle, u, v, &dir)) {
        return 0.0;
    }
    // A scene with walls ignores patches, blocks and boards; rays that miss the walls get ground
    // or sky by their slope.
    if (!scene.walls.empty()) {
        double best = 1e300;
        int shade = dir.y < 0.0 ? scene.ground : scene.sky;
        for (const Wall& w : scene.walls) {
            Vec3 n = Cross(w.axisU, {0.0, 1.0, 0.0});
            double along = Dot(dir, n);
            if (std::fabs(along) < 1e-12) {
                continue;
            }
            // The sign of n does not matter, as it cancels between numerator and denominator.
            double t = Dot(Sub(w.origin, c.position), n) / along;
            // Skips walls behind the camera and those farther than the nearest hit so far.
            if (!(t > 0.0) || t >= best) {
                continue;
            }
            Vec3 p = Add(c.position, Mul(dir, t));
            double u = Dot(Sub(p, w.origin), w.axisU), v = w.origin.y - p.y;
            if (u < 0.0 || v < 0.0 || u > w.width || v > w.height) {
                continue;
            }
            best = t;
            shade = w.shade;
            for (const auto& d : w.dark) {
                if (u >= d[0] && v >= d[1] && u < d[2] && v < d[3]) {
                    shade = scene.black;
                }
            }
        }
        return shade;
    }
    // Rays level with or above the horizon never reach the ground plane y = 0; this also protects
    // the division below.
    if (!(dir.y < -1e-9) || !(c.position.y > 0.0)) {
        return scene.sky;
    }
    Vec3 p = Add(c.position, Mul(dir, -c.position.y / dir.y));
    // The first match wins, so patches cover blocks, blocks cover boards, and earlier entries
    // cover later ones.
    for (const Patch& q : scene.patches) {
        if (p.x >= q.x0 && p.x < q.x1 && p.z >= q.z0 && p.z < q.z1) {
            return q.shade;
        }
    }
    for (const Block& k : scene.blocks) {
        Vec3 rel = Sub(p, k.origin);
        double a = Dot(rel, k.axisU), b = Dot(rel, k.axisV);
        if (a >= 0.0 && b >= 0.0 && a <= k.sizeU && b <= k.sizeV) {
            return scene.black;
        }
    }
    for (const Board& b : scene.boards) {
        bool hit = false;
        int shade = BoardShade(scene, b, p, &hit);
        if (hit) {
            return shade;
        }
    }
    return scene.ground;
}

// Separable Gaussian, rows first and then columns. Sigma must be positive; 0.7 gives radius 3 and
// seven weights.
void Blur(std::vector<double>& img, int w, int h, double sigma)
{
    int radius = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<double> k(2 * radius + 1);
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
        k[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
        sum += k[i + radius];
    }
    for (double& v : k) {
        // Weights summing to one leave flat areas at their shade.
        v /= sum;
    }
    std::vector<double> tmp(img.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s = 0.0;
            for (int i = -radius; i <= radius; ++i) {
                s += k[i + radius] * img[y * w + std::clamp(x + i, 0, w - 1)];
            }
            tmp[y * w + x] = s;
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s = 0.0;
            for (int i = -radius; i <= radius; ++i) {
                s += k[i + radius] * tmp[std::clamp(y + i, 0, h - 1) * w + x];
            }
            img[y * w + x] = s;
        }
    }
}

// Small self-contained generator so pictures are identical on every machine.
struct Random {
    uint64_t state;
    // The added 1 gives seed 0 a nonzero state; xorshift could never leave zero.
    explicit Random(uint32_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    double Uniform()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Takes the top 53 bits; the added half keeps the result above zero, so the logarithm in
        // Gauss stays finite.
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    }
    // Box-Muller transform, using two draws for each value.
    double Gauss()
    {
        double a = Uniform(), b = Uniform();
        return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
    }
};

} // namespace

Vec3 BoardCorner(const Board& board, int row, int column)
{
    return Add(board.origin, Add(Mul(board.axisU, column * board.square), Mul(board.axisV, row * board.square)));
}

// Returns true for points outside the picture's borders too; it fails only beyond the lens's
// range, leaving x and y untouched.
bool Project(const Camera& c, const Vec3& world, double* x, double* y)
{
    Frame f = MakeFrame(c);
    Vec3 d = Sub(world, c.position);
    double cx = Dot(d, f.right), cy = Dot(d, f.down), cz = Dot(d, f.forward);
    double rho = std::sqrt(cx * cx + cy * cy);
    // atan2 also handles points more than 90 degrees off the axis, where cz is negative.
    double theta = std::atan2(rho, cz);
    if (theta > MaxAngle(c)) {
        return false;
    }
    double r = c.focal * Distort(c, theta);
    *x = c.cx + (rho > 0.0 ? r * cx / rho : 0.0);
    *y = c.cy + (rho > 0.0 ? r * cy / rho : 0.0);
    return true;
}

Image Render(const Scene& scene, const Effects& fx)
{
    const Camera& c = scene.camera;
    Image out;
    out.width = c.width;
    out.height = c.height;
    Frame f = MakeFrame(c);
    double maxAngle = MaxAngle(c);
    int ss = std::max(1, fx.supersample);
    std::vector<double> img(static_cast<size_t>(c.width) * c.height);
    // Each worker takes every step-th row and writes only those, so no lock is needed.
    auto renderRows = [&](int first, int step) {
        for (int y = first; y < c.height; y += step) {
            for (int x = 0; x < c.width; ++x) {
                double sum = 0.0;
                for (int j = 0; j < ss; ++j) {
                    for (int i = 0; i < ss; ++i) {
                        // Pixel centres lie at whole coordinates; with ss = 2 the samples fall at
                        // x - 0.25 and x + 0.25.
                        sum += Shade(scene, f, maxAngle, x - 0.5 + (i + 0.5) / ss,
                                     y - 0.5 + (j + 0.5) / ss);
                    }
                }
                img[static_cast<size_t>(y) * c.width + x] = sum / (ss * ss);
            }
        }
    };
    // rows are independent; the noise below stays sequential and seeded
    int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::vector<std::thread> pool;
    for (int w = 1; w < workers; ++w) {
        pool.emplace_back(renderRows, w, workers);
    }
    renderRows(0, workers);
    for (std::thread& t : pool) {
        t.join();
    }
    if (fx.blurSigma > 0.0) {
        Blur(img, c.width, c.height, fx.blurSigma);
    }
    Random rnd(fx.seed);
    out.pixels.resize(img.size());
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            double v = img[static_cast<size_t>(y) * c.width + x];
            // Darkens linearly to the right: a gradient of 0.2 leaves 0.8 of the brightness in the
            // last column. Noise is added afterwards and so is not scaled.
            v *= 1.0 - fx.gradient * x / std::max(1, c.width - 1);
            if (fx.noiseSigma > 0.0) {
                v += fx.noiseSigma * rnd.Gauss();
            }
            out.pixels[static_cast<size_t>(y) * c.width + x] =
                static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
    }
    return out;
}

// Lists corners by board, row and column, keeping those out of view with visible false, so
// positions in the list stay predictable.
std::vector<CornerTruth> TrueCorners(const Scene& scene)
{
    std::vector<CornerTruth> out;
    for (size_t b = 0; b < scene.boards.size(); ++b) {
        const Board& board = scene.boards[b];
        for (int r = 0; r < board.rows; ++r) {
            for (int col = 0; col < board.columns; ++col) {
                CornerTruth t;
                t.board = static_cast<int>(b);
                t.row = r;
                t.column = col;
                t.visible = Project(scene.camera, BoardCorner(board, r, col), &t.x, &t.y) &&
                            t.x >= 0.0 && t.y >= 0.0 && t.x <= scene.camera.width - 1 &&
                            t.y <= scene.camera.height - 1;
                out.push_back(t);
            }
        }
    }
    return out;
}

bool WritePgm(const std::string& path, const Image& image)
{
    std::ofstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    f << "P5\n" << image.width << " " << image.height << "\n255\n";
    f.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
    return static_cast<bool>(f);
}

bool ReadPgm(const std::string& path, Image* image)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    // a damaged header must not size a huge buffer
    if (!(f >> magic >> w >> h >> maxv) || magic != "P5" || w <= 0 || h <= 0 || w > 16384 ||
        h > 16384 || maxv != 255) {
        return false;
    }
    // Consumes the single whitespace byte after the header; otherwise the pixels would shift by
    // one.
    f.get();
    image->width = w;
    image->height = h;
    image->pixels.resize(static_cast<size_t>(w) * h);
    f.read(reinterpret_cast<char*>(image->pixels.data()), static_cast<std::streamsize>(image->pixels.size()));
    return static_cast<bool>(f);
}

bool WriteCorners(const std::string& path, const std::vector<CornerTruth>& corners)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "# board row column x y visible\n");
    for (const CornerTruth& c : corners) {
        std::fprintf(f, "%d %d %d %.4f %.4f %d\n", c.board, c.row, c.column, c.x, c.y, c.visible ? 1 : 0);
    }
    // Closing flushes buffered text, so a late write failure shows up here.
    return std::fclose(f) == 0;
}

} // namespace fisheye_gen
