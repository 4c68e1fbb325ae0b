// Camera-model utilities: every pixel -> world (or ray, projection, mapped
// view) -> pixel conversion closes on calibrated cameras of the fixture
// tree, and the orientation conventions hold.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "FisheyeCamera.h"
#include "model_fixture_test.h"

namespace {

using ModelUtilities = CalibTreeTest;

// Camera position with its viewing axes, in the form the explicit-frame overloads of
// AdjustUtilities take. The conversions that work from a frame derive it afresh from the camera
// record on each call, so no state passes from one pixel or camera to the next.
struct Frame {
    Vector3f pos, forward, up, right;
};

// Forward is the unit vector from the camera to its look-at point, and right is the cross product
// forward x up, also brought to unit length. The up vector is handed on exactly as recorded. The
// look-at point must differ from the position, and up must not be parallel to forward, or there is
// no axis to normalize.
Frame FrameOf(const CameraExternal& ex)
{
    Vector3f f = (ex.LookatPos - ex.CameraPos).Normalized();
    return {ex.CameraPos, f, ex.CameraUp, (f ^ ex.CameraUp).Normalized()};
}

// A pixel -> X -> pixel conversion; false when the pixel has no counterpart
// (its ray misses the plane, it leaves the mapped view, ...).
using RoundTrip = std::function<bool(const CameraInternal&, const CameraExternal&, Vector2f, Vector2f&)>;

// Tells whether the ray through px hits the horizontal plane at the given height in front of the
// camera. With a camera at y = 600, plane 0 and dir.y = -0.5, the ray parameter is (0 - 600) /
// -0.5 = 1200, so it does; with dir.y = +0.5 it is -1200, and the plane lies behind the ray.
bool RayMeetsPlane(const CameraInternal& in, const CameraExternal& ex, Vector2f px, float height)
{
    Frame fr = FrameOf(ex);
    // A point at radius 1 around the camera, less the camera position, leaves the bare ray
    // direction.
    Vector3f dir = AdjustUtilities::GetPosition(&in, fr.pos, fr.forward, fr.right, 1.0f, px) - fr.pos;
    // Near-horizontal rays are refused before the division: they meet the plane very far away or
    // not at all, where a tiny angular error becomes a huge shift on the ground.
    return std::fabs(dir.y) > 0.05f && (height - fr.pos.y) / dir.y > 0.0f;
}

// Tilted by atan(0.3), about 16.7 degrees, from the (1, 0, 0) axis that
// views_about_the_optical_axis_keep_pixels_in_place uses, so this view really moves pixels.
const Vector3f kTurnedAxis = Vector3f(1.0f, 0.3f, 0.0f).Normalized();
// Has to stay perpendicular to kTurnedAxis; here the dot product is 0 because the axis has no z
// part.
const Vector3f kTurnedSide(0.0f, 0.0f, 1.0f);

// One row per conversion pair. A row must return false whenever it leaves no usable value in back,
// because the test compares back as soon as it gets true. A new pair of functions is covered by
// adding a row here.
const struct {
    const char* name;
    RoundTrip trip;
} kRoundTrips[] = {
    {"ground point from the records",
     [](const CameraInternal& in, const CameraExternal& ex, Vector2f px, Vector2f& back) {
         // Has to come before GetPosition: only a ray that reaches the ground gives a point that
         // can project back to px.
         if (!RayMeetsPlane(in, ex, px, 0.0f)) return false;
         Vector3f p = AdjustUtilities::GetPosition(&in, &ex, px, 0.0f);
         back = AdjustUtilities::GetCameraPixel(&in, &ex, p, nullptr);
         return true;
     }},
    {"raised plane from the explicit frame",
     [](const CameraInternal& in, const CameraExternal& ex, Vector2f px, Vector2f& back) {
         // The height must equal the 250 passed to GetPosition below, otherwise the check speaks
         // for a different plane.
         if (!RayMeetsPlane(in, ex, px, 250.0f)) return false;
         Frame fr = FrameOf(ex);
         Vector3f p = AdjustUtilities::GetPosition(&in, fr.pos, fr.forward, fr.right, px, 250.0f);
         back = AdjustUtilities::GetCameraPixel(&in, fr.pos, fr.forward, fr.up, fr.right, p, nullptr);
         return true;
     }},
    {"sphere around the camera",
     [](const CameraInternal& in, const CameraExternal& ex, Vector2f px, Vector2f& back) {
         Frame fr = FrameOf(ex);
         // No plane check is needed, since a ray from the centre of a sphere meets it at every
         // angle. That lets this row cover pixels that look above the horizon too.
         Vector3f p = AdjustUtilities::GetPosition(&in, fr.pos, fr.forward, fr.right, 1800.0f, px);
         back = AdjustUtilities::GetCameraPixel(&in, fr.pos, fr.forward, fr.up, fr.right, p, nullptr);
         return true;
     }},
    {"polar angles to the ground",
     [](const CameraInternal& in, const CameraExternal& ex, Vector2f px, Vector2f& back) {
         if (!RayMeetsPlane(in, ex, px, 0.0f)) return false;
         float angle;
         float azimuth;
         AdjustUtilities::GetCameraPixelAngle(&in, px, angle, azimuth);
         // This overload gets the camera's pose but not its lens, so the lens enters only through
         // the two angles computed just before.
         Vector3f p = AdjustUtilities::GetPosition(&ex, angle, azimuth, 0.0f);
         back = AdjustUtilities::GetCameraPixel(&in, &ex, p, nullptr);
         return true;
     }},
    {"projection coordinates",
     [](const CameraInternal& in, const CameraExternal&, Vector2f px, Vector2f& back) {
         float angle;
         float azimuth;
         AdjustUtilities::GetCameraPixelAngle(&in, px, angle, azimuth);
         // 1.45 radians is about 83 degrees.
         if (angle > 1.45f) return false;  // no pinhole projection near or past 90 degrees
         back = AdjustUtilities::GetCameraPixel(&in, AdjustUtilities::GetProject(&in, px), nullptr);
         return true;
     }},
    {"projection coordinates to the ground",
     [](const CameraInternal& in, const CameraExternal& ex, Vector2f px, Vector2f& back) {
         float angle;
         float azimuth;
         AdjustUtilities::GetCameraPixelAngle(&in, px, angle, azimuth);
         // Both limits apply: the pixel needs a projection coordinate, and its ray must reach the
         // ground.
         if (angle > 1.45f || !RayMeetsPlane(in, ex, px, 0.0f)) return false;
         Vector2f proj = AdjustUtilities::GetProject(&in, px);
         Vector3f p = AdjustUtilities::GetPosition(&ex, &in, proj, 0.0f);
         // Uses the GetProject overload that starts from a world point, so the way back shares no
         // projection step with the pixel overload used above.
         back = AdjustUtilities::GetCameraPixel(&in, AdjustUtilities::GetProject(&in, &ex, p), nullptr);
         return true;
     }},
    {"turned view",
     [](const CameraInternal& in, const CameraExternal&, Vector2f px, Vector2f& back) {
         bool valid = false;
         Vector2f mapped = AdjustUtilities::GetMappedPixel(&in, px, kTurnedAxis, kTurnedSide, &valid);
         if (!valid) return false;
         // Overwrites valid, so a pixel that the way back rejects is skipped as well and not
         // counted as an error.
         back = AdjustUtilities::GetUnmappedPixel(&in, mapped, kTurnedAxis, kTurnedSide, &valid);
         return valid;
     }},
    {"longed view",
     [](const CameraInternal& in, const CameraExternal&, Vector2f px, Vector2f& back) {
         bool valid = false;
         Vector2f longed = AdjustUtilities::GetLongedPixel(&in, px, &valid);
         // The flag is not consulted in this row: every pixel the test hands in goes on to the
         // distance check.
         back = AdjustUtilities::GetUnlongedPixel(&in, longed, &valid);
         return true;
     }},
};

// Runs each row of kRoundTrips over a pixel grid for three cameras. A row may skip pixels, so the
// test also counts those that came back and demands a minimum per row and camera.
TEST_F(ModelUtilities, pixel_round_trips_close_within_a_hundredth_of_a_pixel)
{
    for (int camera : {0, 1, 4}) {
        CameraInternal in = AdjustUtilities::GetCameraInternal(camera, mTree.GetImplement(), false);
        CameraExternal ex = AdjustUtilities::GetCameraExternal(camera, mTree.GetImplement());
        // The angle filter below scales with maxAngle; at zero it would throw out practically the
        // whole grid.
        ASSERT_GT(in.maxAngle, 0.0f);
        for (const auto& trip : kRoundTrips) {
            SCOPED_TRACE(std::string(trip.name) + ", camera " + std::to_string(camera));
            int closed = 0;
            // Starting at 2 with a step of 6.5, the grid visits 2, 8.5, 15, 21.5 and so on, so
            // whole and half pixel positions alternate. The bounds keep it two pixels off the
            // borders.
            for (float y = 2.0f; y < in.height - 2; y += 6.5f) {
                for (float x = 2.0f; x < in.width - 2; x += 6.5f) {
                    Vector2f px(x, y);
                    float angle;
                    float azimuth;
                    AdjustUtilities::GetCameraPixelAngle(&in, px, angle, azimuth);
                    // The factor 0.97 leaves a small margin inside the lens limit, away from the
                    // rim where results get clamped.
                    if (angle > 0.97f * in.maxAngle) continue;  // outside the image circle
                    Vector2f back;
                    if (!trip.trip(in, ex, px, back)) continue;
                    // Being an ASSERT, this ends the whole test at the first pixel that fails, and
                    // the message gives that pixel and where it landed.
                    ASSERT_LT((back - px).Length(), 0.01f) << x << "," << y << " -> " << back.x << "," << back.y;
                    ++closed;
                }
            }
            // Without this count, a row that returned false for every pixel would pass without
            // having compared anything.
            EXPECT_GT(closed, 200);
        }
    }
}

// Uses a hand-made frame in place of a recorded pose, so the expected side of the picture can be
// read straight from the coordinates. Only the lens comes from the fixture tree.
TEST_F(ModelUtilities, azimuth_follows_up_and_right_of_the_camera)
{
    CameraInternal in = AdjustUtilities::GetCameraInternal(1, mTree.GetImplement(), false);
    // Mirroring would swap left and right and with them the expected signs of dx.
    in.mirror = 0;
    const Vector3f pos(0, 0, 0);
    const Vector3f forward(0, 0, 1);
    const Vector3f up(0, 1, 0);
    const Vector3f right(-1, 0, 0);  // forward x up
    // Right is -x here, so the point (-30, 0, 100) lies 30 to the right and must land right of the
    // centre, dx = 1. Image y grows downward, so (0, 30, 100), which is above the axis, gives dy =
    // -1. The point 0.0001 off the axis covers the spot where the azimuth is barely defined; it
    // must still land on the centre.
    struct Case {
        Vector3f point;
        float dx, dy;  // sign of the pixel offset from the centre
    } cases[] = {
        {{0, 0, 100}, 0, 0},   {{0, 0.0001f, 100}, 0, 0}, {{0, 30, 100}, 0, -1},
        {{-30, 0, 100}, 1, 0}, {{30, 0, 100}, -1, 0},      {{0, -30, 100}, 0, 1},
    };
    for (const Case& c : cases) {
        bool valid = false;
        Vector2f px = AdjustUtilities::GetCameraPixel(&in, pos, forward, up, right, c.point, &valid);
        EXPECT_TRUE(valid);
        Vector2f off = px - Vector2f(in.centerX, in.centerY);
        for (auto [value, sign] : {std::pair{off.x, c.dx}, std::pair{off.y, c.dy}}) {
            // A zero sign means on the centre line to a thousandth of a pixel; the other cases
            // must be more than a full pixel off, to the stated side.
            if (sign == 0) EXPECT_NEAR(value, 0.0f, 1e-3f);
            else EXPECT_GT(value * sign, 1.0f);
        }
    }
    in.mirror = 1;  // the axis point lands on the mirrored centre
    Vector2f axis = AdjustUtilities::GetCameraPixel(&in, pos, forward, up, right, {0, 0, 100}, nullptr);
    // Mirroring maps column x to width - 1 - x, so the centre column moves to width - 1 - centerX.
    EXPECT_NEAR(axis.x, in.width - 1 - in.centerX, 1e-3f);
}

TEST_F(ModelUtilities, points_outside_the_field_or_picture_come_back_clamped_and_invalid)
{
    CameraInternal in = AdjustUtilities::GetCameraInternal(0, mTree.GetImplement(), false);
    in.mirror = 0;
    // a lens four times longer: the image circle overfills the picture's width
    in.focal *= 4.0f;
    // The coefficients and maxHeight take the same factor as the focal length, so that the
    // parameters still describe one lens; the rim check below is computed from maxHeight.
    for (float& k : in.distorParam) k *= 4.0f;
    in.maxHeight *= 4.0f;
    const Vector3f pos(0, 0, 0);
    const Vector3f forward(0, 0, 1);
    const Vector3f up(0, 1, 0);
    const Vector3f right(-1, 0, 0);

    // straight behind: beyond the max angle, on the edge of the image circle
    bool valid = true;
    // The -1 in y puts the point about 179.4 degrees off the axis and gives it a definite
    // direction, downward. A point exactly behind the camera would have none.
    Vector2f behind = AdjustUtilities::GetCameraPixel(&in, pos, forward, up, right, {0, -1, -100}, &valid);
    EXPECT_FALSE(valid);
    float rim = (behind - Vector2f(in.centerX, in.centerY)).Length();
    // An upper bound and not an equality, because the clamp to the picture may pull the point
    // further in than the rim.
    EXPECT_LE(rim, in.maxHeight / 6.0f + 0.01f);
    EXPECT_TRUE(behind.x >= 0 && behind.x <= in.width - 1 && behind.y >= 0 && behind.y <= in.height - 1);

    // within the field but beyond the picture's right border (the circle is wider than it)
    valid = true;
    // 100 to the right and 40 ahead is atan(100 / 40), about 68 degrees off the axis.
    Vector2f side = AdjustUtilities::GetCameraPixel(&in, pos, forward, up, right, {-100, 0, 40}, &valid);
    EXPECT_FALSE(valid);
    EXPECT_FLOAT_EQ(side.x, in.width - 1.0f);
}

// With both angles zero the ray runs along the viewing direction (1, 0, 0), level at y = 500, and
// never meets the plane y = 0. The expected result is then one unit along the ray in x and z: 10 +
// 1 = 11 and 20 + 0 = 20, with y at 0 rather than at the camera's height.
TEST_F(ModelUtilities, horizontal_ray_returns_its_direction)
{
    CameraExternal ex{{10, 500, 20}, {110, 500, 20}, {0, 1, 0}};
    Vector3f p = AdjustUtilities::GetPosition(&ex, 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR(p.x, 11.0f, 1e-5f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_NEAR(p.z, 20.0f, 1e-5f);
}

TEST_F(ModelUtilities, views_about_the_optical_axis_keep_pixels_in_place)
{
    CameraInternal in = AdjustUtilities::GetCameraInternal(0, mTree.GetImplement(), false);
    const Vector3f axis(1, 0, 0);
    const Vector3f side(0, 0, 1);
    // inside the image circle (radius about 95 px)
    for (Vector2f px : {Vector2f(321.5f, 179.25f), Vector2f(300, 150), Vector2f(380, 200), Vector2f(321, 100)}) {
        bool valid = false;
        Vector2f mapped = AdjustUtilities::GetMappedPixel(&in, px, axis, side, &valid);
        EXPECT_LT((mapped - px).Length(), 0.01f);
        // Takes px again and not mapped, so each direction is tested alone and two opposite errors
        // cannot cancel out.
        Vector2f unmapped = AdjustUtilities::GetUnmappedPixel(&in, px, axis, side, &valid);
        EXPECT_LT((unmapped - px).Length(), 0.01f);
    }
    // the longed view keeps the centre row and stretches the others outward
    bool valid = false;
    Vector2f onRow = AdjustUtilities::GetLongedPixel(&in, {280, in.centerY}, &valid);
    EXPECT_FLOAT_EQ(onRow.x, 280.0f);
    // Eighty rows below the centre, x must move left from 280 by more than 10 pixels while the row
    // stays the same.
    Vector2f offRow = AdjustUtilities::GetLongedPixel(&in, {280, in.centerY + 80}, &valid);
    EXPECT_LT(offRow.x, 280.0f - 10.0f);
    EXPECT_FLOAT_EQ(offRow.y, in.centerY + 80);
}

}  // namespace
