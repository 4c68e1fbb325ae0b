// Fisheye model: the inverse height function, the CameraDistortion
// conversions and, as an independent oracle, OpenCV's equidistant fisheye
// projection with the same polynomial.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "AdjustUtilities.h"
#include "FisheyeCamera.h"
#include "LensTable.h"
#include "SensorTable.h"

namespace {

// The build has to define MODEL_FIXTURES as a string naming the directory of the table files. The
// suite loads the lens and sensor tables from there once; each test then builds cameras from table
// names and runs them through the height function, the pixel, polar and projection conversions, or
// the full path from world point to pixel, which is held against OpenCV.
const std::string kFixtures = MODEL_FIXTURES;

class ModelFisheye : public testing::Test {
protected:
    // Runs once for the whole suite. The tables sit behind static functions and are shared by the
    // tests, so a test added here must not load other tables.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(AdjustUtilities::Initialize((kFixtures + "/lenses.lua").c_str(),
                                              (kFixtures + "/sensors.lua").c_str()),
                  ADJUST_OK);
    }

    // Builds a camera straight from the loaded tables, without a calibration tree. The lens and
    // sensor names have to exist in the fixture tables.
    static CameraInternal Camera(const char* lens, const char* sensor, int width, int height,
                                 float cx, float cy, bool mirror)
    {
        CameraInternal cam{};
        cam.width = static_cast<uint16_t>(width);
        cam.height = static_cast<uint16_t>(height);
        cam.centerX = cx;
        cam.centerY = cy;
        cam.mirror = mirror ? 1 : 0;
        CopyCameraName(cam.sensor, CAMERA_NAME_SIZE, sensor);
        CopyCameraName(cam.lens, CAMERA_NAME_SIZE, lens);
        cam.focal = CameraLens::GetLensFocal(lens);
        CameraLens::GetLensDistFactor(lens, cam.distorParam);
        // The order counts: the max angle is derived from the focal length and distortion set
        // above, and the max height is the height at that angle.
        cam.maxAngle = CameraLens::GetMaxAngle(cam.focal, cam.distorParam);
        cam.maxHeight = GetRealHeight(cam.maxAngle, cam.focal, cam.distorParam);
        return cam;
    }
};

TEST_F(ModelFisheye, inverse_height_never_passes_the_max_angle_near_the_rim)
{
    for (const char* lens : {"NarrowRim", "WideLens", "SideLens", "TableLens"}) {
        SCOPED_TRACE(lens);
        CameraInternal cam = Camera(lens, "HD720", 1280, 720, 640.0f, 360.0f, false);
        for (int i = 0; i <= 200; ++i) {
            // Heights run from 0.8 of the maximum in steps of 0.001, so i = 200 is the rim itself,
            // up to float rounding.
            float height = cam.maxHeight * (0.8f + 0.001f * static_cast<float>(i));
            float angle = IterateAngle(cam.focal, cam.distorParam, height, cam.maxAngle);
            // There is no tolerance here: an angle a single float step past the maximum fails.
            ASSERT_LE(angle, cam.maxAngle) << height;
            EXPECT_NEAR(GetRealHeight(angle, cam.focal, cam.distorParam), height, 0.05f);
        }
        // the rim pixel on each side of the centre
        for (float azimuth : {0.0f, 1.5707964f, 3.1415927f, -1.5707964f}) {
            float px;
            float py;
            CameraDistortion::PixelFromPolar(px, py, &cam, cam.maxAngle, azimuth, false);
            // Starts at -1 so that a call which leaves the angle unset fails the EXPECT_NEAR
            // below.
            float angle = -1.0f;
            float back = 0.0f;
            CameraDistortion::PolarFromPixel(angle, back, &cam, px, py);
            // Rounding can put the rim pixel a hair outside the circle, so the return value is
            // left open, but the angle must be held at the maximum either way.
            EXPECT_LE(angle, cam.maxAngle);
            EXPECT_NEAR(angle, cam.maxAngle, 0.01f);
        }
    }
}

