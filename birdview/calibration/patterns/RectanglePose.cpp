// Camera pose from a ground rectangle and its refinement over all points.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <Matrix4x4.h>
#include <levmar.h>

#include "AdjustUtilities.h"
#include "RectanglePattern.h"

namespace {

constexpr float kDegreesPerRadian = 57.2957763671875f;
constexpr float kParallel = 1.1920929e-7f;
constexpr int kMaxRefinePoints = 128;
const Vector3f kDown(0.0f, -1.0f, 0.0f);
const Vector3f kUp(0.0f, 1.0f, 0.0f);

Vector2f Cross(const Vector2f& a1, const Vector2f& a2, const Vector2f& b1, const Vector2f& b2)
{
    Vector2f out;
    Vector2f::GetLineCross(out, a1, a2, b1, b2);
    return out;
}

Vector3f Ground(const Vector2f& q) { return Vector3f(q.x, 0.0f, q.y); }
Vector2f Flat(const Vector3f& v) { return Vector2f(v.x, v.z); }

// Passed through levmar's void pointer to the model function. The pointers are borrowed from the
// caller and must outlive the fit. lookAtY sits here and not among the parameters because the
// look-at height is held still while the pose moves.
struct PoseFit {
    const CameraInternal* internal;
    const Vector3f* world;
    const Vector2f* pixels;
    Vector3f referenceUp;
    float lookAtY;
    int count;
};

// Below these a point set cannot fix a camera: picks closer than half a
// pixel, a hull thinner than a hundredth of its length (a line), or pixels
// covering less than this share of the picture.
constexpr double kCoincidentPixels = 0.5;
constexpr double kCoincidentWorld = 1e-4;  // of the world points' extent
constexpr double kLineRatio = 0.01;
constexpr double kMinPictureShare = 2e-4;

struct Point2d {
    double x;
    double y;
};

struct Spread {
    double area = 0.0;      // of the convex hull
    double diameter = 0.0;  // largest distance between two points
    double closest = 0.0;   // smallest distance between two points
};

double Turn(const Point2d& o, const Point2d& a, const Point2d& b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Hull by monotone chain, distances by trying each pair; pts is a copy because the hull needs it
// sorted. Fewer than three points leave the area at 0.
Spread SpreadOf(std::vector<Point2d> pts)
{
    Spread out;
    const size_t n = pts.size();
    out.closest = n > 1 ? HUGE_VAL : 0.0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            double d = std::hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y);
            out.diameter = std::max(out.diameter, d);
            out.closest = std::min(out.closest, d);
        }
    if (n < 3) return out;
    std::sort(pts.begin(), pts.end(),
              [](const Point2d& a, const Point2d& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Point2d> hull(2 * n);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        while (k >= 2 && Turn(hull[k - 2], hull[k - 1], pts[i]) <= 0.0) --k;
        hull[k++] = pts[i];
    }
    // The way back starts at the last but one point, and lower protects the finished lower chain.
    // It ends on the first point again, so the area sum closes without a wrap.
    for (size_t i = n - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && Turn(hull[k - 2], hull[k - 1], pts[i]) <= 0.0) --k;
        hull[k++] = pts[i];
    }
    double twice = 0.0;
    for (size_t i = 0; i + 1 < k; ++i) twice += hull[i].x * hull[i + 1].y - hull[i + 1].x * hull[i].y;
    out.area = std::fabs(twice) * 0.5;
    return out;
}

// Written as a negated comparison so that an area that is not a number also counts as a line. A
// diameter of 100 needs a hull of at least 100 square units.
bool OnOneLine(const Spread& s) { return !(s.area >= kLineRatio * s.diameter * s.diameter); }

bool PixelsSound(const std::vector<Point2d>& pts, double minArea)
{
    Spread s = SpreadOf(pts);
    return !OnOneLine(s) && s.area >= minArea;
}

