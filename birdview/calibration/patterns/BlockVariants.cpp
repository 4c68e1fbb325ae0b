/*
 * Describes two ground layouts built on the four-block pattern: one with six blocks and two
 * cameras along each side, one whose four blocks stand off the blank area by a set gap.
 * ParseParams has to run first, because the corner positions are computed from the sizes it
 * stores. The position methods describe each block as an x/z rectangle and let BlockCornersFor put
 * its corners in the order the camera sees them. Detection and sorting work on the same
 * eight-point lists, two blocks of four corners.
 */
#include "BlockVariants.h"

#include <algorithm>
#include <cmath>

#include "PatternDetect.h"

// Writes four corners as far left, far right, near left, near right from the camera's viewpoint,
// so the same rectangle comes out in a different order for each camera. Callers pass x0 < x1 and
// z0 < z1; swapped bounds would mirror the order.
void BlockCornersFor(int camera, int x0, int x1, int z0, int z1, Vector3f* out)
{
    int c[4][2];
    switch (camera) {
    case 0: // ahead, left is -z
        c[0][0] = x1; c[0][1] = z0; c[1][0] = x1; c[1][1] = z1;
        c[2][0] = x0; c[2][1] = z0; c[3][0] = x0; c[3][1] = z1;
        break;
    case 2: // back, left is +z
        c[0][0] = x0; c[0][1] = z1; c[1][0] = x0; c[1][1] = z0;
        c[2][0] = x1; c[2][1] = z1; c[3][0] = x1; c[3][1] = z0;
        break;
    case 1:
    case 4: // to +z, left is +x
        c[0][0] = x1; c[0][1] = z1; c[1][0] = x0; c[1][1] = z1;
        c[2][0] = x1; c[2][1] = z0; c[3][0] = x0; c[3][1] = z0;
        break;
    default: // to -z, left is -x
        c[0][0] = x0; c[0][1] = z0; c[1][0] = x1; c[1][1] = z0;
        c[2][0] = x0; c[2][1] = z1; c[3][0] = x1; c[3][1] = z1;
        break;
    }
    for (int i = 0; i < 4; ++i) {
        out[i] = GroundAt(c[i][0], c[i][1]);
    }
}

namespace {

struct Range {
    int x0, x1, z0, z1;
};

// Takes eight x,y pairs as two groups of four and sums each point's distance to its own group's
// centre. A small total means the split kept the corners of each block together.
float Spread(const float* p)
{
    float total = 0.0f;
    for (int g = 0; g < 2; ++g) {
        float mx = 0.0f, my = 0.0f;
        for (int i = 0; i < 4; ++i) {
            mx += p[2 * (4 * g + i)];
            my += p[2 * (4 * g + i) + 1];
        }
        mx /= 4.0f;
        my /= 4.0f;
        for (int i = 0; i < 4; ++i) {
            total += std::hypot(p[2 * (4 * g + i)] - mx, p[2 * (4 * g + i) + 1] - my);
        }
    }
    return total;
}

} // namespace

HexBlock* HexBlock::GetInstance()
{
    static HexBlock instance;
    return &instance;
}

void HexBlock::ParseParams(float* params)
{
    // The base reads its own values first; the offset is the fifth entry, so a non-null array
    // needs at least five. Null leaves the old offset in place.
    BlockFourPattern::ParseParams(params);
    if (params != nullptr) {
        mSideBlockOffset = PatternInt(params[4]);
    }
}

void HexBlock::GetMajorDetectRegion(int camera, float* region) const
{
    // The second camera on a side borrows the region of the first: 4 uses that of 1, and 5 that of
    // 3.
    BlockFourPattern::GetMajorDetectRegion(camera < 4 ? camera : (camera == 4 ? 1 : 3), region);
}

