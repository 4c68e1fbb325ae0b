// The ADAS overlay: outline colours by distance band, the warning zones the
// nearest objects colour, and hostile result lists.
#include <gtest/gtest.h>

#include <vector>

#include "ModWork.h"

namespace {

// One distance unit is 1000 world units. The car reaches from x -2500 to 2000 and is 1800 wide.
constexpr int kU = 1000, kFront = 2000, kRear = -2500, kWidth = 1800;

// Foot points are world positions here: footX is x, footY is z.
const ModWork::GroundPoint kGround = [](int, float fx, float fy, float& x, float& z) {
    x = fx;
    z = fy;
    return true;
};

// Vertex and colour arrays with spare room behind the stated capacity. Everything starts at -7, a
// value no colour or clip coordinate in these tests takes, so a write past the capacity shows up.
struct Arrays {
    explicit Arrays(int capacity, int guard = 64)
        : vertices((capacity + guard) * 3, -7.0f), colours((capacity + guard) * 4, -7.0f), capacity(capacity)
    {
    }
    std::vector<float> vertices, colours;
    int capacity;
    // An outline has 8 vertices of 4 colour floats, so outline 254 starts at float 8128.
    const float* Colour(int outline) const { return &colours[outline * 8 * 4]; }
    bool GuardIntact() const
    {
        for (size_t i = size_t(capacity) * 4; i < colours.size(); ++i)
            if (colours[i] != -7.0f) return false;
        for (size_t i = size_t(capacity) * 3; i < vertices.size(); ++i)
            if (vertices[i] != -7.0f) return false;
        return true;
    }
};

// The picture rectangle is the same for every object; only the foot point, and with it the
// distance, varies.
ObjectInfo At(float x, float z) { return ObjectInfo{1, 1, 0.25f, 0.25f, 0.75f, 0.5f, x, z}; }

void ExpectColour(const float* rgba, ModWork::Colour colour, float alpha)
{
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(ModWork::kColours[colour][c], rgba[c]);
    EXPECT_FLOAT_EQ(alpha, rgba[3]);
}

class AdasOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        work->SetVertexCapacity(camera.capacity);
        work->SetZoneArrays(zoneVertices, zoneColours);
        // The ModWork instance outlives a test, while the arrays of an earlier test are gone. All
        // cameras are cleared before camera 0 gets the new ones.
        for (int c = 0; c < ModWork::kCameras; ++c) work->SetCameraArrays(c, nullptr, nullptr, 0);
        work->SetCameraArrays(0, camera.vertices.data(), camera.colours.data(), camera.capacity);
        work->UpdateConfig(kFront, kRear, kWidth, kU);
    }
    ModWork* work = ModWork::GetInstance();
    // Room for 300 outlines of 8 vertices, more than the 255 objects that are kept.
    Arrays camera{8 * 300};
    float zoneVertices[16 * 3] = {};
    float zoneColours[16 * 4] = {};
};

