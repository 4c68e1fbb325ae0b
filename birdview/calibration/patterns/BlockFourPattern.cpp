/*
 * Finds the eight corners of two dark blocks in a camera picture and pairs them by index with
 * ground positions for the camera fit. The major stage searches the camera picture itself. The
 * minor stage resamples the ground around the blocks into a flat picture, so it depends on the
 * externals already held for that camera. Corners go through SortPatternPixel before a fit,
 * because pixel i and ground point i must be the same corner. The manual and tuning flows share
 * the picking methods, and stored major pixels serve as suggestions where detection misses a
 * block.
 */
#include "BlockFourPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "AdjustUtilities.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// Two blocks of four corners: indices 0 to 3 are the left block in the picture and 4 to 7 the
// right one, each as far-left, far-right, near-left, near-right.
constexpr int kPatternPoints = 8;

const float kRegions[4][4] = {
    {0.0f, 0.29167f, 1.0f, 0.666667f},
    {0.02f, 0.18f, 0.96f, 0.66667f},
    {0.0f, 0.29167f, 1.0f, 0.666667f},
    {0.02f, 0.18f, 0.96f, 0.66667f},
};
// margin and minimum-length fractions of the search per camera; cameras 4
// and 5 look like the side cameras
const float kMarginFraction[6] = {0.01f, 0.2f, 0.01f, 0.2f, 0.2f, 0.2f};
const float kMinLengthFraction[6] = {0.031f, 0.01f, 0.031f, 0.01f, 0.01f, 0.01f};

// Guards the tables with four rows, the search regions and the ground layout. Detection itself
// also accepts cameras 4 and 5, which have entries in the two fraction tables but no layout here.
bool Known(int camera)
{
    return camera >= 0 && camera < 4;
}

int Clip(int v, int lo, int hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// A region cut to the bounds [x0, x1) x [y0, y1); false when nothing is left.
bool ClipRegion(int& x, int& y, int& w, int& h, int x0, int y0, int x1, int y1)
{
    // Both ends are clipped before the size is taken, so a region hanging over the left bound
    // loses width instead of shifting: x = -5, w = 20 in [0, 10) becomes x = 0, w = 10. A region
    // wholly outside collapses to size 0 and gives false.
    int l = Clip(x, x0, x1), t = Clip(y, y0, y1);
    int r = Clip(x + w, x0, x1), b = Clip(y + h, y0, y1);
    x = l;
    y = t;
    w = r - l;
    h = b - t;
    return w > 0 && h > 0;
}

// Moves an edge end outward along f to the strongest rise of the picture,
// reading only inside the region.
Vector2f PushEnd(const unsigned char* view, int stride, int x0, int y0, int x1, int y1,
                 const Vector2f& p, const Vector2f& f)
{
    // Written as one positive test, so a NaN coordinate counts as outside and is not turned into
    // an index.
    auto inside = [&](const Vector2f& q) {
        return q.x >= x0 && q.y >= y0 && q.x < x1 && q.y < y1;
    };
    auto at = [&](const Vector2f& q) {
        return static_cast<int>(view[static_cast<size_t>(static_cast<int>(q.y)) * stride +
                                     static_cast<int>(q.x)]);
    };
    int best = 0;
    Vector2f moved = p;
    bool any = false;
    // Tries ten positions one step apart and compares each with the picture three steps further
    // out. Grey 40 at q and 120 at r scores 80, and the highest score wins. Ties keep the position
    // nearest to the start.
    for (int t = 0; t <= 9; ++t) {
        Vector2f q = p + f * static_cast<float>(t);
        Vector2f r = p + f * static_cast<float>(t + 3);
        if (!inside(q) || !inside(r)) {
            continue;
        }
        int g = at(r) - at(q);
        if (!any || g > best) {
            best = g;
            moved = q;
            any = true;
        }
    }
    // Without a brightening anywhere along the way, the end stays where it was.
    return any && best > 0 ? moved : p;
}

// One refinement run of a quad c0 upper left, c1 upper right, c2 lower left,
// c3 lower right.
void RefineQuad(const unsigned char* view, int stride, int x0, int y0, int x1, int y1,
                Vector2f* c)
{
    // Holds the two ends of one side after each has been pushed outward along that side.
    struct Edge {
        Vector2f a, b;
    };
    auto push = [&](const Vector2f& a, const Vector2f& b) {
        Vector2f d = (b - a).Normalized();
        float m = std::max(std::fabs(d.x), std::fabs(d.y));
        // Catches a side of no length, whose direction cannot be scaled; its ends are kept as they
        // are.
        if (!(m > 0.0f)) {
            return Edge{a, b};
        }
        // Scales the direction so that its larger component is 1. Each step of PushEnd then moves
        // one whole pixel along the main axis: (0.6, 0.8) becomes (0.75, 1).
        Vector2f e = d * (1.0f / m);
        return Edge{PushEnd(view, stride, x0, y0, x1, y1, a, e * -1.0f),
                    PushEnd(view, stride, x0, y0, x1, y1, b, e)};
    };
    // All four sides are pushed before any corner is rewritten, so every push starts from the same
    // quad. The order of the arguments decides which end is which: top.b is the left end of the
    // top side and top.a the right one.
    Edge left = push(c[0], c[2]);
    Edge top = push(c[1], c[0]);
    Edge bottom = push(c[2], c[3]);
    Edge right = push(c[3], c[1]);
    // sides through the moved ends of their neighbours
    Vector2f l1 = top.b, l2 = bottom.a;
    // A pushed end lies on the boundary of the side it runs into, so the right side is drawn
    // through the right ends of the bottom and top sides. The other three follow the same scheme,
    // and the corners are their crossings.
    Vector2f r1 = bottom.b, r2 = top.a;
    Vector2f t1 = right.b, t2 = left.a;
    Vector2f b1 = left.b, b2 = right.a;
    Vector2f::GetLineCross(c[0], l1, l2, t1, t2);
    Vector2f::GetLineCross(c[1], r1, r2, t1, t2);
    Vector2f::GetLineCross(c[2], l1, l2, b1, b2);
    Vector2f::GetLineCross(c[3], r1, r2, b1, b2);
}

} // namespace

