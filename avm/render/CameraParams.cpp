/*
 * Saves the camera calibration as copies of one file image and restores it at start-up. A save
 * packs the fresh arrays (m_intrinsic_matrixArray, distortion_coeffsArray, omc, Tc) into the
 * image, writes the copies and then makes those arrays the working set, the f_ arrays. A load
 * tries the places in turn and checks size and values before anything reaches the working set. A
 * calibration wins over nominal cameras, and those win over a short copy. AvmMarkFreshSetNominal
 * must come before the saveParams it is meant for, because that save uses up the flag.
 */
#include "CameraParams.h"

#include "AvmFiles.h"
#include "AvmGlobals.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

namespace {

constexpr const char* kSdcardCopy = "/sdcard/avm/params.bin";
constexpr const char* kHiddenDir = "/sdcard/.avm";
constexpr const char* kHiddenCopy = "/sdcard/.avm/params.bin";
constexpr const char* kFilesCopy = "/common/params.bin";

// 608: the 36 + 16 + 12 + 12 = 76 doubles come before calibBlock, whose ten integers then fill the
// file up to 648.
constexpr size_t kCalibOffset = offsetof(CameraParamsFile, calibBlock);

// Ranges a calibration can produce: area length and width, bowl depths,
// cloth type 0..4, side-board offset and pattern width, picture offset flag.
struct CalibRange {
    int32_t low, high;
};
// Indexed like calibBlock, so the rows must keep its order. Entries 7 and 9 span all of int32_t
// and therefore accept any value.
constexpr CalibRange kCalibRanges[10] = {
    {1, 20000}, {1, 20000}, {0, 20000}, {0, 20000}, {0, 4},
    {-20000, 20000}, {0, 20000}, {INT32_MIN, INT32_MAX}, {0, 1}, {INT32_MIN, INT32_MAX},
};

CameraParamsFile freshImage(const int32_t* calibBlock) {
    CameraParamsFile f{};
    for (int c = 0; c < kCameras; c++) {
        memcpy(f.intrinsic[c], m_intrinsic_matrixArray[c].val, sizeof(f.intrinsic[c]));
        memcpy(f.distortion[c], distortion_coeffsArray[c].val, sizeof(f.distortion[c]));
        memcpy(f.rotation[c], omc[c].val, sizeof(f.rotation[c]));
        memcpy(f.translation[c], Tc[c].val, sizeof(f.translation[c]));
    }
    memcpy(f.calibBlock, calibBlock, sizeof(f.calibBlock));
    return f;
}

bool gFreshSetNominal = false;

bool writeCopy(const std::string& path, const CameraParamsFile& image, bool nominal) {
    const AvmFileBlock blocks[2] = {{&image, sizeof(image)}, {kNominalParamsMarker, sizeof(kNominalParamsMarker)}};
    return AvmWriteFileAtomic(path, blocks, nominal ? 2 : 1);
}

// Puts the whole values among the first `bytes` bytes into the working set
// and calibBlock, in file order; the rest keeps its values.
void takeIntoWorkingSet(const CameraParamsFile& f, size_t bytes, int32_t* calibBlock) {
    // A value cut off by the end of a short file is dropped: 300 bytes give 37 doubles, which are
    // all the intrinsics and the first distortion coefficient.
    size_t doubles = std::min(bytes, kCalibOffset) / sizeof(double);
    const double* src = &f.intrinsic[0][0];
    for (size_t i = 0; i < doubles; i++) {
        // i counts through the four tables as one array; block becomes the index inside the table
        // that i falls in. For i = 70: 70 - 36 = 34 is past distortion, 34 - 16 = 18 is past
        // rotation, and 18 - 12 = 6 is f_Tc[2][0].
        size_t block = i;
        if (block < 36) {
            f_intrinsic_matrixArray[block / 9].val[block % 9] = src[i];
        } else if ((block -= 36) < 16) {
            f_distortion_coeffsArray[block / 4][block % 4] = src[i];
        } else if ((block -= 16) < 12) {
            f_omc[block / 3][block % 3] = src[i];
        } else {
            block -= 12;
            f_Tc[block / 3][block % 3] = src[i];
        }
    }
    size_t ints = bytes > kCalibOffset ? (bytes - kCalibOffset) / sizeof(int32_t) : 0;
    for (size_t i = 0; i < ints && i < 10; i++) {
        calibBlock[i] = f.calibBlock[i];
    }
}

// Bytes of the layout read; nominal tells whether the marker follows them.
size_t readImage(const std::string& path, CameraParamsFile* f, bool* nominal) {
    memset(f, 0, sizeof(*f));
    *nominal = false;
    FILE* in = fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return 0;
    }
    size_t n = fread(f, 1, sizeof(*f), in);
    // One byte longer than the marker, so that a file with more than eight bytes after the layout
    // gives t = 9 and does not count as nominal.
    char tail[sizeof(kNominalParamsMarker) + 1];
    size_t t = n == sizeof(*f) ? fread(tail, 1, sizeof(tail), in) : 0;
    *nominal = t == sizeof(kNominalParamsMarker) && memcmp(tail, kNominalParamsMarker, t) == 0;
    fclose(in);
    return n;
}

}  // namespace

