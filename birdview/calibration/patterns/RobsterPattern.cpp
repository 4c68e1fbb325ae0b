/*
 * Calibrates cameras from corners on the ground whose places follow from six size parameters. A
 * camera's major corners are found straight in its view and give a first pose; with that pose a
 * top view of the ground is drawn, the minor corners are found in it, mapped back to camera pixels
 * and fitted again. So the minor calls need a usable stored pose, and one that does not change
 * between drawing and mapping back. Manual picking runs the same two phases step by step. World
 * lists, sorting and index tables share one point order and must change together.
 */
#include "RobsterPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AdjustUtilities.h"
#include "CornerRefine.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

constexpr int kPart = RobsterPattern::kPartPoints;

// x, y, width and height of the major search region as shares of the view, one row for each
// camera.
const float kRegions[6][4] = {
    {0.08f, 0.25f, 0.84f, 0.65f}, {0.25f, 0.25f, 0.5f, 0.65f}, {0.08f, 0.25f, 0.84f, 0.65f},
    {0.25f, 0.25f, 0.5f, 0.65f},  {0.2f, 0.3f, 0.6f, 0.65f},   {0.2f, 0.3f, 0.6f, 0.65f},
};
// 26 is two 13-point blocks, 12 the 3 by 4 checker, 13 one block; camera 2 has no pattern. Each
// count must equal what FillMajorPatternPos writes for that camera.
const int kMajorCounts[6] = {26, 12, 0, 12, 13, 13};
// Indexes into the major points in the order GetCameraExternalByRect expects: first and last are
// diagonal.
const int kMainQuads[6][4] = {{1, 13, 11, 24}, {0, 2, 10, 11}, {1, 13, 11, 24},
                              {0, 2, 10, 11},  {4, 10, 2, 8},  {8, 2, 10, 4}};
// The side checker's outer corners. Its main quad is no rectangle: the
// pose solved from it starts some 95 degrees off, and the fit from there
// can settle in a false minimum or below the ground.
const int kCheckerRect[4] = {0, 2, 9, 11};
const int kMinorQuads[6][4] = {{1, 13, 11, 24}, {10, 19, 8, 24}, {6, 21, 12, 23},
                               {6, 21, 12, 23}, {13, 25, 1, 11}, {11, 1, 25, 13}};
// Corners asked of the user, by camera and phase. Rows of four leave the rest at 0, so the count
// from GetManualIndex must go along with them.
const int kManualIndexes[6][2][8] = {
    {{2, 4, 8, 10, 15, 17, 21, 23}, {2, 4, 8, 10, 15, 17, 21, 23}},
    {{0, 2, 9, 11}, {4, 10, 2, 8, 15, 17, 21, 23}},
    {{2, 4, 8, 10}, {2, 4, 8, 10}},
    {{0, 2, 9, 11}, {2, 4, 8, 10, 15, 17, 21, 23}},
    {{4, 10, 2, 8}, {2, 4, 8, 10, 15, 17, 21, 23}},
    {{4, 10, 2, 8}, {2, 4, 8, 10, 15, 17, 21, 23}},
};
// Points of the parts as row lengths of the 13-point chains.
const int kRows[5] = {2, 3, 3, 3, 2};
// A chain's corners found in a band: far fewer quads than this.
constexpr int kWorkPoints = 255;
// Half width of the refinement window in the minor image: a quarter of
// its 50-pixel squares.
constexpr int kMinorRefineHalf = 12;
// Largest minor image (pixels) the class renders.
constexpr long kMaxMinorPixels = 4L << 20;

bool Known(int camera)
{
    return camera >= 0 && camera < RobsterPattern::kCameras;
}

Vector2f Mid(const Vector2f& a, const Vector2f& b)
{
    return (a + b) * 0.5f;
}

// 13 points sorted by one coordinate, then each row of 2, 3, 3, 3, 2 by the
// other: rowsByX sorts the points by y and the rows by x ascending;
// otherwise the points by x (ascending, or descending with xDescending) and
// the rows by y (descending, or ascending with xDescending).
void SortBlock(Vector2f* p, bool rowsByX, bool xDescending)
{
    // The sorters take plain floats with a record length and a key position, so Vector2f must stay
    // two packed floats, x then y.
    float* f = reinterpret_cast<float*>(p);
    if (rowsByX) {
        PatternDetect::SortFloatArray(f, kPart, 2, 1);
    } else if (xDescending) {
        PatternDetect::SortFloatArrayRev(f, kPart, 2, 0);
    } else {
        PatternDetect::SortFloatArray(f, kPart, 2, 0);
    }
    int at = 0;
    // Rows are cut by count, so the first key must keep neighbouring rows apart; points of two
    // rows that overlap in it would change places.
    for (int r : kRows) {
        float* row = f + 2 * at;
        if (rowsByX) {
            PatternDetect::SortFloatArray(row, r, 2, 0);
        } else if (xDescending) {
            PatternDetect::SortFloatArray(row, r, 2, 1);
        } else {
            PatternDetect::SortFloatArrayRev(row, r, 2, 1);
        }
        at += r;
    }
}

// Four picks into upper-left, upper-right, lower-left, lower-right: by y,
// then each pair by x.
void SortQuad(Vector2f* p)
{
    float* f = reinterpret_cast<float*>(p);
    PatternDetect::SortFloatArray(f, 4, 2, 1);
    PatternDetect::SortFloatArray(f, 2, 2, 0);
    PatternDetect::SortFloatArray(f + 4, 2, 2, 0);
}

bool Finite(const Vector2f& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// Sub-pixel refinement of a corner at least 5 pixels inside the box
// [x0, x1) x [y0, y1) of the picture, reads kept in the box; others keep
// their place. The half-scale quad finder puts corners up to 4 pixels off,
// so the fit may land that far from its estimate.
void Refine(const unsigned char* image, int stride, int x0, int y0, int x1, int y1, Vector2f& p,
            int half = kRefineHalf)
{
    // Converting a float beyond the int range is undefined, so wild values leave before the
    // rounding below.
    if (!Finite(p) || std::fabs(p.x) > 1e6f || std::fabs(p.y) > 1e6f) {
        return;
    }
    const int cx = static_cast<int>(std::floor(p.x + 0.5f)), cy = static_cast<int>(std::floor(p.y + 0.5f));
    // For a box from 0 to 100 the rounded place must lie in 5 to 93.
    if (cx - 5 < x0 || cy - 5 < y0 || cx + 6 >= x1 || cy + 6 >= y1) {
        return;
    }
    // RefineCorner gets the box as if it were the whole picture, which keeps its reads inside; the
    // box's offset is taken off before and put back after.
    const unsigned char* box = image + static_cast<std::ptrdiff_t>(y0) * stride + x0;
    float rx = 0.0f, ry = 0.0f;
    RefineCorner(box, stride, x1 - x0, y1 - y0, p.x - static_cast<float>(x0), p.y - static_cast<float>(y0), &rx,
                 &ry, kMaxRefineReach, half);
    p = Vector2f(rx + static_cast<float>(x0), ry + static_cast<float>(y0));
}

} // namespace

