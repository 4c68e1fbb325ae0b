/*
 * Finds a small chessboard grid in a picture by collecting corner candidates and walking over them
 * one spacing at a time. DetectRectFromWorldImage feeds filtered forms of the picture to
 * DetectRectFromWorld, which gathers candidates, has GetCorrectPts order them and refines the
 * result. GetCorrectPts alternates between GetFirstPt, which picks a start corner and shortens the
 * list, and GetCorrectPtsEx, which walks the grid on a copy. Points are dropped as they are used,
 * so an index passed between these steps holds only for the list as it then stands.
 */
#include "RectGridDetect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "ChessCornerTest.h"
#include "CornerCandidates.h"
#include "CornerRefine.h"
#include "ImageProcess.h"

namespace {

constexpr int kMaxGrid = 16;
constexpr int kMaxWorldCandidates = 499;

// Sizes are checked before multiplying: a product that wraps could pass the
// limit and let the walk index past the grid.
bool FitsGrid(int rows, int columns)
{
    return rows >= 1 && columns >= 1 && static_cast<int64_t>(rows) * columns <= kMaxGrid;
}

// Spacings between 16-bit points; 0 or less matches no neighbour sensibly.
bool UsableSpacing(int spacing) { return spacing >= 1 && spacing <= 65535; }

// Shifts the later points down rather than moving the last one into the gap: the searches settle
// ties by list order. Indices above the removed one drop by one. index must be below *count.
void RemovePoint(unsigned short* points, int* count, int index)
{
    for (int i = index; i < *count - 1; ++i) {
        points[2 * i] = points[2 * i + 2];
        points[2 * i + 1] = points[2 * i + 3];
    }
    --*count;
}

// Contrast across the middle of a segment x0, y0, x1, y1: right minus left and below minus above,
// d pixels off the middle. For (10, 20) to (30, 21) and d = 3 the middle is (20, 20), and x 23 is
// compared with x 17. A null output is skipped.
void MiddleGradient(const unsigned char* image, int stride, int width, int height,
                    const short* segment, int d, short* horizontal, short* vertical)
{
    int mx = (segment[0] + segment[2]) / 2, my = (segment[1] + segment[3]) / 2;
    auto at = [&](int x, int y) { return ClampedPixel(image, stride, width, height, x, y); };
    if (horizontal != nullptr) {
        *horizontal = static_cast<short>(at(mx + d, my) - at(mx - d, my));
    }
    if (vertical != nullptr) {
        *vertical = static_cast<short>(at(mx, my + d) - at(mx, my - d));
    }
}

} // namespace

void PatternDetect::GetMiddleGradient(const unsigned char* image, int stride, const short* segment,
                                      int d, short* horizontal, short* vertical)
{
    if (image == nullptr || segment == nullptr) {
        return;
    }
    // Without the picture size only the row length bounds the reads.
    MiddleGradient(image, stride, stride, INT_MAX, segment, d, horizontal, vertical);
}

// Finds the next corner along one axis: axis 0 steps in y and tolerates drift in x, axis 1 the
// reverse. forward looks toward larger coordinates. Returns an index into points, or -1 if nothing
// fits.
int GetNearbyPoint(const unsigned short* points, int count, int axis, int spacing, bool forward,
                   const short* reference)
{
    int refM = axis == 0 ? reference[1] : reference[0];
    int refN = axis == 0 ? reference[0] : reference[1];
    int chosen = -1;
    int64_t chosenE = 0, chosenD2 = 0;
    for (int i = 0; i < count; ++i) {
        int m = axis == 0 ? points[2 * i + 1] : points[2 * i];
        int n = axis == 0 ? points[2 * i] : points[2 * i + 1];
        if (forward ? m < refM : m > refM) {
            continue;
        }
        // 64 bits: the spacing products pass int from a spacing of 23170 on
        const int64_t sp = spacing;
        // a is the step along the axis, e the drift across it. With a spacing of 20 the step must
        // be at least 10 and larger than the drift, the drift below 30 and the distance below 40.
        // The reference point itself fails, as its step of 0 does not exceed its drift.
        int64_t e = std::abs(n - refN), a = std::abs(m - refM);
        int64_t d2 = a * a + e * e;
        if (!(e < (3 * sp) / 2 && a > e && a >= sp / 2 && a < 3 * sp && d2 < 4 * sp * sp)) {
            continue;
        }
        // The first fit is taken as it comes. A later one replaces it if it is nearer and drifts
        // less than 4 pixels more, so the outcome can depend on the list order.
        if (chosen < 0 || (e < chosenE + 4 && d2 < chosenD2)) {
            chosen = i;
            chosenE = e;
            chosenD2 = d2;
        }
    }
    return chosen;
}

