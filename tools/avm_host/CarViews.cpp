/*
 * Fits a fisheye camera to each of the four sets of ground points, hands the fits to the library
 * through its global camera arrays, and draws four views of the pictures into PNG files.
 * AvmDrawCarViews drives it: the area and the fits come first, then the saved block and AvmInit,
 * then the seam check, and last the frames. The seam check projects ground points through the
 * library's own avmProjectPoint, so it tests the fits as the library uses them. The raw pictures
 * serve twice, as grey samples for the seams and as the composite texture for the views.
 */
#include "CarViews.h"

#include "AvmGlobals.h"
#include "AvmInit.h"
#include "AvmJni.h"
#include "AvmViews.h"
#include "CameraParams.h"
#include "Projection.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <platform/render_pbuffer_context.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// One camera's result: intrinsic matrix, the four fisheye coefficients, the ground-to-camera pose
// as rotation vector and translation, and the fit's RMS error in pixels.
struct Fit {
    cv::Matx33d K;
    cv::Vec4d D;
    cv::Vec3d rvec, tvec;
    double rms;
};

bool readPoints(const std::string& path, std::vector<cv::Point3f>& world, std::vector<cv::Point2f>& pixels) {
    std::ifstream in(path);
    float x, y, z, u, v;
    // Each record is five numbers, ground x, y, z and pixel u, v. Reading stops at the end or at
    // the first text that is no number, and an incomplete last record is dropped, so both lists
    // stay equally long and paired by index.
    while (in >> x >> y >> z >> u >> v) {
        world.emplace_back(x, y, z);
        pixels.emplace_back(u, v);
    }
    return world.size() >= 20;
}

// The library's fisheye model fitted to one camera's ground points.
bool fitCamera(const std::vector<cv::Point3f>& world, const std::vector<cv::Point2f>& pixels, Fit& fit) {
    // calibrate takes one list per view; each camera has a single view, so the outer lists hold
    // one entry and the pose is read from index 0.
    std::vector<std::vector<cv::Point3f>> objects{world};
    std::vector<std::vector<cv::Point2f>> images{pixels};
    // The search starts from a focal length of 380 and the centre of the 1280 x 720 picture, 640
    // and 360. CALIB_USE_INTRINSIC_GUESS is what makes calibrate use this matrix, and
    // CALIB_FIX_SKEW keeps its skew at 0.
    cv::Mat K = (cv::Mat_<double>(3, 3) << 380, 0, 640, 0, 380, 360, 0, 0, 1), D = cv::Mat::zeros(4, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    // OpenCV reports a fit it cannot solve by throwing, which becomes an ordinary failure here.
    try {
        fit.rms = cv::fisheye::calibrate(objects, images, cv::Size(1280, 720), K, D, rvecs, tvecs,
                                         cv::fisheye::CALIB_USE_INTRINSIC_GUESS | cv::fisheye::CALIB_FIX_SKEW |
                                             cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC,
                                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-9));
    } catch (const cv::Exception& e) {
        fprintf(stderr, "camera fit: %s\n", e.what());
        return false;
    }
    fit.K = cv::Matx33d(K);
    fit.D = cv::Vec4d(D);
    fit.rvec = cv::Vec3d(rvecs[0]);
    fit.tvec = cv::Vec3d(tvecs[0]);
    // An RMS that is NaN or infinite also counts as a failed fit, although nothing was thrown.
    return std::isfinite(fit.rms);
}

// Puts the picture into an ordinary 2D texture, wraps its level 0 in an EGL image and binds that
// image to an external texture, since glTexImage2D cannot fill an external one directly. The
// display must be that of the current context. Returns 0, which is no texture name, when an
// extension function or the image is not available.
GLuint externalTexture(EGLDisplay display, const cv::Mat& rgba) {
    GLuint plain;
    glGenTextures(1, &plain);
    glBindTexture(GL_TEXTURE_2D, plain);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.cols, rgba.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    auto createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    auto target =
        reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    if (createImage == nullptr || target == nullptr) {
        return 0;
    }
    const EGLint attribs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = createImage(display, eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
                                    reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(plain)), attribs);
    if (image == EGL_NO_IMAGE_KHR) {
        return 0;
    }
    GLuint ext;
    glGenTextures(1, &ext);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, ext);
    target(GL_TEXTURE_EXTERNAL_OES, image);
    // External textures have no mipmaps, so the minifying filter has to be one that needs none.
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    return ext;
}

