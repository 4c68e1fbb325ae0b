// Chessboard detection on fisheye pictures from two sources (the project's
// generator and a ray-caster through OpenCV's fisheye model), next to
// OpenCV's detector on the same pictures, and the quad passes' buffer limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "CheckerDetect.h"
#include "FisheyeGen.h"
#include "PatternDetect.h"
#include "QuadFinder.h"
#include "RayCast.h"

using namespace fisheye_gen;

namespace {

// The largest and smallest distance handed to the detectors, in that argument order. The tests on
// flat boards and on the small stored picture pass their own values instead.
constexpr int kMaxDist = 120;
constexpr int kMinDist = 8;

// Focal length in pixels and the four distortion coefficients, copied unchanged into the
// generator's camera and from there into the ray-caster's lens.
struct Lens {
    double focal;
    double k[4];
};

// The first coefficient takes both signs, so the sweeps cover lenses that bend away from the plain
// equidistant model in either direction.
constexpr Lens kLenses[] = {
    {380.0, {-0.02, 0.0, 0.0, 0.0}},
    {330.0, {0.01, -0.005, 0.0, 0.0}},
    {420.0, {-0.03, 0.004, 0.0, 0.0}},
};

// Boards turn up to 25 degrees on the ground; what bounds a pose is the
// picture: square tops steeper than 1:2 there are not searched as tops, so
// each pose turns its board only as far as that allows.
struct Pose {
    double height;    // camera above the ground
    double pitch;     // look-at point height offset (negative looks down)
    double yaw;       // look-at point sideways offset
    double distance;  // first board corner ahead of the camera
    double side;      // board offset across
    double angle;     // board turn on the ground, degrees
};

// The last four poses repeat the first four with a stronger or opposite board turn. With three
// lenses a sweep therefore renders 3 x 8 = 24 pictures.
constexpr Pose kPoses[] = {
    {1.0, 0.2, 0.0, 0.9, -0.36, 0.0},
    {1.0, 0.0, 0.3, 1.1, -0.2, 10.0},
    {0.9, -0.2, -0.2, 1.0, -0.5, -10.0},
    {1.1, 0.1, 0.4, 1.0, 0.1, 5.0},
    {1.0, 0.2, 0.0, 0.9, -0.36, 25.0},
    {1.0, 0.0, 0.3, 1.1, -0.2, -20.0},
    {0.9, -0.2, -0.2, 1.0, -0.5, 20.0},
    {1.1, 0.1, 0.4, 1.0, 0.1, -20.0},
};

// Builds a camera above the ground and one board lying on it. At angle 0 the columns run along +z
// and the rows run towards the camera, so corner row 0 is the farthest and appears topmost in the
// picture.
Scene MakeScene(const Lens& lens, const Pose& pose, int columns = 7, int rows = 5, double square = 0.12)
{
    Scene s;
    s.camera.width = 1280;
    s.camera.height = 720;
    s.camera.cx = 641.3;
    s.camera.cy = 358.7;
    s.camera.focal = lens.focal;
    for (int i = 0; i < 4; ++i) {
        s.camera.k[i] = lens.k[i];
    }
    s.camera.position = {0.0, pose.height, 0.0};
    s.camera.lookAt = {1.0, pose.pitch, pose.yaw};
    Board b;
    b.columns = columns;
    b.rows = rows;
    b.square = square;
    double a = pose.angle * M_PI / 180.0;
    b.axisU = {std::sin(a), 0.0, std::cos(a)};
    b.axisV = {-std::cos(a), 0.0, std::sin(a)};
    // Places the far row so that the nearest one falls at pose.distance: 0.9 m with 5 rows of 0.12
    // m gives 0.9 + 4 x 0.12 = 1.38 for row 0 and 0.9 for row 4. A turned board pivots about this
    // first corner, so the distance is exact at angle 0.
    b.origin = {pose.distance + (rows - 1) * square, 0.0, pose.side};
    s.boards.push_back(b);
    return s;
}

// Running sums over corners: squared distance for the RMS, and signed x and y differences for the
// mean offset. Dividing by the number of corners is left to Tally.
struct Offsets {
    double sq = 0.0;
    double dx = 0.0;
    double dy = 0.0;
};

// Matches every found point to a distinct true corner within 2 px; returns
// the summed squared error, or a negative value when any point has no match.
double MatchError(const std::vector<CornerTruth>& truth, const float* pts, int n, Offsets* sums = nullptr)
{
    // Too few or too many points count as a failure, so a partial board scores nothing. A perfect
    // match returns 0.0, which is why callers test for >= 0 and not for > 0.
    if (n != static_cast<int>(truth.size())) {
        return -1.0;
    }
    std::vector<bool> used(truth.size(), false);
    Offsets o;
    for (int i = 0; i < n; ++i) {
        int best = -1;
        // The 2 px limit squared, compared strictly: an offset of (1.2, 1.5) gives 3.69 and is
        // accepted, while (2, 0) gives 4 and is refused.
        double bestD = 4.0;
        for (size_t t = 0; t < truth.size(); ++t) {
            double dx = pts[2 * i] - truth[t].x, dy = pts[2 * i + 1] - truth[t].y;
            // A corner already taken is skipped, so two points on one corner can't both match. As
            // long as true corners lie more than 4 px apart, a point has at most one candidate and
            // the order of the points makes no difference.
            if (!used[t] && dx * dx + dy * dy < bestD) {
                bestD = dx * dx + dy * dy;
                best = static_cast<int>(t);
            }
        }
        if (best < 0) {
            return -1.0;
        }
        used[best] = true;
        o.sq += bestD;
        o.dx += pts[2 * i] - truth[best].x;
        o.dy += pts[2 * i + 1] - truth[best].y;
    }
    // Reached after every point has matched, so a failed picture leaves the caller's sums
    // untouched. The values are added, not assigned, which lets one Offsets gather many pictures.
    if (sums != nullptr) {
        sums->sq += o.sq;
        sums->dx += o.dx;
        sums->dy += o.dy;
    }
    return o.sq;
}

// Returns the number of corners and fills pts as x, y pairs, or returns 0 and leaves pts as it
// was. The cast drops const because cv::Mat takes a mutable pointer; the pixels are wrapped, not
// copied.
int OpenCvDetect(const Image& img, int columns, int rows, std::vector<float>* pts)
{
    cv::Mat m(img.height, img.width, CV_8UC1, const_cast<uint8_t*>(img.pixels.data()));
    std::vector<cv::Point2f> corners;
    // Global threshold with the fast check: the adaptive modes spend up to
    // 40 s on one noisy picture that they do not solve.
    int flags = cv::CALIB_CB_FAST_CHECK;
    if (!cv::findChessboardCorners(m, cv::Size(columns, rows), corners, flags)) {
        return 0;
    }
    // Refines the corners to subpixel positions so that the accuracy comparison is made against
    // OpenCV at its usual precision. The half size of 5 means an 11 x 11 window, and a corner
    // stops after 30 rounds or once it moves by less than 0.01 px.
    cv::cornerSubPix(m, corners, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
    pts->clear();
    for (const auto& c : corners) {
        pts->push_back(c.x);
        pts->push_back(c.y);
    }
    return static_cast<int>(corners.size());
}

// Corner offsets from the truth over the pictures that both detectors solved.
struct Tally {
    // The sweeps add to points and to both error sums just for pictures that both detectors
    // solved, so the two RMS values cover the same corners. The far-board test has no OpenCV run
    // and fills the library's side alone.
    int pictures = 0;
    int ours = 0;
    int opencv = 0;
    int both = 0;
    Offsets oursErr;
    Offsets cvErr;
    int points = 0;

    // RMS of the whole distance from the truth, not per axis. Without points it gives 0, which
    // would satisfy an upper bound, so a test must also check that something was matched.
    double OursRms() const { return points > 0 ? std::sqrt(oursErr.sq / points) : 0.0; }
    double CvRms() const { return points > 0 ? std::sqrt(cvErr.sq / points) : 0.0; }
    double MeanDx() const { return points > 0 ? oursErr.dx / points : 0.0; }
    double MeanDy() const { return points > 0 ? oursErr.dy / points : 0.0; }
};

// The scene of MakeScene cast through OpenCV's fisheye model instead: the
// generator's lens is the same equidistant polynomial.
Image CastScene(const Scene& scene, const Effects& fx, std::vector<CornerTruth>* truth)
{
    // Carries size, lens, pose and boards over one to one, so both sources show the same geometry.
    // Of the effects, blur, noise and seed are passed on; gradient and supersample have no
    // influence on a cast picture.
    raycast::View view;
    view.width = scene.camera.width;
    view.height = scene.camera.height;
    view.lens.fx = view.lens.fy = scene.camera.focal;
    view.lens.cx = scene.camera.cx;
    view.lens.cy = scene.camera.cy;
    for (int i = 0; i < 4; ++i) {
        view.lens.k[i] = scene.camera.k[i];
    }
    auto vec = [](const Vec3& v) { return cv::Vec3d(v.x, v.y, v.z); };
    view.position = vec(scene.camera.position);
    view.lookAt = vec(scene.camera.lookAt);
    view.up = vec(scene.camera.up);
    std::vector<raycast::Board> boards;
    for (const Board& b : scene.boards) {
        raycast::Board c;
        c.columns = b.columns;
        c.rows = b.rows;
        c.square = b.square;
        c.origin = vec(b.origin);
        c.axisU = vec(b.axisU);
        c.axisV = vec(b.axisV);
        c.margin = b.margin;
        boards.push_back(c);
    }
    raycast::Look look;
    look.blurSigma = fx.blurSigma;
    look.noiseSigma = fx.noiseSigma;
    look.seed = fx.seed;
    cv::Mat m = raycast::Render(view, boards, look);
    truth->clear();
    std::vector<cv::Point2d> corners;
    // Truth is taken for the first board alone, so a scene with more boards would have the others
    // drawn but not listed.
    raycast::TrueCorners(view, boards.front(), corners);
    for (size_t i = 0; i < corners.size(); ++i) {
        CornerTruth t;
        // The corners come row by row, so with 7 columns index 9 is row 1, column 2.
        t.row = static_cast<int>(i) / boards.front().columns;
        t.column = static_cast<int>(i) % boards.front().columns;
        t.x = corners[i].x;
        t.y = corners[i].y;
        t.visible = true;
        truth->push_back(t);
    }
    Image img;
    img.width = m.cols;
    img.height = m.rows;
    // Copies the picture as a single run, which relies on the Mat being continuous with one byte a
    // pixel. The Image then has a stride equal to its width.
    img.pixels.assign(m.data, m.data + m.total());
    return img;
}

enum class Source { kGenerator, kRayCast };

// Runs both detectors on each lens and pose and adds the outcome to tally, which the caller
// supplies fresh. Seeds count up from 1 in a fixed order, so each picture has its own noise, a
// repeated run gets the same seeds, and both sources use equal ones.
void RunSweep(const Effects& fx, Tally* tally, Source source = Source::kGenerator)
{
    int seed = 1;
    for (const Lens& lens : kLenses) {
        for (const Pose& pose : kPoses) {
            Scene scene = MakeScene(lens, pose);
            Effects e = fx;
            e.seed = static_cast<uint32_t>(seed++);
            std::vector<CornerTruth> truth;
            Image img;
            if (source == Source::kRayCast) {
                img = CastScene(scene, e, &truth);
            } else {
                img = Render(scene, e);
                truth = TrueCorners(scene);
            }
            ++tally->pictures;

            float out[2 * PatternDetect::kCornerListPoints] = {};
            int n = PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width,
                                                 img.height, 7, 5, kMaxDist, kMinDist, out);
            std::vector<float> cvPts;
            int m = OpenCvDetect(img, 7, 5, &cvPts);
            // Solved means that each corner lies within the match limit, not just that the
            // detector reported a board; a misplaced grid counts as a miss for either side.
            bool ours = MatchError(truth, out, n) >= 0.0;
            bool theirs = m > 0 && MatchError(truth, cvPts.data(), m) >= 0.0;
            tally->ours += ours;
            tally->opencv += theirs;
            if (ours && theirs) {
                ++tally->both;
                tally->points += n;
                // Matches a second time, now with the sums, because the first round couldn't yet
                // know whether the other detector would succeed. Both counts equal the truth's
                // size here, so adding n to points serves both averages.
                MatchError(truth, out, n, &tally->oursErr);
                MatchError(truth, cvPts.data(), m, &tally->cvErr);
            }
        }
    }
}

void Report(const char* label, const Tally& t)
{
    std::printf("[%s] pictures %d: detected %d, opencv %d; on the %d both solved: rms %.3f px "
                "(opencv %.3f), mean offset %+.3f %+.3f px\n",
                label, t.pictures, t.ours, t.opencv, t.both, t.OursRms(), t.CvRms(), t.MeanDx(), t.MeanDy());
}

} // namespace

