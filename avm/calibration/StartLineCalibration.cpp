// The cameras from the painted start lines: points on the detected edges,
// projected into the pictures with the working set, paired with the same
// rows on edges straightened to the front camera's columns near the car.
#include "AvmCalibration.h"

#include "AvmBirdFrame.h"
#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmGlobals.h"
#include "AvmLineHelpers.h"
#include "AvmStartline.h"
#include "AvmTrack.h"
#include "CameraParams.h"
#include "FisheyeCalibrate.h"
#include "Projection.h"
#include "ViewParam.h"

#include <math.h>
#include <string.h>
#include <unistd.h>

namespace {

// A, B and C are the words of the pattern calibration. D (6395) holds the focal lengths and all
// distortion and frees only cx and cy.
constexpr int kFlagsA = 251, kFlagsB = 6347, kFlagsC = 202, kFlagsD = 6395;
constexpr double kNoTrial = 100.0;

// Stand in for edges that were not detected, as x, y of one end and x, y of the other. Edges 0 to
// 3 belong to camera 0, 4 to 7 to camera 1, 8 and 9 to camera 2, 10 and 11 to camera 3.
constexpr float kDefaultEdges[12][4] = {
    {80, 1, 78, 46},    {91, 8, 88, 55},    {273, 36, 269, 93}, {284, 34, 279, 91},
    {64, 513, 64, 596}, {74, 511, 74, 546}, {257, 486, 255, 588}, {267, 505, 266, 592},
    {70, 130, 70, 203}, {81, 153, 81, 239}, {258, 410, 258, 462}, {269, 430, 269, 465},
};

constexpr const char* kMeshCaches[6] = {"/common/data.bin",  "/common/data2d.bin", "/common/dataF.bin",
                                        "/common/dataB.bin", "/common/dataL.bin",  "/common/dataR.bin"};

// column(row) of an edge, two pixels left of it
struct EdgeFn {
    bool vertical;
    float x, k, b;
    // Fits row = k * column + b through the two ends, and column() inverts it. Edge {80, 1, 78,
    // 46} is shifted to 78 and 76, giving k = -22.5 and b = 1756, so row 46 yields column 76. An
    // upright edge has no finite k and keeps its column in x.
    explicit EdgeFn(const float* e) {
        const float X1 = e[0] - 2, X2 = e[2] - 2;
        vertical = X1 == X2;
        x = X1, k = 0, b = 0;
        if (!vertical) {
            k = (e[3] - e[1]) / (X2 - X1);
            b = e[1] + (e[3] - e[1]) * (-X1) / (X2 - X1);
            if (k == 0) {
                vertical = true;
                x = b;
            }
        }
    }
    float column(float row) const { return vertical ? x : (row - b) / k; }
};

// The lateral position is fixed at 0, as only the picture row of a lengthwise position is wanted.
float rowOf(double groundY) {
    float px, py;
    AvmWorldPoint2Pixcel(0, (float)groundY, &px, &py);
    return py;
}

bool focalTest(const cv::Matx33d& K) {
    return K(0, 0) >= K(1, 1) && K(0, 0) > 0 && K(1, 1) > 0 && K(0, 0) / K(1, 1) < 2.0;
}

bool coefficientTest(const cv::Vec4d& D) {
    return D[0] > -1 && D[0] < 1 && D[1] > -1 && D[1] < 1;
}

double libraryTrial(const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image, cv::Matx33d& K,
                    cv::Vec4d& D, cv::Vec3d& r, cv::Vec3d& t, int flags) {
    return AvmFisheyeCalibrate(object, image, cv::Size(1280, 720), K, D, r, t, flags,
                               cv::TermCriteria(cv::TermCriteria::EPS, 50, 1e-6));
}

// Shared by every later avmCalibrateLL call in the process; whoever replaces it has to pass null
// afterwards to get the library's calibration back.
AvmTrialFn lensTrial = libraryTrial;

}  // namespace

void AvmSetStartLineTrial(const AvmTrialFn* trial) {
    // The explicit AvmTrialFn gives both branches of the conditional the same type.
    lensTrial = trial != nullptr ? *trial : AvmTrialFn(libraryTrial);
}

