// The live-video link end to end in one process: the box simulator asks
// for the birdview stream, the frame pump sends the renderer's "AVM_LIVE"
// frames over the media link, and what the box received is printed; the
// first frame is written as PNG.
//
//   live_video_demo --scene FILE --out DIR [--seconds N]

#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BirdviewModule.h"
#include "BoxServer.h"
#include "CameraPanels.h"
#include "ClientContext.h"
#include "FrameSource.h"
#include "OutputBuffer.h"
#include "TuviloLive.h"
#include "system/window.h"
#include "tuvilo_ipc_client.h"

namespace {

// Used for the index registered with the box and for both commands, which have to name the same
// stream.
constexpr int kAvmIndex = 3;
constexpr int kTuviloFormat = 21;
// Serves both as the number of frames whose bytes the media server is asked to keep and as the
// limit of the brightness count in main, which needs those bytes.
constexpr size_t kFramesKept = 60;

void RelayCommand(int cmd, int dataIndex, int64_t time) {
    // What the Java side does with the client's commands.
    TuviloLive_nativeOnServerCmd(nullptr, nullptr, cmd, dataIndex, time);
}

unsigned char Clamp(int v) { return static_cast<unsigned char>(std::min(255, std::max(0, v))); }

// Converts NV21, a full-size Y plane followed by a half-height plane of V, U pairs, to 24-bit
// colour. Returns false for a buffer shorter than w * h * 3 / 2, which would otherwise be read
// past its end.
bool WriteNv21Png(const std::vector<uint8_t>& nv21, int w, int h, const std::string& path) {
    if (nv21.size() < static_cast<size_t>(w) * h * 3 / 2) return false;
    FIBITMAP* image = FreeImage_Allocate(w, h, 24);
    if (image == nullptr) return false;
    const uint8_t* vu = nv21.data() + static_cast<size_t>(w) * h;
    for (int y = 0; y < h; y++) {
        // FreeImage stores the bottom row first, so the picture's rows are written in reverse.
        BYTE* row = FreeImage_GetScanLine(image, h - 1 - y);
        for (int x = 0; x < w; x++) {
            int Y = nv21[static_cast<size_t>(y) * w + x];
            // Each V, U pair serves a 2x2 block of pixels. For x = 5, y = 3 and w = 1280 it lies
            // at 1280 + 4 in the chroma plane, the same pair as for x = 4, y = 2.
            const uint8_t* c = vu + static_cast<size_t>(y / 2) * w + (x & ~1);
            int V = c[0] - 128, U = c[1] - 128;
            // Colour factors in thousandths keep this in integers. Y = 200 with V = 100 gives 200
            // + 140 = 340, which Clamp brings down to 255.
            row[x * 3 + FI_RGBA_RED] = Clamp(Y + (1402 * V) / 1000);
            row[x * 3 + FI_RGBA_GREEN] = Clamp(Y - (344 * U + 714 * V) / 1000);
            row[x * 3 + FI_RGBA_BLUE] = Clamp(Y + (1772 * U) / 1000);
        }
    }
    bool ok = FreeImage_Save(FIF_PNG, image, path.c_str(), 0) != 0;
    FreeImage_Unload(image);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scene, out;
    int seconds = 5;
    // Arguments are taken in pairs; an unknown key is ignored together with its value, and so is a
    // last argument without a partner.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--scene") scene = argv[i + 1];
        else if (key == "--out") out = argv[i + 1];
        else if (key == "--seconds") seconds = std::atoi(argv[i + 1]);
    }
    // A value of --seconds that is not a number becomes 0 in atoi and is refused here as well.
    if (scene.empty() || scene[0] != '/' || out.empty() || seconds <= 0) {
        std::fprintf(stderr, "usage: %s --scene /ABSOLUTE/FILE --out DIR [--seconds N]\n", argv[0]);
        return 2;
    }

    // Both servers listen before the client is initialised further down, so its connections find
    // them ready.
    box_sim::ControlServer box(g_port[0]);
    box_sim::MediaServer media(g_port_media[0]);
    if (!box.Listening() || !media.Listening()) {
        std::fprintf(stderr, "box simulator: ports %d/%d taken\n", g_port[0], g_port_media[0]);
        return 1;
    }
    media.KeepBytesOfFirst(kFramesKept);
    box.SetDataIndex("com.velko.avm360_AVM", kAvmIndex);

