// Command-line front end: renders one scene and writes NAME.pgm and NAME.txt,
// or a whole car into a folder:
//   fisheye_gen car DIR [--unit MM] [--height MM] [--cameras 4|6]
//               [--error DEG MM] [--blur S] [--noise S] [--gradient G] [--seed N]
//   fisheye_gen OUT [--size W H] [--centre X Y] [--focal F] [--k K1 K2 K3 K4]
//               [--camera X Y Z] [--look X Y Z]
//               [--board COLS ROWS SQUARE X Z ANGLE_DEG]... [--block X Z SIZE_U SIZE_V ANGLE_DEG]...
//               [--ss N] [--blur SIGMA] [--noise SIGMA] [--gradient G] [--seed N]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CarScene.h"
#include "FisheyeGen.h"

using namespace fisheye_gen;

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: fisheye_gen OUT [--size W H] [--centre X Y] [--focal F] [--k K1 K2 K3 K4]\n"
                 "       [--camera X Y Z] [--look X Y Z] [--board COLS ROWS SQUARE X Z ANGLE]...\n"
                 "       [--block X Z SIZE_U SIZE_V ANGLE]... [--ss N] [--blur S] [--noise S]\n"
                 "       [--gradient G] [--seed N]\n"
                 "       fisheye_gen car DIR [--unit MM] [--height MM] [--cameras 4|6] [--error DEG MM]\n"
                 "       [--blur S] [--noise S] [--gradient G] [--seed N]\n");
}

// Makes two perpendicular unit vectors on the ground from an angle, so that lengths along them
// stay in world units. At 0 degrees u is +z and v is -x, the defaults of Board and Block; at 90
// degrees u is +x and v is +z.
void Axes(double angleDeg, Vec3* u, Vec3* v)
{
    double a = angleDeg * 3.14159265358979323846 / 180.0;
    *u = {std::sin(a), 0.0, std::cos(a)};
    *v = {-std::cos(a), 0.0, std::sin(a)};
}

