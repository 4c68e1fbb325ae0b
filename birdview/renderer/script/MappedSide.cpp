// Corrected single-camera views: a 251 x 251 grid over the screen square
// whose vertices carry the camera texture coordinates of the corrected
// view, cached in a file per camera and reused while the camera's
// calibration and correction settings match.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "MeshWork.h"

namespace {

constexpr int kGrid = MeshWork::kSideGrid;
// Three floats per vertex, 251 * 251 * 3 = 189003: texture u and v, then the blend weight.
constexpr size_t kFloats = size_t(kGrid) * kGrid * 3;

// unique_ptr skips the deleter for a null pointer, so a failed fopen needs no special case.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Header (64 bytes) and trailer of a camera's current settings.
void Settings(int camera, float header[16], float trailer[7])
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    const Vector2f centre = config->GetCameraCenter(camera);
    float distortion[4];
    config->GetCameraDistortion(camera, distortion);
    const Vector3f pos = config->GetCameraPos(camera), dir = config->GetCameraDirection(camera),
                   up = config->GetCameraUp(camera);
    // This order is the file format, and CheckCameraInfo addresses it by offset: centre 0, focal
    // 2, distortion 3, position 7, direction 10, up 13.
    const float h[16] = {centre.x, centre.y, config->GetCameraFocal(camera), distortion[0], distortion[1],
                         distortion[2], distortion[3], pos.x, pos.y, pos.z, dir.x, dir.y, dir.z, up.x, up.y, up.z};
    std::copy(h, h + 16, header);
    const Vector3f remap = config->GetRemapDirection(camera);
    const Vector2f bias = config->GetRemapBias(camera), size = config->GetCameraImageSize(camera);
    const float t[7] = {remap.x, remap.y, remap.z, bias.x, bias.y, size.x, size.y};
    std::copy(t, t + 7, trailer);
}

float Angle(const Vector3f& a, const Vector3f& b)
{
    // Rounding can push the dot product of equal directions just above 1, where acos gives NaN and
    // the check would refuse a matching file.
    return std::acos(std::clamp(a.Normalized().Dot(b.Normalized()), -1.0f, 1.0f));
}

// Euclidean over all n values, so the tolerance applies to them together: 0.08 off in both x and y
// is about 0.113 and exceeds 0.1.
float Distance(const float* a, const float* b, int n)
{
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

// The calibration check: centre, focal, distortion and position within
// 0.1, direction and up within 0.001 rad.
bool CheckCameraInfo(const float* stored, const float* current)
{
    auto vec = [](const float* v) { return Vector3f(v[0], v[1], v[2]); };
    return Distance(stored, current, 2) <= 0.1f && std::fabs(stored[2] - current[2]) <= 0.1f &&
           Distance(stored + 3, current + 3, 4) <= 0.1f && Distance(stored + 7, current + 7, 3) <= 0.1f &&
           Angle(vec(stored + 10), vec(current + 10)) <= 0.001f && Angle(vec(stored + 13), vec(current + 13)) <= 0.001f;
}

}  // namespace

