/*
 * Supplies the ground layout of the cloth and finds the matching corners in each camera's picture.
 * The layout methods and the detectors pair up by index, so a world position and a pixel with the
 * same number must mean the same corner. Major corners are looked for straight in the camera
 * picture. Minor corners need the stored camera records: the ground is resampled to a top-down
 * image, corners are found there, and each is projected back to a camera pixel. The parameters
 * must therefore be parsed, and the camera fitted from its major points, before minor detection
 * gives useful pixels.
 */
#include "OnePieceQuadPattern.h"

#include <cmath>
#include <vector>

#include "AdjustUtilities.h"
#include "ImageProcess.h"
#include "PatternDetect.h"

namespace {

const float kRegions[4][4] = {
    {0.25f, 0.29167f, 0.5f, 0.666667f},
    {0.125f, 0.0278f, 0.75f, 0.916667f},
    {0.25f, 0.29167f, 0.5f, 0.666667f},
    {0.125f, 0.0278f, 0.75f, 0.916667f},
};
// These counts must agree with what the Fill methods write: 2 x 2 = 4 and 3 x 4 = 12 major points,
// and 2 squares x 4 = 8 or 14 + 14 + 10 = 38 minor points.
const int kMajorCounts[4] = {4, 12, 4, 12};
const int kMinorCounts[4] = {8, 38, 8, 38};
// Indices of four outer corners in the major list, far pair first. In the side grid of three rows
// of four, 0 and 3 end the first row, 8 and 11 the last.
const int kMainQuads[4][4] = {{0, 1, 2, 3}, {0, 3, 8, 11}, {0, 1, 2, 3}, {0, 3, 8, 11}};
const int kMinorQuads[4][4] = {{4, 5, 6, 7}, {4, 7, 31, 34}, {4, 5, 6, 7}, {6, 9, 31, 34}};

// Top-down picture of the ground resampled from the camera: pixel (j, i)
// shows origin + j p right - i p forward.
struct WorldImage {
    Vector3f origin, right, forward;
    float pixel;
    int width, height;

    Vector3f Ground(float j, float i) const { return origin + right * (j * pixel) - forward * (i * pixel); }
};

}  // namespace

OnePieceQuadPattern* OnePieceQuadPattern::GetInstance()
{
    static OnePieceQuadPattern instance;
    return &instance;
}

Vector3f OnePieceQuadPattern::GetBlankRectSize()
{
    return Vector3f(static_cast<float>(8 * mUnit), 0.0f, static_cast<float>(3 * mUnit));
}

float OnePieceQuadPattern::GetFrontPosition()
{
    // Half the blank length of eight squares, less the offset: a unit of 1000 and an offset of 300
    // give 3700.
    return static_cast<float>(8.0 * mUnit * 0.5 - mFrontOffset);
}

void OnePieceQuadPattern::ParseParams(float* params)
{
    mUnit = PatternInt(params[0]);
    mFrontOffset = PatternInt(params[1]);
    // a square too large for the world images' sizes is no square
    if (mUnit > 1000000 || mUnit < 0) mUnit = 0;
}

void OnePieceQuadPattern::GetMajorDetectRegion(int camera, float* region) const
{
    // An unknown camera leaves the caller's array as it was, so the caller has to preset it if it
    // may pass one.
    if (!Known(camera)) return;
    for (int k = 0; k < 4; ++k) region[k] = kRegions[camera][k];
}

int OnePieceQuadPattern::GetMajorPointCount(int camera) const { return Known(camera) ? kMajorCounts[camera] : 0; }
int OnePieceQuadPattern::GetMinorPointCount(int camera) const { return Known(camera) ? kMinorCounts[camera] : 0; }

void OnePieceQuadPattern::GetMainQuad(int camera, int* quad) const
{
    if (!Known(camera)) return;
    for (int k = 0; k < 4; ++k) quad[k] = kMainQuads[camera][k];
}

void OnePieceQuadPattern::GetMinorQuad(int camera, int* quad) const
{
    if (!Known(camera)) return;
    for (int k = 0; k < 4; ++k) quad[k] = kMinorQuads[camera][k];
}

// Corners run row by row, the row farther from the car first and each row from left to right as
// its own camera sees it. That is why the signs turn round between opposite cameras. An unknown
// camera writes nothing.
void OnePieceQuadPattern::FillMajorPatternPos(Vector3f* out, int camera) const
{
    const double u = mUnit;
    switch (camera) {
    case 0:
        out[0] = GroundAt(5.5 * u, -u); out[1] = GroundAt(5.5 * u, 0);
        out[2] = GroundAt(4.5 * u, -u); out[3] = GroundAt(4.5 * u, 0);
        break;
    case 2:
        out[0] = GroundAt(-5.5 * u, u); out[1] = GroundAt(-5.5 * u, 0);
        out[2] = GroundAt(-4.5 * u, u); out[3] = GroundAt(-4.5 * u, 0);
        break;
    case 1:
    case 3:
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = camera == 1 ? GroundAt((1.5 - j) * u, (4 - i) * mUnit)
                                             : GroundAt((-1.5 + j) * u, (-4 + i) * mUnit);
        break;
    default:
        break;
    }
}