// Works on twelve pairs, 24 floats for each camera in both arrays. It returns 1 even when no trial
// was accepted; the camera's entry then stays as the caller left it.
int32_t avmCalibrateLL(const float* objectXY, const float* points, int32_t cam) {
    std::vector<cv::Point2f> image;
    std::vector<cv::Point3f> object;
    for (int k = 0; k < 12; k++) {
        image.emplace_back(points[24 * cam + 2 * k], points[24 * cam + 2 * k + 1]);
        object.emplace_back(objectXY[24 * cam + 2 * k], objectXY[24 * cam + 2 * k + 1], 0.0f);
    }
    double best = kNoTrial;
    auto run = [&](cv::Matx33d& K, cv::Vec4d& D, cv::Vec3d& r, cv::Vec3d& t, int flags) {
        try {
            return lensTrial(object, image, K, D, r, t, flags);
        } catch (const std::exception&) {
            return (double)NAN;
        }
    };
    // an error of 1 pixel or more is no better than the picture it came from
    auto valid = [&](double rms) { return !isnan(rms) && rms > 0 && rms < best && rms < 1.0; };
    // Later trials must beat this error, and the entry is overwritten at once, so at the end it
    // holds the best trial.
    auto accept = [&](double rms, const cv::Matx33d& K, const cv::Vec4d& D, const cv::Vec3d& r, const cv::Vec3d& t) {
        best = rms;
        m_intrinsic_matrixArray[cam] = K;
        distortion_coeffsArray[cam] = D;
        omc[cam] = r;
        Tc[cam] = t;
    };
    auto rowStart = [](const LensRecord& row, cv::Matx33d& K, cv::Vec4d& D) {
        K = cv::Matx33d(row.fx, 0, 639.5, 0, row.fy, 359.5, 0, 0, 1);
        D = cv::Vec4d(row.k1, row.k2, row.k3, row.k4);
    };
    for (const LensRecord& row : lens) {
        cv::Matx33d K;
        cv::Vec4d D;
        cv::Vec3d r, t;
        rowStart(row, K, D);
        const double rms = run(K, D, r, t, kFlagsA);
        if (valid(rms) && focalTest(K)) {
            accept(rms, K, D, r, t);
        }
    }
    // Later phases run unless the error is already below a tenth of a pixel, a far tighter limit
    // than for the cloth, as these pixels were computed by projection and not detected.
    if (best >= 0.1) {
        for (const LensRecord& row : lens) {
            cv::Matx33d K;
            cv::Vec4d D;
            cv::Vec3d r, t;
            rowStart(row, K, D);
            const double rms = run(K, D, r, t, kFlagsB);
            if (valid(rms) && coefficientTest(D)) {
                accept(rms, K, D, r, t);
            }
        }
    }
    if (best >= 0.1) {
        cv::Matx33d K = cv::Matx33d::zeros();
        cv::Vec4d D(0, 0, 0, 0);
        cv::Vec3d r, t;
        const double rms = run(K, D, r, t, kFlagsC);
        if (valid(rms) && focalTest(K) && coefficientTest(D)) {
            accept(rms, K, D, r, t);
        }
    }
    if (best >= 0.1) {
        // Last try from the camera as it works now, taken as copies so that the trial cannot alter
        // the working set. Distortion is held and therefore starts at 0, not at the copied values.
        cv::Matx33d K = f_intrinsic_matrixArray[cam];
        cv::Vec4d D = f_distortion_coeffsArray[cam];
        cv::Vec3d r, t;
        const double rms = run(K, D, r, t, kFlagsD);
        if (valid(rms) && focalTest(K) && coefficientTest(D)) {
            accept(rms, K, D, r, t);
        }
    }
    AVM_LOGI("------MinRms:%f", best);
    if (best < 50.0) {
        AVM_LOGI("------fx,fy:%f,%f", m_intrinsic_matrixArray[cam](0, 0), m_intrinsic_matrixArray[cam](1, 1));
    }
    return 1;
}