BlockFourPattern* BlockFourPattern::GetInstance()
{
    // One shared object, built on the first call and living until the program ends. The caller
    // gets a pointer it must not delete, and calibration state stays in it between calls.
    static BlockFourPattern instance;
    return &instance;
}

Vector3f BlockFourPattern::GetBlankRectSize()
{
    // The length lies along x and the width along z, as in the ground positions.
    return Vector3f(static_cast<float>(mBlankLength), 0.0f, static_cast<float>(mBlankWidth));
}

float BlockFourPattern::GetFrontPosition()
{
    // Distance from the middle of the blank area to its front end, less the front margin: length
    // 500 and margin 100 give 150.
    return static_cast<float>(mBlankLength / 2 - mFrontMargin);
}

void BlockFourPattern::ParseParams(float* params)
{
    if (params == nullptr) {
        return;
    }
    // The array must hold at least four numbers in this order. PatternInt cuts off fractions and
    // turns values an int cannot hold into 0; a block size of 0 later makes GenerateMinorParams
    // return an empty picture.
    mBlockSize = PatternInt(params[0]);
    mFrontMargin = PatternInt(params[1]);
    mBlankLength = PatternInt(params[2]);
    mBlankWidth = PatternInt(params[3]);
}

void BlockFourPattern::GetMajorDetectRegion(int camera, float* region) const
{
    if (region == nullptr) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        // A camera without a row gets an all-zero region, and its zero width makes
        // DetectMajorBlocks return 0.
        region[i] = Known(camera) ? kRegions[camera][i] : 0.0f;
    }
}

int BlockFourPattern::GetMajorPointCount(int) const
{
    return kPatternPoints;
}

int BlockFourPattern::GetMinorPointCount(int) const
{
    return kPatternPoints;
}

void BlockFourPattern::FillMajorPatternPos(Vector3f* out, int camera) const
{
    // Both stages use the same eight ground points, so a change to the minor table also moves the
    // major positions.
    FillMinorPatternPos(out, camera);
}

void BlockFourPattern::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || !Known(camera)) {
        return;
    }
    // m is the gap between the blank area's end and a block, B half the blank length, and a the
    // far edge of a block measured from that end. Size 100 and length 500 give m = 10, B = 250, a
    // = 110, so camera 0's first block covers x 260 to 360 and z -210 to -110.
    const int s = mBlockSize, m = s / 10, B = mBlankLength / 2, a = m + s;
    // The four rows describe four blocks in total, each shared by two neighbours: the second block
    // of camera 0 is the first of camera 1, and so on round to camera 3. Within a row the points
    // follow the picture order that SortPatternPixel produces, so the two must be changed
    // together.
    const int table[4][8][2] = {
        {{B + a, -a - s}, {B + a, -a}, {B + m, -a - s}, {B + m, -a},
         {B + a, a}, {B + a, a + s}, {B + m, a}, {B + m, a + s}},
        {{B + a, a + s}, {B + m, a + s}, {B + a, a}, {B + m, a},
         {-B - m, a + s}, {-B - a, a + s}, {-B - m, a}, {-B - a, a}},
        {{-B - a, a + s}, {-B - a, a}, {-B - m, a + s}, {-B - m, a},
         {-B - a, -a}, {-B - a, -a - s}, {-B - m, -a}, {-B - m, -a - s}},
        {{-B - a, -a - s}, {-B - m, -a - s}, {-B - a, -a}, {-B - m, -a},
         {B + m, -a - s}, {B + a, -a - s}, {B + m, -a}, {B + a, -a}},
    };
    for (int i = 0; i < kPatternPoints; ++i) {
        out[i] = GroundAt(table[camera][i][0], table[camera][i][1]);
    }
}

void BlockFourPattern::GetMainQuad(int, int* quad) const
{
    if (quad == nullptr) {
        return;
    }
    // Picks the corners around the gap between the blocks: the inner far corners 1 and 4, then the
    // inner near corners 3 and 6. GenerateMinorParams relies on far coming before near to get the
    // direction of its vertical axis.
    quad[0] = 1;
    quad[1] = 4;
    quad[2] = 3;
    quad[3] = 6;
}

