// Writes the generated car's 96 pattern points, its truth and the four
// cameras' pictures (avm_cloth_cam0.pgm .. avm_cloth_cam3.pgm).
// usage: avm_cloth_gen OUT_DIR [CLOTH_TYPE [LENGTH WIDTH BOARD_OFFSET PATTERN_WIDTH]]
#include "ClothCar.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// One ClothCar is built from the arguments and then written as points, truth and pictures, so all
// the outputs describe the same car. The cloth type defaults to 3, and the four sizes count only
// when all are given: with one to three of them, 523, 190, 160 and 440 are used. One buffer of
// 1280 * 720 = 921600 bytes serves the four cameras in turn, so each picture is written before the
// next is rendered. The exit status is 2 for missing arguments, and 1 when a write fails or a
// camera has points off its picture.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: avm_cloth_gen OUT_DIR [CLOTH_TYPE [LENGTH WIDTH BOARD_OFFSET PATTERN_WIDTH]]\n");
        return 2;
    }
    const int type = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool sized = argc > 6;
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(
        type, sized ? std::atoi(argv[3]) : 523, sized ? std::atoi(argv[4]) : 190, sized ? std::atoi(argv[5]) : 160,
        sized ? std::atoi(argv[6]) : 440);
    const std::string dir = argv[1];
    if (!avm_cloth_gen::WritePoints(dir + "/avm_cloth_points.txt", car) ||
        !avm_cloth_gen::WriteTruth(dir + "/avm_cloth_truth.txt", car)) {
        std::fprintf(stderr, "avm_cloth_gen: cannot write into %s\n", dir.c_str());
        return 1;
    }
    std::vector<unsigned char> grey(1280 * 720);
    for (int c = 0; c < 4; c++) {
        avm_cloth_gen::RenderCamera(car, c, grey.data());
        const std::string picture = dir + "/avm_cloth_cam" + std::to_string(c) + ".pgm";
        if (!avm_cloth_gen::WritePgm(picture, grey.data(), 1280, 720)) {
            std::fprintf(stderr, "avm_cloth_gen: cannot write %s\n", picture.c_str());
            return 1;
        }
    }
    for (int c = 0; c < 4; c++) {
        std::printf("camera %d: %s\n", c, car.inPicture[c] ? "every point in the picture" : "points off the picture");
    }
    return car.inPicture[0] && car.inPicture[1] && car.inPicture[2] && car.inPicture[3] ? 0 : 1;
}
