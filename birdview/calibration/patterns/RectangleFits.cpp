// Camera fits of the rectangle patterns (lens scale and centre, or free focal
// length, distortion and centre) with the pose solved inside every
// evaluation, and the tuning operations built on them.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <levmar.h>
#include <nlopt.h>

#include "AdjustUtilities.h"
#include "LensTable.h"
#include "RectanglePattern.h"

namespace {

// Context handed to the optimiser callbacks through their void pointer. It borrows the point
// arrays and the start pose, which must stay alive for the whole fit, while trial lenses are
// written to its own copy so that a failed fit leaves the caller's record alone.
struct IntrinsicFit {
    CameraInternal internal;        // working copy, overwritten per evaluation
    const CameraExternal* start;    // null when the quad solution starts each pose
    const Vector2f* pixels;
    const Vector3f* world;
    int unused[3];
    const int* quad;
    int count;
};

// The lens limits follow a changed focal length or distortion.
void RefreshLensLimits(CameraInternal& in)
{
    // Cleared first, so a zero, negative or non-finite focal length leaves both limits at zero.
    // The angle must be computed before the height, which is derived from it.
    in.maxAngle = 0.0f;
    in.maxHeight = 0.0f;
    if (in.focal > 0.0f && std::isfinite(in.focal)) {
        in.maxAngle = CameraLens::GetMaxAngle(in.focal, in.distorParam);
        CameraLens::GetRealHeightByAngle(in.maxHeight, in.maxAngle, in.focal, in.distorParam);
    }
}

void ApplyLensScale(CameraInternal& in, const CameraInternal& base, const float* p)
{
    in = base;
    in.centerX = p[0];
    in.centerY = p[1];
    // The scale is carried in thousandths and applies to focal length and distortion alike: 1050
    // gives k = 1.05, turning a focal length of 300 into 315. Working from base each time keeps
    // the scale from piling up over evaluations.
    float k = p[2] / 1000.0f;
    in.focal = base.focal * k;
    for (int i = 0; i < 4; ++i) in.distorParam[i] = base.distorParam[i] * k;
    RefreshLensLimits(in);
}

// Undoes the packing in AdjustPatternFree, so the factors here and there must stay exact inverses:
// a focal length of 300 is packed as 60 and comes back as 60 / 0.2. Fields not set here keep their
// values, so the record must start as a copy of a full one.
void ApplyFree(CameraInternal& in, const double* x)
{
    in.centerX = static_cast<float>(x[0]);
    in.centerY = static_cast<float>(x[1]);
    in.distorParam[0] = static_cast<float>(x[2]);
    in.distorParam[1] = static_cast<float>(2.0 * x[3]);
    in.distorParam[2] = static_cast<float>(4.0 * x[4]);
    in.distorParam[3] = static_cast<float>(8.0 * x[5]);
    in.focal = static_cast<float>(x[6] / 0.2);
    RefreshLensLimits(in);
}

// Both records change together, and only for a sound result.
int StoreFit(CameraInternal* internal, CameraExternal* external, const CameraInternal& fitted,
             const CameraExternal* start, int count, const Vector3f* world, const Vector2f* pixels,
             const int* quad, const char* fit)
{
    CameraExternal pose;
    // The pose is solved once more for the final lens, since the poses found during the fit were
    // discarded. The result goes to a local first, because start may be the very record that
    // external points to.
    int r = RectanglePattern::IntrinsicsSound(fitted)
                ? RectanglePattern::SolveCameraExternal(&fitted, start, count, world, pixels, quad, pose)
                : ADJUST_ERR_NOT_CONVERGED;
    if (r == ADJUST_OK && !RectanglePattern::PoseSound(pose)) r = ADJUST_ERR_NOT_CONVERGED;
    if (r != ADJUST_OK) {
        std::printf("RectanglePattern::%s ended without a sound camera (%d)\n", fit, r);
        return r;
    }
    *internal = fitted;
    *external = pose;
    return ADJUST_OK;
}

struct LensFitData {
    IntrinsicFit fit;
    CameraInternal base;
};

}  // namespace

