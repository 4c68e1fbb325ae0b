// Meshes for views other than the bowl: a spherical cap in front of one
// camera clipped to the ground, a grid over one camera's longed picture on
// a sphere around it, and flat ground strips ahead of and behind the car.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <Matrix4x4.h>

#include "ConfigInstance.h"
#include "MeshWork.h"

namespace {

constexpr double kDegrees = 57.295776;
constexpr const char* kWhy = "Mesh_Generate%s: %s, no mesh\n";

// Moved along the ray from the camera to the ground when below it.
Vector3f OntoGround(const Vector3f& camera, const Vector3f& point)
{
    if (point.y >= 0) return point;
    const Vector3f ray = point - camera;
    // A ray that does not descend gives no crossing to solve for, so the point is lifted straight
    // up instead.
    if (ray.y >= 0) return Vector3f(point.x, 0, point.z);
    // The share of the ray above the ground: a camera at y 10 and a point at y -10 give ray.y -20
    // and t 0.5, so the point lands halfway.
    const float t = -camera.y / ray.y;
    return Vector3f(camera.x + ray.x * t, 0, camera.z + ray.z * t);
}

}  // namespace

// Vertex 0 is the centre of the view and ring k starts at 1 + (k - 1) * b. These indices count
// from 0, so out must hold no vertices on entry.
bool BuildSphere(const SphereParams& p, MeshBuild& out)
{
    if (!(p.singleAngle > 0) || p.singleAngle > 360)
        return std::printf(kWhy, "Sphere", "SingleAngle is not in (0, 360]"), false;
    if (p.divideLevel < 1) return std::printf(kWhy, "Sphere", "DivideLevel is below 1"), false;
    const int c = p.camera;
    ConfigInstance* config = ConfigInstance::GetInstance();
    // A SingleAngle of 7 gives 51 whole segments; the rotation below uses 360 / b, so the ring
    // still closes evenly.
    const int b = static_cast<int>(std::trunc(360 / p.singleAngle)), a = p.divideLevel;
    const float u = config->GetLengthScalar();
    const Vector3f pos = config->GetCameraPos(c), d = config->GetCameraDirection(c);
    const Vector2f size = config->GetCameraImageSize(c), centre = config->GetCameraCenter(c);
    const Vector3f forward = d * (p.radius * u);

    bool valid = false;
    out.AddVertex(OntoGround(pos, pos + forward), config->CameraPixelToTexcoord(centre, c), 1.0f);
    // The picture corner farthest from the camera's centre; its angle sets the tilt of the
    // outermost ring.
    const Vector2f corner(centre.x > size.x / 2 ? 0 : size.x - 1, centre.y > size.y / 2 ? 0 : size.y - 1);
    const float edge = config->CameraPixelToAngle(corner, c);
    const Vector3f side(-d.z, 0, d.x);
    for (int k = 1; k <= a; ++k) {
        for (int s = 0; s < b; ++s) {
            Matrix4x4 m;
            m.Rotate(360.0 / b * s, d);
            m.Rotate(edge * kDegrees / a * k, side);
            const Vector3f v = OntoGround(pos, pos + m.TransformVector(forward));
            Vector2f pixel = config->WorldToCameraPixel(v, c, &valid);
            if (valid) {
                out.AddVertex(v, config->CameraPixelToTexcoord(pixel, c), 1.0f);
                continue;
            }
            // outside the picture: the attribute of the vertex one ring in
            const uint32_t inner = k == 1 ? 0 : uint32_t(1 + (k - 2) * b + s);
            // With b 36, k 3 and s 5 this vertex is 78 and inner is 42. Inner may itself hold
            // copied values, so the last visible texture coordinate runs on outwards.
            float w = out.attributes[3 * inner + 2];
            const Vector2f tex(out.attributes[3 * inner], out.attributes[3 * inner + 1]);
            if (p.outRangeTrans) {
                bool onRow = pixel.y <= 0 || pixel.y >= size.y - 1;
                Vector2f probe = pixel;
                // Past the top or bottom row, the offset is turned a quarter round the view
                // direction and projected again, to measure it against the picture's columns.
                if (onRow) {
                    Matrix4x4 turn;
                    turn.Rotate(90.0, d);
                    probe = config->WorldToCameraPixel(turn.TransformVector(v - pos) + pos, c, nullptr);
                    // The weight falls from 1 to 0 over a twentieth of the picture height: with
                    // size.y 1000, a difference of 25 gives 25 / -50 + 1 = 0.5.
                    w = (std::fabs(probe.x - centre.x) - std::fabs(pixel.y - centre.y)) / (size.y * -0.05f) + 1;
                }
                if (probe.x <= 0 || probe.x >= size.x - 1) w = 0;
            }
            out.AddVertex(v, tex, w);
        }
    }
    std::vector<uint32_t>& idx = out.indices[c];
    auto ring = [b](int k, int s) { return uint32_t(1 + (k - 1) * b + s % b); };
    // The strip returns to vertex 0 after each rim vertex, so every second triangle has no area
    // and the rest form a fan.
    for (int s = 0; s < b; ++s) idx.insert(idx.end(), {ring(1, s), 0u});
    idx.push_back(ring(1, 0));
    for (int k = 2; k <= a; ++k) {
        // s runs to b and wraps to 0 to close the ring. Each ring begins with the vertex the one
        // before ended on, so the joining triangles have no area.
        for (int s = 0; s <= b; ++s) idx.insert(idx.end(), {ring(k - 1, s), ring(k, s)});
    }
    return true;
}

