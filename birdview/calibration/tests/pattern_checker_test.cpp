// Checker pattern base (grid detection, pixel shape, mirror, manual fit) and
// the extrinsics merge, on a pattern of the tests' own.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <LuaSettingInterface.h>

#include "AdjustUtilities.h"
#include "CarScene.h"
#include "CheckerPattern.h"
#include "OnePieceQuadPattern.h"
#include "PatternManager.h"
#include "pattern_stub_test.h"

using namespace fisheye_gen;

namespace {

constexpr double kSquare = 300.0;
constexpr double kNear = 1800.0;  // x of the board's bottom row

// A 6 x 4 corner board in front of camera 0; optional merge points.
class GroundChecker : public StubSlots<CheckerPattern> {
public:
    void GetMajorDetectRegion(int, float* region) const override
    {
        // Left, top, width and height as fractions of the picture: the whole picture is searched.
        region[0] = 0.0f; region[1] = 0.0f; region[2] = 1.0f; region[3] = 1.0f;
    }
    void FillMajorPatternPos(Vector3f* out, int) const override
    {
        // Row 0 is the farthest, at x = 1800 + 3 * 300 = 2700, and row 3 the nearest, at 1800.
        // Columns run from z = -750 to 750. The caller's array must hold 24 points.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 6; ++c)
                out[6 * r + c] = Vector3f(float(kNear + kSquare * (3 - r)), 0.0f, float(kSquare * (c - 2.5)));
    }
    int GetMergePointCount() const override { return mMergeCount; }
    void FillMergePoints(int camera, Vector3f* out) override
    {
        // Copies without a size check, so a test must put at least mMergeCount points into the
        // list of each camera that gets merged.
        for (int k = 0; k < mMergeCount; ++k) out[k] = mMerge[camera][k];
    }

    // Takes the tree's cameras as a calibration flow does.
    void Use(LuaContext* ctx)
    {
        // MergeExternals judges the camera count and ids, so a test that merges has to come
        // through here first.
        mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
        ImportParams(ctx, false);
    }
    // In and Ex return references to the base class's own state, which lets a test set a lens or a
    // starting pose without running a whole calibration.
    CameraInternal& In(int camera) { return mCameraInternals[camera]; }
    CameraExternal& Ex(int camera) { return mCameraExternals[camera]; }

    int mMergeCount = 0;
    std::vector<Vector3f> mMerge[8];
};

struct Rig {
    CarRig car;   // lens and sensor tables only
    Camera camera;
    Scene scene;
    std::string sensorFile;
};

std::string Temp(const std::string& name)
{
    // The process id keeps test processes running side by side from overwriting each other's
    // tables.
    return testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
}

// Tables of the car lens with sensors of square, wide and tall pixels.
Rig MakeRig()
{
    Rig rig;
    rig.car = BuildCar(CarSpec{});
    std::string lenses = Temp("checker_lenses.lua");
    rig.sensorFile = Temp("checker_sensors.lua");
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before Initialize reads them.
    std::ofstream(lenses) << LensTableLua(rig.car);
    // The last two numbers are the pixel's width and height: ratio 1 for Square, 2 for Wide and
    // about 0.38 for Tall. Flat has no width, so no usable ratio can be formed from it.
    std::ofstream(rig.sensorFile) << "Sensor = { Square = { 1280, 720, 3, 3 }, Wide = { 1280, 720, 6, 3 },"
                                     " Tall = { 1280, 720, 3, 7.8 }, Flat = { 1280, 720, 0, 3 } }\n";
    EXPECT_EQ(AdjustUtilities::Initialize(lenses.c_str(), rig.sensorFile.c_str()), ADJUST_OK);
    rig.camera = rig.car.cameras[0];
    rig.camera.position = {1000.0, 900.0, 30.0};
    rig.camera.lookAt = {2600.0, 0.0, 0.0};
    rig.camera.up = {0.0, 1.0, 0.0};
    // The scene takes a copy, so the pose has to be set before this line to show in the rendered
    // picture.
    rig.scene.camera = rig.camera;
    Board b;
    b.columns = 6;
    b.rows = 4;
    b.square = kSquare;
    // Matches GroundChecker's layout corner for corner. The origin (2700, -750) is corner 0; five
    // squares along +z and three along -x lead to (1800, 750), which is corner 23.
    b.origin = {kNear + 3 * kSquare, 0.0, -2.5 * kSquare};
    b.axisU = {0.0, 0.0, 1.0};
    b.axisV = {-1.0, 0.0, 0.0};
    rig.scene.boards.push_back(b);
    return rig;
}

CameraInternal Intrinsics(const char* sensor, bool mirror)
{
    // Lens and sensor are given by name, so MakeRig must have loaded the tables before this is
    // called.
    LuaSettingInterface tree;
    std::string text = std::string("CalibInfos = { Cameras = { { Internal = { Lens = 'CarLens', Sensor = '") +
                       sensor + "', PixelSize = { 1280, 720 }, Mirror = " + (mirror ? "true" : "false") +
                       ", Scale = 1 } } } }";
    EXPECT_TRUE(tree.LoadString(text.c_str()));
    return AdjustUtilities::GetCameraInternal(0, tree.GetImplement(), false);
}

CameraExternal Truth(const Camera& c)
{
    CameraExternal ex;
    ex.CameraPos = Vector3f(float(c.position.x), float(c.position.y), float(c.position.z));
    ex.LookatPos = Vector3f(float(c.lookAt.x), float(c.lookAt.y), float(c.lookAt.z));
    // The up vector is built from two cross products, which makes it perpendicular to the viewing
    // direction. Looking along +x gives r = +z and up = +y. A camera looking straight down would
    // make the first product zero, so this needs a tilted view.
    Vector3f f = (ex.LookatPos - ex.CameraPos).Normalized();
    Vector3f r = (f ^ Vector3f(0, 1, 0)).Normalized();
    ex.CameraUp = (r ^ f).Normalized();
    return ex;
}

}  // namespace

