// Stand-in for the AVM library's Java host: gives the thread a GLES context,
// prepares the state block as the host's Init does before start-up (files
// directory, camera layout, the preset chosen for the screen), runs AvmInit
// and prints what start-up chose.
//
// usage: avm_host FILES_DIR WIDTH HEIGHT [PICTURE_TEXTURES]
// Paths are under HEADUNIT_ROOT.

#include "AvmInit.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <platform/render_pbuffer_context.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void printRect(const char* name, const float* r) {
    printf("%s %.0f %.0f %.0f %.0f\n", name, r[0], r[1], r[2], r[3]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: avm_host FILES_DIR WIDTH HEIGHT [PICTURE_TEXTURES]\n");
        return 2;
    }
    RenderPbufferContext gl(64, 64);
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
    p->pictureTextures = argc > 4 ? atoi(argv[4]) : 0;
    p->cameraLayout = 1;
    p->screenPreset = AvmGetScreenIndex(width, height);
    p->screenTop = 0;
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
    return result == 1 ? 0 : 1;
}