// The car: camN.pgm, calib_tree.lua, lenses.lua, sensors.lua, truth.txt.
int CarMain(int argc, char** argv)
{
    // A leading dash means the folder was left out and an option stands in its place.
    if (argc < 3 || argv[2][0] == '-') {
        Usage();
        return 2;
    }
    CarSpec spec;
    Effects fx;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        // Reads the k-th argument after the option. atof gives 0 for text that is no number, which
        // the range check after the loop refuses for the unit and the height.
        auto value = [&](int k) { return i + k < argc ? std::atof(argv[i + k]) : 0.0; };
        // Every branch tests for its values in its own condition, so an option at the end without
        // them falls through to the usage text and exit code 2.
        if (a == "--unit" && i + 1 < argc) {
            spec.unit = value(1);
            ++i;
        } else if (a == "--height" && i + 1 < argc) {
            spec.cameraHeight = value(1);
            ++i;
        } else if (a == "--cameras" && i + 1 < argc) {
            spec.cameras = std::atoi(argv[++i]);
        } else if (a == "--error" && i + 2 < argc) {
            spec.angleError = value(1);
            spec.positionError = value(2);
            i += 2;
        } else if (a == "--blur" && i + 1 < argc) {
            fx.blurSigma = value(1);
            ++i;
        } else if (a == "--noise" && i + 1 < argc) {
            fx.noiseSigma = value(1);
            ++i;
        } else if (a == "--gradient" && i + 1 < argc) {
            fx.gradient = value(1);
            ++i;
        } else if (a == "--seed" && i + 1 < argc) {
            // One seed goes to both the car and the picture effects, so a single number repeats
            // the whole run.
            spec.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            fx.seed = spec.seed;
        } else {
            Usage();
            return 2;
        }
    }
    // Written as a negated "within range" because atof can return NaN, which fails both
    // comparisons and is thus refused as well.
    if (!(spec.unit > 0.0 && spec.unit < 1e6) || !(spec.cameraHeight > 0.0 && spec.cameraHeight < 1e6) ||
        (spec.cameras != 4 && spec.cameras != 6)) {
        std::fprintf(stderr, "fisheye_gen: bad square size, camera height or camera count\n");
        return 2;
    }
    // Failing to write returns 1, while a bad command line returns 2, so a calling script can tell
    // them apart.
    if (!WriteCar(BuildCar(spec), fx, argv[2])) {
        std::fprintf(stderr, "fisheye_gen: cannot write the car into %s\n", argv[2]);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Only the exact word selects the car mode; a single scene of that name can still be written
    // as ./car.
    if (argc >= 2 && std::strcmp(argv[1], "car") == 0) {
        return CarMain(argc, argv);
    }
    if (argc < 2 || argv[1][0] == '-') {
        Usage();
        return 2;
    }
    std::string out = argv[1];
    Scene scene;
    Effects fx;
    // Remembers whether --centre was given, since the default centre depends on the final picture
    // size, known only once all options are read.
    bool centred = false;
    // Ends the program unless n values follow index i, so the branches can read them unchecked.
    // With argc 5, --size at index 2 needs index 4 and passes; at index 3 it would need index 5
    // and stops. It must run before any num or atoi of that branch.
    auto need = [&](int i, int n) {
        if (i + n >= argc) {
            Usage();
            std::exit(2);
        }
    };
    auto num = [&](int i) { return std::atof(argv[i]); };
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size") {
            need(i, 2);
            scene.camera.width = std::atoi(argv[i + 1]);
            scene.camera.height = std::atoi(argv[i + 2]);
            // Steps over the values just read; the loop's own increment then reaches the next
            // option.
            i += 2;
        } else if (a == "--centre") {
            need(i, 2);
            scene.camera.cx = num(i + 1);
            scene.camera.cy = num(i + 2);
            centred = true;
            i += 2;
        } else if (a == "--focal") {
            need(i, 1);
            scene.camera.focal = num(++i);
        } else if (a == "--k") {
            need(i, 4);
            for (int k = 0; k < 4; ++k) {
                scene.camera.k[k] = num(i + 1 + k);
            }
            i += 4;
        } else if (a == "--camera" || a == "--look") {
            need(i, 3);
            Vec3 v{num(i + 1), num(i + 2), num(i + 3)};
            (a == "--camera" ? scene.camera.position : scene.camera.lookAt) = v;
            i += 3;
        } else if (a == "--board") {
            need(i, 6);
            Board b;
            b.columns = std::atoi(argv[i + 1]);
            b.rows = std::atoi(argv[i + 2]);
            // atoi turns text that is no number into 0, which is refused here too. The upper limit
            // keeps a board to 10000 corners.
            if (b.columns < 1 || b.rows < 1 || b.columns > 100 || b.rows > 100) {
                std::fprintf(stderr, "fisheye_gen: board of 1 to 100 corners a side\n");
                return 2;
            }
            b.square = num(i + 3);
            // Only X and Z are read, because boards lie on the ground plane and y has to be 0.
            b.origin = {num(i + 4), 0.0, num(i + 5)};
            Axes(num(i + 6), &b.axisU, &b.axisV);
            // Repeated --board options add up, and their order on the command line is the order of
            // the boards in the scene.
            scene.boards.push_back(b);
            i += 6;
        } else if (a == "--block") {
            need(i, 5);
            Block k;
            k.origin = {num(i + 1), 0.0, num(i + 2)};
            k.sizeU = num(i + 3);
            k.sizeV = num(i + 4);
            Axes(num(i + 5), &k.axisU, &k.axisV);
            scene.blocks.push_back(k);
            i += 5;
        } else if (a == "--ss") {
            need(i, 1);
            fx.supersample = std::atoi(argv[++i]);
            // The cost grows with the square of this number: 16 a side already means 256 samples
            // for a pixel.
            if (fx.supersample < 1 || fx.supersample > 16) {
                std::fprintf(stderr, "fisheye_gen: 1 to 16 samples a side\n");
                return 2;
            }
        } else if (a == "--blur") {
            need(i, 1);
            fx.blurSigma = num(++i);
        } else if (a == "--noise") {
            need(i, 1);
            fx.noiseSigma = num(++i);
        } else if (a == "--gradient") {
            need(i, 1);
            fx.gradient = num(++i);
        } else if (a == "--seed") {
            need(i, 1);
            fx.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            Usage();
            return 2;
        }
    }
    // Checked after the loop so that the options may come in any order. The negated focal test
    // also refuses NaN.
    if (scene.camera.width <= 0 || scene.camera.height <= 0 || scene.camera.width > 8192 ||
        scene.camera.height > 8192 || !(scene.camera.focal > 0.0)) {
        std::fprintf(stderr, "fisheye_gen: bad picture size or focal length\n");
        return 2;
    }
    // Pixel centres lie at integer coordinates, so the middle of 1280 columns is 639.5. This
    // replaces the camera's initial 640, which would sit half a pixel off.
    if (!centred) {
        scene.camera.cx = (scene.camera.width - 1) / 2.0;
        scene.camera.cy = (scene.camera.height - 1) / 2.0;
    }
    Image img = Render(scene, fx);
    // The true corners come from the scene alone, so blur and noise do not move them. If the
    // picture cannot be written, the corner file is not attempted.
    if (!WritePgm(out + ".pgm", img) || !WriteCorners(out + ".txt", TrueCorners(scene))) {
        std::fprintf(stderr, "fisheye_gen: cannot write %s.pgm / %s.txt\n", out.c_str(), out.c_str());
        return 1;
    }
    return 0;
}
