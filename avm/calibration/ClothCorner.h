#pragma once
// The calibration cloth in one camera picture: its two dark rectangles'
// corners (left one first, each top-left, top-right, bottom-left,
// bottom-right) and, for the cloths with boards, the chessboard's four outer
// corners. A list whose first x is below 1 was not found and holds zeros.

#include <opencv2/core.hpp>

#include <stdint.h>

#include <vector>

using CornerList = std::vector<cv::Point2f>;
using Quad = std::vector<cv::Point>;

class Corner {
public:
    Corner();
    ~Corner();

    int32_t camera;
    std::vector<CornerList> pointSets;
    int32_t clothType;
    int32_t boardColumns, boardRows;
    float boardMaxY, boardMinY, boardMaxX, boardMinX;

    // grey: 8-bit, one channel; its width splits into halves at 640.
    int StartDetect(const cv::Mat& grey);

    static void FindThreshold(const cv::Mat& src, double* low, double* high, int aperture);
    static void AdaptiveFindThreshold(const cv::Mat& dx, const cv::Mat& dy, double* low, double* high);

    int GetRect(const cv::Mat& grey, const cv::Mat& binary, const cv::Mat& edges, int camera,
                std::vector<CornerList>& found);
    static int CornerSort(Quad& quad, int width, std::vector<Quad>& left, std::vector<Quad>& right);
    void SelectRect(const cv::Mat& binary, std::vector<Quad>& left, std::vector<Quad>& right,
                    std::vector<CornerList>& found, int camera);
    static int GetRectBinColor(const cv::Mat& binary, const Quad& quad, int camera);
    static int GetBottomRectIndex(const std::vector<Quad>& list, int which);

    static void GetRectInBinary(const cv::Mat& binary, const std::vector<cv::Point>& contour, Quad& quad);
    static void GetRectInContour(const std::vector<cv::Point>& contour, bool right, Quad& out);
    static int CheckBinaryEdge(cv::Point p, const cv::Mat& binary);
    static int CheckValidPoint(cv::Point from, cv::Point to, const cv::Mat& binary);
    static void FixPoint(cv::Point& p, int rows, int cols);

    int GetChessboardPoints(const cv::Mat& grey);
    void onFindMaxYAndMinY(const CornerList& corners);
    static void CornerSubPix(const cv::Mat& grey, std::vector<CornerList>& sets);

private:
    bool boardExpected() const;
};

double PointToSegmentDistance(double px, double py, double x1, double y1, double x2, double y2);

// Per group (1 for cloth type 1), camera and side: row 8g + 2 camera + side.
extern const int32_t valideRect[16][4];
extern const int32_t rectArea[16];
extern const int32_t epsilonValue[16];
// Rows 4 + camera are the chessboard search regions (x, y, width, height).
extern const int32_t chessboardValideRect[12][4];
extern const int32_t thresholdOffsets[7];

// One detector per camera: 0 front, 1 rear, 2 left, 3 right.
extern Corner m_Corner[4];

// The cloth in camera cam's saved picture into the 96 CalibPoints: found
// entries replace what is there, the rest stay.
void GetPoints(float* points, int cam);
