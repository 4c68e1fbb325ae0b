// The cloth's chessboard in its camera's search region, and the sub-pixel
// step that ends a detection.
#include "ClothCorner.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

// Looks for a board of 6 by 4 inner corners in a fixed region per camera and leaves two results in
// the detector: the box around the board, which GetRect uses to drop rectangles that do not lie
// beside it, and the outer corners in pointSets[2]. StartDetect must have created that third list
// first. CornerSubPix runs last, on the collected rectangle corners, and passes the board's list
// through unchanged.
const int32_t chessboardValideRect[12][4] = {
    {200, 280, 880, 420}, {200, 280, 880, 420}, {180, 200, 850, 500}, {250, 200, 850, 500},
    {200, 280, 880, 420}, {200, 280, 880, 420}, {180, 200, 850, 500}, {250, 200, 850, 500},
    {200, 280, 880, 420}, {200, 280, 880, 420}, {180, 200, 850, 500}, {250, 200, 850, 500},
};

namespace {

// minX, minY, maxX, maxY per camera, standing in for a board not found
const float defaultBoardBox[4][4] = {
    {488, 380, 843, 516},
    {414, 380, 733, 535},
    {353, 331, 690, 516},
    {502, 331, 819, 513},
};

}  // namespace

int Corner::GetChessboardPoints(const cv::Mat& grey) {
    boardColumns = 6;
    boardRows = 4;
    const cv::Size pattern(boardColumns, boardRows);
    const int32_t* r = chessboardValideRect[4 + camera];
    // a smaller picture is searched where the region overlaps it
    const cv::Rect region = cv::Rect(r[0], r[1], r[2], r[3]) & cv::Rect(0, 0, grey.cols, grey.rows);
    std::vector<cv::Point2f> corners;
    bool found = false;
    if (!region.empty()) {
        const cv::Mat roi = grey(region);
        // 3 joins OpenCV's adaptive threshold (1) and normalise (2) flags; each is then tried
        // alone until one succeeds.
        for (int flags : {3, 1, 2}) {
            if (cv::findChessboardCorners(roi, pattern, corners, flags)) {
                found = true;
                break;
            }
        }
        if (found) {
            cv::cornerSubPix(roi, corners, cv::Size(11, 11), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));
        }
    }
    if (!found) {
        // GetRect reads this box even when no board is seen, so it is filled here; pointSets[2]
        // keeps its zeros.
        const float* box = defaultBoardBox[camera & 3];
        boardMinX = box[0];
        boardMinY = box[1];
        boardMaxX = box[2];
        boardMaxY = box[3];
        return 0;
    }
    // The corners are relative to the region, so its origin is added before the box and outer
    // corners are taken.
    for (cv::Point2f& p : corners) {
        p.x += (float)region.x;
        p.y += (float)region.y;
    }
    onFindMaxYAndMinY(corners);
    // Corners come row by row, 6 to a row, so 0 and 5 end the first row, 18 and 23 the last.
    pointSets[2] = {corners[0], corners[5], corners[18], corners[23]};
    return 1;
}

void Corner::onFindMaxYAndMinY(const CornerList& corners) {
    boardMaxY = boardMinY = corners[0].y;
    boardMaxX = boardMinX = corners[0].x;
    for (const cv::Point2f& p : corners) {
        boardMaxY = std::max(boardMaxY, p.y);
        boardMinY = std::min(boardMinY, p.y);
        boardMaxX = std::max(boardMaxX, p.x);
        boardMinX = std::min(boardMinX, p.x);
    }
}

void Corner::CornerSubPix(const cv::Mat& grey, std::vector<CornerList>& sets) {
    enum State { kWaiting, kChosen, kDone };
    std::vector<CornerList> result = sets;
    const CornerList orig[2] = {sets[0], sets[1]};
    State state[2][4] = {{kWaiting, kWaiting, kWaiting, kWaiting}, {kWaiting, kWaiting, kWaiting, kWaiting}};
    int done = 0;
    // Each round restarts from the original corners with a larger half window. A corner settles in
    // the first round that moves it: 100 to 100.4 at w = 1 is final, while a first move to 102 at
    // w = 2 exceeds 1.5 and fixes it at 100. One that does not move in four rounds keeps its
    // position.
    for (int w = 1; w <= 4 && done < 8; w++) {
        CornerList work[2];
        for (int k = 0; k < 2; k++) {
            work[k] = orig[k];
            cv::cornerSubPix(grey, work[k], cv::Size(w, w), cv::Size(-1, -1),
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
            for (int j = 0; j < 4; j++) {
                const cv::Point2f o = orig[k][j], p = work[k][j];
                bool moved;
                // Zeros mark a side that was not found and must stay zeros for the caller's test.
                if (o.x == 0) {
                    work[k][j] = o;
                    moved = true;
                } else {
                    const float dx = std::fabs(p.x - o.x), dy = std::fabs(p.y - o.y);
                    if (dx > 1.5f || dy > 1.5f) {
                        work[k][j] = o;
                        moved = true;
                    } else {
                        moved = dx >= 0.00001f || dy >= 0.00001f;
                    }
                }
                if (moved && state[k][j] == kWaiting) {
                    state[k][j] = kChosen;
                }
            }
        }
        for (int k = 0; k < 2; k++) {
            for (int j = 0; j < 4; j++) {
                if (state[k][j] == kChosen) {
                    result[k][j] = work[k][j];
                    state[k][j] = kDone;
                    done++;
                }
            }
        }
    }
    sets = result;
}
