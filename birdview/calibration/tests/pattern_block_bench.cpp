// Time of one whole-car automatic calibration per block pattern class on a
// generated car of its layout, the best of several runs, each from the
// car's nominal settings tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

namespace {

constexpr int kReps = 5;

fisheye_gen::CarSpec BlockCar(fisheye_gen::Layout layout)
{
    fisheye_gen::CarSpec spec;
    spec.layout = layout;
    spec.blocks.width = 1800;
    spec.blocks.size = 800;
    spec.blocks.length = 3200;
    spec.bumper = 2.8;
    spec.k[0] = -0.05;
    spec.k[1] = spec.k[2] = spec.k[3] = 0.0;
    return spec;
}

} // namespace

int main()
{
    struct Entry {
        const char* name;
        fisheye_gen::CarSpec spec;
    };
    const Entry entries[] = {{"BlockFourPattern", BlockCar(fisheye_gen::Layout::BlockFour)},
                             {"ValidBlock", BlockCar(fisheye_gen::Layout::ValidBlock)}};
    for (const auto& e : entries) {
        Car car;
        MakeCarFrom(car, e.spec);
        const std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
        double best = std::numeric_limits<double>::max();
        int result = 0;
        for (int r = 0; r < kReps; ++r) {
            car.tree.LoadString(tree.c_str());
            auto t0 = std::chrono::steady_clock::now();
            result = CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0xF);
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf("%s_car_calibration_ms %.1f (result %d)\n", e.name, best, result);
    }
    return 0;
}
