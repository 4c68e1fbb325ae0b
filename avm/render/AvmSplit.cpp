// The calibration picture split: the four-camera still composite cut into
// the four single-camera pictures that the corner search reads.
#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "ViewParam.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

constexpr int kCompositeWidth = 2560, kCompositeHeight = 1440;
constexpr int kLayout2Rows = 1454;

// The composite at 2560 x 1440, or empty with the reason logged.
cv::Mat composite(const cv::Mat& picture, int layout) {
    cv::Mat c = picture;
    if (layout == 2) {
        // the layout's pictures carry 14 more rows that the cameras squeeze
        cv::Mat padded(kLayout2Rows, kCompositeWidth, CV_8UC3, cv::Scalar(0, 0, 0));
        const cv::Rect part = cv::Rect(0, 0, kCompositeWidth, kCompositeHeight) & cv::Rect(0, 0, c.cols, c.rows);
        c(part).copyTo(padded(part));
        cv::resize(padded, c, cv::Size(kCompositeWidth, kCompositeHeight), 0, 0, cv::INTER_CUBIC);
    }
    if (c.cols == 3840 || c.cols == 1920) {
        cv::Mat scaled;
        cv::resize(c, scaled, cv::Size(kCompositeWidth, kCompositeHeight), 0, 0, cv::INTER_AREA);
        c = scaled;
    }
    if (c.cols != kCompositeWidth || c.rows != kCompositeHeight) {
        AVM_LOGE("---------splite: composite of %dx%d, not cut", c.cols, c.rows);
        return cv::Mat();
    }
    return c;
}

void splite() {
    const int layout = pViewParam != nullptr ? pViewParam->cameraLayout : 1;
    const std::string in = AvmDevicePath("//sdcard//avm//pic.jpg");
    // a missing or damaged picture leaves the last split as it was; OpenCV
    // must not throw here, the caller holds the library mutex
    try {
        const cv::Mat picture = cv::imread(in, cv::IMREAD_UNCHANGED);
        if (picture.empty() || picture.type() != CV_8UC3) {
            AVM_LOGE("---------splite: %s missing, unreadable or not a colour picture", in.c_str());
            return;
        }
        const cv::Mat c = composite(picture, layout);
        if (c.empty()) {
            return;
        }
        static const char* const kOut[4] = {"/sdcard/avm/1.bmp", "/sdcard/avm/2.bmp", "/sdcard/avm/3.bmp",
                                            "/sdcard/avm/4.bmp"};
        std::vector<uchar> bmp[4];
        for (int n = 0; n < 4; n++) {
            const cv::Rect q((n & 1) * (kCompositeWidth / 2), (n / 2) * (kCompositeHeight / 2), kCompositeWidth / 2,
                             kCompositeHeight / 2);
            if (!cv::imencode(".bmp", c(q), bmp[n])) {
                AVM_LOGE("---------splite: picture %d not encoded", n + 1);
                return;
            }
        }
        for (int n = 0; n < 4; n++) {
            const AvmFileBlock block = {bmp[n].data(), bmp[n].size()};
            if (!AvmWriteFileAtomic(AvmDevicePath(kOut[n]), &block, 1)) {
                AVM_LOGE("---------splite: %s not written", kOut[n]);
            }
        }
    } catch (const cv::Exception& e) {
        AVM_LOGE("---------splite: %s", e.what());
    }
}

}  // namespace

void AvmSplite() {
    splite();
}
