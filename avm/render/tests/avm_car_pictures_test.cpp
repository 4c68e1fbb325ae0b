// Car pictures: the top picture of each door state, the steered and turning
// wheels and lights of the side pictures, the door spans, and pictures or
// offsets that do not fit.
#include "AvmCarPictures.h"
#include "AvmGeometry.h"
#include "AvmGlobals.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

// The AddressSanitizer runtime looks this function up by its plain C name at start, hence extern
// "C". It turns leak reports off and leaves the other memory checks on. Without the sanitizer
// nothing calls it.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

// The last folder must match the carName that SetUp stores, or the composers would not find the
// pictures written here.
const std::string kCar = "/data/files/.tmp/testcar";

// A picture file of the car, PNG bytes under the ".meg" name.
void writePicture(const AvmTestRoot& root, const std::string& rel, const cv::Mat& m) {
    // A failed ASSERT returns from this helper only, so the calling test goes on, already marked
    // as failed.
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", m, png));
    root.write(kCar + rel, png);
}

// The arguments are width then height, while cv::Mat takes rows first. The colour is in OpenCV's
// order of blue, green, red, alpha, so index 3 in the checks below is the opacity.
cv::Mat solid(int w, int h, const cv::Vec4b& c) {
    return cv::Mat(h, w, CV_8UC4, cv::Scalar(c[0], c[1], c[2], c[3]));
}

// Left and right halves of their own colours, so a half can be told apart.
cv::Mat halves(const cv::Vec4b& left, const cv::Vec4b& right) {
    // The picture is 40 wide and splits at column 20. The tests cut the same two 20 × 20
    // rectangles out of the result, so both sizes have to change together.
    cv::Mat m = solid(40, 20, left);
    m(cv::Rect(20, 0, 20, 20)).setTo(cv::Scalar(right[0], right[1], right[2], right[3]));
    return m;
}

// Size and type are compared first because cv::norm throws when they differ. The infinity norm is
// the largest single difference, so 0 means that all channels of all pixels are equal.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class AvmCarPictures : public ::testing::Test {
protected:
    // The offsets and the base pictures DestL and DestR are globals that outlive a test, so they
    // are cleared to keep one test's car out of the next. The doors and the steering angle are not
    // touched here; a test whose result depends on them sets them itself.
    void SetUp() override {
        strcpy(pViewParam->carName, "testcar");
        memset(carTiresOffsetCur, 0, sizeof(carTiresOffsetCur));
        memset(carLampsOffset, 0, sizeof(carLampsOffset));
        memset(carDoorsOffset, 0, sizeof(carDoorsOffset));
        DestL.release();
        DestR.release();
    }
    void doors(int d0, int d1, int d2, int d3) {
        const int d[4] = {d0, d1, d2, d3};
        memcpy(pViewParam->doorOpen, d, sizeof(d));
    }
    AvmTestRoot root;
};

