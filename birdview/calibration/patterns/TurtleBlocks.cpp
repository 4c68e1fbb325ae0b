/*
 * Lays out the ground blocks around the car and finds the two that a camera sees in a top view
 * rendered from its picture. CameraBlocks picks the pair, and both the minor points and the search
 * rest on it, so HexTurtle reaches six cameras by overriding it. The search takes the view's size
 * and axes from GenerateMinorParams, samples a strip at each side, filters it and runs the
 * chessboard detector there. A strip without any corner is filled from stored pixels or defaults,
 * so the returned count, not the output, says what was found.
 */
#include "TurtleBlocks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "AdjustUtilities.h"
#include "BlockVariants.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

// Two blocks of four corners each; block k owns points 4k to 4k + 3.
constexpr int kPoints = 8;

// Cell proportions the chessboard detector expects: the front and rear
// cameras look along the blocks' long side.
float ShapeFactor(int camera)
{
    return camera == 0 || camera == 2 ? 2.0f : 0.5f;
}

} // namespace

ValidTurtle* ValidTurtle::GetInstance()
{
    static ValidTurtle instance;
    return &instance;
}

// Ranges are x along the car and z across it, measured from the car's middle. With a block size of
// 100, a blank length of 4000 and a blank width of 1800, h is 2000 and e is 925, so the front left
// block spans x 2100 to 2300 and z -1025 to -925.
void ValidTurtle::CornerBlocks(int blocks[4][4]) const
{
    const int b = mBlockSize, h = mBlankLength / 2;
    const int e = static_cast<int>(mBlankWidth / 2 + 0.25 * b);
    const int table[4][4] = {
        {h + b, h + 3 * b, -(e + b), -e},
        {h + b, h + 3 * b, e, e + b},
        {-(h + 3 * b), -(h + b), e, e + b},
        {-(h + 3 * b), -(h + b), -(e + b), -e},
    };
    // The size comes from table because blocks is a pointer here. Just four rows are written,
    // which lets HexTurtle pass an array of six.
    std::memcpy(blocks, table, sizeof(table));
}