// The generator's supersampling quantises straight edges to 1/(2n) px, so
// the sweeps render with 6 x 6 samples to keep the truth finer than the bounds.
TEST(DetectChecker, clean_boards_are_found_as_often_and_as_accurately_as_opencv)
{
    Effects fx;
    fx.supersample = 6;
    Tally t;
    RunSweep(fx, &t);
    Report("clean", t);
    EXPECT_GE(t.ours, t.opencv);
    // With no picture solved by both, the averages would be 0 and the bounds below would pass
    // without having tested anything.
    ASSERT_GT(t.both, 0);
    // The signed mean exposes a constant shift that scatter would hide in the RMS: corners
    // reported half a pixel to the right give 0.5 and fail.
    EXPECT_LT(std::fabs(t.MeanDx()), 0.05);
    EXPECT_LT(std::fabs(t.MeanDy()), 0.05);
    EXPECT_LT(t.OursRms(), 0.12);
    EXPECT_LE(t.OursRms(), t.CvRms());
}

TEST(DetectChecker, blurred_noisy_boards_are_found_as_often_and_as_accurately_as_opencv)
{
    Effects fx;
    fx.supersample = 6;
    fx.blurSigma = 1.0;
    fx.noiseSigma = 5.0;
    fx.gradient = 0.3;
    Tally t;
    RunSweep(fx, &t);
    Report("blur+noise", t);
    EXPECT_GE(t.ours, t.opencv);
    ASSERT_GT(t.both, 0);
    EXPECT_LT(std::fabs(t.MeanDx()), 0.05);
    EXPECT_LT(std::fabs(t.MeanDy()), 0.05);
    // The allowance is wider than the 0.12 px for clean pictures, since blur and noise move single
    // corners, while the bounds on the mean offset stay the same.
    EXPECT_LT(t.OursRms(), 0.2);
    EXPECT_LE(t.OursRms(), t.CvRms());
}

