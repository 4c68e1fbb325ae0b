// The birdview module on four synthetic cameras: the render thread runs the
// demo scene for a few seconds, the scene saves a few frames as PNG.
//
//   birdview_module_demo --scene FILE --out DIR [--seconds N] [--save-every N]
//                        [--saves N] [--width W] [--height H]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BirdviewModule.h"
#include "CameraPanels.h"
#include "FrameSource.h"
#include "RenderFrame.h"

namespace {

void OnError(int32_t what, int32_t arg1, int32_t arg2)
{
    std::fprintf(stderr, "error callback: %d %d %d\n", what, arg1, arg2);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scene, out;
    int seconds = 3, saveEvery = 20, saves = 3, width = 1280, height = 720;
    // Arguments are read in pairs, so a last key without a value is never looked at, and an
    // unknown key is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--scene") scene = value;
        else if (key == "--out") out = value;
        else if (key == "--seconds") seconds = std::atoi(value);
        else if (key == "--save-every") saveEvery = std::atoi(value);
        else if (key == "--saves") saves = std::atoi(value);
        else if (key == "--width") width = std::atoi(value);
        else if (key == "--height") height = std::atoi(value);
    }
    // A number that atoi cannot read becomes 0, so "--seconds abc" ends here with the usage text.
    // The saves count is not checked and goes to the script as given.
    if (scene.empty() || scene[0] != '/' || out.empty() || seconds <= 0 || saveEvery <= 0 || width <= 0 ||
        height <= 0) {
        std::fprintf(stderr, "usage: %s --scene /ABSOLUTE/FILE --out DIR [--seconds N] [--save-every N] "
                             "[--saves N] [--width W] [--height H]\n", argv[0]);
        return 2;
    }
    CameraPanels::Register();
    CameraPanels::SetOutputDir(out);
    // Two ints of at most 11 characters make the text at most 47 characters long, so 96 bytes
    // cannot cut it short.
    char startup[96];
    std::snprintf(startup, sizeof startup, "SaveEvery = %d SaveLimit = %d", saveEvery, saves);
    RenderFrame::SetStartupScript(startup);

    android::sp<android::BirdviewModule> module(new android::BirdviewModule(4));
    module->SetErrorCallback(OnError);
    module->startThread();
    module->initialize(scene.c_str());
    std::vector<android::sp<android::Surface>> cameras(4);
    for (int camera : {1, 2, 3, 0}) {  // camera 0 last: it wakes the render thread
        cameras[camera] = module->getCameraSurface(camera, width, height);
        if (!cameras[camera]) {
            std::fprintf(stderr, "no surface for camera %d\n", camera);
            return 1;
        }
    }
    SyntheticCameraSource source;
    source.Start(cameras, 33);
    std::fprintf(stderr, "layout after setBvState(1): %d\n", module->setBvState(1));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before anything is stopped, so the shutdown adds no frames to the rate. Frames drawn
    // before the sleep began count too, which makes the fps figure approximate.
    uint32_t frames = module->GetFrameCount();
    // The order matters: the source stops writing first, then the render thread is told to stop
    // and joined, and only then are the surfaces released that both sides worked with.
    source.Stop();
    module->stopThread();
    module->join();
    module->releaseCameraSurface();
    std::fprintf(stderr, "frames rendered: %u in %d s (%.1f fps); camera frames written: %u\n", frames, seconds,
                double(frames) / seconds, source.FramesWritten());
    std::fprintf(stderr, "render size %dx%d; scene %d\n", module->GetWidth(), module->GetHeight(), module->getCurrentScene());
    // A run that drew nothing counts as failed, so a script can test the exit code without reading
    // the output.
    return frames > 0 ? 0 : 1;
}