void OnePieceQuadPattern::FillMinorPatternPos(Vector3f* out, int camera) const
{
    const double u = mUnit;
    switch (camera) {
    case 0: {
        // The left square comes first, then the right one, each as far pair and near pair.
        // DetectFrontRearMinorPattern fills its output in the same two blocks of four.
        const double xz[8][2] = {{5.5, -4}, {5.5, -3}, {4.5, -4}, {4.5, -3}, {5.5, 3}, {5.5, 4}, {4.5, 3}, {4.5, 4}};
        for (int k = 0; k < 8; ++k) out[k] = GroundAt(xz[k][0] * u, xz[k][1] * u);
        break;
    }
    case 2: {
        const double xz[8][2] = {{-6.5, 4}, {-6.5, 3}, {-5.5, 4}, {-5.5, 3}, {-6.5, -3}, {-6.5, -4}, {-5.5, -3}, {-5.5, -4}};
        for (int k = 0; k < 8; ++k) out[k] = GroundAt(xz[k][0] * u, xz[k][1] * u);
        break;
    }
    case 1:
    case 3: {
        // rows of 14, 14 and 10 corners
        const double sign = camera == 1 ? 1.0 : -1.0;
        // Camera 1 walks towards negative x, from 5.5 to 5.5 - 13 = -7.5 squares in the long rows
        // and from 4.5 to -4.5 in the short one. Camera 3 covers the same x range in the other
        // direction, hence its own start table.
        const double starts[3][2] = {{5.5, 4}, {5.5, 3}, {4.5, 2}};
        const double startsLeft[3][2] = {{-7.5, -4}, {-7.5, -3}, {-4.5, -2}};
        const int lengths[3] = {14, 14, 10};
        int k = 0;
        for (int r = 0; r < 3; ++r) {
            const double* s = camera == 1 ? starts[r] : startsLeft[r];
            for (int c = 0; c < lengths[r]; ++c)
                out[k++] = GroundAt(s[0] * u - sign * c * mUnit, s[1] * u);
        }
        break;
    }
    default:
        break;
    }
}

int OnePieceQuadPattern::DetectMajorPattern(const unsigned char* view, int stride, int camera,
                                            int x, int y, int width, int height, Vector2f* out,
                                            bool /*fromPrevious*/) const
{
    if (!Known(camera) || view == nullptr || out == nullptr) return 0;
    bool frontRear = camera == 0 || camera == 2;
    int columns = frontRear ? 2 : 4;
    int rows = frontRear ? 2 : 3;
    int d = frontRear ? 16 : 24;
    // the detector fills a full corner list; only what the caller holds is copied
    std::vector<float> list(2 * PatternDetect::kCornerListPoints, 0.0f);
    // The last two sizes scale with the search width: at 640 pixels a front or rear camera passes
    // 320 and 40, a side camera 213 and 26.
    int n = PatternDetect::DetectChecker(view, stride, x, y, width, height, columns, rows,
                                         width / rows, width / d, list.data());
    // The result is what the detector reports, not checked against the expected 4 or 12, so the
    // caller must compare it with GetMajorPointCount. The output needs room for kMaxPoints
    // entries.
    if (n > kMaxPoints) n = kMaxPoints;
    for (int k = 0; k < n; ++k) out[k] = Vector2f(list[2 * k], list[2 * k + 1]);
    return n;
}

int OnePieceQuadPattern::DetectMinorPattern(const unsigned char* view, int stride, int camera, Vector2f* out)
{
    // The helpers take camera before stride, the reverse of this method's own order. Both are int,
    // so the compiler would not notice a swap.
    if (camera == 0 || camera == 2) return DetectFrontRearMinorPattern(view, camera, stride, out);
    if (camera == 1 || camera == 3) return DetectRightLeftMinorPattern(view, camera, stride, out);
    return 0;
}