bool BuildDome(const DomeParams& p, MeshBuild& out)
{
    const int n = static_cast<int>(p.xSplit), m = p.ySplit;
    if (n < 1 || m < 1) return std::printf(kWhy, "Dome", "XSplit or YSplit is below 1"), false;
    const int c = p.camera;
    ConfigInstance* config = ConfigInstance::GetInstance();
    const Vector2f size = config->GetCameraImageSize(c);
    const float D = size.x / n, C = size.y / m;
    const float radius = p.radius * config->GetLengthScalar();
    const float maxAngle = p.maxAngle * 0.017453292f;
    const int rows = m + 1 + (p.borderBlur ? 1 : 0);
    std::vector<uint32_t> columns;  // first vertex of each kept column
    std::vector<float> keptX;
    // Adds one column from the picture's bottom edge up and returns its first vertex; a row whose
    // conversion is not valid gets weight 0.
    auto addColumn = [&](float x, const std::vector<float>* attributesFrom) {
        const uint32_t first = out.VertexCount();
        Vector2f last;
        Vector2f lastTex;
        for (int r = 0; r <= m; ++r) {
            bool valid = false;
            const Vector2f q = config->FouceLongedToCameral(Vector2f(x, C * (m - r)), c, &valid);
            const Vector2f tex = config->CameraPixelToTexcoord(q, c);
            out.AddVertex(config->CameraPixelToDome(q, radius, c), tex, valid ? 1.0f : 0.0f);
            last = q;
            lastTex = tex;
        }
        if (p.borderBlur) {
            out.AddVertex(config->CameraPixelToDome(Vector2f(last.x, -size.y / 8), radius, c), lastTex, 1.0f);
        }
        if (attributesFrom) {
            // a closing side column: the neighbouring kept column's attributes
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < 3; ++k) out.attributes[3 * (first + r) + k] = (*attributesFrom)[3 * r + k];
        }
        return first;
    };
    for (int i = 0; i <= n; ++i) {
        if (maxAngle > 0) {
            bool valid = false;
            const Vector2f q = config->FouceLongedToCameral(Vector2f(D * i, size.y), c, &valid);
            if (config->CameraPixelToAngle(q, c) > maxAngle) {
                // Columns too far out on the left are skipped until one fits; past the middle, the
                // first such column ends the grid.
                if (i > n / 2) break;
                continue;
            }
        }
        columns.push_back(addColumn(D * i, nullptr));
        keptX.push_back(D * i);
    }
    if (columns.size() < 2) return std::printf(kWhy, "Dome", "fewer than two columns lie within MaxAngle"), false;
    if (p.borderBlur && maxAngle > 0) {
        // the grid closed at both sides by a sixteenth of the width
        auto attributesOf = [&](uint32_t first) {
            return std::vector<float>(out.attributes.begin() + 3 * first, out.attributes.begin() + 3 * (first + rows));
        };
        // Both are copied before addColumn appends to out.attributes. The left closing column
        // comes last among the vertices but first in columns, which sets the strip order.
        const std::vector<float> right = attributesOf(columns.back()), left = attributesOf(columns.front());
        const uint32_t after = addColumn(keptX.back() + size.x / 16, &right);
        const uint32_t before = addColumn(keptX.front() - size.x / 16, &left);
        columns.push_back(after);
        columns.insert(columns.begin(), before);
    }
    std::vector<uint32_t>& idx = out.indices[c];
    for (size_t k = 0; k + 1 < columns.size(); ++k) {
        // Repeating the last and the next index joins the column strips: with three rows and
        // columns at 0, 3 and 6 the list runs 0 3 1 4 2 5, then 5 3, then 3 6 4 7 5 8.
        if (!idx.empty()) idx.push_back(idx.back());
        if (!idx.empty()) idx.push_back(columns[k]);
        for (int r = 0; r < rows; ++r) idx.insert(idx.end(), {columns[k] + r, columns[k + 1] + r});
    }
    return true;
}

