// The surround demo: the calibration the demo's calibration step produced
// and its four camera pictures, tiled as the calibration says, drawn by a
// scene script through the mesh module: a top view and the front camera's
// corrected view, each written as a PNG.
//
//   birdview_surround_demo --scene FILE --shaders DIR --calib DIR --out DIR
//
// DIR of --calib holds calibrated.lua, lenses.lua, sensors.lua and
// input0.png .. input3.png.

#include <FreeImage.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AdjustUtilities.h"
#include "CameraPanels.h"
#include "ConfigInstance.h"
#include "GlContext.h"
#include "RenderFrame.h"
#include "VideoTexture.h"
#include "platform/render_pbuffer_context.h"
#include "ui/GraphicBuffer.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kCameras = 4;

struct Options {
    std::string scene, shaders, calib, out;
};

// All four options are required and an unknown key is refused, so a misspelt option gives the
// usage text instead of a run with a gap.
bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--scene") o.scene = value;
        else if (key == "--shaders") o.shaders = value;
        else if (key == "--calib") o.calib = value;
        else if (key == "--out") o.out = value;
        else return false;
    }
    return !o.scene.empty() && !o.shaders.empty() && !o.calib.empty() && !o.out.empty();
}

// A grey picture as rows top first; empty when it cannot be read.
std::vector<uint8_t> ReadGrey(const std::string& path, int& width, int& height)
{
    // The type is taken from the file's content, not its extension. Width and height are set only
    // on success, so the caller must test the result for being empty first.
    FIBITMAP* image = FreeImage_Load(FreeImage_GetFileType(path.c_str()), path.c_str());
    if (!image) return {};
    FIBITMAP* grey = FreeImage_ConvertToGreyscale(image);
    FreeImage_Unload(image);
    width = int(FreeImage_GetWidth(grey));
    height = int(FreeImage_GetHeight(grey));
    std::vector<uint8_t> out(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        std::memcpy(&out[size_t(y) * width], FreeImage_GetScanLine(grey, height - 1 - y), size_t(width));
    FreeImage_Unload(grey);
    return out;
}

// The four pictures at their tiles of the calibration's full picture, as a
// YV12 camera buffer (grey: chroma 128).
android::sp<android::GraphicBuffer> TiledPicture(const std::string& dir, int fullWidth, int fullHeight)
{
    android::sp<android::GraphicBuffer> buffer = new android::GraphicBuffer(
        fullWidth, fullHeight, HAL_PIXEL_FORMAT_YV12, 1, android::GraphicBuffer::USAGE_SW_WRITE_OFTEN);
    void* memory = nullptr;
    // Null when the buffer cannot be mapped; main ends the run on that.
    if (buffer->lock(android::GraphicBuffer::USAGE_SW_WRITE_OFTEN, &memory) != android::OK) return nullptr;
    auto* luma = static_cast<uint8_t*>(memory);
    // The luma plane starts out black, so whatever no picture covers stays dark. The two chroma
    // planes follow it with half as many bytes together: 1280x720 has 921600 bytes of luma and
    // 460800 of chroma.
    std::memset(luma, 0, size_t(fullWidth) * fullHeight);
    std::memset(luma + size_t(fullWidth) * fullHeight, 128, size_t(fullWidth) * fullHeight / 2);
    ConfigInstance* config = ConfigInstance::GetInstance();
    for (int k = 0; k < kCameras; ++k) {
        int w = 0, h = 0;
        const std::vector<uint8_t> pic = ReadGrey(dir + "/input" + std::to_string(k) + ".png", w, h);
        // A missing picture leaves its tile black and the other cameras go on.
        if (pic.empty()) {
            std::printf("no picture %s/input%d.png\n", dir.c_str(), k);
            continue;
        }
        // Mapping the camera's pixel (0, 0) gives the corner of its tile in the full picture. The
        // rest is copied one to one from there, so a picture must already have the size its tile
        // has.
        const Vector2f origin = config->CameraPixelToPixel(Vector2f(0, 0), k);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int X = int(origin.x) + x, Y = int(origin.y) + y;
                // Pixels that fall outside the full picture are dropped, as writing them would run
                // past the row or the plane. Where tiles overlap, the camera with the higher
                // number wins.
                if (X >= 0 && Y >= 0 && X < fullWidth && Y < fullHeight) luma[size_t(Y) * fullWidth + X] = pic[size_t(y) * w + x];
            }
    }
    buffer->unlock();
    return buffer;
}

// Share of the viewport square's pixels that show something.
double Covered(int x0, int width, int height)
{
    // The whole surface is read back, so the rectangle asked for must lie within kWidth by
    // kHeight. Rows count from the bottom.
    std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
    GlContext::ReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    size_t lit = 0;
    for (int y = 0; y < height; ++y)
        for (int x = x0; x < x0 + width; ++x) {
            const uint8_t* p = &rgba[(size_t(y) * kWidth + x) * 4];
            // Anything but pure black counts as drawn, which relies on Clear having made the
            // background black. Alpha is ignored because the background has it at 1, and a black
            // pixel that was drawn counts as empty.
            if (p[0] || p[1] || p[2]) ++lit;
        }
    return double(lit) / (double(width) * height);
}