cv::Mat readScreen(const float* v) {
    // The viewport holds x, y, width and height with y counted from the bottom, as GL does, so the
    // rows are flipped after reading.
    const int w = (int)v[2], h = (int)v[3];
    cv::Mat rgba(h, w, CV_8UC4), bgr;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels((int)v[0], (int)v[1], w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    cv::flip(bgr, bgr, 0);
    return bgr;
}

// Grey-level agreement of neighbouring cameras where the corner sectors
// blend them: mean absolute difference of the two pictures at ground points
// both cameras see, with the points as they are and moved by `shift` cm.
double seamDifference(const std::vector<cv::Mat>& pictures, double shift) {
    const ViewParam& p = *pViewParam;
    // Ground coordinates start at the area's centre, so the samples begin outside its half sizes.
    // For an area 523 long and 190 wide, the first front left sample is x = -(95 + 20) = -115, y =
    // 261.5 + 20 = 281.5.
    const double hx = p.areaWidth / 2.0, hy = p.areaLength / 2.0;
    // corner: front or rear camera, side camera, signs of x and y
    const int corners[4][4] = {{0, 2, -1, 1}, {0, 3, 1, 1}, {1, 2, -1, -1}, {1, 3, 1, -1}};
    double sum = 0;
    int n = 0;
    for (const auto& c : corners) {
        // Steps of 4 from 20 to 120 give 26 values each way, so at most 676 points a corner and
        // 2704 in all.
        for (double dx = 20; dx <= 120; dx += 4) {
            for (double dy = 20; dy <= 120; dy += 4) {
                const double x = c[2] * (hx + dx), y = c[3] * (hy + dy);
                double u0, v0, u1, v1;
                // A result other than 0 drops the point for both cameras. The shift is added only
                // for the side camera; moving both would compare the same ground again and show no
                // misalignment.
                if (avmProjectPoint(x, y, 0, &u0, &v0, c[0]) != 0 ||
                    avmProjectPoint(x + shift, y + shift, 0, &u1, &v1, c[1]) != 0) {
                    continue;
                }
                // The cameras' numbers index the list, so it must be in camera order and hold
                // 8-bit grey pictures; at() takes the row, v, first.
                const float a = pictures[(size_t)c[0]].at<uint8_t>((int)lround(v0), (int)lround(u0));
                const float b = pictures[(size_t)c[1]].at<uint8_t>((int)lround(v1), (int)lround(u1));
                sum += fabs(a - b);
                n++;
            }
        }
    }
    // Without a shared point the result is NaN, which makes the caller's final comparison false,
    // so an empty check cannot pass.
    return n > 0 ? sum / n : NAN;
}

uint32_t noClock() {
    return 0;
}
void noSleep(uint32_t) {}

}  // namespace

