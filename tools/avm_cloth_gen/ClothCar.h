#pragma once

// The AVM's calibration cloth on the ground around a car with four fisheye
// cameras (0 front, 1 rear, 2 left, 3 right) at known poses, and the exact
// pixel of every pattern corner in the host's 96-float point layout.
// Ground frame: x to the car's right, y forward, z up, origin at the centre
// of the calibrated area, units of the area's length.
// Pixels: pixel (u, v) covers u - 0.5 .. u + 0.5 and v - 0.5 .. v + 0.5, its
// centre at the integer position, as in OpenCV's contours and sub-pixel
// corners, so a truth pixel compares directly with a detected corner.
// Lens model
//   theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8),
//   u = fx * theta_d * x / r + cx, v = fy * theta_d * y / r + cy.

#include <cstdint>
#include <string>

namespace avm_cloth_gen {

struct Lens {
    double fx, fy, cx, cy;
    double k[4];
};

struct ClothCamera {
    Lens lens;
    double position[3];  // ground frame
    double rotation[9];  // ground to camera, row-major; camera z looks out
};

struct ClothCar {
    int32_t calibBlock[10];
    ClothCamera cameras[4];
    // per camera 8 rectangle corners at 16c, then 4 board corners at 64 + 8c
    float points[96];
    // the ground corner of each point pair, in the same layout (x, y)
    double ground[96];
    // the camera's points that lie in the picture and in front of it
    bool inPicture[4];
    // the camera sees a chessboard (types 1 and 3; 4 in front and rear only)
    bool board[4];
};

// clothType 0 or 2 (rectangles only, the boards' points left at the host's
// placeholders) or 1, 3, 4 (with the chessboards, type 4 only before the
// front and rear cameras); boardOffset and
// patternWidth are CalibBlock[5] and [6].
ClothCar MakeClothCar(int clothType, int32_t length, int32_t width, int32_t boardOffset, int32_t patternWidth);

// Pixel of a ground point in a camera; false behind it.
bool ProjectGround(const ClothCamera& camera, const double ground[3], double* u, double* v);

// The camera's 1280 x 720 grey picture: the dark squares and the 7 x 5
// square chessboards (inner corners 20 apart, the four outer inner corners
// at the board points) on white margins, the ground grey around them; 2 x 2
// samples a pixel, pixel centres at integer coordinates.
void RenderCamera(const ClothCar& car, int camera, unsigned char* grey);
bool WritePgm(const std::string& path, const unsigned char* grey, int width, int height);

// The 96 points as text (16 a line) and the truth as text.
bool WritePoints(const std::string& path, const ClothCar& car);
bool WriteTruth(const std::string& path, const ClothCar& car);

}  // namespace avm_cloth_gen