TEST_F(ModelFisheye, inverse_height_returns_the_angle_of_a_height)
{
    CameraInternal cam = Camera("WideLens", "HD720", 1280, 720, 640.0f, 360.0f, false);
    // Height 0 has to give exactly 0; the call also covers the form without a max angle.
    EXPECT_EQ(IterateAngle(cam.focal, cam.distorParam, 0.0f), 0.0f);
    for (float t = 0.01f; t < cam.maxAngle; t += 0.01f) {
        float h = GetRealHeight(t, cam.focal, cam.distorParam);
        float angle = IterateAngle(cam.focal, cam.distorParam, h, cam.maxAngle);
        // next to the peak h is flat: there the height is what must agree
        if (t < 0.9f * cam.maxAngle) {
            EXPECT_NEAR(angle, t, 2e-4f) << t;
        }
        EXPECT_NEAR(GetRealHeight(angle, cam.focal, cam.distorParam), h, 0.01f) << t;
    }
}

TEST_F(ModelFisheye, conversions_at_the_centre_and_the_limits)
{
    CameraInternal cam = Camera("WideLens", "HD720", 1280, 720, 641.5f, 359.25f, false);
    CameraInternal mirrored = cam;
    mirrored.mirror = 1;
    float px;
    float py;

    EXPECT_TRUE(CameraDistortion::PixelFromProj(px, py, &cam, 0.0f, 0.0f, false));
    EXPECT_FLOAT_EQ(px, 641.5f);
    EXPECT_FLOAT_EQ(py, 359.25f);
    EXPECT_TRUE(CameraDistortion::PixelFromProj(px, py, &mirrored, 0.0f, 0.0f, false));
    // Mirroring maps x to width - 1 - x, so columns 0 and 1279 change places and the centre lands
    // at 637.5.
    EXPECT_FLOAT_EQ(px, 1280.0f - 641.5f - 1.0f);

    // beyond the max angle: on the circle of the max height, and false
    EXPECT_FALSE(CameraDistortion::PixelFromPolar(px, py, &cam, cam.maxAngle + 0.2f, 1.5707964f, false));
    // Azimuth pi/2 points along +x, and a pixel of this sensor is 3 units wide, so the offset in
    // pixels times 3 is the height.
    EXPECT_NEAR((px - cam.centerX) * 3.0f, cam.maxHeight, 1e-2f);
    EXPECT_NEAR(py, cam.centerY, 1e-3f);

    // twice the max height: twice the projection of the rim, and false
    float rimX = cam.centerX + cam.maxHeight / 3.0f;
    float ux1;
    float uy1;
    float ux2;
    float uy2;
    CameraDistortion::ProjectFromPixel(ux1, uy1, &cam, rimX, cam.centerY);
    EXPECT_FALSE(CameraDistortion::ProjectFromPixel(ux2, uy2, &cam, cam.centerX + 2.0f * cam.maxHeight / 3.0f, cam.centerY));
    EXPECT_NEAR(ux2, 2.0f * ux1, std::fabs(ux1) * 1e-4f);
    EXPECT_NEAR(uy2, 0.0f, 1e-3f);

    // the max angle itself: polar -> projection accepts it, projection -> polar does not
    CameraInternal narrow = Camera("NarrowRim", "HD720", 1280, 720, 640.0f, 360.0f, false);
    float ux;
    float uy;
    EXPECT_TRUE(CameraDistortion::ProjectFromPolar(ux, uy, &narrow, narrow.maxAngle, 0.3f));
    float rho = narrow.focal * std::tan(narrow.maxAngle);
    // tan followed by atan2 can miss the max angle by a few float steps. rho therefore moves one
    // representable value at a time, up while the angle is too small and down while it is too
    // large, for at most 64 steps. The assert after it makes sure that the boundary itself is what
    // gets tested.
    for (int i = 0; i < 64 && std::atan2(rho, narrow.focal) != narrow.maxAngle; ++i)
        rho = std::nextafter(rho, std::atan2(rho, narrow.focal) < narrow.maxAngle ? 1e9f : 0.0f);
    ASSERT_EQ(std::atan2(rho, narrow.focal), narrow.maxAngle);
    float angle;
    float azimuth;
    EXPECT_FALSE(CameraDistortion::PolarFromProj(angle, azimuth, &narrow, 0.0f, rho));
    EXPECT_TRUE(CameraDistortion::PolarFromProj(angle, azimuth, &narrow, 0.0f, narrow.focal * std::tan(1.0f)));
    EXPECT_FLOAT_EQ(angle, 1.0f);
    // The projection lies on its second axis, so azimuth is measured from that axis and not from
    // x.
    EXPECT_FLOAT_EQ(azimuth, 0.0f);
}

