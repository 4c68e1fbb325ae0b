// The demo's car step: on a headless GLES 3 context the fixture car (with
// a real picture as its paint) is written as a VMD and an RVM file, and the
// scene script draws the RVM from above with its front wheels steered and a
// guide outline with a label; the frame is written as a PNG with the share
// of the body's outline the car covers and the steered wheels' pixels beside
// the body.
//
//   birdview_car_demo --scene FILE --shaders DIR --paint FILE.png --out DIR
//                     [--width W] [--height H] [--wheel-angle DEGREES]

#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "GlContext.h"
#include "RenderFrame.h"
#include "car_model_writer.h"
#include "platform/render_pbuffer_context.h"

namespace {

struct Options {
    std::string scene, shaders, paint, out;
    int width = 640;
    int height = 640;
    double wheelAngle = 25;
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--scene") o.scene = value;
        else if (key == "--shaders") o.shaders = value;
        else if (key == "--paint") o.paint = value;
        else if (key == "--out") o.out = value;
        else if (key == "--width") o.width = std::atoi(value.c_str());
        else if (key == "--height") o.height = std::atoi(value.c_str());
        else if (key == "--wheel-angle") o.wheelAngle = std::atof(value.c_str());
        else return false;
    }
    return !o.scene.empty() && !o.shaders.empty() && !o.paint.empty() && !o.out.empty() && o.width > 0 &&
           o.height > 0;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// GL rows run bottom to top, as the image library keeps them.
bool WritePng(const std::string& path, const std::vector<uint8_t>& pixels, int width, int height)
{
    FIBITMAP* image = FreeImage_Allocate(width, height, 32);
    if (!image) return false;
    for (int y = 0; y < height; ++y) {
        BYTE* row = FreeImage_GetScanLine(image, y);
        const uint8_t* from = &pixels[static_cast<size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x, from += 4, row += 4) {
            row[FI_RGBA_RED] = from[0];
            row[FI_RGBA_GREEN] = from[1];
            row[FI_RGBA_BLUE] = from[2];
            row[FI_RGBA_ALPHA] = from[3];
        }
    }
    const bool saved = FreeImage_Save(FIF_PNG, image, path.c_str(), 0);
    FreeImage_Unload(image);
    return saved;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: birdview_car_demo --scene FILE --shaders DIR --paint FILE.png --out DIR "
                             "[--width W] [--height H] [--wheel-angle DEGREES]\n");
        return 2;
    }
    std::ifstream paintFile(o.paint, std::ios::binary);
    const std::vector<uint8_t> paint((std::istreambuf_iterator<char>(paintFile)), std::istreambuf_iterator<char>());
    FixtureModel car = FixtureCar();
    car.textures[0].bytes = paint;
    const std::string vmd = o.out + "/car.vmd", rvm = o.out + "/car.rvm";
    if (paint.empty() || !WriteFile(vmd, WriteVmd(car)) || !WriteFile(rvm, WriteRvm(car))) {
        std::printf("cannot write the car files into %s\n", o.out.c_str());
        return 1;
    }
    std::printf("car: %zu vertices, %zu triangles, %zu materials, %zu joints: car.vmd, car.rvm\n",
                car.vertices.size(), car.triangles.size(), car.materials.size(), car.joints.size());

    RenderPbufferContext context(o.width, o.height);
    if (!context.IsCurrent()) return 1;
    GlContext::InitGlContext();
    RenderFrame* frame = RenderFrame::GetInstance();
    frame->SetScreenSize(o.width, o.height);
    if (!frame->Initialize(o.scene.c_str())) {
        std::printf("scene %s did not initialise\n", o.scene.c_str());
        return 1;
    }
    const float background[3] = {0.1f, 0.12f, 0.15f};
    GlContext::Viewport(0, 0, o.width, o.height);
    GlContext::Scissor(0, 0, o.width, o.height);
    GlContext::ClearColor(background[0], background[1], background[2], 1);
    GlContext::DepthFunc(GL_LEQUAL);
    GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    int64_t groups = 0, labels = 0;
    const char* label = nullptr;
    if (!frame->CallModuleFunction("DemoCar", "%d, %d, %s = Draw(%s, %s, %d, %d, %f)", &groups, &labels, &label,
                                   rvm.c_str(), o.shaders.c_str(), int64_t{o.width}, int64_t{o.height},
                                   o.wheelAngle) ||
        groups == 0) {
        std::printf("the scene drew no car\n");
        return 1;
    }
    const std::string labelText = label ? label : "";

    std::vector<uint8_t> pixels(static_cast<size_t>(o.width) * o.height * 4);
    GlContext::ReadPixels(0, 0, o.width, o.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // The scene's top view: 3.2 units from the middle to the top edge, x up
    // the picture and z to the right.
    const float scale = o.height / 6.4f;
    auto drawn = [&](float x, float z) {
        const int px = static_cast<int>(std::lround(o.width / 2.0 + z * scale));
        const int py = static_cast<int>(std::lround(o.height / 2.0 + x * scale));
        if (px < 0 || py < 0 || px >= o.width || py >= o.height) return false;
        const uint8_t* p = &pixels[(static_cast<size_t>(py) * o.width + px) * 4];
        int far = 0;
        for (int k = 0; k < 3; ++k) far += std::abs(p[k] - static_cast<int>(background[k] * 255 + 0.5f));
        return far > 12;
    };
    int inside = 0, covered = 0, wheelPixels = 0;
    for (float x = -2.15f; x <= 2.15f; x += 0.02f)
        for (float z = -0.8f; z <= 0.8f; z += 0.02f) {
            ++inside;
            covered += drawn(x, z);
        }
    // The steered front wheels reach past the body's sides.
    for (float x = 0.9f; x <= 1.9f; x += 0.01f)
        for (float side : {-1.0f, 1.0f})
            for (float z = 0.95f; z <= 1.1f; z += 0.01f) wheelPixels += drawn(x, side * z);
    if (!WritePng(o.out + "/birdview_car.png", pixels, o.width, o.height)) {
        std::printf("cannot write %s/birdview_car.png\n", o.out.c_str());
        return 1;
    }
    std::printf("groups drawn: %lld, labels handed to the text module: %lld (%s)\n", static_cast<long long>(groups),
                static_cast<long long>(labels), labelText.c_str());
    std::printf("body covered %.0f %%, steered wheel pixels beside the body %d, wheel angle %.0f deg\n",
                100.0 * covered / inside, wheelPixels, o.wheelAngle);
    std::printf("frame %dx%d written to %s/birdview_car.png\n", o.width, o.height, o.out.c_str());
    return 0;
}
