// Time of one whole-car automatic calibration of a generated zig-zag car
// (five cameras with patterns), the best of several runs, each from the
// car's nominal settings tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

int main()
{
    constexpr int kReps = 5;
    fisheye_gen::CarSpec spec;
    spec.layout = fisheye_gen::Layout::Robster;
    fisheye_gen::Effects fx;
    fx.blurSigma = 0.5;
    Car car;
    MakeCarFrom(car, spec, fx);
    const std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
    double best = std::numeric_limits<double>::max();
    int result = 0;
    for (int r = 0; r < kReps; ++r) {
        car.tree.LoadString(tree.c_str());
        auto t0 = std::chrono::steady_clock::now();
        result = CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("RobsterPattern_car_calibration_ms %.1f (result %d)\n", best, result);
    return 0;
}
