/*
 * Builds an artificial car with four cameras around a calibration cloth, renders what each camera
 * sees and keeps the exact corner positions as truth. MakeClothCar lays the corners on the ground
 * plane z = 0 and projects them forwards through each lens. RenderCamera goes the opposite way,
 * from a pixel through the inverted lens to the ground, and takes the shade found there. Both use
 * the ground coordinates and camera poses held in ClothCar, so picture and truth agree; the car
 * must therefore be made before anything is rendered or written.
 */
#include "ClothCar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace avm_cloth_gen {

namespace {

// The host's placeholder pixels of a board not found.
const float kBoardPlaceholder[8] = {560, 412, 720, 412, 560, 475, 720, 475};

// Pose and lens of one camera. The position uses the cloth's ground units, with +y towards the
// front camera and z as the height above the ground.
struct Mount {
    double position[3];
    double facing;  // degrees from +y towards +x
    double pitch;   // degrees below the horizon
    double roll;    // degrees about the optical axis
    Lens lens;
};

// Equidistant lenses for the front and rear cameras, stronger barrels for
// the side cameras; the side pair's focal lengths and first coefficients are
// two rows of the library's lens table. Each side camera sees its front and
// rear squares about as large as the other one does, above the detector's
// least areas for the small cloth too.
const Mount kMounts[4] = {
    {{3.0, 232.0, 72.0}, 1.5, 38.0, 0.8, {372.4, 358.9, 641.3, 357.8, {0, 0, 0, 0}}},
    {{-2.0, -243.0, 94.0}, 178.0, 43.0, -1.1, {381.7, 367.2, 637.9, 362.2, {0, 0, 0, 0}}},
    {{-96.0, 38.0, 104.0}, -90.0 + 2.5, 52.0, 1.4, {339.8301, 326.0061, 643.1, 356.4, {0.122854, -0.0285974, 0, 0}}},
    {{97.0, 45.0, 103.0}, 90.0 - 1.5, 50.0, -0.7, {329.7961, 320.0701, 636.6, 361.7, {0.0935288, -0.0193944, 0, 0}}},
};

// Fills r with the camera's right, down and optical axes as its three rows, in world coordinates.
// Multiplying by r therefore takes a world direction into the camera, and its transpose takes one
// back.
void mountRotation(const Mount& m, double* r) {
    const double d = M_PI / 180.0;
    const double fx = std::sin(m.facing * d), fy = std::cos(m.facing * d);
    const double cp = std::cos(m.pitch * d), sp = std::sin(m.pitch * d);
    double z[3] = {fx * cp, fy * cp, -sp};
    // right of the facing direction, level with the ground
    double x[3] = {fy, -fx, 0};
    // z cross x points down in the picture: a level camera facing +y gets (0, 0, -1), so v grows
    // downwards.
    double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    const double cr = std::cos(m.roll * d), sr = std::sin(m.roll * d);
    for (int i = 0; i < 3; i++) {
        const double xi = x[i], yi = y[i];
        r[i] = cr * xi + sr * yi;
        r[3 + i] = -sr * xi + cr * yi;
        r[6 + i] = z[i];
    }
}

// Ground corners of the cloth's four squares as each camera lists them:
// lateral sign, outer (else inner), lengthwise sign, far (else near).
const int kRectangle[4][8][4] = {
    {{-1, 1, 1, 1}, {-1, 0, 1, 1}, {-1, 1, 1, 0}, {-1, 0, 1, 0}, {1, 0, 1, 1}, {1, 1, 1, 1}, {1, 0, 1, 0}, {1, 1, 1, 0}},
    {{1, 1, -1, 1}, {1, 0, -1, 1}, {1, 1, -1, 0}, {1, 0, -1, 0}, {-1, 0, -1, 1}, {-1, 1, -1, 1}, {-1, 0, -1, 0}, {-1, 1, -1, 0}},
    {{-1, 1, -1, 1}, {-1, 1, -1, 0}, {-1, 0, -1, 1}, {-1, 0, -1, 0}, {-1, 1, 1, 0}, {-1, 1, 1, 1}, {-1, 0, 1, 0}, {-1, 0, 1, 1}},
    {{1, 1, 1, 1}, {1, 1, 1, 0}, {1, 0, 1, 1}, {1, 0, 1, 0}, {1, 1, -1, 0}, {1, 1, -1, 1}, {1, 0, -1, 0}, {1, 0, -1, 1}},
};

}  // namespace