// One shared object, built at the first call; parameters and poses set through it are seen by all
// callers.
RobsterPattern* RobsterPattern::GetInstance()
{
    static RobsterPattern instance;
    return &instance;
}

// Quads that touch report their common corner twice; points closer than half the mean quad width
// and height become one. A chain of four squares thus goes from 16 corners to 13. The array is
// reordered by quad, and what lies past the returned count is left over.
int MergeNearPoints(Vector2f* points, int count)
{
    // without a whole quad there is no size to merge by
    if (points == nullptr || count < 4) {
        return count < 0 ? 0 : count;
    }
    const int quads = count / 4;
    // Whole quads of 8 floats are sorted by the y of their first corner, which keeps each quad's
    // four corners together for the size sums.
    PatternDetect::SortFloatArray(reinterpret_cast<float*>(points), quads, 8, 1);
    float height = 0.0f, width = 0.0f;
    for (int q = 0; q < quads; ++q) {
        const Vector2f* c = points + 4 * q;
        height += std::fabs(((c[0].y - c[2].y) + (c[1].y - c[3].y)) * 0.5f);
        width += std::fabs(((c[0].x - c[1].x) + (c[2].x - c[3].x)) * 0.5f);
    }
    height /= static_cast<float>(quads);
    width /= static_cast<float>(quads);
    int i = 0;
    while (i < count) {
        int j = 0;
        for (; j < i; ++j) {
            if (std::fabs(points[i].x - points[j].x) < width / 2.0f &&
                std::fabs(points[i].y - points[j].y) < height / 2.0f) {
                break;
            }
        }
        if (j < i) {
            // The new place is halfway between the two, so with three points the last weighs as
            // much as the first two together.
            points[j] = Mid(points[i], points[j]);
            // The gap closes and i stays, because the next point has moved to its place.
            std::memmove(points + i, points + i + 1, sizeof(Vector2f) * static_cast<size_t>(count - i - 1));
            --count;
        } else {
            ++i;
        }
    }
    return count;
}

// p[12] lies 6 blocks and the three gaps ahead of the origin, so less the margin it is the
// distance GetFrontPosition gives; the rectangle spans it twice.
Vector3f RobsterPattern::GetBlankRectSize()
{
    Vector3f p[2 * kPart] = {};
    FillMajorPatternPos(p, 0);
    const int front = static_cast<int>(p[12].x - static_cast<float>(mFrontMargin));
    return Vector3f(static_cast<float>(2 * front), 0.0f, static_cast<float>(mBlankWidth));
}

float RobsterPattern::GetFrontPosition()
{
    return static_cast<float>(mFrontGap + mCheckerGap + 6 * mBlockSize + mChelaGap - mFrontMargin);
}

// Expects six floats in this order. Positions are computed anew at each use, so new sizes take
// effect at once, but poses already fitted stay as they are.
void RobsterPattern::ParseParams(float* params)
{
    if (params == nullptr) {
        return;
    }
    mBlockSize = PatternInt(params[0]);
    mFrontMargin = PatternInt(params[1]);
    mBlankWidth = PatternInt(params[2]);
    mFrontGap = PatternInt(params[3]);
    mCheckerGap = PatternInt(params[4]);
    mChelaGap = PatternInt(params[5]);
}

void RobsterPattern::GetMajorDetectRegion(int camera, float* region) const
{
    if (region == nullptr) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        region[i] = Known(camera) ? kRegions[camera][i] : 0.0f;
    }
}

int RobsterPattern::GetMajorPointCount(int camera) const
{
    return Known(camera) ? kMajorCounts[camera] : 0;
}

int RobsterPattern::GetMinorPointCount(int) const
{
    return kMinorPoints;
}

// World places of one block, on the side of positive or negative z. Part 1 has 12 points, the
// others 13; side 0 or an unknown part writes nothing. Each list is in the order in which the
// detectors and SortPatternPixel leave the pixels, because point i of both is taken as one pair.
void RobsterPattern::FillPatternPartPos(Vector3f* points, int part, int side) const
{
    if (points == nullptr || side == 0 || part < 0 || part > 3) {
        return;
    }
    const bool plus = side > 0;
    // in doubles the sums of int parameters cannot wrap
    const double b = mBlockSize, hw = mBlankWidth / 2;
    // With 200, 300 and 400 for front, checker and chela gap and blocks of 100, F is 1900, X 600
    // and K 700.
    const double F = static_cast<double>(mFrontGap) + mCheckerGap + mChelaGap + 10.0 * b;
    const double X = static_cast<double>(mChelaGap) + 2.0 * b, Z = hw + 4.0 * b;
    const double K = static_cast<double>(mCheckerGap) + mChelaGap;
    struct P {
        double x, z;
    };
    auto put = [&](const P* list) {
        for (int i = 0; i < kPart; ++i) {
            points[i] = GroundAt(list[i].x, list[i].z);
        }
    };
    switch (part) {
    case 0: {
        const P plusList[kPart] = {{F, hw + b},         {F, hw + 2 * b},         {F - b, hw},
                                   {F - b, hw + b},     {F - b, hw + 2 * b},     {F - 2 * b, hw},
                                   {F - 2 * b, hw + b}, {F - 2 * b, hw + 2 * b}, {F - 3 * b, hw},
                                   {F - 3 * b, hw + b}, {F - 3 * b, hw + 2 * b}, {F - 4 * b, hw},
                                   {F - 4 * b, hw + b}};
        // Not the first list with z negated: in both lists the rows run from F backwards and z
        // rises within a row, so one pixel sort suits both sides of camera 0's view.
        const P minusList[kPart] = {{F, -hw - 2 * b},         {F, -hw - b},         {F - b, -hw - 2 * b},
                                    {F - b, -hw - b},         {F - b, -hw},         {F - 2 * b, -hw - 2 * b},
                                    {F - 2 * b, -hw - b},     {F - 2 * b, -hw},     {F - 3 * b, -hw - 2 * b},
                                    {F - 3 * b, -hw - b},     {F - 3 * b, -hw},     {F - 4 * b, -hw - b},
                                    {F - 4 * b, -hw}};
        put(plus ? plusList : minusList);
        break;
    }
    case 1:
        for (int j = 0; j < 4; ++j) {
            // On the positive side the first point is (K + 5b, hw + 4b) and the last (K + 3b, hw +
            // b). On the other side x runs the other way, so that seen outwards from the middle
            // both read left to right.
            for (int k = 0; k < 3; ++k) {
                points[3 * j + k] = plus ? GroundAt(K + (5 - k) * b, hw + (4 - j) * b)
                                         : GroundAt(K + (3 + k) * b, -hw - (4 - j) * b);
            }
        }
        break;
    case 2: {
        // Here a row is a line of constant z, while part 0 has rows of constant x. This difference
        // is why SortPatternPixel sorts blocks in more than one way.
        const P plusList[kPart] = {{X, Z},         {X - b, Z},         {X, Z - b},         {X - b, Z - b},
                                   {X - 2 * b, Z - b}, {X, Z - 2 * b}, {X - b, Z - 2 * b}, {X - 2 * b, Z - 2 * b},
                                   {X, Z - 3 * b}, {X - b, Z - 3 * b}, {X - 2 * b, Z - 3 * b},
                                   {X - b, Z - 4 * b}, {X - 2 * b, Z - 4 * b}};
        const P minusList[kPart] = {{X - b, -Z},         {X, -Z},         {X - 2 * b, -Z + b},
                                    {X - b, -Z + b},     {X, -Z + b},     {X - 2 * b, -Z + 2 * b},
                                    {X - b, -Z + 2 * b}, {X, -Z + 2 * b}, {X - 2 * b, -Z + 3 * b},
                                    {X - b, -Z + 3 * b}, {X, -Z + 3 * b}, {X - 2 * b, -Z + 4 * b},
                                    {X - b, -Z + 4 * b}};
        put(plus ? plusList : minusList);
        break;
    }
    default: {
        const P plusList[kPart] = {{-b, Z},         {-2 * b, Z},         {0, Z - b},         {-b, Z - b},
                                   {-2 * b, Z - b}, {0, Z - 2 * b},      {-b, Z - 2 * b},    {-2 * b, Z - 2 * b},
                                   {0, Z - 3 * b},  {-b, Z - 3 * b},     {-2 * b, Z - 3 * b}, {0, Z - 4 * b},
                                   {-b, Z - 4 * b}};
        const P minusList[kPart] = {{-2 * b, -Z},         {-b, -Z},         {-2 * b, -Z + b},
                                    {-b, -Z + b},         {0, -Z + b},      {-2 * b, -Z + 2 * b},
                                    {-b, -Z + 2 * b},     {0, -Z + 2 * b},  {-2 * b, -Z + 3 * b},
                                    {-b, -Z + 3 * b},     {0, -Z + 3 * b},  {-b, -Z + 4 * b},
                                    {0, -Z + 4 * b}};
        put(plus ? plusList : minusList);
        break;
    }
    }
}