double Distance(const Point2d& a, const Point2d& b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool Finite(const Vector3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

CameraExternal PoseOf(const float* p, float lookAtY, const Vector3f& referenceUp)
{
    CameraExternal ex;
    ex.CameraPos = Vector3f(p[0], p[1], p[2]);
    ex.LookatPos = Vector3f(p[3], lookAtY, p[4]);
    ex.CameraUp = RectanglePattern::RollToCameraUp(ex.CameraPos, ex.LookatPos, p[5] / 10000.0f,
                                                   referenceUp);
    return ex;
}

}  // namespace

// Roll 0 gives referenceUp made perpendicular to the view; other rolls first turn the side vector
// about the view direction n. A view parallel to referenceUp has no side vector, which is why
// steep views get another reference.
Vector3f RectanglePattern::RollToCameraUp(const Vector3f& position, const Vector3f& lookAt,
                                          float roll, const Vector3f& referenceUp)
{
    Vector3f n = (lookAt - position).Normalized();
    Vector3f s0 = (n ^ referenceUp).Normalized();
    Matrix4x4 m;
    m.Rotate(static_cast<double>(roll * kDegreesPerRadian), n);
    Vector3f s = m.TransformVector(s0);
    return (s ^ n).Normalized();
}

// Inverse of RollToCameraUp: the angle between the unrolled side vector and the side that up
// implies. referenceUp counts only for views within 0.1 radians of straight down, and must then be
// the one later used to turn the roll back into an up vector.
float RectanglePattern::CameraUpToRoll(const Vector3f& position, const Vector3f& lookAt,
                                       const Vector3f& up, const Vector3f& referenceUp)
{
    Vector3f n = (lookAt - position).Normalized();
    Vector3f r = n.Angle(kDown) < 0.1f ? referenceUp : kUp;
    Vector3f s0 = (n ^ r).Normalized();
    Vector3f u0 = (s0 ^ n).Normalized();
    Vector3f s = (n ^ up).Normalized();
    float a = s0.Angle(s);
    // The angle has no sign. A positive roll turns the side away from u0, so a side leaning
    // towards u0 means a negative one.
    return std::cos(s.Angle(u0)) > 0.0f ? -a : a;
}

// Closed form, no iteration: the corners' relative depths come from triangle areas, the zero-depth
// line on the ground from those depths, and the true scale from the rectangle's size. P is
// relative to the picture's centre, taken as (0, 0).
void GetCameraExternalByRect(float focal, const Vector2f* P, const Vector3f* W,
                             Vector3f& position, Vector3f& lookAt, float& roll,
                             Vector3f& referenceUp)
{
    referenceUp = kUp;
    Vector3f S[4];
    Vector2f Q[4];
    for (int i = 0; i < 4; ++i) {
        S[i] = W[i] * 1000.0f;
        Q[i] = Flat(S[i]);
    }
    float A[4];
    // A[k] leaves out corner k. For a parallelogram seen in perspective this area is proportional
    // to the depth of the corner left out, so A serves as depth below, up to one common factor.
    A[0] = Vector2f::TriangleArea(P[1], P[2], P[3]);
    A[1] = Vector2f::TriangleArea(P[0], P[2], P[3]);
    A[2] = Vector2f::TriangleArea(P[0], P[1], P[3]);
    A[3] = Vector2f::TriangleArea(P[0], P[1], P[2]);

    int n[4] = {0, 1, 2, 3};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3 - i; ++j)
            if (A[n[j]] > A[n[j + 1]]) std::swap(n[j], n[j + 1]);
    // Nearest and farthest corner of a rectangle are diagonal, and diagonal indexes add up to 3.
    // Noise can break that: areas 1.00, 1.01, 2.0, 1.9 sort to 0, 1, 3, 2, and swapping the closer
    // pair gives 1, 0, 3, 2.
    if (n[0] + n[3] != 3) {
        if (std::fabs(A[n[1]] - A[n[0]]) < std::fabs(A[n[3]] - A[n[2]]))
            std::swap(n[0], n[1]);
        else
            std::swap(n[2], n[3]);
    }

    // E1 and E2 are where two opposite sides, carried on, reach depth 0. Their line lies in the
    // plane through the camera parallel to the picture, so a ground line along d has one depth
    // throughout.
    Vector3f E1 = S[n[2]] + (S[n[0]] - S[n[2]]) * (A[n[2]] / (A[n[2]] - A[n[0]]));
    Vector3f E2 = S[n[3]] + (S[n[1]] - S[n[3]]) * (A[n[3]] / (A[n[3]] - A[n[1]]));
    Vector2f d(E2.x - E1.x, E2.z - E1.z);

    Vector3f F[4];
    Vector2f G[4];
    // F[k] is the point of the opposite side as deep as corner k, G[k] its place in the picture.
    // The ground is linear in z but the picture in 1 / z: depths 1 and 2 with s = 0.5 give z = 1.5
    // and t = 2/3.
    for (int i = 0; i < 4; ++i) {
        int k = n[i];
        bool firstSide = (i == 0 || i == 2);
        int a = firstSide ? n[1] : n[0];
        int b = firstSide ? n[3] : n[2];
        F[k] = Ground(Cross(Q[k], Q[k] + d, Q[b], Q[a]));
        float s = (F[k] - S[a]) / (S[b] - S[a]);
        double z = A[a] + static_cast<double>(s) * (A[b] - A[a]);
        double t = (1.0 / z - 1.0 / A[a]) / (1.0 / A[b] - 1.0 / A[a]);
        G[k] = P[a] + (P[b] - P[a]) * static_cast<float>(t);
    }

    const Vector2f O(0.0f, 0.0f);
    Vector2f H[4];
    Vector2f D[4];
    int m = 0;
    float best = 1.1754944e-38f;
    for (int k = 0; k < 4; ++k) {
        H[k] = O.GetPointOnLine(P[k], G[k]);
        D[k] = G[k] - P[k];
        if (H[k].Length() > best) {
            best = H[k].Length();
            m = k;
        }
    }
    // A ground line of constant depth is level to an unrolled camera, so its slope in the picture
    // is the roll. The line farthest from the centre is taken.
    roll = std::atan(D[m].y / D[m].x);
    Vector2f V = Cross(P[n[0]], P[n[2]], P[n[1]], P[n[3]]);

    bool deepFront = (n[2] == 0 && n[3] == 1) || (n[2] == 1 && n[3] == 0);
    // Here the centre lies beyond the vanishing point V: the view axis does not come down to the
    // ground ahead, so the pose is built without that crossing and lookAt is set above the ground.
    if (deepFront && (O - V).Normalized().Dot((H[n[m]] - V).Normalized()) < 0.0f) {
        int k0 = n[0];
        int k3 = n[3];
        float lambda = (H[k0] - P[k0]) / (G[k0] - P[k0]);
        Vector3f X = S[k0] + (F[k0] - S[k0]) * lambda;
        Vector3f Y = X.GetPointOnLine(E1, E2);
        double Z[4];
        // At one depth, ground length over picture length, times the distance from the centre,
        // gives the line's offset from the view axis. How much that offset changes over the ground
        // distance delta gives the tilt alpha.
        for (int k = 0; k < 4; ++k)
            Z[k] = static_cast<double>((S[k] - F[k]).Length()) / (P[k] - G[k]).Length() *
                   H[k].Length();
        float delta = F[k3].DistanceToLine(F[k0], S[k0]);
        double alpha = std::acos((Z[k0] - Z[k3]) / delta);
        float h = F[k3].DistanceToLine(E1, E2);
        Vector3f v = (X - Y).Normalized();
        double rho = Z[k3] + h * std::cos(alpha);
        position = Y + v * static_cast<float>(rho * std::cos(alpha)) +
                   Vector3f(0.0f, static_cast<float>(rho * std::sin(alpha)), 0.0f);
        lookAt = X + Vector3f(0.0f, static_cast<float>(Z[k0] / std::sin(alpha)), 0.0f);
    } else {
        Vector2f Hm = H[m];
        // R1 and R2 are where the line through the centre, across the equal-depth lines, meets two
        // sides. Depth and ground place there lead to L, the ground point on the view axis.
        Vector2f R1 = Cross(O, Hm, P[n[0]], P[n[1]]);
        Vector2f R2 = Cross(O, Hm, P[n[2]], P[n[3]]);
        auto side = [&](const Vector2f& R, int a, int b, double& z, float& s) {
            float mu = (R - P[a]) / (P[b] - P[a]);
            if (std::fabs(A[b] - A[a]) < kParallel) {
                z = A[b];
                s = mu;
            } else {
                // Undoes the step that made G: depths 1 and 2 with mu = 2/3 give z = 1.5 and s =
                // 0.5.
                z = 1.0 / (1.0 / A[a] + (1.0 / A[b] - 1.0 / A[a]) * mu);
                s = static_cast<float>((z - A[a]) / (A[b] - A[a]));
            }
        };
        double z1, z2;
        float s1, s2;
        side(R1, n[0], n[1], z1, s1);
        side(R2, n[2], n[3], z2, s2);
        Vector3f M1 = S[n[0]] + (S[n[1]] - S[n[0]]) * s1;
        Vector3f M2 = S[n[2]] + (S[n[3]] - S[n[2]]) * s2;
        float nu = (O - R1) / (R2 - R1);
        double zO = 1.0 / (1.0 / z1 + (1.0 / z2 - 1.0 / z1) * nu);
        float sigma = static_cast<float>((zO - z1) / (z2 - z1));
        Vector3f L = M1 + (M2 - M1) * sigma;
        Vector2f T1 = Cross(O, D[m], P[n[2]], P[n[0]]);
        Vector2f T2 = Cross(O, D[m], P[n[3]], P[n[1]]);
        Vector3f K = L.GetPointOnLine(E1, E2);
        // The equal-depth line through the centre spans the same ground length as S[m] to F[m],
        // since the sides are parallel. Focal length times ground length over picture length is
        // then the true depth of L.
        double zL = static_cast<double>(focal) * (S[m] - F[m]).Length() / (T2 - T1).Length();
        double c = zL / (K - L).Length();
        // Noise can push the cosine past 1, where acos has no value.
        if (c > 1.0) c = 1.0 / c;
        float c2 = static_cast<float>(c * c);
        // Camera, L and K form a right angle at the camera. With |KL| = 10 and zL = 6, c is 0.6:
        // the camera stands 3.6 from L along the ground and 4.8 high.
        position = Vector3f(L.x + (K.x - L.x) * c2, static_cast<float>(zL * std::sin(std::acos(c))),
                            L.z + (K.z - L.z) * c2);
        lookAt = L;
    }
    roll = static_cast<float>(std::fmod(static_cast<double>(roll), 3.1415926536));
    position /= 1000.0f;
    lookAt /= 1000.0f;
    // Looking almost straight down, the world's up is nearly parallel to the view and gives no
    // stable side vector; a side of the rectangle takes its place.
    if ((lookAt - position).Angle(kDown) < 0.1f) referenceUp = (W[0] - W[2]).Normalized();
}