namespace MappedSideCache {

// The header is compared before the large grid is read. On false the grid may be partly filled, so
// the caller has to compute it anew.
bool Read(const char* path, int camera, std::vector<float>& grid)
{
    File f(std::fopen(path, "rb"));
    if (!f) return false;
    float header[16], trailer[7], current[16], currentTrailer[7];
    Settings(camera, current, currentTrailer);
    if (std::fread(header, sizeof header, 1, f.get()) != 1 || !CheckCameraInfo(header, current)) return false;
    grid.resize(kFloats);
    if (std::fread(grid.data(), sizeof(float), kFloats, f.get()) != kFloats) return false;
    // a grid made for another correction or picture size is not this one
    if (std::fread(trailer, sizeof trailer, 1, f.get()) != 1) return false;
    // The negated comparison also refuses a stored NaN.
    for (int i = 0; i < 7; ++i)
        if (!(std::fabs(trailer[i] - currentTrailer[i]) <= 1e-4f)) return false;
    for (float v : grid)
        if (!std::isfinite(v)) return false;
    return true;
}

// The trailer goes last, so a file cut short by a failed write lacks it and Read turns it down.
bool Write(const char* path, int camera, const std::vector<float>& grid)
{
    File f(std::fopen(path, "wb"));
    if (!f) return false;
    float header[16], trailer[7];
    Settings(camera, header, trailer);
    return std::fwrite(header, sizeof header, 1, f.get()) == 1 &&
           std::fwrite(grid.data(), sizeof(float), grid.size(), f.get()) == grid.size() &&
           std::fwrite(trailer, sizeof trailer, 1, f.get()) == 1;
}

// Needs two passes: the fade of the invalid vertices depends on D, the farthest valid distance
// from the centre, which is known only after the whole grid is mapped. Until the second pass the
// first two floats hold camera pixels, which are then replaced in place by texture coordinates.
void Compute(int camera, std::vector<float>& grid)
{
    ConfigInstance* config = ConfigInstance::GetInstance();
    grid.assign(kFloats, 0.0f);
    std::vector<Vector2f> mapped(size_t(kGrid) * kGrid);
    const Vector2f centre = config->GetMappedCenter(camera);
    float D = 0;
    for (int r = 0; r < kGrid; ++r) {
        for (int c = 0; c < kGrid; ++c) {
            const size_t at = size_t(r) * kGrid + c;
            // 250 steps of 0.004 cover 0 to 1 in both directions.
            mapped[at] = config->CameraCoordToCameraPixel(Vector2f(0.004f * c, 0.004f * r), camera);
            bool valid = false;
            const Vector2f pixel = config->MappedPixelToCameraPixel(mapped[at], camera, &valid);
            grid[3 * at] = pixel.x;
            grid[3 * at + 1] = pixel.y;
            grid[3 * at + 2] = valid ? 1.0f : 0.0f;
            if (valid) D = std::max(D, (mapped[at] - centre).Length());
        }
    }
    for (size_t at = 0; at < mapped.size(); ++at) {
        if (grid[3 * at + 2] == 0.0f && D > 0) {
            const float distance = (mapped[at] - centre).Length();
            // Invalid vertices fade over a rim 2% of D wide. With D = 500 the weight is 0.5 at 505
            // and 0 at 510, and goes below 0 farther out; an invalid vertex nearer than D gets 1.
            // If no vertex was valid, D is 0 and the weights stay 0.
            grid[3 * at + 2] = 1 - std::max(0.0f, (distance - D) / (0.02f * D));
        }
        const Vector2f tex = config->CameraPixelToTexcoord(Vector2f(grid[3 * at], grid[3 * at + 1]), camera);
        // Non-finite values are replaced because Read refuses a grid holding one, so the cached
        // file would never be used.
        grid[3 * at] = std::isfinite(tex.x) ? tex.x : 0;
        grid[3 * at + 1] = std::isfinite(tex.y) ? tex.y : 0;
        if (!std::isfinite(grid[3 * at + 2])) grid[3 * at + 2] = 0;
    }
}

}  // namespace MappedSideCache