// The same poses cast through OpenCV's fisheye model: the truth owes
// nothing to the project's generator.
TEST(DetectChecker, boards_cast_through_opencvs_fisheye_model_are_found_as_often_and_as_accurately_as_opencv)
{
    struct Row {
        const char* label;
        double blur, noise;
        double rms;
    };
    // Each row holds a blur, a noise level and the RMS bound in pixels that goes with them. No
    // gradient is listed because CastScene doesn't pass one on.
    const Row rows[] = {{"cast clean", 0.0, 0.0, 0.06}, {"cast blur+noise", 1.0, 5.0, 0.1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Effects fx;
        fx.blurSigma = r.blur;
        fx.noiseSigma = r.noise;
        Tally t;
        RunSweep(fx, &t, Source::kRayCast);
        Report(r.label, t);
        // Stricter than the generator sweeps: all 24 cast pictures must be solved, whatever OpenCV
        // manages.
        EXPECT_EQ(t.ours, t.pictures);
        EXPECT_GE(t.ours, t.opencv);
        ASSERT_GT(t.both, 0);
        EXPECT_LT(std::fabs(t.MeanDx()), 0.05);
        EXPECT_LT(std::fabs(t.MeanDy()), 0.05);
        EXPECT_LT(t.OursRms(), r.rms);
        EXPECT_LE(t.OursRms(), t.CvRms());
    }
}

// Boards 2.3 m ahead: squares about 20 x 6 px, below the corner tests' reach
// at picture scale, found in the enlarged picture.
TEST(DetectChecker, boards_far_ahead_with_squares_a_few_pixels_tall_are_found)
{
    const Pose far[] = {
        {1.0, 0.1, 0.0, 2.3, -0.36, 0.0},
        {1.0, 0.0, 0.1, 2.3, -0.3, 8.0},
        {1.2, 0.0, 0.0, 2.3, -0.36, 0.0},
    };
    for (Source source : {Source::kGenerator, Source::kRayCast}) {
        Tally t;
        // Restarts for each source, so picture by picture the generated and cast sets share their
        // seeds.
        uint32_t seed = 1;
        for (const Pose& pose : far) {
            for (int degraded = 0; degraded < 2; ++degraded) {
                Scene scene = MakeScene(kLenses[0], pose);
                Effects fx;
                fx.supersample = 6;
                fx.seed = seed++;
                if (degraded) {
                    fx.blurSigma = 1.0;
                    fx.noiseSigma = 5.0;
                }
                std::vector<CornerTruth> truth;
                Image img = source == Source::kRayCast ? CastScene(scene, fx, &truth) : Render(scene, fx);
                if (source == Source::kGenerator) {
                    truth = TrueCorners(scene);
                }
                float out[2 * PatternDetect::kCornerListPoints] = {};
                int n = PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                                     7, 5, kMaxDist, kMinDist, out);
                ++t.pictures;
                // A match adds straight to the library's sums, as there is no second detector to
                // wait for; a failed one leaves them alone.
                if (MatchError(truth, out, n, &t.oursErr) >= 0.0) {
                    ++t.ours;
                    t.points += n;
                }
            }
        }
        const char* label = source == Source::kRayCast ? "far, cast" : "far, generated";
        std::printf("[%s] pictures %d: detected %d; rms %.3f px, mean offset %+.3f %+.3f px\n", label,
                    t.pictures, t.ours, t.OursRms(), t.MeanDx(), t.MeanDy());
        // This check gives the ones below their meaning: were no board found, the RMS and the
        // offsets would be 0 and pass. Three poses, each clean and degraded, make six pictures per
        // source.
        EXPECT_EQ(t.ours, t.pictures) << label;
        EXPECT_LT(t.OursRms(), 0.2) << label;
        EXPECT_LT(std::fabs(t.MeanDx()), 0.05) << label;
        EXPECT_LT(std::fabs(t.MeanDy()), 0.05) << label;
    }
}

