/*
 * Finds the inner corners of a checkerboard in a camera picture and fits a camera to corners
 * picked by hand. Automatic detection evens out strongly non-square pixels before the search and
 * returns the corners row by row in coordinates of the given picture. The manual path expects its
 * four picks in the order that SortPickedQuad produces, adds corners of the squares next to them
 * and hands all pairs to AdjustPattern. Both paths take the grid size from GetCentralRow and
 * GetCentralCol, so a subclass changes the grid by overriding those two.
 */
#include "CheckerPattern.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// Whole stretch factors beyond this would make pictures of absurd size.
constexpr int kMaxStretch = 8;

}  // namespace

void CheckerPattern::ParseParams(float* params)
{
    // The test comes before the cast because converting NaN, infinity or a value outside the int
    // range is undefined. Such input gives a square size of 0.
    float v = params[0];
    mSquareSize = std::isfinite(v) && std::fabs(v) < 2.0e9f ? static_cast<int>(v) : 0;
}

int CheckerPattern::GetMajorPointCount(int camera) const
{
    return GetCentralRow(camera) * GetCentralCol(camera);
}

// Indices count row by row, so a grid of 4 rows and 6 columns gives 0, 5, 18 and 23.
void CheckerPattern::GetMainQuad(int camera, int* quad) const
{
    int c = GetCentralCol(camera), r = GetCentralRow(camera);
    quad[0] = 0;
    quad[1] = c - 1;
    quad[2] = (r - 1) * c;
    quad[3] = r * c - 1;
}

int CheckerPattern::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x,
                                       int y, int width, int height, Vector2f* out,
                                       bool /*fromPrevious*/) const
{
    if (!ValidCamera(camera) || view == nullptr || out == nullptr) return 0;
    const int C = GetCentralCol(camera), R = GetCentralRow(camera);
    if (C < 2 || R < 2 || R * C > PatternDetect::kCornerListPoints || R * C > kMaxPoints) return 0;
    const CameraInternal& in = mCameraInternals[camera];
    const int maxStep = width / (C - 1);
    const int W = in.width, H = in.height;
    // Ratio of horizontal to vertical pixel density. Between 0.8 and 1.2 the pixels count as
    // square and the picture is searched as it is.
    const float a = (static_cast<float>(W) / in.sensorWidth) / (static_cast<float>(H) / in.sensorHeight);
    std::vector<float> list(2 * PatternDetect::kCornerListPoints, 0.0f);
    int n = 0;
    if (static_cast<double>(a) >= 0.8 && static_cast<double>(a) <= 1.2) {
        n = PatternDetect::DetectChecker(view, stride, x, y, width, height, C, R, maxStep, 10, list.data());
    } else {
        // a sensor without a size has no pixel shape to correct
        if (!std::isfinite(a) || !(a > 0.0f)) return 0;
        // Only the sparser axis is stretched, by a whole factor that is rounded down: a = 0.5
        // gives fx = 2 and fy = 1, while a = 2.5 gives fx = 1 and fy = 2.
        int fx = a >= 1.0f ? 1 : static_cast<int>(1.0 / a);
        int fy = a > 1.0f ? static_cast<int>(a) : 1;
        if (fx < 1 || fy < 1 || fx > kMaxStretch || fy > kMaxStretch) return 0;
        int W2 = static_cast<int>(fx * W + 0.5), H2 = static_cast<int>(fy * H + 0.5);
        std::vector<unsigned char> scaled(static_cast<size_t>(W2) * H2);
        ImageProcess::ScaleImage(view, W, H, stride, scaled.data(), W2, H2, W2);
        int sx = static_cast<int>(fx * x + 0.5), sy = static_cast<int>(fy * y + 0.5);
        int sw = std::min(static_cast<int>(fx * width + 0.5), W2 - sx);
        int sh = std::min(static_cast<int>(fy * height + 0.5), H2 - sy);
        n = PatternDetect::DetectChecker(scaled.data(), W2, sx, sy, sw, sh, C, R, maxStep, 10, list.data());
        // The corners were found in the stretched picture, so each axis is divided by its own
        // factor to get back to pixels of view.
        for (int k = 0; k < n; ++k) {
            list[2 * k] /= static_cast<float>(fx);
            list[2 * k + 1] /= static_cast<float>(fy);
        }
    }
    if (n > R * C) n = R * C;
    for (int k = 0; k < n; ++k) out[k] = Vector2f(list[2 * k], list[2 * k + 1]);
    // A mirrored picture shows each row from its other end. Swapping the columns pairwise, 0 with
    // 5, 1 with 4 and 2 with 3 for six columns, restores the pattern's order.
    if (n > 0 && in.mirror != 0) {
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C / 2; ++c) std::swap(out[r * C + c], out[r * C + C - 1 - c]);
    }
    return n;
}