TEST_F(ModelFisheye, sensor_grid_clamps_before_it_mirrors)
{
    // Position -1.5 over pitch 3 is pixel -0.5. Clamped it becomes 0; clamped and mirrored, 1280 -
    // 0 - 1 = 1279; mirrored alone, 1280 + 0.5 - 1 = 1279.5.
    struct Case {
        bool clamp;
        bool mirror;
        float expectX;
    } cases[] = {{false, false, -0.5f}, {true, false, 0.0f}, {true, true, 1279.0f}, {false, true, 1279.5f}};
    for (const Case& c : cases) {
        // 99 is none of the expected values, so an output that is not written shows up.
        float px = 99.0f;
        float py = 99.0f;
        // sx = -0.5 px of pitch 3 from a centre at 0
        EXPECT_FALSE(CameraSensor::PositionToPixel(px, py, -1.5f, 0.0f, 0.0f, 10.0f, c.mirror, 1280, 720, "HD720", c.clamp));
        // The outputs are written although the call returned false, even in the clamped cases: the
        // result tells that the position lay outside the frame, not that the pixel is unset.
        EXPECT_FLOAT_EQ(px, c.expectX) << c.clamp << c.mirror;
        EXPECT_FLOAT_EQ(py, 10.0f);
    }
    float px = 5.0f;
    // An unknown sensor must leave the outputs alone. The same variable serves as both, so one
    // check covers the two.
    EXPECT_FALSE(CameraSensor::PositionToPixel(px, px, 0.0f, 0.0f, 1.0f, 1.0f, false, 1280, 720, "NoSuch", true));
    EXPECT_EQ(px, 5.0f);
}

TEST_F(ModelFisheye, pixel_and_polar_round_trip_inside_the_field)
{
    for (bool mirror : {false, true}) {
        CameraInternal cam = Camera("SideLens", "Tall", 1280, 800, 630.0f, 402.0f, mirror);
        for (float t = 0.05f; t < cam.maxAngle; t += 0.07f) {
            for (float a = -3.0f; a < 3.1f; a += 0.5f) {
                float px;
                float py;
                if (!CameraDistortion::PixelFromPolar(px, py, &cam, t, a, false)) continue;
                float angle;
                float azimuth;
                EXPECT_TRUE(CameraDistortion::PolarFromPixel(angle, azimuth, &cam, px, py));
                if (t < 0.9f * cam.maxAngle) {
                    EXPECT_NEAR(angle, t, 2e-4f);
                }
                // remainder folds the difference into -pi..pi: an azimuth of -3.0 that comes back
                // as 3.2832 counts as equal and not as a full turn off.
                EXPECT_NEAR(std::remainder(azimuth - a, 6.2831853f), 0.0f, 1e-4f);
                float bx;
                float by;
                // Projecting the recovered direction again compares pixels, which works near the
                // max angle too, where the angle is not compared.
                CameraDistortion::PixelFromPolar(bx, by, &cam, angle, azimuth, false);
                EXPECT_NEAR(std::hypot(bx - px, by - py), 0.0f, 0.01f) << t << " " << a;
            }
        }
    }
}

// OpenCV's fisheye model is theta_d = t (1 + c1 t^2 + ...); ours is
// h = F t + k1 t^3 + ..., so c = k / F, and fx = F / pitch x width / cols.
cv::Point2d OracleProject(const CameraInternal& cam, const CameraExternal& ex, const Vector3f& p)
{
    // The camera must name a loaded sensor, since the pitches and cell counts are read through
    // this pointer.
    const SensorParam* s = CameraSensor::CheckSensor(cam.sensor);
    Vector3f f = (ex.LookatPos - ex.CameraPos).Normalized();
    Vector3f r = (f ^ ex.CameraUp).Normalized();
    Vector3f down = (f ^ r).Normalized();
    // The rows are the camera axes as OpenCV orders them, x right, y down, z forward, so the
    // matrix turns world directions into camera ones.
    cv::Matx33d rot(r.x, r.y, r.z, down.x, down.y, down.z, f.x, f.y, f.z);
    cv::Vec3d o(ex.CameraPos.x, ex.CameraPos.y, ex.CameraPos.z);
    // rot * (p - o) equals rot * p + tvec, the form that projectPoints expects.
    cv::Vec3d tvec = -(rot * o);
    cv::Vec3d rvec;
    cv::Rodrigues(rot, rvec);
    // focal / pitch is the focal length in sensor cells, and width / cols turns cells into frame
    // pixels: a 640-pixel frame from 1280 columns halves fx.
    cv::Matx33d k(cam.focal / s->pitchX * cam.width / s->cols, 0, cam.centerX, 0,
                  cam.focal / s->pitchY * cam.height / s->rows, cam.centerY, 0, 0, 1);
    cv::Vec4d d(cam.distorParam[0] / cam.focal, cam.distorParam[1] / cam.focal,
                cam.distorParam[2] / cam.focal, cam.distorParam[3] / cam.focal);
    std::vector<cv::Point3d> in{cv::Point3d(p.x, p.y, p.z)};
    std::vector<cv::Point2d> out;
    cv::fisheye::projectPoints(in, out, rvec, tvec, k, d);
    cv::Point2d px = out[0];
    // The OpenCV model has no mirror, so the flip is applied to its result.
    if (cam.mirror) px.x = cam.width - 1 - px.x;
    return px;
}