// Projects a world point to a pixel: into camera coordinates, then from the angle off the optical
// axis through the lens polynomial. On false, u and v are not written.
bool ProjectGround(const ClothCamera& c, const double g[3], double* u, double* v) {
    const double d[3] = {g[0] - c.position[0], g[1] - c.position[1], g[2] - c.position[2]};
    double p[3];
    for (int i = 0; i < 3; i++) {
        p[i] = c.rotation[3 * i] * d[0] + c.rotation[3 * i + 1] * d[1] + c.rotation[3 * i + 2] * d[2];
    }
    // A point level with or behind the lens has no picture, and the division below needs a
    // positive depth.
    if (p[2] <= 0) {
        return false;
    }
    const double a = p[0] / p[2], b = p[1] / p[2];
    const double r = std::sqrt(a * a + b * b);
    const double t = std::atan(r), t2 = t * t;
    const Lens& l = c.lens;
    const double td = t * (1 + t2 * (l.k[0] + t2 * (l.k[1] + t2 * (l.k[2] + t2 * l.k[3]))));
    // Scales the pinhole position to the distorted radius. With zero coefficients and r = 1, s is
    // atan(1) = 0.785; on the axis the ratio would be 0 / 0, and its limit is 1.
    const double s = r > 1e-12 ? td / r : 1.0;
    *u = l.fx * s * a + l.cx;
    *v = l.fy * s * b + l.cy;
    return true;
}

// Corners are stored as x, y pairs in flat arrays of 96: 16 numbers per camera for its two
// squares, then from 64 on 8 per camera for its board. Corner 3 of camera 2 starts at 16 * 2 + 2 *
// 3 = 38, and board corner 2 of camera 1 at 64 + 8 + 4 = 76.
ClothCar MakeClothCar(int type, int32_t length, int32_t width, int32_t boardOffset, int32_t patternWidth) {
    ClothCar car{};
    const int32_t block[10] = {length, width, 57, 85, type, boardOffset, patternWidth, 0, 0, 0};
    for (int i = 0; i < 10; i++) {
        car.calibBlock[i] = block[i];
    }
    const double h = length / 2.0;
    const bool small = type == 1;
    // Squares have sides of 60 on the small cloth and 100 on the others. For length 523, h is
    // 261.5, so a large front square runs from y = 271.5 to 371.5.
    const double xo = small ? 190 : 210, xi = small ? 130 : 110;
    const double yf = small ? h + 90 : h + 110, yn = small ? h + 30 : h + 10;
    // Extra pattern width is shared between both sides: 500 moves each square outwards by 30,
    // while 440 or less moves nothing.
    const double w = (type >= 2 && patternWidth > 440) ? (patternWidth - 440) * 0.5 : 0;
    const bool boards = type == 1 || type == 3 || type == 4;
    const double cf = h + 90, cn = h + 30, s1 = h - boardOffset - 130, s2 = h - boardOffset - 30;
    const double sideW = (type == 3 || type == 4) ? w : 0;
    // Each row starts with the corner that is far left as its camera sees it, so the signs turn
    // with the viewing direction: left is -x for the front camera but +x for the rear one.
    const double board[4][4][2] = {
        {{-50, cf}, {50, cf}, {-50, cn}, {50, cn}},
        {{50, -cf}, {-50, -cf}, {50, -cn}, {-50, -cn}},
        {{-190 - sideW, s1}, {-190 - sideW, s2}, {-130 - sideW, s1}, {-130 - sideW, s2}},
        {{190 + sideW, s2}, {190 + sideW, s1}, {130 + sideW, s2}, {130 + sideW, s1}},
    };
    for (int c = 0; c < 4; c++) {
        ClothCamera& cam = car.cameras[c];
        const Mount& m = kMounts[c];
        cam.lens = m.lens;
        for (int i = 0; i < 3; i++) {
            cam.position[i] = m.position[i];
        }
        mountRotation(m, cam.rotation);
        bool inside = true;
        auto place = [&](int slot, double x, double y) {
            const double g[3] = {x, y, 0};
            double u = 0, v = 0;
            // The running flag comes last on purpose. Tested first, it would skip the projection
            // after one corner outside the picture, and the later corners would be stored as (0,
            // 0).
            inside = ProjectGround(cam, g, &u, &v) && u >= 0 && u <= 1279 && v >= 0 && v <= 719 && inside;
            car.points[slot] = (float)u;
            car.points[slot + 1] = (float)v;
            car.ground[slot] = x;
            car.ground[slot + 1] = y;
        };
        for (int k = 0; k < 8; k++) {
            const int* q = kRectangle[c][k];
            // For camera 0, corner 0 the row {-1, 1, 1, 1} gives x = -(210 + w) and y = yf: left,
            // outer, front, far.
            const double lateral = q[0] * ((q[1] ? xo : xi) + w);
            place(16 * c + 2 * k, lateral, q[2] * (q[3] ? yf : yn));
        }
        car.board[c] = boards && (type != 4 || c < 2);
        for (int k = 0; k < 4; k++) {
            if (car.board[c]) {
                place(64 + 8 * c + 2 * k, board[c][k][0], board[c][k][1]);
            } else {
                // Only the pixels get placeholders; the ground coordinates stay 0 and the missing
                // board does not affect inPicture.
                car.points[64 + 8 * c + 2 * k] = kBoardPlaceholder[2 * k];
                car.points[64 + 8 * c + 2 * k + 1] = kBoardPlaceholder[2 * k + 1];
            }
        }
        car.inPicture[c] = inside;
    }
    return car;
}

