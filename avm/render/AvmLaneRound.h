#pragma once
// One lane-line detection round on a bird's-eye picture: steep segments
// beside the calibrated area, grouped into the six lane lines by the seam
// lines of the flat model, paired into stripes and stored as edge lines.

#include "AvmLineHelpers.h"

#include <stdint.h>

#include <opencv2/core.hpp>

#include <vector>

struct ViewParam;

// Hough accumulator threshold, minimum length and largest gap; 0 until the
// first start-line detection sets them.
extern int HoughLinesP1, HoughLinesP2, HoughLinesP3;

// Where a round stores its stripes: the block's results for the start-line
// detection, a record of its own for the lane thread.
struct LaneLineRefs {
    float (&laneEdges)[12][4];
    int32_t (&laneEdgeFound)[12];
    float (&laneWidthSum)[6];
    int32_t (&laneWidthCount)[6];
};
struct LaneLines {
    float laneEdges[12][4];
    int32_t laneEdgeFound[12];
    float laneWidthSum[6];
    int32_t laneWidthCount[6];
    LaneLineRefs refs() { return {laneEdges, laneEdgeFound, laneWidthSum, laneWidthCount}; }
};
LaneLineRefs AvmLaneResults(ViewParam& p);

// The round on src (four channels, R, G, B, A) into the block's results;
// out receives a copy of src.
void lineDetection(const cv::Mat& src, cv::Mat& out);
// The same round into the given results (the lane thread's); returns 0.
int LdwDetection(const cv::Mat& src, cv::Mat& out, LaneLineRefs to);

// Steps after the Hough transform: window, steepness and zone tests,
// grouping, sorting and pairing of the segments.
void placeLaneSegments(std::vector<LaneSegment> segments, const cv::Mat& grey, const cv::Mat& edges,
                       LaneLineRefs to);
// 1 when A (left edge) and B form lane line k (1..6); adds to its widths.
int getLaneLine2(int k, LaneSegment A, LaneSegment B, const cv::Mat& grey, const cv::Mat& edges, LaneLineRefs to);
// Stores A and B as the edges of lane line k or lengthens the stored ones.
void setLaneLine(int k, LaneSegment A, LaneSegment B, LaneLineRefs to);
