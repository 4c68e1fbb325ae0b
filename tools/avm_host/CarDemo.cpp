/*
 * Makes a small car folder from drawn pictures and a binary geometry block, packs it, has the
 * library install and select it, then draws one frame and counts two colours in it to check that
 * the car and its lines appear. AvmDrawCarDemo runs these steps in a fixed order on one GLES
 * context and shares the ViewParam block with the library. The block's first fields and the
 * composite come before AvmInit; the textures, the package, the commands and the frame follow it.
 */
#include "CarDemo.h"

#include "AvmCarPackage.h"
#include "AvmCarPictures.h"
#include "AvmCommands.h"
#include "AvmFlatDraw.h"
#include "AvmGl.h"
#include "AvmInit.h"
#include "AvmTrack.h"
#include "AvmViews.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <CarPackageWriter.h>

#include <platform/render_pbuffer_context.h>
#include <platform/root_path.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

// Front red, rear green, left blue, right yellow, as R, G, B, A.
const cv::Scalar kCameraColours[4] = {{220, 0, 0, 255}, {0, 220, 0, 255}, {0, 0, 220, 255}, {220, 220, 0, 255}};
// The guide lines' picture: magenta, a colour no camera shows.
const cv::Scalar kGuideColour(255, 0, 255, 255);

void writeFile(const std::string& path, const void* data, size_t size) {
    // The missing parent folders are made first, because an ofstream creates a file but not the
    // folder it lies in.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), (std::streamsize)size);
}

void writePng(const std::string& path, const cv::Mat& m) {
    std::vector<uchar> png;
    // The picture is encoded in memory because imwrite chooses its format from the file name's
    // ending, and the car's pictures end in .meg although they hold PNG data.
    cv::imencode(".png", m, png);
    writeFile(path, png.data(), png.size());
}

// A car seen from above: 180 x 470 in a 220 x 530 picture, its front 30
// rows below the top, on a transparent ground.
cv::Mat topPicture() {
    cv::Mat m(530, 220, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    cv::rectangle(m, cv::Rect(20, 30, 180, 470), cv::Scalar(190, 190, 200, 255), cv::FILLED);
    cv::rectangle(m, cv::Rect(40, 120, 140, 70), cv::Scalar(60, 60, 70, 255), cv::FILLED);
    cv::rectangle(m, cv::Rect(40, 380, 140, 50), cv::Scalar(60, 60, 70, 255), cv::FILLED);
    return m;
}

// The car's folder: its geometry file, the top picture and a wheel picture.
void writeCar(const std::string& dir) {
    std::vector<uint8_t> params(3808, 0);
    // Copies raw bytes in the machine's own byte order to a byte offset. It does not check the
    // range, so offset + size must stay within the 3808 bytes; the furthest block here ends at
    // 3312 + 16 = 3328.
    const auto put = [&params](size_t offset, const void* data, size_t size) {
        memcpy(params.data() + offset, data, size);
    };
    const int32_t size[3] = {4700, 1900, 1500};
    // These repeat the numbers of topPicture: a car of 180 x 470, 30 rows below the top, in a 220
    // x 530 picture. Change both together.
    const float top[5] = {180, 470, 30, 220, 530};
    const float wheels[6] = {76.5f, 171.0f, 158.8f, 25.9f, 72.2f, 83.9f};  // rear axle stored positive
    const float lookAt[6] = {400, 550, 500, 15, 60, 1.71f};
    const float pictures[4] = {663, 522, 1018, 595};
    put(0, size, sizeof(size));
    put(3148, top, sizeof(top));
    // Six floats take 24 bytes, so this block ends at 3288 where the next begins, and that one
    // ends at 3312 where the last begins. A seventh value in either would overwrite its neighbour.
    put(3264, wheels, sizeof(wheels));
    put(3288, lookAt, sizeof(lookAt));
    put(3312, pictures, sizeof(pictures));
    writeFile(dir + "/params.bin", params.data(), params.size());
    writePng(dir + "/color/top/top0000.meg", topPicture());
    cv::Mat wheel(40, 40, CV_8UC4);
    cv::randu(wheel, 0, 255);
    writePng(dir + "/tires/right_30/f5.meg", wheel);
}

GLuint pictureTexture(GLuint texture, const cv::Mat& rgba) {
    AvmUploadPicture(texture, rgba);
    return texture;
}

// The frame clock stands still at 0 and its sleep returns at once, so sleeping through it costs
// the demo no time.
uint32_t noClock() {
    return 0;
}
void noSleep(uint32_t) {}

}  // namespace

