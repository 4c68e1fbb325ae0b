// Joins the per-camera extrinsics into the frame of the first camera: a
// rotation about the vertical axis and a ground translation per camera, fitted
// so that the points neighbouring cameras share coincide.

#include <cmath>
#include <cstdio>
#include <vector>

#include <Matrix4x4.h>
#include <levmar.h>

#include "BasePattern.h"

namespace {

constexpr float kDegreesPerRadian = 57.2957763671875f;
const Vector3f kUp(0.0f, 1.0f, 0.0f);

// Takes radians, as Vector3f::Angle delivers them here, and converts because Matrix4x4::Rotate
// works in degrees.
Matrix4x4 Rot(float angle)
{
    Matrix4x4 m;
    m.Rotate(static_cast<double>(angle * kDegreesPerRadian), kUp);
    return m;
}

}  // namespace

// Model of the merge fit: for each camera and each point it shares with the
// previous camera of the ring, the ground offset between the two views of it.
void MergePoints(float* p, float* hx, int m, int n, void* data)
{
    Vector3f** points = static_cast<Vector3f**>(data);
    // Each camera after the first has three parameters: angle times 10000, x and z. Camera 0 has
    // none and stays the fixed frame. Four cameras with eight points each give m = 9 and n = 32.
    int k = m / 3;
    int cameras = k + 1;
    std::vector<Matrix4x4> mats(static_cast<size_t>(cameras));
    for (int c = 1; c <= k; ++c) {
        Matrix4x4& mc = mats[static_cast<size_t>(c)];
        mc.LoadIdentity();
        mc.Translate(p[3 * (c - 1) + 1], 0.0f, p[3 * (c - 1) + 2]);
        mc.Rotate(static_cast<double>(p[3 * (c - 1)] / 10000.0f * kDegreesPerRadian), kUp);
    }
    int q = n / cameras;
    int g = q / 2;
    int o = 0;
    for (int c = 0; c <= k; ++c) {
        // The previous camera in the ring; for camera 0 this is the last one, which closes the
        // loop. A camera's first g points are compared with the second g of its predecessor, two
        // values a pair, so eight points each fill exactly 32.
        int j = (c + k) % cameras;
        for (int t = 0; t < g; ++t) {
            Vector3f a = mats[static_cast<size_t>(c)].TransformPoint(points[c][t]);
            Vector3f b = mats[static_cast<size_t>(j)].TransformPoint(points[j][g + t]);
            hx[o++] = b.x - a.x;
            hx[o++] = b.z - a.z;
        }
    }
}

void BasePattern::MergeExternals()
{
    int p = GetMergePointCount();
    if (p <= 0) return;
    if (p > kMaxMergePoints) p = kMaxMergePoints;
    std::vector<Vector3f> buffer(static_cast<size_t>(ADJUST_MAX_CAMERAS) * kMaxMergePoints);
    Vector3f* points[ADJUST_MAX_CAMERAS] = {};
    for (int i = 0; i < mCameraCount; ++i) {
        int id = mCameraIds[i];
        if (!ValidCamera(id)) continue;
        // The buffer is divided by camera id but points by list position. An invalid id leaves a
        // null entry, which MergeCameraExternals refuses.
        Vector3f* part = buffer.data() + static_cast<size_t>(id) * kMaxMergePoints;
        FillMergePoints(id, part);
        points[i] = part;
    }
    MergeCameraExternals(points, mCameraCount, p);
}

