// The geometry file of the installed car: where its parts sit in the car
// pictures, the 3D view's camera, and the scales that fit the car pictures
// to the calibrated area.
#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "AvmTrack.h"
#include "ViewParam.h"

#include <stdio.h>
#include <string.h>

#include <fstream>

// The blocks are declared in the order in which AvmCalScale reads them, and each array's size is
// its block's size in the file. Changing one shifts all later blocks: carTop2Cur starts at byte 12
// + 64 + 3072 = 3148.
int32_t carSizeCur[3];
int32_t carTiresOffsetCur[16];
int32_t carCordCur[768];
float carTop2Cur[5];
float carPlateCordCur[24];
float carTiresParamsCur[6];
float carLookatAllCur[6];
float carPicSizeCur[4];
int32_t carLampsOffset[48];
int32_t carDoorsOffset[72];

namespace {

// The car's file, or empty when the host's car name would leave the car
// directory.
std::string carFile(const ViewParam& p) {
    char rel[512];
    if (p.carByIndex == 1) {
        snprintf(rel, sizeof(rel), "%s//car%d//params.bin", ".tmp/", p.carIndex);
    } else {
        // strnlen keeps the read inside carName even when the array has no terminator. A car
        // chosen by index needs no such checks, as a number cannot contain a path separator.
        std::string name(p.carName, strnlen(p.carName, sizeof(p.carName)));
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            return std::string();
        }
        snprintf(rel, sizeof(rel), "%s//%s//params.bin", ".tmp/", name.c_str());
    }
    return AvmFilesPath(rel);
}

// Reads one block as raw bytes. Once a read comes up short the stream stays failed and later calls
// return false without touching their arrays, so a file that ends early leaves all further blocks
// to their fallbacks.
template <class T, size_t N>
bool readBlock(std::ifstream& in, T (&block)[N]) {
    in.read(reinterpret_cast<char*>(block), sizeof(block));
    return in.good();
}

float atLeast(double v, double low) {
    return (float)(v < low ? low : v);
}

}  // namespace

