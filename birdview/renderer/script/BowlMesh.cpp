// The surround bowl: per main camera a fan of vertex columns from a rounded
// rectangle around the car over the ground to an ellipse, bending up into
// a wall. Side cameras fade across the corner zones they share with the
// front and rear cameras.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <Matrix4x4.h>

#include "ConfigInstance.h"
#include "MeshWork.h"

namespace {

constexpr double kRad = M_PI / 180.0;
constexpr const char* kWhy = "Mesh_Generate%s: %s, no mesh\n";

// Rounded to the nearest integer, halves away from zero.
int RoundAway(double v) { return static_cast<int>(std::lround(v)); }

// The bowl's plan in (X, Z) and its heights; see BuildCircle.
struct Bowl {
    // R and Wd are the ellipse's half axes along X and Z, W and L the calibration rectangle's
    // width and length. T is the height of the wall's top and Hb the height where the bend passes
    // into the wall.
    float u = 0, R = 0, Wd = 0, W = 0, L = 0;
    float sector[4] = {}, start[4] = {}, b = 0, r = 0;
    // Camera i looks over the edge from c[i] to c[i + 1], so each corner ends one camera and
    // starts the next. q holds the centres of the corner arcs.
    Vector2f c[4], q[4];
    float base[4] = {-90, 0, 90, 180};
    Vector2f normal[4] = {Vector2f(1, 0), Vector2f(0, 1), Vector2f(-1, 0), Vector2f(0, -1)};
    float T = 0, Hb = 0;
};

// One angular step of a camera. P lies on the rounded rectangle, Q further in by the corner radius
// (the arc centre in a corner), and E on the unrounded edge line.
struct Column {
    Vector3f P, Q, E;
    float d = 1;
    int zone = 0;  // -1 start corner, 1 end corner, 0 straight
};

Vector3f Ground(const Vector2f& xz) { return Vector3f(xz.x, 0, xz.y); }

// Fills the plan shared by both builders; false, with a message, when the parameters allow no
// bowl. The offsets widen the rectangle at the front, rear and sides.
bool PlanBowl(const BowlParams& p, int fo, int ro, int so, Bowl& bowl, const char* name)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    bowl.u = config->GetLengthScalar();
    bowl.R = p.groundLength * bowl.u;
    bowl.Wd = p.groundWidth * bowl.u;
    const Vector2f rect = config->GetCalibRectSize();
    bowl.W = rect.x;
    bowl.L = rect.y;
    const float F = p.frontAngle, B = p.rearAngle, S = (360 - F - B) / 2;
    // Written as a negated comparison so that a NaN is refused as well.
    if (!(p.singleAngle > 0)) return std::printf(kWhy, name, "SingleAngle is not above 0"), false;
    if (p.divideLevel < 1) return std::printf(kWhy, name, "DivideLevel is below 1"), false;
    if (!(F >= 0 && B >= 0 && S > 0)) return std::printf(kWhy, name, "the sectors leave no side sector"), false;
    bowl.sector[0] = F;
    bowl.sector[1] = S;
    bowl.sector[2] = B;
    bowl.sector[3] = S;
    // Limited by the narrowest sector, so the two corner zones of a camera can never overlap each
    // other.
    bowl.b = std::min({p.blendAngle, F, S, B});
    const float h = bowl.b / 2;
    // Each camera starts half a blend early and ends half a blend late. With F = B = 60 and a
    // blend of 20, S is 120 and the starts are -40, 20, 140 and 200; camera 0 runs to 40 and
    // shares 20 to 40 with camera 1.
    bowl.start[0] = -F / 2 - h;
    bowl.start[1] = F / 2 - h;
    bowl.start[2] = F / 2 + S - h;
    bowl.start[3] = F / 2 + S + B - h;
    bowl.c[0] = Vector2f(bowl.L / 2 + fo, -bowl.W / 2 - so);
    bowl.c[1] = Vector2f(bowl.L / 2 + fo, bowl.W / 2 + so);
    bowl.c[2] = Vector2f(-bowl.L / 2 - ro, bowl.W / 2 + so);
    bowl.c[3] = Vector2f(-bowl.L / 2 - ro, -bowl.W / 2 - so);
    bowl.r = bowl.b > 0 ? float(((bowl.W + 2 * so) + (bowl.L + fo + ro)) * (bowl.b / 360.0) * 1.4142135623730951) : 0;
    for (int i = 0; i < 4; ++i) {
        const Vector2f c = bowl.c[i];
        // Moves each corner towards the car by the radius on both axes.
        bowl.q[i] = Vector2f(c.x - (c.x > 0 ? bowl.r : -bowl.r), c.y - (c.y > 0 ? bowl.r : -bowl.r));
    }
    bowl.T = p.heightSmooth < 0 ? 0 : 0.8f * BowlWallHeight(bowl.R, 4);
    bowl.Hb = bowl.T * p.heightSmooth;
    return true;
}