int BlockFourPattern::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x,
                                         int y, int width, int height, Vector2f* out,
                                         bool fromPrevious) const
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) {
        return 0;
    }
    const CameraInternal& in = mCameraInternals[camera];
    // Compares the pixel density across with that down. Missing sensor sizes or a zero height
    // leave 1, which means no stretching.
    float ratio = 1.0f;
    if (in.sensorWidth > 0.0f && in.sensorHeight > 0.0f && in.height > 0) {
        ratio = (static_cast<float>(in.width) / in.sensorWidth) /
                (static_cast<float>(in.height) / in.sensorHeight);
    }
    // Outside 0.8 to 1.2 the picture is stretched along its sparser axis so that blocks keep
    // closer to their true proportions for the quad search. The factor is cut to a whole number: a
    // ratio of 0.4 gives sx = 2.
    if (!(ratio >= 0.8f && ratio <= 1.2f) && std::isfinite(ratio) && ratio > 0.0f) {
        int sx = ratio < 1.0f ? static_cast<int>(1.0f / ratio) : 1;
        int sy = ratio > 1.0f ? static_cast<int>(ratio) : 1;
        int w2 = static_cast<int>(sx * in.width + 0.5), h2 = static_cast<int>(sy * in.height + 0.5);
        std::vector<unsigned char> stretched(static_cast<size_t>(w2) * h2);
        ImageProcess::ScaleImage(view, in.width, in.height, stride, stretched.data(), w2, h2, w2);
        int n = DetectMajorBlocks(stretched.data(), w2, camera, static_cast<int>(sx * x + 0.5),
                                  static_cast<int>(sy * y + 0.5), static_cast<int>(sx * width + 0.5),
                                  static_cast<int>(sy * height + 0.5), out, fromPrevious);
        for (int i = 0; i < n; ++i) {
            out[i].x /= static_cast<float>(sx);
            out[i].y /= static_cast<float>(sy);
        }
        return n;
    }
    return DetectMajorBlocks(view, stride, camera, x, y, width, height, out, fromPrevious);
}

int BlockFourPattern::DetectMajorBlocks(const unsigned char* view, int stride, int camera, int x,
                                        int y, int w, int h, Vector2f* out,
                                        bool fromPrevious) const
{
    if (view == nullptr || out == nullptr || w <= 0 || h <= 0 || camera < 0 || camera > 5) {
        return 0;
    }
    // Width of the left and right search halves, which leave a strip free in the middle. For
    // camera 0 and w = 1000 each half is 495 wide, so the right one starts 505 after x and 10
    // columns are skipped.
    const int half = static_cast<int>((1.0 - static_cast<double>(kMarginFraction[camera])) * w * 0.5);
    const int maxLength = static_cast<int>(0.2 * w);
    const int minLength = static_cast<int>(kMinLengthFraction[camera] * static_cast<float>(w));
    int lx = x, ly = y, lw = half, lh = h;
    int rx = x + w - half, ry = y, rw = half, rh = h;
    if (fromPrevious) {
        Vector2f p[kPatternPoints] = {};
        RetrieveMajorPatternPixel(camera, p, kPatternPoints);
        // Margin around the previous blocks, a twelfth of the search width: 100 for w = 1200.
        const float c = static_cast<float>(w / 12);
        // Uses the sorted order of the stored corners: p[2] is the leftmost and p[1] the right end
        // of the left block, while p[4] and p[7] bound the right block. With p[2].x = 300, p[1].x
        // = 420 and c = 100 the left search covers x 200 to 520.
        lx = std::max(static_cast<int>(p[2].x - c), x);
        ly = std::max(static_cast<int>(p[0].y - c), y);
        lw = static_cast<int>(p[1].x - p[2].x + 2 * c);
        lh = static_cast<int>(p[3].y - p[0].y + 2 * c);
        rx = static_cast<int>(p[4].x - c);
        ry = std::max(static_cast<int>(p[5].y - c), y);
        rw = static_cast<int>(p[7].x - p[4].x + 2 * c);
        rh = static_cast<int>(p[6].y - p[5].y + 2 * c);
    }
    // stored pixels may lie anywhere: both regions stay inside the search region
    const bool leftOk = ClipRegion(lx, ly, lw, lh, x, y, x + w, y + h);
    const bool rightOk = ClipRegion(rx, ry, rw, rh, x, y, x + w, y + h);
    // Treats the points as a plain run of floats, x then y, so corners + 8 is out[4]. This depends
    // on Vector2f holding exactly two floats.
    float* corners = reinterpret_cast<float*>(out);
    // The left search must run first. It can write more than four corners before cutting them down
    // to one quad, and the right search then overwrites whatever spilled past index 3. For the
    // same reason out needs room for more than eight points.
    int nl = leftOk ? DetectOneQuad(view, stride, camera, lx, ly, lw, lh, maxLength, minLength, corners) : 0;
    // A zero first corner marks a block as not found. A return value of 4 does not tell which side
    // is missing; GeneratePickingImage reads this mark to fill the right half.
    if (nl == 0) {
        out[0] = Vector2f(0.0f, 0.0f);
    }
    int nr = rightOk ? DetectOneQuad(view, stride, camera, rx, ry, rw, rh, maxLength, minLength,
                                     corners + 8)
                     : 0;
    if (nr == 0) {
        out[4] = Vector2f(0.0f, 0.0f);
    }
    // Only a full set is refined and sorted. With one block missing, the corners stay as the line
    // search returned them.
    if (nl + nr == kPatternPoints) {
        for (int i = 0; i < kPatternPoints; ++i) {
            PatternDetect::GetAccuratePoint(view, stride, out[i].x, out[i].y, &out[i].x, &out[i].y);
        }
        SortPatternPixel(out, camera);
    }
    return nl + nr;
}