// Neighbouring cameras share a block: the front right one is second for camera 0 and first for
// camera 1. The first block of a pair belongs to the left strip of the minor image, the second to
// the right.
bool ValidTurtle::CameraBlocks(int camera, int blocks[2][4]) const
{
    if (camera < 0 || camera > 3) {
        return false;
    }
    int corner[4][4];
    CornerBlocks(corner);
    const int pairs[4][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    std::memcpy(blocks[0], corner[pairs[camera][0]], sizeof(blocks[0]));
    std::memcpy(blocks[1], corner[pairs[camera][1]], sizeof(blocks[1]));
    return true;
}

void ValidTurtle::FillMinorPatternPos(Vector3f* out, int camera) const
{
    int blocks[2][4];
    if (out == nullptr || !CameraBlocks(camera, blocks)) {
        return;
    }
    for (int k = 0; k < 2; ++k) {
        BlockCornersFor(camera, blocks[k][0], blocks[k][1], blocks[k][2], blocks[k][3], out + 4 * k);
    }
}

// The two length limits are ignored, since the grid detector is given the width of the search area
// instead. An empty area or a null pointer counts as nothing found.
int ValidTurtle::DetectOneQuad(const unsigned char* view, int stride, int camera, int x, int y, int w,
                               int h, int, int, float* out) const
{
    if (view == nullptr || out == nullptr || w <= 0 || h <= 0) {
        return 0;
    }
    return PatternDetect::DetectChessChecker(view, stride, x, y, w, h, 2, 2, w, 10, out, ShapeFactor(camera));
}

void ValidTurtle::GenerateMinorParams(int camera, int& width, int& height, int& bandWidth,
                                      Vector3f& origin, Vector3f& axisX, Vector3f& axisY) const
{
    // Zeroed outputs are the failure signal: DetectMinorPattern gives up on a zero width. The
    // guard below also keeps a zero block size from becoming a divisor.
    width = height = bandWidth = 0;
    origin = axisX = axisY = Vector3f(0.0f, 0.0f, 0.0f);
    int blocks[2][4];
    const double p = mBlockSize / 100.0;
    if (!CameraBlocks(camera, blocks) || !(p > 0.0)) {
        return;
    }
    Vector3f pts[kPoints] = {};
    FillMajorPatternPos(pts, camera);
    // Dividing by p makes one block size 100 pixels. The width adds one block size of margin at
    // each end to the distance between points 0 and 5; the height and the strips are three times a
    // block edge, so a 200 long edge with a block size of 100 gives 600 pixels.
    const double wg = 2.0 * mBlockSize + (pts[0] - pts[5]).Length();
    const double hg = 3.0 * (pts[0] - pts[2]).Length();
    width = static_cast<int>(wg / p + 0.5);
    height = static_cast<int>(hg / p + 0.5);
    bandWidth = static_cast<int>(3.0 * (pts[0] - pts[1]).Length() / p + 0.5);
    int q[4];
    GetMainQuad(camera, q);
    axisY = ((pts[q[0]] + pts[q[1]]) * 0.5f - (pts[q[2]] + pts[q[3]]) * 0.5f).Normalized();
    axisX = (axisY ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    // Starts at the middle of the quad's diagonal and goes half the height up and half the width
    // left, to the ground point of pixel (0, 0). This needs the axes at unit length, so they are
    // scaled to one pixel afterwards.
    origin = axisY * static_cast<float>(hg / 2.0) + (pts[q[0]] + pts[q[3]]) * 0.5f -
             axisX * static_cast<float>(wg / 2.0);
    axisX = axisX * static_cast<float>(p);
    axisY = axisY * static_cast<float>(p);
}

// Returns the number of corners really found and writes eight points in minor-image pixels either
// way. A caller has to compare the count with eight before treating them as measured. width and
// height change only when outImage is given.
int ValidTurtle::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out,
                                    unsigned char* outImage, int& width, int& height)
{
    if (view == nullptr || out == nullptr || !ValidCamera(camera)) {
        return 0;
    }
    int w = 0, h = 0, s = 0;
    Vector3f origin, axisX, axisY;
    GenerateMinorParams(camera, w, h, s, origin, axisX, axisY);
    // the strips of a ground this family can lay are far smaller; larger
    // values come from parameters no ground can hold
    if (w <= 0 || h <= 0 || s <= 0 || w > 8192 || h > 8192 || 2 * s > w) {
        return 0;
    }
    Vector3f position, forward, up, right;
    CameraFrame(camera, position, forward, up, right);
    const CameraInternal* internal = &mCameraInternals[camera];
    const size_t size = static_cast<size_t>(w) * h;
    // The ground between the two strips is not sampled and stays at grey 127.
    std::vector<unsigned char> minor(size, 127), detection(2 * size, 127);
    for (int v = 0; v < h; ++v) {
        for (int u = 0; u < w; ++u) {
            if (u >= s && u < w - s) {
                continue;
            }
            // v grows downwards in the image but axisY points up, hence the minus sign.
            Vector3f g = origin + axisX * static_cast<float>(u) - axisY * static_cast<float>(v);
            Vector2f px = AdjustUtilities::GetCameraPixel(internal, position, forward, up, right, g, nullptr);
            minor[static_cast<size_t>(v) * w + u] =
                ImageProcess::CubeInterpolate(view, internal->width, internal->height, stride, px.x, px.y);
        }
    }
    // The source strip is chosen by its x offset, while the target pointer is already moved to the
    // strip's first column.
    for (int start : {0, w - s}) {
        ImageProcess::GenerateDetectImage(minor.data(), w, detection.data() + start, w, start, 0, s, h, nullptr, 0);
    }
    static const int kRetry0[9] = {5, 1, 1, 1, 2, 2, 2, 3, 6};
    static const int kRetry1[6] = {2, 2, 2, 1, 1, 1};
    static const int kRetry2[2] = {1, 1};
    // The lists are tried in this order, and retryCounts must follow their lengths because the
    // pointers carry none.
    const int* retries[3] = {kRetry0, kRetry1, kRetry2};
    const int retryCounts[3] = {9, 6, 2};
    const float shape = ShapeFactor(camera);

    Vector2f found[kDetectPoints] = {};
    int stripCount[2] = {0, 0};
    int total = 0;
    std::vector<unsigned char> strip(static_cast<size_t>(s) * h);
    for (int k = 0; k < 2; ++k) {
        const int start = k == 0 ? 0 : w - s;
        // The detector writes plain x, y floats, so this relies on Vector2f being exactly two
        // floats.
        float* corners = reinterpret_cast<float*>(found + 4 * k);
        unsigned char* at = detection.data() + start;
        int n = PatternDetect::DetectChessChecker(at, w, 0, 0, s, h, 2, 2, s, 10, corners, shape);
        // Only an empty result is retried; a partial or oversized one goes on as it is.
        for (int r = 0; n == 0 && r < 3; ++r) {
            // each retry filters the previous one's result
            for (int v = 0; v < h; ++v) {
                // The filter writes back into detection, so its input is first copied out, row by
                // row because detection has the stride of the whole image.
                std::memcpy(&strip[static_cast<size_t>(v) * s], at + static_cast<size_t>(v) * w, s);
            }
            ImageProcess::GenerateDetectImage(strip.data(), s, at, w, 0, 0, s, h, retries[r], retryCounts[r]);
            n = PatternDetect::DetectChessChecker(at, w, 0, 0, s, h, 2, 2, s, 10, corners, shape);
        }
        if (n > 4) {
            // Extra corners of the left strip run into the slots of the right one, so they are cut
            // to four before the next round writes from index 4.
            RetainTallestQuad(found + 4 * k, n);
            n = 4;
        }
        for (int i = 0; i < n; ++i) {
            // Detected x counts from the strip's edge. With w 1000 and s 300, a corner at 120 in
            // the right strip moves to 820, which the refinement below needs because it reads the
            // whole image.
            found[4 * k + i].x += static_cast<float>(start);
        }
        if (n == 4) {
            for (int i = 0; i < 4; ++i) {
                Vector2f& c = found[4 * k + i];
                // Refinement uses the sampled greys, not the filtered picture the corners were
                // detected in.
                PatternDetect::GetAccuratePoint(minor.data(), w, c.x, c.y, &c.x, &c.y);
            }
        }
        stripCount[k] = n;
        total += n;
    }
    if (total != kPoints) {
        Vector2f stored[kMaxPoints] = {};
        // Stored corners serve only as a complete set of eight.
        const bool fromStored = RetrieveMajorPatternPixel(camera, stored, kMaxPoints) == kPoints;
        // default squares one block wide, centred in their strips
        const float t = 100.0f;
        // With s 300, h 600 and w 1000 the left square covers x 100 to 200 and y 250 to 350, and
        // the right one starts at x 800.
        const float x0 = (static_cast<float>(s) - t) / 2.0f, y0 = (static_cast<float>(h) - t) / 2.0f;
        const float xr = static_cast<float>(w - s) + x0;
        const Vector2f defaults[8] = {{x0, y0},     {x0 + t, y0},     {x0, y0 + t},     {x0 + t, y0 + t},
                                      {xr, y0},     {xr + t, y0},     {xr, y0 + t},     {xr + t, y0 + t}};
        const float fw = static_cast<float>(w), fh = static_cast<float>(h);
        for (int k = 0; k < 2; ++k) {
            if (stripCount[k] != 0) {
                continue;
            }
            for (int i = 4 * k; i < 4 * k + 4; ++i) {
                if (!fromStored) {
                    found[i] = defaults[i];
                    continue;
                }
                Vector3f g = AdjustUtilities::GetPosition(internal, position, forward, right, stored[i], 0.0f);
                // The axes are one pixel long on the ground, not unit vectors, so the dot product
                // is divided by the squared length: 300 along an axis of length 2 gives 600 / 4 =
                // 150 pixels.
                float u = (g - origin).Dot(axisX) / axisX.Dot(axisX);
                float v = -(g - origin).Dot(axisY) / axisY.Dot(axisY);
                // The negated test also sends NaN to 10. With w 1000, -3 becomes 10 and 1200
                // becomes 990, so a filled corner stays inside the picture.
                u = !(u >= 0.0f) ? 10.0f : (u >= fw ? fw - 10.0f : u);
                v = !(v >= 0.0f) ? 10.0f : (v >= fh ? fh - 10.0f : v);
                found[i] = Vector2f(u, v);
            }
        }
    }
    std::copy(found, found + kPoints, out);
    if (outImage != nullptr) {
        static const int kSharpen[1] = {8};
        // The picture handed out is filtered afresh from the sampled strips, so it does not show
        // what the retries did. outImage must hold w * h bytes.
        for (int start : {0, w - s}) {
            ImageProcess::GenerateDetectImage(minor.data(), w, detection.data() + start, w, start, 0, s, h,
                                              kSharpen, 1);
        }
        std::memcpy(outImage, detection.data(), size);
        width = w;
        height = h;
    }
    return total;
}

HexTurtle* HexTurtle::GetInstance()
{
    static HexTurtle instance;
    return &instance;
}

// A null pointer leaves the side offset unchanged; otherwise params needs at least five values.
void HexTurtle::ParseParams(float* params)
{
    ValidTurtle::ParseParams(params);
    if (params != nullptr) {
        mSideBlockOffset = PatternInt(params[4]);
    }
}

// Camera 4 borrows the region of camera 1, and camera 5 that of camera 3, the other camera on its
// side.
void HexTurtle::GetMajorDetectRegion(int camera, float* region) const
{
    ValidTurtle::GetMajorDetectRegion(camera < 4 ? camera : (camera == 4 ? 1 : 3), region);
}

bool HexTurtle::CameraBlocks(int camera, int blocks[2][4]) const
{
    if (camera < 0 || camera > 5) {
        return false;
    }
    int all[6][4];
    // Fills rows 0 to 3; rows 4 and 5 are the side blocks added below.
    CornerBlocks(all);
    const int b = mBlockSize, h = mBlankLength / 2, d = mSideBlockOffset;
    const int e = static_cast<int>(mBlankWidth / 2 + 0.25 * b);
    // The side blocks are placed back from the front end of the blank area: with h 2000, d 500 and
    // b 100 they span x 1200 to 1400.
    const int sides[2][4] = {{h - d - 3 * b, h - d - b, e, e + b}, {h - d - 3 * b, h - d - b, -(e + b), -e}};
    std::memcpy(all[4], sides, sizeof(sides));
    // front left, front right, rear right, rear left, right side, left side
    const int pairs[6][2] = {{0, 1}, {1, 4}, {2, 3}, {5, 0}, {4, 2}, {3, 5}};
    // Each side block is shared by the two cameras of its side: block 4 is second for camera 1 and
    // first for camera 4.
    std::memcpy(blocks[0], all[pairs[camera][0]], sizeof(blocks[0]));
    std::memcpy(blocks[1], all[pairs[camera][1]], sizeof(blocks[1]));
    return true;
}
