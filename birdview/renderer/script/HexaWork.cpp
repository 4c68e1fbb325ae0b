/*
 * Gives Lua scripts a surround view for six cameras: it builds a bowl mesh around the car, draws
 * it, and evens out colour between neighbouring cameras. A script creates the module first; its
 * plain pointer goes into the Lua registry, where the other script functions find it. Generation
 * turns table fields into vertex columns and one triangle strip per camera, and drawing blends
 * those strips over each other by vertex weight. Colour balance runs apart from that: UpdateConfig
 * picks sample positions for the current picture size, UpdateSample averages them in the latest
 * frame, and CamerasBlend turns the differences into offsets per camera.
 */
#include "HexaWork.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MathWork.h"
#include "RenderFrame.h"
#include "ScriptArgs.h"

int HexaWork::m_moduleIndex = RenderFrame::RegistModule(HexaWork::RegisterToScript);
constexpr int HexaWork::kRing[];

namespace {

using ScriptArgs::FieldBoolean;
using ScriptArgs::FieldInt;
using ScriptArgs::FieldNumber;

constexpr double kRad = M_PI / 180.0;
constexpr const char* kWhy = "Hexa_GenerateCircle: %s, no mesh\n";
const char kHexaKey[] = "HexaWorkInst";
const char kMeshKey[] = "MeshWorkInst";
const char kModuleMeta[] = "HexaWork.Module";

// Ring tables per camera id.
constexpr int kNext[6] = {1, 4, 5, 0, 2, 3};
// The inverse of kNext: kNext[4] is 2, so kPrevious[2] is 4. The two tables must change together.
constexpr int kPrevious[6] = {3, 0, 4, 5, 1, 2};
// A camera that fades must come after the neighbour it fades over. 0 and 2 do not fade and go
// first, 1 and 3 fade over 0, and 4 and 5 fade at both ends over cameras already drawn.
constexpr int kDrawOrder[6] = {0, 2, 1, 3, 4, 5};
// Direction in degrees, from +X towards +Z, at which the corner arc at a camera's start begins;
// the arc then turns 90 degrees. Used only for the rounded starts, 0, 1, 2 and 5.
constexpr float kBase[6] = {-90, 0, 90, 180, 0, 180};
constexpr bool kStartRounded[6] = {true, true, true, false, false, true};
// At each seam exactly one of the two cameras fades: where kStartFades[k] is false, kEndFades of
// the previous camera is true. Two fading sides would let the background through.
constexpr bool kStartFades[6] = {false, true, false, false, true, true};
constexpr bool kEndFades[6] = {false, false, false, true, true, true};
const Vector2f kNormal[6] = {Vector2f(1, 0), Vector2f(0, 1), Vector2f(-1, 0), Vector2f(0, -1), Vector2f(0, 1), Vector2f(0, -1)};

Vector3f Ground(const Vector2f& xz) { return Vector3f(xz.x, 0, xz.y); }

// The "__gc" of the module userdata. The slot is emptied after the delete, so a second call finds
// null and does nothing.
int LuaDeleteHexaModule(lua_State* L)
{
    auto** slot = static_cast<HexaWork**>(luaL_testudata(L, 1, kModuleMeta));
    if (!slot || !*slot) return 0;
    LuaContext lua(L);
    // A later module may have taken over these keys, so they are cleared only while they still
    // hold this instance.
    for (const char* key : {kHexaKey, kMeshKey})
        if (lua.GetRegistryUserData(key) == *slot) lua.SetRegistyUserData(key, nullptr);
    delete *slot;
    *slot = nullptr;
    return 0;
}

HexaWork* Instance(lua_State* L) { return static_cast<HexaWork*>(LuaContext(L).GetRegistryUserData(kHexaKey)); }

// Returns a userdata that owns the module. The registry gets only the plain pointer, which does
// not keep the userdata alive, so the script has to hold on to the returned value.
int CreateModule(lua_State* L)
{
    const char* path = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : ".";
    auto** slot = static_cast<HexaWork**>(lua_newuserdatauv(L, sizeof(HexaWork*), 0));
    *slot = new HexaWork(path);
    // The metatable is left on the stack whether it is new or already registered; only a new one
    // needs its "__gc" set.
    if (luaL_newmetatable(L, kModuleMeta)) {
        lua_pushcfunction(L, LuaDeleteHexaModule);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    LuaContext lua(L);
    lua.SetRegistyUserData(kHexaKey, *slot);
    lua.SetRegistyUserData(kMeshKey, *slot);
    return 1;
}

// Missing fields read as 0, and BuildHexaCircle rejects those it cannot work with. The script gets
// no value when there is no module, no table or no mesh.
int GenerateCircle(lua_State* L)
{
    if (!Instance(L) || !lua_istable(L, 1)) return 0;
    HexaParams p;
    BowlParams& b = p.bowl;
    b.groundLength = float(FieldNumber(L, 1, "GroundLength", 0));
    b.groundWidth = float(FieldNumber(L, 1, "GroundWidth", 0));
    b.blendAngle = float(FieldNumber(L, 1, "BlendAngle", 0));
    b.singleAngle = float(FieldNumber(L, 1, "SingleAngle", 0));
    b.frontAngle = float(FieldNumber(L, 1, "FrontAngle", 0));
    b.rearAngle = float(FieldNumber(L, 1, "RearAngle", 0));
    b.divideLevel = FieldInt(L, 1, "DivideLevel", 0);
    b.lengthSmooth = float(FieldNumber(L, 1, "LengthSmooth", 0));
    b.heightSmooth = float(FieldNumber(L, 1, "HeightSmooth", 0));
    p.sideFrontAngle = float(FieldNumber(L, 1, "SideFrontAngle", 0));
    p.centerSplit = float(FieldNumber(L, 1, "CenterSplit", 0));
    if (lua_istable(L, 2)) {
        // Offsets are added to the calibration rectangle as they are, while the ground lengths
        // above are first multiplied by the config's length scalar.
        b.frontOffset = FieldInt(L, 2, "FrontOffset", 0);
        b.rearOffset = FieldInt(L, 2, "RearOffset", 0);
        b.sideOffset = FieldInt(L, 2, "SideOffset", 0);
    }
    MeshBuild build;
    if (!BuildHexaCircle(p, build)) return 0;
    MeshWork::PushMesh(L, build);
    return 1;
}

int RenderMeshFunction(lua_State* L)
{
    HexaWork* work = Instance(L);
    MeshInst* mesh = MeshWork::GetMesh(L, 1);
    Matrix4x4* a = MathWork::GetMatrix(L, 2);
    Matrix4x4* b = MathWork::GetMatrix(L, 3);
    if (work && mesh && a && b) work->RenderHexaMesh(*mesh, *a * *b);
    return 0;
}

}  // namespace

void HexaWork::RegisterToScript(LuaContext* context)
{
    context->RegisterFunction("Hexa_CreateModule", CreateModule);
    context->RegisterFunction("Hexa_GenerateCircle", GenerateCircle);
    context->RegisterFunction("Hexa_RenderMesh", RenderMeshFunction);
}

// Walks the six cameras, laying vertex columns from the car's edge out to an ellipse and up the
// wall. On failure it prints the reason and returns false; out may then already hold some cameras'
// vertices and must be dropped.
bool BuildHexaCircle(const HexaParams& hp, MeshBuild& out)
{
    const BowlParams& p = hp.bowl;
    ConfigInstance* config = ConfigInstance::GetInstance();
    const float u = config->GetLengthScalar(), R = p.groundLength * u, Wd = p.groundWidth * u;
    const Vector2f rect = config->GetCalibRectSize();
    const float W = rect.x, L = rect.y;
    const int fo = p.frontOffset, ro = p.rearOffset, so = p.sideOffset;
    // Written as a negation so that NaN is refused as well.
    if (!(p.singleAngle > 0)) return std::printf(kWhy, "SingleAngle is not above 0"), false;
    if (p.divideLevel < 1) return std::printf(kWhy, "DivideLevel is below 1"), false;
    const int DL = p.divideLevel;
    // Splits 2 * DL rows between ground and wall. DL 4 with HeightSmooth 0.25 gives 5 and 3. With
    // 0.125 both halves round up to 5 and 4, which is 9 rather than 8 and would break the fixed
    // column size K, so it is refused.
    const int Tn = static_cast<int>(std::trunc((1 + p.heightSmooth) * DL + 0.5f));
    const int Wn = static_cast<int>(std::trunc((1 - p.heightSmooth) * DL + 0.5f));
    if (Tn < 1 || Wn < 0 || Tn + Wn != 2 * DL) return std::printf(kWhy, "HeightSmooth splits the rows unevenly"), false;

    const bool noRear = p.rearAngle == 0;
    const float F = p.frontAngle;
    float B = p.rearAngle;
    // Without a rear angle, the sector is derived from the half width seen at radius R: a half
    // width of R / 2 gives asin 0.5 = 30 degrees, so B is 60 plus the blend angle.
    if (noRear) {
        const double s = (W / 2 + so) / double(R);
        if (!(R > 0) || std::fabs(s) > 1) return std::printf(kWhy, "the rear sector cannot be derived"), false;
        B = float(2 * std::asin(s) * 57.295776 + p.blendAngle);
    }
    const float w = (360 - F - B) / 2;
    const float SF = hp.sideFrontAngle != 0 ? hp.sideFrontAngle : w / 2;
    const float sector[6] = {F, SF, B, SF, w - SF, w - SF};
    // The overlap is cut to the narrowest sector, so a camera's two blend zones can meet but never
    // cross, and straight below stays at 0 or more.
    float b = p.blendAngle;
    for (float s : sector) {
        if (!(s > 0)) return std::printf(kWhy, "a camera's sector is not above 0"), false;
        b = std::min(b, s);
    }
    // Start angles in degrees. With F and B both 60, w is 120 and SF 60, so along the ring 0, 1,
    // 4, 2, 5, 3 the sectors start at -30, 30, 90, 150, 210 and 270.
    const float from[6] = {-F / 2, F / 2, F / 2 + w, F / 2 + w + B + (w - SF), F / 2 + SF, F / 2 + w + B};
    const float cs = hp.centerSplit * u;
    // P[k] is where camera k's stretch of the car's edge starts; it ends at P[kNext[k]]. 3 and 4
    // are the split points on the sides, the others the corners.
    const Vector2f P[6] = {Vector2f(L / 2 + fo, -W / 2 - so), Vector2f(L / 2 + fo, W / 2 + so),
                           Vector2f(-L / 2 - ro, W / 2 + so), Vector2f(cs, -W / 2 - so),
                           Vector2f(cs, W / 2 + so), Vector2f(-L / 2 - ro, -W / 2 - so)};
    const float r = b > 0 ? float(((W + 2 * so) + (L + fo + ro)) * (b / 360.0) * 1.4142135623730951) : 0;
    // Moves a corner inwards by r on both axes, which gives the centre of an arc that touches both
    // edges.
    auto inner = [&](const Vector2f& c) { return Vector2f(c.x - (c.x > 0 ? r : -r), c.y - (c.y > 0 ? r : -r)); };
    bool startRounded[6], startFades[6], endFades[6];
    for (int k = 0; k < 6; ++k) {
        // With a derived rear sector the two rear corners stay square and nobody fades there.
        startRounded[k] = kStartRounded[k] && !(noRear && (k == 2 || k == 5));
        startFades[k] = kStartFades[k] && !(noRear && k == 5);
        endFades[k] = kEndFades[k] && !(noRear && k == 4);
    }
    const float T = p.heightSmooth < 0 ? 0 : 0.8f * BowlWallHeight(R, 6), Hb = T * p.heightSmooth;
    // Vertices per column: one at the foot, Tn + 1 from foot to ring and Wn on the wall. The index
    // code relies on this stride.
    const int K = 2 * DL + 2;

    for (int k = 0; k < 6; ++k) {
        const int next = kNext[k];
        // The sector is widened by half the overlap on both sides, so neighbouring cameras share a
        // zone b degrees wide.
        const float start = from[k] - b / 2, span = sector[k] + b, end = start + span;
        const int n = static_cast<int>(std::lround(span / p.singleAngle));
        if (n < 2) return std::printf(kWhy, "a camera's sector gives less than two columns"), false;
        const Vector2f ci = P[k], cn = P[next];
        const Vector2f e = (cn - ci).Normalized();
        const bool endRounded = startRounded[next];
        const float ri = startRounded[k] ? r : 0, rn = endRounded ? r : 0;
        const float straight = sector[k] - b;
        std::vector<uint32_t> first(size_t(n) + 1);
        for (int j = 0; j <= n; ++j) {
            const float theta = start + j * span / n;
            // Runs from 0 to 1 between the blend zones and goes beyond that range inside them.
            // When the zones fill the whole sector there is no straight part, and 0.5 avoids a
            // division by zero.
            const float t = straight > 0 ? (theta - start - b) / straight : 0.5f;
            const Vector2f onEdge = ci + e * ri + (cn - ci - e * (ri + rn)) * t;
            Vector3f Pt = Ground(onEdge);
            float weight = 1;
            if (b > 0 && theta < start + b) {
                const float d = (theta - start) / b;
                if (startRounded[k]) {
                    const Vector2f q = inner(ci);
                    // d goes from 0 to 1 through the zone. The previous camera's end zone yields
                    // the same arc points for the same theta, so both meshes lie on each other.
                    const double phi = (kBase[k] + 90 * d) * kRad;
                    Pt = Ground(q + Vector2f(float(std::cos(phi)), float(std::sin(phi))) * r);
                } else if (startFades[k]) {
                    // on the previous camera's part of the side, closing in on the split
                    Pt = Ground(ci - e * (r * (1 - d)));
                }
                if (startFades[k]) weight = d;
            } else if (b > 0 && theta > end - b) {
                const float d = (end - theta) / b;
                if (endRounded) {
                    const Vector2f q = inner(cn);
                    const double phi = (kBase[next] + 90 * (1 - d)) * kRad;
                    Pt = Ground(q + Vector2f(float(std::cos(phi)), float(std::sin(phi))) * r);
                } else if (endFades[k]) {
                    // Past the split the foot runs on along the next camera's part of the side, r
                    // beyond it at the outer end where d is 0.
                    Pt = Ground(cn + e * (r * (1 - d)));
                }
                if (endFades[k]) weight = d;
            }
            const Vector3f E = Ground(onEdge);
            const Vector3f G(float(R * std::cos(theta * kRad)), 0, float(Wd * std::sin(theta * kRad)));
            bool valid = false;
            // The foot vertex shares X and Z with row 0 below but takes its own texture
            // coordinate. The index is kept because the strips address columns by their first
            // vertex.
            first[size_t(j)] = out.AddVertex(
                Pt, CameraTexcoord(Vector3f(2 * E.x - Pt.x, 2 * E.y - Pt.y, Pt.z), k, &valid), weight);
            for (int row = 0; row <= Tn; ++row) {
                Vector3f V = Pt + (G - Pt) * (float(row) / Tn);
                // psi is the ellipse parameter for V's direction and rho the ellipse's radius
                // there, so the rise starts at the same fraction of the way all round.
                const double psi = std::atan2(V.z * R, V.x * Wd);
                const double rho = std::hypot(R * std::cos(psi), Wd * std::sin(psi));
                const double Z = (1 - p.lengthSmooth) * rho, len = std::hypot(V.x, V.z);
                if (len > Z) {
                    // A quarter ellipse from flat ground up to Hb. With LengthSmooth 0.4 and rho
                    // 10 it starts at Z = 6; at len 8.4 s is 0.36 and the height 0.2 * Hb. The cap
                    // at 1 keeps rounding from giving the root a negative value.
                    const double s = rho - Z > 0 ? std::min(1.0, (len - Z) * (len - Z) / ((rho - Z) * (rho - Z))) : 1.0;
                    V.y = float(Hb * (1 - std::sqrt(1 - s)));
                }
                out.AddVertex(V, CameraTexcoord(V, k, &valid), weight);
            }
            // Even steps from Hb up to T, straight above the ring point. With Wn at 0 the loop is
            // skipped, and so is the division.
            for (int row = 1; row <= Wn; ++row) {
                const Vector3f V(G.x, Hb + row * (T - Hb) / Wn, G.z);
                out.AddVertex(V, CameraTexcoord(V, k, &valid), weight);
            }
        }
        std::vector<uint32_t>& idx = out.indices[k];
        for (int c = 0; c < n; ++c) {
            const uint32_t a = first[size_t(c)], a1 = first[size_t(c) + 1];
            // The first half of the columns is stitched upwards, the second downwards, which
            // mirrors the diagonals. The repeated indices form empty triangles between columns,
            // and their odd number in the first half offsets the reversed row order, so the
            // triangles keep one facing.
            if (2 * c < n) {
                if (c > 0) idx.push_back(a);
                for (int row = 0; row < K; ++row) idx.insert(idx.end(), {a + row, a1 + row});
                idx.push_back(idx.back());
            } else {
                for (int row = K - 1; row >= 0; --row) idx.insert(idx.end(), {a + row, a1 + row});
                if (c + 1 < n) idx.insert(idx.end(), {idx.back(), a1 + uint32_t(K - 1)});
            }
        }
    }
    return true;
}

// Draws without depth test, since the cameras' strips overlap on the same surface and the draw
// order decides. Depth testing is on and blending off on return, whatever they were before.
void HexaWork::RenderHexaMesh(const MeshInst& mesh, const Matrix4x4& mvp)
{
    GlContext::Disable(GL_DEPTH_TEST);
    int filled = 0, only = -1;
    for (int i = 0; i < 4; ++i)
        if (mesh.indexCounts[i] > 0) ++filled, only = i;
    // The red program needs camera 2 to be the only filled one among 0 to 3.
    const bool red = filled == 1 && only == 2 && m_redFactor > 0 && m_redScaleEnabled;
    bool allSix = true;
    for (int i = 0; i < 6; ++i) allSix = allSix && mesh.indexCounts[i] > 0;
    const Program& p = red ? m_redScale : m_main;
    GlContext::UseProgram(p.program);
    if (p.mvp >= 0) GlContext::UniformMatrix4fv(p.mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh.positionBuffer);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, mesh.attributeBuffer);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The attribute pointers have already captured their buffers, so unbinding here does not
    // affect the draws.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    for (int camera : kDrawOrder) {
        if (mesh.indexCounts[camera] <= 0 || !BindCamera(camera)) continue;
        if (red) {
            if (p.redFac >= 0) GlContext::Uniform1f(p.redFac, m_redFactor);
        } else {
            UseMain(p, camera, allSix);
        }
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffers[camera]);
        GlContext::DrawElements(GL_TRIANGLE_STRIP, mesh.indexCounts[camera], GL_UNSIGNED_INT, nullptr);
    }
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GlContext::Disable(GL_BLEND);
    GlContext::Enable(GL_DEPTH_TEST);
}