// Tries the points from the farthest to the nearest until one is the lower corner of a dark
// square, lying up-left of it for referenceX 0 and up-right otherwise. On success out[0..1] is
// that corner, out[2..3] its neighbour in the row, and the result is the neighbour's index in the
// shortened list. out needs room for six values.
int GetFirstPt(const unsigned char* image, int stride, unsigned short* points, int* count,
               int rowSpacing, int columnSpacing, unsigned short referenceX,
               unsigned short referenceY, short* out, int width, int height)
{
    const int g = std::max(rowSpacing, columnSpacing) / 8;
    const bool rightward = referenceX != 0;
    while (*count > 0) {
        int far = 0;
        float farDist = -1.0f;
        for (int i = 0; i < *count; ++i) {
            float dx = static_cast<float>(points[2 * i] - referenceX);
            float dy = static_cast<float>(points[2 * i + 1] - referenceY);
            float d = dx * dx + dy * dy;
            if (d > farDist) {
                far = i;
                farDist = d;
            }
        }
        out[0] = static_cast<short>(points[2 * far]);
        out[1] = static_cast<short>(points[2 * far + 1]);
        // The tried point leaves the caller's list for good, which ends the loop and makes the
        // next call start elsewhere.
        RemovePoint(points, count, far);
        if (*count == 0) {
            return far;
        }
        int u = GetNearbyPoint(points, *count, 0, rowSpacing, false, out);
        if (u < 0) {
            continue;
        }
        out[2] = static_cast<short>(points[2 * u]);
        out[3] = static_cast<short>(points[2 * u + 1]);
        short h = 0, v = 0;
        MiddleGradient(image, stride, width, height, out, g, &h, nullptr);
        // The side up to the upper neighbour must show a step of more than 40 levels, darker where
        // the square is expected.
        if (referenceX == 0 ? !(h > 40) : !(h < -40)) {
            continue;
        }
        int w = GetNearbyPoint(points, *count, 1, columnSpacing, rightward, out);
        if (w < 0) {
            continue;
        }
        out[4] = static_cast<short>(points[2 * w]);
        out[5] = static_cast<short>(points[2 * w + 1]);
        // From out + 2 the segment joins the upper and the row neighbour, a diagonal through the
        // square's centre, where the brightness must be flat.
        MiddleGradient(image, stride, width, height, out + 2, g, &h, &v);
        if (!(h > -40 && h < 40 && v > -40 && v < 40)) {
            continue;
        }
        out[2] = out[4];
        out[3] = out[5];
        MiddleGradient(image, stride, width, height, out, g, nullptr, &v);
        if (!(v > 40)) {
            continue;
        }
        return w;
    }
    return -1;
}

