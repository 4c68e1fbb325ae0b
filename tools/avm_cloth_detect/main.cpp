// Saves a generated car's four camera pictures where the AVM library reads
// its calibration pictures (under HEADUNIT_ROOT), runs the library's corner
// detection as GetImagesPoints does and prints each camera's errors against
// the car's truth; OUT_PNG is the four pictures as the 2560 x 1440 camera
// composite with the detected corners (green) and the truth (red) marked.
// usage: avm_cloth_detect OUT_PNG [CLOTH_TYPE]
#include "AvmCalibration.h"
#include "ClothCar.h"
#include "ViewParam.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: avm_cloth_detect OUT_PNG [CLOTH_TYPE]\n");
        return 2;
    }
    const int type = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* root = std::getenv("HEADUNIT_ROOT");
    const std::string sdcard = std::string(root != nullptr ? root : "") + "/sdcard/avm/";
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(type, 523, 190, 160, 440);
    cv::Mat composite(1440, 2560, CV_8UC3);
    for (int c = 0; c < 4; c++) {
        cv::Mat grey(720, 1280, CV_8U);
        avm_cloth_gen::RenderCamera(car, c, grey.data);
        const std::string path = sdcard + std::to_string(c + 1) + ".bmp";
        if (!cv::imwrite(path, grey)) {
            std::fprintf(stderr, "avm_cloth_detect: cannot write %s\n", path.c_str());
            return 1;
        }
        cv::cvtColor(grey, composite(cv::Rect(1280 * (c & 1), 720 * (c >> 1), 1280, 720)), cv::COLOR_GRAY2BGR);
    }
    ViewParam* p = AvmAllocViewParam();
    p->CalibBlock[4] = type;
    AvmDetectCorner();
    int found = 0, expected = 0;
    double worstAll = 0;
    for (int c = 0; c < 4; c++) {
        const cv::Point2f origin((float)(1280 * (c & 1)), (float)(720 * (c >> 1)));
        double sum = 0, worst = 0, board = -1;
        int n = 0;
        for (int k = 0; k < 12; k++) {
            const int slot = k < 8 ? 16 * c + 2 * k : 64 + 8 * c + 2 * (k - 8);
            if (k >= 8 && !car.board[c]) {
                continue;
            }
            expected++;
            const cv::Point2f truth(car.points[slot], car.points[slot + 1]);
            const cv::Point2f got(p->CalibPoints[slot], p->CalibPoints[slot + 1]);
            const double e = std::hypot(got.x - truth.x, got.y - truth.y);
            cv::drawMarker(composite, origin + truth, cv::Scalar(0, 0, 255), cv::MARKER_TILTED_CROSS, 14, 1);
            // a point the detector left at its default is no find
            if (got.x == ImagesPoints[slot] && got.y == ImagesPoints[slot + 1]) {
                continue;
            }
            found++;
            cv::circle(composite, origin + got, 6, cv::Scalar(0, 255, 0), 1, cv::LINE_AA);
            if (k < 8) {
                sum += e;
                n++;
                worst = std::max(worst, e);
            } else {
                board = std::max(board, e);
            }
            worstAll = std::max(worstAll, e);
        }
        std::printf("camera %d: %d squares' corners, mean error %.2f px, worst %.2f px", c, n, n ? sum / n : 0.0,
                    worst);
        if (board >= 0) {
            std::printf(", board's outer corners worst %.2f px", board);
        } else if (car.board[c]) {
            std::printf(", board not found");
        }
        std::printf("\n");
    }
    std::printf("cloth type %d: %d of %d corners found, worst error %.2f px\n", type, found, expected, worstAll);
    if (!cv::imwrite(argv[1], composite)) {
        std::fprintf(stderr, "avm_cloth_detect: cannot write %s\n", argv[1]);
        return 1;
    }
    return found == expected ? 0 : 1;
}
