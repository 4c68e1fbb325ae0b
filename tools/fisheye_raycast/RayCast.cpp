/*
 * Draws checkerboards on the ground plane y = 0 through a fisheye lens by casting rays back from
 * picture points, and finds the true board corners by projecting the other way. Render passes
 * batches of points to Caster, which undistorts them, turns them into world rays and asks Shade
 * for the grey level where they meet the ground. TrueCorners projects forward with the pose from
 * CameraPose. Both directions share the same rotation, camera matrix and distortion, which keeps
 * picture and corners in agreement.
 */
#include "RayCast.h"

#include <cmath>
#include <random>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace raycast {

namespace {

cv::Vec3d Unit(const cv::Vec3d& v) { return v * (1.0 / cv::norm(v)); }

// Rows of the world-to-camera rotation: right, down, forward.
cv::Matx33d Rotation(const View& view)
{
    const cv::Vec3d forward = Unit(view.lookAt - view.position);
    // The view direction must not be parallel to up, or this cross product has no length to
    // normalise. Looking along +x with up +y gives right = +z and down = -y.
    const cv::Vec3d right = Unit(forward.cross(view.up));
    const cv::Vec3d down = forward.cross(right);
    return cv::Matx33d(right[0], right[1], right[2], down[0], down[1], down[2], forward[0],
                       forward[1], forward[2]);
}

// Grey level of the ground point, boards painted in order.
double Shade(const std::vector<Board>& boards, const Look& look, const cv::Vec3d& g)
{
    // Starts as bare ground; a later board overwrites an earlier one where they overlap.
    double shade = look.ground;
    for (const Board& b : boards) {
        const cv::Vec3d d = g - b.origin;
        const double u = d.dot(b.axisU) / b.square;
        const double v = d.dot(b.axisV) / b.square;
        // u and v count squares from the first inner corner, so the pattern begins one square
        // before it. With 7 columns and a margin of 1 the squares span -1 to 7 and the white
        // border reaches -2 to 8.
        const double lo = -1.0 - b.margin;
        if (u < lo || v < lo || u > b.columns + b.margin || v > b.rows + b.margin) continue;
        if (u < -1.0 || v < -1.0 || u > b.columns || v > b.rows) {
            shade = look.white;
            continue;
        }
        // floor rather than a plain cast, which would merge the squares on both sides of 0: -0.5
        // has to give -1. A negative odd sum leaves remainder -1, which still counts as white.
        const long cell = static_cast<long>(std::floor(u)) + static_cast<long>(std::floor(v));
        shade = (cell % 2 == 0) ? look.black : look.white;
    }
    return shade;
}

}  // namespace

cv::Matx33d CameraMatrix(const Lens& lens)
{
    return cv::Matx33d(lens.fx, 0.0, lens.cx, 0.0, lens.fy, lens.cy, 0.0, 0.0, 1.0);
}

cv::Vec4d Distortion(const Lens& lens) { return cv::Vec4d(lens.k[0], lens.k[1], lens.k[2], lens.k[3]); }

void CameraPose(const View& view, cv::Vec3d& rvec, cv::Vec3d& tvec)
{
    const cv::Matx33d r = Rotation(view);
    cv::Rodrigues(r, rvec);
    // Chosen so that r * world + tvec puts the camera's own position at the origin.
    tvec = -(r * view.position);
}

// The corner lies at u = column, v = row in Shade's coordinates, exactly where four drawn squares
// meet.
cv::Vec3d BoardCorner(const Board& b, int row, int column)
{
    return b.origin + b.axisU * (column * b.square) + b.axisV * (row * b.square);
}

// All or nothing: a single corner behind the camera or outside the picture makes it return false.
// Corners come out row by row. Use out only after true, since a late failure leaves projected
// points in it.
bool TrueCorners(const View& view, const Board& board, std::vector<cv::Point2d>& out)
{
    std::vector<cv::Point3d> world;
    for (int r = 0; r < board.rows; ++r)
        for (int c = 0; c < board.columns; ++c) world.emplace_back(BoardCorner(board, r, c));
    cv::Vec3d rvec, tvec;
    CameraPose(view, rvec, tvec);
    const cv::Matx33d rot = Rotation(view);
    for (const cv::Point3d& w : world) {
        if ((rot * (cv::Vec3d(w) - view.position))[2] <= 0.0) return false;
    }
    out.clear();
    cv::fisheye::projectPoints(world, out, rvec, tvec, CameraMatrix(view.lens), Distortion(view.lens));
    for (const cv::Point2d& p : out) {
        // Negated so that a NaN coordinate fails too.
        if (!(p.x >= 0.0 && p.y >= 0.0 && p.x <= view.width - 1 && p.y <= view.height - 1)) return false;
    }
    return true;
}

namespace {

// Casts the samples of one batch of picture points to their grey levels.
class Caster {
public:
    // The transpose of a rotation is its inverse, so mToWorld turns camera rays into world
    // directions.
    Caster(const View& view, const std::vector<Board>& boards, const Look& look)
        : mView(view), mBoards(boards), mLook(look), mToWorld(Rotation(view).t()),
          mK(CameraMatrix(view.lens)), mD(Distortion(view.lens))
    {
    }

