// The calibration flows' results on one generated car: validation codes,
// pattern failures, camera-mask runs, tuning, batch frames, bad input, and
// the extrinsics merge.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "CalibrationInterface.h"
#include "OnePieceQuadPattern.h"
#include "pattern_car_fixture_test.h"

namespace {

// The whole CalibInfos table as text, so that comparing two strings shows whether a call changed
// anything in the tree.
std::string TreeText(LuaContext* ctx)
{
    std::string text;
    LuaSettingInterface::Serialize(*ctx, "CalibInfos", text);
    return text;
}

// One car, built once for the suite, serves all the tests, so a test must copy its rig before
// changing it. The settings tree is made anew by FreshTree, and pointers from Ctx() die with the
// tree it replaces.
class CarFlows : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sCar = new Car;
        MakeCar(*sCar, kCarCases[0]);
    }
    static void TearDownTestSuite()
    {
        delete sCar;
        sCar = nullptr;
    }
    // A fresh tree of the car, edited by a Lua chunk.
    void FreshTree(const char* edit = "")
    {
        mTree = std::make_unique<LuaSettingInterface>();
        ASSERT_TRUE(mTree->LoadString(fisheye_gen::SettingsTreeLua(sCar->rig).c_str()));
        // The edit runs in the same Lua state after the tree is loaded, so it can change or remove
        // any entry. A failed ASSERT leaves only this function, not the calling test.
        ASSERT_TRUE(mTree->LoadString(edit));
    }
    LuaContext* Ctx() { return mTree->GetImplement(); }
    // Null views stand for the car's own pictures; a test that wants missing pictures has to pass
    // an array of null pointers.
    int Calibrate(unsigned int mask = 0xF, const unsigned char* const* views = nullptr, int stride = 1280)
    {
        return CalibrationInterface::AutoCalibrateCameras(views != nullptr ? views : sCar->views,
                                                          stride, Ctx(), mask);
    }

    static Car* sCar;
    std::unique_ptr<LuaSettingInterface> mTree;
};

Car* CarFlows::sCar = nullptr;

}  // namespace

// Three entry points must agree on each code. Lua counts cameras from 1, so Cameras[3] in an edit
// is camera 2 here. The row with both a wrong pattern and a wrong sensor expects -2, which fixes
// the order of the checks: pattern before sensor.
TEST_F(CarFlows, validation_codes_come_back_and_leave_tree_and_cursor_as_they_were)
{
    struct Row {
        const char* edit;
        int code;
    } rows[] = {
        {"CalibInfos = nil", -1},
        {"CalibInfos.Cameras = nil", -1},
        {"CalibInfos.PatternType = nil", -2},
        {"CalibInfos.PatternType = 'onepiecequadpattern'", -2},
        {"CalibInfos.PatternType = 42", -2},
        {"CalibInfos.Cameras[2].Internal = nil", -2},
        {"CalibInfos.PatternType = 'NoSuchPattern'; CalibInfos.Cameras[3].Internal.Sensor = 'X'", -2},
        {"CalibInfos.Cameras[3].Internal.Sensor = 'NoSuchSensor'", -4},
        {"CalibInfos.Cameras[3].Internal.Sensor = nil", -4},
        {"CalibInfos.Cameras[3].Internal.Sensor = {}", -4},
        // a lens the table lacks would have focal length 0
        {"CalibInfos.Cameras[1].Internal.Lens = 'NoSuchLens'", -3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.edit);
        FreshTree(r.edit);
        // Taken after the edit, so the comparison below is with the faulty tree as it was given.
        std::string before = TreeText(Ctx());
        EXPECT_EQ(CalibrationInterface::ValidateParam(Ctx()), r.code);
        EXPECT_EQ(Calibrate(), r.code);
        EXPECT_EQ(CalibrationInterface::GetSupportFunction(Ctx()), r.code);
        // Depth 0 means that each early return has stepped back out of the Lua tables it entered;
        // otherwise the next lookup would start in the wrong table.
        EXPECT_EQ(Ctx()->GetTableDepth(), 0);
        EXPECT_EQ(TreeText(Ctx()), before);
    }
    FreshTree();
    EXPECT_EQ(CalibrationInterface::ValidateParam(Ctx()), 0);
    EXPECT_EQ(CalibrationInterface::GetSupportFunction(Ctx()), 31);
}

