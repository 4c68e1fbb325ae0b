/*
 * Picks a screen preset by aspect ratio and derives the drawing rectangles from it.
 * AvmGetScreenIndex only returns a row; a caller has to put it into screenPreset before
 * AvmSetScreen, which then computes the viewports, the aspects and the two preset values. Portrait
 * rows stack the views, while landscape rows put them side by side. Results go into the block at
 * pViewParam, and the functions that fill it do nothing while it is null.
 */
#include "ScreenLayout.h"

#include "AvmFiles.h"
#include "ViewParam.h"

#include <math.h>

// Rows 11..19 repeat row 0 and rows 28..39 repeat row 20, so the search by aspect does not return
// them.
const int32_t lr_offset_angle[kScreenPresets][4] = {
    {50, 28, 1024, 600}, {51, 29, 1280, 720}, {76, 40, 1280, 480}, {47, 25, 1280, 800},
    {76, 40, 1920, 720}, {60, 33, 1920, 860}, {51, 29, 1920, 1080}, {48, 26, 2000, 1200},
    {60, 33, 1600, 720}, {47, 25, 1920, 1200}, {42, 22, 1024, 768}, {50, 28, 1024, 600},
    {50, 28, 1024, 600}, {50, 28, 1024, 600}, {50, 28, 1024, 600}, {50, 28, 1024, 600},
    {50, 28, 1024, 600}, {50, 28, 1024, 600}, {50, 28, 1024, 600}, {50, 28, 1024, 600},
    {67, 36, 768, 1024}, {50, 28, 800, 1280}, {50, 27, 1080, 1920}, {67, 36, 960, 1280},
    {90, 44, 768, 720}, {77, 40, 768, 880}, {60, 33, 800, 1100}, {61, 32, 1080, 1650},
    {67, 36, 768, 1024}, {67, 36, 768, 1024}, {67, 36, 768, 1024}, {67, 36, 768, 1024},
    {67, 36, 768, 1024}, {67, 36, 768, 1024}, {67, 36, 768, 1024}, {67, 36, 768, 1024},
    {67, 36, 768, 1024}, {67, 36, 768, 1024}, {67, 36, 768, 1024}, {67, 36, 768, 1024},
};

namespace {

void setRect(float* r, double x, double y, double w, double h) {
    // a screen smaller than the gaps gives an empty viewport, not a negative one
    r[0] = (float)x;
    r[1] = (float)y;
    r[2] = (float)(w > 0 ? w : 0);
    r[3] = (float)(h > 0 ? h : 0);
}

float aspectOf(const float* r) {
    // An empty viewport counts as square, which avoids a division by zero.
    return r[3] > 0 ? r[2] / r[3] : 1.0f;
}

}  // namespace

int32_t AvmPresetRow() {
    if (pViewParam == nullptr || pViewParam->screenPreset < 0 || pViewParam->screenPreset >= kScreenPresets) {
        return 0;
    }
    return pViewParam->screenPreset;
}

int32_t AvmGetScreenIndex(int32_t width, int32_t height) {
    float r = (float)width / (float)height;
    // A square screen has r = 1 and searches the portrait rows.
    int first = r > 1.0f ? 0 : 20;
    int best = first;
    auto distance = [r](int row) {
        return fabsf((float)lr_offset_angle[row][2] / (float)lr_offset_angle[row][3] - r);
    };
    for (int row = first; row < first + 20; row++) {
        // The strict comparison keeps the earlier row on a tie: 1920 x 1080 has the same aspect as
        // 1280 x 720 and gives row 1, not row 6.
        if (distance(row) < distance(best)) {
            best = row;
        }
    }
    AVM_LOGI("---------AvmGetScreenIndex,%d", best);
    return best;
}

void AvmLayoutViewports() {
    ViewParam* p = pViewParam;
    if (p == nullptr) {
        return;
    }
    double w = p->screenWidth, h = p->screenHeight, top = p->screenTop, inset = p->birdViewInset;
    if (AvmPresetRow() > 19) {
        // Integer division, so a height of 1025 gives 512. The lower view starts two pixels
        // further on, which leaves a gap between the two.
        double half = p->screenHeight / 2;
        setRect(p->birdViewport, 0, 0, w, half);
        setRect(p->mainViewport, 0, half + 2, w, half - 2);
        setRect(p->sideViewport, 0, half + 2, w, half - 2);
        setRect(p->fullViewport, 0, 0, w, h);
        return;
    }
    // The bird's-eye view takes 352/1024 of the width in whole pixels: 440 of 1280.
    double b = trunc(w * 352 / 1024);
    // Mode 1 puts the bird's-eye view on the left. At width 1280 it starts at 2 and the main view
    // at 444; otherwise the main view is 838 wide and the bird's-eye view starts at 840.
    if (p->layoutMode82 == 1) {
        setRect(p->birdViewport, 2, top + 3, b, h - 3);
        setRect(p->mainViewport, b + 4, top + inset + 3, w - (b + 4), h - (inset + 3));
        setRect(p->sideViewport, 2, top + 3, w - 2, h - 3);
    } else {
        setRect(p->birdViewport, w - b, top, b, h);
        setRect(p->mainViewport, 0, top + inset, w - b - 2, h - inset);
        setRect(p->sideViewport, 0, top, w, h);
    }
}

void AvmUpdateAspects() {
    if (pViewParam == nullptr) {
        return;
    }
    pViewParam->mainAspect = aspectOf(pViewParam->mainViewport);
    pViewParam->sideAspect = aspectOf(pViewParam->sideViewport);
}

void AvmSetScreen() {
    if (pViewParam == nullptr) {
        return;
    }
    // The viewports come first, because the aspects are computed from them.
    AvmLayoutViewports();
    AvmUpdateAspects();
    pViewParam->lr2Offset = lr_offset_angle[AvmPresetRow()][0];
    pViewParam->lr2Angle = lr_offset_angle[AvmPresetRow()][1];
}

void AvmUpdateNarrowSourceRect() {
    ViewParam* p = pViewParam;
    if (p == nullptr) {
        return;
    }
    const float* L = p->leftRect;
    const float* R = p->rightRect;
    float e = L[0] + L[2];
    double d1 = 1.0 - e;
    // With e the right edge of leftRect, a works out as e - R[2] and b as e - R[0]. For L[0] =
    // 0.1, L[2] = 0.6, R[0] = 0.3 and R[2] = 0.6, e is 0.7, a is 0.1 and b is 0.4, so a width of b
    // from R[0] ends at e.
    float a = (float)((1.0 - R[2]) - d1);
    float b = (float)(1.0 - (d1 + R[0]));
    const float pairs[4][8] = {
        {L[0], L[1], L[2], L[3], R[0], R[1], R[2], R[3]},
        {R[0], L[1], L[2], L[3], a, R[1], R[2], R[3]},
        {R[0], L[1], b, L[3], R[0], R[1], b, R[3]},
        {R[0], L[1], b, L[3], R[0], R[1], b, R[3]},
    };
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 8; j++) {
            // Four groups of eight floats, the left rectangle before the right one; group i starts
            // at 8 * i.
            p->narrowRect[8 * i + j] = pairs[i][j];
        }
    }
}