namespace {

// The simplest view: no yaw, no turn, and seven corner columns spanning 6 x 0.12 = 0.72 m from z =
// -0.36 to 0.36, centred ahead of the camera.
Scene PlainScene()
{
    return MakeScene(kLenses[0], kPoses[0]);
}

} // namespace

TEST(DetectChecker, returns_grid_row_major_from_the_top_left)
{
    Scene scene = PlainScene();
    Image img = Render(scene, Effects{});
    float out[2 * PatternDetect::kCornerListPoints] = {};
    ASSERT_EQ(PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                           7, 5, kMaxDist, kMinDist, out),
              35);
    // Points are x, y pairs, so row 1, column 2 is point 9 at out[18] and out[19]. x must grow by
    // over 10 px along each row, and y by as much down the first column, which rules out mirrored
    // or transposed grids.
    for (int r = 0; r < 5; ++r) {
        for (int c = 1; c < 7; ++c) {
            EXPECT_GT(out[2 * (r * 7 + c)], out[2 * (r * 7 + c - 1)] + 10.0f);
        }
        if (r > 0) {
            EXPECT_GT(out[2 * (r * 7) + 1], out[2 * ((r - 1) * 7) + 1] + 10.0f);
        }
    }
}

TEST(DetectChecker, region_offsets_the_points_and_other_detectors_agree)
{
    Scene scene = PlainScene();
    Image img = Render(scene, Effects{});
    auto truth = TrueCorners(scene);
    float out[2 * PatternDetect::kCornerListPoints] = {};
    // The region starts away from the picture's origin while the truth is in whole-picture
    // coordinates. Points left relative to the region would be off by 300 and 200 px and match
    // nothing.
    int x = 300, y = 200;
    int n = PatternDetect::DetectChecker(img.pixels.data(), img.width, x, y, 700, 400, 7, 5,
                                         kMaxDist, kMinDist, out);
    EXPECT_GE(MatchError(truth, out, n), 0.0);
    n = PatternDetect::DetectSideChecker(img.pixels.data(), img.width, x, y, 700, 400, 7, 5,
                                         kMaxDist, kMinDist, out, 1.5f);
    EXPECT_GE(MatchError(truth, out, n), 0.0) << "side";
    n = PatternDetect::DetectChessChecker(img.pixels.data(), img.width, x, y, 700, 400, 7, 5,
                                          kMaxDist, kMinDist, out, 1.2f);
    EXPECT_GE(MatchError(truth, out, n), 0.0) << "chess";
}