TEST_F(AvmCarPictures, top_picture_of_each_door_state) {
    const char* names[] = {"top0000", "top1000", "top0100", "top0010", "top0001", "top1111"};
    std::map<std::string, cv::Mat> pics;
    for (int i = 0; i < 6; i++) {
        // Blue names the picture (0, 40, up to 200) and green names the half (10 left, 20 right),
        // so a half taken from the wrong picture or the wrong side fails the comparison.
        const uchar v = (uchar)(40 * i);
        pics[names[i]] = halves({v, 10, 0, 255}, {v, 20, 0, 255});
        writePicture(root, std::string("/color/top/") + names[i] + ".meg", pics[names[i]]);
    }
    const auto left = [&](const char* n) { return pics[n](cv::Rect(0, 0, 20, 20)); };
    const auto right = [&](const char* n) { return pics[n](cv::Rect(20, 0, 20, 20)); };
    struct Case {
        int d[4];
        const char *left, *right;
    };
    // With more than one door open each half is chosen from its own two doors. For {0, 1, 1, 0}
    // the left half sees door 2 alone and takes top0010, the right half sees door 1 alone and
    // takes top0100. For {1, 0, 1, 0} both left doors are open, so the left half comes from
    // top1111 and the right from top0000.
    const Case cases[] = {
        {{1, 0, 0, 0}, "top1000", "top1000"},  // one door: its own picture
        {{0, 0, 0, 0}, "top0000", "top0000"},
        {{1, 1, 1, 1}, "top1111", "top1111"},
        {{1, 0, 0, 1}, "top1000", "top0001"},  // left half from doors 0 and 2, right from 1 and 3
        {{1, 0, 1, 0}, "top1111", "top0000"},
        {{0, 1, 0, 1}, "top0000", "top1111"},
        {{0, 1, 1, 0}, "top0010", "top0100"},
    };
    for (const Case& c : cases) {
        doors(c.d[0], c.d[1], c.d[2], c.d[3]);
        const cv::Mat top = AvmComposeTop();
        ASSERT_EQ(top.size(), cv::Size(40, 20));
        EXPECT_TRUE(same(top(cv::Rect(0, 0, 20, 20)), left(c.left))) << c.d[0] << c.d[1] << c.d[2] << c.d[3];
        EXPECT_TRUE(same(top(cv::Rect(20, 0, 20, 20)), right(c.right))) << c.d[0] << c.d[1] << c.d[2] << c.d[3];
    }
    // a picture the car lacks falls back to the closed car
    std::filesystem::remove(root.path(kCar + "/color/top/top0001.meg"));
    // The fourth case above already used top0001 for its right half, so this also fails if a
    // picture read earlier is still used after its file has gone.
    doors(0, 0, 0, 1);
    EXPECT_TRUE(same(AvmComposeTop(), pics["top0000"]));
}

TEST_F(AvmCarPictures, front_wheel_follows_the_steering_class_of_its_side) {
    // 130 is the base picture of the left side and 158 that of the right.
    writePicture(root, "/color/a/130.meg", solid(100, 50, {0, 0, 0, 255}));
    writePicture(root, "/color/a/158.meg", solid(100, 50, {0, 0, 0, 255}));
    // wheel pictures: a colour per class, frame 2
    const int classes[4] = {0, 10, 20, 30};
    for (const char* side : {"left", "right"}) {
        for (int c : classes) {
            // Class 0 uses the folder without a suffix, such as "left", and the others "left_10"
            // to "left_30". Blue is 100 plus the class, so a pixel of 130 proves that class 30 was
            // pasted.
            const std::string folder = c == 0 ? std::string(side) : std::string(side) + "_" + std::to_string(c);
            writePicture(root, "/tires/" + folder + "/f2.meg", solid(6, 6, {(uchar)(100 + c), 0, 0, 255}));
        }
        // The rear wheel does not steer: one folder per side serves all classes. Its green of 200
        // tells it from the front wheel.
        writePicture(root, std::string("/tires/") + side + "/b2.meg", solid(6, 6, {0, 200, 0, 255}));
    }
    carTiresOffsetCur[0] = 10, carTiresOffsetCur[1] = 20;  // left front
    carTiresOffsetCur[4] = 70, carTiresOffsetCur[5] = 20;  // left rear
    carTiresOffsetCur[8] = 12, carTiresOffsetCur[9] = 22;  // right front
    carTiresOffsetCur[12] = 72, carTiresOffsetCur[13] = 22;
    struct Case {
        int side;
        double angle;
        int wheelClass;
    };
    // The left side reacts to positive angles and the right to negative ones. The size of the
    // angle gives the class: 5 to below 10 is 10, 10 to below 15 is 20, 15 to 30 is 30. Below 5,
    // above 30 or with the other sign it is 0. So 14.9 on the left gives 20, and -12 on the right
    // gives 20.
    const Case cases[] = {{0, 31, 0},  {0, 30, 30},  {0, 15, 30}, {0, 14.9, 20}, {0, 10, 20}, {0, 9.5, 10},
                          {0, 5, 10},  {0, 4.9, 0},  {0, -7, 0},  {1, -7, 10},   {1, 7, 0},   {1, -30, 30},
                          {1, -31, 0}, {1, -12, 20}};
    for (const Case& c : cases) {
        pViewParam->tireAngle = c.angle;
        EXPECT_EQ(AvmSteeringClass(c.side, c.angle), c.wheelClass) << c.side << " " << c.angle;
        const cv::Mat side = AvmComposeSide(c.side, 2, 0);
        ASSERT_FALSE(side.empty());
        // These points lie two pixels inside the front wheel's corner, (10, 20) on the left and
        // (12, 22) on the right. The rear wheel starts 60 columns further on for both sides.
        const cv::Point front = c.side == 0 ? cv::Point(12, 22) : cv::Point(14, 24);
        EXPECT_EQ(side.at<cv::Vec4b>(front)[0], 100 + c.wheelClass) << c.side << " " << c.angle;
        EXPECT_EQ(side.at<cv::Vec4b>(front + cv::Point(60, 0))[1], 200) << "rear wheel";
    }
    // the base stays as read: a later composition starts from it again
    EXPECT_EQ(DestL.at<cv::Vec4b>(22, 12)[0], 0);
}

