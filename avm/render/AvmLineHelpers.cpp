/*
 * Maps between pixels of the flat picture and ground coordinates, and holds the segment geometry
 * and edge tests that work in those pixels. Both directions take their extents from one helper, so
 * they stay inverses apart from rounding. Results follow pViewParam at the time of the call and go
 * stale when the viewport, area or flat scales change.
 */
#include "AvmLineHelpers.h"

#include "ViewParam.h"

#include <math.h>

#include <opencv2/imgproc.hpp>

namespace {

struct Ranges {
    float w, h;
    float R, Rx;
};

// R is half the ground length shown over the picture height, Rx the same for the width. As Rx
// follows from the aspect ratio, a pixel covers equal distances both ways until the flat scales
// apply.
Ranges ranges() {
    const ViewParam& p = *pViewParam;
    Ranges r;
    r.w = p.birdViewport[2];
    r.h = p.birdViewport[3];
    r.R = (float)(p.viewMargin + p.areaLength * 0.5);
    r.Rx = r.w / r.h * r.R;
    return r;
}

// Slope and intercept of the line through s; the products and differences
// in integers, as the seam lines were tuned with.
void lineOf(const LaneSegment& s, float& k, float& c) {
    k = (float)(s[3] - s[1]) / (float)(s[2] - s[0]);
    c = (float)(s[0] * (s[1] - s[3])) / (float)(s[2] - s[0]) + (float)s[1];
}

// Seam slope and intercept indices in mergeArray, by type.
constexpr int kSeamIndex[8][2] = {{4, 5}, {6, 7}, {28, 29}, {26, 27}, {15, 16}, {17, 18}, {39, 40}, {37, 38}};

}  // namespace

void AvmPixcel2WorldPoint(float px, float py, float* wx, float* wy) {
    const ViewParam& p = *pViewParam;
    const Ranges r = ranges();
    const double hw = 0.5 * r.w, hh = 0.5 * r.h;
    *wx = (float)((px - hw) * (r.Rx / hw)) / p.flatScaleX;
    *wy = (float)(-(py - hh) * (r.R / hh)) / p.flatScaleY;
}

// The ground origin is the picture centre and ground y points up while rows grow downwards. With a
// 400 x 800 viewport, R = 4, Rx = 2 and scales of 1, ground (1, 2) becomes pixel (300, 200).
void AvmWorldPoint2Pixcel(float wx, float wy, float* px, float* py) {
    const ViewParam& p = *pViewParam;
    const Ranges r = ranges();
    const float sx = wx * p.flatScaleX + r.Rx;
    const float sy = r.R - wy * p.flatScaleY;
    *px = (float)(sx * ((0.5 * r.w) / r.Rx));
    *py = (float)(sy * ((0.5 * r.h) / r.R));
}

int getPixcelWidth(float d) {
    const Ranges r = ranges();
    return (int)(r.w / (r.Rx + r.Rx) * (d * pViewParam->flatScaleX));
}

int getPixcelLength(float d) {
    const Ranges r = ranges();
    return (int)(r.h / (r.R + r.R) * (d * pViewParam->flatScaleY));
}

void Get2DLine(int type, LaneSegment& out) {
    if (type < 0 || type > 7) {
        out = LaneSegment(0, 0, 0, 0);
        return;
    }
    const float* m = pViewParam->flat.mergeArray;
    const float slope = m[kSeamIndex[type][0]], c = m[kSeamIndex[type][1]];
    float x1, y1, x2, y2;
    // Two points far apart in ground x keep the segment from being vertical, which
    // TwolinesCrossPoint requires of its b.
    AvmWorldPoint2Pixcel(0, c, &x1, &y1);
    AvmWorldPoint2Pixcel(100, 100 * slope + c, &x2, &y2);
    out = LaneSegment((int)x1, (int)y1, (int)x2, (int)y2);
}

void TwolinesCrossPoint(int& x, int& y, LaneSegment a, LaneSegment b) {
    float kb, cb;
    lineOf(b, kb, cb);
    if (a[0] == a[2]) {
        x = a[0];
        y = (int)(a[0] * kb + cb);
        return;
    }
    float ka, ca;
    lineOf(a, ka, ca);
    // y is cut to a whole row first, and x is then read from line a at that row. The lines must
    // not be parallel, nor a level.
    y = (int)((cb * ka - ca * kb) / (ka - kb));
    x = (int)((y - ca) / ka);
}

void InsertSort(std::vector<LaneSegment>& v, int n, int order) {
    if ((order != 0 && order != 1) || n < 2) {
        return;
    }
    n = std::min(n, (int)v.size());
    for (int i = 1; i < n; i++) {
        const LaneSegment s = v[i];
        int j = i - 1;
        // strict comparison keeps equal x1 in their order
        while (j >= 0 && (order == 1 ? v[j][0] > s[0] : v[j][0] < s[0])) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = s;
    }
}

void getCanny(const cv::Mat& src, cv::Mat& dst) {
    cv::Mat scratch;
    // Only the returned Otsu level is used and the binary picture is dropped; a level of 120 gives
    // Canny limits of 60 and 120.
    const double t = cv::threshold(src, scratch, 0, 255, cv::THRESH_OTSU);
    cv::Canny(src, dst, 0.5 * t, t, 3, false);
}

int checkLineValid(LaneSegment l, const cv::Mat&, const cv::Mat& edges) {
    const bool vertical = l[0] == l[2];
    float k = 0, c = 0;
    if (!vertical) {
        lineOf(l, k, c);
        if (k < 1.0f) {
            return 0;
        }
    }
    if (l[3] <= l[1]) {
        return 1;
    }
    const int cols = edges.cols;
    int gaps = 0;
    for (int y = l[1]; y < l[3]; y++) {
        const int x = vertical ? l[2] : (int)lroundf((y - c) / k);
        if (y < 0 || y >= edges.rows || x < 0 || x >= cols) {
            gaps++;
            continue;
        }
        const uint8_t* row = edges.ptr<uint8_t>(y);
        const int xm1 = x == 0 ? x : x - 1;
        const int xm2 = x <= 1 ? x : x - 2;
        const int xp1 = x >= cols - 1 ? x : x + 1;
        const int xp2 = x + 2 >= cols ? x : x + 2;
        if (row[xm2] == 0 && row[xm1] == 0 && row[x] == 0 && row[xp1] == 0 && row[xp2] == 0) {
            gaps++;
        }
    }
    // Up to three rows without support are forgiven, rows outside the picture included, so a
    // segment spanning three rows or fewer passes here whatever the edges hold.
    return gaps <= 3 ? 1 : 0;
}