// For camera 0 the negative side comes first, as DetectFrontBlocks puts the left band's points
// first. out needs room for GetMajorPointCount(camera) points; a camera without a pattern leaves
// it as it was.
void RobsterPattern::FillMajorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr) {
        return;
    }
    switch (camera) {
    case 0:
        FillPatternPartPos(out, 0, -1);
        FillPatternPartPos(out + kPart, 0, 1);
        break;
    case 1:
        FillPatternPartPos(out, 1, 1);
        break;
    case 3:
        FillPatternPartPos(out, 1, -1);
        break;
    case 4:
        FillPatternPartPos(out, 2, 1);
        break;
    case 5:
        FillPatternPartPos(out, 2, -1);
        break;
    default:
        break;
    }
}

void RobsterPattern::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr) {
        return;
    }
    struct Pair {
        int part0, side0, part1, side1;
    };
    // First block and its side, then the second; the first is the one in the left band of the
    // minor image. The rows of cameras 0 and 2 are not used.
    const Pair pairs[6] = {{0, 0, 0, 0}, {0, 1, 2, 1}, {0, 0, 0, 0}, {2, -1, 0, -1}, {2, 1, 3, 1}, {3, -1, 2, -1}};
    if (camera == 0) {
        FillMajorPatternPos(out, 0);
        return;
    }
    if (!Known(camera) || camera == 2) {
        return;
    }
    FillPatternPartPos(out, pairs[camera].part0, pairs[camera].side0);
    FillPatternPartPos(out + kPart, pairs[camera].part1, pairs[camera].side1);
}

void RobsterPattern::GetMainQuad(int camera, int* quad) const
{
    if (quad == nullptr) {
        return;
    }
    const int c = Known(camera) ? camera : 0;
    std::copy(kMainQuads[c], kMainQuads[c] + 4, quad);
}

void RobsterPattern::GetMinorQuad(int camera, int* quad) const
{
    if (quad == nullptr) {
        return;
    }
    const int c = Known(camera) ? camera : 0;
    std::copy(kMinorQuads[c], kMinorQuads[c] + 4, quad);
}

// Views whose pixels are not square are stretched first, so that squares look square to the
// finder, and the corners are scaled back afterwards.
int RobsterPattern::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                                       int width, int height, Vector2f* out, bool) const
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) {
        return 0;
    }
    const CameraInternal& in = mCameraInternals[camera];
    float ratio = 1.0f;
    if (in.sensorWidth > 0.0f && in.sensorHeight > 0.0f && in.height > 0) {
        ratio = (static_cast<float>(in.width) / in.sensorWidth) / (static_cast<float>(in.height) / in.sensorHeight);
    }
    if (!(ratio >= 0.8f && ratio <= 1.2f) && std::isfinite(ratio) && ratio > 0.0f) {
        // Only whole factors are used: a ratio of 0.5 doubles the width. Region, stride and found
        // points all have to follow the same factors.
        const int sx = ratio < 1.0f ? static_cast<int>(1.0f / ratio) : 1;
        const int sy = ratio > 1.0f ? static_cast<int>(ratio) : 1;
        const int w2 = static_cast<int>(sx * in.width + 0.5), h2 = static_cast<int>(sy * in.height + 0.5);
        if (static_cast<long>(w2) * h2 > 64L << 20) {
            return 0;
        }
        std::vector<unsigned char> stretched(static_cast<size_t>(w2) * h2);
        ImageProcess::ScaleImage(view, in.width, in.height, stride, stretched.data(), w2, h2, w2);
        const int n = DetectMajorBlocks(stretched.data(), w2, camera, static_cast<int>(sx * x + 0.5),
                                        static_cast<int>(sy * y + 0.5), static_cast<int>(sx * width + 0.5),
                                        static_cast<int>(sy * height + 0.5), out);
        for (int i = 0; i < n; ++i) {
            out[i].x /= static_cast<float>(sx);
            out[i].y /= static_cast<float>(sy);
        }
        return n;
    }
    return DetectMajorBlocks(view, stride, camera, x, y, width, height, out);
}

int RobsterPattern::DetectMajorBlocks(const unsigned char* view, int stride, int camera, int x, int y, int w,
                                      int h, Vector2f* out) const
{
    if (view == nullptr || out == nullptr || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > stride) {
        return 0;
    }
    switch (camera) {
    case 0:
        return DetectFrontBlocks(view, stride, x, y, w, h, out);
    case 1:
    case 3:
        return PatternDetect::DetectChecker(view, stride, x, y, w, h, 3, 4, static_cast<int>(0.2 * w),
                                            static_cast<int>(0.01 * w), reinterpret_cast<float*>(out));
    case 4:
    case 5:
        return DetectSideChelas(view, stride, camera, x, y, w, h, out);
    default:
        return 0;
    }
}

