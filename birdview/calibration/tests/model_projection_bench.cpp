// World point -> camera pixel throughput of the camera model, next to
// OpenCV's fisheye projectPoints on the same points and lens.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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

using Clock = std::chrono::steady_clock;

// Elapsed time as a double in seconds, from a to b. The benchmark builds one camera from the
// fixture tables, samples points in front of it, states the same camera in OpenCV's terms, and
// then times both projections in turn on identical points, printing the rate of each and their
// ratio.
double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main()
{
    const std::string fixtures = MODEL_FIXTURES;
    // The camera below takes its focal length, distortion and sensor pitch from these tables, so
    // there is nothing to measure without them.
    if (AdjustUtilities::Initialize((fixtures + "/lenses.lua").c_str(),
                                    (fixtures + "/sensors.lua").c_str()) != ADJUST_OK) {
        std::printf("model_projection_bench: fixture tables missing\n");
        return 1;
    }

    CameraInternal cam{};
    cam.width = 1280;
    cam.height = 720;
    cam.centerX = 641.3f;
    cam.centerY = 359.2f;
    CopyCameraName(cam.sensor, CAMERA_NAME_SIZE, "HD720");
    CopyCameraName(cam.lens, CAMERA_NAME_SIZE, "WideLens");
    cam.focal = CameraLens::GetLensFocal("WideLens");
    CameraLens::GetLensDistFactor("WideLens", cam.distorParam);
    // Needs the focal length and distortion read just above, and the max height in turn needs this
    // angle.
    cam.maxAngle = CameraLens::GetMaxAngle(cam.focal, cam.distorParam);
    cam.maxHeight = GetRealHeight(cam.maxAngle, cam.focal, cam.distorParam);

    const Vector3f pos(2300, 800, 0);
    const Vector3f forward = (Vector3f(3300, 300, 40) - pos).Normalized();
    const Vector3f up(0, 1, 0);
    const Vector3f right = (forward ^ up).Normalized();
    const Vector3f camUp = (right ^ forward).Normalized();

    constexpr int kPoints = 200000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Vector3f> points;
    std::vector<cv::Point3d> cvPoints;
    points.reserve(kPoints);
    cvPoints.reserve(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        // Directions reach from 0.02 to 1.42 rad off the axis, which stays short of pi/2, at
        // distances of 300 to 4300.
        float t = 0.02f + 1.4f * unit(rng);
        float a = 6.2831853f * unit(rng);
        float d = 300.0f + 4000.0f * unit(rng);
        Vector3f p = pos + (forward * std::cos(t) + (camUp * std::cos(a) + right * std::sin(a)) * std::sin(t)) * d;
        points.push_back(p);
        cvPoints.emplace_back(p.x, p.y, p.z);
    }

    // OpenCV's camera has y pointing down, hence the second row of the rotation is down and not
    // camUp.
    Vector3f down = (forward ^ right).Normalized();
    cv::Matx33d rot(right.x, right.y, right.z, down.x, down.y, down.z, forward.x, forward.y, forward.z);
    cv::Vec3d rvec;
    cv::Rodrigues(rot, rvec);
    cv::Vec3d tvec = -(rot * cv::Vec3d(pos.x, pos.y, pos.z));
    const SensorParam* s = CameraSensor::CheckSensor(cam.sensor);
    // The pitch alone converts the focal length to pixels, which holds only while the frame has as
    // many pixels as the sensor has cells; another frame size would need the factors width / cols
    // and height / rows.
    cv::Matx33d k(cam.focal / s->pitchX, 0, cam.centerX, 0, cam.focal / s->pitchY, cam.centerY, 0, 0, 1);
    cv::Vec4d dist(cam.distorParam[0] / cam.focal, cam.distorParam[1] / cam.focal,
                   cam.distorParam[2] / cam.focal, cam.distorParam[3] / cam.focal);

    // Sized before the clock starts, so that no allocation for it falls into the timed loop.
    std::vector<Vector2f> ours(kPoints);
    std::vector<cv::Point2d> theirs;
    double bestOurs = 1e9;
    double bestTheirs = 1e9;
    double checksum = 0.0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        // The camera model is called once per point, with the view axes worked out beforehand,
        // while OpenCV gets the whole list in one call.
        for (int i = 0; i < kPoints; ++i)
            ours[i] = AdjustUtilities::GetCameraPixel(&cam, pos, forward, up, right, points[i], nullptr);
        auto t1 = Clock::now();
        cv::fisheye::projectPoints(cvPoints, theirs, rvec, tvec, k, dist);
        auto t2 = Clock::now();
        // The shortest of the five rounds counts, since interruptions and cold caches can only
        // lengthen a round.
        bestOurs = std::min(bestOurs, Seconds(t0, t1));
        bestTheirs = std::min(bestTheirs, Seconds(t1, t2));
        // Reads one result of each side per round. A NaN or infinity among them stays in the sum
        // and is reported at the end, without changing the exit code.
        checksum += ours[round].x + theirs[round].x;
    }
    const double oursRate = kPoints / bestOurs;
    const double theirsRate = kPoints / bestTheirs;
    std::printf("camera model world_to_pixel: %.0f points/s\n", oursRate);
    std::printf("opencv fisheye projectPoints: %.0f points/s\n", theirsRate);
    std::printf("ratio camera model / opencv: %.3f\n", oursRate / theirsRate);
    if (!std::isfinite(checksum)) std::printf("non-finite result\n");
    return 0;
}