// Walks the grid from its first point, which the caller has put in grid[0..1], and its second at
// firstIndex. Rows run sideways, and a new row starts one spacing above the start of the last, so
// they come out bottom to top. A missing neighbour gives 0; points is used up on the way.
int GetCorrectPtsEx(int rows, int columns, unsigned short* points, int count, int rowSpacing,
                    int columnSpacing, int firstIndex, int rightward, short* grid)
{
    if (!FitsGrid(rows, columns)) {
        return 0;
    }
    const int total = rows * columns;
    if (total < 2 || firstIndex < 0 || firstIndex >= count) {
        return 0;
    }
    grid[2] = static_cast<short>(points[2 * firstIndex]);
    grid[3] = static_cast<short>(points[2 * firstIndex + 1]);
    // The first grid point has already left the list, so total - 1 points must remain, 11 for a 4
    // x 3 grid.
    if (total - 2 >= count) {
        return 0;
    }
    RemovePoint(points, &count, firstIndex);
    int placed = 2;
    // Takes list point k as grid point g; the last grid point may use up the
    // list, any earlier one may not.
    auto take = [&](int k, int g) {
        grid[2 * g] = static_cast<short>(points[2 * k]);
        grid[2 * g + 1] = static_cast<short>(points[2 * k + 1]);
        ++placed;
        if (count == 1) {
            return placed == total;
        }
        RemovePoint(points, &count, k);
        return true;
    };
    for (int c = 2; c < columns; ++c) {
        int k = GetNearbyPoint(points, count, 1, columnSpacing, rightward != 0, &grid[2 * (c - 1)]);
        if (k < 0 || !take(k, c)) {
            return 0;
        }
    }
    for (int r = 1; r < rows; ++r) {
        int k = GetNearbyPoint(points, count, 0, rowSpacing, false, &grid[2 * (r - 1) * columns]);
        if (k < 0 || !take(k, r * columns)) {
            return 0;
        }
        for (int c = 1; c < columns; ++c) {
            k = GetNearbyPoint(points, count, 1, columnSpacing, rightward != 0,
                               &grid[2 * (r * columns + c - 1)]);
            if (k < 0 || !take(k, r * columns + c)) {
                return 0;
            }
        }
    }
    if (placed < total) {
        return 0;
    }
    for (int i = 0; i < 2 * total; ++i) {
        points[i] = static_cast<unsigned short>(grid[i]);
    }
    return total;
}

// Repeats start and walk until a grid is complete and then writes it to the front of points. The
// walk consumes scratch, so a failed one costs points nothing beyond the start corners GetFirstPt
// removed.
int GetCorrectPts(const unsigned char* image, int stride, int rows, int columns,
                  unsigned short* points, int count, int rowSpacing, int columnSpacing,
                  unsigned short referenceX, unsigned short referenceY, int width, int height)
{
    if (image == nullptr || points == nullptr || !FitsGrid(rows, columns)) {
        return 0;
    }
    const int total = rows * columns;
    short grid[2 * kMaxGrid] = {};
    std::vector<unsigned short> scratch;
    while (true) {
        short first[6] = {};
        int firstIndex = GetFirstPt(image, stride, points, &count, rowSpacing, columnSpacing,
                                    referenceX, referenceY, first, width, height);
        if (firstIndex < 0) {
            return 0;
        }
        grid[0] = first[0];
        grid[1] = first[1];
        // the walk writes the whole grid over its list, which may hold one point less
        scratch.assign(2 * std::max(count, total), 0);
        std::copy(points, points + 2 * count, scratch.begin());
        if (GetCorrectPtsEx(rows, columns, scratch.data(), count, rowSpacing, columnSpacing,
                            firstIndex, referenceX != 0, grid) == total) {
            break;
        }
        // total - 1 points were enough for the walk that just failed, but the next start would
        // take away one more.
        if (count < total) {
            return 0;
        }
    }
    for (int i = 0; i < 2 * total; ++i) {
        points[i] = static_cast<unsigned short>(grid[i]);
    }
    return total;
}