int RectanglePattern::CheckPointSet(const CameraInternal* internal, int count,
                                    const Vector3f* world, const Vector2f* pixels, const int* quad)
{
    if (internal == nullptr || world == nullptr || pixels == nullptr || count < 3 ||
        count > kMaxRefinePoints)
        return ADJUST_ERR_DEGENERATE;
    std::vector<Point2d> image, ground;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(pixels[i].x) || !std::isfinite(pixels[i].y) || !Finite(world[i]))
            return ADJUST_ERR_DEGENERATE;
        image.push_back({pixels[i].x, pixels[i].y});
        ground.push_back({world[i].x, world[i].z});
    }
    // A 1280 x 720 picture asks for about 184 square pixels.
    const double minArea = kMinPictureShare * internal->width * internal->height;
    if (!PixelsSound(image, minArea)) return ADJUST_ERR_DEGENERATE;
    Spread g = SpreadOf(ground);
    if (OnOneLine(g)) return ADJUST_ERR_DEGENERATE;
    // one point twice is only a repeat; two points at one pixel, or one
    // point at two pixels, contradict each other
    const double sameWorld = kCoincidentWorld * g.diameter;
    for (size_t i = 0; i < image.size(); ++i)
        for (size_t j = i + 1; j < image.size(); ++j) {
            const bool pixel = Distance(image[i], image[j]) < kCoincidentPixels;
            const bool point = Distance(ground[i], ground[j]) <= sameWorld;
            if (pixel != point) return ADJUST_ERR_DEGENERATE;
        }
    if (quad != nullptr) {
        std::vector<Point2d> corners;
        for (int k = 0; k < 4; ++k) {
            if (quad[k] < 0 || quad[k] >= count) return ADJUST_ERR_DEGENERATE;
            corners.push_back(image[static_cast<size_t>(quad[k])]);
        }
        // Two equal corners can still span a triangle with area enough, so the closest distance is
        // tested as well.
        if (!PixelsSound(corners, minArea) || SpreadOf(corners).closest < kCoincidentPixels)
            return ADJUST_ERR_DEGENERATE;
    }
    return ADJUST_OK;
}