// Callback for levmar. It sends the pixels through the trial camera back to the ground and returns
// x and z for each, in the same order as the measurements, so the error is a distance on the
// ground and not in the picture.
void RectanglePattern::OptimizeInternalByPosition(float* p, float* hx, int /*m*/, int n, void* data)
{
    LensFitData* d = static_cast<LensFitData*>(data);
    ApplyLensScale(d->fit.internal, d->base, p);
    // Solving the pose here keeps it out of the unknowns, leaving the optimiser three parameters
    // to search.
    CameraExternal pose = CalculateCameraExternal(&d->fit.internal, d->fit.start, d->fit.count,
                                                  d->fit.world, d->fit.pixels, d->fit.quad);
    for (int i = 0; i < n / 2; ++i) {
        Vector3f w = AdjustUtilities::GetPosition(&d->fit.internal, &pose, d->fit.pixels[i], 0.0f);
        hx[2 * i] = w.x;
        hx[2 * i + 1] = w.z;
    }
}

// The same ground error as one number for nlopt: misses of 3 and 4 give 9 + 16 = 25. The gradient
// is left unfilled, which suits only a derivative-free algorithm such as the BOBYQA chosen by the
// caller.
double RectanglePattern::OptimizeInternalByPositionNLOPT(unsigned /*n*/, const double* x,
                                                         double* /*gradient*/, void* data)
{
    IntrinsicFit* fit = static_cast<IntrinsicFit*>(data);
    ApplyFree(fit->internal, x);
    CameraExternal pose = CalculateCameraExternal(&fit->internal, fit->start, fit->count,
                                                  fit->world, fit->pixels, fit->quad);
    double sum = 0.0;
    for (int i = 0; i < fit->count; ++i) {
        Vector3f w = AdjustUtilities::GetPosition(&fit->internal, &pose, fit->pixels[i], 0.0f);
        float dist = (w - fit->world[i]).Length();
        sum += static_cast<double>(dist) * dist;
    }
    return sum;
}

// Common entry for the fits. Points beyond the first 128 are ignored. A given quad means the pose
// is started from those four corners and the lens may move widely; a null quad means starting from
// the current pose and searching a narrower range.
int RectanglePattern::AdjustPattern(CameraInternal* internal, CameraExternal* external,
                                    const Vector2f* pixels, Vector3f* world, int count,
                                    int* quad) const
{
    if (internal == nullptr || external == nullptr || pixels == nullptr || world == nullptr ||
        count <= 0)
        return ADJUST_ERR_NOT_CONVERGED;
    if (count > 128) count = 128;
    // An unsound starting lens is refused before the point check, which uses it.
    if (!IntrinsicsSound(*internal)) return ADJUST_ERR_BAD_VALUE;
    const int points = CheckPointSet(internal, count, world, pixels, quad);
    if (points != ADJUST_OK) {
        std::printf("RectanglePattern::AdjustPattern refuses %d points that cannot fix a camera\n",
                    count);
        return points;
    }
    // Four points give eight measurements for the six pose values and the
    // three of the lens: the lens would drift along with the corner noise.
    // Such a camera keeps its lens and only its pose is solved.
    if (count <= kPoseOnlyPoints)
        return StoreFit(internal, external, *internal, quad != nullptr ? nullptr : external, count,
                        world, pixels, quad, "AdjustPattern");
    // A record with a lens name keeps the ratios between focal length and distortion and fits a
    // common scale; without one, each of them is fitted separately.
    if (internal->lens[0] != '\0') return AdjustPatternLens(internal, external, pixels, world, count, quad);
    return AdjustPatternFree(internal, external, pixels, world, count, quad);
}