int BlockFourPattern::DetectOneQuad(const unsigned char* view, int stride, int camera, int x, int y,
                                    int w, int h, int maxLength, int minLength, float* out) const
{
    if (view == nullptr || out == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    const float angleTh = camera == 0 || camera == 2 ? 20.0f : 25.0f;
    const size_t size = static_cast<size_t>(w) * h;
    std::vector<unsigned char> work(size), plain(size);
    static const int kChain[5] = {6, 1, 1, 1, 1};
    int n = 0;
    // Up to four rounds with scale 0.2, 0.4, 0.6 and 0.8, ending at the first hit. Each round
    // tries the plain detection picture first and then a processed one, whose chain grows from two
    // to five entries.
    for (int u = 0; u < 4 && n == 0; ++u) {
        const float scale = 0.2f * static_cast<float>(u + 1);
        ImageProcess::GenerateDetectImage(view, stride, work.data(), w, x, y, w, h, nullptr, 0);
        for (float extend : {1.5f, 2.0f}) {
            n = PatternDetect::DetectQuadByLines(work.data(), w, 0, 0, w, h, scale, extend, angleTh,
                                                 1024, maxLength, minLength, 4, false, out);
            if (n > 0) {
                break;
            }
        }
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                // The search ran on a cut-out, so its corners are moved back to picture
                // coordinates before anything else uses them.
                out[2 * i] += static_cast<float>(x);
                out[2 * i + 1] += static_cast<float>(y);
            }
            break;
        }
        ImageProcess::GenerateDetectImage(view, stride, work.data(), w, x, y, w, h, kChain, u + 2);
        ImageProcess::GenerateDetectImage(view, stride, plain.data(), w, x, y, w, h, nullptr, 0);
        // Keeps a processed pixel only where it is at least 50 brighter than the plain one: 180
        // over 120 stays 180, while 160 over 120 falls back to 120. Small changes therefore do not
        // disturb the edges.
        for (size_t i = 0; i < size; ++i) {
            if (static_cast<int>(work[i]) - plain[i] <= 49) {
                work[i] = plain[i];
            }
        }
        for (float extend : {1.5f, 2.0f}) {
            n = PatternDetect::DetectQuadByLines(work.data(), w, 0, 0, w, h, scale, extend, angleTh,
                                                 1024, maxLength, minLength, 4, false, out);
            if (n > 0) {
                break;
            }
        }
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                out[2 * i] += static_cast<float>(x);
                out[2 * i + 1] += static_cast<float>(y);
            }
            for (int q = 0; q < n / 4; ++q) {
                Vector2f* c = reinterpret_cast<Vector2f*>(out + 8 * q);
                // Corners found in the processed picture can be displaced, so they are pulled to
                // the edges of the unprocessed view. The second run starts from the corners of the
                // first.
                RefineQuad(view, stride, x, y, x + w, y + h, c);
                RefineQuad(view, stride, x, y, x + w, y + h, c);
            }
        }
    }
    // More than one quad was found; the caller has room for one per side.
    if (n >= 5) {
        RetainTallestQuad(reinterpret_cast<Vector2f*>(out), n);
        n = 4;
    }
    return n;
}

void BlockFourPattern::RetainTallestQuad(Vector2f* points, int count) const
{
    if (points == nullptr) {
        return;
    }
    int best = 0;
    float bestArea = 0.0f;
    // Compares by area, summed from the two triangles on either side of the diagonal c[1] to c[2];
    // a square of side 10 gives 50 + 50. The count must be a multiple of 4. On equal areas the
    // earlier quad wins.
    for (int j = 0; 4 * j < count; ++j) {
        const Vector2f* c = points + 4 * j;
        float area = Vector2f::TriangleArea(c[0], c[1], c[2]) + Vector2f::TriangleArea(c[3], c[1], c[2]);
        if (area > bestArea) {
            bestArea = area;
            best = j;
        }
    }
    if (best != 0) {
        std::memmove(points, points + 4 * best, 4 * sizeof(Vector2f));
    }
}