void AvmCalScale() {
    if (pViewParam == nullptr) {
        return;
    }
    ViewParam& p = *pViewParam;
    ModelParam& bowl = p.models[1];
    std::string path = carFile(p);
    std::ifstream in;
    if (!path.empty()) {
        in.open(path, std::ios::binary);
    }
    // With an empty path open() was never called and the stream still counts as good. The fail bit
    // makes every block below read as missing.
    if (!in.is_open()) {
        in.setstate(std::ios::failbit);
    }
    readBlock(in, carSizeCur);
    readBlock(in, carTiresOffsetCur);
    readBlock(in, carCordCur);

    p.carTop2Present = 0;
    // carTop2Cur is not cleared beforehand, so carTop2Present is what tells whether its numbers
    // belong to this car.
    if (readBlock(in, carTop2Cur) && carTop2Cur[0] > 1.0f) {
        p.carTop2Present = 1;
    }
    p.carPlatePresent = 0;
    memset(carPlateCordCur, 0, sizeof(carPlateCordCur));
    if (readBlock(in, carPlateCordCur) && carPlateCordCur[2] > 1.0f) {
        // Shifts the third number of each of the eight triples, so 95 becomes 5. The presence test
        // above looks at the unshifted value.
        for (int i = 2; i < 24; i += 3) {
            carPlateCordCur[i] -= 90.0f;
        }
        p.carPlatePresent = 1;
    }
    memset(carTiresParamsCur, 0, sizeof(carTiresParamsCur));
    if (readBlock(in, carTiresParamsCur) && carTiresParamsCur[0] > 1.0f) {
        // Negated before the hand-over, so the track and carTiresParamsCur hold the same sign.
        carTiresParamsCur[2] = -carTiresParamsCur[2];
        if (p.track != nullptr) {
            p.track->SetTrackParams(carTiresParamsCur);
        }
        AVM_LOGI("------carTiresParamsCur:%f,%f", carTiresParamsCur[0], carTiresParamsCur[1]);
    } else {
        AVM_LOGI("------carTiresParamsCur read fail!");
    }
    memset(carLookatAllCur, 0, sizeof(carLookatAllCur));
    if (readBlock(in, carLookatAllCur) && carLookatAllCur[0] > 1.0f) {
        AVM_LOGI("------carLookatAllCur:%f,%f", carLookatAllCur[0], carLookatAllCur[1]);
        // The first four numbers move into the bowl model, while the last two are kept in
        // carLookatAllCur; the fallback therefore fills only entries 4 and 5 of the array.
        bowl.eyeX = carLookatAllCur[0];
        bowl.eyeY = carLookatAllCur[1];
        bowl.eyeZ = carLookatAllCur[2];
        bowl.eyePitch = carLookatAllCur[3];
    } else {
        AVM_LOGI("------carLookatAllCur fail!");
        bowl.eyeX = 400.0f;
        bowl.eyeY = 550.0f;
        bowl.eyeZ = 500.0f;
        bowl.eyePitch = 15.0f;
        carLookatAllCur[4] = 60.0f;
        carLookatAllCur[5] = 1.71f;
    }
    memset(carPicSizeCur, 0, sizeof(carPicSizeCur));
    if (readBlock(in, carPicSizeCur) && carPicSizeCur[0] > 1.0f) {
        AVM_LOGI("------carPicSizeCur:%f,%f", carPicSizeCur[0], carPicSizeCur[1]);
    } else {
        AVM_LOGI("------carPicSizeCur fail!");
        const float sizes[4] = {663.0f, 522.0f, 1018.0f, 595.0f};
        memcpy(carPicSizeCur, sizes, sizeof(sizes));
    }
    memset(carLampsOffset, 0, sizeof(carLampsOffset));
    if (readBlock(in, carLampsOffset) && carLampsOffset[16] > 1) {
        AVM_LOGI("------carLampsOffset:%d,%d", carLampsOffset[16], carLampsOffset[17]);
    } else {
        AVM_LOGI("------carLampsOffset fail!");
    }
    memset(carDoorsOffset, 0, sizeof(carDoorsOffset));
    if (readBlock(in, carDoorsOffset) && carDoorsOffset[0] > 1) {
        AVM_LOGI("------carDoorsOffset:%d,%d", carDoorsOffset[0], carDoorsOffset[1]);
        p.carDoorsPresent = 1;
    } else {
        AVM_LOGI("------carDoorsOffset fail!");
        p.carDoorsPresent = 0;
    }

    // The branches at the end stretch only one axis. Without this reset the other would keep the
    // stretch of the car selected before.
    p.flatScaleX = p.flatScaleY = 1.0f;
    // the area comes from a checked parameter file and is never 0; a car
    // file of any content must not divide by it when it is
    if (p.areaLength > 0 && p.areaWidth > 0) {
        // Widened to 64 bits so that the subtraction cannot overflow on an extreme file value.
        // With an area length of 523, a size of 5430 gives 5230 / 10 / 523 = 1, and 3000 gives
        // about 0.54, which is raised to 0.8.
        bowl.carModelScaleY = atLeast((double)((int64_t)carSizeCur[0] - 200) / 10 / p.areaLength, 0.8);
        bowl.carModelScaleX = atLeast((double)((int64_t)carSizeCur[1] - 60) / 10 / p.areaWidth, 0.8);
    }
    // Stretches the axis on which the picture's proportions fall short, by at most 1.2. For an
    // area 200 wide and 500 long a is 0.4: a picture ratio of 0.44 gives an X scale of 1.1, and
    // 0.6 would give 1.5 and is held at 1.2.
    if (p.carTop2Present == 1 && carTop2Cur[1] > 0 && p.areaLength > 0) {
        const float a = (float)p.areaWidth / (float)p.areaLength, pic = carTop2Cur[0] / carTop2Cur[1];
        if (a <= pic) {
            double s = pic / a;
            p.flatScaleX = p.carTopScaleX = (float)(s > 1.2 ? 1.2 : s);
            p.carTopScaleY = 1.0f;
        } else {
            double s = a / pic;
            p.flatScaleY = p.carTopScaleY = (float)(s > 1.2 ? 1.2 : s);
            p.carTopScaleX = 1.0f;
        }
    }
}