void HexBlock::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || camera < 0 || camera > 5) {
        return;
    }
    if (camera == 0 || camera == 2) {
        BlockFourPattern::FillMinorPatternPos(out, camera);
        return;
    }
    // Integer division drops fractions. With b = 1000, a blank length of 5000 and d = 800, g is
    // 100 and h is 2500, so the front blocks span x 2600 to 3600 and the side blocks x 600 to
    // 1600.
    const int b = mBlockSize, g = b / 10, h = mBlankLength / 2, d = mSideBlockOffset;
    const Range fl{h + g, h + g + b, -(g + 2 * b), -(g + b)};
    const Range fr{h + g, h + g + b, g + b, g + 2 * b};
    const Range sr{h - g - d - b, h - g - d, g + b, g + 2 * b};
    const Range rr{-(h + g + b), -(h + g), g + b, g + 2 * b};
    const Range rl{-(h + g + b), -(h + g), -(g + 2 * b), -(g + b)};
    const Range sl{h - g - d - b, h - g - d, -(g + 2 * b), -(g + b)};
    // Each row holds the left block, then the right one, as that camera sees them. Camera 1 faces
    // +z with +x on its left, so the front block precedes the side block.
    const Range* pairs[6][2] = {{&fl, &fr}, {&fr, &sr}, {&rr, &rl}, {&sl, &fl}, {&sr, &rr}, {&rl, &sl}};
    for (int k = 0; k < 2; ++k) {
        const Range& r = *pairs[camera][k];
        BlockCornersFor(camera, r.x0, r.x1, r.z0, r.z1, out + 4 * k);
    }
}

int HexBlock::DetectMajorPattern(const unsigned char* view, int stride, int camera, int x, int y,
                                 int width, int height, Vector2f* out, bool fromPrevious) const
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) {
        return 0;
    }
    int n = DetectMajorBlocks(view, stride, camera, x, y, width, height, out, fromPrevious);
    // Second attempt for the extra side cameras: one quad is sought in each of two overlapping
    // bands of a fixed window. For a picture 1000 high, the bands cover rows 200 to 680 and 520 to
    // 1000.
    if ((camera == 4 || camera == 5) && n < 8) {
        const CameraInternal& in = mCameraInternals[camera];
        const float r[2][4] = {{0.02f, 0.2f, 0.62f, 0.8f}, {0.38f, 0.2f, 0.98f, 0.8f}};
        const float* f = r[camera - 4];
        int wx = static_cast<int>(f[0] * in.width), wy = static_cast<int>(f[1] * in.height);
        int ww = static_cast<int>(f[2] * in.width), wh = static_cast<int>(f[3] * in.height);
        // camera 5's window reaches past the right edge: search what lies inside
        ww = std::min(ww, static_cast<int>(in.width) - wx);
        wh = std::min(wh, static_cast<int>(in.height) - wy);
        const int hq = static_cast<int>(0.6 * wh);
        // Relies on Vector2f being two packed floats, so corners + 8 is out[4], the start of the
        // second block.
        float* corners = reinterpret_cast<float*>(out);
        int a = ww > 0 && hq > 0
                    ? DetectOneQuad(view, stride, camera, wx, wy, ww, hq, static_cast<int>(0.25 * ww),
                                    static_cast<int>(0.01 * ww), corners)
                    : 0;
        if (a == 0) {
            // Only the first corner of the group is cleared; the other three keep whatever was
            // last written there.
            out[0] = Vector2f(0.0f, 0.0f);
        }
        const int y2 = static_cast<int>(wy + 0.4 * wh);
        const int h2 = std::min(hq, static_cast<int>(in.height) - y2);
        int b = ww > 0 && h2 > 0
                    ? DetectOneQuad(view, stride, camera, wx, y2, ww, h2, static_cast<int>(0.5 * ww),
                                    static_cast<int>(0.01 * ww), corners + 8)
                    : 0;
        if (b == 0) {
            out[4] = Vector2f(0.0f, 0.0f);
        }
        // Sorting reads all eight points, so refinement and sorting wait until both quads are
        // found.
        if (a + b == 8) {
            for (int i = 0; i < 8; ++i) {
                PatternDetect::GetAccuratePoint(view, stride, out[i].x, out[i].y, &out[i].x, &out[i].y);
            }
            SortPatternPixel(out, camera);
        }
    }
    return n;
}