int RectanglePattern::AdjustPatternLens(CameraInternal* internal, CameraExternal* external,
                                        const Vector2f* pixels, Vector3f* world, int count,
                                        int* quad) const
{
    if (count > 128) count = 128;
    LensFitData data;
    data.base = *internal;
    data.fit = IntrinsicFit{*internal, quad != nullptr ? nullptr : external, pixels, world, {0, 0, 0}, quad, count};
    const int n = 2 * count;
    // levmar needs at least as many measurements as unknowns, and one point gives only two for the
    // three parameters.
    if (n < 3) return ADJUST_ERR_NOT_CONVERGED;
    std::vector<float> measurements(static_cast<size_t>(n));
    for (int i = 0; i < count; ++i) {
        measurements[static_cast<size_t>(2 * i)] = world[i].x;
        measurements[static_cast<size_t>(2 * i + 1)] = world[i].z;
    }
    float p[3] = {internal->centerX, internal->centerY, 1000.0f};
    float c = quad != nullptr ? 0.05f : 0.02f;
    float g = quad != nullptr ? 0.1f : 0.05f;
    float W = internal->width, H = internal->height;
    float dx = c * W;
    // Converts the horizontal margin to the vertical one through the pixel densities of the
    // sensor: a width of 1280 with a quad gives dx = 64, and dy is the same for square pixels. If
    // both sensor sizes are zero the quotient is not a number, and dx is used instead.
    float dy = dx * (H / internal->sensorHeight) / (W / internal->sensorWidth);
    if (!std::isfinite(dy)) dy = dx;
    // The scale may move by a tenth with a quad, from 900 to 1100, and by a twentieth without,
    // from 950 to 1050.
    float lb[3] = {p[0] - dx, p[1] - dy, (1.0f - g) * 1000.0f};
    float ub[3] = {p[0] + dx, p[1] + dy, (1.0f + g) * 1000.0f};
    // One block serves two purposes: the first 14 * count + 21 floats are levmar's working memory
    // and the last 9 its 3 x 3 covariance. For 12 points that is 189 + 9 = 198. Size and offset
    // both depend on there being three parameters.
    std::vector<float> block(static_cast<size_t>(14 * count + 30));
    // The last option is the finite-difference step. One step moves a centre coordinate by 1 and
    // the scale by a thousandth, so the unit of the third parameter matters here.
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 1.0f};
    float info[LM_INFO_SZ] = {};
    int ret = slevmar_bc_dif(OptimizeInternalByPosition, p, measurements.data(), 3, n, lb, ub,
                             nullptr, 400, opts, info, block.data(),
                             block.data() + 14 * count + 21, &data);
    // levmar gives its reason for stopping in info[6]. A small gradient (1), a small step (2) and
    // a small error (6) count as converged; running out of the 400 iterations, a singular matrix
    // or invalid values do not.
    int reason = static_cast<int>(info[6]);
    if (ret == LM_ERROR || (reason != 1 && reason != 2 && reason != 6)) return ADJUST_ERR_NOT_CONVERGED;
    CameraInternal fitted;
    // The lens is rebuilt from the returned parameters, because the working copy holds the last
    // trial, which need not be the best one.
    ApplyLensScale(fitted, data.base, p);
    return StoreFit(internal, external, fitted, data.fit.start, count, world, pixels, quad,
                    "AdjustPatternLens");
}