// Called before each of the two views, so the first one's pixels and depths cannot show through in
// the second or raise its share.
void Clear()
{
    GlContext::Viewport(0, 0, kWidth, kHeight);
    GlContext::ClearColor(0, 0, 0, 1);
    GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: birdview_surround_demo --scene FILE --shaders DIR --calib DIR --out DIR\n");
        return 2;
    }
    RenderPbufferContext context(kWidth, kHeight);
    if (!context.IsCurrent()) return 1;
    GlContext::InitGlContext();
    // Returns 0 on success, unlike the bool calls around it. The lens and sensor tables go in
    // before the scene script loads the calibration.
    if (AdjustUtilities::Initialize((o.calib + "/lenses.lua").c_str(), (o.calib + "/sensors.lua").c_str()) != 0) {
        std::printf("lens or sensor table refused\n");
        return 1;
    }
    // The double square brackets are Lua's long strings, in which quotes and backslashes in a path
    // need no escaping. It has to be set before Initialize runs the scene.
    RenderFrame::SetStartupScript(("ShaderPath = [[" + o.shaders + "]]; PrebuildPath = [[" + o.out + "]]").c_str());
    RenderFrame* frame = RenderFrame::GetInstance();
    frame->SetScreenSize(kWidth, kHeight);
    if (!frame->Initialize(o.scene.c_str())) {
        std::printf("scene script failed\n");
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    // Stays false if the script never delivers a result, so a failed call is reported like a
    // refused calibration.
    bool loaded = false;
    frame->CallModuleFunction("SceneStudio", "%b = UpdateCalibFile(%s)", &loaded, (o.calib + "/calibrated.lua").c_str());
    // Only this first load is timed; the second UpdateCalibFile call below is not part of the
    // figure printed as the bowl's build time.
    const double buildMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!loaded) {
        std::printf("calibration or bowl refused\n");
        return 1;
    }
    ConfigInstance* config = ConfigInstance::GetInstance();
    // The size comes from the calibration just loaded, as do the tile positions that TiledPicture
    // asks for, so neither can be fetched any earlier.
    int fullWidth = 0, fullHeight = 0;
    config->GetFullImageSize(fullWidth, fullHeight);
    std::printf("calibration: %s/calibrated.lua, blank area %.0f x %.0f, cameras in a %dx%d picture\n", o.calib.c_str(),
                config->GetCalibRectSize().x, config->GetCalibRectSize().y, fullWidth, fullHeight);
    android::sp<android::GraphicBuffer> picture = TiledPicture(o.calib, fullWidth, fullHeight);
    if (!picture) return 1;
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    // Matches the format the buffer was allocated with, and is set before the first upload.
    video->SetPixelFormat(HAL_PIXEL_FORMAT_YV12);
    void* luma = nullptr;
    picture->lock(android::GraphicBuffer::USAGE_SW_READ_OFTEN, &luma);
    picture->unlock();
    video->UpdateTexture(255, static_cast<const uint8_t*>(luma), unsigned(fullWidth), unsigned(fullHeight));
    video->UpdateVideoIndex(picture, VideoTexture420SPAndroidExt::IndexOf(0, 0));
    // the balance's sample positions follow the picture's size
    frame->CallModuleFunction("SceneStudio", "UpdateCalibFile(%s)", (o.calib + "/calibrated.lua").c_str());
    for (int i = 0; i < 5; ++i) frame->CallModuleFunction("SceneStudio", "UpdateSample(%d)", int64_t{i});

    Clear();
    bool drawn = false;
    frame->CallModuleFunction("SceneStudio", "%b = RenderTop()", &drawn);
    GlContext::Finish();
    // The top view is measured over a 720 pixel square in the middle of the surface: (1280 - 720)
    // / 2 = 280 pixels stay free on either side. Finish above lets the drawing complete before the
    // pixels are read.
    const double covered = Covered(280, 720, 720);
    const std::string top = o.out + "/surround_top.png", front = o.out + "/surround_front_corrected.png";
    if (!drawn || !CameraPanels::SaveScreen(top, kWidth, kHeight)) return 1;
    std::printf("top view %dx%d: %s, %.0f %% of its square drawn; bowl built in %.0f ms\n", kWidth, kHeight,
                top.c_str(), covered * 100, buildMs);

    Clear();
    frame->CallModuleFunction("SceneStudio", "%b = RenderCorrected()", &drawn);
    GlContext::Finish();
    // The corrected view is measured over the whole surface, all 921600 pixels, so its share is
    // not directly comparable with that of the top view.
    const double correctedCovered = Covered(0, kWidth, kHeight);
    if (!drawn || !CameraPanels::SaveScreen(front, kWidth, kHeight)) return 1;
    std::printf("corrected front camera %dx%d: %s, %.0f %% drawn, cache %s/MappedCamera1.bin\n", kWidth, kHeight,
                front.c_str(), correctedCovered * 100, o.out.c_str());
    return 0;
}
