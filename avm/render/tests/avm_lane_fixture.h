#pragma once
// A bird view of 360 x 600 pixels over the default area (523 x 190, margin
// 220) with its seam lines, the start-line thresholds, and bird's-eye
// pictures with painted stripes beside the area.

#include "AvmGeometry.h"
#include "AvmLaneRound.h"
#include "AvmLineHelpers.h"
#include "ViewParam.h"

#include <string.h>

#include <opencv2/core.hpp>

#include <vector>

inline void AvmLaneSetUp(ViewParam& p) {
    p.areaWidth = 190, p.areaLength = 523, p.viewMargin = 220;
    p.flatScaleX = p.flatScaleY = p.flatScaleZ = 1;
    const float bird[4] = {0, 0, 360, 600};
    memcpy(p.birdViewport, bird, sizeof(bird));
    p.flat.frontSeamOffset = 65.566299f;
    p.flat.rearSeamOffset = 60.333221f;
    p.flat.frontSeamSlope = 0.36397022f;
    p.flat.rearSeamSlope = 0.26794919f;
    GetShaderValue();
}

// The start-line detection's thresholds and Hough parameters.
inline void AvmLaneThresholds(ViewParam& p) {
    p.laneMinWidthPx = getPixcelWidth(10);
    p.laneMaxWidthPx = getPixcelWidth(40);
    p.laneShortLengthPx = getPixcelLength(50);
    p.laneLongLengthPx = getPixcelLength(300);
    p.laneMaxShiftPx = getPixcelWidth(20);
    HoughLinesP1 = getPixcelWidth(42.857143f);
    HoughLinesP2 = getPixcelWidth(35.714287f);
    HoughLinesP3 = getPixcelWidth(12.857142f);
}

struct GroundStripe {
    float x0, x1;  // ground x, left to right
    uint8_t grey;
};

// R, G, B, A picture of the bird view, grey background, stripes running the
// whole height; upright, or bottom row first as the render thread reads it.
inline cv::Mat AvmStripePicture(const std::vector<GroundStripe>& stripes, uint8_t background = 60,
                                bool readBack = false) {
    const ViewParam& p = *pViewParam;
    cv::Mat picture((int)p.birdViewport[3], (int)p.birdViewport[2], CV_8UC4,
                    cv::Scalar(background, background, background, 255));
    for (const GroundStripe& s : stripes) {
        float a, b, y;
        AvmWorldPoint2Pixcel(s.x0, 0, &a, &y);
        AvmWorldPoint2Pixcel(s.x1, 0, &b, &y);
        picture.colRange((int)a, (int)b).setTo(cv::Scalar(s.grey, s.grey, s.grey, 255));
    }
    if (readBack) {
        cv::flip(picture, picture, 0);
    }
    return picture;
}

// The painted start lines: one stripe 25 units wide on each side.
inline std::vector<GroundStripe> AvmStartStripes() {
    return {{-150, -125, 200}, {125, 150, 200}};
}