void BasePattern::MergeCameraExternals(Vector3f** points, int count, int p)
{
    // The initial estimate walks a ring of at most four cameras and the
    // corrections are applied by list position as camera ids: anything else
    // would index past the points or move the wrong camera.
    if (count < 2 || count > 4 || points == nullptr || p < 2 || p > kMaxMergePoints) {
        std::printf(" Merge External refused: %d cameras, %d points \n", count, p);
        return;
    }
    for (int c = 0; c < count; ++c) {
        if (mCameraIds[c] != c || points[c] == nullptr) {
            std::printf(" Merge External refused: camera ids are not 0..%d \n", count - 1);
            return;
        }
        for (int t = 0; t < p; ++t) {
            const Vector3f& v = points[c][t];
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
                std::printf(" Merge External refused: camera %d point %d is not finite \n", c, t);
                return;
            }
        }
    }
    int h = p / 2;
    float angles[4] = {};
    Vector3f offsets[4];
    for (int c = 1; c < count; ++c) {
        const Vector3f* q = points[(c - 1) % 4] + h;
        const Vector3f* pc = points[c];
        Vector3f cq, cp;
        for (int t = 0; t < h; ++t) {
            // Compares matching edges of the shared shape in both views; with four shared points
            // the index wraps round and closes the quad. Angle gives no direction, so the sign
            // comes from the cross product's vertical part.
            Vector3f eq = (q[(t + 1) % 4] - q[t]).Normalized();
            Vector3f ep = (pc[(t + 1) % 4] - pc[t]).Normalized();
            float a = ep.Angle(eq);
            if ((ep ^ eq).y < 0.0f) a = -a;
            angles[c] += a;
            cq += q[t];
            cp += pc[t];
        }
        angles[c] /= static_cast<float>(h);
        cq /= static_cast<float>(h);
        cp /= static_cast<float>(h);
        // Chosen so that the turned centre of this camera's points falls on the centre of its
        // predecessor's.
        offsets[c] = cq - Rot(angles[c]).TransformPoint(cp);
    }
    float cumulative[4] = {};
    Vector3f position[4];
    Matrix4x4 chain;
    for (int c = 0; c < count; ++c) {
        // Each estimate is relative to the previous camera, so they are multiplied up along the
        // ring: three relative turns of 90 degrees become 90, 180 and 270.
        chain.Translate(offsets[c]);
        chain.Rotate(static_cast<double>(angles[c] * kDegreesPerRadian), kUp);
        cumulative[c] = (c > 0 ? cumulative[c - 1] : 0.0f) + angles[c];
        const float* d = chain.GetData();
        position[c] = Vector3f(d[12], d[13], d[14]);
    }

    int m = 3 * (count - 1);
    int n = p * count;
    std::vector<float> params(static_cast<size_t>(m));
    for (int c = 1; c < count; ++c) {
        // The scaling suits the solver's difference step of 1.0 in opts, which then means 0.0001
        // radian for an angle but one ground unit for a position.
        params[static_cast<size_t>(3 * (c - 1))] = cumulative[c] * 10000.0f;
        params[static_cast<size_t>(3 * (c - 1) + 1)] = position[c].x;
        params[static_cast<size_t>(3 * (c - 1) + 2)] = position[c].z;
    }
    // All targets are zero, because the model already returns the offsets between shared points.
    std::vector<float> measurements(static_cast<size_t>(n), 0.0f);
    std::vector<float> work(static_cast<size_t>(LM_DIF_WORKSZ(m, n)));
    float opts[LM_OPTS_SZ] = {1e-3f, 1e-15f, 1e-15f, 1e-20f, 1.0f};
    float info[LM_INFO_SZ] = {};
    slevmar_dif(MergePoints, params.data(), measurements.data(), m, n, 400, opts, info,
                work.data(), nullptr, points);
    // In levmar, reason 2 means the parameter step became small enough. Any other ending is only
    // reported, and its result is still used if finite.
    if (info[6] != 2.0f) std::printf(" Merge External Calculate Error \n");
    // a result that is not finite would overwrite every camera's pose
    for (float v : params) {
        if (!std::isfinite(v)) {
            std::printf(" Merge External refused: the fit is not finite \n");
            return;
        }
    }
    for (int c = 1; c < count; ++c) {
        cumulative[c] = params[static_cast<size_t>(3 * (c - 1))] / 10000.0f;
        position[c].x = params[static_cast<size_t>(3 * (c - 1) + 1)];
        position[c].z = params[static_cast<size_t>(3 * (c - 1) + 2)];
    }
    for (int c = 0; c < count; ++c) {
        Matrix4x4 mc;
        mc.Translate(position[c]);
        mc.Rotate(static_cast<double>(cumulative[c] * kDegreesPerRadian), kUp);
        CameraExternal& ex = mCameraExternals[c];
        // Direction and distance are taken before LookatPos moves. The camera is then put back at
        // the same distance along the turned direction, so a merge does not change its viewing
        // range.
        Vector3f d3 = ex.LookatPos - ex.CameraPos;
        float d = d3.Length();
        Vector3f f = d3.Normalized();
        Vector3f f2 = mc.TransformVector(f);
        ex.CameraUp = mc.TransformVector(ex.CameraUp);
        ex.LookatPos = mc.TransformPoint(ex.LookatPos);
        ex.CameraPos = ex.LookatPos - f2 * d;
    }
}
