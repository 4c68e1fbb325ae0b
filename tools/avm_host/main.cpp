// Stand-in for the AVM library's Java host: gives the thread a GLES context,
// prepares the state block as the host's Init does before start-up (files
// directory, camera layout, the preset chosen for the screen), runs AvmInit
// and prints what start-up chose. With TOP_VIEW_PNG it starts on four
// synthetic cameras of one colour each (the still composite of picture mode)
// and draws the flat top view through the uploaded meshes into that PNG.
//
// usage: avm_host FILES_DIR WIDTH HEIGHT [PICTURE_TEXTURES [TOP_VIEW_PNG]]
//        avm_host FILES_DIR WIDTH HEIGHT --views CALIB_DIR OUT_DIR
// The second form draws the calibration demo's car in four views
// (CarViews.h).
//        avm_host FILES_DIR WIDTH HEIGHT --cloth POINTS_FILE
// The third starts and then calibrates the four cameras from the 96 pattern
// points of a generated cloth car (avm_cloth_gen, cloth type 3), as the
// host's Debug does, and stores them.
//        avm_host FILES_DIR WIDTH HEIGHT --car OUT_PNG
// The fourth installs a car package and draws the car with its guide lines
// (CarDemo.h).
// Paths are under HEADUNIT_ROOT, but for TOP_VIEW_PNG.

#include "AvmCalibration.h"
#include "AvmFlatDraw.h"
#include "CarDemo.h"
#include "CarViews.h"
#include "AvmInit.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <platform/render_pbuffer_context.h>
#include <platform/root_path.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void printRect(const char* name, const float* r) {
    printf("%s %.0f %.0f %.0f %.0f\n", name, r[0], r[1], r[2], r[3]);
}

// Front red, rear green, left blue, right yellow, as B, G, R.
const cv::Scalar kCameraColours[4] = {{0, 0, 220}, {0, 220, 0}, {220, 0, 0}, {0, 220, 220}};

// The composite of the four cameras, 2560 x 1440, camera 0 top left.
cv::Mat syntheticComposite() {
    cv::Mat bgr(1440, 2560, CV_8UC3);
    for (int c = 0; c < 4; c++) {
        bgr(cv::Rect((c & 1) * 1280, (c / 2) * 720, 1280, 720)).setTo(kCameraColours[c]);
    }
    return bgr;
}

// The host's Debug after a first start: the cloth car's block and points.
int calibrateFromCloth(ViewParam* p, const char* pointsFile) {
    FILE* in = fopen(pointsFile, "r");
    if (in == nullptr) {
        fprintf(stderr, "avm_host: no points in %s\n", pointsFile);
        return 1;
    }
    float points[96];
    int n = 0;
    while (n < 96 && fscanf(in, "%f", &points[n]) == 1) {
        n++;
    }
    fclose(in);
    if (n != 96) {
        fprintf(stderr, "avm_host: %d of 96 points in %s\n", n, pointsFile);
        return 1;
    }
    const int32_t block[10] = {523, 190, 57, 85, 3, 160, 440, 0, 0, 0};
    memcpy(p->CalibBlock, block, sizeof(block));
    memcpy(p->CalibPoints, points, sizeof(points));
    const int32_t r = AvmDebug();
    printf("cloth calibration %d, failedCamera %d, stored area %dx%d\n", r, p->failedCamera, p->CalibBlock[0],
           p->CalibBlock[1]);
    return r == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && strcmp(argv[4], "--views") == 0) {
        return AvmDrawCarViews(argv[1], atoi(argv[2]), atoi(argv[3]), argv[5], argv[6]);
    }
    if (argc == 6 && strcmp(argv[4], "--car") == 0) {
        return AvmDrawCarDemo(argv[1], atoi(argv[2]), atoi(argv[3]), argv[5]);
    }
    const char* cloth = argc == 6 && strcmp(argv[4], "--cloth") == 0 ? argv[5] : nullptr;
    if (argc < 4) {
        fprintf(stderr, "usage: avm_host FILES_DIR WIDTH HEIGHT [PICTURE_TEXTURES]\n");
        return 2;
    }
    const char* topView = argc > 5 && cloth == nullptr ? argv[5] : nullptr;
    // the top view's pbuffer has the flat model's aspect at start-up values
    RenderPbufferContext gl(topView != nullptr ? 360 : 64, topView != nullptr ? 600 : 64);
    if (!gl.IsCurrent()) {
        fprintf(stderr, "avm_host: no GLES context\n");
        return 1;
    }
    const int width = atoi(argv[2]), height = atoi(argv[3]);
    ViewParam* p = AvmAllocViewParam();
    if (p == nullptr) {
        return 1;
    }
    snprintf(p->filesPath, sizeof(p->filesPath), "%s", argv[1]);
    p->pictureTextures = argc > 4 && cloth == nullptr ? atoi(argv[4]) : 0;
    p->cameraLayout = 1;
    p->screenPreset = AvmGetScreenIndex(width, height);
    p->screenTop = 0;
    cv::Mat composite;
    if (topView != nullptr) {
        composite = syntheticComposite();
        p->pictureTextures = 1;
        cv::Mat grey;
        cv::cvtColor(composite, grey, cv::COLOR_BGR2GRAY);
        cv::imwrite(root_path("/sdcard/avm/pic.bmp"), grey);
    }
    int32_t result = AvmInit(width, height, 0, 0);

    printf("AvmInit %d\n", result);
    printf("screen %dx%d preset %d (lr2Offset %d, lr2Angle %d)\n", p->screenWidth, p->screenHeight,
           p->screenPreset, p->lr2Offset, p->lr2Angle);
    printRect("birdViewport", p->birdViewport);
    printRect("mainViewport", p->mainViewport);
    printRect("sideViewport", p->sideViewport);
    printRect("fullViewport", p->fullViewport);
    printf("mainAspect %.4f sideAspect %.4f\n", p->mainAspect, p->sideAspect);
    printf("CalibBlock");
    for (int32_t v : p->CalibBlock) {
        printf(" %d", v);
    }
    printf("\narea %dx%d, sideMargin %.2f, fov %.1f\n", p->areaLength, p->areaWidth, p->sideMargin, p->fovSetting);
    printf("programs: stitchExt %u %u, stitchPic %u %u, single %u, colour %u, car %u\n", p->stitchExt.program[0],
           p->stitchExt.program[1], p->stitchPic.program[0], p->stitchPic.program[1], p->singleProg.program,
           p->colorProg.program, p->carProg.program);
    if (cloth != nullptr && result == 1) {
        return calibrateFromCloth(p, cloth);
    }
    if (topView != nullptr && result == 1) {
        cv::Mat rgba;
        cv::cvtColor(composite, rgba, cv::COLOR_BGR2RGBA);
        cv::Mat view = AvmReadTopView(AvmNearestTexture(rgba), gl.Width(), gl.Height());
        bool drawn = !view.empty() && cv::imwrite(topView, view);
        printf("top view of four synthetic cameras: %s%s\n", drawn ? "" : "not written ", topView);
        printf("luma offsets %.3f %.3f %.3f %.3f, lumaAll %.3f\n", p->lumaOffsets[0], p->lumaOffsets[1],
               p->lumaOffsets[2], p->lumaOffsets[3], p->lumaAll);
        return drawn ? 0 : 1;
    }
    return result == 1 ? 0 : 1;
}