namespace {

// Viewing axes worked out once per image, so they need not be derived again for each resampled
// pixel. It only points to the internals, which must outlive it.
struct CameraView {
    const CameraInternal* internal;
    Vector3f position, forward, up, right;
};

CameraView ViewOf(const CameraInternal& in, const CameraExternal& ex)
{
    CameraView v{&in, ex.CameraPos, {}, ex.CameraUp, {}};
    v.forward = (ex.LookatPos - ex.CameraPos).Normalized();
    v.right = (v.forward ^ ex.CameraUp).Normalized();
    return v;
}

Vector2f PixelOf(const CameraView& v, const Vector3f& ground)
{
    return AdjustUtilities::GetCameraPixel(v.internal, v.position, v.forward, v.up, v.right, ground, nullptr);
}

// World image of a camera's ground: forward from the main quad's second
// pair of corners to its first, sixty pixels per square, width and height in
// squares; the origin is set by the caller.
WorldImage LayWorldImage(const Vector3f* M, const int* q, double u, double width, double height)
{
    WorldImage wi;
    // For camera 0 the pair midpoints lie at x = 5.5 and 4.5 squares, so forward is +x; for camera
    // 1 they lie at z = 4 and 2, so forward is +z.
    wi.forward = ((M[q[0]] + M[q[1]]) * 0.5f - (M[q[2]] + M[q[3]]) * 0.5f).Normalized();
    wi.right = (wi.forward ^ Vector3f(0.0f, 1.0f, 0.0f)).Normalized();
    // The pixel size follows the square, so the image size does not depend on the unit: 10 x 3
    // squares give 600 x 180 pixels. Adding 0.5 keeps float error in the pixel size from costing a
    // row or column.
    wi.pixel = static_cast<float>(u / 60.0);
    wi.width = static_cast<int>(width * u / wi.pixel + 0.5);
    wi.height = static_cast<int>(height * u / wi.pixel + 0.5);
    return wi;
}

// Bicubic samples of the camera picture at every world-image pixel whose
// column lies more than band from the middle (a negative band: all of them).
void SampleWorldImage(const WorldImage& wi, const CameraView& v, const unsigned char* view,
                      int stride, float band, std::vector<unsigned char>& image)
{
    const CameraInternal& in = *v.internal;
    const int w = wi.width, h = wi.height;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            // Skipped pixels keep whatever the caller filled in, so the buffer must already be w x
            // h and initialised.
            if (!(std::fabs(j - w * 0.5f) > band)) continue;
            Vector2f p = PixelOf(v, wi.Ground(static_cast<float>(j), static_cast<float>(i)));
            image[static_cast<size_t>(i) * w + j] =
                ImageProcess::CubeInterpolate(view, in.width, in.height, stride, p.x, p.y);
        }
}

}  // namespace

// Returns 8 when both squares are found and 1 on failure, so success has to be tested against the
// point count and not against zero. The output is written only on success.
int OnePieceQuadPattern::DetectFrontRearMinorPattern(const unsigned char* view, int camera, int stride, Vector2f* out)
{
    if (mUnit <= 0 || view == nullptr || (camera != 0 && camera != 2)) return 1;
    const CameraInternal& in = mCameraInternals[camera];
    const double u = mUnit;
    Vector3f M[4];
    FillMajorPatternPos(M, camera);
    const int* q = kMainQuads[camera];
    WorldImage wi = LayWorldImage(M, q, u, 10.0, 3.0);
    const int cell = static_cast<int>(u / wi.pixel);
    // Corners 1 and 3 both lie at z = 0. The major square itself sits to one side of that line,
    // while the two minor squares lie evenly about it, so its own centre would shift the image by
    // half a square.
    Vector3f c = (M[q[1]] + M[q[3]]) * 0.5f;
    // This leaves one square of margin above the minor squares. In front the top edge is at 5 +
    // 1.5 = 6.5 squares with corners at 5.5 and 4.5; at the rear it is at 5 + 2.5 = 7.5 with
    // corners at 6.5 and 5.5.
    double k = camera == 0 ? 1.5 * u : 3.0 * u - mUnit / 2;
    wi.origin = c + wi.forward * static_cast<float>(k) - wi.right * static_cast<float>(5.0 * u);

    const int w = wi.width, h = wi.height;
    // The middle 2.6667 squares hold the major square and are left out. In a 600 pixel image band
    // is about 80 and side 220, so the strips are columns 0 to 219 and 380 to 599.
    const float band = static_cast<float>((u * 2.6667 / wi.pixel) * 0.5);
    const int side = static_cast<int>(w * 0.5 - band + 0.5);
    if (w <= 0 || h <= 0 || side <= 0 || side > w) return 1;
    std::vector<unsigned char> image(static_cast<size_t>(w) * h, 127);
    CameraView v = ViewOf(in, mCameraExternals[camera]);
    SampleWorldImage(wi, v, view, stride, band, image);
    // Each strip is handled in place by its own call, so the grey middle does not enter into
    // either one.
    ImageProcess::HistoNormolize(image.data(), side, h, w, image.data(), w);
    ImageProcess::HistoNormolize(image.data() + (w - side), side, h, w, image.data() + (w - side), w);
    if (camera == 0) ImageProcess::RevertImage(image.data(), w, h, w, image.data(), w);

    std::vector<unsigned char> work(static_cast<size_t>(2) * w * h, 127);
    float left[8] = {};
    float right[8] = {};
    int a = PatternDetect::DetectRectFromWorldImage(image.data(), work.data(), nullptr, side, h, w,
                                                    2, 2, cell, cell, left);
    int b = PatternDetect::DetectRectFromWorldImage(image.data() + (w - side), work.data() + (w - side),
                                                    nullptr, side, h, w, 2, 2, cell, cell, right);
    // Half a result is dropped, because the output has fixed places for the left and right
    // corners.
    if (a != 4 || b != 4) return 1;
    for (int k2 = 0; k2 < 4; ++k2) {
        out[k2] = PixelOf(v, wi.Ground(left[2 * k2], left[2 * k2 + 1]));
        // Right-hand corners are relative to their strip and must be moved back to image columns:
        // 100 becomes 380 + 100 = 480, which is (480 - 300) / 60 = 3 squares right of the middle.
        out[4 + k2] = PixelOf(v, wi.Ground(right[2 * k2] + static_cast<float>(w - side), right[2 * k2 + 1]));
    }
    return 8;
}