TEST_F(ModelFisheye, world_points_land_where_opencv_fisheye_puts_them)
{
    struct Rig {
        const char* lens;
        const char* sensor;
        int width;
        int height;
        float cx;
        float cy;
        CameraExternal ex;
    } rigs[] = {
        {"WideLens", "HD720", 1280, 720, 641.3f, 359.2f, {{2300, 800, 0}, {3300, 300, 40}, {0, 1, 0}}},
        {"SideLens", "Tall", 1280, 800, 628.0f, 405.5f, {{0, 950, 900}, {30, 200, 1900}, {0.1f, 1, 0}}},
        {"TableLens", "FHD", 960, 540, 481.0f, 270.5f, {{-2400, 900, 0}, {-3400, 350, -20}, {0, 1, 0}}},
        {"NarrowRim", "HD720", 640, 360, 320.5f, 179.0f, {{0, 1000, -950}, {0, 0, -1700}, {0, 0, -1}}},
    };
    std::mt19937 rng(20261221);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (const Rig& rig : rigs) {
        for (bool mirror : {false, true}) {
            SCOPED_TRACE(std::string(rig.lens) + (mirror ? " mirrored" : ""));
            CameraInternal cam = Camera(rig.lens, rig.sensor, rig.width, rig.height, rig.cx, rig.cy, mirror);
            const CameraExternal& ex = rig.ex;
            Vector3f f = (ex.LookatPos - ex.CameraPos).Normalized();
            // CameraUp need not be at right angles to the view, only not parallel to it, where the
            // cross product would vanish. The second cross product then gives the true up of the
            // image.
            Vector3f r = (f ^ ex.CameraUp).Normalized();
            Vector3f up = (r ^ f).Normalized();
            // Stays below pi/2, about 1.5708, where the tangent in the projection grows without
            // bound.
            const float usable = std::min(cam.maxAngle, 1.45f);
            int compared = 0;
            for (int i = 0; i < 400; ++i) {
                float t = 0.02f + (usable - 0.02f) * unit(rng);
                float a = 6.2831853f * unit(rng);
                // a few points right above and below the centre, where the
                // azimuth is least well conditioned
                if (i % 40 == 0) a = (i % 80 == 0 ? 0.0f : 3.1415927f) + 4e-4f;
                float dist = 300.0f + 4000.0f * unit(rng);
                // t is the angle off the optical axis and a the azimuth from up towards right: t =
                // 0 looks along f, and a = pi/2 lies to the right of the centre. The three axes
                // are orthonormal, so dir has length 1 and dist is the true distance.
                Vector3f dir = f * std::cos(t) + (up * std::cos(a) + r * std::sin(a)) * std::sin(t);
                Vector3f p = ex.CameraPos + dir * dist;
                bool valid = false;
                Vector2f ours = AdjustUtilities::GetCameraPixel(&cam, &ex, p, &valid);
                if (!valid) continue;
                cv::Point2d ref = OracleProject(cam, ex, p);
                double err = std::hypot(ours.x - ref.x, ours.y - ref.y);
                EXPECT_LT(err, 0.02) << "t " << t << " a " << a << " ours " << ours.x << ","
                                     << ours.y << " ref " << ref.x << "," << ref.y;
                ++compared;
            }
            // Invalid points are skipped, so without a minimum count the test would pass even if
            // GetCameraPixel rejected all 400.
            EXPECT_GE(compared, 150);
        }
    }
}

}  // namespace