// Candidates and contrast come from detect, final positions from refine, which has the same size
// and stride. out takes nx x ny pairs of x and y and is not touched until the whole grid is found,
// so a failed attempt leaves it as it was.
int PatternDetect::DetectRectFromWorld(const unsigned char* detect, const unsigned char* refine,
                                       int width, int height, int stride, int nx, int ny, int sx,
                                       int sy, float* out)
{
    if (detect == nullptr || refine == nullptr || out == nullptr || width <= 0 || height <= 0 ||
        stride < width || !FitsGrid(nx, ny) || !UsableSpacing(sx) || !UsableSpacing(sy)) {
        return 0;
    }
    const int total = nx * ny;
    std::vector<unsigned char> flags(static_cast<size_t>(width) * height, 0);
    FlagCorners(detect, stride, width, height,
                [](const unsigned char* img, int st, int, int x, int y) { return CheckPixelEx(img, x, y, st); },
                nullptr, flags);
    // the 500th candidate ends the detection
    std::vector<unsigned short> points(2 * kMaxCandidates, 0);
    int count = ClusterFlags(flags, width, height, points.data(), kMaxCandidates);
    if (count > kMaxWorldCandidates || count < total ||
        GetCorrectPts(detect, stride, ny, nx, points.data(), count, sy, sx, 0, 0, width, height) != total) {
        return 0;
    }
    for (int k = 0; k < total; ++k) {
        float x = points[2 * k], y = points[2 * k + 1];
        if (!(x < width && y < height)) {
            break;
        }
        // With reference (0, 0) the walk starts at the lower right and goes left and up. Reversing
        // it puts the top left point first: in a 4 x 3 grid k = 0 goes to slot 11 and k = 11 to
        // slot 0.
        int o = total - 1 - k;
        RefineCorner(refine, stride, width, height, x, y, &out[2 * o], &out[2 * o + 1]);
    }
    return total;
}

// Tries the closed picture, its binary form, the picture itself, the opened picture and that one
// dilated twice more, stopping at the first full grid. Refinement reads the unfiltered image in
// each attempt. A work buffer, if given, must hold 2 x stride x height bytes.
int PatternDetect::DetectRectFromWorldImage(const unsigned char* image, unsigned char* work,
                                            const bool* mask, int width, int height, int stride,
                                            int nx, int ny, int sx, int sy, float* out)
{
    if (image == nullptr || out == nullptr || width <= 0 || height <= 0 || stride < width ||
        !FitsGrid(nx, ny) || !UsableSpacing(sx) || !UsableSpacing(sy)) {
        return 0;
    }
    std::vector<unsigned char> own;
    if (work == nullptr) {
        own.resize(2 * static_cast<size_t>(stride) * height);
        work = own.data();
    }
    unsigned char* a = work;
    unsigned char* b = work + static_cast<size_t>(stride) * height;
    auto detect = [&](const unsigned char* img) {
        return DetectRectFromWorld(img, image, width, height, stride, nx, ny, sx, sy, out);
    };
    const int total = nx * ny;
    // Each chain runs from the image through the work images and leaves its
    // result in the one it returns; their unwritten borders hold the image.
    auto chain = [&](std::initializer_list<std::pair<WindowOperation, int>> steps) {
        ImageProcess::CopyImage(image, width, height, stride, a, stride);
        ImageProcess::CopyImage(image, width, height, stride, b, stride);
        const unsigned char* in = image;
        for (const auto& [op, times] : steps) {
            in = ApplyTimes(op, times, in, width, height, stride, a, b);
        }
        return in;
    };

    const unsigned char* closed = chain({{&ImageProcess::DilateImage, 3}, {&ImageProcess::ErodeImage, 3}});
    if (detect(closed) == total) {
        return total;
    }
    unsigned char* binary = closed == a ? b : a;
    ImageProcess::BinaryImage(closed, width, height, stride, binary, stride, 0, mask);
    if (detect(binary) == total) {
        return total;
    }
    if (detect(image) == total) {
        return total;
    }
    const unsigned char* opened = chain({{&ImageProcess::ErodeImage, 3}, {&ImageProcess::DilateImage, 3}});
    if (detect(opened) == total) {
        return total;
    }
    return detect(ApplyTimes(&ImageProcess::DilateImage, 2, opened, width, height, stride, a, b));
}