void HexBlock::SortPatternPixel(Vector2f* points, int camera) const
{
    if (points == nullptr) {
        return;
    }
    if (camera != 4 && camera != 5) {
        BlockFourPattern::SortPatternPixel(points, camera);
        return;
    }
    float byX[16], byY[16];
    std::copy(reinterpret_cast<float*>(points), reinterpret_cast<float*>(points) + 16, byX);
    std::copy(byX, byX + 16, byY);
    PatternDetect::SortFloatArray(byX, 8, 2, 0);
    PatternDetect::SortFloatArray(byY, 8, 2, 1);
    // Compares splitting the corners by x with splitting them by y. For blocks of side 10 centred
    // at (50,20) and (50,80), the y split averages about 7 and the x split 30, so the blocks are
    // stacked in the picture and need the tables below. Ties go to the base sort.
    if (!(Spread(byX) / 8.0f > Spread(byY) / 8.0f)) {
        BlockFourPattern::SortPatternPixel(points, camera);
        return;
    }
    for (int pair = 0; pair < 4; ++pair) {
        PatternDetect::SortFloatArray(byY + 4 * pair, 2, 2, 0);
    }
    // Indices into byY: k / 2 picks the pair by y, k % 2 the place within it by x. Each k5 entry
    // is 7 minus its k4 entry, since the two cameras' pictures differ by a half turn.
    const int k4[8] = {6, 4, 7, 5, 2, 0, 3, 1};
    const int k5[8] = {1, 3, 0, 2, 5, 7, 4, 6};
    const int* k = camera == 4 ? k4 : k5;
    for (int i = 0; i < 8; ++i) {
        points[i] = Vector2f(byY[2 * k[i]], byY[2 * k[i] + 1]);
    }
}

ValidBlock* ValidBlock::GetInstance()
{
    static ValidBlock instance;
    return &instance;
}

void ValidBlock::ParseParams(float* params)
{
    BlockFourPattern::ParseParams(params);
    if (params != nullptr) {
        mBlockGap = PatternInt(params[4]);
    }
}

void ValidBlock::FillMinorPatternPos(Vector3f* out, int camera) const
{
    if (out == nullptr || camera < 0 || camera > 3) {
        return;
    }
    // With b = 1000, width 2000, length 5000 and gap 200, a is 1200 and d is 2700, so the front
    // blocks span x 2700 to 3700. Neighbouring cameras share a block, which must have one position
    // for both.
    const int b = mBlockSize, a = mBlankWidth / 2 + mBlockGap, d = mBlankLength / 2 + mBlockGap;
    const Range fl{d, d + b, -(a + b), -a};
    const Range fr{d, d + b, a, a + b};
    const Range rr{-(d + b), -d, a, a + b};
    const Range rl{-(d + b), -d, -(a + b), -a};
    const Range* pairs[4][2] = {{&fl, &fr}, {&fr, &rr}, {&rr, &rl}, {&rl, &fl}};
    for (int k = 0; k < 2; ++k) {
        const Range& r = *pairs[camera][k];
        BlockCornersFor(camera, r.x0, r.x1, r.z0, r.z1, out + 4 * k);
    }
}

void ValidBlock::GenerateMinorParams(int camera, int& width, int& height, int& bandWidth,
                                     Vector3f& origin, Vector3f& axisX, Vector3f& axisY) const
{
    // Outputs are zeroed first, so a bad camera number or a block size of zero yields an empty
    // picture.
    width = height = bandWidth = 0;
    origin = axisX = axisY = Vector3f(0.0f, 0.0f, 0.0f);
    const float b = static_cast<float>(mBlockSize);
    // Ground length per pixel, chosen so that a block is 80 pixels wide. With b = 800, p is 10 and
    // the height 208 pixels; a blank width of 2000 gives cameras 0 and 2 a span of 5280, or 528
    // pixels.
    const float p = b / 80.0f;
    if (camera < 0 || camera > 3 || !(p > 0.0f)) {
        return;
    }
    float span = camera == 1   ? 2.5f * b + mBlankLength
                 : camera == 3 ? 2.0f * b + mBlankLength
                               : 2.5f * b + mBlankWidth;
    span += 0.8f * b + 0.8f * b;
    width = static_cast<int>(span / p + 0.5f);
    height = bandWidth = static_cast<int>(2.6f * b / p + 0.5f);
    Vector3f pts[8] = {};
    FillMajorPatternPos(pts, camera);
    int q[4];
    GetMainQuad(camera, q);
    axisY = ((pts[q[0]] + pts[q[1]]) * 0.5f - (pts[q[2]] + pts[q[3]]) * 0.5f).Normalized();
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    // Starts from the midpoint of two main-quad corners and moves half the picture height along
    // axisY and half the span back along axisX. This needs unit axes, so scaling them to one-pixel
    // steps has to come afterwards.
    origin = axisY * (1.3f * b) + (pts[q[0]] + pts[q[3]]) * 0.5f - axisX * (span / 2.0f);
    axisX = axisX * p;
    axisY = axisY * p;
}
