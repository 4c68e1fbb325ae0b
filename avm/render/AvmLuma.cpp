// Brightness of the cameras where the corner sectors overlap, measured in the
// still composite picture, and the sample rectangles handed to the host.
#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "AvmMesh.h"
#include "ViewParam.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>

namespace {

constexpr int kCornerSamples[4] = {0, 7, 120, 127};

// Rectangle r (0..7) from the flat corner sector's texture coordinates; a
// mesh too small to hold the sample vertices gives an empty rectangle.
void rectangleOf(int r, int32_t* out) {
    const FlatModel& f = pViewParam->flat;
    // r = 5 means corner sector 6 with texture set 1, which is slot 9.
    const int sector = 4 + r / 2;
    const float* tex = f.texCoordData[AvmTexSlot(sector, r % 2)];
    std::fill(out, out + 4, 0);
    if (tex == nullptr || f.texCoordCount[sector] < 2 * (kCornerSamples[3] + 1)) {
        return;
    }
    // The result is the bounding box of the four sample vertices in a 2560 x 1440 composite: s
    // from 0.25 to 0.5 and t from 0.5 to 0.75 give x 640, y 720, width 640 and height 360.
    float sMin = tex[2 * kCornerSamples[0]], sMax = sMin, tMin = tex[2 * kCornerSamples[0] + 1], tMax = tMin;
    for (int v : kCornerSamples) {
        sMin = std::min(sMin, tex[2 * v]);
        sMax = std::max(sMax, tex[2 * v]);
        tMin = std::min(tMin, tex[2 * v + 1]);
        tMax = std::max(tMax, tex[2 * v + 1]);
    }
    out[0] = (int32_t)(sMin * 2560.0f);
    out[1] = (int32_t)(tMin * 1440.0f);
    out[2] = (int32_t)((sMax - sMin) * 2560.0f);
    out[3] = (int32_t)((tMax - tMin) * 1440.0f);
}

}  // namespace

// Mean grey level of a rectangle given in 2560 x 1440 pixels. It is -1 when the rectangle is empty
// or out of range or the picture is missing or too small, and 0 when scaling shrinks the rectangle
// to nothing. The file is read again on each call that passes the range test.
int calLuma(int x, int y, int w, int h) {
    if ((int64_t)x + w > 2559 || (int64_t)y + h > 1439 || w < 1 || h < 1 || x < 0 || y < 0) {
        return -1;
    }
    const std::string path = AvmDevicePath("//sdcard//avm/pic.bmp");
    cv::Mat pic = AvmFileExists(path) ? cv::imread(path, cv::IMREAD_GRAYSCALE) : cv::Mat();
    AVM_LOGI("----calLuma:%d,%d,%d,%d", x, y, w, h);
    if (pic.empty() || pic.cols < 1) {
        return -1;
    }
    // One factor, taken from the width, serves both axes: in a picture 1280 wide, (640, 720, 640,
    // 360) becomes (320, 360, 320, 180).
    if (pic.cols != 2560) {
        const double f = 2560.0 / pic.cols;
        x = (int)(x / f);
        y = (int)(y / f);
        w = (int)(w / f);
        h = (int)(h / f);
    }
    if (w < 1 || h < 1) {
        return 0;
    }
    // a picture of another shape than the composite's must not be read past
    if (x + w > pic.cols || y + h > pic.rows) {
        return -1;
    }
    int64_t sum = 0;
    for (int row = y; row < y + h; row++) {
        const unsigned char* line = pic.ptr<unsigned char>(row);
        for (int col = x; col < x + w; col++) {
            sum += line[col];
        }
    }
    AVM_LOGI("----calLuma out");
    return (int)(sum / ((int64_t)w * h));
}

// rects must have room for 32 values: x, y, width and height of eight rectangles.
void AvmGetLumaRect(int32_t* rects) {
    if (pViewParam == nullptr || rects == nullptr) {
        return;
    }
    for (int r = 0; r < 8; r++) {
        rectangleOf(r, rects + 4 * r);
    }
}

void GetPicLuma() {
    if (pViewParam == nullptr) {
        return;
    }
    ViewParam& p = *pViewParam;
    float m[8];
    for (int r = 0; r < 8; r++) {
        int32_t rect[4];
        rectangleOf(r, rect);
        m[r] = (float)calLuma(rect[0], rect[1], rect[2], rect[3]);
    }
    // Each sum joins two rectangles from different corner sectors, and the loop below turns it
    // into their mean on a scale of 0 to 1: levels 102 and 153 give 0.5.
    const float sums[4] = {m[0] + m[2], m[4] + m[6], m[1] + m[5], m[3] + m[7]};
    for (int c = 0; c < 4; c++) {
        p.lumaOffsets[c] = (float)(sums[c] / 255.0 * 0.5);
    }
    AVM_LOGI("---------gLumaValue:%f,%f,%f,%f", p.lumaOffsets[0], p.lumaOffsets[1], p.lumaOffsets[2],
             p.lumaOffsets[3]);
    // lumaOffsets holds brightness up to here and the distance from the mean afterwards, so M must
    // be complete first. Values of 0.4, 0.5, 0.6 and 0.5 give M = 0.5 and offsets 0.1, 0, -0.1 and
    // 0; darker means positive.
    const float M = (p.lumaOffsets[0] + p.lumaOffsets[1] + p.lumaOffsets[2] + p.lumaOffsets[3]) * 0.25f;
    for (int c = 0; c < 4; c++) {
        p.lumaOffsets[c] = M - p.lumaOffsets[c];
    }
    p.lumaAll = M;
    AVM_LOGI("---------gLumaValue:%f,%f,%f,%f,%f", M, p.lumaOffsets[0], p.lumaOffsets[1], p.lumaOffsets[2],
             p.lumaOffsets[3]);
}
