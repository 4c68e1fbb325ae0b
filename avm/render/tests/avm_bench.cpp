// AvmInit time by step on a surfaceless GLES context (first start, which
// calibrates and writes the parameter files, and a second start that reads
// them), and ground-point projection per second next to
// cv::fisheye::projectPoints on the same points, one point per call; the
// six surround meshes generated next to read back from their caches, and
// their upload into buffer objects.
#include "AvmGeometry.h"
#include "AvmGlobals.h"
#include "AvmInit.h"
#include "Projection.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace {

void printSteps(const char* run) {
    double total = 0;
    for (int s = 0; s < kAvmInitSteps; s++) {
        std::printf("avm_init_%s_step%02d_us %.1f\n", run, s + 1, AvmInitStepMicros[s]);
        total += AvmInitStepMicros[s];
    }
    std::printf("avm_init_%s_total_ms %.2f\n", run, total / 1000);
}

double millisSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

const char* const kCaches[6] = {"/common/data2d.bin", "/common/data.bin", "/common/dataF.bin",
                                "/common/dataB.bin", "/common/dataL.bin", "/common/dataR.bin"};

// Median of five runs of each: build without caches (generate and write),
// build from the caches, and the upload of what a build left.
void meshes(const AvmTestRoot& root) {
    std::vector<double> generate, read, upload;
    for (int run = 0; run < 5; run++) {
        for (const char* c : kCaches) {
            std::filesystem::remove(root.path(std::string("/data/files/") + c));
        }
        auto t0 = std::chrono::steady_clock::now();
        build();
        generate.push_back(millisSince(t0));
        t0 = std::chrono::steady_clock::now();
        updateVbo();
        glFinish();
        upload.push_back(millisSince(t0));
        t0 = std::chrono::steady_clock::now();
        build();
        read.push_back(millisSince(t0));
        updateVbo();
    }
    for (auto* v : {&generate, &read, &upload}) {
        std::sort(v->begin(), v->end());
    }
    std::printf("avm_meshes_generate_and_write_ms %.2f\n", generate[2]);
    std::printf("avm_meshes_read_from_cache_ms %.2f\n", read[2]);
    std::printf("avm_meshes_generate_vs_read_ratio %.2f\n", generate[2] / read[2]);
    std::printf("avm_meshes_upload_ms %.2f\n", upload[2]);
}

}  // namespace

int main() {
    RenderPbufferContext gl(64, 64);
    if (!gl.IsCurrent()) {
        std::printf("avm_bench: no surfaceless EGL context\n");
        return 1;
    }
    {
        AvmTestRoot root;
        AvmInit(1024, 600, 0, 0);
        printSteps("first");
        AvmInit(1024, 600, 0, 0);
        printSteps("second");
        meshes(root);
    }

    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-600, 600);
    const int n = 200000;
    std::vector<cv::Point3d> points(n);
    for (auto& p : points) {
        p = {d(rng), d(rng), 0};
    }
    double sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        double u, v;
        avmProjectPoint(points[i].x, points[i].y, points[i].z, &u, &v, i % 4);
        sink += u + v;
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        int c = i % 4;
        std::vector<cv::Point3f> in{cv::Point3f((float)points[i].x, (float)points[i].y, (float)points[i].z)};
        std::vector<cv::Point2f> out;
        cv::fisheye::projectPoints(in, out, f_omc[c], f_Tc[c], f_intrinsic_matrixArray[c], f_distortion_coeffsArray[c], 0);
        sink += out[0].x + out[0].y;
    }
    auto t2 = std::chrono::steady_clock::now();
    double ours = n / std::chrono::duration<double>(t1 - t0).count();
    double theirs = n / std::chrono::duration<double>(t2 - t1).count();
    std::printf("avm_project_points_per_s %.0f\n", ours);
    std::printf("opencv_fisheye_project_points_per_s %.0f\n", theirs);
    std::printf("avm_project_vs_opencv_speed_ratio %.2f\n", ours / theirs);
    return sink == 0.5 ? 2 : 0;
}