TEST(DetectChecker, ignores_a_stray_square_beside_the_board)
{
    // The board's corner square is faded: the first pass misses the square
    // next to it and counts the stray one instead, as many as expected. Only
    // with the stray dropped does the retry run and find the board.
    Scene scene = PlainScene();
    // a 2 x 2 corner patch is one lone square, in line with the board's rows
    Board stray = scene.boards[0];
    stray.columns = 2;
    stray.rows = 2;
    stray.margin = 0;
    // Rows run towards -x, so the stray spans rows 1.5 to 2.5, and it starts 9.5 squares across,
    // 3.5 beyond the last corner column at 6. That keeps it level with the board but separate from
    // it.
    stray.origin = {stray.origin.x - 1.5 * stray.square, 0.0, stray.origin.z + 9.5 * stray.square};
    scene.boards.push_back(stray);
    // Index -1 lies before the first inner corner on both axes. The fading comes after the stray
    // was copied from this board, so the stray itself stays dark.
    scene.boards[0].faded.push_back({-1, -1});
    Image img = Render(scene, Effects{});
    auto truth = TrueCorners(scene);
    // Keeps the board's own 35 corners. The stray's corners would raise the count and make
    // MatchError refuse even a correct result.
    truth.resize(35);
    float out[2 * PatternDetect::kCornerListPoints] = {};
    int n = PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                         7, 5, kMaxDist, kMinDist, out);
    EXPECT_GE(MatchError(truth, out, n), 0.0) << n;
}