// Gives each camera with a table entry its own attribute buffer, from the cached file or computed
// afresh. Without a "CameraCorrect" table nothing changes.
void MeshWork::UpdateMappedSide(LuaContext& lua)
{
    LuaContext table(lua.GetState());
    if (!table.BeginTable("CameraCorrect", 0, false)) return;
    const char* prebuild = table.GetString("PrebuildPath", 0, nullptr);
    const std::string folder = prebuild ? prebuild : "";
    for (int i = 0; i < 4; ++i) {
        // The old grid goes before the entry is checked, so a camera whose entry has vanished ends
        // up with buffer 0. Deleting buffer 0 is ignored by GL.
        GlContext::DeleteBuffers(1, &m_sideAttributes[i]);
        m_sideAttributes[i] = 0;
        if (table.GetType(nullptr, i + 1) != LUA_TTABLE) continue;
        // Positions and indices are the same for all cameras, so they are built once, when first
        // needed.
        if (!m_sidePositions) {
            std::vector<float> positions;
            positions.reserve(size_t(kGrid) * kGrid * 3);
            for (int r = 0; r < kGrid; ++r)
                for (int c = 0; c < kGrid; ++c) positions.insert(positions.end(), {-1 + 0.008f * c, 1 - 0.008f * r, 0});
            std::vector<uint32_t> indices;
            indices.reserve(kSideIndices);
            for (int r = 0; r + 1 < kGrid; ++r) {
                for (int c = 0; c < kGrid; ++c) indices.insert(indices.end(), {uint32_t(kGrid * r + c), uint32_t(kGrid * (r + 1) + c)});
                // Joins two rows with empty triangles: 251 * r + 501 is the last vertex of row r +
                // 1, which has just ended the strip, followed by the first vertex of the next one.
                // For r = 0 that is 501, then 251. The 501 is 2 * 251 - 1 and depends on the grid
                // size.
                if (r + 2 < kGrid) indices.insert(indices.end(), {uint32_t(kGrid * r + 501), uint32_t(kGrid * (r + 1))});
            }
            GlContext::GenBuffers(1, &m_sidePositions);
            GlContext::BindBuffer(GL_ARRAY_BUFFER, m_sidePositions);
            GlContext::BufferData(GL_ARRAY_BUFFER, GLsizeiptr(positions.size() * sizeof(float)), positions.data(), GL_STATIC_DRAW);
            GlContext::GenBuffers(1, &m_sideIndices);
            GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_sideIndices);
            GlContext::BufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * sizeof(uint32_t)), indices.data(),
                                  GL_STATIC_DRAW);
            GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        }
        std::string path;
        if (!folder.empty()) {
            char name[512];
            const int n = std::snprintf(name, sizeof name, "%s/MappedCamera%d.bin", folder.c_str(), i + 1);
            // A name that does not fit leaves the path empty, and the grid is then computed
            // without being cached.
            if (n > 0 && size_t(n) < sizeof name) path = name;
        }
        std::vector<float> grid;
        if (path.empty() || !MappedSideCache::Read(path.c_str(), i, grid)) {
            MappedSideCache::Compute(i, grid);
            // A failed write is ignored: the grid in memory is complete and is only computed again
            // next time.
            if (!path.empty()) MappedSideCache::Write(path.c_str(), i, grid);
        }
        GlContext::GenBuffers(1, &m_sideAttributes[i]);
        GlContext::BindBuffer(GL_ARRAY_BUFFER, m_sideAttributes[i]);
        GlContext::BufferData(GL_ARRAY_BUFFER, GLsizeiptr(grid.size() * sizeof(float)), grid.data(), GL_STATIC_DRAW);
    }
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
}

// The camera must be one of 0 to 3 for which UpdateMappedSide has built a grid, as its buffer is
// used without a check. Blending stays enabled and face culling is switched on when it returns.
void MeshWork::RenderMappedSide(int camera, const Matrix4x4& mvp)
{
    GlContext::Enable(GL_BLEND);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GlContext::Disable(GL_CULL_FACE);
    const bool red = camera == 2 && m_redFactor > 0 && m_redScaleEnabled;
    const Program& p = red ? m_redScale : m_main;
    GlContext::UseProgram(p.program);
    if (red) {
        if (p.redFac >= 0) GlContext::Uniform1f(p.redFac, m_redFactor);
    } else {
        UseMain(p, camera, false);
    }
    if (p.mvp >= 0) GlContext::UniformMatrix4fv(p.mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_sidePositions);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_sideAttributes[camera]);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    // If the camera's picture cannot be bound the draw is skipped, but the state below is still
    // restored.
    if (BindCamera(camera)) {
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_sideIndices);
        GlContext::DrawElements(GL_TRIANGLE_STRIP, kSideIndices, GL_UNSIGNED_INT, nullptr);
    }
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GlContext::Enable(GL_CULL_FACE);
}