Column ColumnAt(const Bowl& bowl, int i, float theta)
{
    const int next = (i + 1) % 4;
    const float end = bowl.start[i] + bowl.sector[i] + bowl.b;
    const Vector2f ci = bowl.c[i], cn = bowl.c[next];
    const Vector2f e = (cn - ci).Normalized();
    const float straight = bowl.sector[i] - bowl.b;
    // Runs from 0 to 1 between the corner zones and is not clamped, so E continues along the edge
    // line inside them. With no straight part the middle of the edge is used.
    const float t = straight > 0 ? (theta - bowl.start[i] - bowl.b) / straight : 0.5f;
    const Vector2f onEdge = ci + e * bowl.r + (cn - ci - e * (2 * bowl.r)) * t;
    Column col;
    col.E = Ground(onEdge);
    if (bowl.b > 0 && theta < bowl.start[i] + bowl.b) {
        col.d = (theta - bowl.start[i]) / bowl.b;
        // The arc turns 90 degrees while d goes from 0 to 1 and arrives at this camera's edge with
        // d = 1.
        const double phi = (bowl.base[i] + 90 * col.d) * kRad;
        col.P = Ground(bowl.q[i] + Vector2f(float(std::cos(phi)), float(std::sin(phi))) * bowl.r);
        col.Q = Ground(bowl.q[i]);
        col.zone = -1;
    } else if (bowl.b > 0 && theta > end - bowl.b) {
        col.d = (end - theta) / bowl.b;
        const double phi = (bowl.base[next] + 90 * (1 - col.d)) * kRad;
        col.P = Ground(bowl.q[next] + Vector2f(float(std::cos(phi)), float(std::sin(phi))) * bowl.r);
        col.Q = Ground(bowl.q[next]);
        col.zone = 1;
    } else {
        col.P = Ground(onEdge);
        col.Q = Ground(onEdge - bowl.normal[i] * bowl.r);
    }
    return col;
}

// Theta is the ellipse's parameter, not the direction seen from the centre; the two differ between
// the axes when R and Wd differ.
Vector3f Ellipse(const Bowl& bowl, float theta)
{
    return Vector3f(float(bowl.R * std::cos(theta * kRad)), 0, float(bowl.Wd * std::sin(theta * kRad)));
}

Vector2f Texcoord(const Vector3f& point, int camera, bool* valid, Vector2f* pixel = nullptr)
{
    return CameraTexcoord(point, camera, valid, pixel);
}

// The fade of a vertex whose projection left the picture: across the top
// and bottom rows by how far a quarter turn about the axis carries it,
// at the side columns at once.
float OutOfRangeWeight(const Vector3f& point, const Vector2f& pixel, int camera, float weight)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    const Vector2f size = config->GetCameraImageSize(camera), centre = config->GetCameraCenter(camera);
    // The rows are tested before the columns, so a point past a corner of the picture fades as one
    // past the top or bottom.
    if (pixel.y <= 0 || pixel.y >= size.y - 1) {
        const Vector3f pos = config->GetCameraPos(camera);
        Matrix4x4 m;
        m.Rotate(90.0, config->GetCameraDirection(camera));
        const Vector2f p2 = config->WorldToCameraPixel(m.TransformVector(point - pos) + pos, camera, nullptr);
        // Equal distances from the centre leave the weight as it is, and an excess of 5 percent of
        // the picture height brings it to 0. At a height of 800, an excess of 20 pixels halves it.
        return weight * std::max(0.0f, (std::fabs(p2.x - centre.x) - std::fabs(pixel.y - centre.y)) / (size.y * -0.05f) + 1);
    }
    if (pixel.x <= 0 || pixel.x >= size.x - 1) return 0;
    return weight;
}

// Counts the steps between columns; the builders add one vertex column more. The checks and the
// builders share it so that their counts agree.
int ColumnCount(const Bowl& bowl, int i, float singleAngle)
{
    return RoundAway((bowl.sector[i] + bowl.b) / singleAngle);
}

}  // namespace