bool BuildPlane(const PlaneParams& p, MeshBuild& out)
{
    const int N = p.divideLevel, M = p.divideVertical;
    if (N < 2 || M < 2) return std::printf(kWhy, "Plane", "DivideLevel and DivideVertical must be 2 or more"), false;
    ConfigInstance* config = ConfigInstance::GetInstance();
    const float u = config->GetLengthScalar(), L = config->GetCalibRectSize().y;
    const int blank = static_cast<int>(std::trunc(u * p.blankDistance));
    const int l = static_cast<int>(std::trunc(p.groundLength * u * 0.5f - L / 2 - blank));
    // Whole-number division: l 2500 with N 4 gives steps of 833, so the last row lies 2499 out. N
    // and M of at least 2 keep the divisors here and below above zero.
    const int s = l / (N - 1);
    const float Wg = p.groundWidth * u;
    // The rear strip negates both x and z, a half turn of the front one, so its triangles keep the
    // same winding.
    struct Part {
        int camera;
        bool wanted;
        float sign;
    } parts[] = {{0, !p.noFront, 1}, {2, !p.noRear, -1}};
    for (const Part& part : parts) {
        if (!part.wanted) continue;
        const uint32_t first = out.VertexCount();
        for (int a = 0; a < N; ++a) {
            for (int k = 0; k < M; ++k) {
                const Vector3f v(part.sign * (L / 2 + blank + float(s) * a), 0,
                                 part.sign * (-Wg / 2 + Wg * k / (M - 1)));
                bool valid = false;
                const Vector2f pixel = config->WorldToCameraPixel(v, part.camera, &valid);
                // Rises from 0 at the near edge, reaches 1 at blendDist and grows past it; a
                // blendDist of 0 means weight 1 throughout.
                const float w = p.blendDist != 0 ? std::fabs(float(s) * a) / p.blendDist : 1.0f;
                out.AddVertex(v, config->CameraPixelToTexcoord(pixel, part.camera), w);
            }
        }
        std::vector<uint32_t>& idx = out.indices[part.camera];
        auto at = [&](int a, int k) { return first + uint32_t(a * M + k); };
        for (int a = 1; a < N; ++a) {
            if (a > 1) {
                // Four repeated indices, an even number, carry the strip to the next row without
                // flipping its winding.
                const uint32_t last = idx.back();
                idx.insert(idx.end(), {last, last, at(a, 0), at(a, 0)});
            }
            for (int k = 0; k < M; ++k) idx.insert(idx.end(), {at(a, k), at(a - 1, k)});
        }
    }
    return true;
}
