// One camera from the cloth's pattern points: a fixed series of fisheye
// calibration trials seeded from the lens table, the best accepted one kept
// in the camera's fresh entry as it is found.

#include "AvmCalibration.h"

#include "AvmFiles.h"
#include "AvmGlobals.h"
#include "FisheyeCalibrate.h"
#include "ViewParam.h"

#include <math.h>
#include <string.h>

#include <algorithm>

// Starting values for the trials here and for the start lines. The distortion columns matter only
// where the flags leave coefficients free, since the calibration starts held ones at 0. In each
// row fx is at least fy.
const LensRecord lens[kLensRecords] = {
    {366.831f, 353.669f, 0.0720695f, -0.0314184f, 0, 0},  {341.39f, 328.797f, 0.0162703f, -0.00191971f, 0, 0},
    {377.538f, 363.837f, 0.0634018f, -0.0272666f, 0, 0},  {344.258f, 331.502f, 0.0167667f, -0.00485492f, 0, 0},
    {372.157f, 358.671f, -0.0259027f, -0.00556729f, 0, 0}, {394.18f, 379.315f, -0.0217545f, -0.00589981f, 0, 0},
    {393.883f, 379.552f, -0.0241045f, -0.00470216f, 0, 0}, {407.0001f, 407.0001f, -0.04826f, -0.0008f, 0, 0},
    {389.8701f, 389.8701f, 0.04868f, -0.03075f, 0, 0},    {367.2901f, 367.2901f, 0.02119f, 0.00554f, 0, 0},
    {545.3801f, 527.9411f, -0.155006f, 0.0149324f, 0, 0}, {390.1401f, 390.1401f, -0.01767f, -0.00922f, 0, 0},
    {410.2501f, 394.1701f, -0.03955f, -0.00376f, 0, 0},   {339.8301f, 326.0061f, 0.122854f, -0.0285974f, 0, 0},
    {378.5421f, 367.8281f, -0.0216059f, -0.0060811f, 0, 0}, {433.0541f, 415.1671f, -0.021285f, -0.00555175f, 0, 0},
    {367.8941f, 353.1191f, -0.021623f, -0.00657458f, 0, 0}, {389.0951f, 376.7011f, -0.0252783f, -0.00577522f, 0, 0},
    {405.8411f, 393.8441f, -0.020073f, -0.0092354f, 0, 0}, {369.9501f, 356.6721f, 0.0780572f, -0.0339049f, 0, 0},
    {400.3161f, 385.4591f, -0.0182234f, -0.00940864f, 0, 0}, {402.4341f, 387.2501f, -0.0256591f, -0.00760393f, 0, 0},
    {371.1891f, 360.1551f, 0.0155021f, -0.019829f, 0, 0},  {301.1481f, 291.7971f, 0.140608f, -0.0589812f, 0, 0},
    {299.0351f, 290.4321f, 0.0195808f, -0.0024926f, 0, 0}, {329.7961f, 320.0701f, 0.0935288f, -0.0193944f, 0, 0},
    {328.6621f, 320.6161f, 0.0659234f, -0.031454f, 0, 0},  {338.2701f, 326.2601f, 0.0771686f, -0.0460444f, 0, 0},
    {371.8701f, 371.8701f, -0.02605f, -0.0076f, 0, 0},     {359.5911f, 346.2611f, 0.0916644f, -0.02544f, 0, 0},
    {393.0021f, 380.1391f, -0.0401848f, -0.0113413f, 0, 0}, {295.2281f, 286.3781f, 0.0230336f, -0.00217565f, 0, 0},
    {391.6541f, 379.4351f, -0.0027388f, -0.0134855f, 0, 0}, {371.7961f, 359.2711f, 0.0392948f, -0.0258247f, 0, 0},
    {357.8061f, 346.3881f, -0.0240034f, -0.00778648f, 0, 0},
};