bool AvmParamsPlausible(const CameraParamsFile& f, size_t bytes) {
    // The clamp keeps ints at 10 or less, so neither calibBlock nor kCalibRanges is read past its
    // end. With 0 bytes nothing is tested and the result is true.
    bytes = std::min(bytes, sizeof(f));
    size_t doubles = std::min(bytes, kCalibOffset) / sizeof(double);
    const double* v = &f.intrinsic[0][0];
    for (size_t i = 0; i < doubles; i++) {
        if (!isfinite(v[i])) {
            return false;
        }
    }
    // Focal lengths are tested only for cameras whose nine matrix values were all read: 100 bytes
    // hold 12 doubles, so only camera 0 is tested.
    for (size_t c = 0; c < 4 && (c + 1) * 9 <= doubles; c++) {
        if (!(f.intrinsic[c][0] > 0) || !(f.intrinsic[c][4] > 0)) {
            return false;
        }
    }
    size_t ints = bytes > kCalibOffset ? (bytes - kCalibOffset) / sizeof(int32_t) : 0;
    for (size_t i = 0; i < ints; i++) {
        if (f.calibBlock[i] < kCalibRanges[i].low || f.calibBlock[i] > kCalibRanges[i].high) {
            return false;
        }
    }
    return true;
}

void AvmMarkFreshSetNominal() {
    gFreshSetNominal = true;
}

void saveParams(int32_t* calibBlock, int32_t allCopies) {
    if (calibBlock == nullptr) {
        return;
    }
    CameraParamsFile image = freshImage(calibBlock);
    // Taken and cleared before the first write, so the copies of one save agree and the next save
    // starts unmarked.
    const bool nominal = gFreshSetNominal;
    gFreshSetNominal = false;
    if (nominal) {
        AVM_LOGI("----params.bin holds nominal cameras, not a calibration: marked, the next start calibrates again");
    }
    writeCopy(AvmFilesPath(kFilesCopy), image, nominal);

    // Done whether or not a copy could be written, so the new set takes effect even when storage
    // fails.
    f_omc = omc;
    f_Tc = Tc;
    f_intrinsic_matrixArray = m_intrinsic_matrixArray;
    f_distortion_coeffsArray = distortion_coeffsArray;

    if (writeCopy(AvmDevicePath(kSdcardCopy), image, nominal)) {
        AVM_LOGI("----create file /sdcard/avm/params.bin sucessful.");
    } else {
        AVM_LOGI("----create file /sdcard/avm/params.bin failed!");
    }
    std::string hidden = AvmDevicePath(kHiddenDir);
    if (!AvmFileExists(hidden) && mkdir(hidden.c_str(), 0755) != 0) {
        AVM_LOGI("---------mkdir /sdcard/.avm fail!");
    }
    if (allCopies == 1) {
        if (writeCopy(AvmDevicePath(kHiddenCopy), image, nominal)) {
            AVM_LOGI("----create file /sdcard/.avm/params.bin sucessful.");
        } else {
            AVM_LOGI("----create file /sdcard/.avm/params.bin failed!");
        }
    }
}

int32_t loadParams(int32_t* calibBlock) {
    if (calibBlock == nullptr) {
        return 0;
    }
    // A short or unsound copy no longer ends the search: the next place is
    // tried, so one bad copy cannot send start-up into a recalibration that
    // overwrites the good ones.
    const std::string places[3] = {AvmDevicePath(kSdcardCopy), AvmDevicePath(kHiddenCopy),
                                   AvmFilesPath(kFilesCopy)};
    bool anyFound = false;
    bool partialKept = false, nominalKept = false;
    CameraParamsFile partial{}, nominalCopy{};
    size_t partialBytes = 0;
    for (const std::string& path : places) {
        if (!AvmFileExists(path)) {
            continue;
        }
        anyFound = true;
        AVM_LOGI("---loadParams from:%s", path.c_str());
        CameraParamsFile image;
        bool nominal;
        size_t n = readImage(path, &image, &nominal);
        // A nominal copy does not end the search, since a later place may still hold a
        // calibration. The first one found is kept.
        if (n == sizeof(image) && AvmParamsPlausible(image, n) && nominal) {
            AVM_LOGI("---loadParams,%s holds nominal cameras, not a calibration", path.c_str());
            if (!nominalKept) {
                nominalCopy = image;
                nominalKept = true;
            }
            continue;
        }
        if (n == sizeof(image) && AvmParamsPlausible(image, n)) {
            takeIntoWorkingSet(image, n, calibBlock);
            return 1;
        }
        AVM_LOGI("---loadParams,read params failed!");
        // A whole copy with values out of range is dropped; only a short copy whose values pass is
        // kept as a fallback.
        if (n < sizeof(image) && !partialKept && AvmParamsPlausible(image, n)) {
            partial = image;
            partialBytes = n;
            partialKept = true;
        }
    }
    if (!anyFound) {
        AVM_LOGI("---LoadParms failed!");
        return 0;
    }
    // no calibration anywhere: the nominal cameras, or what the first short
    // copy held, stay in force until start-up calibrates
    if (nominalKept) {
        takeIntoWorkingSet(nominalCopy, sizeof(nominalCopy), calibBlock);
    } else if (partialKept) {
        takeIntoWorkingSet(partial, partialBytes, calibBlock);
    }
    return 0;
}
