// Time of one whole-car automatic calibration per block pattern class and
// the box pattern on a generated car of its layout, the best of several
// runs, each from the car's nominal settings tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "CalibrationInterface.h"
#include "pattern_car_fixture_test.h"

namespace {

// Runs per car. Taking the fastest of them filters out runs slowed down by other load on the
// machine.
constexpr int kReps = 5;

// Common base of all the benchmark cars; the builders below start from it and override what their
// layout needs. A change here therefore shifts every measured time.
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

fisheye_gen::CarSpec HexBlockCar()
{
    fisheye_gen::CarSpec spec = BlockCar(fisheye_gen::Layout::HexBlock);
    spec.cameras = 6;
    spec.blocks.length = 6000;
    spec.blocks.sideOffset = 2520;
    spec.bumper = 5.6;
    return spec;
}

// Serves both turtle layouts: the six-camera one gets the longer car and the larger bumper value,
// and the rest is shared. Width and lens coefficients stay as BlockCar set them.
fisheye_gen::CarSpec TurtleCar(fisheye_gen::Layout layout)
{
    fisheye_gen::CarSpec spec = BlockCar(layout);
    const bool six = layout == fisheye_gen::Layout::HexTurtle;
    spec.cameras = six ? 6 : 4;
    spec.blocks.size = 500;
    spec.blocks.length = six ? 6000 : 3200;
    spec.blocks.sideOffset = 2000;
    spec.cameraHeight = 1000;
    spec.bumper = six ? 5.4 : 2.6;
    spec.sideX = 0.0;
    spec.sideReach = 0.2;
    return spec;
}

fisheye_gen::CarSpec BoxCar()
{
    fisheye_gen::CarSpec spec = BlockCar(fisheye_gen::Layout::BoxBlock);
    return spec;
}

} // namespace

int main()
{
    struct Entry {
        const char* name;
        fisheye_gen::CarSpec spec;
    };
    // The names become the prefix of the printed metric, so renaming one breaks comparison with
    // earlier output.
    const Entry entries[] = {{"BlockFourPattern", BlockCar(fisheye_gen::Layout::BlockFour)},
                             {"ValidBlock", BlockCar(fisheye_gen::Layout::ValidBlock)},
                             {"HexBlock", HexBlockCar()},
                             {"ValidTurtle", TurtleCar(fisheye_gen::Layout::ValidTurtle)},
                             {"HexTurtle", TurtleCar(fisheye_gen::Layout::HexTurtle)},
                             {"BoxBlockPattern", BoxCar()}};
    for (const auto& e : entries) {
        Car car;
        MakeCarFrom(car, e.spec);
        // Built once per car as text, so that every repetition can load the identical start state.
        const std::string tree = fisheye_gen::SettingsTreeLua(car.rig);
        double best = std::numeric_limits<double>::max();
        int result = 0;
        for (int r = 0; r < kReps; ++r) {
            // Calibration stores its result in the tree, so without this reload a later run would
            // start from the poses of the one before. It stays ahead of t0 to keep parsing out of
            // the measured time.
            car.tree.LoadString(tree.c_str());
            auto t0 = std::chrono::steady_clock::now();
            // 0x3F sets six bits, enough for the largest cars here; the four-camera cars get the
            // same value.
            result = CalibrationInterface::AutoCalibrateCameras(car.views, car.rig.spec.width, car.Ctx(), 0x3F);
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        // The result code, that of the last run, is printed beside the time so that a calibration
        // that gave up early is not taken for a fast one.
        std::printf("%s_car_calibration_ms %.1f (result %d)\n", e.name, best, result);
    }
    return 0;
}