int AvmDrawCarViews(const char* filesDir, int width, int height, const char* calibDir, const char* outDir) {
    const std::string in = calibDir;
    int length = 0, areaWidth = 0;
    {
        std::ifstream area(in + "/avm_area.txt");
        if (!(area >> length >> areaWidth)) {
            fprintf(stderr, "avm_host: no %s/avm_area.txt\n", calibDir);
            return 1;
        }
    }
    RenderPbufferContext gl(width, height);
    if (!gl.IsCurrent()) {
        fprintf(stderr, "avm_host: no GLES context\n");
        return 1;
    }
    std::vector<cv::Mat> pictures;
    for (int c = 0; c < kCameras; c++) {
        std::vector<cv::Point3f> world;
        std::vector<cv::Point2f> pixels;
        Fit fit;
        const std::string id = std::to_string(c);
        cv::Mat picture = cv::imread(in + "/avm_camera" + id + ".png", cv::IMREAD_GRAYSCALE);
        // The tests run in this order so that a fit is tried only with a picture and at least 20
        // points.
        if (picture.empty() || !readPoints(in + "/avm_points" + id + ".txt", world, pixels) ||
            !fitCamera(world, pixels, fit)) {
            fprintf(stderr, "avm_host: camera %d could not be fitted\n", c);
            return 1;
        }
        pictures.push_back(picture);
        m_intrinsic_matrixArray[c] = fit.K;
        distortion_coeffsArray[c] = fit.D;
        omc[c] = fit.rvec;
        Tc[c] = fit.tvec;
        printf("camera %d fitted to %zu ground points: focal %.1f, centre %.1f %.1f, RMS %.3f px\n", c, world.size(),
               fit.K(0, 0), fit.K(0, 2), fit.K(1, 2), fit.rms);
    }

    ViewParam* p = AvmAllocViewParam();
    snprintf(p->filesPath, sizeof(p->filesPath), "%s", filesDir);
    p->cameraLayout = 1;
    p->screenPreset = AvmGetScreenIndex(width, height);
    int32_t block[10] = {length, areaWidth, 57, 85, 0, 0, 0, 0, 0, 0};
    saveParams(block, 1);
    if (AvmInit(width, height, 0, 0) != 1) {
        fprintf(stderr, "avm_host: start-up failed\n");
        return 1;
    }
    printf("area %dx%d from the calibration, CalibBlock %d %d\n", length, areaWidth, p->CalibBlock[0],
           p->CalibBlock[1]);
    // This needs the global camera arrays and the block's area, so it comes after the fits and
    // AvmInit. The 25 cm shift gives a deliberately wrong seam to measure the real one against.
    const double aligned = seamDifference(pictures, 0), shifted = seamDifference(pictures, 25);
    printf("seam grey difference %.1f (%.1f with one camera moved 25 cm)\n", aligned, shifted);

    cv::Mat composite(1440, 2560, CV_8UC4);
    for (int c = 0; c < kCameras; c++) {
        cv::Mat rgba;
        cv::cvtColor(pictures[(size_t)c], rgba, cv::COLOR_GRAY2RGBA);
        // The rectangle is a window onto the composite's own pixels, so the picture must be
        // exactly 1280 x 720.
        rgba.copyTo(composite(cv::Rect((c & 1) * 1280, (c / 2) * 720, 1280, 720)));
    }
    const GLuint camera = externalTexture(gl.Display(), composite);
    if (camera == 0) {
        fprintf(stderr, "avm_host: no external texture\n");
        return 1;
    }
    const AvmFrameClock clock = {noClock, noSleep};
    AvmSetFrameClock(&clock);
    const struct {
        int view;
        const char* name;
        bool birdPanel;
    } views[] = {{1, "avm_view_top.png", true}, {5, "avm_view_orbit.png", false},
                 {8, "avm_view_front_wide.png", false}, {10, "avm_view_sides.png", false}};
    int written = 0;
    for (const auto& v : views) {
        p->viewMode = v.view;
        AvmFrame((int32_t)camera);
        // The view is read back before the next AvmFrame draws over it, from the bird panel for
        // the top view and from the side panel for the others.
        cv::Mat picture = readScreen(v.birdPanel ? p->birdViewport : p->sideViewport);
        const std::string path = std::string(outDir) + "/" + v.name;
        if (!picture.empty() && cv::imwrite(path, picture)) {
            printf("view %d: %s\n", v.view, path.c_str());
            written++;
        }
    }
    // The 4 is the number of entries in views and must change with it. The seam passes when it is
    // under half the shifted difference: with 20 shifted, 6 passes and 12 fails.
    return written == 4 && aligned < shifted / 2 ? 0 : 1;
}