namespace {

// A (251) frees fx, fy, cx and cy with all distortion held. B (6347) holds the focal lengths and
// frees cx, cy, k1 and k2. C (202) takes no guess and frees both focal lengths, the centre, k1 and
// k2. D (1787) frees only fx and fy.
constexpr int kFlagsA = 251, kFlagsB = 6347, kFlagsC = 202, kFlagsD = 1787;
// Above every threshold below, so a run without an accepted trial opens each later phase its
// camera may enter and ends as a failure.
constexpr double kNoTrial = 100.0;
// Board points equal to these eight values mean that no board was detected; the same eight serve
// all four cameras.
constexpr float kBoardDefaults[8] = {560, 412, 720, 412, 560, 475, 720, 475};

// A ground corner: lateral and lengthwise sign and which distance.
struct RectCorner {
    int8_t sx;
    bool outer;  // Xo, else Xi
    int8_t sy;
    bool far;  // Yf, else Yn
};
// The order is the pairing: entry k belongs to the camera's k-th detected pixel. For camera 0,
// type 0 and length 523, the first entry gives (-210, 371.5).
constexpr RectCorner kRectCorners[4][8] = {
    {{-1, 1, 1, 1}, {-1, 0, 1, 1}, {-1, 1, 1, 0}, {-1, 0, 1, 0}, {1, 0, 1, 1}, {1, 1, 1, 1}, {1, 0, 1, 0}, {1, 1, 1, 0}},
    {{1, 1, -1, 1}, {1, 0, -1, 1}, {1, 1, -1, 0}, {1, 0, -1, 0}, {-1, 0, -1, 1}, {-1, 1, -1, 1}, {-1, 0, -1, 0}, {-1, 1, -1, 0}},
    {{-1, 1, -1, 1}, {-1, 1, -1, 0}, {-1, 0, -1, 1}, {-1, 0, -1, 0}, {-1, 1, 1, 0}, {-1, 1, 1, 1}, {-1, 0, 1, 0}, {-1, 0, 1, 1}},
    {{1, 1, 1, 1}, {1, 1, 1, 0}, {1, 0, 1, 1}, {1, 0, 1, 0}, {1, 1, -1, 0}, {1, 1, -1, 1}, {1, 0, -1, 0}, {1, 0, -1, 1}},
};

struct GroundPoint {
    float a, b;
};

// Moves a coordinate away from the car's middle line, whichever side it is on: -210 widened by 20
// becomes -230.
float widen(float a, float w) {
    return a > 0 ? (float)(a + w) : (float)(a - w);
}

// Lateral and lengthwise distances of the square corners. Type 1 has squares of 60 by 60 that
// start 30 beyond the area's end, the other types 100 by 100 that start 10 beyond it. With length
// 523 the latter run from 271.5 to 371.5.
void rectangleCorners(const int32_t* cb, int cam, GroundPoint* out) {
    const int t = cb[4];
    float xo, xi, yf, yn;
    if (t == 1) {
        const double h = cb[0] / 2.0;
        xo = 190;
        xi = 130;
        yf = (float)(h + 90);
        yn = (float)(h + 30);
    } else {
        const float h = (float)cb[0] / 2;
        xo = 210;
        xi = 110;
        yf = h + 110;
        yn = h + 10;
    }
    const bool wide = (t == 2 || t == 3 || t == 4) && cb[6] > 440;
    // Half the extra width goes to each side, so a width of 480 moves the corners out by 20. It is
    // used only above 440; a narrower cloth keeps the standard distances.
    const float w = (float)((cb[6] - 440) * 0.5);
    for (int k = 0; k < 8; k++) {
        const RectCorner& c = kRectCorners[cam][k];
        float a = c.sx * (c.outer ? xo : xi);
        if (wide) {
            a = widen(a, w);
        }
        out[k] = {a, c.sy * (c.far ? yf : yn)};
    }
}

void boardCorners(const int32_t* cb, int cam, GroundPoint* out) {
    const double h = cb[0] / 2.0;
    const float cf = (float)(h + 90), cn = (float)(h + 30);
    // Side boards are placed back from the area's front end: length 523 and cb[5] = 160 put them
    // between -28.5 and 71.5.
    const float s1 = (float)(h - cb[5] - 130), s2 = (float)(h - cb[5] - 30);
    const GroundPoint table[4][4] = {
        {{-50, cf}, {50, cf}, {-50, cn}, {50, cn}},
        {{50, -cf}, {-50, -cf}, {50, -cn}, {-50, -cn}},
        {{-190, s1}, {-190, s2}, {-130, s1}, {-130, s2}},
        {{190, s2}, {190, s1}, {130, s2}, {130, s1}},
    };
    // Only the side cameras' boards move outwards with a wider cloth; those of cameras 0 and 1 lie
    // centred on the middle line.
    const bool wide = (cb[4] == 3 || cb[4] == 4) && cb[6] > 440 && cam >= 2;
    const float w = (float)((cb[6] - 440) * 0.5);
    for (int k = 0; k < 4; k++) {
        out[k] = table[cam][k];
        if (wide) {
            out[k].a = widen(out[k].a, w);
        }
    }
}

struct Best {
    int cam;
    double rms = kNoTrial;
    float cx = 639.5f;
};

// Asks for finite points whose bounding box is at least one pixel in both directions. The finite
// test comes first because NaN would slip through the min and max comparisons.
bool fixesCamera(const std::vector<cv::Point2f>& image) {
    float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    for (const cv::Point2f& p : image) {
        if (!isfinite(p.x) || !isfinite(p.y)) {
            return false;
        }
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    return maxX - minX >= 1 && maxY - minY >= 1;
}

// The ratio comes last, when both focal lengths are known to be positive. NaN fails the
// comparisons and is refused.
bool focalTest(const cv::Matx33d& K) {
    return K(0, 0) >= K(1, 1) && K(0, 0) > 0 && K(1, 1) > 0 && K(0, 0) / K(1, 1) < 2.0;
}

bool coefficientTest(const cv::Vec4d& D) {
    return D[0] > -1 && D[0] < 1 && D[1] > -1 && D[1] < 1;
}

// Writes straight into the camera's global entry. A run that ends with a best error between 8 and
// 100 has therefore changed the entry although it returns 0; a caller that needs the old values
// must restore them.
void accept(Best& best, double rms, const cv::Matx33d& K, const cv::Vec4d& D, const cv::Vec3d& r, const cv::Vec3d& t) {
    best.rms = rms;
    m_intrinsic_matrixArray[best.cam] = K;
    distortion_coeffsArray[best.cam] = D;
    omc[best.cam] = r;
    Tc[best.cam] = t;
}

}  // namespace

// Expects 96 floats: 16 for each camera's eight square corners, then from index 64 on 8 for each
// camera's four board corners. Returns 1 when the best error is at most 8 pixels, otherwise 0,
// also for a bad camera or cloth type.
int32_t avmCalibrateWith(const int32_t* cb, const float* points, int32_t cam, const AvmTrialFn& trial) {
    if (cb == nullptr || points == nullptr || cam < 0 || cam >= kCameras) {
        return 0;
    }
    const int t = cb[4];
    if (t < 0 || t > 4) {
        return 0;
    }
    const int32_t refLimit = pViewParam != nullptr ? pViewParam->calibRefLimit : 560;
    const float refLength = pViewParam != nullptr ? pViewParam->calibRefLength : 520.0f;
    // Object points are divided by s, which shrinks the area. Length 523 gives 523 / 468, taking
    // the length to 468, and with the default limits 600 gives 600 / 520. Type 1 keeps its true
    // size.
    float s = 1.0f;
    if (t != 1) {
        const float L = (float)cb[0];
        s = cb[0] > refLimit ? L / refLength : L / (L - 55);
    }
    const bool boardUsed = t == 1 || t == 3 || t == 4;
    bool boardFound = false;
    if (boardUsed) {
        for (int k = 0; k < 8; k++) {
            // One differing value is enough. The raw pixels are compared, before the row offset is
            // added.
            boardFound = boardFound || points[64 + 8 * cam + k] != kBoardDefaults[k];
        }
    }
    const float e = cb[8] == 1 ? 7.0f : 0.0f;

    GroundPoint ground[12];
    rectangleCorners(cb, cam, ground);
    std::vector<cv::Point2f> image;
    for (int k = 0; k < 8; k++) {
        image.emplace_back(points[16 * cam + 2 * k], points[16 * cam + 2 * k + 1] + e);
    }
    if (boardFound) {
        // Board corners follow the eight square corners in both arrays, so index k stays a
        // matching pair. Without a board, ground[8] to ground[11] are never read.
        boardCorners(cb, cam, ground + 8);
        for (int k = 0; k < 4; k++) {
            image.emplace_back(points[64 + 8 * cam + 2 * k], points[64 + 8 * cam + 2 * k + 1] + e);
        }
    }
    // points that cannot fix a camera (a camera not found, all at (0, 0);
    // not numbers) are no calibration, whatever error a fit to them shows
    if (!fixesCamera(image)) {
        AVM_LOGI("------MinRms:%f", kNoTrial);
        // No trial has run yet, so the camera's entry is as it was before the call.
        return 0;
    }
    std::vector<cv::Point3f> object;
    for (size_t k = 0; k < image.size(); k++) {
        object.emplace_back(ground[k].a / s, ground[k].b / s, 0.0f);
    }
    if (boardUsed) {
        AVM_LOGI("------calibrate,chessboardFlag:%d", boardFound ? 1 : 0);
    }

    Best best;
    best.cam = cam;
    // a trial that raises (an OpenCV assertion on degenerate points) is a
    // rejected trial, not the end of the host's call
    auto run = [&](cv::Matx33d& K, cv::Vec4d& D, cv::Vec3d& r, cv::Vec3d& tv, int flags) {
        try {
            return trial(object, image, K, D, r, tv, flags);
        } catch (const std::exception&) {
            return (double)NAN;
        }
    };
    // Strictly smaller, so the earliest of equal trials is kept. An error of exactly 0 is refused
    // as well.
    auto valid = [&](double rms) { return !isnan(rms) && rms > 0 && rms < best.rms; };
    auto rowStart = [](const LensRecord& row, double cx, cv::Matx33d& K, cv::Vec4d& D) {
        K = cv::Matx33d(row.fx, 0, cx, 0, row.fy, 359.5, 0, 0, 1);
        D = cv::Vec4d(row.k1, row.k2, row.k3, row.k4);
    };

    // Phase A tries every row without an early stop, because a later row may still give a smaller
    // error.
    for (const LensRecord& row : lens) {
        cv::Matx33d K;
        cv::Vec4d D;
        cv::Vec3d r, tv;
        rowStart(row, 639.5, K, D);
        double rms = run(K, D, r, tv, kFlagsA);
        // Equal focal lengths cost half a pixel, and the raised figure is what gets stored and
        // compared: 1.2 becomes 1.7 and so opens phase B. A K with fx below fy is refused by
        // focalTest anyway.
        if (K(0, 0) <= K(1, 1)) {
            rms += 0.5;
        }
        if (valid(rms) && focalTest(K)) {
            accept(best, rms, K, D, r, tv);
        }
    }
    if (best.rms >= 1.6) {
        for (const LensRecord& row : lens) {
            cv::Matx33d K;
            cv::Vec4d D;
            cv::Vec3d r, tv;
            rowStart(row, 639.5, K, D);
            const double rms = run(K, D, r, tv, kFlagsB);
            // The flags hold fx and fy at the row's values, so the freed coefficients are tested
            // instead of the focal lengths.
            if (valid(rms) && coefficientTest(D)) {
                accept(best, rms, K, D, r, tv);
            }
        }
    }
    if (best.rms >= 2.0) {
        // Without the guess bit the calibration picks its own start from the picture size; these
        // zeros are not used as one, and a single trial is enough.
        cv::Matx33d K = cv::Matx33d::zeros();
        cv::Vec4d D(0, 0, 0, 0);
        cv::Vec3d r, tv;
        double rms = run(K, D, r, tv, kFlagsC);
        if (K(0, 0) <= K(1, 1)) {
            rms += 0.5;
        }
        if (valid(rms) && focalTest(K) && coefficientTest(D)) {
            accept(best, rms, K, D, r, tv);
        }
    }
    if (cam != 0 && best.rms >= 5.0) {
        for (const LensRecord& row : lens) {
            // The centre is held during a trial, so it is scanned from outside: 540 to 735 in
            // steps of 5, which makes 1400 trials over the 35 rows. Camera 0 never gets here.
            for (int i = 0; i < 40; i++) {
                cv::Matx33d K;
                cv::Vec4d D;
                cv::Vec3d r, tv;
                rowStart(row, 540 + 5 * i, K, D);
                const double rms = run(K, D, r, tv, kFlagsD);
                if (valid(rms)) {
                    accept(best, rms, K, D, r, tv);
                    best.cx = (float)K(0, 2);
                }
            }
        }
        // Fine search in single pixels around the best centre, run only if the scan got below 5.
        // From 600 the first try is 596.
        if (best.rms < 5.0) {
            for (int j = 0; j < 8; j++) {
                // A reference to the live entry: each pass starts from the focal lengths of the
                // trial accepted last.
                const cv::Matx33d& fresh = m_intrinsic_matrixArray[cam];
                cv::Matx33d K(fresh(0, 0), 0, best.cx - 4 + j, 0, fresh(1, 1), 359.5, 0, 0, 1);
                cv::Vec4d D = distortion_coeffsArray[cam];
                cv::Vec3d r, tv;
                const double rms = run(K, D, r, tv, kFlagsD);
                if (valid(rms)) {
                    accept(best, rms, K, D, r, tv);
                    best.cx = (float)K(0, 2);
                }
            }
        }
    }

    AVM_LOGI("------MinRms:%f", best.rms);
    // Below 50 a trial of this run was accepted, so the entry holds its values.
    if (best.rms < 50.0) {
        AVM_LOGI("------fx,fy:%f,%f", m_intrinsic_matrixArray[cam](0, 0), m_intrinsic_matrixArray[cam](1, 1));
    }
    return best.rms <= 8.0 ? 1 : 0;
}

int32_t avmCalibrateExt(int32_t* calibBlock, const float* points, int32_t cam) {
    return avmCalibrateWith(calibBlock, points, cam,
                            [](const std::vector<cv::Point3f>& object, const std::vector<cv::Point2f>& image,
                               cv::Matx33d& K, cv::Vec4d& D, cv::Vec3d& r, cv::Vec3d& t, int flags) {
                                // The criterion is EPS alone, so the count of 50 has no effect.
                                // The picture size matters only to phase C, which starts without a
                                // guess.
                                return AvmFisheyeCalibrate(object, image, cv::Size(1280, 720), K, D, r, t, flags,
                                                           cv::TermCriteria(cv::TermCriteria::EPS, 50, 1e-6));
                            });
}