int RectanglePattern::AdjustPatternFree(CameraInternal* internal, CameraExternal* external,
                                        const Vector2f* pixels, Vector3f* world, int count,
                                        int* quad) const
{
    if (count > 128) count = 128;
    IntrinsicFit fit{*internal, quad != nullptr ? nullptr : external, pixels, world, {0, 0, 0}, quad, count};
    // The unknowns are packed in scaled units, the higher distortion terms divided by 2, 4 and 8
    // and the focal length multiplied by 0.2.
    double x[7] = {internal->centerX,          internal->centerY,
                   internal->distorParam[0],   internal->distorParam[1] / 2.0,
                   internal->distorParam[2] / 4.0, internal->distorParam[3] / 8.0,
                   internal->focal * 0.2};
    bool withQuad = quad != nullptr;
    double centre = (withQuad ? 0.05 : 0.02) * internal->width;
    // These half-widths are in packed units. With a quad, 120 lets the focal length move by 120 /
    // 0.2 = 600 and 50 lets the second distortion term move by 100; the fixed 6.25 and 1.5625
    // stand for 25 and 12.5.
    double half[7] = {centre, centre, withQuad ? 400.0 : 100.0, withQuad ? 50.0 : 25.0, 6.25,
                      1.5625, withQuad ? 120.0 : 20.0};
    double lb[7], ub[7];
    for (int i = 0; i < 7; ++i) {
        lb[i] = x[i] - half[i];
        ub[i] = x[i] + half[i];
    }
    nlopt_opt opt = nlopt_create(NLOPT_LN_BOBYQA, 7);
    if (opt == nullptr) return ADJUST_ERR_NOT_CONVERGED;
    nlopt_set_lower_bounds(opt, lb);
    nlopt_set_upper_bounds(opt, ub);
    nlopt_set_min_objective(opt, OptimizeInternalByPositionNLOPT, &fit);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_ftol_abs(opt, 1e-10);
    nlopt_set_force_stop(opt, 0);
    double f = 0.0;
    nlopt_result r = nlopt_optimize(opt, x, &f);
    // Released before the result is tested, so both outcomes free it.
    nlopt_destroy(opt);
    // nlopt reports success with positive codes, so an end by rounding limits, which is negative,
    // counts as failure too.
    if (r < 1) return ADJUST_ERR_NOT_CONVERGED;
    CameraInternal fitted = *internal;
    ApplyFree(fitted, x);
    return StoreFit(internal, external, fitted, fit.start, count, world, pixels, quad,
                    "AdjustPatternFree");
}

// Pixels are matched to the layout by index and must come in the order of FillMajorPatternPos. The
// stored camera records are passed directly, and a failed fit leaves them unchanged.
int RectanglePattern::AdjustMajorPattern(int camera, const Vector2f* pixels, int count)
{
    if (!ValidCamera(camera)) return ADJUST_ERR_BAD_VALUE;
    Vector3f world[kMajorWorldPoints] = {};
    FillMajorPatternPos(world, camera);
    // only the points that have world positions take part
    int known = GetMajorPointCount(camera);
    if (known > kMajorWorldPoints) known = kMajorWorldPoints;
    if (count > known) count = known;
    int quad[4] = {};
    GetMainQuad(camera, quad);
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], pixels, world,
                         count, quad);
}

// Sets a new lens centre from two values and solves the pose again for it; focal length and
// distortion stay as they are.
int RectanglePattern::TuningAdjust(int camera, const float* values, int /*count*/)
{
    if (!ValidCamera(camera) || values == nullptr || !std::isfinite(values[0]) ||
        !std::isfinite(values[1]))
        return ADJUST_ERR_BAD_VALUE;
    CameraInternal& in = mCameraInternals[camera];
    const float oldX = in.centerX, oldY = in.centerY;
    // This writes to the live record, because the solver has to see the new centre. Each failing
    // exit below must therefore put the old one back.
    in.centerX = values[0];
    in.centerY = values[1];

    Vector3f world[kMaxPoints] = {};
    Vector2f pixels[kMaxPoints] = {};
    int major = GetMajorPointCount(camera);
    int minor = GetMinorPointCount(camera);
    if (major < 0) major = 0;
    if (minor < 0) minor = 0;
    if (major > kMaxPoints) major = kMaxPoints;
    // Major points take precedence and minor ones get the room that remains; with 12 and 38 points
    // the arrays hold 50.
    if (minor > kMaxPoints - major) minor = kMaxPoints - major;
    // the layouts are filled into buffers of their own size first
    std::vector<Vector3f> layout(static_cast<size_t>(kMaxPoints));
    FillMajorPatternPos(layout.data(), camera);
    for (int i = 0; i < major; ++i) world[i] = layout[static_cast<size_t>(i)];
    FillMinorPatternPos(layout.data(), camera);
    for (int i = 0; i < minor; ++i) world[major + i] = layout[static_cast<size_t>(i)];
    // Pixels are laid out like the world points, major first and minor after them. The main quad's
    // indices count from the start of the major points, so this order must not be turned round.
    RetrieveMajorPatternPixel(camera, pixels, major);
    RetrieveMinorPatternPixel(camera, pixels + major, minor);
    int quad[4] = {};
    GetMainQuad(camera, quad);

    CameraExternal pose;
    const int solved = SolveCameraExternal(&in, &mCameraExternals[camera], major + minor, world,
                                           pixels, quad, pose);
    if (solved != ADJUST_OK) {
        in.centerX = oldX;
        in.centerY = oldY;
        return solved;
    }
    // Points on a plane can also be explained by a camera beneath it, so a solved pose with
    // negative height is rejected.
    if (pose.CameraPos.y < 0.0f) {
        // the old centre goes back with the old pose, so the two stay in step
        in.centerX = oldX;
        in.centerY = oldY;
        return ADJUST_ERR_BELOW_GROUND;
    }
    mCameraExternals[camera] = pose;
    return ADJUST_OK;
}

