// The host's calibration calls: the four cameras from the confirmed cloth
// points, the reload or first-start calibration, and what they store.

#include "AvmCalibration.h"

#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmGlobals.h"
#include "CameraParams.h"
#include "ClothCorner.h"
#include "ViewParam.h"

#include <string.h>
#include <unistd.h>

namespace {

constexpr const char* kMeshCaches[6] = {"/common/data.bin",  "/common/data2d.bin", "/common/dataF.bin",
                                        "/common/dataB.bin", "/common/dataL.bin",  "/common/dataR.bin"};
constexpr const char* kFilesParams = "/common/params.bin";

void deleteMeshCaches() {
    for (const char* suffix : kMeshCaches) {
        unlink(AvmFilesPath(suffix).c_str());
    }
}

// The fresh set starts from what is stored, so a save after a run that did
// not calibrate every camera writes the stored entries of the others, and a
// failed run leaves none of its trials behind.
void freshSetFromWorkingSet() {
    m_intrinsic_matrixArray = f_intrinsic_matrixArray;
    distortion_coeffsArray = f_distortion_coeffsArray;
    omc = f_omc;
    Tc = f_Tc;
}

// The area the object points were scaled to (cloth type 1 is not scaled).
void shortenArea(ViewParam& p) {
    int32_t* cb = p.CalibBlock;
    if (cb[4] == 1) {
        return;
    }
    const int32_t L = cb[0];
    float q;
    if (L > p.calibRefLimit) {
        cb[0] = (int32_t)p.calibRefLength;
        q = (float)L / p.calibRefLength;
    } else {
        cb[0] = L - 55;
        q = (float)L / (float)(L - 55);
    }
    cb[1] = (int32_t)((float)cb[1] / q);
}

}  // namespace

int32_t AvmDebug() {
    if (pViewParam == nullptr) {
        return 0;
    }
    ViewParam& p = *pViewParam;
    freshSetFromWorkingSet();
    for (int c = 0; c < kCameras; c++) {
        if (avmCalibrateExt(p.CalibBlock, p.CalibPoints, c) != 1) {
            p.failedCamera = c + 1;
            freshSetFromWorkingSet();
            return 0;
        }
    }
    shortenArea(p);
    deleteMeshCaches();
    unlink(AvmFilesPath(kFilesParams).c_str());
    saveParams(p.CalibBlock, 1);
    updateParams();
    build();
    return 1;
}

void AvmCalibrateFromBuiltInPoints() {
    if (pViewParam == nullptr) {
        return;
    }
    int32_t* cb = pViewParam->CalibBlock;
    cb[4] = 0;
    cb[0] = 523;
    cb[1] = 190;
    cb[2] = 57;
    cb[3] = 85;
    freshSetFromWorkingSet();
    for (int c = 0; c < kCameras; c++) {
        avmCalibrateExt(cb, ImagesPointsIni, c);
    }
    saveParams(cb, 1);
}

void AvmDebugExt() {
    if (pViewParam == nullptr) {
        return;
    }
    ViewParam& p = *pViewParam;
    if (loadParams(p.CalibBlock) == 0) {
        AvmCalibrateFromBuiltInPoints();
    }
    updateParams();
    deleteMeshCaches();
    build();
    p.vboUpdatePending = 1;
}

void AvmDetectCorner() {
    if (pViewParam == nullptr) {
        return;
    }
    memcpy(pViewParam->CalibPoints, ImagesPoints, sizeof(pViewParam->CalibPoints));
    for (int c = 0; c < kCameras; c++) {
        GetPoints(pViewParam->CalibPoints, c);
    }
}