TEST(CheckerBase, grid_comes_back_row_major_and_the_main_quad_is_its_outer_corners)
{
    Rig rig = MakeRig();
    Image img = Render(rig.scene, Effects{});
    std::vector<CornerTruth> truth = TrueCorners(rig.scene);
    GroundChecker p;
    int quad[4];
    p.GetMainQuad(0, quad);
    // First and last corner of the top row, then of the bottom row, which starts at 6 * 3 = 18.
    EXPECT_EQ(std::vector<int>(quad, quad + 4), (std::vector<int>{0, 5, 18, 23}));
    EXPECT_EQ(p.GetMajorPointCount(0), 24);

    // All rows use the same picture; only the declared pixel shape and mirroring change. The
    // sensors whose pixels are not square are allowed twice the error, one pixel instead of half.
    struct Row {
        const char* sensor;
        bool mirror;
        float tolerance;
    } rows[] = {{"Square", false, 0.5f}, {"Square", true, 0.5f}, {"Wide", false, 1.0f}, {"Tall", false, 1.0f}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.sensor) + (r.mirror ? " mirrored" : ""));
        // Detection takes the pixel shape and the mirror flag from here, so this has to be set
        // before each call.
        p.In(0) = Intrinsics(r.sensor, r.mirror);
        Vector2f out[128];
        ASSERT_EQ(p.DetectMajorPattern(img.pixels.data(), 1280, 0, 0, 0, 1280, 720, out, false), 24);
        for (int row = 0; row < 4; ++row)
            for (int c = 0; c < 6; ++c) {
                // the board's first row is the farthest, the picture's top row
                const CornerTruth& t = truth[size_t(6 * row + c)];
                // The picture itself is not flipped, only the numbering within a row: with the
                // mirror on, row 1, column 2 is reported at index 6 + 3 = 9.
                int k = 6 * row + (r.mirror ? 5 - c : c);
                EXPECT_NEAR(out[k].x, t.x, r.tolerance) << row << "," << c;
                EXPECT_NEAR(out[k].y, t.y, r.tolerance) << row << "," << c;
            }
    }
    // a sensor without a width gives no pixel shape: nothing is found
    p.In(0) = Intrinsics("Flat", false);
    Vector2f out[128];
    EXPECT_EQ(p.DetectMajorPattern(img.pixels.data(), 1280, 0, 0, 0, 1280, 720, out, false), 0);
}

TEST(CheckerBase, manual_fit_from_four_picked_corners_with_and_without_the_picture)
{
    Rig rig = MakeRig();
    Image img = Render(rig.scene, Effects{});
    std::vector<CornerTruth> truth = TrueCorners(rig.scene);
    GroundChecker p;
    // top-left, top-right, bottom-left, bottom-right of the picture
    Vector2f picked[4];
    const int corners[4] = {0, 5, 18, 23};
    for (int k = 0; k < 4; ++k)
        picked[k] = Vector2f(float(truth[size_t(corners[k])].x), float(truth[size_t(corners[k])].y));
    CameraExternal t = Truth(rig.camera);
    // With a null view the fit has nothing but the four picks to go by; with the picture it may
    // use the image as well. Both have to reach the same limits.
    const unsigned char* views[] = {nullptr, img.pixels.data()};
    for (const unsigned char* view : views) {
        SCOPED_TRACE(view ? "with picture" : "without picture");
        p.In(0) = Intrinsics("Square", false);
        // Lens and pose are reset on each pass, so the second fit cannot profit from the result of
        // the first.
        p.Ex(0) = CameraExternal{};
        ASSERT_EQ(p.AdjustManualMajor(view, 1280, 0, picked, 4, false), 0);
        // The position error is measured against the distance to the board's centre at x = 1800 +
        // 450 = 2250. That is about 1541 here, so 0.01 allows some 15 units.
        float distance = (t.CameraPos - Vector3f(float(kNear + 1.5 * kSquare), 0, 0)).Length();
        EXPECT_LT((p.Ex(0).CameraPos - t.CameraPos).Length() / distance, 0.01f);
        // Angle gives radians; 57.3 turns them into degrees.
        EXPECT_LT((p.Ex(0).LookatPos - p.Ex(0).CameraPos).Angle(t.LookatPos - t.CameraPos) * 57.3f, 0.3f);
    }
}