int RobsterPattern::DetectFrontBlocks(const unsigned char* view, int stride, int x, int y, int w, int h,
                                      Vector2f* out) const
{
    if (view == nullptr || out == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    // Each block is sought in its own 45 percent of the width: at 1000 pixels from 0 to 450 and
    // from 550 to 1000.
    const int half = static_cast<int>(w * 0.9 * 0.5);
    // Side lengths looked for grow with the region: 10 to 200 pixels at a width of 1000.
    const int maxLength = static_cast<int>(0.2 * w), minLength = static_cast<int>(0.01 * w);
    int total = 0;
    bool found[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        const int rx = k == 0 ? x : x + w - half;
        // the finder writes up to 100 corners; a block is 13 of them
        Vector2f work[kMaxPoints] = {};
        float* corners = reinterpret_cast<float*>(work);
        int n = PatternDetect::DetectQuadByLines(view, stride, rx, y, half, h, 0.5f, 1.5f, 20.0f, 1024, maxLength,
                                                 minLength, 4, false, corners);
        // The second setting is tried only when the first found nothing at all.
        if (n == 0) {
            n = PatternDetect::DetectQuadByLines(view, stride, rx, y, half, h, 0.5f, 4.0f, 20.0f, 1024, maxLength,
                                                 minLength, 4, false, corners);
        }
        n = MergeNearPoints(work, std::min(n, kMaxPoints));
        // a block of any other count would shift or overrun the other's points
        if (n == kPart) {
            // Each block has a fixed slot, so a lone right block lies at out + 13, and a return
            // value of 13 does not say which block was found. GeneratePickingImage takes nothing
            // but the full count.
            std::copy(work, work + kPart, out + kPart * k);
            found[k] = true;
            total += kPart;
        }
    }
    if (!found[0] || !found[1]) {
        return total;
    }
    for (int i = 0; i < total; ++i) {
        Refine(view, stride, x, y, x + w, y + h, out[i]);
    }
    SortPatternPixel(out, total, 0);
    return total;
}

// Finds a chain of four squares that touch at corners. Its 16 corners include three shared pairs;
// averaging each pair gives the 13 points in the order of FillPatternPartPos for part 2. Returns 0
// when no such chain comes out.
int RobsterPattern::DetectSideChelas(const unsigned char* view, int stride, int camera, int x, int y, int w,
                                     int h, Vector2f* out) const
{
    if (view == nullptr || out == nullptr || w <= 0 || h <= 0 || (camera != 4 && camera != 5)) {
        return 0;
    }
    const int maxLength = static_cast<int>(0.2 * w), minLength = static_cast<int>(0.01 * w);
    // refinement reads stay in the region first given
    const int x0 = x, y0 = y, x1 = x + w, y1 = y + h;
    Vector2f quads[kMaxPoints] = {};
    Vector2f t[kMaxPoints] = {};
    int n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::fill(quads, quads + kMaxPoints, Vector2f(0.0f, 0.0f));
        n = PatternDetect::DetectQuadByLines(view, stride, x, y, w, h, 0.5f, 1.5f, 20.0f, 1024, maxLength, minLength,
                                             4, false, reinterpret_cast<float*>(quads));
        n = std::min(n, kMaxPoints);
        // Merging works on a copy, because the steps below need the quads whole.
        std::copy(quads, quads + n, t);
        int m = MergeNearPoints(t, n);
        if (m < kTooManyCorners) {
            break;
        }
        // Copies of one corner may be several pixels apart; refined, they move together, and the
        // second merge can join them before the region is judged too full.
        for (int i = 0; i < m; ++i) {
            Refine(view, stride, x0, y0, x1, y1, t[i]);
        }
        m = MergeNearPoints(t, m);
        if (m < kTooManyCorners) {
            break;
        }
        // more than one chain: cut the region down to the lowest one
        const int q = n / 4;
        PatternDetect::SortFloatArray(reinterpret_cast<float*>(quads), q, 8, 1);
        const Vector2f* last = quads + 4 * (q - 1);
        const int d = static_cast<int>((last[2] - last[3]).Length());
        // A lowest quad with corner 1 at y = 600 and a side of 40 puts the top at 540; a region
        // from 300 to 700 becomes 540 to 700.
        const int top = static_cast<int>(last[1].y - 1.5f * static_cast<float>(d));
        if (top > y && top < y + h) {
            h -= top - y;
            y = top;
        }
    }
    const int q = n / 4;
    // Sorted from left to right, so that neighbours in the array are neighbours in the chain.
    PatternDetect::SortFloatArray(reinterpret_cast<float*>(quads), q, 8, 0);
    for (int i = 0; i < 4 * q; ++i) {
        t[i] = quads[i];
        Refine(view, stride, x0, y0, x1, y1, t[i]);
    }
    if (q > 4) {
        // Neighbours are linked when corner 1 of one meets corner 2 of the next, or 3 meets 0,
        // within 2 pixels. Three links in a row are sought: with a stray quad at index 0 and links
        // at 1, 2 and 3, start is 1 and t[4] to t[19] move down. A run that breaks off earlier
        // gives 0.
        int start = -1, links = 0;
        for (int i = 0; i + 1 < q && links < 3; ++i) {
            const bool linked = (t[4 * i + 1] - t[4 * i + 6]).Length() < 2.0f ||
                                (t[4 * i + 3] - t[4 * i + 4]).Length() < 2.0f;
            if (linked) {
                if (start < 0) {
                    start = i;
                }
                ++links;
            } else if (start >= 0) {
                return 0;
            }
        }
        if (links < 3) {
            return 0;
        }
        std::memmove(t, t + 4 * start, sizeof(Vector2f) * 16);
    } else if (q != 4) {
        return 0;
    }
    if (camera == 4) {
        // The chain zigzags, so camera 4 joins corners 1 and 6, 7 and 8, 9 and 14, while camera 5
        // joins 11 and 12, 10 and 5, 3 and 4. Both lists rest on the finder's corner numbering
        // within a quad and must follow any change to it.
        const Vector2f o[kPart] = {t[2],  t[0],  t[3],  Mid(t[1], t[6]),  t[4],  t[10], Mid(t[7], t[8]),
                                   t[5],  t[11], Mid(t[9], t[14]), t[12], t[15], t[13]};
        std::copy(o, o + kPart, out);
    } else {
        const Vector2f o[kPart] = {t[13], t[15], t[9],  Mid(t[11], t[12]), t[14], t[8], Mid(t[10], t[5]),
                                   t[7],  t[1],  Mid(t[3], t[4]), t[6],  t[0],  t[2]};
        std::copy(o, o + kPart, out);
    }
    return kPart;
}

// Puts detected pixels into the order of the world lists. Cameras 1 and 3 see the front block
// turned by a quarter in their minor image, so its rows of constant x stand upright there and are
// sorted by x first, descending for camera 3, where world x grows to the right.
void RobsterPattern::SortPatternPixel(Vector2f* points, int count, int camera) const
{
    if (points == nullptr || count != kMinorPoints) {
        return;
    }
    switch (camera) {
    case 0:
    case 4:
    case 5:
        SortBlock(points, true, false);
        SortBlock(points + kPart, true, false);
        break;
    case 1:
        SortBlock(points, false, false);
        SortBlock(points + kPart, true, false);
        break;
    case 3:
        SortBlock(points, true, false);
        SortBlock(points + kPart, false, true);
        break;
    default:
        break;
    }
}

