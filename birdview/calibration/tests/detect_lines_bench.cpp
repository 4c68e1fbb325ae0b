// Line-segment detection time on 1280 x 720 fisheye pictures of dark blocks,
// as a ratio to OpenCV's line-segment detector with the same scale and angle
// tolerance on the same pictures. Each figure is the best of several
// interleaved runs per picture, so other load inflates neither side alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FisheyeGen.h"
#include "PatternDetect.h"

using namespace fisheye_gen;

namespace {

constexpr int kReps = 7;
constexpr float kScale = 0.8f;
constexpr float kAngle = 22.5f;
constexpr int kMaxLines = 1000;

// Draws eight dark squares on the ground. The block angle is in degrees, whereas yaw goes
// unconverted into the third look-at component.
Image BlockPicture(double yaw, double angle, double noise)
{
    Scene s;
    s.camera.cx = 641.3;
    s.camera.cy = 358.7;
    s.camera.k[0] = -0.02;
    s.camera.position = {0.0, 1.0, 0.0};
    s.camera.lookAt = {1.0, 0.1, yaw};
    double a = angle * M_PI / 180.0;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) {
            Block b;
            // The origins are 0.5 apart and the sides 0.3 long, which leaves gaps of 0.2, so no
            // two blocks share an edge when turned together by the small angles used here.
            b.origin = {1.0 + 0.5 * r, 0.0, -0.9 + 0.5 * c};
            // Both axes have unit length and their dot product is zero, so the blocks stay square
            // at any angle.
            b.axisU = {std::sin(a), 0.0, std::cos(a)};
            b.axisV = {-std::cos(a), 0.0, std::sin(a)};
            b.sizeU = 0.3;
            b.sizeV = 0.3;
            s.blocks.push_back(b);
        }
    }
    Effects fx;
    fx.noiseSigma = noise;
    // Blur comes only with noise, so a noise level of 0 gives a picture with sharp edges.
    fx.blurSigma = noise > 0.0 ? 0.8 : 0.0;
    return Render(s, fx);
}

double Millis(const std::function<void()>& f)
{
    // A steady clock never steps back, so a change of the system time cannot produce a negative or
    // inflated duration.
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main()
{
    std::vector<Image> pictures = {BlockPicture(0.0, 0.0, 0.0), BlockPicture(0.3, 15.0, 3.0)};
    // Four floats per segment. The buffer is allocated once, outside the timed calls.
    std::vector<float> out(4 * kMaxLines);
    auto lsd = cv::createLineSegmentDetector(cv::LSD_REFINE_STD, kScale, 0.6, 2.0, kAngle);
    double ours = 0.0, theirs = 0.0, quads = 0.0;
    int oursLines = 0, theirLines = 0;
    float corners[2 * PatternDetect::kCornerListPoints];
    for (Image& img : pictures) {
        // The matrix only wraps the pixels without copying them, so the image must outlive it. The
        // constructor wants a non-const pointer, hence the non-const loop variable.
        cv::Mat m(img.height, img.width, CV_8UC1, img.pixels.data());
        // The start values only need to exceed any real run time in milliseconds, so that the
        // first run replaces them.
        double bestOurs = 1e9, bestTheirs = 1e9, bestQuads = 1e9;
        for (int rep = 0; rep < kReps; ++rep) {
            int n = 0;
            bestOurs = std::min(bestOurs, Millis([&] {
                n = PatternDetect::DetectLines(img.pixels.data(), img.width, 0, 0, img.width,
                                               img.height, kScale, kAngle, kMaxLines, 100000, 0,
                                               out.data());
            }));
            std::vector<cv::Vec4f> lines;
            bestTheirs = std::min(bestTheirs, Millis([&] { lsd->detect(m, lines); }));
            bestQuads = std::min(bestQuads, Millis([&] {
                PatternDetect::DetectQuadByLines(img.pixels.data(), img.width, 0, 0, img.width,
                                                 img.height, kScale, 1.5f, kAngle, 300, 100000,
                                                 10, 3, true, corners);
            }));
            // Later runs repeat the same picture, so counting them too would multiply the segment
            // totals by the number of runs.
            if (rep == 0) {
                oursLines += n;
                theirLines += static_cast<int>(lines.size());
            }
        }
        ours += bestOurs;
        theirs += bestTheirs;
        quads += bestQuads;
    }
    const double count = static_cast<double>(pictures.size());
    // Times are means per picture, while the segment numbers are totals over all pictures. The
    // ratio further down uses the summed times, from which the picture count would cancel anyway.
    std::printf("detect_lines_1280x720_ms %.2f (segments %d)\n", ours / count, oursLines);
    std::printf("opencv_line_segment_detector_ms %.2f (segments %d)\n", theirs / count, theirLines);
    std::printf("detect_lines_vs_opencv_ratio %.2f (goal <= 1)\n", ours / theirs);
    std::printf("detect_quad_by_lines_1280x720_ms %.2f\n", quads / count);
    return 0;
}
