#pragma once
// Shared by the car calibration tests and benchmark: a generated car, its
// pictures, lens and sensor tables and settings tree, and the pose errors of
// a calibration against the car's truth.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <LuaSettingInterface.h>

#include "AdjustUtilities.h"
#include "CalibrationInterface.h"
#include "CarPoseError.h"
#include "CarScene.h"

struct CarCase {
    const char* name;
    double unit;
    double height;
    double angleError;
    double positionError;
    uint32_t seed;
};

// Car sizes, camera heights and small mounting errors the cloth is laid for.
inline const CarCase kCarCases[] = {
    {"500 mm squares, 600 mm cameras", 500, 600, 0.0, 0.0, 1},
    {"500 mm squares, mounted off", 500, 600, 0.3, 5.0, 2},
    {"450 mm squares, 550 mm cameras", 450, 550, 0.5, 10.0, 3},
    {"550 mm squares, 650 mm cameras", 550, 650, 0.3, 5.0, 4},
    {"500 mm squares, 620 mm cameras", 500, 620, 0.2, 5.0, 8},
};

struct Car {
    fisheye_gen::CarRig rig;
    std::vector<fisheye_gen::Image> pictures;
    const unsigned char* views[32] = {};
    LuaSettingInterface tree;

    LuaContext* Ctx() { return tree.GetImplement(); }
};

inline std::string CarTemp(const std::string& name)
{
    return testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
}

// Builds and renders the car, loads its tables into the library and its tree.
inline void MakeCarFrom(Car& car, const fisheye_gen::CarSpec& spec, const fisheye_gen::Effects& fx = {})
{
    car.rig = fisheye_gen::BuildCar(spec);
    std::string lenses = CarTemp("car_lenses.lua"), sensors = CarTemp("car_sensors.lua");
    std::ofstream(lenses) << fisheye_gen::LensTableLua(car.rig);
    std::ofstream(sensors) << fisheye_gen::SensorTableLua(car.rig);
    ASSERT_EQ(AdjustUtilities::Initialize(lenses.c_str(), sensors.c_str()), ADJUST_OK);
    ASSERT_TRUE(car.tree.LoadString(fisheye_gen::SettingsTreeLua(car.rig).c_str()));
    car.pictures.clear();
    for (size_t k = 0; k < car.rig.cameras.size(); ++k) {
        fisheye_gen::Effects e = fx;
        e.seed = fx.seed + static_cast<uint32_t>(k);
        car.pictures.push_back(fisheye_gen::Render(fisheye_gen::CameraScene(car.rig, static_cast<int>(k)), e));
    }
    for (size_t k = 0; k < car.pictures.size(); ++k) car.views[k] = car.pictures[k].pixels.data();
}

inline void MakeCar(Car& car, const CarCase& c, const fisheye_gen::Effects& fx = {}, int cameras = 4,
                    fisheye_gen::Layout layout = fisheye_gen::Layout::Cloth)
{
    fisheye_gen::CarSpec spec;
    spec.layout = layout;
    spec.cameras = cameras;
    spec.unit = c.unit;
    spec.cameraHeight = c.height;
    spec.angleError = c.angleError;
    spec.positionError = c.positionError;
    spec.seed = c.seed;
    MakeCarFrom(car, spec, fx);
}

inline PoseError CameraError(const Car& car, int camera, const CameraExternal& ex)
{
    return CarPoseError(car.rig, camera, ex);
}

// The true pixel of a ground point in a camera of the car; with a generator,
// off by up to half a pixel along each axis, as an operator picks it.
inline Vector2f TruePixel(const Car& car, int camera, const Vector3f& ground, std::mt19937* jitter = nullptr)
{
    double x = 0.0, y = 0.0;
    fisheye_gen::Project(car.rig.cameras[static_cast<size_t>(camera)], {ground.x, ground.y, ground.z}, &x, &y);
    Vector2f p(static_cast<float>(x), static_cast<float>(y));
    if (jitter != nullptr) {
        std::uniform_real_distribution<float> off(-0.5f, 0.5f);
        p = p + Vector2f(off(*jitter), off(*jitter));
    }
    return p;
}

// The operator's wizard over a car: each step's picture and offered points,
// and the picks applied to it.
struct WizardRun {
    Car& car;
    std::vector<unsigned char> image;
    int width = 0, height = 0, count = 0;
    Vector2f offered[16];

    explicit WizardRun(Car& c) : car(c), image(static_cast<size_t>(c.rig.spec.width) * c.rig.spec.height) {}
    int Show(bool restart)
    {
        return CalibrationInterface::GenerateManualImage(car.views, car.rig.spec.width, car.Ctx(), image.data(),
                                                         width, height, offered, count, restart);
    }
    int Apply(const std::vector<Vector2f>& picks)
    {
        return CalibrationInterface::ManualAdjustCamera(car.views, car.rig.spec.width, car.Ctx(), picks.data(),
                                                        static_cast<int>(picks.size()));
    }
};