bool RectanglePattern::IntrinsicsSound(const CameraInternal& in)
{
    bool ok = std::isfinite(in.centerX) && std::isfinite(in.centerY) && std::isfinite(in.focal) &&
              in.focal > 0.0f;
    for (float k : in.distorParam) ok = ok && std::isfinite(k);
    return ok;
}

bool RectanglePattern::PoseSound(const CameraExternal& pose)
{
    return Finite(pose.CameraPos) && Finite(pose.LookatPos) && Finite(pose.CameraUp) &&
           (pose.LookatPos - pose.CameraPos).Length() > 0.0f && pose.CameraUp.Length() > 0.5f &&
           pose.CameraPos.y > 0.0f;
}

int RectanglePattern::SolveCameraExternal(const CameraInternal* internal,
                                          const CameraExternal* start, int count,
                                          const Vector3f* world, const Vector2f* pixels,
                                          const int* quad, CameraExternal& out)
{
    if (internal == nullptr || !IntrinsicsSound(*internal)) return ADJUST_ERR_BAD_VALUE;
    // The quad is needed only when no start pose is given, so it is checked only then.
    int check = CheckPointSet(internal, count, world, pixels, start == nullptr ? quad : nullptr);
    if (check == ADJUST_OK && start == nullptr && quad == nullptr) check = ADJUST_ERR_DEGENERATE;
    if (check != ADJUST_OK) return check;
    CameraExternal pose = CalculateCameraExternal(internal, start, count, world, pixels, quad);
    if (!Finite(pose.CameraPos) || !Finite(pose.LookatPos) || !Finite(pose.CameraUp) ||
        !((pose.LookatPos - pose.CameraPos).Length() > 0.0f) || !(pose.CameraUp.Length() > 0.5f))
        return ADJUST_ERR_NOT_CONVERGED;
    out = pose;
    return ADJUST_OK;
}