// The export is all or nothing: the other cameras have good pictures, but their fitted poses must
// not reach the tree either.
TEST_F(CarFlows, failing_camera_gives_its_code_and_exports_nothing)
{
    // camera 2's major square painted white; camera 1 sees bare ground
    fisheye_gen::CarRig rig = sCar->rig;
    const double u = rig.spec.unit;
    rig.cloth.insert(rig.cloth.begin(), fisheye_gen::Patch{-5.5 * u, 0.0, -4.5 * u, u, 225});
    fisheye_gen::Image painted = fisheye_gen::Render(fisheye_gen::CameraScene(rig, 2), {});
    std::vector<unsigned char> ground(sCar->pictures[1].pixels.size(), 140);
    struct Row {
        int camera;
        const unsigned char* picture;
        unsigned int mask;
        int code;
    } rows[] = {
        {2, painted.pixels.data(), 0xF, 2 - 64},
        {1, ground.data(), 0xF, 1 - 64},
        {1, ground.data(), 0x2, 1 - 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.camera);
        FreshTree();
        // One slot for each bit of the mask; those beyond the four cameras stay null.
        const unsigned char* views[32] = {};
        for (int k = 0; k < 4; ++k) views[k] = sCar->views[k];
        views[r.camera] = r.picture;
        EXPECT_EQ(Calibrate(r.mask, views), r.code);
        for (int k = 0; k < 4; ++k) {
            CameraExternal ex = AdjustUtilities::GetCameraExternal(k, Ctx());
            // The nominal position is what the fresh tree started with, so equality means nothing
            // was written.
            EXPECT_EQ(ex.CameraPos, ToVec(sCar->rig.nominal[size_t(k)].position)) << k;
        }
    }
}

TEST_F(CarFlows, camera_mask_run_keeps_the_other_cameras_stored_values)
{
    // Values no calibration would give, put on cameras 2 and 3, which the mask 0x3 leaves out.
    // They can only survive if those cameras are not written.
    FreshTree("CalibInfos.Cameras[3].External.CameraPos = { 1, 2, 3 }\n"
              "CalibInfos.Cameras[4].Internal.Scale = 0.75");
    ASSERT_EQ(Calibrate(0x3), 0);
    CameraExternal c2 = AdjustUtilities::GetCameraExternal(2, Ctx());
    EXPECT_EQ(c2.CameraPos, Vector3f(1, 2, 3));
    ASSERT_TRUE(Ctx()->DoString("assert(CalibInfos.Cameras[4].Internal.Scale == 0.75)"));
    for (int k = 0; k < 2; ++k)
        EXPECT_LT(CameraError(*sCar, k, AdjustUtilities::GetCameraExternal(k, Ctx())).position, 0.01) << k;
    // no camera at all: only the frame values are written
    FreshTree("CalibInfos.BlankArea = nil; CalibInfos.FrontEdge = nil");
    // The text is taken without the two frame values. They are checked and removed again below, so
    // that the final comparison covers everything else.
    std::string before = TreeText(Ctx());
    EXPECT_EQ(Calibrate(0), 0);
    EXPECT_TRUE(Ctx()->DoString("assert(CalibInfos.BlankArea[1] == 1500 and CalibInfos.FrontEdge == 1900)"));
    EXPECT_TRUE(Ctx()->DoString("CalibInfos.BlankArea = nil; CalibInfos.FrontEdge = nil"));
    EXPECT_EQ(TreeText(Ctx()), before);
}

TEST_F(CarFlows, bad_trees_and_pictures_give_error_codes_without_writing_the_calibration)
{
    // An array of null pointers, because a null array would make Calibrate use the car's pictures.
    const unsigned char* none[32] = {};
    struct Row {
        const char* name;
        const char* edit;
        const unsigned char* const* views;
        int stride;
        int code;
    } rows[] = {
        // a square size that reads as 0 puts every major point on one spot
        {"square size not a number", "CalibInfos.PatternParams = { 0/0, 100 }", nullptr, 1280, ADJUST_ERR_DEGENERATE},
        {"square size infinite", "CalibInfos.PatternParams = { math.huge, 100 }", nullptr, 1280, ADJUST_ERR_DEGENERATE},
        {"square size a string", "CalibInfos.PatternParams = { 'big', 100 }", nullptr, 1280, ADJUST_ERR_DEGENERATE},
        {"picture size mistyped", "CalibInfos.Cameras[1].Internal.PixelSize = { 'a', 720 }", nullptr, 1280, 0 - 64},
        {"picture size missing", "CalibInfos.Cameras[2].Internal.PixelSize = nil", nullptr, 1280, 1 - 64},
        {"picture wider than the rows given", "CalibInfos.Cameras[1].Internal.PixelSize = { 4000, 720 }", nullptr, 1280, -5},
        {"rows shorter than the picture", "", nullptr, 640, -5},
        {"no pictures", "", none, 1280, -5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FreshTree(r.edit);
        EXPECT_EQ(Calibrate(0xF, r.views, r.stride), r.code);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(AdjustUtilities::GetCameraExternal(k, Ctx()).CameraPos,
                      ToVec(sCar->rig.nominal[size_t(k)].position)) << k;
        // The scale is checked besides the position, since a fit changes the lens as well as the
        // pose.
        EXPECT_TRUE(Ctx()->DoString("for _, c in ipairs(CalibInfos.Cameras) do "
                                    "assert(c.Internal.Scale == 1) end"));
    }
}

TEST_F(CarFlows, tuning_codes_and_centre_tuning_below_ground_keeps_the_old_centre)
{
    FreshTree("CalibInfos.PatternType = 'NoSuchPattern'");
    float values[2] = {640, 360};
    Vector3f points[8];
    Vector2f picked[4];
    // The three overloads take an image centre, picks in a picture, and ground points. Each must
    // check the pattern name before using its data.
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(Ctx(), 0, values, 2), -2);
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(sCar->views[0], 1280, Ctx(), 0, picked, 4), -2);
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(Ctx(), 0, points, 8), -2);

    FreshTree();
    ASSERT_EQ(Calibrate(), 0);
    // The tree is valid and calibrated now, so -11 is this pattern's answer to picks made in a
    // picture.
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(sCar->views[0], 1280, Ctx(), 0, picked, 4), -11);
    int count = 0;
    ASSERT_EQ(CalibrationInterface::GenerateTuningPoint(Ctx(), 0, points, count), 0);
    ASSERT_EQ(count, 8);
    // blank area 1500 x 4000: q = 7, a = 70, b = 700, e = 820, w = 2000
    EXPECT_EQ(points[0], Vector3f(2820, 0, -1520));
    // In the letters above, the corners are w + e = 2820, w + a = 2070 and b + e = 1520.
    EXPECT_EQ(points[7], Vector3f(2070, 0, 1520));
    // points where the current calibration puts them: the refit keeps the pose
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(Ctx(), 0, points, 8), 0);
    EXPECT_LT(CameraError(*sCar, 0, AdjustUtilities::GetCameraExternal(0, Ctx())).position, 0.01);
    // Refused for its count alone: the pattern has eight points, and so has the array.
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(Ctx(), 0, points, 9), -5);

    OnePieceQuadPattern* pattern = OnePieceQuadPattern::GetInstance();
    // Copies and not references, because the next call works on the pattern's own values.
    const CameraInternal before = pattern->Internal(0);
    const CameraExternal pose = pattern->External(0);
    // Moves the centre 600 pixels down, far more than the refit can absorb.
    float low[2] = {before.centerX, before.centerY + 600.0f};
    // The failed refit must put back centre and pose together; one without the other would leave a
    // camera that fits neither.
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(Ctx(), 0, low, 2), -64);
    EXPECT_EQ(pattern->Internal(0).centerX, before.centerX);
    EXPECT_EQ(pattern->Internal(0).centerY, before.centerY);
    EXPECT_EQ(pattern->External(0).CameraPos, pose.CameraPos);
    // a small correction is taken
    float near[2] = {before.centerX + 1.0f, before.centerY - 1.0f};
    EXPECT_EQ(CalibrationInterface::TuningAdjustCamera(Ctx(), 0, near, 2), 0);
    EXPECT_EQ(pattern->Internal(0).centerX, before.centerX + 1.0f);
}

