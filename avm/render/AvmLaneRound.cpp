/*
 * Finds lane stripes in a bird's-eye picture and stores each as a left and a right edge segment.
 * The picture becomes grey, blurred, an edge map and Hough segments, which are filtered, put into
 * six groups and tried in pairs as the two sides of one bright stripe. Both entries take this path
 * and read their limits from pViewParam; they differ in the results they write to. Nothing here
 * clears those results, so a new round adds to what earlier ones left.
 */
#include "AvmLaneRound.h"

#include "AvmFiles.h"
#include "ViewParam.h"

#include <math.h>
#include <stdlib.h>

#include <opencv2/imgproc.hpp>

int HoughLinesP1 = 0, HoughLinesP2 = 0, HoughLinesP3 = 0;

namespace {

// Line y = kx + c through a segment. A vertical one keeps k at 0, and columnAt then answers x1 for
// every row instead of dividing by zero. Segment (10, 20, 20, 60) gives k = 4 and c = -20, so row
// 40 lies at column 15.
struct EdgeLine {
    float k = 0, c = 0;
    int x1 = 0;
    explicit EdgeLine(const LaneSegment& s) : x1(s[0]) {
        if (s[2] != s[0]) {
            k = (float)(s[3] - s[1]) / (float)(s[2] - s[0]);
            c = (float)(s[0] * (s[1] - s[3])) / (float)(s[2] - s[0]) + (float)s[1];
        }
    }
    int columnAt(int y) const { return k == 0 ? x1 : (int)((y - c) / k); }
};

// Sum of the grey row from column `from` to `to`, columns outside skipped.
int rowSum(const cv::Mat& grey, int row, int from, int to) {
    const uint8_t* r = grey.ptr<uint8_t>(row);
    int sum = 0;
    for (int x = std::max(from, 0); x <= to && x < grey.cols; x++) {
        sum += r[x];
    }
    return sum;
}

void areaColumns(float& xL, float& xR) {
    const ViewParam& p = *pViewParam;
    float py;
    AvmWorldPoint2Pixcel((float)(-p.areaWidth * 0.5), 0, &xL, &py);
    AvmWorldPoint2Pixcel((float)(p.areaWidth * 0.5), 0, &xR, &py);
}

void round(const cv::Mat& src, cv::Mat& out, LaneLineRefs to) {
    if (src.empty() || src.type() != CV_8UC4) {
        AVM_LOGE("---------lineDetection: no picture");
        return;
    }
    cv::Mat grey, blurred, edges;
    // the thresholds were tuned on the swapped weights of this conversion
    // applied to R, G, B, A pictures
    cv::cvtColor(src, grey, cv::COLOR_BGRA2GRAY, 0);
    cv::GaussianBlur(grey, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    getCanny(blurred, edges);
    std::vector<cv::Vec4i> segments;
    // Without a threshold the round goes on with no segments: out is still filled and the results
    // stay as they were.
    if (HoughLinesP1 > 0) {
        cv::HoughLinesP(edges, segments, 1.0, 0.017453292519943295, HoughLinesP1, HoughLinesP2, HoughLinesP3);
    } else {
        AVM_LOGE("---------lineDetection: no Hough parameters before a start-line detection");
    }
    placeLaneSegments(std::vector<LaneSegment>(segments.begin(), segments.end()), grey, edges, to);
    cv::resize(src, out, src.size(), 0, 0, cv::INTER_LINEAR);
}

}  // namespace

LaneLineRefs AvmLaneResults(ViewParam& p) {
    return {p.laneEdges, p.laneEdgeFound, p.laneWidthSum, p.laneWidthCount};
}

void lineDetection(const cv::Mat& src, cv::Mat& out) {
    round(src, out, AvmLaneResults(*pViewParam));
}

int LdwDetection(const cv::Mat& src, cv::Mat& out, LaneLineRefs to) {
    round(src, out, to);
    return 0;
}

void placeLaneSegments(std::vector<LaneSegment> segments, const cv::Mat& grey, const cv::Mat& edges,
                       LaneLineRefs to) {
    const float w = pViewParam->birdViewport[2];
    float xL, xR;
    areaColumns(xL, xR);
    std::vector<LaneSegment> groups[6];
    for (LaneSegment s : segments) {
        // Top end first: the row tests below and the overlap test in getLaneLine2 rely on y1 <=
        // y2.
        if (s[1] > s[3]) {
            s = LaneSegment(s[2], s[3], s[0], s[1]);
        }
        // The division is between integers and cuts towards zero: 19 rows over 10 columns give 1
        // and are dropped below, 20 over 10 give 2 and stay. Vertical segments get 100 so that
        // they pass.
        const float slope = s[0] == s[2] ? 100.0f : (float)((s[3] - s[1]) / (s[2] - s[0]));
        const float x1 = (float)s[0];
        if (!((s[0] > 10 && x1 < xL - 10) || (xR + 10 < x1 && x1 < w - 10))) {
            continue;
        }
        if (fabsf(slope) <= 1.0f) {
            continue;
        }
        const bool left = x1 < xL;
        if (!left && !(x1 > xR)) {
            continue;
        }
        int px[4], py[4];
        for (int i = 0; i < 4; i++) {
            LaneSegment seam;
            Get2DLine(left ? i : 4 + i, seam);
            TwolinesCrossPoint(px[i], py[i], s, seam);
        }
        const int side = left ? 0 : 1;
        // Rows grow downwards. With seam crossings at rows 200, 300, 600 and 700, a segment from
        // row 100 to 400 starts above the first and also reaches between the middle two, so it
        // joins two groups.
        if (s[1] + 5 < py[0]) {
            groups[0 + side].push_back(s);
        }
        if (s[3] - 5 > py[3]) {
            groups[2 + side].push_back(s);
        }
        if (py[1] < s[3] - 5 && s[1] + 5 < py[2]) {
            groups[4 + side].push_back(s);
        }
    }
    for (int g = 0; g < 6; g++) {
        // Both orders put the segments nearest the calibrated area first, so its nearest matching
        // pair is the one that founds a lane line.
        InsertSort(groups[g], (int)groups[g].size(), g % 2 == 0 ? 0 : 1);
    }
    AVM_LOGI("---------InsertSort,%d,%d,%d,%d,%d,%d", (int)groups[0].size(), (int)groups[1].size(),
             (int)groups[2].size(), (int)groups[3].size(), (int)groups[4].size(), (int)groups[5].size());
    for (int k = 1; k <= 6; k++) {
        const std::vector<LaneSegment>& g = groups[k - 1];
        for (size_t i = 0; i < g.size(); i++) {
            for (size_t j = i + 1; j < g.size(); j++) {
                // A has to be the left edge: the descending groups (odd k) hold the smaller x1 at
                // j, the ascending ones at i.
                const LaneSegment& A = k % 2 == 1 ? g[j] : g[i];
                const LaneSegment& B = k % 2 == 1 ? g[i] : g[j];
                if (getLaneLine2(k, A, B, grey, edges, to) == 1) {
                    setLaneLine(k, A, B, to);
                }
            }
        }
    }
}

int getLaneLine2(int k, LaneSegment A, LaneSegment B, const cv::Mat& grey, const cv::Mat& edges, LaneLineRefs to) {
    const ViewParam& p = *pViewParam;
    if (A[3] < B[1] || A[1] > B[3]) {
        return 0;
    }
    const EdgeLine a(A), b(B);
    const int yTop = std::max(A[1], B[1]), yBot = std::min(A[3], B[3]);
    const int mid = (yTop + yBot) / 2;
    if (mid < 0 || mid >= grey.rows || mid >= edges.rows) {
        return 0;
    }
    const int xA = a.columnAt(mid), xB = b.columnAt(mid);
    const int width = abs(xA - xB);
    if (width < p.laneMinWidthPx || width > p.laneMaxWidthPx) {
        return 0;
    }
    // An edge pixel well inside means that the pair encloses more than one plain stripe. The
    // outermost columns are left out because they can hold the two edges themselves: xA = 100 and
    // width 10 scan columns 102 to 107.
    if (width > 4) {
        const uint8_t* e = edges.ptr<uint8_t>(mid);
        for (int x = std::max(xA + 2, 0); x <= xA + width - 3 && x < edges.cols; x++) {
            if (e[x] == 255) {
                return 0;
            }
        }
    }
    float xL, xR;
    areaColumns(xL, xR);
    int t, r;
    if (k % 2 == 1) {
        t = 2, r = (int)(xL - 2.0);
    } else {
        t = (int)(xR + 2.0), r = edges.cols - 2;
    }
    // u and v are the widths of the comparison strips on either side, cut at the picture border
    // and the calibrated area. For odd k, xA = 8 and width 10, u is 6 and columns 3 to 7 are read.
    const int u = t + width > xA ? xA - t : width;
    const int v = r < xB + width ? r - xB : width;
    const int inner = width > 1 ? rowSum(grey, mid, xA + 1, xA + width - 1) : 0;
    const int right = v > 1 ? rowSum(grey, mid, xB + 1, xB + v - 1) : 0;
    const int left = u > 1 ? rowSum(grey, mid, xA - u + 1, xA - 1) : 0;
    const int mInner = width > 1 ? (int)((float)inner / (float)(width - 1)) : 0;
    const int mLeft = u > 1 ? (int)((float)left / (float)(u - 1)) : 0;
    const int mRight = v > 1 ? (int)((float)right / (float)(v - 1)) : 0;
    if (mInner <= mLeft + 10 || mInner <= mRight + 10) {
        return 0;
    }
    // Line k owns edges 2k - 2 and 2k - 1. A pair too far from the stored right edge is refused
    // before it can alter the widths.
    const int rightEdge = 2 * k - 1;
    if (to.laneEdgeFound[rightEdge] == 1 && fabsf((float)B[0] - to.laneEdges[rightEdge][0]) > (float)p.laneMaxShiftPx) {
        return 0;
    }
    const int wTop = abs(a.columnAt(yTop) - b.columnAt(yTop));
    const int wBot = abs(a.columnAt(yBot) - b.columnAt(yBot));
    const float widths = (float)width + (float)wTop + (float)wBot;
    to.laneWidthSum[k - 1] = (float)(to.laneWidthSum[k - 1] + widths / 3.0);
    to.laneWidthCount[k - 1]++;
    return 1;
}

// The two found flags are set together, so testing the left one covers both. Later pairs only move
// ends outwards: rows 100 to 300 stored and 80 to 250 new give 80 to 300.
void setLaneLine(int k, LaneSegment A, LaneSegment B, LaneLineRefs to) {
    float* L = to.laneEdges[2 * (k - 1)];
    float* R = to.laneEdges[2 * (k - 1) + 1];
    if (to.laneEdgeFound[2 * (k - 1)] != 0) {
        const LaneSegment* s[2] = {&A, &B};
        float* e[2] = {L, R};
        for (int i = 0; i < 2; i++) {
            const LaneSegment& n = *s[i];
            if ((float)n[1] < e[i][1]) {
                e[i][0] = (float)n[0], e[i][1] = (float)n[1];
            }
            if ((float)n[3] > e[i][3]) {
                e[i][2] = (float)n[2], e[i][3] = (float)n[3];
            }
        }
        return;
    }
    for (int i = 0; i < 4; i++) {
        L[i] = (float)A[i];
        R[i] = (float)B[i];
    }
    to.laneEdgeFound[2 * (k - 1)] = 1;
    to.laneEdgeFound[2 * (k - 1) + 1] = 1;
}