int AvmDrawCarDemo(const char* filesDir, int width, int height, const char* outPng) {
    RenderPbufferContext gl(width, height);
    if (!gl.IsCurrent()) {
        fprintf(stderr, "avm_host: no GLES context\n");
        return 1;
    }
    ViewParam* p = AvmAllocViewParam();
    snprintf(p->filesPath, sizeof(p->filesPath), "%s", filesDir);
    p->cameraLayout = 1;
    p->screenPreset = AvmGetScreenIndex(width, height);
    // the camera composite is a still picture, as in picture mode
    p->pictureTextures = 1;
    cv::Mat composite(1440, 2560, CV_8UC4);
    for (int c = 0; c < 4; c++) {
        // Bit 0 of the camera number picks the column and c / 2 the row: camera 3 starts at x
        // 1280, y 720.
        composite(cv::Rect((c & 1) * 1280, (c / 2) * 720, 1280, 720)).setTo(kCameraColours[c]);
    }
    cv::Mat grey;
    cv::cvtColor(composite, grey, cv::COLOR_RGBA2GRAY);
    cv::imwrite(root_path("/sdcard/avm/pic.bmp"), grey);
    if (AvmInit(width, height, 0, 0) != 1) {
        fprintf(stderr, "avm_host: start-up failed\n");
        return 1;
    }
    // what the host's Init does after start-up: the textures and the lines
    CreateTexture(p->commonTexture, 20);
    CreateTexture(p->radarPictureTexture, 6);
    CreateTexture(p->radarWallTexture, 3);
    CreateTexture(p->currentAnglePair, 2);
    CreateTexture(p->sidePictureTexture, 12);
    CreateTexture(p->tyreLabelTexture, 4);
    // The uploads need the texture names, so they come after the CreateTexture calls.
    pictureTexture(p->commonTexture[1], cv::Mat(8, 8, CV_8UC4, cv::Scalar(40, 40, 40, 255)));
    pictureTexture(p->commonTexture[2], cv::Mat(8, 8, CV_8UC4, kGuideColour));
    p->cameraTexture = AvmNearestTexture(composite);
    p->track = new AvmTrack();

    // The folder names are appended to filesDir without a separator, so it has to end in a slash.
    const std::string source = root_path((std::string(filesDir) + "demo_car/").c_str());
    writeCar(source + "demo");
    const std::vector<CarPackageRecord> records = CarPackageRecordsOf(source + "demo", "demo");
    const std::string package = root_path((std::string(filesDir) + "common/demo.car").c_str());
    if (!CarPackageWrite(package, records)) {
        fprintf(stderr, "avm_host: package not written\n");
        return 1;
    }
    // The package is installed by its file name first, and only then is the car selected by its
    // bare name; both calls must return 1.
    const int installed = AvmSetCar("demo.car", 1);
    const int selected = AvmSetCar("demo", 0);
    printf("package demo.car: %zu files, %ld bytes; install %d, select %d\n", records.size(),
           (long)std::filesystem::file_size(package), installed, selected);
    if (installed != 1 || selected != 1) {
        return 1;
    }
    AvmSetCmd(0, 0);
    AvmSetCmd(1, 0);
    AvmSetCmd(3, 30);
    const AvmTrack& t = *p->track;
    // The radius is the wheelbase over the tangent of the steering angle: tan 30 degrees is 0.577,
    // so R is about 1.73 times L.
    const double R = t.L / tan(30 * M_PI / 180);
    printf("guide lines at %.0f degrees forward: wheelbase %.1f, turning radius %.2f\n", p->tireAngle, t.L, R);
    const AvmFrameClock clock = {noClock, noSleep};
    AvmSetFrameClock(&clock);
    AvmFrame(0);
    cv::Mat rgba(height, width, CV_8UC4), bgr;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    // glReadPixels delivers the bottom row first, while a Mat and a PNG start at the top.
    cv::flip(bgr, bgr, 0);
    int guide = 0, car = 0;
    for (int y = 0; y < bgr.rows; y++) {
        for (int x = 0; x < bgr.cols; x++) {
            const cv::Vec3b& px = bgr.at<cv::Vec3b>(y, x);
            // The limits leave room for blended line edges, yet no camera colour passes: none has
            // both red and blue above 200.
            guide += px[2] > 200 && px[0] > 200 && px[1] < 60;
            // The body colour must match exactly: topPicture's bytes 190, 190, 200 read as R, G, B
            // become 200, 190, 190 in this B, G, R picture.
            car += px[0] == 200 && px[1] == 190 && px[2] == 190;
        }
    }
    const bool written = cv::imwrite(outPng, bgr);
    printf("frame of view 0: %d guide-line pixels, %d car pixels: %s%s\n", guide, car, written ? "" : "not written ",
           outPng);
    // A single pixel of each colour is enough for success.
    return written && guide > 0 && car > 0 ? 0 : 1;
}