// Lays out the top view: origin is the ground point of its upper left pixel, axisX and axisY are
// one pixel step right and up. Drawing and ConvertMinorPixelToCameraPixel must both take their
// values from here, or corners map back to wrong places. On false the outputs are not to be used.
bool RobsterPattern::GenerateMinorParams(int camera, int& width, int& height, int& leftWidth, int& rightWidth,
                                         float& length, Vector3f& origin, Vector3f& axisX,
                                         Vector3f& axisY) const
{
    if (!Known(camera) || camera == 2 || mBlockSize <= 0) {
        return false;
    }
    const float b = static_cast<float>(mBlockSize);
    // Ground units per pixel, chosen so that a block is 50 pixels: a block of 200 units gives 4.
    const float ps = static_cast<float>(mBlockSize / 50.0);
    Vector3f a[kPart] = {}, c[kPart] = {}, s[kPart] = {}, p[kMinorPoints] = {};
    float l = 0.0f, lw = 0.0f, rw = 0.0f, hm = 0.0f;
    Vector3f centre;
    switch (camera) {
    case 0: {
        FillMajorPatternPos(p, 0);
        // d is the blank width plus 4 blocks, so each band comes to 5 blocks, 250 pixels, whatever
        // the blank width is.
        const float d = (p[0] - p[14]).Length();
        l = d + 4.0f * b;
        lw = rw = static_cast<float>(static_cast<int>((l - static_cast<float>(static_cast<int>(d - 6.0f * b))) * 0.5f));
        int q[4];
        GetMainQuad(0, q);
        axisY = ((p[q[0]] + p[q[1]]) * 0.5f - (p[q[2]] + p[q[3]]) * 0.5f).Normalized();
        hm = (p[1] - p[11]).Length() + 3.0f * b;
        centre = (p[q[0]] + p[q[3]]) * 0.5f;
        break;
    }
    case 1:
        FillPatternPartPos(a, 0, 1);
        FillPatternPartPos(c, 2, 1);
        FillPatternPartPos(s, 1, 1);
        l = a[0].x - c[4].x + 4.0f * b;
        // Chain length plus the gap to the checker. With K as in FillPatternPartPos the bands end
        // at x = K + 7 blocks and K + 1 block, two blocks short of the checker's corners at K + 5
        // and K + 3, which keeps the checker out of both.
        lw = static_cast<float>(static_cast<int>((a[1].x - a[11].x) + std::fabs(s[0].x - a[11].x)));
        rw = static_cast<float>(static_cast<int>((c[2].x - c[4].x) + std::fabs(s[2].x - c[0].x)));
        axisY = Vector3f(0.0f, 0.0f, 1.0f);
        hm = (c[1] - c[11]).Length() + 3.0f * b;
        centre = (a[1] + c[7]) * 0.5f;
        break;
    case 3:
        FillPatternPartPos(a, 2, -1);
        FillPatternPartPos(c, 0, -1);
        FillPatternPartPos(s, 1, -1);
        l = std::fabs(a[2].x - c[0].x) + 4.0f * b;
        lw = static_cast<float>(static_cast<int>(std::fabs(a[2].x - a[4].x) + std::fabs(s[0].x - a[1].x)));
        rw = static_cast<float>(static_cast<int>(std::fabs(c[1].x - c[11].x) + std::fabs(s[2].x - c[12].x)));
        axisY = Vector3f(0.0f, 0.0f, -1.0f);
        hm = (a[0] - a[12]).Length() + 3.0f * b;
        centre = (c[0] + a[5]) * 0.5f;
        break;
    default:
        FillMinorPatternPos(p, camera);
        l = std::fabs(p[0].x - p[14].x) + 4.0f * b;
        // There is no checker to keep out between these two blocks, so each band takes half the
        // picture.
        lw = rw = static_cast<float>(static_cast<int>(l * 0.5f));
        axisY = Vector3f(0.0f, 0.0f, camera == 4 ? 1.0f : -1.0f);
        hm = (p[1] - p[11]).Length() + 3.0f * b;
        centre = (p[6] + p[19]) * 0.5f;
        break;
    }
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    // Computed while the axes still have length 1; only afterwards are they scaled to pixel steps.
    origin = centre + axisY * (hm / 2.0f) - axisX * (l / 2.0f);
    length = l;
    axisX = axisX * ps;
    axisY = axisY * ps;
    width = static_cast<int>(static_cast<double>(l / ps) + 0.5);
    height = static_cast<int>(static_cast<double>(hm / ps) + 0.5);
    leftWidth = static_cast<int>(static_cast<double>(lw / ps) + 0.5);
    rightWidth = static_cast<int>(static_cast<double>(rw / ps) + 0.5);
    // parameters no ground can hold give pictures the class does not render
    return width > 0 && height > 0 && static_cast<long>(width) * height <= kMaxMinorPixels && leftWidth > 0 &&
           rightWidth > 0 && leftWidth <= width && rightWidth <= width;
}

void RobsterPattern::CameraFrame(int camera, Vector3f& position, Vector3f& forward, Vector3f& up,
                                 Vector3f& right) const
{
    const CameraExternal& ex = mCameraExternals[camera];
    position = ex.CameraPos;
    forward = (ex.LookatPos - ex.CameraPos).Normalized();
    up = ex.CameraUp;
    right = (forward ^ up).Normalized();
}