// The texture coordinate is computed even for a point outside the picture; the caller has to look
// at valid.
Vector2f CameraTexcoord(const Vector3f& point, int camera, bool* valid, Vector2f* pixel)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    const Vector2f px = config->WorldToCameraPixel(point, camera, valid);
    if (pixel) *pixel = px;
    return config->CameraPixelToTexcoord(px, camera);
}

float BowlWallHeight(float reach, int cameras)
{
    // where the highest ray of each camera meets the ellipse's reach
    ConfigInstance* config = ConfigInstance::GetInstance();
    // The smallest positive float, so the result stays above 0 even if no camera gives a finite
    // height.
    float hmax = FLT_MIN;
    for (int i = 0; i < cameras; ++i) {
        const Vector3f dir = config->GetCameraDirection(i);
        const Vector3f flat(dir.x, 0, dir.z);
        const float tilt = dir.Angle(flat);
        const float top = config->CameraPixelToAngle(Vector2f(config->GetCameraCenter(i).x, 0), i);
        const Vector3f pos = config->GetCameraPos(i);
        // Camera height plus the distance left to the reach times the slope of the top ray. A
        // camera 1 high and 0.5 out, with a ray rising 45 degrees and a reach of 5.5, gives 1 + 5
        // = 6.
        const float hi = pos.y + (reach - std::hypot(pos.x, pos.z)) * std::tan(top - tilt);
        if (std::isfinite(hi)) hmax = std::max(hmax, hi);
    }
    return hmax;
}

// Appends three position floats and s, t and weight, and returns the new vertex's index. A
// non-finite position goes to the origin with weight 0, which keeps the vertex numbering intact; a
// non-finite texture coordinate becomes 0 but keeps its weight.
uint32_t MeshBuild::AddVertex(const Vector3f& position, const Vector2f& texcoord, float weight)
{
    const float w = std::isfinite(weight) ? weight : 0.0f;
    const bool finite = std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z);
    positions.insert(positions.end(), {finite ? position.x : 0, finite ? position.y : 0, finite ? position.z : 0});
    const bool texFinite = std::isfinite(texcoord.x) && std::isfinite(texcoord.y);
    attributes.insert(attributes.end(), {texFinite ? texcoord.x : 0, texFinite ? texcoord.y : 0, finite ? w : 0});
    return VertexCount() - 1;
}