    void Cast(const std::vector<cv::Point2d>& pixels, std::vector<double>& shades)
    {
        shades.resize(pixels.size());
        if (pixels.empty()) return;
        cv::fisheye::undistortPoints(pixels, mRays, mK, mD);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // undistortPoints answers with tan(theta): only rays in front
            // of the camera, and only where it is its own inverse
            const cv::Point2d p = pixels[i];
            const double tx = mRays[i].x, ty = mRays[i].y;
            const double theta = std::atan(std::hypot(tx, ty));
            const double t2 = theta * theta;
            const double thetaD =
                theta * (1.0 + t2 * (mD[0] + t2 * (mD[1] + t2 * (mD[2] + t2 * mD[3]))));
            // The pixel's distorted radius in units of focal length. Distorting theta again must
            // reproduce it, otherwise the inversion did not hold and the point is painted as sky,
            // as are rays that do not point down.
            const double measured = std::hypot((p.x - mView.lens.cx) / mView.lens.fx,
                                               (p.y - mView.lens.cy) / mView.lens.fy);
            const cv::Vec3d ray = mToWorld * cv::Vec3d(tx, ty, 1.0);
            if (!std::isfinite(theta) || std::fabs(thetaD - measured) > 1e-6 || ray[1] >= 0.0) {
                shades[i] = mLook.sky;
                continue;
            }
            // Stretches the ray until its height is used up: from height 1 with ray y = -0.5 the
            // factor is 2.
            shades[i] = Shade(mBoards, mLook, mView.position + ray * (-mView.position[1] / ray[1]));
        }
    }

private:
    // Held by reference, so view, boards and look must outlive the caster.
    const View& mView;
    const std::vector<Board>& mBoards;
    const Look& mLook;
    cv::Matx33d mToWorld;
    cv::Matx33d mK;
    cv::Vec4d mD;
    std::vector<cv::Point2d> mRays;
};

}  // namespace

cv::Mat Render(const View& view, const std::vector<Board>& boards, const Look& look)
{
    const int n = look.samples > 0 ? look.samples : 1;
    const int w = view.width, h = view.height;
    Caster caster(view, boards, look);
    std::mt19937 rng(look.seed);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);

    // Shades at the pixel corners first: a pixel whose four corners agree
    // lies inside one area (squares are many pixels wide) and takes that
    // shade; only the others are sampled.
    std::vector<cv::Point2d> points;
    // Neighbouring pixels share corners, so a grid of (w + 1) x (h + 1) points serves them all.
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x) points.emplace_back(x - 0.5, y - 0.5);
    std::vector<double> corner;
    caster.Cast(points, corner);

    cv::Mat sum(h, w, CV_64F, cv::Scalar(0.0));
    std::vector<cv::Point> mixed;
    points.clear();
    for (int y = 0; y < h; ++y) {
        double* row = sum.ptr<double>(y);
        for (int x = 0; x < w; ++x) {
            // Rows of the corner grid are w + 1 long. For w = 4, pixel (1, 2) has its corners at
            // 11, 12, 16 and 17.
            const size_t i = static_cast<size_t>(y) * (w + 1) + x;
            const double a = corner[i], b = corner[i + 1], c = corner[i + w + 1], d = corner[i + w + 2];
            if (a == b && a == c && a == d) {
                row[x] = a;
                continue;
            }
            mixed.emplace_back(x, y);
            // One random point in each of n x n equal cells spreads the samples evenly over the
            // pixel without a regular pattern.
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx)
                    points.emplace_back(x - 0.5 + (sx + jitter(rng)) / n, y - 0.5 + (sy + jitter(rng)) / n);
        }
    }
    std::vector<double> samples;
    caster.Cast(points, samples);
    // Samples lie in the order of mixed, n * n apiece: with n = 3, entry 2 starts at index 18.
    for (size_t m = 0; m < mixed.size(); ++m) {
        double total = 0.0;
        for (int s = 0; s < n * n; ++s) total += samples[m * n * n + s];
        sum.at<double>(mixed[m]) = total / (n * n);
    }

    // Blur comes before noise, which would otherwise be smoothed as well.
    if (look.blurSigma > 0.0) cv::GaussianBlur(sum, sum, cv::Size(0, 0), look.blurSigma);
    if (look.noiseSigma > 0.0) {
        cv::Mat noise(sum.size(), CV_64F);
        // A generator of its own keeps the noise independent of how many jitter values the scene
        // used up.
        cv::RNG cvRng(look.seed * 2654435761u + 1u);
        cvRng.fill(noise, cv::RNG::NORMAL, 0.0, look.noiseSigma);
        sum += noise;
    }
    cv::Mat out;
    sum.convertTo(out, CV_8U);  // rounds and saturates
    return out;
}

}  // namespace raycast
