/*
 * Turns ground points into camera picture positions for texture coordinates and guide lines. The
 * public functions share project, which applies the rotation, translation, distortion and
 * intrinsics of the working set, and end in clampTo, which forces the result into the picture. Two
 * of them first move the ground point in unit steps while the picture position lies in an unwanted
 * region. A changed working set takes effect at the next call, because the cached rotation is
 * compared with f_omc each time.
 */
#include "Projection.h"

#include "AvmGlobals.h"
#include "ViewParam.h"

#include <opencv2/calib3d.hpp>

#include <math.h>
#include <float.h>

namespace {

// The rotation matrix of f_omc[c], kept per thread and camera and made again
// whenever the rotation vector changes.
struct RotationCache {
    // NAN equals nothing, so the first use of an entry computes its matrix.
    cv::Vec3d om{NAN, NAN, NAN};
    cv::Matx33d R;
};
thread_local RotationCache rotationCache[kCameras];

const cv::Matx33d& rotationOf(int c) {
    RotationCache& rc = rotationCache[c];
    const cv::Vec3d& om = f_omc[c];
    if (!(rc.om == om)) {
        cv::Rodrigues(om, rc.R);
        rc.om = om;
    }
    return rc.R;
}

// The fisheye model as the reference projection computes it, for one point
// given in single precision, result rounded to single precision.
void project(double x, double y, double z, int c, double* u, double* v) {
    // An unknown camera gives NAN, which clampTo turns into the lower bounds and a result of -1.
    if (c < 0 || c >= kCameras) {
        *u = NAN;
        *v = NAN;
        return;
    }
    cv::Vec3d X((float)x, (float)y, (float)z);
    cv::Vec3d Y = rotationOf(c) * X + f_Tc[c];
    // A point in the camera's own plane has no depth to divide by, so 1 stands in for it.
    if (fabs(Y[2]) < DBL_MIN) {
        Y[2] = 1;
    }
    double a = Y[0] / Y[2];
    double b = Y[1] / Y[2];
    double r = sqrt(a * a + b * b);
    double theta = atan(r);
    double t2 = theta * theta, t3 = t2 * theta, t4 = t2 * t2, t5 = t4 * theta;
    double t6 = t3 * t3, t7 = t6 * theta, t8 = t4 * t4, t9 = t8 * theta;
    const cv::Vec4d& k = f_distortion_coeffsArray[c];
    double thetaD = theta + k[0] * t3 + k[1] * t5 + k[2] * t7 + k[3] * t9;
    // On the optical axis r is 0 and thetaD / r is undefined; 1 is the limit it approaches there.
    double scale = r > 1e-8 ? thetaD / r : 1;
    const cv::Matx33d& K = f_intrinsic_matrixArray[c];
    *u = (float)(a * scale * K(0, 0) + K(0, 2));
    *v = (float)(b * scale * K(1, 1) + K(1, 2));
}

// A projection that is not a number (a camera set of zeros) counts as
// outside and ends at the lower bound.
int32_t clampTo(double* u, double* v, double vLow, double vHigh) {
    int32_t result = 0;
    auto clampOne = [&result](double* p, double low, double high) {
        if (*p > high) {
            *p = high;
            // Written as a negated comparison so that NAN lands here too; a plain *p < low would
            // let it through.
            result = -1;
        } else if (!(*p >= low)) {
            *p = low;
            result = -1;
        }
    };
    clampOne(u, 0, 1279);
    clampOne(v, vLow, vHigh);
    return result;
}

}  // namespace

int32_t avmProjectPoint(double x, double y, double z, double* u, double* v, int32_t c) {
    project(x, y, z, c, u, v);
    return clampTo(u, v, 3, 717);
}

int32_t avmProjectPoint2(double x, double y, double z, double* u, double* v, int32_t c) {
    project(x, y, z, c, u, v);
    return clampTo(u, v, 0, 719);
}

int32_t avmProjectPoint3(double x, double y, double z, double* u, double* v, int32_t c,
                         double* xUsed, double* yUsed) {
    project(x, y, z, c, u, v);
    int steps = 0;
    if (c == 3) {
        // Far ahead of the car, camera 3 moves the point outward until u is at most 1000; far
        // behind it, until u is at least 280. Camera 2 does the same with the sides swapped and x
        // falling. Points with y from -200 to 200 are not moved.
        if (y > 200 && *u > 1000) {
            while (*u > 1000 && steps++ < kAvmProjectMaxSteps) {
                x += 1;
                project(x, y, z, 3, u, v);
            }
        } else if (y < -200) {
            while (*u < 280 && steps++ < kAvmProjectMaxSteps) {
                x += 1;
                project(x, y, z, 3, u, v);
            }
        }
    } else if (c == 2) {
        if (y > 200 && *u < 280) {
            while (*u < 280 && steps++ < kAvmProjectMaxSteps) {
                x -= 1;
                project(x, y, z, 2, u, v);
            }
        } else if (y < -200) {
            while (*u > 1000 && steps++ < kAvmProjectMaxSteps) {
                x -= 1;
                project(x, y, z, 2, u, v);
            }
        }
    }
    if (xUsed != nullptr) {
        *xUsed = x;
    }
    if (yUsed != nullptr) {
        *yUsed = y;
    }
    return clampTo(u, v, 0, 719);
}

int32_t avmProjectPoint_track(double x, double y, double z, double* u, double* v, int32_t c) {
    project(x, y, z, c, u, v);
    if (c == 0 && pViewParam != nullptr) {
        // Forward limit for a moved point: an areaLength of 500 gives 280.
        auto limit = [] { return pViewParam->areaLength * 0.5 + 30; };
        int steps = 0;
        // A point on the right should not show in the left half of the upper picture. It goes
        // forward until it leaves that quarter or reaches the limit. Points with x = 0 are left
        // alone.
        if (x > 0 && y < limit() && *v < 360 && *u < 640) {
            while (y < limit() && *u < 640 && *v < 360 && steps++ < kAvmProjectMaxSteps) {
                y += 1;
                project(x, y, z, 0, u, v);
            }
        } else if (x < 0 && y < limit() && *v < 360 && *u > 640) {
            while (y < limit() && *u > 640 && *v < 360 && steps++ < kAvmProjectMaxSteps) {
                y += 1;
                project(x, y, z, 0, u, v);
            }
        }
    }
    return clampTo(u, v, 3, 717);
}