// An incomplete grid has to be reported as 0, not as a shorter list of corners, because callers
// take the count as the sign of success.
TEST(DetectChecker, board_with_a_missing_square_is_not_found)
{
    Scene scene = PlainScene();
    scene.boards[0].missing.push_back({2, 2}); // a dark square drawn white
    Image img = Render(scene, Effects{});
    float out[2 * PatternDetect::kCornerListPoints] = {};
    EXPECT_EQ(PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height,
                                           7, 5, kMaxDist, kMinDist, out),
              0);
}

TEST(DetectChecker, bad_pictures_and_arguments_give_not_found)
{
    std::vector<uint8_t> uniform(640 * 480, 128);
    std::vector<uint8_t> tiny(5 * 5, 0);
    float out[2 * PatternDetect::kCornerListPoints] = {};
    struct Case {
        const char* name;
        const uint8_t* image;
        int stride, width, height, columns, rows;
    };
    // The last two cases concern the grid itself: 7 x 1 corners enclose 6 x 0 = 0 quads, and 12 x
    // 8 need 11 x 7 = 77. The low-stride case is just 4 rows high.
    const Case cases[] = {
        {"null", nullptr, 640, 640, 480, 7, 5},
        {"empty", uniform.data(), 640, 0, 0, 7, 5},
        {"tiny", tiny.data(), 5, 5, 5, 7, 5},
        {"uniform", uniform.data(), 640, 640, 480, 7, 5},
        {"stride below width", uniform.data(), 100, 640, 4, 7, 5},
        {"one row of corners", uniform.data(), 640, 640, 480, 7, 1},
        {"board beyond the quad list", uniform.data(), 640, 640, 480, 12, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PatternDetect::DetectChecker(c.image, c.stride, 0, 0, c.width, c.height, c.columns,
                                               c.rows, kMaxDist, kMinDist, out),
                  0)
            << c.name;
        EXPECT_EQ(PatternDetect::DetectChessChecker(c.image, c.stride, 0, 0, c.width, c.height,
                                                    c.columns, c.rows, kMaxDist, kMinDist, out, 1.2f),
                  0)
            << c.name;
    }
    int perRow[2] = {3, 3};
    EXPECT_EQ(PatternDetect::DetectQuadRows(uniform.data(), 640, 0, 0, 640, 480, perRow, 2,
                                            kMaxDist, kMinDist, out),
              0);

    // a huge frame, and a region of a real picture under an odd stride
    std::vector<uint8_t> huge(4096 * 3072, 77);
    EXPECT_EQ(PatternDetect::DetectChecker(huge.data(), 4096, 0, 0, 4096, 3072, 7, 5, kMaxDist,
                                           kMinDist, out),
              0);
    Image img = Render(MakeScene(kLenses[0], kPoses[0]), Effects{});
    // Three white bytes follow each row. Code that stepped by the width instead of the stride
    // would shear the picture by 3 px a row and lose the board.
    const int stride = img.width + 3;
    std::vector<uint8_t> padded(static_cast<size_t>(stride) * img.height, 255);
    for (int y = 0; y < img.height; ++y) {
        std::copy(img.pixels.begin() + y * img.width, img.pixels.begin() + (y + 1) * img.width,
                  padded.begin() + y * stride);
    }
    EXPECT_EQ(PatternDetect::DetectChecker(padded.data(), stride, 300, 200, 700, 400, 7, 5,
                                           kMaxDist, kMinDist, out),
              35);
    // INT_MAX a side wraps to 1 corner and 4 squares in 32 bits
    EXPECT_EQ(PatternDetect::DetectChecker(padded.data(), stride, 300, 200, 700, 400, INT32_MAX,
                                           INT32_MAX, kMaxDist, kMinDist, out),
              0);
}