    CameraPanels::Register();
    android::sp<android::BirdviewModule> module(new android::BirdviewModule(4));
    module->startThread();
    module->initialize(scene.c_str());
    std::vector<android::sp<android::Surface>> cameras(4);
    // The surfaces are requested in the order 1, 2, 3, 0 but stored by camera number, so the
    // vector handed to the source is in camera order.
    for (int camera : {1, 2, 3, 0}) cameras[camera] = module->getCameraSurface(camera, 1280, 720);
    SyntheticCameraSource source;
    source.Start(cameras, 33);
    OutputBufferInterface* table = InitializeOutputBuffer(module);

    print_func_init("/sdcard/tuvilo_ipc_c.log");
    tuvilo_ipc_client_init();
    tuvilo_ipc_set_cmd_callback(RelayCommand);
    // The output table's address travels as an integer, as it would through a Java long, so the
    // table has to stay alive until the client is shut down at the end.
    TuviloLive_nativeInitialize(nullptr, nullptr, static_cast<jlong>(reinterpret_cast<uintptr_t>(table)), 0,
                                HAL_PIXEL_FORMAT_YCrCb_420_SP, kTuviloFormat);
    box.WaitHandshakes(1, 10000);
    // Polls for up to 1000 x 10 ms, about ten seconds. A link that stays down is only reported;
    // the run goes on and shows up as failed if no frames arrive.
    for (int i = 0; i < 1000 && !pClientContext->connected; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool mediaUp = media.WaitConnections(1, 15000);
    std::fprintf(stderr, "box: control link %s, media link %s\n", pClientContext->connected ? "up" : "down",
                mediaUp ? "up" : "down");
    std::fflush(stderr);
    TuviloLive_nativeOnConnectStatus(nullptr, nullptr, 1);

    auto start = std::chrono::steady_clock::now();
    std::fprintf(stderr, "box: asks for the AVM view (command 1, data index %d, %d s)\n", kAvmIndex, seconds);
    box.SendCommand(1, kAvmIndex, seconds);
    // The pump stops by itself at its stop second; the box waits a little
    // past it and counts.
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 2));
    // Includes the two extra seconds of the sleep, so dividing the frame count by it gives less
    // than the real frame rate.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    box.SendCommand(4, kAvmIndex, 0);

    std::vector<box_sim::MediaFrame> frames = media.Frames();
    std::map<std::string, int> sizes;
    for (const auto& f : frames) {
        char key[96];
        std::snprintf(key, sizeof key, "index %d fmt %d %dx%d %d bytes", f.dataIndex, f.fmt, f.width, f.height, f.size);
        // Counts frames by their full description, so a change of size or format during the run
        // shows up as a second line.
        sizes[key]++;
    }
    std::fprintf(stderr, "box: %zu frames received in %.1f s\n", frames.size(), elapsed);
    for (const auto& [key, count] : sizes) std::fprintf(stderr, "box:   %d x {%s}\n", count, key.c_str());
    int status = frames.empty() ? 1 : 0;
    size_t lit = 0;
    for (size_t i = 0; i < frames.size() && i < kFramesKept; i++) {
        const auto& b = frames[i].bytes;
        // Adds 1 for a frame with at least one byte above 16 among its first 983040, or among all
        // its bytes if it has fewer. The count is printed but does not affect the exit status.
        lit += std::any_of(b.begin(), b.begin() + std::min<size_t>(b.size(), 768 * 1280), [](uint8_t y) { return y > 16; });
    }
    std::fprintf(stderr, "box: %zu of the first %zu frames not black\n", lit, std::min(frames.size(), kFramesKept));
    if (!frames.empty()) {
        std::string png = out + "/live_video_first_frame.png";
        bool ok = WriteNv21Png(frames[0].bytes, frames[0].width, frames[0].height, png);
        std::fprintf(stderr, "box: first frame %s %s\n", ok ? "written to" : "not written:", png.c_str());
        if (!ok) status = 1;
    }
    // Taken down from the consuming end: the client goes first, then the camera source, then the
    // module's thread. The surfaces and the output table are released only after join, when that
    // thread can no longer use them.
    tuvilo_ipc_client_uninit();
    source.Stop();
    module->stopThread();
    module->join();
    module->releaseCameraSurface();
    ReleaseOutputBufferInterface();
    return status;
}