// Draws the two bands of the top view through the stored pose, then seeks one 13-point block in
// each. A band with too many corners is narrowed; one with too few has its detection image
// processed again. out gets pixels of the minor image. outImage, if given, must hold the whole
// picture, and width and height are set only with it.
int RobsterPattern::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                       unsigned char* outImage, int& width, int& height)
{
    if (view == nullptr || out == nullptr || !Known(camera)) {
        return 0;
    }
    int W = 0, H = 0, lw = 0, rw = 0;
    float length = 0.0f;
    Vector3f origin, axisX, axisY;
    if (!GenerateMinorParams(camera, W, H, lw, rw, length, origin, axisX, axisY)) {
        return 0;
    }
    Vector3f position, forward, up, right;
    CameraFrame(camera, position, forward, up, right);
    const CameraInternal* internal = &mCameraInternals[camera];
    const size_t size = static_cast<size_t>(W) * H;
    std::vector<unsigned char> minor(size, 127), detection(2 * size, 127);
    for (int v = 0; v < H; ++v) {
        for (int u = 0; u < W; ++u) {
            // The strip between the bands stays at the grey of 127; nothing is searched there.
            if (u >= lw && u < W - rw) {
                continue;
            }
            const Vector3f g = origin + axisX * static_cast<float>(u) - axisY * static_cast<float>(v);
            const Vector2f px = AdjustUtilities::GetCameraPixel(internal, position, forward, up, right, g, nullptr);
            minor[static_cast<size_t>(v) * W + u] =
                ImageProcess::CubeInterpolate(view, internal->width, internal->height, stride, px.x, px.y);
        }
    }
    ImageProcess::GenerateDetectImage(minor.data(), W, detection.data(), W, 0, 0, lw, H, nullptr, 0);
    ImageProcess::GenerateDetectImage(minor.data(), W, detection.data() + (W - rw), W, W - rw, 0, rw, H, nullptr,
                                      0);
    // Steps handed to GenerateDetectImage, one list for each retry; the lengths in retryCounts
    // must follow the lists.
    static const int kRetry0[7] = {5, 1, 1, 1, 2, 2, 2};
    static const int kRetry1[2] = {3, 6};
    static const int kRetry2[6] = {2, 2, 2, 1, 1, 1};
    const int* retries[3] = {kRetry0, kRetry1, kRetry2};
    const int retryCounts[3] = {7, 2, 6};

    int bx[2] = {0, W - rw}, bw[2] = {lw, rw};
    int retry = 0, total = 0;
    for (int k = 0; k < 2; ++k) {
        Vector2f quads[kMaxPoints];
        Vector2f t[kWorkPoints];
        // each search of a band ends in a find, a narrowing or a retry; a
        // narrowing always shrinks the band, so the loop ends
        for (int guard = 0; guard < 64; ++guard) {
            // A narrowing that found no smaller band leaves width 0, which ends the search of this
            // band here.
            if (bw[k] <= 0 || bx[k] < 0 || bx[k] + bw[k] > W) {
                break;
            }
            std::fill(quads, quads + kMaxPoints, Vector2f(0.0f, 0.0f));
            int n = PatternDetect::DetectQuadByLines(detection.data(), W, bx[k], 0, bw[k], H, 0.5f, 4.0f, 20.0f,
                                                     1024, H, 8, 3, false, reinterpret_cast<float*>(quads));
            n = std::min(n, kMaxPoints);
            std::copy(quads, quads + n, t);
            int m = MergeNearPoints(t, n);
            if (m < kPart) {
                // segments lengthened by 100 pixels reach across the next
                // square of the chain, whose crossings can win over a
                // square's own: the shorter lengthening of the major search
                Vector2f s[kMaxPoints] = {};
                const int ns = std::min(PatternDetect::DetectQuadByLines(detection.data(), W, bx[k], 0, bw[k], H, 0.5f,
                                                                         1.5f, 20.0f, 1024, H, 8, 3, false,
                                                                         reinterpret_cast<float*>(s)),
                                        kMaxPoints);
                // The second result is merged in the rear part of t, so the first stays whole
                // unless the second has exactly 13 corners.
                std::copy(s, s + ns, t + kMaxPoints);
                if (MergeNearPoints(t + kMaxPoints, ns) == kPart) {
                    std::copy(s, s + ns, quads);
                    std::copy(t + kMaxPoints, t + kMaxPoints + kPart, t);
                    n = ns;
                    m = kPart;
                }
            }
            if (m >= kTooManyCorners) {
                for (int i = 0; i < m; ++i) {
                    Refine(minor.data(), W, 0, 0, W, H, t[i]);
                }
                m = MergeNearPoints(t, m);
            }
            if (m >= kTooManyCorners) {
                // corners of another part: narrow the band towards its own
                const int q = n / 4;
                for (int i = 0; i < 4 * q; ++i) {
                    Refine(minor.data(), W, 0, 0, W, H, quads[i]);
                }
                PatternDetect::SortFloatArray(reinterpret_cast<float*>(quads), q, 8, 0);
                auto centreX = [&](int i) {
                    return (quads[4 * i].x + quads[4 * i + 1].x + quads[4 * i + 2].x + quads[4 * i + 3].x) / 4.0f;
                };
                int newWidth = 0;
                // The left band gives up its left part and the right band its right part. The cut
                // is set by the quads whose centres lie within two side lengths of the outermost
                // quad at the kept end.
                if (k == 0) {
                    const Vector2f* lastQuad = quads + 4 * (q - 1);
                    const int d = static_cast<int>(std::fabs(lastQuad[2].x - lastQuad[3].x));
                    int i = 0;
                    for (; i < q - 1; ++i) {
                        if (centreX(q - 1) - centreX(i) <= 2.0f * static_cast<float>(d)) {
                            break;
                        }
                    }
                    int j = i == q - 1 ? q - 2 : i - 1;
                    // If all quads qualify, i - 1 would be -1; with 0 the cut falls before the
                    // second quad.
                    if (i <= 1) {
                        j = 0;
                    }
                    const int x0 = static_cast<int>(quads[4 * (j + 1)].x - static_cast<float>(d));
                    // the band keeps its end; a start that does not move on
                    // would search the same band for ever
                    newWidth = x0 > bx[0] ? bx[0] + bw[0] - x0 : 0;
                    // Moved only after newWidth has used the old start: with start 0, width 250
                    // and x0 = 60 the band becomes 60 to 250, width 190.
                    bx[0] = std::max(x0, bx[0]);
                } else {
                    const int d = static_cast<int>(quads[1].x - quads[0].x);
                    int i = q - 1;
                    for (; i > 0; --i) {
                        if (centreX(i) - centreX(0) <= 2.0f * static_cast<float>(d)) {
                            break;
                        }
                    }
                    const int j = i == q - 1 ? 0 : i + 1;
                    // Sorted by x, the corners lose their grouping into quads, which the next
                    // search refills anyway. The last of them, plus d, is the band's new right
                    // end.
                    PatternDetect::SortFloatArray(reinterpret_cast<float*>(quads), 4 * j, 2, 0);
                    newWidth = j > 0 ? static_cast<int>(quads[4 * j - 1].x + static_cast<float>(d) -
                                                        static_cast<float>(bx[1]))
                                     : 0;
                    if (newWidth >= bw[1]) {
                        newWidth = 0;
                    }
                }
                bw[k] = newWidth;
                continue;
            }
            if (m == kPart) {
                std::copy(t, t + kPart, out + kPart * k);
                total += kPart;
                retry = 0;
                break;
            }
            // There are three retry lists, so retry must not reach the lookup below with 3.
            if (retry > 2) {
                break;
            }
            // The band is copied out because its processed form is written back over it in
            // detection; each retry therefore works on the result of the one before.
            std::vector<unsigned char> band(static_cast<size_t>(bw[k]) * H);
            for (int v = 0; v < H; ++v) {
                std::memcpy(&band[static_cast<size_t>(v) * bw[k]], &detection[static_cast<size_t>(v) * W + bx[k]],
                            static_cast<size_t>(bw[k]));
            }
            ImageProcess::GenerateDetectImage(band.data(), bw[k], detection.data() + bx[k], W, 0, 0, bw[k], H,
                                              retries[retry], retryCounts[retry]);
            ++retry;
        }
    }
    // squares of 50 pixels leave room for a window that keeps the blur of
    // their outer corners from pulling those inwards
    for (int i = 0; i < total; ++i) {
        Refine(minor.data(), W, 0, 0, W, H, out[i], kMinorRefineHalf);
    }
    SortPatternPixel(out, total, camera);
    if (outImage != nullptr) {
        std::memcpy(outImage, minor.data(), size);
        width = W;
        height = H;
    }
    return total;
}

int RobsterPattern::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out)
{
    if (out == nullptr) {
        return 0;
    }
    int w = 0, h = 0;
    const int n = DetectMinorPattern(view, stride, camera, out, nullptr, w, h);
    ConvertMinorPixelToCameraPixel(camera, out, n, out);
    return n;
}

