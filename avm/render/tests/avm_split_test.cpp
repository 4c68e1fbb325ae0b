// The calibration picture split against OpenCV crops of the same composite,
// and pictures that cannot be split.
#include "AvmGeometry.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <random>

namespace {

const char* const kOut[4] = {"/sdcard/avm/1.bmp", "/sdcard/avm/2.bmp", "/sdcard/avm/3.bmp", "/sdcard/avm/4.bmp"};

// A composite whose quadrants and rows differ, so a wrong cut or scale shows.
cv::Mat composite(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    // The seed comes from the size, so each size gives the same noise on each run.
    std::mt19937 rng(w * 7 + h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            // Quadrants count row by row from the top left, 0 to 3. The blue ranges of the four
            // are 0-31, 91-123, 120-151 and 211-243, so the sum stays within a byte; green rises
            // with the row.
            const int q = (x >= w / 2) + 2 * (y >= h / 2);
            m.at<cv::Vec3b>(y, x) = cv::Vec3b((uchar)(60 * q + (x * 255) / w / 4), (uchar)((y * 255) / h),
                                              (uchar)(rng() % 32 + 100));
        }
    }
    return m;
}

// Writes a composite, lets the split cut it, and compares the four output files byte for byte with
// crops made by OpenCV.
class AvmSplit : public ::testing::Test {
protected:
    // The composite as written and read back: the split reads the JPEG too.
    cv::Mat writePicture(const cv::Mat& m) {
        // JPEG is lossy, so the expectation has to start from the decoded file and not from m.
        EXPECT_TRUE(cv::imwrite(root.path("/sdcard/avm/pic.jpg"), m));
        return cv::imread(root.path("/sdcard/avm/pic.jpg"), cv::IMREAD_UNCHANGED);
    }
    void expectQuadrantsOf(const cv::Mat& expected) {
        ASSERT_EQ(expected.size(), cv::Size(2560, 1440));
        for (int n = 0; n < 4; n++) {
            const cv::Mat got = cv::imread(root.path(kOut[n]), cv::IMREAD_UNCHANGED);
            // The low bit of n picks the column and n / 2 the row: n = 3 is cut at (1280, 720).
            const cv::Mat want = expected(cv::Rect((n & 1) * 1280, (n / 2) * 720, 1280, 720));
            ASSERT_EQ(got.size(), cv::Size(1280, 720)) << kOut[n];
            ASSERT_EQ(got.type(), CV_8UC3);
            // The largest difference in any channel must be 0; BMP stores the pixels without loss.
            EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << kOut[n];
        }
    }
    AvmTestRoot root;
};

TEST_F(AvmSplit, composites_of_each_width_are_cut_into_their_quadrants) {
    struct Case {
        int w, h;
    };
    for (const Case& c : {Case{2560, 1440}, Case{1920, 1080}, Case{3840, 2160}}) {
        const cv::Mat read = writePicture(composite(c.w, c.h));
        AvmSplite();
        cv::Mat expected = read;
        // A 2560 wide picture is cut as it is; 1920 is enlarged and 3840 reduced first. Resampling
        // must use the same filter as the split, or single grey levels would differ.
        if (c.w != 2560) {
            cv::resize(read, expected, cv::Size(2560, 1440), 0, 0, cv::INTER_AREA);
        }
        SCOPED_TRACE(c.w);
        expectQuadrantsOf(expected);
    }
}

TEST_F(AvmSplit, layout_2_squeezes_fourteen_black_rows_into_the_composite) {
    pViewParam->cameraLayout = 2;
    const cv::Mat read = writePicture(composite(2560, 1440));
    AvmSplite();
    // 1454 rows are squeezed into 1440, so the picture ends near row 1440 * 1440 / 1454 = 1426. In
    // the rear quadrant that is row 706: row 719 below is black, row 700 still shows picture.
    cv::Mat padded(1454, 2560, CV_8UC3, cv::Scalar(0, 0, 0)), expected;
    read.copyTo(padded(cv::Rect(0, 0, 2560, 1440)));
    cv::resize(padded, expected, cv::Size(2560, 1440), 0, 0, cv::INTER_CUBIC);
    expectQuadrantsOf(expected);
    const cv::Mat rear = cv::imread(root.path(kOut[3]));
    EXPECT_LT(cv::mean(rear.row(719))[0], 8) << "black band at the bottom";
    EXPECT_GT(cv::mean(rear.row(700))[0], 30);
}

TEST_F(AvmSplit, pictures_that_cannot_be_cut_leave_the_last_split) {
    writePicture(composite(2560, 1440));
    AvmSplite();
    const std::vector<unsigned char> before = root.read(kOut[0]);
    // An empty baseline would equal a file that was lost, and the comparisons below would prove
    // nothing.
    ASSERT_FALSE(before.empty());
    const auto unchanged = [&](const char* what) {
        AvmSplite();
        for (int n = 0; n < 4; n++) {
            EXPECT_TRUE(root.exists(kOut[n])) << what;
        }
        EXPECT_EQ(root.read(kOut[0]), before) << what;
    };
    std::filesystem::remove(root.path("/sdcard/avm/pic.jpg"));
    unchanged("missing");
    // The start of a JPEG header with no image data behind it: the file exists but cannot be
    // decoded.
    root.write("/sdcard/avm/pic.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0});
    unchanged("cut short");
    // The size is right here, so the single channel alone must stop the cut.
    cv::imwrite(root.path("/sdcard/avm/pic.jpg"), cv::Mat(1440, 2560, CV_8UC1, cv::Scalar(90)));
    unchanged("grey");
    cv::imwrite(root.path("/sdcard/avm/pic.jpg"), composite(1000, 700));
    unchanged("odd size");
}

}  // namespace