int CheckerPattern::AdjustManualMajor(const unsigned char* view, int stride, int camera,
                                      const Vector2f* picked, int /*count*/, bool columnMajor)
{
    if (!ValidCamera(camera) || picked == nullptr) return ADJUST_ERR_BAD_VALUE;
    const int C = GetCentralCol(camera), R = GetCentralRow(camera);
    // The world array holds kManualPoints entries and FillMajorPatternPos fills the whole grid, so
    // a larger grid would write past its end.
    if (C < 2 || R < 2 || R * C > kManualPoints) return ADJUST_ERR_BAD_VALUE;
    const CameraInternal& in = mCameraInternals[camera];
    int quad[4] = {};
    GetMainQuad(camera, quad);
    Vector3f world[kManualPoints] = {};
    FillMajorPatternPos(world, camera);

    Vector2f pixels[kManualPoints];
    Vector3f points[kManualPoints];
    int n = 0;
    // The picks go in first, so they hold entries 0 to 3 whatever the square search adds later.
    for (int k = 0; k < 4; ++k) {
        pixels[n] = picked[k];
        points[n++] = world[quad[k]];
    }

    if (view != nullptr) {
        const int W = in.width, H = in.height;
        float xmin = std::min(picked[0].x, picked[2].x), xmax = std::max(picked[1].x, picked[3].x);
        // Mean column spacing in pixels. The crop reaches one step beyond the picks on each side
        // but stays 10 pixels inside the picture: picks from x = 100 to 600 with six columns give
        // step 100, and left becomes 10 instead of 0.
        int step = (static_cast<int>(xmax) - static_cast<int>(xmin)) / (C - 1);
        int left = static_cast<int>(xmin) - step;
        if (left <= 10) left = 10;
        int right = std::min(static_cast<int>(xmax) + step, W - 10);
        int top = static_cast<int>(std::min(picked[0].y, picked[1].y)) - step;
        if (top <= 10) top = 10;
        int bottom = std::min(static_cast<int>(std::max(picked[2].y, picked[3].y)) + step, H - 10);
        int cw = right - left, ch = bottom - top;
        if (cw > 0 && ch > 0 && step > 0) {
            std::vector<unsigned char> crop(static_cast<size_t>(cw) * ch);
            const int ops[] = {5, 1, 2, 2, 1};
            ImageProcess::GenerateDetectImage(view, stride, crop.data(), cw, left, top, cw, ch, ops, 5);
            std::vector<float> list(2 * kSquareListPoints, 0.0f);
            for (int k = 0; k < 4; ++k) {
                list[2 * k] = picked[k].x - static_cast<float>(left);
                list[2 * k + 1] = picked[k].y - static_cast<float>(top);
            }
            int squares = PatternDetect::DetectQuads(crop.data(), cw, cw, ch, 0, cw / (C - 1), 10, list.data());
            // A square takes four points, so the list has room for 250 / 4 = 62 of them.
            squares = std::min(squares, kSquareListPoints / 4);
            for (int i = 0; i < 4 * squares; ++i) {
                list[2 * i] += static_cast<float>(left);
                list[2 * i + 1] += static_cast<float>(top);
            }
            // neighbours of each picked corner, by the square's own corners
            // top-left, top-right, bottom-right, bottom-left
            const int rowMajor[4][4] = {{-1, 1, C + 1, C},
                                        {C - 2, -1, 2 * C - 1, 2 * C - 2},
                                        {C * (R - 2), C * (R - 2) + 1, C * (R - 1) + 1, -1},
                                        {C * (R - 1) - 2, C * (R - 1) - 1, -1, C * R - 2}};
            const int colMajor[4][4] = {{-1, R, R + 1, 1},
                                        {R * (C - 2), -1, R * (C - 1) + 1, R * (C - 2) + 1},
                                        {R - 2, 2 * R - 2, 2 * R - 1, -1},
                                        {R * (C - 1) - 2, C * R - 2, -1, R * (C - 1) - 1}};
            // Picks run top-left, top-right, bottom-left, bottom-right but squares run clockwise,
            // so the last two change places.
            const int own[4] = {0, 1, 3, 2};
            const auto& T = columnMajor ? colMajor : rowMajor;
            for (int k = 0; k < 4; ++k) {
                for (int j = 0; j < squares; ++j) {
                    const float* sq = &list[static_cast<size_t>(8 * j)];
                    Vector2f m(sq[2 * own[k]], sq[2 * own[k] + 1]);
                    // The negated comparison also drops a square whose corner is NaN.
                    if (!((m - picked[k]).Length() < 5.0f)) continue;
                    for (int i = 0; i < 4; ++i) {
                        // the surplus past the correspondence list is left out
                        if (T[k][i] < 0 || n >= kManualPoints) continue;
                        pixels[n] = Vector2f(sq[2 * i], sq[2 * i + 1]);
                        points[n++] = world[T[k][i]];
                    }
                }
            }
        }
    }
    int mainQuad[4] = {0, 1, 2, 3};
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], pixels, points, n, mainQuad);
}

namespace {

// Records of two floats sorted on one of them (0: x, 1: y).
void SortPoints(Vector2f* p, int n, int key)
{
    // Room for eight points, the most that SortPickedQuads passes.
    float r[16];
    for (int k = 0; k < n; ++k) {
        r[2 * k] = p[k].x;
        r[2 * k + 1] = p[k].y;
    }
    PatternDetect::SortFloatArray(r, n, 2, key);
    for (int k = 0; k < n; ++k) p[k] = Vector2f(r[2 * k], r[2 * k + 1]);
}

}  // namespace

void CheckerPattern::SortPickedQuad(const Vector2f* in, Vector2f* out)
{
    // Working on a copy lets in and out be the same array. After the sort by y the first two
    // points are taken as the top side, so both must lie above the other two.
    Vector2f p[4] = {in[0], in[1], in[2], in[3]};
    SortPoints(p, 4, 1);
    if (p[1].x < p[0].x) std::swap(p[0], p[1]);
    if (p[3].x < p[2].x) std::swap(p[2], p[3]);
    for (int k = 0; k < 4; ++k) out[k] = p[k];
}

void CheckerPattern::SortPickedQuads(Vector2f* points)
{
    // The four smallest x values form the left quad, which holds only if the two quads do not
    // overlap in x.
    SortPoints(points, 8, 0);
    SortPickedQuad(points, points);
    SortPickedQuad(points + 4, points + 4);
}
