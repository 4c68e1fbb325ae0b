// One lane-line round on a 1920 x 1080 bird's-eye picture with the painted
// start lines, next to cv::HoughLinesP alone on that picture's edges with
// the same parameters; medians of 15 runs.
#include "avm_lane_fixture.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

double medianMillis(const std::function<void()>& run) {
    std::vector<double> t;
    for (int i = 0; i < 15; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    ViewParam& p = *AvmAllocViewParam();
    AvmLaneSetUp(p);
    const float bird[4] = {0, 0, 1920, 1080};
    memcpy(p.birdViewport, bird, sizeof(bird));
    GetShaderValue();
    AvmLaneThresholds(p);
    // lines beside the area: the view is wide, so further out than the 360-pixel one
    const cv::Mat picture = AvmStripePicture({{-400, -375, 200}, {-200, -175, 200}, {175, 200, 200}, {375, 400, 200}});

    cv::Mat grey, blurred, edges;
    cv::cvtColor(picture, grey, cv::COLOR_BGRA2GRAY, 0);
    cv::GaussianBlur(grey, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    getCanny(blurred, edges);
    std::vector<cv::Vec4i> segments;
    const double hough = medianMillis([&] {
        cv::HoughLinesP(edges, segments, 1.0, 0.017453292519943295, HoughLinesP1, HoughLinesP2, HoughLinesP3);
    });
    LaneLines lines{};
    cv::Mat out;
    const double round = medianMillis([&] { LdwDetection(picture, out, lines.refs()); });
    std::printf("avm_lane_round_1920x1080_ms %.3f\n", round);
    std::printf("avm_lane_hough_only_1920x1080_ms %.3f\n", hough);
    std::printf("avm_lane_round_vs_hough_ratio %.2f\n", round / hough);
    std::printf("avm_lane_round_segments %zu lane_lines_found %d\n", segments.size(),
                lines.laneEdgeFound[0] + lines.laneEdgeFound[2] + lines.laneEdgeFound[4] + lines.laneEdgeFound[6] +
                    lines.laneEdgeFound[8] + lines.laneEdgeFound[10]);
    return 0;
}