namespace {

// The last two cameras have the same pose. Tests cut the table down with a second Lua chunk run on
// the same tree, where cameras count from 1.
const char* kMergeTree = R"(CalibInfos = { Cameras = {
  { External = { CameraPos = { 1000, 900, 0 }, LookatPos = { 2000, 0, 0 }, CameraUp = { 0.66, 0.75, 0 } } },
  { External = { CameraPos = { 0, 950, 900 }, LookatPos = { 0, 0, 1900 }, CameraUp = { 0, 0.72, 0.69 } } },
  { External = { CameraPos = { -1000, 900, 0 }, LookatPos = { -2000, 0, 0 }, CameraUp = { -0.66, 0.75, 0 } } },
  { External = { CameraPos = { 0, 950, -900 }, LookatPos = { 0, 0, -1900 }, CameraUp = { 0, 0.72, -0.69 } } },
  { External = { CameraPos = { 0, 950, -900 }, LookatPos = { 0, 0, -1900 }, CameraUp = { 0, 0.72, -0.69 } } },
} } )";

std::vector<Vector3f> Quad(float x, float z)
{
    // The corners go round the rectangle. Its sides differ, 100 by 80, and the order matters
    // because shared points are matched by index.
    return {{x, 0, z}, {x + 100, 0, z}, {x + 100, 0, z + 80}, {x, 0, z + 80}};
}

}  // namespace

TEST(ExtrinsicsMerge, second_camera_shifted_by_its_shared_points_moves_back_by_them)
{
    LuaSettingInterface tree;
    ASSERT_TRUE(tree.LoadString(kMergeTree));
    // Lua entries 3 to 5 go, which leaves cameras 0 and 1.
    ASSERT_TRUE(tree.LoadString("for i = 3, 5 do CalibInfos.Cameras[i] = nil end"));
    GroundChecker p;
    p.Use(tree.GetImplement());
    // camera 1 sees both shared quads displaced by (1, 0, 2)
    std::vector<Vector3f> a = Quad(500, 500), b = Quad(-300, 900);
    const Vector3f shift(1, 0, 2);
    p.mMergeCount = 8;
    // Camera 0 lists a then b, camera 1 lists b then a. The second four points of one camera are
    // therefore the first four of its neighbour, and with two cameras this holds both ways round
    // the ring.
    p.mMerge[0] = a;
    p.mMerge[0].insert(p.mMerge[0].end(), b.begin(), b.end());
    for (const Vector3f& v : b) p.mMerge[1].push_back(v + shift);
    for (const Vector3f& v : a) p.mMerge[1].push_back(v + shift);
    CameraExternal before0 = p.Ex(0), before1 = p.Ex(1);
    p.MergeExternals();
    // Camera 0 is the fixed reference and must not move. Camera 1 takes up the whole shift: its
    // position goes from (0, 950, 900) to (-1, 950, 898). Its up vector stays, since a pure
    // displacement turns nothing.
    EXPECT_LT((p.Ex(0).CameraPos - before0.CameraPos).Length(), 1e-3f);
    EXPECT_EQ(p.Ex(0).LookatPos, before0.LookatPos);
    EXPECT_LT((p.Ex(1).CameraPos - (before1.CameraPos - shift)).Length(), 1e-2f);
    EXPECT_LT((p.Ex(1).LookatPos - (before1.LookatPos - shift)).Length(), 1e-2f);
    EXPECT_LT((p.Ex(1).CameraUp - before1.CameraUp).Length(), 1e-4f);
}