namespace {

float Clamp(float v, float low, float high) { return std::min(std::max(v, low), high); }

}  // namespace

// Has to run again after the calibration or the picture size changes. With no picture size the
// sample lists stay empty, which makes UpdateSample return early.
void HexaWork::UpdateConfig()
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    m_sampledWidth = video->GetWidth();
    m_sampledHeight = video->GetHeight();
    m_rearSamples.clear();
    for (Samples& s : m_samples) s = Samples{};
    if (m_sampledWidth == 0 || m_sampledHeight == 0) return;
    const unsigned W = m_sampledWidth, H = m_sampledHeight;
    const Vector2f rect = config->GetCalibRectSize();
    const float w = rect.x, l = rect.y, U = config->GetLengthScalar() * 1000;
    // the ring's corners, the sides split at X = 0
    const Vector3f P[6] = {Vector3f(l / 2, 0, -w / 2), Vector3f(l / 2, 0, w / 2), Vector3f(-l / 2, 0, w / 2),
                           Vector3f(0, 0, -w / 2),     Vector3f(0, 0, w / 2),     Vector3f(-l / 2, 0, -w / 2)};
    auto normal = [](int k) { return Vector3f(kNormal[k].x, 0, kNormal[k].y); };
    for (int k = 0; k < kRingCameras; ++k) {
        const int prev = kPrevious[k], next = kNext[k];
        const Vector3f nk = normal(k), np = normal(prev);
        const Vector3f along = (P[next] - P[k]).Normalized();
        // Corner normals are perpendicular and give 0; at a split both cameras look out from the
        // same side and give 1.
        const bool split = nk.Dot(np) > 0.5f;
        for (int s = 0; s < 20; ++s)
            for (int t = 0; t < 20; ++t) {
                // a split point: a square across it on the side; a car corner: the square beyond it
                const Vector3f point = split ? P[k] + (nk * float(s) + along * (t - 9.5f)) * (U / 19)
                                             : P[k] + (nk * float(s) + np * float(t)) * (U / 19);
                // The same ground point is looked up in both cameras that share the seam, so their
                // means can be compared directly.
                m_samples[k].start.push_back(BalanceSamplePos(point, k, W, H));
                m_samples[prev].end.push_back(BalanceSamplePos(point, prev, W, H));
            }
        const Vector3f mid = (P[k] + P[next]) * 0.5f;
        for (int s = 0; s < 10; ++s)
            for (int t = 0; t < 10; ++t) {
                const Vector3f point = mid - along * (U / 2) + (along * float(s) + nk * float(t)) * (U / 9);
                m_samples[k].edge.push_back(BalanceSamplePos(point, k, W, H));
            }
    }
}