// A flat, axis-aligned board of many squares, drawn directly.
std::vector<uint8_t> FlatBoard(int w, int h, int squares, int cell, int x0, int y0)
{
    // The surround is mid grey and the top left square dark. Nothing is clipped, so the board must
    // fit: x0 + squares * cell may not exceed w, nor y0 + squares * cell exceed h. 14 squares of
    // 40 px from 40 end at 600, inside 640.
    std::vector<uint8_t> img(static_cast<size_t>(w) * h, 140);
    for (int y = 0; y < squares * cell; ++y) {
        for (int x = 0; x < squares * cell; ++x) {
            bool dark = ((x / cell) + (y / cell)) % 2 == 0;
            img[(y0 + y) * w + x0 + x] = dark ? 25 : 225;
        }
    }
    return img;
}

TEST(QuadPasses, more_squares_than_the_lists_hold_stop_at_the_limit)
{
    // 14 x 14 squares: 13 x 13 = 169 quads between inner corners
    const int w = 640, h = 640;
    auto img = FlatBoard(w, h, 14, 40, 40, 40);

    // The usable part is cleared and 64 marked entries follow it, so a write just past the limit
    // changes a mark instead of going unnoticed.
    std::vector<unsigned short> points(2 * PatternDetect::kMaxCandidates + 64, 0xBEEF);
    std::fill(points.begin(), points.begin() + 2 * PatternDetect::kMaxCandidates, 0);
    unsigned short* matrix = nullptr;
    int n = PatternDetect::DetectPoints(img.data(), w, w, h, 70, 8, points.data(), &matrix);
    ASSERT_NE(matrix, nullptr);
    // 14 x 14 squares meet at 13 x 13 = 169 inner corners. Checked before FindQuad, which receives
    // n by address and may change it.
    EXPECT_EQ(n, 169);
    int q = FindQuad(img.data(), w, points.data(), matrix, &n, 70, 200, false, 1.0f, w, h);
    // DetectPoints allocates the matrix and the caller owns it, so it is released here, after its
    // last use by FindQuad.
    delete[] matrix;
    EXPECT_EQ(q, PatternDetect::kMaxCandidates / 4);
    EXPECT_EQ(points[2 * PatternDetect::kMaxCandidates], 0xBEEF);

    std::vector<float> corners(2 * PatternDetect::kCornerListPoints + 16, -7.0f);
    std::fill(corners.begin(), corners.begin() + 2 * PatternDetect::kCornerListPoints, 0.0f);
    // Asks for 200 squares, more than the 12 x 12 = 144 between the inner corners, so it is the
    // list's limit and not the request that ends the search.
    q = PatternDetect::DetectQuads(img.data(), w, w, h, 200, 70, 8, corners.data());
    EXPECT_EQ(q, PatternDetect::kMaxQuads);
    for (int i = 2 * PatternDetect::kCornerListPoints; i < static_cast<int>(corners.size()); ++i) {
        ASSERT_EQ(corners[i], -7.0f);
    }
}

