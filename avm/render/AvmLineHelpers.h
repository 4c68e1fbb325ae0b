#pragma once
// Pixels of the flat bird's-eye picture and ground points, the seam lines of
// the flat model as pixel segments, and the line helpers that the lane and
// start-line detection share. They read the current block on every call.

#include <opencv2/core.hpp>

#include <vector>

using LaneSegment = cv::Vec<int, 4>;  // x1, y1, x2, y2

void AvmPixcel2WorldPoint(float px, float py, float* wx, float* wy);
void AvmWorldPoint2Pixcel(float wx, float wy, float* px, float* py);
// Pixel length of a ground distance across and along the car.
int getPixcelWidth(float d);
int getPixcelLength(float d);
// Seam line type 0..3 (left side) or 4..7 (right side) as a pixel segment.
void Get2DLine(int type, LaneSegment& out);
// Crossing of the lines through a and b; b must not be vertical.
void TwolinesCrossPoint(int& x, int& y, LaneSegment a, LaneSegment b);
// Stable sort of the first n segments by x1: order 1 ascending, 0 descending.
void InsertSort(std::vector<LaneSegment>& v, int n, int order);
// Canny edges with thresholds from the picture's Otsu level.
void getCanny(const cv::Mat& src, cv::Mat& dst);
// 1 when a segment of slope 1 or more has edge support in nearly every row.
int checkLineValid(LaneSegment l, const cv::Mat& unused, const cv::Mat& edges);