// Residuals are ground distances, not pixels, so far points, where a pixel covers more ground,
// weigh more. World heights are ignored: points count as lying at y = 0.
void OptimizeExternalByPosition(float* p, float* hx, int /*m*/, int n, void* data)
{
    const PoseFit* fit = static_cast<const PoseFit*>(data);
    CameraExternal ex = PoseOf(p, fit->lookAtY, fit->referenceUp);
    for (int i = 0; i < n / 2; ++i) {
        Vector3f w = AdjustUtilities::GetPosition(fit->internal, &ex, fit->pixels[i], 0.0f);
        hx[2 * i] = w.x;
        hx[2 * i + 1] = w.z;
    }
}

CameraExternal RectanglePattern::CalculateCameraExternal(const CameraInternal* internal,
                                                         const CameraExternal* start, int count,
                                                         const Vector3f* world,
                                                         const Vector2f* pixels, const int* quad)
{
    if (count > kMaxRefinePoints) count = kMaxRefinePoints;
    if (count < 0) count = 0;
    float measurements[2 * kMaxRefinePoints] = {};
    for (int i = 0; i < count; ++i) {
        measurements[2 * i] = world[i].x;
        measurements[2 * i + 1] = world[i].z;
    }
    Vector3f position, lookAt, referenceUp = kUp;
    float roll = 0.0f;
    if (start == nullptr) {
        Vector3f wq[4];
        Vector2f pq[4];
        for (int k = 0; k < 4; ++k) {
            wq[k] = world[quad[k]];
            pq[k] = AdjustUtilities::GetProject(internal, pixels[quad[k]]);
        }
        GetCameraExternalByRect(internal->focal, pq, wq, position, lookAt, roll, referenceUp);
    } else {
        position = start->CameraPos;
        lookAt = start->LookatPos;
        if ((lookAt - position).Normalized().Angle(kDown) < 0.1f) {
            float mx = 0.0f, mz = 0.0f;
            for (int i = 0; i < count; ++i) {
                mx += world[i].x;
                mz += world[i].z;
            }
            if (count > 0) {
                mx /= static_cast<float>(count);
                mz /= static_cast<float>(count);
            }
            // Steep start views take the ground axis along which the points lie farther out on
            // average: a mean of (100, -400) gives (0, 0, -1).
            referenceUp = std::fabs(mx) <= std::fabs(mz) ? Vector3f(0.0f, 0.0f, mz / std::fabs(mz))
                                                         : Vector3f(mx / std::fabs(mx), 0.0f, 0.0f);
        }
        roll = CameraUpToRoll(position, lookAt, start->CameraUp, referenceUp);
    }
    float startParams[6] = {position.x, position.y, position.z, lookAt.x, lookAt.z, roll * 10000.0f};
    float p[6];
    for (int i = 0; i < 6; ++i) p[i] = startParams[i];
    PoseFit fit{internal, world, pixels, referenceUp, lookAt.y, count};

    const int n = 2 * count;
    // levmar's work area for 6 parameters and 2 * count values is 20 * count + 60 floats; the
    // covariance matrix takes the other 36.
    std::vector<float> block(static_cast<size_t>(20 * count + 96));
    // The last option is the smallest difference step: 10 in a position, but 0.001 radians in the
    // roll because of its factor of 10000.
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 10.0f};
    float info[LM_INFO_SZ] = {};
    // levmar refuses fewer values than parameters, so three points are the minimum.
    int ret = n >= 6 ? slevmar_dif(OptimizeExternalByPosition, p, measurements, 6, n, 400, opts,
                                   info, block.data(), block.data() + 20 * count + 60, &fit)
                     : LM_ERROR;
    int reason = static_cast<int>(info[6]);
    // Reasons 1, 2 and 6 are small gradient, small step and small error. Running out of the 400
    // iterations therefore counts as a failure too, and the start values come back.
    if (ret == LM_ERROR || (reason != 1 && reason != 2 && reason != 6)) {
        for (int i = 0; i < 6; ++i) p[i] = startParams[i];
        std::printf("RectanglePattern::CalculatePositionByExternal Return with error %f \n",
                    static_cast<double>(info[6]));
    }
    return PoseOf(p, lookAt.y, referenceUp);
}