void BlockFourPattern::SortPatternPixel(Vector2f* points, int) const
{
    if (points == nullptr) {
        return;
    }
    Vector2f t[kPatternPoints];
    std::copy(points, points + kPatternPoints, t);
    float* f = reinterpret_cast<float*>(t);
    // Sorting by x splits the blocks: the first four points are the left one. This requires the
    // blocks not to overlap in x, and the outermost corner on each side to be the near one, as in
    // a view where the blocks spread towards the camera.
    PatternDetect::SortFloatArray(f, 8, 2, 0);
    // Leaves the leftmost point alone and sorts the other three by y, which puts near-right last.
    // The two far corners are then put in x order. The right block is handled alike, with its
    // rightmost point, near-right, left alone.
    PatternDetect::SortFloatArray(f + 2, 3, 2, 1);
    PatternDetect::SortFloatArray(f + 8, 3, 2, 1);
    PatternDetect::SortFloatArray(f + 2, 2, 2, 0);
    PatternDetect::SortFloatArray(f + 8, 2, 2, 0);
    // Moves the leftmost point to third place. Left corners (250,480), (300,400), (380,400),
    // (350,480) come out as (300,400), (380,400), (250,480), (350,480).
    const int order[kPatternPoints] = {1, 2, 0, 3, 4, 5, 6, 7};
    for (int i = 0; i < kPatternPoints; ++i) {
        points[i] = t[order[i]];
    }
}

void BlockFourPattern::GenerateMinorParams(int camera, int& width, int& height, int& bandWidth,
                                           Vector3f& origin, Vector3f& axisX,
                                           Vector3f& axisY) const
{
    Vector3f p[kPatternPoints] = {};
    FillMajorPatternPos(p, camera);
    const float s = static_cast<float>(mBlockSize);
    // Ground units per minor pixel, chosen so that a block is 100 pixels wide whatever its size.
    const float ps = static_cast<float>(mBlockSize / 100.0);
    // The width spans both blocks plus 0.6 of a block at each end, and the height is 2.2 blocks.
    // With size 100 and camera 0 this gives 540 by 220 pixels and bands 220 wide, so each block
    // sits centred in its band with 60 pixels around it.
    const float l = 0.6f * s + 0.6f * s + (p[0] - p[5]).Length();
    const float hm = (p[0] - p[2]).Length() * 2.2f;
    // Without a usable block size the divisions below have no meaning. The zero sizes make
    // DetectMinorPattern give up.
    if (!(ps > 0.0f)) {
        width = height = bandWidth = 0;
        origin = axisX = axisY = Vector3f(0.0f, 0.0f, 0.0f);
        return;
    }
    width = static_cast<int>(static_cast<double>(l / ps) + 0.5);
    height = static_cast<int>(static_cast<double>(hm / ps) + 0.5);
    bandWidth = static_cast<int>(static_cast<double>((p[0] - p[1]).Length()) * 2.2 / ps + 0.5);
    int q[4];
    GetMainQuad(camera, q);
    // axisY points from the near to the far side of the blocks, and axisX from the left block to
    // the right one. Both lie on the ground.
    axisY = ((p[q[0]] + p[q[1]]) * 0.5f - (p[q[2]] + p[q[3]]) * 0.5f).Normalized();
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    // Starts at the centre of the gap and goes half the height outward and half the width left,
    // which is pixel (0, 0). For camera 0 with size 100 and length 500, the centre (310, 0) leads
    // to x = 420, z = -270.
    origin = axisY * (hm / 2.0f) + (p[q[0]] + p[q[3]]) * 0.5f - axisX * (l / 2.0f);
    // Scaled last, because the origin needs unit axes. From here on, one step along an axis is one
    // minor pixel.
    axisX = axisX * ps;
    axisY = axisY * ps;
}

void BlockFourPattern::CameraFrame(int camera, Vector3f& position, Vector3f& forward,
                                   Vector3f& up, Vector3f& right) const
{
    const CameraExternal& ex = mCameraExternals[camera];
    position = ex.CameraPos;
    forward = (ex.LookatPos - ex.CameraPos).Normalized();
    up = ex.CameraUp;
    // Derived from forward and up, so it is perpendicular to both even when the stored up is
    // tilted against the viewing direction.
    right = (forward ^ up).Normalized();
}