// Batch frames hold all the cameras' pictures in one raw file, cut apart by the offsets in the
// tree.
TEST_F(CarFlows, batch_frames_calibrate_and_short_or_outside_frames_are_refused)
{
    // the four pictures in one 2 x 3 frame as the tree's offsets lay them out
    const int W = 2560, H = 2160;
    std::vector<unsigned char> frame(size_t(W) * H, 0);
    for (int k = 0; k < 4; ++k)
        for (int y = 0; y < 720; ++y)
            std::copy_n(sCar->pictures[size_t(k)].pixels.data() + size_t(y) * 1280, 1280,
                        frame.data() + size_t((k / 2) * 720 + y) * W + (k % 2) * 1280);
    std::string whole = CarTemp("frame.raw"), cut = CarTemp("short.raw");
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before it is read.
    std::ofstream(whole, std::ios::binary).write(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()));
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size() / 2));

    OnePieceQuadPattern* pattern = OnePieceQuadPattern::GetInstance();
    FreshTree();
    ASSERT_EQ(Calibrate(0), 0);  // the import batch frames work on
    const char* shortOnly[] = {cut.c_str()};
    // Taken after Calibrate(0), which itself writes the frame values.
    std::string before = TreeText(Ctx());
    EXPECT_EQ(pattern->BatchAdjustCameras(shortOnly, 1, Ctx(), 0xF), -6);
    EXPECT_EQ(TreeText(Ctx()), before);
    EXPECT_EQ(pattern->BatchAdjustCameras(shortOnly, 1, nullptr, 0xF), -1);

    // A short file and a missing one come first: they must be passed over, and the one good frame
    // is enough for a result.
    const char* files[] = {cut.c_str(), "/no/such/file", whole.c_str()};
    ASSERT_EQ(pattern->BatchAdjustCameras(files, 3, Ctx(), 0xF), 0);
    for (int k = 0; k < 4; ++k)
        EXPECT_LT(CameraError(*sCar, k, AdjustUtilities::GetCameraExternal(k, Ctx())).position, 0.01) << k;

    // As fractions of the frame, 0.75 * 2560 + 1280 = 3200 runs past the width of 2560.
    FreshTree("CalibInfos.CameraOffsets[4] = { 0.75, 0.5 }");
    ASSERT_EQ(Calibrate(0), 0);  // the import batch frames work on
    EXPECT_EQ(pattern->BatchAdjustCameras(files, 3, Ctx(), 0xF), -5);
    FreshTree("CalibInfos.CameraOffsets[4] = nil");
    ASSERT_EQ(Calibrate(0), 0);  // the import batch frames work on
    EXPECT_EQ(pattern->BatchAdjustCameras(files, 3, Ctx(), 0xF), -5);
}