namespace {

constexpr unsigned char kDark = 30, kWhite = 220, kGround = 150;
// Width of the white border and side of a checker field, in ground units. A board's inner corners
// span 100 by 60, or 5 by 3 fields, and one more field on each side makes it 7 by 5.
constexpr double kMargin = 20, kSquare = 20;

struct Box {
    double x0, y0, x1, y1;
    bool contains(double x, double y, double grow = 0) const {
        return x >= x0 - grow && x <= x1 + grow && y >= y0 - grow && y <= y1 + grow;
    }
};

// Starts inside out, so the first point sets all four bounds; with a count of 0 the box contains
// nothing.
Box boxOf(const double* ground, int first, int count) {
    Box b{1e30, 1e30, -1e30, -1e30};
    for (int k = 0; k < count; k++) {
        const double x = ground[first + 2 * k], y = ground[first + 2 * k + 1];
        b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
    }
    return b;
}

struct ClothBoxes {
    Box squares[8];
    Box boards[4];  // the inner corners' box; empty without a board
    int boardCount = 0;
};

ClothBoxes clothBoxes(const ClothCar& car) {
    ClothBoxes b;
    for (int c = 0; c < 4; c++) {
        // Each square on the ground is seen by two cameras and so appears twice among the eight
        // boxes, with equal bounds.
        b.squares[2 * c] = boxOf(car.ground, 16 * c, 4);
        b.squares[2 * c + 1] = boxOf(car.ground, 16 * c + 8, 4);
        if (car.board[c]) {
            // Boards are packed without gaps, so an index here is not a camera number.
            b.boards[b.boardCount++] = boxOf(car.ground, 64 + 8 * c, 4);
        }
    }
    return b;
}

// Shade of a ground point: squares dark, boards checkered, both on white.
unsigned char shade(const ClothBoxes& boxes, double x, double y) {
    for (const Box& b : boxes.squares) {
        if (b.contains(x, y)) {
            return kDark;
        }
        if (b.contains(x, y, kMargin)) {
            return kWhite;
        }
    }
    for (int k = 0; k < boxes.boardCount; k++) {
        // the inner corners' box grown by one square is the board
        const Box& inner = boxes.boards[k];
        if (inner.contains(x, y, kSquare)) {
            // Floor matters in the ring outside the inner corners: 10 units left of x0 gives -1
            // and a white field next to dark field 0, where a plain cast would give 0 and merge
            // the two.
            const int i = (int)std::floor((x - inner.x0) / kSquare), j = (int)std::floor((y - inner.y0) / kSquare);
            return ((i + j) & 1) ? kWhite : kDark;
        }
        if (inner.contains(x, y, kSquare + kMargin)) {
            return kWhite;
        }
    }
    return kGround;
}

// Ray of a pixel through the lens, in camera coordinates; false past 90 deg.
bool pixelRay(const Lens& l, double u, double v, double ray[3]) {
    const double a = (u - l.cx) / l.fx, b = (v - l.cy) / l.fy;
    const double td = std::sqrt(a * a + b * b);
    double t = td;
    // The lens polynomial has no simple inverse, so Newton's method looks for the angle whose
    // distorted value is td. Without distortion the starting value is already the answer and the
    // first step is 0.
    for (int i = 0; i < 20; i++) {
        const double t2 = t * t;
        const double f = t * (1 + t2 * (l.k[0] + t2 * (l.k[1] + t2 * (l.k[2] + t2 * l.k[3])))) - td;
        const double df = 1 + t2 * (3 * l.k[0] + t2 * (5 * l.k[1] + t2 * (7 * l.k[2] + t2 * 9 * l.k[3])));
        const double step = f / df;
        t -= step;
        if (std::fabs(step) < 1e-12) {
            break;
        }
    }
    // past the lens's widest angle theta_d has no inverse: no ray
    const double t2 = t * t;
    const double back = t * (1 + t2 * (l.k[0] + t2 * (l.k[1] + t2 * (l.k[2] + t2 * l.k[3]))));
    const double slope = 1 + t2 * (3 * l.k[0] + t2 * (5 * l.k[1] + t2 * (7 * l.k[2] + t2 * 9 * l.k[3])));
    // The conditions are negated so that a NaN fails them too. The slope test drops roots beyond
    // the point where the polynomial turns back, and the limit below 90 degrees keeps the tangent
    // finite.
    if (!(t >= 0 && t < M_PI / 2 - 1e-3) || !(std::fabs(back - td) < 1e-9) || !(slope > 0)) {
        return false;
    }
    const double s = td > 1e-12 ? std::tan(t) / td : 1.0;
    ray[0] = a * s;
    ray[1] = b * s;
    ray[2] = 1;
    return true;
}

}  // namespace

