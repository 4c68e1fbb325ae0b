// Stand-in for the camera calibration of start-up: a nominal camera per
// side, without distortion, until the cloth calibration arrives. The
// built-in points are not used; the parameter file it leads to is marked
// nominal, so that the real calibration replaces it on a later start.

#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "AvmGlobals.h"
#include "CameraParams.h"
#include "ViewParam.h"

#include <opencv2/calib3d.hpp>

#include <math.h>

namespace {

// A nominal fisheye camera over the calibrated area: 45 degrees down, at
// the middle of its side of the area.
void nominalCamera(const int32_t* calibBlock, int c) {
    const double halfLength = calibBlock[0] * 0.5, halfWidth = calibBlock[1] * 0.5;
    struct Mount {
        double forwardX, forwardY, rightX, rightY, centreX, centreY, height;
    };
    const Mount mounts[4] = {
        {0, 1, 1, 0, 0, halfLength, 80},
        {0, -1, -1, 0, 0, -halfLength, 80},
        {-1, 0, 0, 1, -halfWidth, 0, 100},
        {1, 0, 0, -1, halfWidth, 0, 100},
    };
    const Mount& m = mounts[c];
    const double pitch = M_PI / 4;
    cv::Vec3d z(m.forwardX * cos(pitch), m.forwardY * cos(pitch), -sin(pitch));
    cv::Vec3d x(m.rightX, m.rightY, 0);
    cv::Vec3d y = z.cross(x);
    cv::Matx33d R(x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]);
    cv::Vec3d centre(m.centreX, m.centreY, m.height);
    cv::Rodrigues(R, omc[c]);
    Tc[c] = -(R * centre);
    m_intrinsic_matrixArray[c] = cv::Matx33d(330, 0, 640, 0, 330, 360, 0, 0, 1);
    distortion_coeffsArray[c] = cv::Vec4d(0, 0, 0, 0);
}

}  // namespace

int32_t avmCalibrateExt(int32_t* calibBlock, const float* points, int32_t camera) {
    (void)points;
    if (calibBlock == nullptr || camera < 0 || camera >= kCameras) {
        return 0;
    }
    nominalCamera(calibBlock, camera);
    AvmMarkFreshSetNominal();
    AVM_LOGI("---------camera %d: nominal parameters without distortion, not calibrated from the points", camera);
    return 1;
}

int32_t AvmDebug() {
    ViewParam& p = *pViewParam;
    for (int c = 0; c < kCameras; c++) {
        if (avmCalibrateExt(p.CalibBlock, p.CalibPoints, c) != 1) {
            p.failedCamera = c + 1;
            return 0;
        }
    }
    saveParams(p.CalibBlock, 1);
    // the caches carry the camera set they were made from and are rebuilt
    build();
    return 1;
}
