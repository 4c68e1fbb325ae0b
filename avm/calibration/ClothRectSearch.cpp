// One rectangle search on an edge picture: four-corner contours, their
// corners moved onto the binary picture's edges, sorted into left and right
// by position and tilt, and one per side kept by the camera's rules.
#include "ClothCorner.h"

#include "AvmFiles.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

// Finds at most one dark rectangle on each half of the picture. GetRect traces the contours of an
// edge picture, drops those too small, not four-cornered or away from an expected board, has
// GetRectInBinary move the corners, and hands each quad to CornerSort, which orders it and files
// it as left or right. SelectRect then applies colour, position and shape tests and keeps the
// lowest survivor per side. Where a board is expected, GetChessboardPoints must have set its box
// before.
const int32_t valideRect[16][4] = {
    {76, 187, 576, 664},  {783, 180, 1225, 665}, {77, 215, 577, 665},  {695, 207, 1218, 657},
    {72, 217, 443, 616},  {813, 154, 1250, 639}, {63, 178, 467, 632},  {894, 165, 1235, 616},
    {75, 243, 500, 622},  {770, 223, 1188, 614}, {75, 243, 500, 622},  {770, 223, 1188, 614},
    {50, 140, 283, 583},  {843, 154, 1202, 620}, {54, 202, 394, 620},  {887, 195, 1200, 580},
};
// A contour's area must exceed this, in square pixels. Cloth type 0, camera 2, right side is row 0
// + 4 + 1 = 5, so 4000.
const int32_t rectArea[16] = {6000, 6000, 6000, 6000, 1200, 4000, 4000, 1200,
                              3500, 3500, 3000, 3000, 600,  2000, 2000, 600};
// How far, in pixels, the contour may stray from the polygon approxPolyDP fits to it.
const int32_t epsilonValue[16] = {15, 15, 13, 13, 7, 9, 15, 7, 8, 8, 7, 7, 5, 6, 6, 5};

namespace {

constexpr int kHalf = 640;

float edgeLength(const cv::Point& a, const cv::Point& b) {
    const int dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt((float)(dx * dx + dy * dy));
}

bool ratioHolds(float top, float bottom) {
    // Neither edge may reach 1.8 times the other: 100 and 170 pass, 100 and 185 fail, and so does
    // a zero length.
    return (double)top < 1.8 * (double)bottom && (double)bottom < 1.8 * (double)top;
}

CornerList asFloats(const Quad& q) {
    CornerList out;
    for (const cv::Point& p : q) {
        out.emplace_back((float)p.x, (float)p.y);
    }
    return out;
}

}  // namespace