TEST(GridAssembly, quad_rows_and_transpose)
{
    // two rows of three squares of a flat board
    const int w = 400, h = 300;
    auto img = FlatBoard(w, h, 5, 40, 60, 60);
    int perRow[2] = {3, 3};
    float out[2 * PatternDetect::kCornerListPoints] = {};
    int n = PatternDetect::DetectQuadRows(img.data(), w, 0, 0, w, h, perRow, 2, 70, 8, out);
    // Two rows of three quads share their edges, so they give (3 + 1) x (2 + 1) = 12 corners.
    // Square borders lie at 60, 100, 140, 180, 220 and 260, which makes (100, 100) the first inner
    // corner.
    ASSERT_EQ(n, 12);
    EXPECT_NEAR(out[0], 100.0f, 0.5f);
    EXPECT_NEAR(out[1], 100.0f, 0.5f);
    EXPECT_NEAR(out[2 * 3], 220.0f, 0.5f);    // end of the first corner row
    EXPECT_NEAR(out[2 * 4 + 1], 140.0f, 0.5f); // second corner row

    float pts[12] = {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1}; // 2 rows of 3
    // Each point's values are its own column and row, so a misplaced one is easy to spot: (1, 0)
    // moves from index 1 to index 2, as the result has 2 points to a row.
    PatternDetect::TransposePoints(pts, 3, 2);
    const float expected[12] = {0, 0, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(pts[i], expected[i]) << i;
    }
    float line[6] = {1, 2, 3, 4, 5, 6};
    // A single column of three reads the same when transposed, so the points must keep their
    // order.
    PatternDetect::TransposePoints(line, 1, 3);
    EXPECT_EQ(line[2], 3.0f);
    // The array holds three points, so the huge counts must be turned away before any element is
    // moved.
    PatternDetect::TransposePoints(line, 65536, 65536); // product wraps to 0
    EXPECT_EQ(line[1], 2.0f);
}

TEST(DetectChecker, committed_fisheye_picture_is_still_detected)
{
    const std::string base = std::string(DETECT_TEST_DATA) + "/fisheye_board_400x300";
    Image img;
    ASSERT_TRUE(ReadPgm(base + ".pgm", &img));
    std::vector<CornerTruth> truth;
    std::FILE* f = std::fopen((base + ".txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        CornerTruth t;
        int visible = 0;
        // A line counts when all six fields parse, so headings and blank lines are passed over.
        // The visible field is read but doesn't filter; the count of 35 below guards against a
        // truncated list.
        if (std::sscanf(line, "%d %d %d %lf %lf %d", &t.board, &t.row, &t.column, &t.x, &t.y, &visible) == 6) {
            truth.push_back(t);
        }
    }
    std::fclose(f);
    ASSERT_EQ(truth.size(), 35u);
    float out[2 * PatternDetect::kCornerListPoints] = {};
    // The distances are about half of those used for the 1280 px pictures, because this picture is
    // 400 px wide and its squares are smaller.
    int n = PatternDetect::DetectChecker(img.pixels.data(), img.width, 0, 0, img.width, img.height, 7, 5,
                                         60, 5, out);
    double err = MatchError(truth, out, n);
    ASSERT_GE(err, 0.0) << n;
    std::printf("[committed picture] rms error %.3f px\n", std::sqrt(err / n));
    // err is the sum over all corners, and a match guarantees n = 35, so the division is defined.
    // The bound of 0.7 px corresponds to a sum of 35 x 0.49 = 17.15.
    EXPECT_LT(std::sqrt(err / n), 0.7);
}