// Builds one triangle strip per main camera. All parameter checks come before the first vertex, so
// a refusal leaves out unchanged.
bool BuildCircle(const BowlParams& p, MeshBuild& out)
{
    Bowl bowl;
    if (!PlanBowl(p, p.frontOffset, p.rearOffset, p.sideOffset, bowl, "Circle")) return false;
    const int DL = p.divideLevel;
    // HeightSmooth moves rows from the wall to the ground. At 0.5 with a DivideLevel of 4 there
    // are 6 ground steps and 2 wall rows; at 0.125 both halves round up to 5 + 4 = 9 instead of 8,
    // which is refused.
    const int Tn = static_cast<int>(std::trunc((1 + p.heightSmooth) * DL + 0.5f));
    const int Wn = static_cast<int>(std::trunc((1 - p.heightSmooth) * DL + 0.5f));
    if (Tn < 1 || Wn < 0 || Tn + Wn != 2 * DL)
        return std::printf(kWhy, "Circle", "HeightSmooth splits the rows unevenly"), false;
    // These levels would give a single inner row, and the spacing of those rows divides by their
    // number less one.
    if (p.borderBlur && (DL == 2 || DL == 3))
        return std::printf(kWhy, "Circle", "BorderBlur needs a DivideLevel of 1 or of 4 and more"), false;
    const int BB = p.borderBlurRows;
    ConfigInstance* config = ConfigInstance::GetInstance();
    for (int i = 0; i < 4; ++i) {
        if (config->IsMainCamera(i) && ColumnCount(bowl, i, p.singleAngle) < 2)
            return std::printf(kWhy, "Circle", "a camera's sector gives less than two columns"), false;
    }

    for (int i = 0; i < 4; ++i) {
        if (!config->IsMainCamera(i)) continue;
        const int n = ColumnCount(bowl, i, p.singleAngle);
        const bool endCamera = i == 0 || i == 2;
        const int innerRows = endCamera && p.borderBlur ? (DL >= 2 ? DL / 2 : 0) : 1;
        // Vertices per column: the inner rows, Tn + 1 ground rows with both ends, and the wall
        // rows.
        const int K = innerRows + Tn + 1 + Wn;
        std::vector<uint32_t> first(size_t(n) + 1);
        std::vector<int> zone(size_t(n) + 1);
        for (int j = 0; j <= n; ++j) {
            const float theta = bowl.start[i] + j * (bowl.sector[i] + bowl.b) / n;
            const Column col = ColumnAt(bowl, i, theta);
            zone[size_t(j)] = col.zone;
            const Vector3f G = Ellipse(bowl, theta);
            // Front and rear cameras keep full weight across the corners while the side cameras
            // fade over them.
            const float rowWeight = endCamera ? 1.0f : col.d;
            bool valid = false;
            // inner rows: textured from the point mirrored about the edge
            auto mirrored = [&](const Vector3f& v) {
                // Z is mirrored about P, so a point that shares P's Z keeps it and only its X is
                // turned over.
                return Texcoord(Vector3f(2 * col.E.x - v.x, 2 * col.E.y - v.y, 2 * col.P.z - v.z), i, &valid);
            };
            uint32_t index = 0;
            if (endCamera && p.borderBlur) {
                const int m = innerRows;
                for (int k = 0; k < m; ++k) {
                    // With four inner rows X takes -1/3, 0, 1/3 and 2/3 of P's. The last stops one
                    // step short because ground row 0 supplies P itself.
                    const Vector3f v(col.P.x * (k - 1) / float(m - 1), col.P.y, col.P.z);
                    const uint32_t at = out.AddVertex(v, mirrored(v), i == 2 && k == 0 ? 0.0f : 1.0f);
                    if (k == 0) index = at;
                }
            } else {
                const Vector3f v = p.borderBlur ? col.Q : col.P;
                index = out.AddVertex(v, mirrored(v), 0.0f);
            }
            // Without inner rows the column starts at ground row 0, the next vertex to be added.
            if (innerRows == 0) index = out.VertexCount();
            first[size_t(j)] = index;
            for (int row = 0; row <= Tn; ++row) {
                Vector3f V = col.P + (G - col.P) * (float(row) / Tn);
                // psi is the ellipse parameter in the direction of V, which makes rho the distance
                // from the centre to the ellipse along that direction.
                const double psi = std::atan2(V.z * bowl.R, V.x * bowl.Wd);
                const double rho = std::hypot(bowl.R * std::cos(psi), bowl.Wd * std::sin(psi));
                const double Z = (1 - p.lengthSmooth) * rho;
                const double len = std::hypot(V.x, V.z);
                if (len > Z) {
                    // The ground is flat up to Z and then follows a quarter ellipse up to Hb. With
                    // rho = 10 and LengthSmooth 0.4, Z is 6, and a point at 8 gives s = 0.25 and a
                    // height of about 0.13 Hb. The cap keeps rounding from making the root's
                    // argument negative.
                    const double s = rho - Z > 0 ? std::min(1.0, (len - Z) * (len - Z) / ((rho - Z) * (rho - Z))) : 1.0;
                    V.y = float(bowl.Hb * (1 - std::sqrt(1 - s)));
                }
                Vector2f pixel;
                const Vector2f tex = Texcoord(V, i, &valid, &pixel);
                float w = rowWeight;
                if (p.outRangeTrans && !valid) w = OutOfRangeWeight(V, pixel, i, w);
                // Comes last because it replaces the weight found so far: four such rows get 0,
                // 0.25, 0.5 and 0.75.
                if (BB > 0 && row < BB) w = float(row) / BB;
                out.AddVertex(V, tex, w);
            }
            // Starts at 1 because the last ground row already stands at the foot of the wall.
            for (int k = 1; k <= Wn; ++k) {
                const Vector3f V(G.x, bowl.Hb + k * (bowl.T - bowl.Hb) / Wn, G.z);
                Vector2f pixel;
                const Vector2f tex = Texcoord(V, i, &valid, &pixel);
                float w = rowWeight;
                if (p.outRangeTrans && !valid) w = OutOfRangeWeight(V, pixel, i, w);
                out.AddVertex(V, tex, w);
            }
        }
        // one strip: up the columns in the first half, down in the second
        std::vector<uint32_t>& idx = out.indices[i];
        const bool collapse = BB > 0 && !endCamera;
        auto at = [&](int column, int row, bool inZone) {
            // Side cameras have one inner row, so strip rows 0 to BB are that row and the ground
            // rows with the border fade. In a corner zone they all move to the first row behind
            // them, and their triangles shrink to nothing.
            if (inZone && row <= BB) row = BB + 1;
            return first[size_t(column)] + uint32_t(row);
        };
        for (int c = 0; c < n; ++c) {
            // Five steps give three upward and two downward. The first column has no leading
            // repeat, so upward columns begin at even strip positions and downward ones at odd
            // positions. That offsets the reversed direction and keeps one winding throughout.
            if (2 * c < n) {
                const bool inZone = collapse && zone[size_t(c)] == -1;
                if (c > 0) idx.push_back(at(c, 0, inZone));
                for (int r = 0; r < K; ++r) {
                    idx.push_back(at(c, r, inZone));
                    idx.push_back(at(c + 1, r, inZone));
                }
                idx.push_back(idx.back());
            } else {
                const bool inZone = collapse && zone[size_t(c)] == 1;
                for (int r = K - 1; r >= 0; --r) {
                    idx.push_back(at(c, r, inZone));
                    idx.push_back(at(c + 1, r, inZone));
                }
                if (c + 1 < n) {
                    idx.push_back(idx.back());
                    // Together with the repeat before it, this leads to the top of the next column
                    // through triangles without area.
                    idx.push_back(at(c + 1, K - 1, false));
                }
            }
        }
    }
    return true;
}