TEST_F(AvmCarPictures, lights_and_door_spans_on_the_side_pictures) {
    writePicture(root, "/color/a/130.meg", solid(100, 50, {0, 0, 0, 255}));
    // Row 1 is the only row with opaque pixels, at columns 2 and 7, which makes its span 2 to 7
    // with transparent pixels in between.
    cv::Mat door = solid(10, 3, {0, 0, 0, 0});
    door.at<cv::Vec4b>(1, 2) = {50, 0, 0, 255};
    door.at<cv::Vec4b>(1, 7) = {60, 0, 0, 255};
    writePicture(root, "/color/door/left/d4.meg", door);  // doors 0 and 2
    writePicture(root, "/lights/left_light/4.meg", solid(3, 3, {0, 0, 250, 255}));
    // Offsets are x then y. At (30, 10) the door's row 1 lands on row 11 and its span on columns
    // 32 to 37. The light at (90, 40) is 3 × 3, so (41, 91) is its centre.
    carDoorsOffset[4 * 4] = 30, carDoorsOffset[4 * 4 + 1] = 10;
    carLampsOffset[16] = 90, carLampsOffset[17] = 40;
    doors(1, 0, 1, 0);
    const cv::Mat side = AvmComposeDoors(1, 1);
    ASSERT_FALSE(side.empty());
    EXPECT_EQ(side.at<cv::Vec4b>(11, 32)[0], 50);
    EXPECT_EQ(side.at<cv::Vec4b>(11, 37)[0], 60);
    // inside the span the transparent pixels are pasted too
    EXPECT_EQ(side.at<cv::Vec4b>(11, 34)[3], 0);
    // outside it, and in rows without an opaque pixel, the base stays
    EXPECT_EQ(side.at<cv::Vec4b>(11, 31)[3], 255);
    EXPECT_EQ(side.at<cv::Vec4b>(10, 34)[3], 255);
    EXPECT_EQ(side.at<cv::Vec4b>(41, 91)[2], 250) << "light of phase 1";
    EXPECT_EQ(AvmComposeDoors(1, 0).at<cv::Vec4b>(41, 91)[2], 0) << "no light in phase 0";
}