// Resamples the ground, searches one block in each outer band and fills a missing block with
// suggestions. The result counts detected corners only, so below eight some of out may be
// suggestions. out receives eight points in minor pixels; width and height are set only when
// outImage is given.
int BlockFourPattern::DetectMinorPattern(const unsigned char* view, int stride, int camera,
                                         Vector2f* out, unsigned char* outImage, int& width,
                                         int& height)
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) {
        return 0;
    }
    Vector3f position, forward, up, right;
    CameraFrame(camera, position, forward, up, right);
    int w = 0, h = 0, b = 0;
    Vector3f origin, axisX, axisY;
    GenerateMinorParams(camera, w, h, b, origin, axisX, axisY);
    // a band of the layout is far smaller than this; larger values come
    // from parameters no ground can hold
    if (w <= 0 || h <= 0 || b <= 0 || w > 8192 || h > 8192 || 2 * b > w) {
        return 0;
    }
    const CameraInternal* internal = &mCameraInternals[camera];
    const size_t size = static_cast<size_t>(w) * h;
    std::vector<unsigned char> minor(size, 127), detection(2 * size, 127);
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            // Only the two outer bands are resampled, since the blocks lie there. The middle keeps
            // grey 127.
            if (u >= b && u < w - b) {
                continue;
            }
            // Rows run from far to near, so v is subtracted along axisY while u is added along
            // axisX.
            Vector3f g = origin + axisX * static_cast<float>(u) - axisY * static_cast<float>(v);
            Vector2f px = AdjustUtilities::GetCameraPixel(internal, position, forward, up, right, g, nullptr);
            minor[static_cast<size_t>(v) * w + u] =
                ImageProcess::CubeInterpolate(view, internal->width, internal->height, stride, px.x, px.y);
        }
    }
    static const int kClean[4] = {1, 2, 2, 1};
    ImageProcess::GenerateDetectImage(minor.data(), w, detection.data(), w, 0, 0, b, h, kClean, 4);
    ImageProcess::GenerateDetectImage(minor.data(), w, detection.data() + (w - b), w, w - b, 0, b, h,
                                      kClean, 4);
    static const int kRetry0[9] = {5, 1, 1, 1, 2, 2, 2, 3, 6};
    static const int kRetry1[6] = {2, 2, 2, 1, 1, 1};
    static const int kRetry2[2] = {1, 1};
    const int* retries[3] = {kRetry0, kRetry1, kRetry2};
    const int retryCounts[3] = {9, 6, 2};

    Vector2f found[kDetectPoints];
    int bandCount[2] = {0, 0};
    int total = 0;
    std::vector<unsigned char> band(static_cast<size_t>(b) * h);
    for (int k = 0; k < 2; ++k) {
        const int start = k == 0 ? 0 : w - b;
        // The search may return several quads and write past its own four corners. Band 0 is cut
        // to one quad before band 1 writes from index 4, so the bands must stay in this order.
        float* corners = reinterpret_cast<float*>(found + 4 * k);
        int n = PatternDetect::DetectQuadByLines(detection.data(), w, start, 0, b, h, 0.5f, 4.0f, 20.0f,
                                                 1024, h, 8, 3, true, corners);
        for (int r = 0; n == 0 && r < 3; ++r) {
            // each retry works on the previous one's result
            for (int v = 0; v < h; ++v) {
                // The copy gives the processing a source separate from its destination, which is
                // the same band of the detection picture.
                std::memcpy(&band[static_cast<size_t>(v) * b], &detection[static_cast<size_t>(v) * w + start], b);
            }
            ImageProcess::GenerateDetectImage(band.data(), b, detection.data() + start, w, 0, 0, b, h,
                                              retries[r], retryCounts[r]);
            n = PatternDetect::DetectQuadByLines(detection.data(), w, start, 0, b, h, 0.5f, 4.0f, 20.0f,
                                                 1024, h, 8, 3, true, corners);
        }
        if (n > 4) {
            RetainTallestQuad(found + 4 * k, n);
            n = 4;
        }
        if (n == 4) {
            for (int i = 0; i < 4; ++i) {
                Vector2f& c = found[4 * k + i];
                // The corners come from the processed picture but are refined on the untouched
                // resampled one. They already count from the picture's left edge, so start is not
                // added.
                PatternDetect::GetAccuratePoint(minor.data(), w, c.x, c.y, &c.x, &c.y);
            }
        }
        bandCount[k] = n;
        total += n;
    }
    if (total != kPatternPoints) {
        Vector2f stored[32] = {};
        // Asks for up to 32 points so that a longer stored list is not cut to eight and mistaken
        // for a complete set.
        const bool fromStored = RetrieveMajorPatternPixel(camera, stored, 32) == kPatternPoints;
        const float d = static_cast<float>(mBlankWidth) / static_cast<float>(mBlockSize / 100.0);
        const float c = 0.6f * d;
        const float fw = static_cast<float>(w);
        const Vector2f defaults[8] = {{c, c}, {d + c, c}, {c, d + c}, {d + c, d + c},
                                      {fw - c - d, c}, {fw - c, c}, {fw - c - d, d + c}, {fw - c, d + c}};
        for (int k = 0; k < 2; ++k) {
            if (bandCount[k] != 0) {
                continue;
            }
            for (int i = 4 * k; i < 4 * k + 4; ++i) {
                if (!fromStored) {
                    found[i] = defaults[i];
                    continue;
                }
                Vector3f g = AdjustUtilities::GetPosition(internal, position, forward, right, stored[i], 0.0f);
                // Projects the ground point onto the axes. Dividing by the squared length turns
                // ground units into pixels: with 2 units per pixel, 120 units along axisX give 240
                // / 4 = 60.
                float u = (g - origin).Dot(axisX) / axisX.Dot(axisX);
                float v = -(g - origin).Dot(axisY) / axisY.Dot(axisY);
                // Suggestions off the picture are brought 10 pixels inside, where they can be seen
                // and pass the range check in PickingAdjust. The negated test also catches NaN.
                if (!(u >= 0.0f)) {
                    u = 10.0f;
                } else if (u >= fw) {
                    u = fw - 10.0f;
                }
                if (!(v >= 0.0f)) {
                    v = 10.0f;
                } else if (v >= static_cast<float>(h)) {
                    v = static_cast<float>(h) - 10.0f;
                }
                found[i] = Vector2f(u, v);
            }
        }
    }
    std::copy(found, found + kPatternPoints, out);
    if (outImage != nullptr) {
        static const int kSharpen[1] = {8};
        // The shown picture is made afresh from the resampled one, because the retries may have
        // altered the detection picture. outImage must hold w times h bytes.
        ImageProcess::GenerateDetectImage(minor.data(), w, detection.data(), w, 0, 0, b, h, kSharpen, 1);
        ImageProcess::GenerateDetectImage(minor.data(), w, detection.data() + (w - b), w, w - b, 0, b, h,
                                          kSharpen, 1);
        std::memcpy(outImage, detection.data(), size);
        width = w;
        height = h;
    }
    return total;
}

