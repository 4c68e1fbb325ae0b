// The cloth detector's sweep: adaptive thresholds at seven offsets, each
// searched for rectangles on its edges and, when a side is still missing,
// on the closed edges; the first find of a side stands.
#include "ClothCorner.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>

// Turns one grey picture into pointSets. StartDetect resets the lists, runs the chessboard search
// first where a board is expected, since GetRect filters against its box, and then repeats
// threshold, blur, Canny and GetRect with a new offset until both sides are found. FindThreshold
// and AdaptiveFindThreshold derive Canny's two limits from the gradients of the picture at hand,
// and CornerSubPix refines what was collected.
const int32_t thresholdOffsets[7] = {0, -5, 5, -10, 10, -15, 15};

Corner m_Corner[4];

Corner::Corner()
    : camera(0),
      clothType(0),
      boardColumns(0),
      boardRows(0),
      boardMaxY(0),
      boardMinY(0),
      boardMaxX(0),
      boardMinX(0) {}

Corner::~Corner() = default;

bool Corner::boardExpected() const {
    return clothType == 1 || clothType == 3 || (clothType == 4 && (camera == 0 || camera == 1));
}

int Corner::StartDetect(const cv::Mat& grey) {
    pointSets.clear();
    const CornerList zeros(4, cv::Point2f(0, 0));
    pointSets.push_back(zeros);
    pointSets.push_back(zeros);
    if (clothType == 1 || clothType == 3 || clothType == 4) {
        // Type 4 gets this list for each camera, though boardExpected() holds only for 0 and 1;
        // elsewhere it stays zeros.
        pointSets.push_back(zeros);
    }
    if (boardExpected()) {
        GetChessboardPoints(grey);
    }
    const cv::Mat element = cv::Mat::ones(3, 3, CV_8U);
    int result = 0;
    for (int32_t offset : thresholdOffsets) {
        if (pointSets[0][0].x >= 1 && pointSets[1][0].x >= 1) {
            break;
        }
        cv::Mat binary, smooth, edges, dilated, closed;
        // A pixel turns white when it is no brighter than its 151 x 151 mean minus the offset.
        // With a mean of 100, offset 5 takes pixels up to 95 and offset -5 up to 105, so dark
        // rectangles come out white.
        cv::adaptiveThreshold(grey, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 151, offset);
        cv::medianBlur(binary, smooth, 5);
        double low = 0, high = 0;
        FindThreshold(smooth, &low, &high, 3);
        cv::Canny(smooth, edges, low, high, 3, false);
        // Dilating and then eroding bridges small gaps, so that a broken outline can become one
        // contour.
        cv::dilate(edges, dilated, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        cv::erode(dilated, closed, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::morphologyDefaultBorderValue());
        auto merge = [this](const std::vector<CornerList>& found) {
            for (size_t k = 0; k < 2 && k < found.size(); k++) {
                if (pointSets[k][0].x < 1 && found[k][0].x > 1) {
                    pointSets[k] = found[k];
                }
            }
        };
        std::vector<CornerList> found;
        result = GetRect(grey, binary, edges, camera, found);
        merge(found);
        if (pointSets[0][0].x < 1 || pointSets[1][0].x < 1) {
            std::vector<CornerList> again;
            result = GetRect(grey, binary, closed, camera, again);
            merge(again);
        }
    }
    if (result != 0) {
        CornerSubPix(grey, pointSets);
    }
    return result;
}

void Corner::FindThreshold(const cv::Mat& src, double* low, double* high, int aperture) {
    cv::Mat dx(src.rows, src.cols, CV_16SC(src.channels()));
    cv::Mat dy(src.rows, src.cols, CV_16SC(src.channels()));
    cv::Sobel(src, dx, CV_16S, 1, 0, aperture, 1, 0, cv::BORDER_DEFAULT);
    cv::Sobel(src, dy, CV_16S, 0, 1, aperture, 1, 0, cv::BORDER_DEFAULT);
    AdaptiveFindThreshold(dx, dy, low, high);
}

void Corner::AdaptiveFindThreshold(const cv::Mat& dx, const cv::Mat& dy, double* low, double* high) {
    cv::Mat magnitude(dx.rows, dx.cols, CV_32F);
    float maxv = 0;
    for (int r = 0; r < dx.rows; r++) {
        const short* a = dx.ptr<short>(r);
        const short* b = dy.ptr<short>(r);
        float* m = magnitude.ptr<float>(r);
        for (int c = 0; c < dx.cols; c++) {
            // Canny uses the same sum of absolute gradients when its last argument is false, so
            // the limits fit its scale.
            m[c] = (float)(std::fabs((double)a[c]) + std::fabs((double)b[c]));
            maxv = std::max(maxv, m[c]);
        }
    }
    // A flat picture would ask for a histogram with no bins.
    if (maxv == 0) {
        *low = *high = 0;
        return;
    }
    int bins = (int)std::min(255.0f, maxv);
    float range[2] = {0, maxv};
    float* ranges[1] = {range};
    CvHistogram* hist = cvCreateHist(1, &bins, CV_HIST_ARRAY, ranges, 1);
    CvMat header = cvMat(magnitude);
    CvArr* arrays[1] = {&header};
    cvCalcArrHist(arrays, hist, 0, nullptr);
    // The upper limit is the top of the bin where the count passes 70% of the pixels. With maxv
    // 1020 there are 255 bins of width 4; if bin 0 already holds that share, high is 4 and low
    // 1.6.
    const int total = (int)(dx.rows * dx.cols * 0.7);
    float sum = 0;
    int i = 0;
    for (; i < bins; i++) {
        sum += (float)cvGetReal1D(hist->bins, i);
        if (sum > total) {
            break;
        }
    }
    *high = (double)((float)(i + 1) * maxv / (float)bins);
    *low = *high * 0.4;
    cvReleaseHist(&hist);
}