TEST(ExtrinsicsMerge, rings_it_was_not_built_for_are_refused_with_a_line)
{
    // Each row breaks one condition: too many cameras, too few, ids with a gap (Lua entries 1 and
    // 3 are ids 0 and 2), and a point that is not finite. The printed line tells which check
    // refused the merge.
    struct Row {
        const char* edit;
        const char* line;
        bool nanPoint = false;  // camera 1's third ground point (a pixel above the horizon)
    } rows[] = {
        {"", " Merge External refused: 5 cameras, 8 points \n"},
        {"for i = 2, 5 do CalibInfos.Cameras[i] = nil end", " Merge External refused: 1 cameras, 8 points \n"},
        {"CalibInfos.Cameras[2] = nil; CalibInfos.Cameras[4] = nil; CalibInfos.Cameras[5] = nil",
         " Merge External refused: camera ids are not 0..1 \n"},
        {"for i = 3, 5 do CalibInfos.Cameras[i] = nil end", " Merge External refused: camera 1 point 2 is not finite \n",
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.edit);
        LuaSettingInterface tree;
        ASSERT_TRUE(tree.LoadString(kMergeTree));
        ASSERT_TRUE(tree.LoadString(r.edit));
        GroundChecker p;
        p.Use(tree.GetImplement());
        p.mMergeCount = 8;
        // All eight lists are filled with finite points, so that a row fails for its own reason
        // and not for missing points.
        for (auto& m : p.mMerge) m = std::vector<Vector3f>(8, Vector3f(1, 0, 1));
        if (r.nanPoint) p.mMerge[1][2].x = std::nanf("");
        CameraExternal before[5];
        for (int k = 0; k < 5; ++k) before[k] = p.Ex(k);
        // Capturing starts after the tree has been loaded, so the comparison covers only what
        // MergeExternals prints.
        testing::internal::CaptureStdout();
        p.MergeExternals();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.line);
        // Exact equality: a refused merge must leave every position untouched, not merely close.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(p.Ex(k).CameraPos, before[k].CameraPos) << k;
    }
}

TEST(CheckerBase, major_fit_takes_no_more_points_than_the_layout_has)
{
    Rig rig = MakeRig();
    Image img = Render(rig.scene, Effects{});
    GroundChecker p;
    p.In(0) = Intrinsics("Square", false);
    // a detector reporting more points than the 24 of the grid
    Vector2f pixels[100];
    ASSERT_EQ(p.DetectMajorPattern(img.pixels.data(), 1280, 0, 0, 0, 1280, 720, pixels, false), 24);
    // The surplus repeats real corners: pixel 24 is pixel 0 and pixel 99 is pixel 3. The layout
    // has world points for the first 24 only, so the fit has to limit the count of 100 itself.
    for (int k = 24; k < 100; ++k) pixels[k] = pixels[k % 24];
    ASSERT_EQ(p.AdjustMajorPattern(0, pixels, 100), 0);
    CameraExternal t = Truth(rig.camera);
    EXPECT_LT((p.Ex(0).CameraPos - t.CameraPos).Length() / t.CameraPos.Length(), 0.01f);
}

namespace {
GroundChecker* FirstChecker()
{
    // A static object lives until the program ends. The registry keeps the factory after the test
    // is over, and a local pattern would leave it returning a dangling pointer.
    static GroundChecker p;
    return &p;
}
GroundChecker* SecondChecker()
{
    // A second object of the same class, so that the address alone shows which factory answered.
    static GroundChecker p;
    return &p;
}
}  // namespace

TEST(PatternRegistry, names_find_their_factory_exactly_and_a_later_registration_replaces)
{
    const char* name = "GroundCheckerUnderTest";
    EXPECT_EQ(BasePattern::RegistPattern(name, [] { return static_cast<BasePattern*>(FirstChecker()); }), name);
    PatternManager* m = PatternManager::GetInstance();
    EXPECT_EQ(m->GetPattern(name), FirstChecker());
    // Same name, other factory: the lookup below must return the second object, so the earlier
    // entry is replaced and not kept in front.
    m->RegistPattern(name, [] { return static_cast<BasePattern*>(SecondChecker()); });
    EXPECT_EQ(m->GetPattern(name), SecondChecker());
    // Names are matched by case, and an unknown or null name gives a null pointer, so callers have
    // to check the result.
    EXPECT_EQ(m->GetPattern("groundcheckerundertest"), nullptr);
    EXPECT_EQ(m->GetPattern(nullptr), nullptr);
    // the library's own class registered itself at load, under its class name
    EXPECT_STREQ(OnePieceQuadPattern::mClassName, "OnePieceQuadPattern");
    EXPECT_EQ(m->GetPattern("OnePieceQuadPattern"), OnePieceQuadPattern::GetInstance());
    EXPECT_EQ(OnePieceQuadPattern::GetInstance()->GetClassName(), OnePieceQuadPattern::mClassName);
}
