// Installing a 5 MB car package next to writing the same files plainly, and
// the overlays of a top-view panel per frame (car background, guide lines
// rebuilt for a changed steering angle, top car, radar, tyre icons) next to
// the panel's video on a surfaceless GLES context.
#include "AvmCarPackage.h"
#include "AvmInit.h"
#include "AvmOverlays.h"
#include "AvmTrack.h"
#include "AvmViews.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <CarPackageWriter.h>

#include <platform/render_pbuffer_context.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

double millisSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The vector is taken by value, so sorting leaves the caller's order alone. It must not be empty.
// With an even count the upper of the two middle values is returned: index 2 of 5 runs, index 100
// of 200 frames.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds 55 records holding 5,139,808 data bytes: 3,808 + 40,000 + 5 × 1,000,000 + 48 × 2,000. The
// few large files and many small ones make the cost of creating files count as well as the cost of
// copying bytes.
std::vector<CarPackageRecord> fiveMegabyteCar() {
    std::vector<CarPackageRecord> records;
    const auto add = [&](const std::string& name, size_t size) {
        CarPackageRecord r;
        r.name = name;
        r.data.resize(size);
        for (size_t i = 0; i < size; i++) {
            // The cast keeps the low byte, so the contents vary but are the same in each run. For
            // size 3808 the first bytes are 224, 255 and 30.
            r.data[i] = (uint8_t)(i * 31 + size);
        }
        records.push_back(std::move(r));
    };
    add("bench\\params.bin", 3808);
    add("bench\\tires\\right_30\\f5.meg", 40000);
    for (int i = 0; i < 5; i++) {
        add("bench\\color\\a\\" + std::to_string(i) + ".meg", 1000000);
    }
    for (int i = 0; i < 48; i++) {
        // The files go round the folders left_10, left_20 and left_30, while the number in the
        // file name keeps rising, so no two records share a path.
        add("bench\\tires\\left_" + std::to_string(10 * (i % 3 + 1)) + "\\f" + std::to_string(i) + ".meg", 2000);
    }
    return records;
}

void packageInstall(const AvmTestRoot& root) {
    const std::vector<CarPackageRecord> records = fiveMegabyteCar();
    const std::vector<uint8_t> bytes = CarPackageBytes(records);
    // The package is written once, ahead of the timed loop, so the install time starts from a file
    // already on disk.
    root.write("/data/files/common/bench.car", bytes);
    std::vector<double> install, plain;
    for (int run = 0; run < 5; run++) {
        auto t0 = std::chrono::steady_clock::now();
        if (AvmSetCar("bench.car", 1) != 1) {
            std::printf("avm_car_bench: install failed\n");
            return;
        }
        install.push_back(millisSince(t0));
        t0 = std::chrono::steady_clock::now();
        for (const CarPackageRecord& r : records) {
            std::string rel = r.name;
            // Record names use backslashes; as slashes they become real folders on disk. This
            // conversion falls inside the timed part of the plain writes.
            std::replace(rel.begin(), rel.end(), '\\', '/');
            root.write("/data/files/plain/" + rel, r.data);
        }
        plain.push_back(millisSince(t0));
    }
    std::printf("avm_car_package_bytes %zu\n", bytes.size());
    std::printf("avm_car_package_install_ms %.2f\n", median(install));
    std::printf("plain_file_writes_ms %.2f\n", median(plain));
    std::printf("avm_car_package_install_vs_plain_writes_ratio %.2f\n", median(install) / median(plain));
}

void overlays() {
    ViewParam& p = *pViewParam;
    p.track = new AvmTrack();
    p.carTop2Present = 1;
    p.carTopDirty = 0;
    p.radarMode = 0;
    const int32_t levels[4] = {1, 2, 3, 1};
    memcpy(p.radarFront, levels, sizeof(levels));
    memcpy(p.radarRear, levels, sizeof(levels));
    for (int t = 0; t < 4; t++) {
        p.tirePressure[8 + t] = 1;
        p.tirePressure[20 + t] = 1;
    }
    const float* v = p.birdViewport;
    glViewport((GLint)v[0], (GLint)v[1], (GLsizei)v[2], (GLsizei)v[3]);
    GetMatrix2D();
    std::vector<double> overlay, video;
    for (int frame = 0; frame < 200; frame++) {
        // Waits for earlier GL work, so that it is not charged to the video. The glFinish after
        // each group of draws makes its time include the execution and not just the queuing of
        // commands.
        glFinish();
        auto t0 = std::chrono::steady_clock::now();
        DrawVideo2DVBO();
        glFinish();
        video.push_back(millisSince(t0));
        t0 = std::chrono::steady_clock::now();
        // The angle alternates between 30 and 29, so it differs from the previous frame's; a
        // constant angle would not present the guide lines with a change.
        AvmSetTireAngle(frame % 2 == 0 ? 30.0f : 29.0f, 0);
        DrawCarBackground(1);
        DrawTrack();
        DrawCar3DTop();
        DrawRadar();
        for (int t = 0; t < 4; t++) {
            DrawTirePressure(t);
        }
        glFinish();
        overlay.push_back(millisSince(t0));
    }
    std::printf("avm_overlay_draw_per_frame_ms %.3f\n", median(overlay));
    std::printf("avm_top_view_video_per_frame_ms %.3f\n", median(video));
    std::printf("avm_overlay_vs_video_ratio %.2f\n", median(overlay) / median(video));
}

}  // namespace

int main() {
    // The context must be current before AvmInit runs. Being declared ahead of root, it is also
    // destroyed after it.
    RenderPbufferContext gl(1024, 600);
    if (!gl.IsCurrent()) {
        std::printf("avm_car_bench: no surfaceless EGL context\n");
        return 1;
    }
    AvmTestRoot root;
    if (AvmInit(1024, 600, 0, 0) != 1) {
        std::printf("avm_car_bench: start-up failed\n");
        return 1;
    }
    packageInstall(root);
    overlays();
    return 0;
}
