// Calibrates a generated car through the calibration interface
// and shows the result: per camera the pose error against the car's truth
// and the reprojection RMS, the pictures with detected and reprojected
// corners, and the ground seen from above through the fitted cameras; the
// plain camera pictures are kept as inputN.png beside them.
//   calib_demo OUT_DIR [LAYOUT]
// LAYOUT names a four-camera block layout (BlockFour, ValidBlock,
// ValidTurtle) or the six-camera zig-zag layout (RobsterPattern, whose
// cameras 0, 1, 3, 4 and 5 see it) to calibrate instead of the cloth of
// squares; the AVM's camera files are written for the cloth only.
// Exit status 0 when every camera is within the bounds, 1 when one is not,
// 2 when the car could not be calibrated at all.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <LuaSettingInterface.h>

#include "AdjustUtilities.h"
#include "CalibrationInterface.h"
#include "CarPoseError.h"
#include "CarScene.h"

namespace {

// The bounds of the car calibration tests.
constexpr double kMaxPositionError = 0.01;  // of the distance to the pattern
constexpr double kMaxAngleError = 0.3;      // degrees
constexpr int kCameras = 4;
constexpr int kMaxCameras = 6;
constexpr double kGroundMmPerPixel = 10.0;

const cv::Scalar kDetectedColour(0, 220, 0);       // green
const cv::Scalar kReprojectedColour(255, 0, 255);  // magenta

// The corner pixels the calibration stored for a camera: "MajorPattern",
// then "MinorPattern", as the ground corners of the cloth are ordered.
std::vector<cv::Point2f> DetectedCorners(LuaContext* ctx, int camera)
{
    std::vector<cv::Point2f> out;
    int depth = ctx->GetTableDepth();
    if (ctx->BeginTable("CalibInfos", 0) && ctx->BeginTable("Cameras", 0) &&
        ctx->BeginTable(nullptr, camera + 1)) {
        for (const char* key : {"MajorPattern", "MinorPattern"}) {
            if (!ctx->BeginTable(key, 0)) continue;
            int n = ctx->GetTableArraySize();
            for (int i = 1; i <= n; ++i) {
                if (!ctx->BeginTable(nullptr, i)) continue;
                out.emplace_back(float(ctx->GetNumber(nullptr, 1)), float(ctx->GetNumber(nullptr, 2)));
                ctx->EndTable();
            }
            ctx->EndTable();
        }
    }
    while (ctx->GetTableDepth() > depth) ctx->EndTable();
    return out;
}

struct FittedCamera {
    CameraInternal internal;
    CameraExternal external;
};

bool PixelOf(const FittedCamera& cam, const Vector3f& ground, cv::Point2f* pixel)
{
    bool valid = false;
    Vector2f p = AdjustUtilities::GetCameraPixel(&cam.internal, &cam.external, ground, &valid);
    *pixel = cv::Point2f(p.x, p.y);
    return valid && p.x >= 0 && p.y >= 0 && p.x < cam.internal.width && p.y < cam.internal.height;
}

// The picture with the detected corners as crosses and the cloth's true
// ground corners reprojected through the fitted camera as tilted crosses;
// the RMS distance between the two in pixels.
double DrawCorners(const fisheye_gen::Image& picture, const FittedCamera& cam,
                   const std::vector<cv::Point2f>& detected, const std::vector<fisheye_gen::Vec3>& ground,
                   const std::string& path, const std::string& caption)
{
    cv::Mat grey(picture.height, picture.width, CV_8UC1, const_cast<uint8_t*>(picture.pixels.data()));
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    double sum = 0.0;
    int pairs = 0;
    for (size_t i = 0; i < detected.size() && i < ground.size(); ++i) {
        cv::drawMarker(colour, detected[i], kDetectedColour, cv::MARKER_CROSS, 17, 1);
        cv::Point2f p;
        if (!PixelOf(cam, ToVec(ground[i]), &p)) continue;
        cv::drawMarker(colour, p, kReprojectedColour, cv::MARKER_TILTED_CROSS, 11, 1);
        cv::Point2f d = p - detected[i];
        sum += d.dot(d);
        ++pairs;
    }
    cv::putText(colour, caption, {12, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.7, {255, 255, 255}, 2);
    cv::putText(colour, "+ detected   x reprojected", {12, 56}, cv::FONT_HERSHEY_SIMPLEX, 0.6,
                {255, 255, 255}, 1);
    cv::imwrite(path, colour);
    return pairs ? std::sqrt(sum / pairs) : NAN;
}

// Which camera shows a ground point: the car's diagonals split the ground
// into front (0), one side (1), rear (2) and the other side (3).
int CameraFor(double x, double z, double halfLength, double halfWidth)
{
    double a = x / halfLength, b = z / halfWidth;
    if (std::fabs(a) >= std::fabs(b)) return a >= 0 ? 0 : 2;
    return b >= 0 ? 1 : 3;
}

// The ground from above, front at the top: each camera's picture remapped
// through its fitted model and pose onto its share of the ground.
// For six cameras: of the cameras that see a ground point, the one that
// looks most nearly towards it.
int FacingCamera(const std::vector<FittedCamera>& cams, const std::vector<int>& fitted, double x, double z)
{
    int best = -1;
    double bestCos = -2.0;
    for (int k : fitted) {
        const CameraExternal& ex = cams[size_t(k)].external;
        const double fx = ex.LookatPos.x - ex.CameraPos.x, fz = ex.LookatPos.z - ex.CameraPos.z;
        const double dx = x - ex.CameraPos.x, dz = z - ex.CameraPos.z;
        const double n = std::hypot(fx, fz) * std::hypot(dx, dz);
        cv::Point2f p;
        if (!(n > 0.0) || !PixelOf(cams[size_t(k)], Vector3f(float(x), 0.0f, float(z)), &p)) continue;
        const double c = (fx * dx + fz * dz) / n;
        if (c > bestCos) bestCos = c, best = k;
    }
    return best;
}

void DrawGround(const fisheye_gen::CarRig& rig, const std::vector<fisheye_gen::Image>& pictures,
                const std::vector<FittedCamera>& cams, const std::vector<int>& fitted, const std::string& path)
{
    const bool six = fitted.size() > size_t(kCameras);
    double x0 = 1e30, x1 = -1e30, z0 = 1e30, z1 = -1e30;
    for (const fisheye_gen::Patch& p : rig.cloth) {
        x0 = std::min({x0, p.x0, p.x1});
        x1 = std::max({x1, p.x0, p.x1});
        z0 = std::min({z0, p.z0, p.z1});
        z1 = std::max({z1, p.z0, p.z1});
    }
    const double margin = rig.spec.unit;
    x0 -= margin, x1 += margin, z0 -= margin, z1 += margin;
    const int rows = int((x1 - x0) / kGroundMmPerPixel), cols = int((z1 - z0) / kGroundMmPerPixel);
    const double halfLength = rig.spec.bumper * rig.spec.unit, halfWidth = rig.spec.sideZ * rig.spec.unit;

    cv::Mat ground(rows, cols, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Mat owner(rows, cols, CV_32SC1, cv::Scalar(-1));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            double x = x1 - (r + 0.5) * kGroundMmPerPixel, z = z0 + (c + 0.5) * kGroundMmPerPixel;
            owner.at<int>(r, c) = six ? FacingCamera(cams, fitted, x, z) : CameraFor(x, z, halfLength, halfWidth);
        }
    for (int k : fitted) {
        cv::Mat mapX(rows, cols, CV_32FC1, cv::Scalar(-1)), mapY(rows, cols, CV_32FC1, cv::Scalar(-1));
        cv::Mat mine(rows, cols, CV_8UC1, cv::Scalar(0));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                double x = x1 - (r + 0.5) * kGroundMmPerPixel, z = z0 + (c + 0.5) * kGroundMmPerPixel;
                if (owner.at<int>(r, c) != k) continue;
                cv::Point2f p;
                if (!PixelOf(cams[size_t(k)], Vector3f(float(x), 0.0f, float(z)), &p)) continue;
                mapX.at<float>(r, c) = p.x;
                mapY.at<float>(r, c) = p.y;
                mine.at<uint8_t>(r, c) = 255;
            }
        const fisheye_gen::Image& pic = pictures[size_t(k)];
        cv::Mat grey(pic.height, pic.width, CV_8UC1, const_cast<uint8_t*>(pic.pixels.data()));
        cv::Mat seen, colour;
        cv::remap(grey, seen, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::cvtColor(seen, colour, cv::COLOR_GRAY2BGR);
        colour.copyTo(ground, mine);
    }
    // the car itself, which no camera sees
    if (six) {
        cv::imwrite(path, ground);
        return;
    }
    cv::Point carTopLeft(int((-halfWidth - z0) / kGroundMmPerPixel), int((x1 - halfLength) / kGroundMmPerPixel));
    cv::Point carBottomRight(int((halfWidth - z0) / kGroundMmPerPixel), int((x1 + halfLength) / kGroundMmPerPixel));
    cv::rectangle(ground, carTopLeft, carBottomRight, cv::Scalar(60, 60, 60), cv::FILLED);
    cv::putText(ground, "front", carTopLeft + cv::Point(8, 24), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                {255, 255, 255}, 1);
    cv::imwrite(path, ground);
}

// What the AVM host needs to draw the car: per AVM camera (0 front, 1 rear,
// 2 left, 3 right) the raw picture and ground points with the pixels the
// fitted camera sees them at, in the AVM's frame (x right, y forward, z up,
// centimetres); and the car's unseen area, length and width in centimetres.
void WriteAvmCameras(const fisheye_gen::CarRig& rig, const std::vector<fisheye_gen::Image>& pictures,
                     const std::vector<FittedCamera>& cams, const std::string& dir)
{
    // calibration camera of each AVM camera: forward, backward, -z side, +z side
    const int fromAvm[kCameras] = {0, 2, 3, 1};
    const double halfLength = rig.spec.bumper * rig.spec.unit, halfWidth = rig.spec.sideZ * rig.spec.unit;
    for (int a = 0; a < kCameras; ++a) {
        const int k = fromAvm[a];
        const fisheye_gen::Image& pic = pictures[size_t(k)];
        cv::Mat grey(pic.height, pic.width, CV_8UC1, const_cast<uint8_t*>(pic.pixels.data()));
        cv::imwrite(dir + "/avm_camera" + std::to_string(a) + ".png", grey);
        std::ofstream out(dir + "/avm_points" + std::to_string(a) + ".txt");
        for (double x = -3 * halfLength; x <= 3 * halfLength; x += 100.0)
            for (double z = -4 * halfWidth; z <= 4 * halfWidth; z += 100.0) {
                if (CameraFor(x, z, halfLength, halfWidth) != k) continue;
                if (std::fabs(x) < halfLength && std::fabs(z) < halfWidth) continue;
                for (double y : {0.0, 400.0}) {
                    cv::Point2f px;
                    if (!PixelOf(cams[size_t(k)], Vector3f(float(x), float(y), float(z)), &px)) continue;
                    if (px.x < 0 || px.y < 0 || px.x > pic.width - 1 || px.y > pic.height - 1) continue;
                    out << z / 10 << ' ' << x / 10 << ' ' << y / 10 << ' ' << px.x << ' ' << px.y << '\n';
                }
            }
    }
    std::ofstream area(dir + "/avm_area.txt");
    area << int(std::lround(2 * halfLength / 10)) << ' ' << int(std::lround(2 * halfWidth / 10)) << '\n';
}

// The block cars of the pattern tests, mounted a little off their design.
struct BlockCar {
    const char* name;
    fisheye_gen::Layout layout;
};

const BlockCar kBlockCars[] = {
    {"BlockFour", fisheye_gen::Layout::BlockFour},
    {"ValidBlock", fisheye_gen::Layout::ValidBlock},
    {"ValidTurtle", fisheye_gen::Layout::ValidTurtle},
};

fisheye_gen::CarSpec BlockSpec(fisheye_gen::Layout layout)
{
    fisheye_gen::CarSpec spec;
    spec.layout = layout;
    spec.blocks.size = 800;
    spec.blocks.length = 3200;
    spec.blocks.width = 1800;
    spec.bumper = 2.8;
    spec.k[0] = -0.05;
    spec.k[1] = spec.k[2] = spec.k[3] = 0.0;
    if (layout == fisheye_gen::Layout::ValidTurtle) {
        // turtle blocks within some 60 degrees of each camera's axis
        spec.blocks.size = 500;
        spec.cameraHeight = 1000;
        spec.bumper = 2.6;
        spec.sideX = 0.0;
        spec.sideReach = 0.2;
    }
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    spec.seed = 21;
    return spec;
}

bool WriteText(const std::string& path, const std::string& body)
{
    std::ofstream f(path);
    f << body;
    return bool(f);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: calib_demo OUT_DIR [BlockFour|ValidBlock|ValidTurtle|RobsterPattern]\n");
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);

    // A car mounted a little off its design, pictures mildly blurred and noisy.
    fisheye_gen::CarSpec spec;
    spec.angleError = 0.3;
    spec.positionError = 5.0;
    spec.seed = 2;
    const BlockCar* block = nullptr;
    const bool robster = argc == 3 && std::string(argv[2]) == "RobsterPattern";
    if (robster) {
        // the zig-zag car of the pattern tests that meets their bounds
        spec.layout = fisheye_gen::Layout::Robster;
        spec.cameraHeight = 650;
        spec.seed = 3;
    } else if (argc == 3) {
        for (const BlockCar& b : kBlockCars)
            if (std::string(argv[2]) == b.name) block = &b;
        if (block == nullptr) {
            std::fprintf(stderr, "calib_demo: no block layout %s\n", argv[2]);
            return 2;
        }
        spec = BlockSpec(block->layout);
    }
    fisheye_gen::CarRig rig = fisheye_gen::BuildCar(spec);
    fisheye_gen::Effects fx;
    fx.blurSigma = 0.6;
    fx.noiseSigma = 2.0;
    fx.seed = 7;
    if (robster) {
        fx.blurSigma = 0.5;
        fx.noiseSigma = 0.0;
    }
    const int cameras = int(rig.cameras.size());
    // the cameras the pattern fits
    std::vector<int> fitted;
    for (int k = 0; k < cameras; ++k)
        if (!robster || k != 2) fitted.push_back(k);

    const std::string lenses = dir + "/lenses.lua", sensors = dir + "/sensors.lua";
    if (!WriteText(lenses, fisheye_gen::LensTableLua(rig)) || !WriteText(sensors, fisheye_gen::SensorTableLua(rig)) ||
        !WriteText(dir + "/truth.txt", fisheye_gen::TruthText(rig))) {
        std::fprintf(stderr, "calib_demo: cannot write into %s\n", dir.c_str());
        return 2;
    }
    if (AdjustUtilities::Initialize(lenses.c_str(), sensors.c_str()) != ADJUST_OK) {
        std::fprintf(stderr, "calib_demo: lens or sensor table refused\n");
        return 2;
    }
    LuaSettingInterface tree;
    if (!tree.LoadString(fisheye_gen::SettingsTreeLua(rig).c_str())) {
        std::fprintf(stderr, "calib_demo: settings tree refused\n");
        return 2;
    }
    std::vector<fisheye_gen::Image> pictures;
    const unsigned char* views[kMaxCameras] = {};
    for (int k = 0; k < cameras; ++k) {
        fisheye_gen::Effects e = fx;
        e.seed = fx.seed + uint32_t(k);
        pictures.push_back(fisheye_gen::Render(fisheye_gen::CameraScene(rig, k), e));
    }
    for (int k = 0; k < cameras; ++k) {
        views[k] = pictures[size_t(k)].pixels.data();
        // the pictures as the cameras took them, for the surround view
        const fisheye_gen::Image& pic = pictures[size_t(k)];
        cv::imwrite(dir + "/input" + std::to_string(k) + ".png",
                    cv::Mat(pic.height, pic.width, CV_8UC1, const_cast<uint8_t*>(pic.pixels.data())));
    }

    LuaContext* ctx = tree.GetImplement();
    int status = CalibrationInterface::AutoCalibrateCameras(views, spec.width, ctx, robster ? 0x3F : 0xF);
    if (robster)
        std::printf("car: zig-zag layout, %g mm squares, six cameras %g mm high, mounted up to %g deg and %g mm "
                    "off; blur %g px, noise %g grey levels\n",
                    spec.robster.block, spec.cameraHeight, spec.angleError, spec.positionError, fx.blurSigma,
                    fx.noiseSigma);
    else if (block != nullptr)
        std::printf("car: %s layout, %g mm blocks, cameras %g mm high, mounted up to %g deg and %g mm off; "
                    "blur %g px, noise %g grey levels\n",
                    block->name, spec.blocks.size, spec.cameraHeight, spec.angleError, spec.positionError,
                    fx.blurSigma, fx.noiseSigma);
    else
        std::printf("car: %g mm squares, cameras %g mm high, mounted up to %g deg and %g mm off; "
                    "blur %g px, noise %g grey levels\n",
                    spec.unit, spec.cameraHeight, spec.angleError, spec.positionError, fx.blurSigma, fx.noiseSigma);
    if (status != 0) {
        std::printf("AutoCalibrateCameras: %d\n", status);
        return 2;
    }
    tree.SaveFile((dir + "/calibrated.lua").c_str());

    bool within = true;
    std::vector<FittedCamera> cams;
    for (int k = 0; k < cameras; ++k)
        cams.push_back({AdjustUtilities::GetCameraInternal(k, ctx, false), AdjustUtilities::GetCameraExternal(k, ctx)});
    for (int k : fitted) {
        const FittedCamera& cam = cams[size_t(k)];
        PoseError e = CarPoseError(rig, k, cam.external);
        char caption[128];
        std::snprintf(caption, sizeof caption, "camera %d: position %.3f %%, angle %.3f deg", k,
                      100.0 * e.position, e.angle);
        double rms = DrawCorners(pictures[size_t(k)], cam, DetectedCorners(ctx, k), fisheye_gen::ClothCorners(rig, k),
                                 dir + "/camera" + std::to_string(k) + ".png", caption);
        bool ok = e.position < kMaxPositionError && e.angle < kMaxAngleError && std::isfinite(rms);
        within = within && ok;
        std::printf("camera %d: position error %.3f %% (bound %.0f %%), angle error %.3f deg (bound %.1f deg), "
                    "reprojection RMS %.3f px%s\n",
                    k, 100.0 * e.position, 100.0 * kMaxPositionError, e.angle, kMaxAngleError, rms,
                    ok ? "" : "  OUT OF BOUNDS");
    }
    DrawGround(rig, pictures, cams, fitted, dir + "/ground.png");
    if (block == nullptr && !robster) WriteAvmCameras(rig, pictures, cams, dir);
    std::printf("pictures: %s/camera%d.png .. camera%d.png, %s/ground.png\n", dir.c_str(), fitted.front(),
                fitted.back(), dir.c_str());
    return within ? 0 : 1;
}