void HexaWork::UpdateSample()
{
    VideoTexture420SPAndroidExt* video = VideoTextureManager::GetInstance();
    // Reset before the early return, so it is also cleared when there is no usable frame. In that
    // case the offsets last put out stay as they are.
    m_redFactor = 0;
    if (m_samples[0].start.empty() || !video->GetLastVideo(0) || video->GetWidth() != m_sampledWidth ||
        video->GetHeight() != m_sampledHeight)
        return;
    for (int i = 0; i < kRingCameras; ++i) {
        CornerMeans& m = m_means[i];
        auto means = [&](const std::vector<TexelPos>& samples, float& y, float& u, float& v) {
            double sy = 0, su = 0, sv = 0;
            for (TexelPos pos : samples) {
                TexelData d{0, 0, 0};
                video->GetYuvData(i, pos, d, nullptr);
                sy += d.y, su += d.u, sv += d.v;
            }
            const double count = std::max<size_t>(1, samples.size());
            // Chroma is kept relative to 128.8 and is therefore signed.
            y = float(sy / count), u = float(su / count - 128.8), v = float(sv / count - 128.8);
        };
        means(m_samples[i].start, m.yStart, m.uStart, m.vStart);
        means(m_samples[i].end, m.yEnd, m.uEnd, m.vEnd);
        double grey = 0;
        for (TexelPos pos : m_samples[i].edge) grey += video->GetGrayData(i, pos, nullptr);
        m.edgeGrey = float(grey / 100);
        // Weighted by sample count: 400 per seam square and 100 on the edge. Means of 100, 110 and
        // 60 give 90000 / 900 = 100.
        const float l = (400 * (m.yStart + m.yEnd) + 100 * m.edgeGrey) / 900;
        m_avgLum[i] = l / 255;
        // Pulls the seam means towards the camera's overall level: a contrast of 1 leaves them, 0
        // replaces them by l.
        m.yStart = (1 - m_contrast) * l + m_contrast * m.yStart;
        m.yEnd = (1 - m_contrast) * l + m_contrast * m.yEnd;
    }
    CamerasBlend();
}