int OnePieceQuadPattern::DetectRightLeftMinorPattern(const unsigned char* view, int camera, int stride, Vector2f* out)
{
    if (mUnit <= 0 || view == nullptr || (camera != 1 && camera != 3)) return AdjustMinorPointsMissing(camera);
    const CameraInternal& in = mCameraInternals[camera];
    const double u = mUnit;
    Vector3f M[12];
    FillMajorPatternPos(M, camera);
    const int* q = kMainQuads[camera];
    WorldImage wi = LayWorldImage(M, q, u, 20.0, 4.0);
    const int cell = static_cast<int>(u / wi.pixel);
    // Entries 0 and 3 of the quad are diagonal corners, so this is the grid's centre: for camera
    // 1, (1.5, 4) and (-1.5, 2) give (0, 3) squares. Going two squares forward puts the top edge
    // at z = 5 and the three corner rows at image rows 60, 120 and 180.
    Vector3f c = (M[q[0]] + M[q[3]]) * 0.5f;
    wi.origin = c + wi.forward * static_cast<float>(2.0 * u) - wi.right * static_cast<float>(10.0 * u);
    const int w = wi.width, h = wi.height;
    if (w <= 4 || h <= 4) return AdjustMinorPointsMissing(camera);

    std::vector<unsigned char> image(static_cast<size_t>(w) * h, 127);
    CameraView v = ViewOf(in, mCameraExternals[camera]);
    SampleWorldImage(wi, v, view, stride, -1.0f, image);
    // Squares per row, not corners: 13 squares span 14 corners and 9 span 10. The two rows share
    // their middle line, which gives 14 + 14 + 10 = 38.
    int perRow[2] = {13, 9};
    float points[2 * PatternDetect::kCornerListPoints] = {};
    int n = PatternDetect::DetectQuadRows(image.data(), w, 2, 2, w - 4, h - 4, perRow, 2, 2 * cell,
                                          cell / 3, points);
    // Corners are matched to the layout by index alone, so a single missing or extra one would
    // shift the rest.
    if (n != 38) return AdjustMinorPointsMissing(camera);
    for (int k = 0; k < 38; ++k) out[k] = PixelOf(v, wi.Ground(points[2 * k], points[2 * k + 1]));
    return 38;
}

int OnePieceQuadPattern::AdjustMinorPattern(int, const Vector2f*, int) { return ADJUST_OK; }

int OnePieceQuadPattern::GenerateManualImage(const unsigned char* const*, int, unsigned char*, int&,
                                             int&, Vector2f*, int&)
{
    return ADJUST_OK;
}

int OnePieceQuadPattern::GenerateTuningImage(const unsigned char*, int, int, unsigned char*, int&,
                                             int&, Vector2f*, int&)
{
    return ADJUST_OK;
}

int OnePieceQuadPattern::ManualAdjust(const unsigned char* const*, int, const Vector2f*, int)
{
    return ADJUST_OK;
}

// This form declines with an error where its neighbours report success; tuning by centre values or
// by points goes through the base class overloads.
int OnePieceQuadPattern::TuningAdjust(const unsigned char*, int, int, const Vector2f*, int)
{
    return ADJUST_ERR_UNSUPPORTED;
}