// Writes 1280 * 720 bytes row by row into grey, which the caller provides; camera runs from 0 to
// 3.
void RenderCamera(const ClothCar& car, int camera, unsigned char* grey) {
    const ClothCamera& c = car.cameras[camera];
    const ClothBoxes boxes = clothBoxes(car);
    for (int v = 0; v < 720; v++) {
        for (int u = 0; u < 1280; u++) {
            int sum = 0;
            for (int s = 0; s < 4; s++) {
                double ray[3];
                unsigned char g = kGround;
                // Four samples a quarter pixel off the centre, at 9.75 and 10.25 for u = 10,
                // smooth the edges. A sample without a ray counts as plain ground.
                if (pixelRay(c.lens, u - 0.25 + 0.5 * (s & 1), v - 0.25 + 0.5 * (s >> 1), ray)) {
                    double w[3];
                    for (int i = 0; i < 3; i++) {
                        // Reads the rotation by columns, which is its transpose, to turn the ray
                        // from camera to world coordinates.
                        w[i] = c.rotation[i] * ray[0] + c.rotation[3 + i] * ray[1] + c.rotation[6 + i] * ray[2];
                    }
                    // Only a ray that points downwards meets the ground; a level one would divide
                    // by almost 0. From height 72 with slope -0.5, d is 144.
                    if (w[2] < -1e-9) {
                        const double d = -c.position[2] / w[2];
                        g = shade(boxes, c.position[0] + d * w[0], c.position[1] + d * w[1]);
                    }
                }
                sum += g;
            }
            // Adding 2 rounds to nearest: a sum of 430 gives 108.
            grey[v * 1280 + u] = (unsigned char)((sum + 2) / 4);
        }
    }
}

bool WritePgm(const std::string& path, const unsigned char* grey, int width, int height) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "P5\n%d %d\n255\n", width, height);
    const bool ok = std::fwrite(grey, 1, (size_t)width * height, f) == (size_t)width * height;
    // Closing comes first so that it happens after a short write too, and it flushes buffered
    // bytes, whose failure must count.
    return std::fclose(f) == 0 && ok;
}

bool WritePoints(const std::string& path, const ClothCar& car) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    for (int i = 0; i < 96; i++) {
        // Nine significant digits restore a float exactly. Sixteen numbers a line put one camera's
        // squares on each of the first four lines and two cameras' boards on each of the last two.
        std::fprintf(f, "%.9g%c", car.points[i], i % 16 == 15 ? '\n' : ' ');
    }
    return std::fclose(f) == 0;
}

bool WriteTruth(const std::string& path, const ClothCar& car) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "calibBlock");
    for (int32_t v : car.calibBlock) {
        std::fprintf(f, " %d", v);
    }
    std::fprintf(f, "\n");
    for (int c = 0; c < 4; c++) {
        const ClothCamera& cam = car.cameras[c];
        std::fprintf(f, "camera %d fx %.6f fy %.6f cx %.6f cy %.6f k %.9g %.9g %.9g %.9g\n", c, cam.lens.fx,
                     cam.lens.fy, cam.lens.cx, cam.lens.cy, cam.lens.k[0], cam.lens.k[1], cam.lens.k[2],
                     cam.lens.k[3]);
        std::fprintf(f, "camera %d position %.6f %.6f %.6f rotation", c, cam.position[0], cam.position[1],
                     cam.position[2]);
        for (double r : cam.rotation) {
            std::fprintf(f, " %.9f", r);
        }
        std::fprintf(f, "\n");
        for (int k = 0; k < 12; k++) {
            // Points 0 to 7 are the squares' corners and 8 to 11 the board's. A camera without a
            // board still gets its four lines, with ground 0 0 and the placeholder pixels.
            const int slot = k < 8 ? 16 * c + 2 * k : 64 + 8 * c + 2 * (k - 8);
            std::fprintf(f, "camera %d point %d ground %.3f %.3f pixel %.6f %.6f\n", c, k, car.ground[slot],
                         car.ground[slot + 1], car.points[slot], car.points[slot + 1]);
        }
    }
    return std::fclose(f) == 0;
}

}  // namespace avm_cloth_gen