// Works on ring places in d and c but on camera ids in corrections and m_means; kRing translates
// between them.
void HexaWork::CamerasBlend()
{
    constexpr int N = kRingCameras;
    float d[3][N];
    for (int j = 0; j < N; ++j) {
        const CornerMeans &a = m_means[kRing[j]], &b = m_means[kRing[(j + 1) % N]];
        d[0][j] = b.yStart - a.yEnd;
        d[1][j] = b.uStart - a.uEnd;
        d[2][j] = b.vStart - a.vEnd;
    }
    for (float* ch : d) {
        float S = 0, A = 0;
        for (int j = 0; j < N; ++j) S += ch[j], A += std::fabs(ch[j]);
        // Steps round a closed ring must add up to 0, so the excess is taken off in proportion to
        // their size. Steps of 9 and -3 with the rest 0 have S = 6 and A = 12 and become 4.5 and
        // -4.5.
        if (A != 0)
            for (int j = 0; j < N; ++j) ch[j] = Clamp(ch[j] - S * std::fabs(ch[j]) / A, -128, 127);
        int k = 0;
        float sum = 0;
        for (int j = 0; j < N; ++j) {
            sum += ch[j];
            if (std::fabs(ch[j]) > std::fabs(ch[k])) k = j;
        }
        // Whatever the clamping left over goes to the largest step.
        ch[k] = Clamp(ch[k] - sum, -128, 127);
    }
    // each camera takes half of the step to its next and from its previous
    float corrections[6][3] = {};
    for (int channel = 0; channel < 3; ++channel) {
        float c[N];
        // A camera 10 darker than both neighbours has steps -10 and 10 around it and gets +10, its
        // neighbours -5 each.
        for (int j = 0; j < N; ++j) c[j] = Clamp((d[channel][j] - d[channel][(j + N - 1) % N]) / 2, -120, 120);
        const float mid = (*std::max_element(c, c + N) + *std::min_element(c, c + N)) / 2;
        for (int j = 0; j < N; ++j) corrections[kRing[j]][channel] = Clamp(c[j] - mid, -120, 120);
    }
    float yAverage = 0;
    for (int i = 0; i < N; ++i) yAverage += corrections[i][0] / N;
    // Brightness corrections then average 0, so the whole picture gets neither lighter nor darker.
    for (int i = 0; i < N; ++i) corrections[i][0] -= yAverage;
    for (int channel = 1; channel < 3; ++channel) {
        float level[N], average = 0;
        for (int i = 0; i < N; ++i) {
            const CornerMeans& m = m_means[i];
            level[i] = channel == 1 ? (m.uStart + m.uEnd) / 2 : (m.vStart + m.vEnd) / 2;
            average += (level[i] + corrections[i][channel]) / N;
        }
        // Corrected chroma now averages 0 over the cameras, which is neutral.
        for (int i = 0; i < N; ++i) corrections[i][channel] -= average;
        int lowest = 0, highest = 0;
        float low = 1024, high = -1024;
        for (int i = 0; i < N; ++i) {
            if (level[i] < low) low = level[i], lowest = i;
            if (level[i] > high) high = level[i], highest = i;
        }
        // Moves all cameras alike, so their differences stay. If the lowest camera would be
        // lowered further, its correction becomes 0; otherwise the same is done for the highest if
        // it would be raised.
        float shift = 0;
        if (corrections[lowest][channel] < 0) shift = corrections[lowest][channel];
        else if (corrections[highest][channel] > 0) shift = corrections[highest][channel];
        for (int i = 0; i < N; ++i) corrections[i][channel] -= shift;
    }
    Smooth(N, corrections);
    // Limits come after smoothing; chroma gets a much tighter range than brightness.
    for (int i = 0; i < N; ++i)
        OutputOffsets(i, Clamp(corrections[i][0], -127, 127), Clamp(corrections[i][1], -12, 12),
                      Clamp(corrections[i][2], -12, 12));
}