TEST_F(AdasOverlay, DistanceBandsColourOutlinesAndTheNearestObjectItsZone)
{
    struct Case {
        const char* what;
        std::vector<ObjectInfo> objects;
        ModWork::Colour first;  // the first outline's colour
        int zone;               // the one coloured zone, -1 none
        ModWork::Colour zoneColour;
    };
    // The distance counts from the car's edge: 5 units behind is x -7500. Objects beside the car
    // colour their outline but no zone. In the case with two objects the first is 6 units away and
    // stays yellow, while the nearer one at 2 units turns the zone red.
    const Case cases[] = {
        {"2 units ahead", {At(kFront + 2 * kU, 0)}, ModWork::kRed, 0, ModWork::kRed},
        {"3 units ahead", {At(kFront + 3 * kU, 0)}, ModWork::kRed, 0, ModWork::kRed},
        {"5 units behind", {At(kRear - 5 * kU, 0)}, ModWork::kYellow, 2, ModWork::kYellow},
        {"beside the car", {At(0, 1.5f * kU)}, ModWork::kRed, -1, ModWork::kRed},
        {"far aside", {At(0, 4 * kU)}, ModWork::kBlue, -1, ModWork::kRed},
        {"10 units ahead", {At(kFront + 10 * kU, 0)}, ModWork::kGreen, 0, ModWork::kGreen},
        {"zone 3 at 6 and 2 units", {At(kRear - 6 * kU, 2 * kU), At(kRear - 2 * kU, 2 * kU)}, ModWork::kYellow, 3,
         ModWork::kRed},
        {"zone 1", {At(kRear - 1 * kU, -2 * kU)}, ModWork::kRed, 1, ModWork::kRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same name each time, so every case replaces the list of the one before.
        work->SetAdasResult("front", 0, c.objects.data(), int(c.objects.size()));
        work->UpdateDisplay(kGround);
        for (int k = 0; k < 8; ++k) ExpectColour(camera.Colour(0) + k * 4, c.first, 0.6f);
        for (int z = 0; z < ModWork::kZones; ++z) {
            const float* zone = zoneColours + z * 16;
            // Zones without an object must be zero in all 16 floats, which also shows that the
            // colour of the previous case is gone.
            if (z != c.zone) {
                for (int i = 0; i < 16; ++i) EXPECT_EQ(0.0f, zone[i]) << "zone " << z;
                continue;
            }
            for (int v = 0; v < 4; ++v) {
                const bool carSide = z == 0 ? v < 2 : v >= 2;  // fades to the car
                ExpectColour(zone + v * 4, c.zoneColour, carSide ? 0.0f : 0.6f);
            }
        }
    }
    // outline of (left, top) .. (right, bottom) in clip coordinates
    work->SetAdasResult("front", 0, std::vector<ObjectInfo>{At(0, 0)}.data(), 1);
    work->UpdateDisplay(kGround);
    // Four line segments of two vertices each, so corners appear twice. Picture coordinates 0 to 1
    // become -1 to 1 with y turned over: left 0.25 gives -0.5, top 0.25 gives 0.5 and bottom 0.5
    // gives 0.
    const float want[8][2] = {{-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0}, {0.5f, 0}, {-0.5f, 0}, {-0.5f, 0}, {-0.5f, 0.5f}};
    for (int k = 0; k < 8; ++k) {
        EXPECT_FLOAT_EQ(want[k][0], camera.vertices[k * 3]);
        EXPECT_FLOAT_EQ(want[k][1], camera.vertices[k * 3 + 1]);
    }
    // an empty list keeps the entry and clears the camera's outlines
    work->SetAdasResult("front", 0, nullptr, 0);
    work->UpdateDisplay(kGround);
    for (int i = 0; i < 8 * 4; ++i) EXPECT_EQ(0.0f, camera.colours[i]);
}

TEST_F(AdasOverlay, HostileResultsStayInsideTheirArrays)
{
    std::vector<ObjectInfo> many(300, At(kFront + kU, 0));
    // beyond the six cameras: refused, nothing to update
    for (int bad : {-1, 6, 1000}) work->SetAdasResult("bad", bad, many.data(), 10);
    work->UpdateDisplay(kGround);
    // Still the fill value: the refused results caused no write, not even a clearing one.
    EXPECT_EQ(-7.0f, camera.colours[0]);
    // 300 records: 255 are kept
    work->SetAdasResult("front", 0, many.data(), 300);
    work->UpdateDisplay(kGround);
    // The last vertex of the 255th outline is drawn. The next outline has alpha 0 instead of -7,
    // so the unused part of the array is cleared.
    EXPECT_EQ(0.6f, camera.colours[(254 * 8 + 7) * 4 + 3]);
    EXPECT_EQ(0.0f, camera.colours[255 * 8 * 4 + 3]);
    // a camera without arrays is skipped; zones still follow its objects
    work->SetAdasResult("side", 1, many.data(), 3);
    work->UpdateDisplay(kGround);
    // Vertex 2 of zone 0 lies on the side away from the car, where the colour does not fade.
    EXPECT_FLOAT_EQ(0.6f, zoneColours[2 * 4 + 3]);
    EXPECT_TRUE(camera.GuardIntact());
    // arrays of two outlines: the third and later objects are not drawn
    Arrays small(16);
    // 16 vertices make two outlines. Five objects are handed over, and the last vertex of the
    // second outline, number 15, must still be coloured.
    work->SetVertexCapacity(16);
    work->SetCameraArrays(2, small.vertices.data(), small.colours.data(), small.capacity);
    work->SetAdasResult("rear", 2, many.data(), 5);
    work->UpdateDisplay(kGround);
    EXPECT_EQ(0.6f, small.colours[15 * 4 + 3]);
    EXPECT_TRUE(small.GuardIntact());
}

}  // namespace
