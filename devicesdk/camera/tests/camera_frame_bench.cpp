// Cost of one 1280x720 NV21 frame from the vendor's thread to the
// framework's callback, against a memcpy of the same frame.
#include "CameraHandler.h"
#include "FakeCameraHandler.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    constexpr int kWidth = 1280, kHeight = 720, kFrames = 2000;
    // NV21 has one luma byte a pixel and half as many chroma bytes: 921600 + 460800 = 1382400.
    constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;
    setenv("HEADUNIT_LOG", "/dev/null", 1);

    // Summed from both loops and printed at the end, so the compiler cannot drop the reads or the
    // copies.
    unsigned long sink = 0;
    RegisterSendDataByTransCB("Camera_0", [&sink](const unsigned char* data, int length, int) {
        sink += data[length - 1];  // the framework reads the frame it is given
        return 0;
    });
    Pelix::CameraParam param;
    param.id = "Camera_0";
    param.width = kWidth;
    param.height = kHeight;
    param.fps = 30;
    param.dataType = Pelix::CAMERA_CAPTURE_TYPE_NATIVE;
    if (OpenCamera(param) != 0) {
        std::fprintf(stderr, "vendor camera did not open\n");
        return 1;
    }

    // The smallest of five rounds counts, which leaves out rounds slowed by other work on the
    // machine.
    double best_deliver = 1e30, best_copy = 1e30;
    std::vector<unsigned char> src(kFrameBytes, 0x80), dst(kFrameBytes);
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        fake_vendor::StartFrames("0", kFrames, kWidth, kHeight);
        // Joined inside the timed span, so the cost of the vendor's thread is included, spread
        // over 2000 frames.
        fake_vendor::JoinFrames();
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            // A changed byte makes each copy differ from the last, so the copy cannot be moved out
            // of the loop.
            src[0] = static_cast<unsigned char>(i);
            std::memcpy(dst.data(), src.data(), kFrameBytes);
            sink += dst[kFrameBytes - 1];
        }
        auto t2 = std::chrono::steady_clock::now();
        best_deliver = std::min(best_deliver, std::chrono::duration<double>(t1 - t0).count() / kFrames);
        best_copy = std::min(best_copy, std::chrono::duration<double>(t2 - t1).count() / kFrames);
    }
    CloseCamera("Camera_0", Pelix::CAMERA_CAPTURE_TYPE_NATIVE);
    // A ratio below 1 means that delivering a frame costs less than copying it once.
    std::printf("camera_vendor_frame_delivery_vs_memcpy_ratio %.4f (%.2f us vs %.2f us a frame, %lu)\n",
                best_deliver / best_copy, best_deliver * 1e6, best_copy * 1e6, sink % 10);
    return 0;
}