void AvmDebugLL() {
    if (pViewParam == nullptr) {
        return;
    }
    ViewParam& p = *pViewParam;
    float edges[12][4];
    int32_t found[12];
    {
        std::lock_guard<std::mutex> lock(AvmLaneMutex);
        // the edges of a detection still running are not yet the start lines
        if (AvmStartlineRunning()) {
            AVM_LOGE("---------AvmDebugLL: start-line detection running, request refused");
            return;
        }
        // Copies are taken under the lock so that the long calibration below can run without
        // holding it.
        memcpy(edges, p.laneEdges, sizeof(edges));
        memcpy(found, p.laneEdgeFound, sizeof(found));
    }
    std::vector<EdgeFn> fn;
    for (int j = 0; j < 12; j++) {
        fn.emplace_back(found[j] == 1 ? edges[j] : kDefaultEdges[j]);
    }
    // Rows 10 beyond the area's front and rear ends, and below them rows 100 beyond, which bound
    // the samples for the side cameras.
    const float yF = rowOf((float)(p.areaLength * 0.5 + 10)), yR = rowOf((float)(-p.areaLength * 0.5 - 10));
    const float yT = rowOf((float)(p.areaLength * 0.5 + 100)), yB = rowOf((float)(-p.areaLength * 0.5 - 100));
    const float H = p.birdViewport[3];
    float xref[4];
    for (int j = 0; j < 4; j++) {
        // The column of each front edge at row yF becomes the upright line that all samples of the
        // matching edges are straightened to.
        xref[j] = fn[j].column(yF);
    }
    struct Sample {
        int edge, ref;
        float row;
    };
    // The order decides the camera: 4 edges with 3 rows, again 4 with 3, then 4 with 6 make 48
    // samples, and each block of 12 belongs to one camera through i / 12 below.
    std::vector<Sample> samples;
    for (int j = 0; j < 4; j++) {
        for (int s = 0; s < 3; s++) {
            // The end row is left out: with yF = 60 the rows are 0, 20 and 40.
            samples.push_back({j, j, s * (yF / 3)});
        }
    }
    for (int j = 4; j < 8; j++) {
        for (int s = 0; s < 3; s++) {
            samples.push_back({j, j - 4, yR + s * ((H - yR) / 3)});
        }
    }
    for (int j = 8; j < 12; j++) {
        for (int s = 0; s < 6; s++) {
            samples.push_back({j, j - 8, yT + s * ((yB - yT) / 6)});
        }
    }
    float objectXY[96];
    for (int i = 0; i < 48; i++) {
        const Sample& s = samples[i];
        float wx, wy, ox, oy;
        // Two ground points for each sample. The one on the detected edge is projected with the
        // working cameras to find the pixel that shows it; the one on the straight line says where
        // that pixel should lie on the ground. Fitting one to the other corrects the camera.
        AvmPixcel2WorldPoint(fn[s.edge].column(s.row), s.row, &wx, &wy);
        AvmPixcel2WorldPoint(xref[s.ref], s.row, &ox, &oy);
        objectXY[2 * i] = ox;
        objectXY[2 * i + 1] = oy;
        double u = 0, v = 0;
        avmProjectPoint(wx, wy, 0, &u, &v, i / 12);
        // Overwrites the 96 pattern values in CalibPoints, which are not restored afterwards.
        p.CalibPoints[2 * i] = (float)u;
        p.CalibPoints[2 * i + 1] = (float)v;
    }
    // a camera this run leaves alone is saved as it works now, not as the
    // zeros or older trials of its fresh entry
    m_intrinsic_matrixArray = f_intrinsic_matrixArray;
    distortion_coeffsArray = f_distortion_coeffsArray;
    omc = f_omc;
    Tc = f_Tc;
    // A camera is calibrated only if its named edges were detected; for cameras 0 and 1 that means
    // both of a pair. Defaults alone never start a run.
    const bool runs[4] = {found[0] != 0 && found[2] != 0, found[4] != 0 && found[6] != 0, found[8] != 0,
                          found[10] != 0};
    for (int c = 0; c < kCameras; c++) {
        if (runs[c] && avmCalibrateLL(objectXY, p.CalibPoints, c) != 1) {
            return;
        }
    }
    // The cached meshes belong to the old cameras, so they are removed before the new parameters
    // are saved and build() is called.
    for (const char* suffix : kMeshCaches) {
        unlink(AvmFilesPath(suffix).c_str());
    }
    unlink(AvmFilesPath("/common/params.bin").c_str());
    saveParams(p.CalibBlock, 0);
    updateParams();
    build();
    if (p.track != nullptr && p.track->drawer != nullptr) {
        p.track->drawer->normalDirty = p.track->drawer->singleDirty = p.track->drawer->wideDirty = 1;
    }
}