int Corner::GetRect(const cv::Mat& grey, const cv::Mat& binary, const cv::Mat& edges, int cam,
                    std::vector<CornerList>& found) {
    const int g = clothType == 1 ? 1 : 0;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    // CHAIN_APPROX_NONE keeps each outline pixel, which GetRectInContour needs to find corners
    // along the contour.
    cv::findContours(edges, contours, hierarchy, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    std::vector<Quad> left, right;
    if (!contours.empty() && !hierarchy.empty()) {
        // These pointers refer into contours, which must not change while they are in use.
        std::vector<const std::vector<cv::Point>*> kept;
        for (const auto& contour : contours) {
            const int side = contour[0].x >= kHalf ? 1 : 0;
            if (std::fabs(cv::contourArea(contour, false)) > rectArea[8 * g + 2 * cam + side]) {
                kept.push_back(&contour);
            }
        }
        for (const auto* contour : kept) {
            const int side = (*contour)[0].x >= kHalf ? 1 : 0;
            Quad quad;
            cv::approxPolyDP(*contour, quad, epsilonValue[8 * g + 2 * cam + side], true);
            if (quad.size() != 4) {
                continue;
            }
            // Corners must lie within 100 pixels of the board's rows and more than 5 outside its
            // columns. With camera 0's default box (488, 380, 843, 516), a left quad needs y
            // between 280 and 616 and x below 483.
            if (boardExpected()) {
                bool beside = true;
                for (const cv::Point& p : quad) {
                    beside = beside && boardMinY - 100 < (float)p.y && (float)p.y < boardMaxY + 100;
                    beside = beside && (quad[0].x < kHalf ? (float)p.x < boardMinX - 5 : (float)p.x > boardMaxX + 5);
                }
                if (!beside) {
                    continue;
                }
            }
            GetRectInBinary(binary, *contour, quad);
            CornerSort(quad, grey.cols, left, right);
        }
    }
    found.clear();
    SelectRect(binary, left, right, found, cam);
    return found.size() == 2 ? 1 : 0;
}

// Tells the sides by tilt: a left quad has two corners above its leftmost and two below its
// rightmost, a right quad the reverse. For (380, 560), (150, 500), (200, 300), (400, 350), L is
// (150, 500) and R (400, 350), so it is left and becomes (200, 300), (400, 350), (150, 500), (380,
// 560). Quads that touch the middle or tilt otherwise are dropped.
int Corner::CornerSort(Quad& quad, int width, std::vector<Quad>& left, std::vector<Quad>& right) {
    const int half = width / 2;
    int l = 0, r = 0;
    for (int i = 1; i < (int)quad.size(); i++) {
        if (quad[i].x < quad[l].x) {
            l = i;
        }
        if (quad[i].x > quad[r].x) {
            r = i;
        }
    }
    const cv::Point L = quad[l], R = quad[r];
    int allLeft = 1, allRight = 1, aboveL = 0, belowL = 0, aboveR = 0, belowR = 0;
    for (const cv::Point& p : quad) {
        allLeft &= p.x < half;
        allRight &= p.x > half;
        aboveL += p.y < L.y;
        belowL += p.y > L.y;
        aboveR += p.y < R.y;
        belowR += p.y > R.y;
    }
    const bool isLeft = allLeft && aboveL >= 2 && belowR >= 2;
    const bool isRight = !isLeft && allRight && belowL >= 2 && aboveR >= 2;
    if (!isLeft && !isRight) {
        return 0;
    }
    int others[2] = {-1, -1}, n = 0;
    for (int i = 0; i < (int)quad.size() && n < 2; i++) {
        if (i != l && i != r) {
            others[n++] = i;
        }
    }
    const cv::Point A = quad[others[0]], B = quad[others[1]];
    const cv::Point upper = A.y < B.y ? A : B;
    const cv::Point lower = A.y < B.y ? B : A;
    if (isLeft) {
        quad = {upper, R, L, lower};
        left.push_back(quad);
    } else {
        quad = {L, upper, lower, R};
        right.push_back(quad);
    }
    return 1;
}

void Corner::SelectRect(const cv::Mat& binary, std::vector<Quad>& left, std::vector<Quad>& right,
                        std::vector<CornerList>& found, int cam) {
    const int g = clothType == 1 ? 1 : 0;
    const int V = cam + 4 * g;
    std::vector<Quad> acceptedLeft, acceptedRight;
    for (const Quad& q : left) {
        // The limits are minX, minY, maxX, maxY, not a width and height. In a left quad q[2] is
        // the leftmost corner and q[1] the rightmost.
        const int32_t* box = valideRect[2 * V];
        const float top = edgeLength(q[0], q[1]), bottom = edgeLength(q[2], q[3]);
        if (GetRectBinColor(binary, q, cam) == 1 && q[2].x > box[0] && q[1].x < box[2] && q[0].y > box[1] &&
            q[3].y < box[3] && (cam == 0 || ratioHolds(top, bottom))) {
            acceptedLeft.push_back(q);
        }
    }
    for (const Quad& q : right) {
        const int32_t* box = valideRect[2 * V + 1];
        const float top = edgeLength(q[0], q[1]), bottom = edgeLength(q[2], q[3]);
        const float side = edgeLength(q[0], q[2]);
        // Here q[0] is leftmost and q[3] rightmost. Camera 3 also wants a tall shape: with top and
        // bottom at 200, side must exceed 300.
        if (GetRectBinColor(binary, q, cam) == 1 && q[0].x > box[0] && q[3].x < box[2] && q[1].y > box[1] &&
            q[2].y < box[3] && ratioHolds(top, bottom) && (cam != 3 || (side > 1.5 * top && side > 1.5 * bottom))) {
            acceptedRight.push_back(q);
        }
    }
    left.clear();
    right.clear();
    AVM_LOGI("leftPoint:%d,rightPoint:%d\n", (int)acceptedLeft.size(), (int)acceptedRight.size());
    const CornerList zeros(4, cv::Point2f(0, 0));
    // Both sides get a list whatever was accepted, so a missing one shows as zeros, not as a
    // shorter result.
    found.push_back(acceptedLeft.empty() ? zeros : asFloats(acceptedLeft[GetBottomRectIndex(acceptedLeft, 1)]));
    found.push_back(acceptedRight.empty() ? zeros : asFloats(acceptedRight[GetBottomRectIndex(acceptedRight, 0)]));
}

int Corner::GetRectBinColor(const cv::Mat& binary, const Quad& q, int) {
    const unsigned char* pixels = binary.data;
    const int width = binary.cols;
    int white = 0, other = 0;
    auto sample = [&](int col, int row) {
        if (pixels[row * width + col] == 255) {
            white++;
        } else {
            other++;
        }
    };
    // Samples run along the diagonal between the leftmost and rightmost corners, one per column,
    // ends excluded. For q[2] (150, 500) and q[1] (350, 400), n is 200 and slope 0.5, so i = 100
    // reads column 250, row 450.
    if (q[0].x >= kHalf) {
        const int n = q[3].x - q[0].x;
        if (n <= 1) {
            return 0;
        }
        const float slope = (float)(q[3].y - q[0].y) / (float)n;
        for (int i = 1; i < n; i++) {
            sample(q[3].x - i, q[3].y - (int)((float)i * slope));
        }
    } else {
        const int n = q[1].x - q[2].x;
        // No column lies between the corners then, and n = 0 would divide by zero below.
        if (n <= 1) {
            return 0;
        }
        const float slope = (float)(q[2].y - q[1].y) / (float)n;
        for (int i = 1; i < n; i++) {
            sample(q[2].x + i, q[2].y - (int)((float)i * slope));
        }
    }
    // Dark cloth is white in the inverted picture; a tie is refused.
    return white > other ? 1 : 0;
}

int Corner::GetBottomRectIndex(const std::vector<Quad>& list, int which) {
    float best = 0.0f;
    int index = 0;
    for (int i = 0; i < (int)list.size(); i++) {
        // Compares the bottom-right corner of left quads and the bottom-left of right ones; the
        // first of equals stays. An empty list also returns 0, so the caller checks for that
        // first.
        const float key = (float)list[i][which == 1 ? 3 : 2].y;
        if (key > best) {
            best = key;
            index = i;
        }
    }
    return index;
}