TEST_F(AvmCarPictures, pictures_of_one_to_three_channels_paste_as_opaque_rgba) {
    writePicture(root, "/color/a/130.meg", cv::Mat(50, 100, CV_8UC1, cv::Scalar(77)));
    writePicture(root, "/tires/left/f0.meg", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    // A 16-bit picture keeps the high byte of each value: 0x3000 becomes 0x30, repeated in the
    // three colours with alpha 255.
    writePicture(root, "/tires/left/b0.meg", cv::Mat(4, 4, CV_16UC1, cv::Scalar(0x3000)));
    carTiresOffsetCur[0] = 5, carTiresOffsetCur[1] = 5;
    carTiresOffsetCur[4] = 50, carTiresOffsetCur[5] = 5;
    pViewParam->tireAngle = 0;
    const cv::Mat side = AvmComposeSide(0, 0, 0);
    ASSERT_EQ(side.type(), CV_8UC4);
    EXPECT_EQ(side.at<cv::Vec4b>(0, 0), cv::Vec4b(77, 77, 77, 255));
    EXPECT_EQ(side.at<cv::Vec4b>(6, 6), cv::Vec4b(1, 2, 3, 255));
    EXPECT_EQ(side.at<cv::Vec4b>(6, 51), cv::Vec4b(0x30, 0x30, 0x30, 255));
}

TEST_F(AvmCarPictures, offsets_past_the_base_paste_only_the_overlap) {
    writePicture(root, "/color/a/158.meg", solid(100, 50, {0, 0, 0, 255}));
    writePicture(root, "/tires/right/f0.meg", solid(20, 20, {9, 0, 0, 255}));
    writePicture(root, "/tires/right/b0.meg", solid(20, 20, {8, 0, 0, 255}));
    writePicture(root, "/color/door/right/d2.meg", solid(30, 30, {7, 0, 0, 255}));
    pViewParam->tireAngle = 0;
    // The pairs cover a wheel cut at the top left, one cut at the bottom right (at (90, 40) a 10 ×
    // 10 corner remains on the 100 × 50 base), and pictures wholly outside. The largest values lie
    // within 48 of the int limits, so adding a picture or base size to them needs care.
    const int offsets[][2] = {{-10, -10}, {90, 40}, {-100000, 5}, {2147483600, 2147483600}, {5, -2147483600}};
    for (const auto& o : offsets) {
        carTiresOffsetCur[8] = o[0], carTiresOffsetCur[9] = o[1];
        // The rear wheel gets the pair swapped, so each value is tried both as x and as y.
        carTiresOffsetCur[12] = o[1], carTiresOffsetCur[13] = o[0];
        carDoorsOffset[4 * 8] = o[0], carDoorsOffset[4 * 8 + 1] = o[1];
        doors(0, 1, 0, 0);
        const cv::Mat side = AvmComposeSide(1, 0, 0);
        ASSERT_EQ(side.size(), cv::Size(100, 50));
        ASSERT_EQ(AvmComposeDoors(2, 0).size(), cv::Size(100, 50));
    }
    carTiresOffsetCur[8] = -10, carTiresOffsetCur[9] = -10;
    const cv::Mat side = AvmComposeSide(1, 0, 0);
    // At -10 the wheel's pixels 10 to 19 land on 0 to 9, which makes (9, 9) its last pixel and
    // (10, 10) the untouched base.
    EXPECT_EQ(side.at<cv::Vec4b>(9, 9)[0], 9);
    EXPECT_EQ(side.at<cv::Vec4b>(10, 10)[0], 0);
}

TEST_F(AvmCarPictures, a_car_without_pictures_composes_nothing) {
    doors(1, 1, 0, 0);
    EXPECT_TRUE(AvmComposeTop().empty());
    EXPECT_TRUE(AvmComposeSide(0, 0, 1).empty());
    EXPECT_TRUE(AvmComposeDoors(0, 0).empty());
    EXPECT_TRUE(AvmComposeDoors(2, 1).empty());
    // A file that exists but cannot be decoded must end like a missing one, with an empty picture.
    root.write(kCar + "/color/a/130.meg", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    EXPECT_TRUE(AvmComposeSide(0, 0, 0).empty());
}

}  // namespace