int BlockFourPattern::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out)
{
    if (out == nullptr) {
        return 0;
    }
    int w = 0, h = 0;
    // filled-in blocks are suggestions for the operator, not found corners
    const int n = DetectMinorPattern(view, stride, camera, out, nullptr, w, h);
    // Short of eight, out stays in minor pixels and may include suggestions. Only a full set is
    // converted to camera pixels, so check the count before using the points.
    if (n != GetMinorPointCount(camera)) {
        return n;
    }
    ConvertMinorPixelToCameraPixel(camera, out, kPatternPoints, out);
    SortPatternPixel(out, camera);
    return n;
}

void BlockFourPattern::ConvertMinorPixelToCameraPixel(int camera, const Vector2f* in, int count,
                                                      Vector2f* out) const
{
    if (in == nullptr || out == nullptr || !ValidCamera(camera)) {
        return;
    }
    Vector3f position, forward, up, right;
    CameraFrame(camera, position, forward, up, right);
    int w = 0, h = 0, b = 0;
    Vector3f origin, axisX, axisY;
    GenerateMinorParams(camera, w, h, b, origin, axisX, axisY);
    for (int i = 0; i < count; ++i) {
        // Each point is read completely before its result is written, so in and out may be the
        // same array. The externals must still be those the minor picture was made with, or the
        // pixels land elsewhere.
        Vector3f g = origin + axisX * in[i].x - axisY * in[i].y;
        out[i] = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera], position, forward, up, right, g,
                                                 nullptr);
    }
}

int BlockFourPattern::AdjustMinorPattern(int camera, const Vector2f* pixels, int count)
{
    if (pixels == nullptr || !ValidCamera(camera) || count < 0 || count > kMajorWorldPoints) {
        return ADJUST_ERR_BAD_VALUE;
    }
    // Pixels are matched to ground points by index, so they must arrive in SortPatternPixel order
    // and in camera pixels, not minor pixels.
    Vector3f world[kMajorWorldPoints] = {};
    FillMajorPatternPos(world, camera);
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], pixels, world, count, nullptr);
}

bool BlockFourPattern::CameraPresent(int camera) const
{
    // Camera numbers may have gaps, so a number is looked up in the list rather than compared with
    // the count.
    for (int i = 0; i < mCameraCount; ++i) {
        if (mCameraIds[i] == camera) {
            return true;
        }
    }
    return false;
}

void BlockFourPattern::GeneratePickingImage(const unsigned char* view, int stride, int camera, int phase,
                                            unsigned char* image, int& width, int& height,
                                            Vector2f* points, int& count)
{
    if (view == nullptr || image == nullptr || points == nullptr || !ValidCamera(camera)) {
        return;
    }
    // detection writes up to kDetectPoints; the caller's list holds the eight
    Vector2f found[kMaxPoints] = {};
    // A minor detection that misses a block still leaves suggestions in found, so its count is not
    // needed here.
    if (phase != 0) {
        DetectMinorPattern(view, stride, camera, found, image, width, height);
    } else {
        const CameraInternal* internal = &mCameraInternals[camera];
        GenerateFullImage(view, stride, internal, image, width, height);
        float region[4];
        GetMajorDetectRegion(camera, region);
        const float pw = internal->width, ph = internal->height;
        int n = DetectMajorPattern(view, stride, camera, static_cast<int>(region[0] * pw),
                                   static_cast<int>(region[1] * ph), static_cast<int>(region[2] * pw),
                                   static_cast<int>(region[3] * ph), found, false);
        if (n == GetMajorPointCount(camera)) {
            // A complete detection replaces the stored pixels, which later serve as suggestions in
            // both stages.
            UpdateMajorPatternPixel(camera, found, n);
        } else {
            Vector2f stored[kMaxPoints] = {};
            if (RetrieveMajorPatternPixel(camera, stored, kMaxPoints) != kPatternPoints) {
                // Starting positions for the operator as fractions of the picture, used when no
                // complete set is stored. On a picture 1000 wide the left block spans about 200 to
                // 350.
                const float f[8][2] = {{0.2f, 0.6f},  {0.35f, 0.6f}, {0.2f, 0.7f},  {0.35f, 0.7f},
                                       {0.65f, 0.6f}, {0.8f, 0.6f},  {0.65f, 0.7f}, {0.8f, 0.7f}};
                for (int i = 0; i < kPatternPoints; ++i) {
                    stored[i] = Vector2f(f[i][0] * pw, f[i][1] * ph);
                }
            }
            // Only the block marked as missing is filled in; a detected one keeps its corners.
            if (found[0].x == 0.0f && found[0].y == 0.0f) {
                std::copy(stored, stored + 4, found);
            }
            if (found[4].x == 0.0f && found[4].y == 0.0f) {
                std::copy(stored + 4, stored + 8, found + 4);
            }
        }
    }
    std::copy(found, found + kPatternPoints, points);
    count = kPatternPoints;
}