// Builds separate triangles for all four cameras, without offsets, and each camera fades by d in
// its corner zones.
bool BuildRectangle(const BowlParams& p, MeshBuild& out)
{
    Bowl bowl;
    if (!PlanBowl(p, 0, 0, 0, bowl, "Rectangle")) return false;
    const int DL = p.divideLevel;
    for (int i = 0; i < 4; ++i) {
        if (ColumnCount(bowl, i, p.singleAngle) < 2)
            return std::printf(kWhy, "Rectangle", "a camera's sector gives less than two columns"), false;
    }
    // One inner vertex, DL + 1 ground rows and DL wall rows.
    const int K = 2 * DL + 2;
    for (int i = 0; i < 4; ++i) {
        const int n = ColumnCount(bowl, i, p.singleAngle);
        std::vector<uint32_t> first(size_t(n) + 1);
        for (int j = 0; j <= n; ++j) {
            const float theta = bowl.start[i] + j * (bowl.sector[i] + bowl.b) / n;
            const Column col = ColumnAt(bowl, i, theta);
            const Vector3f G = Ellipse(bowl, theta);
            bool valid = false;
            first[size_t(j)] = out.AddVertex(p.borderBlur ? col.Q : col.P, Texcoord(col.P, i, &valid), 0.0f);
            const Vector3f path = G - col.P;
            const float D = path.Length();
            const Vector3f dir = D > 0 ? path / D : Vector3f();
            // The first f of the path is flat and the bend takes the remaining a.
            const float f = (1 - p.lengthSmooth) * D, a = p.lengthSmooth * D, Hb = bowl.Hb;
            // on the quarter ellipse (semi-axes a, Hb, centre at f, Hb) along slope m
            auto onBend = [&](float m) {
                // Cuts the quarter ellipse with a line falling from its centre at slope m. For m =
                // Hb / a, w is about 0.71 a and the height about 0.29 Hb.
                const float w = 1 / std::sqrt(1 / (a * a) + m * m / (Hb * Hb));
                return Vector3f(col.P + dir * (f + w)) + Vector3f(0, Hb - m * w, 0);
            };
            for (int k = 0; k <= DL; ++k) {
                const float s = k * D / DL;
                Vector3f V = col.P + dir * s;
                // Aims from the bend's centre at the flat ground point, so the last row has slope
                // Hb / a.
                if (k > 0 && s > f && Hb > 0 && a > 0) V = onBend(Hb / (s - f));
                out.AddVertex(V, Texcoord(V, i, &valid), col.d);
            }
            for (int k = 1; k <= DL; ++k) {
                const float y = k * bowl.T / DL;
                Vector3f V(G.x, y, G.z);
                // Aims at the wall point instead. The slope falls from below Hb / a towards 0 as y
                // nears Hb, continuing where the ground rows ended; higher rows stand straight on
                // the ellipse.
                if (y < Hb && a > 0) V = onBend((Hb - y) / a);
                out.AddVertex(V, Texcoord(V, i, &valid), col.d);
            }
        }
        std::vector<uint32_t>& idx = out.indices[i];
        for (int c = 0; c < n; ++c) {
            for (int k = 0; k + 1 < K; ++k) {
                const uint32_t a0 = first[size_t(c)] + k, a1 = a0 + 1;
                const uint32_t b0 = first[size_t(c) + 1] + k, b1 = b0 + 1;
                // Two triangles of the same winding per cell. The indices count through the whole
                // mesh, since all cameras share its vertex arrays.
                idx.insert(idx.end(), {a0, b0, a1, a1, b0, b1});
            }
        }
    }
    return true;
}