// Each point is read before its place is written, so in and out may be one array. The stored pose
// must still be the one the minor image was drawn with; converting after a new fit would give
// other pixels.
void RobsterPattern::ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, int count,
                                                    Vector2f* out) const
{
    if (in == nullptr || out == nullptr || !Known(camera)) {
        return;
    }
    int W = 0, H = 0, lw = 0, rw = 0;
    float length = 0.0f;
    Vector3f origin, axisX, axisY;
    if (!GenerateMinorParams(camera, W, H, lw, rw, length, origin, axisX, axisY)) {
        return;
    }
    Vector3f position, forward, up, right;
    CameraFrame(camera, position, forward, up, right);
    for (int i = 0; i < count; ++i) {
        const Vector3f g = origin + axisX * in[i].x - axisY * in[i].y;
        out[i] = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera], position, forward, up, right, g, nullptr);
    }
}

// Cameras 1 and 3 are fitted twice, from the main quad and from the checker's own rectangle, and
// keep the pose with the smaller sum of ground distances. Nothing is stored unless one of the fits
// succeeds; if both fail, the code of the first is returned.
int RobsterPattern::AdjustMajorPattern(int camera, const Vector2f* pixels, int count)
{
    if ((camera != 1 && camera != 3) || pixels == nullptr) {
        return RectanglePattern::AdjustMajorPattern(camera, pixels, count);
    }
    Vector3f world[kMajorWorldPoints] = {};
    FillMajorPatternPos(world, camera);
    count = std::min(count, GetMajorPointCount(camera));
    int quads[2][4];
    GetMainQuad(camera, quads[0]);
    std::copy(kCheckerRect, kCheckerRect + 4, quads[1]);
    int first = ADJUST_ERR_NOT_CONVERGED;
    double best = HUGE_VAL;
    CameraInternal bestInternal = mCameraInternals[camera];
    CameraExternal bestExternal = mCameraExternals[camera];
    for (int k = 0; k < 2; ++k) {
        // Fresh copies, so the second fit does not begin from the first one's result.
        CameraInternal in = mCameraInternals[camera];
        CameraExternal ex = mCameraExternals[camera];
        const int r = AdjustPattern(&in, &ex, pixels, world, count, quads[k]);
        if (k == 0) {
            first = r;
        }
        if (r != ADJUST_OK) {
            continue;
        }
        double error = 0.0;
        for (int i = 0; i < count; ++i) {
            const Vector3f g = AdjustUtilities::GetPosition(&in, &ex, pixels[i], 0.0f);
            error += static_cast<double>((g - world[i]).Length());
        }
        if (error < best) {
            best = error;
            bestInternal = in;
            bestExternal = ex;
        }
    }
    if (!(best < HUGE_VAL)) {
        return first;
    }
    mCameraInternals[camera] = bestInternal;
    mCameraExternals[camera] = bestExternal;
    return ADJUST_OK;
}

// Camera 0 has the same 26 points in both phases, so its minor fit is the major one; it takes 26
// pixels whatever count says. For the others count is limited to the size of world.
int RobsterPattern::AdjustMinorPattern(int camera, const Vector2f* pixels, int count)
{
    if (pixels == nullptr || !Known(camera) || count < 0 || count > kMajorWorldPoints) {
        return ADJUST_ERR_BAD_VALUE;
    }
    if (camera == 0) {
        return AdjustMajorPattern(0, pixels, GetMajorPointCount(0));
    }
    Vector3f world[kMajorWorldPoints] = {};
    FillMinorPatternPos(world, camera);
    int quad[4];
    GetMinorQuad(camera, quad);
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], pixels, world, count, quad);
}

// Eight picks for camera 0 in both phases and for the rest in phase 1, except camera 2, which
// stays at four; indexes needs room for eight.
int RobsterPattern::GetManualIndex(int camera, int phase, int* indexes) const
{
    if (indexes == nullptr || !Known(camera)) {
        return 0;
    }
    const int p = phase != 0 ? 1 : 0;
    const int k = camera == 0 || (p == 1 && camera != 2) ? 8 : 4;
    std::copy(kManualIndexes[camera][p], kManualIndexes[camera][p] + k, indexes);
    return k;
}

// A step number is twice the camera plus the phase: step 7 is camera 3, phase 1.
bool RobsterPattern::StepUsable(int step) const
{
    const int camera = step / 2;
    // a camera without a pattern has nothing to pick
    if (GetMajorPointCount(camera) == 0) {
        return false;
    }
    for (int i = 0; i < mCameraCount && i < kCameras; ++i) {
        if (mCameraIds[i] == camera) {
            return true;
        }
    }
    return false;
}

// Proposes places for the manual picks, on the camera's view in phase 0 and on the minor image in
// phase 1. Found corners are used when the whole set came out, otherwise places computed from the
// pose or spread over the picture.
void RobsterPattern::GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                          unsigned char* image, int& width, int& height, Vector2f* points,
                                          int& count)
{
    if (view == nullptr || image == nullptr || points == nullptr || !Known(camera)) {
        return;
    }
    int indexes[8];
    const int k = GetManualIndex(camera, phase, indexes);
    // detection writes up to 113 points (a band's quads at index 13)
    Vector2f d[kMaxPoints] = {};
    const CameraInternal* internal = &mCameraInternals[camera];
    if (phase == 0) {
        GenerateFullImage(view, stride, internal, image, width, height);
        float region[4];
        GetMajorDetectRegion(camera, region);
        const float pw = internal->width, ph = internal->height;
        const int n = DetectMajorPattern(view, stride, camera, static_cast<int>(region[0] * pw),
                                         static_cast<int>(region[1] * ph), static_cast<int>(region[2] * pw),
                                         static_cast<int>(region[3] * ph), d, false);
        const int major = GetMajorPointCount(camera);
        if (n == major) {
            // Kept so that PickingAdjust can put the picks in among them and fit the full set.
            UpdateMajorPatternPixel(camera, d, n);
        } else {
            Vector3f world[kMajorWorldPoints] = {};
            FillMajorPatternPos(world, camera);
            for (int i = 0; i < major; ++i) {
                d[i] = AdjustUtilities::GetCameraPixel(internal, &mCameraExternals[camera], world[i], nullptr);
            }
        }
        for (int i = 0; i < k; ++i) {
            points[i] = d[indexes[i]];
        }
    } else {
        const int n = DetectMinorPattern(view, stride, camera, d, image, width, height);
        if (n < kMinorPoints) {
            // Shares of the picture, the first four at the left, the last four at the right: with
            // a width of 1000, x is 100 or 200 and then 800 or 900.
            const float f[8][2] = {{0.1f, 0.2f}, {0.2f, 0.2f}, {0.1f, 0.8f}, {0.2f, 0.8f},
                                   {0.8f, 0.2f}, {0.9f, 0.2f}, {0.8f, 0.8f}, {0.9f, 0.8f}};
            for (int i = 0; i < k; ++i) {
                points[i] = Vector2f(f[i][0] * static_cast<float>(width), f[i][1] * static_cast<float>(height));
            }
        } else {
            for (int i = 0; i < k; ++i) {
                points[i] = d[indexes[i]];
            }
        }
    }
    count = k;
}

