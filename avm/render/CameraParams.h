#pragma once
// The camera parameter file "params.bin": the fresh calibration set and
// CalibBlock, kept in three places.

#include <stddef.h>
#include <stdint.h>

// Layout of the file, native little-endian values, no header.
struct CameraParamsFile {
    double intrinsic[4][9];  // row-major 3x3 per camera
    double distortion[4][4];  // k1..k4
    double rotation[4][3];  // Rodrigues vector, ground to camera
    double translation[4][3];
    int32_t calibBlock[10];
};
static_assert(sizeof(CameraParamsFile) == 648, "camera parameter file is 648 bytes");

// A copy that holds nominal cameras rather than a calibration carries these
// eight bytes after the 648 of the layout; readers of the layout alone read
// it as an ordinary file.
constexpr char kNominalParamsMarker[8] = {'N', 'O', 'M', 'I', 'N', 'A', 'L', '1'};

// The fresh set holds nominal cameras: the next saveParams marks its copies,
// so that a later start calibrates again instead of keeping them.
void AvmMarkFreshSetNominal();

// Writes the fresh set and calibBlock, makes the fresh set the working set.
// allCopies 0 leaves the copy in "/sdcard/.avm" as it is.
void saveParams(int32_t* calibBlock, int32_t allCopies);

// Reads the first complete and sound copy of the file into the working set
// and calibBlock; 1 when one was read, else 0. A copy marked nominal is no
// calibration: it is used only when no other whole copy is found, and the
// result is then 0 too.
int32_t loadParams(int32_t* calibBlock);

// The values of the first `bytes` bytes of a file image are usable: finite,
// positive focal lengths, CalibBlock entries in their ranges.
bool AvmParamsPlausible(const CameraParamsFile& file, size_t bytes);