int BlockFourPattern::PickingAdjust(const unsigned char*, int, int camera, int phase, const Vector2f* points,
                                    int count)
{
    if (points == nullptr || !ValidCamera(camera) || count < 0 || count > kPatternPoints) {
        return ADJUST_ERR_BAD_VALUE;
    }
    // picks must lie on the picture they were made on
    float limitX = mCameraInternals[camera].width, limitY = mCameraInternals[camera].height;
    // Odd phases were picked on the minor picture, so its size is the limit, not that of the
    // camera picture. At 540 by 220, x = 539.5 is accepted and 540 is refused.
    if ((phase & 1) != 0) {
        int w = 0, h = 0, b = 0;
        Vector3f origin, axisX, axisY;
        GenerateMinorParams(camera, w, h, b, origin, axisX, axisY);
        limitX = static_cast<float>(w);
        limitY = static_cast<float>(h);
    }
    for (int i = 0; i < count; ++i) {
        // The negated test also refuses NaN. All points are checked before any state changes, so a
        // bad pick leaves the stored pixels and the calibration as they were.
        if (!(points[i].x >= 0.0f && points[i].y >= 0.0f && points[i].x < limitX && points[i].y < limitY)) {
            return ADJUST_ERR_BAD_VALUE;
        }
    }
    Vector2f buffer[kPatternPoints] = {};
    if ((phase & 1) == 0) {
        std::copy(points, points + count, buffer);
        // Sorting lets the operator's points come in any order within the picture.
        SortPatternPixel(buffer, camera);
        UpdateMajorPatternPixel(camera, buffer, count);
        return AdjustMajorPattern(camera, buffer, kPatternPoints);
    }
    // Minor picks are turned into camera pixels first, because both the sort and the fit work on
    // the camera picture.
    ConvertMinorPixelToCameraPixel(camera, points, count, buffer);
    SortPatternPixel(buffer, camera);
    UpdateMinorPatternPixel(camera, buffer, count);
    return AdjustMinorPattern(camera, buffer, kPatternPoints);
}

int BlockFourPattern::GenerateManualImage(const unsigned char* const* views, int stride, unsigned char* image,
                                          int& width, int& height, Vector2f* points, int& count)
{
    if (views == nullptr) {
        return ADJUST_ERR_BAD_VALUE;
    }
    // steps run over the camera numbers up to the largest one, so a missing
    // number is skipped instead of cutting off the cameras after it
    int s = mManualStep;
    // A step is twice the camera number plus the stage, so step 5 is camera 2, minor stage. For a
    // missing camera the step jumps to the next camera's major stage: 2 becomes 4.
    while (s >= 0 && s / 2 <= mMaxCameraId && s / 2 < ADJUST_MAX_CAMERAS) {
        if (CameraPresent(s / 2)) {
            GeneratePickingImage(views[s / 2], stride, s / 2, s % 2, image, width, height, points, count);
            return ADJUST_OK;
        }
        s = (s / 2 + 1) * 2;
        // Stored so that the following ManualAdjust applies the picks to the camera that was
        // actually shown. With no camera left, the outputs stay unchanged and the result is still
        // ADJUST_OK.
        mManualStep = s;
    }
    return ADJUST_OK;
}

int BlockFourPattern::ManualAdjust(const unsigned char* const*, int stride, const Vector2f* points, int count)
{
    int s = mManualStep;
    // One past the last step: a largest camera number of 3 gives 8.
    const int end = 2 * (mMaxCameraId + 1);
    if (s < 0 || s >= end) {
        return ADJUST_OK;
    }
    int r = PickingAdjust(nullptr, stride, s / 2, s % 2, points, count);
    // On failure the step stays, so the same picture can be picked again.
    if (r != ADJUST_OK) {
        return r;
    }
    ++s;
    // Passes both stages of each missing camera, so ADJUST_ERR_MORE_STEPS is returned only when a
    // listed camera still has a step.
    while (s < end && !CameraPresent(s / 2)) {
        ++s;
    }
    mManualStep = s;
    return s < end ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}

int BlockFourPattern::GenerateTuningImage(const unsigned char* view, int stride, int camera,
                                          unsigned char* image, int& width, int& height, Vector2f* points,
                                          int& count)
{
    // Shows stage mTuningStep of the given camera. The step is read here but not advanced, and
    // ADJUST_OK comes back even when a null argument left the outputs unchanged.
    GeneratePickingImage(view, stride, camera, mTuningStep, image, width, height, points, count);
    return ADJUST_OK;
}

int BlockFourPattern::TuningAdjust(const unsigned char* view, int stride, int camera, const Vector2f* points,
                                   int count)
{
    int r = PickingAdjust(view, stride, camera, mTuningStep, points, count);
    if (r != ADJUST_OK) {
        return r;
    }
    // After the major stage the minor one is still due, which the caller learns from
    // ADJUST_ERR_MORE_STEPS. Moving mTuningStep on is not done here.
    return mTuningStep == 0 ? ADJUST_ERR_MORE_STEPS : ADJUST_OK;
}