// Phase 0 prefers to refit all stored major corners with the picks put in their places; without a
// usable stored set it fits the picks alone. Phase 1 fits the picks as minor corners. The view
// arguments are not read.
int RobsterPattern::PickingAdjust(const unsigned char*, int, int camera, int phase, const Vector2f* points,
                                  int count)
{
    if (points == nullptr || !Known(camera)) {
        return ADJUST_ERR_BAD_VALUE;
    }
    int indexes[8];
    const int k = GetManualIndex(camera, phase, indexes);
    if (count != k) {
        return ADJUST_ERR_BAD_VALUE;
    }
    // picks must lie on the picture they were made on
    int W = mCameraInternals[camera].width, H = mCameraInternals[camera].height;
    if (phase != 0) {
        int lw = 0, rw = 0;
        float length = 0.0f;
        Vector3f origin, axisX, axisY;
        if (!GenerateMinorParams(camera, W, H, lw, rw, length, origin, axisX, axisY)) {
            return ADJUST_ERR_BAD_VALUE;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (!Finite(points[i]) || points[i].x < 0.0f || points[i].y < 0.0f || points[i].x >= static_cast<float>(W) ||
            points[i].y >= static_cast<float>(H)) {
            return ADJUST_ERR_BAD_VALUE;
        }
    }
    CameraInternal* internal = &mCameraInternals[camera];
    CameraExternal* external = &mCameraExternals[camera];
    Vector2f buffer[kMaxPoints] = {};
    Vector3f world[kMajorWorldPoints] = {};
    std::copy(points, points + count, buffer);
    if (phase != 0) {
        // Each group of four is sorted by itself, so the first four picks must belong to the left
        // block and the last four to the right.
        SortQuad(buffer);
        if (count == 8) {
            SortQuad(buffer + 4);
        }
        ConvertMinorPixelToCameraPixel(camera, buffer, count, buffer);
        UpdateMinorPatternPixel(camera, buffer, count);
        Vector3f minor[kMajorWorldPoints] = {};
        FillMinorPatternPos(minor, camera);
        // the sorted picks run upper left, upper right, lower left, lower
        // right; camera 3's front block lies in its minor image turned, its
        // corners 15, 17, 21, 23 at upper right, lower right, upper left,
        // lower left
        if (camera == 3) {
            const int turned[4] = {21, 15, 23, 17};
            std::copy(turned, turned + 4, indexes + 4);
        }
        for (int i = 0; i < count; ++i) {
            world[i] = minor[indexes[i]];
        }
        return AdjustPattern(internal, external, buffer, world, count, nullptr);
    }
    if (camera == 0) {
        float* f = reinterpret_cast<float*>(buffer);
        const int half = count / 2;
        // By x first, which parts the left block from the right; then each four by y and each pair
        // by x, giving the order of SortQuad. Two floats make a point, so f + 8 is the fifth and f
        // + 12 the seventh.
        PatternDetect::SortFloatArray(f, count, 2, 0);
        PatternDetect::SortFloatArray(f, half, 2, 1);
        PatternDetect::SortFloatArray(f, 2, 2, 0);
        PatternDetect::SortFloatArray(f + 4, 2, 2, 0);
        PatternDetect::SortFloatArray(f + 8, half, 2, 1);
        PatternDetect::SortFloatArray(f + 8, 2, 2, 0);
        PatternDetect::SortFloatArray(f + 12, 2, 2, 0);
    }
    const int major = GetMajorPointCount(camera);
    Vector3f pattern[kMajorWorldPoints] = {};
    FillMajorPatternPos(pattern, camera);
    Vector2f stored[kMaxPoints] = {};
    // pixels another pattern stored do not belong to these corners
    if (major > 0 && RetrieveMajorPatternPixel(camera, stored, kMaxPoints) == major) {
        bool usable = true;
        for (int i = 0; i < major; ++i) {
            usable = usable && Finite(stored[i]);
        }
        if (usable) {
            for (int i = 0; i < k; ++i) {
                // The picks replace the corners they stand for; the other corners keep their
                // stored places and still take part in the fit.
                stored[indexes[i]] = buffer[i];
            }
            const int r = AdjustMajorPattern(camera, stored, major);
            if (r == ADJUST_OK) {
                UpdateMajorPatternPixel(camera, stored, major);
            }
            return r;
        }
    }
    for (int i = 0; i < count; ++i) {
        world[i] = pattern[indexes[i]];
    }
    // the start quad of the picks themselves: for four picks the quad of
    // eight would index past them
    int quad[4] = {1, 4, 3, 6};
    if (count == 4) {
        quad[0] = 0;
        quad[1] = 1;
        quad[2] = 2;
        quad[3] = 3;
    }
    const int r = AdjustPattern(internal, external, points, world, count, quad);
    if (r == ADJUST_OK) {
        // With the new pose each major corner gets a computed pixel, so a later phase 0 call can
        // start from a full stored set.
        for (int i = 0; i < major; ++i) {
            stored[i] = AdjustUtilities::GetCameraPixel(internal, external, pattern[i], nullptr);
        }
        UpdateMajorPatternPixel(camera, stored, major);
    }
    return r;
}

int RobsterPattern::GenerateManualImage(const unsigned char* const* views, int stride, unsigned char* image,
                                        int& width, int& height, Vector2f* points, int& count)
{
    if (views == nullptr) {
        return ADJUST_ERR_BAD_VALUE;
    }
    int s = mManualStep;
    while (s >= 0 && s < kManualSteps && !StepUsable(s)) {
        // Both phases of a camera are usable or not together, so the search jumps to phase 0 of
        // the next camera: from step 4 or 5 to 6. The step is stored so that ManualAdjust works on
        // the picture shown.
        s = (s / 2 + 1) * 2;
        mManualStep = s;
    }
    // after the last step there is nothing to show
    if (s < 0 || s >= kManualSteps) {
        // Image, size, points and count stay as the caller left them.
        return ADJUST_OK;
    }
    GeneratePickingImage(views[s / 2], stride, s / 2, s % 2, image, width, height, points, count);
    return ADJUST_OK;
}

// Applies the picks to the current step and moves on. A failed fit keeps the step, so the same
// picture can be picked again. With camera 3 in use, step 3 is followed by step 6, as camera 2 has
// no pattern. ADJUST_ERR_MORE_STEPS is the normal answer until the last step is done.
int RobsterPattern::ManualAdjust(const unsigned char* const*, int stride, const Vector2f* points, int count)
{
    int s = mManualStep;
    if (s < 0 || s >= kManualSteps) {
        return ADJUST_OK;
    }
    const int r = PickingAdjust(nullptr, stride, s / 2, s % 2, points, count);
    if (r != ADJUST_OK) {
        return r;
    }
    ++s;
    while (s < kManualSteps && !StepUsable(s)) {
        ++s;
    }
    mManualStep = s;
    return s < kManualSteps ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}

// Draws nothing: the outputs, count among them, stay as the caller set them.
int RobsterPattern::GenerateTuningImage(const unsigned char*, int, int, unsigned char*, int&, int&, Vector2f*,
                                        int&)
{
    return ADJUST_OK;
}

int RobsterPattern::TuningAdjust(const unsigned char*, int, int, const Vector2f*, int)
{
    return ADJUST_OK;
}