// The given points are projected to pixels with the present camera, and the camera is then fitted
// so that those pixels land on the generated targets. Point i must therefore be the moved version
// of target i.
int RectanglePattern::TuningAdjust(int camera, const Vector3f* points, int count)
{
    if (!ValidCamera(camera) || points == nullptr || count <= 0 || count > kTuningPoints)
        return ADJUST_ERR_BAD_VALUE;
    Vector3f tuning[kTuningPoints] = {};
    int generated = kTuningPoints;
    GenerateTuningPoint(camera, tuning, generated);
    Vector2f pixels[2 * kTuningPoints] = {};
    for (int i = 0; i < count; ++i)
        pixels[i] = AdjustUtilities::GetCameraPixel(&mCameraInternals[camera],
                                                    &mCameraExternals[camera], points[i], nullptr);
    // Without a quad the fit starts from the present pose and keeps to the narrow limits, as suits
    // a correction of a camera that already fits roughly.
    return AdjustPattern(&mCameraInternals[camera], &mCameraExternals[camera], pixels, tuning,
                         count, nullptr);
}

int RectanglePattern::GenerateTuningPoint(int camera, Vector3f* points, int& count)
{
    Vector3f b = GetBlankRectSize();
    // The integer division makes the sizes step with every 200 of blank width. For a blank of 8000
    // x 3000, q is 15, a 150, bb 1500, e 1650 and w 4000, so camera 0 gets squares from x = 4150
    // to 5650. Below 200, q is zero and corners coincide.
    int q = static_cast<int>(b.z) / 200;
    int a = 10 * q;
    int bb = 100 * q;
    int e = static_cast<int>(static_cast<float>(a) + 0.5f * b.z);
    int w = static_cast<int>(0.5f * b.x);
    // The count is set before the checks, so a caller may pass null points just to learn it.
    count = kTuningPoints;
    if (points == nullptr || camera < 0 || camera > 3) return ADJUST_OK;
    // Each row holds two squares of four corners, beyond the corners of the blank rectangle on
    // that camera's side, in the far-to-near, left-to-right order of the pattern layouts.
    const int table[4][8][2] = {
        {{w + e, -e - bb}, {w + e, -e}, {w + a, -e - bb}, {w + a, -e},
         {w + e, e}, {w + e, e + bb}, {w + a, e}, {w + a, e + bb}},
        {{w + e, e + bb}, {w + a, e + bb}, {w + e, e}, {w + a, e},
         {-w - a, e + bb}, {-w - e, e + bb}, {-w - a, e}, {-w - e, e}},
        {{-w - e, e + bb}, {-w - e, e}, {-w - a, e + bb}, {-w - a, e},
         {-w - e, -e}, {-w - e, -e - bb}, {-w - a, -e}, {-w - a, -e - bb}},
        {{-w - e, -e - bb}, {-w - a, -e - bb}, {-w - e, -e}, {-w - a, -e},
         {w + a, -e - bb}, {w + e, -e - bb}, {w + a, -e}, {w + e, -e}},
    };
    for (int i = 0; i < kTuningPoints; ++i)
        points[i] = Vector3f(static_cast<float>(table[camera][i][0]), 0.0f,
                             static_cast<float>(table[camera][i][1]));
    return ADJUST_OK;
}
