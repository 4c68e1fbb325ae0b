#pragma once
// The surround-view meshes for the scene scripts: bowl, sphere, dome and
// plane meshes of the calibrated cameras, drawn with the live camera
// textures; a per-camera colour balance measured in the cameras' shared
// ground corners; and corrected single-camera views whose grids are cached
// in files. One module per scene script (Mesh_CreateModule), render thread
// only.

#include <GLES3/gl3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <lua.hpp>

#include <Matrix4x4.h>
#include <Vector2f.h>
#include <Vector3f.h>

#include "VideoTexture.h"

class LuaContext;

// A mesh as the scripts hold it: two vertex buffers shared by all cameras
// and one index buffer per camera, drawn as a triangle strip.
struct MeshInst {
    GLuint positionBuffer;   // x, y, z per vertex
    GLuint attributeBuffer;  // u, v of the vertex's camera, weight
    GLuint indexBuffers[32];
    GLsizei indexCounts[32];
};

// A mesh before upload: what the generators build.
struct MeshBuild {
    std::vector<float> positions;
    std::vector<float> attributes;
    std::vector<uint32_t> indices[32];

    uint32_t AddVertex(const Vector3f& position, const Vector2f& texcoord, float weight);
    uint32_t VertexCount() const { return static_cast<uint32_t>(positions.size() / 3); }
};

// The generators' parameters as the scripts give them (missing keys 0).
struct BowlParams {
    float groundLength = 0, groundWidth = 0, blendAngle = 0, singleAngle = 0;
    float frontAngle = 0, rearAngle = 0, lengthSmooth = 0, heightSmooth = 0;
    int divideLevel = 0;
    bool borderBlur = false;
    int borderBlurRows = 0;   // BorderBlur given as an integer (circle)
    bool outRangeTrans = false;
    int frontOffset = 0, rearOffset = 0, sideOffset = 0;
};
struct SphereParams {
    float singleAngle = 0, radius = 0;
    int divideLevel = 0, camera = 0;
    bool outRangeTrans = false;
};
struct DomeParams {
    float xSplit = 0, radius = 0, maxAngle = 0;
    int ySplit = 0, camera = 0;
    bool borderBlur = false;
};
struct PlaneParams {
    float groundLength = 0, groundWidth = 0;
    int divideLevel = 0, divideVertical = 0, blankDistance = 0, blendDist = 0;
    bool noFront = false, noRear = false;
};

// The builders: false (and a logged reason) for parameters that divide by
// zero or give no mesh; the calibration comes from ConfigInstance.
bool BuildCircle(const BowlParams& p, MeshBuild& out);
bool BuildRectangle(const BowlParams& p, MeshBuild& out);
bool BuildSphere(const SphereParams& p, MeshBuild& out);
bool BuildDome(const DomeParams& p, MeshBuild& out);
bool BuildPlane(const PlaneParams& p, MeshBuild& out);

// A world point's texture coordinates in its camera (valid: it projects
// inside the picture; pixel: where).
Vector2f CameraTexcoord(const Vector3f& point, int camera, bool* valid, Vector2f* pixel = nullptr);
// The picture position of a world point in camera's tile for the colour
// balance; the pixel is kept inside the picture so that the sample never
// reads past it.
TexelPos BalanceSamplePos(const Vector3f& point, int camera, unsigned width, unsigned height);
// The highest wall the first cameras see at the reach (at least the
// smallest positive float).
float BowlWallHeight(float reach, int cameras);

class MeshWork {
public:
    static constexpr int kCameras = 32;
    static constexpr int kBalanceCameras = 4;
    static constexpr int kSmoothFrames = 20;
    static constexpr int kSideGrid = 251;
    static constexpr int kSideIndices = 125998;
    static constexpr const char* kMeshMeta = "MeshWork.MeshInst";

    explicit MeshWork(const char* shaderPath);
    virtual ~MeshWork();
    virtual void UpdateConfig();
    virtual void UpdateSample();
    virtual void CamerasBlend();

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

    void LoadShaders(const char* shaderPath);
    void ReleaseShaders();
    void UpdateVideoParam(float brightness, float contrast, float saturation);
    void EnableRedScale(bool enabled) { m_redScaleEnabled = enabled; }
    void RenderMesh(const MeshInst& mesh, const Matrix4x4& mvp);
    void RenderSideView(int camera, const Matrix4x4& mvp);
    void RenderMappedSide(int camera, const Matrix4x4& mvp);
    void RenderBlendSide(const MeshInst& mesh, const Matrix4x4& mvp, int camera, const Matrix4x4& side, float blend);
    // Rebuilds the corrected views from the script's table CameraCorrect.
    void UpdateMappedSide(LuaContext& lua);
    bool HasMappedSide(int camera) const { return camera >= 0 && camera < 4 && m_sideAttributes[camera]; }

    // The mesh at the stack position, or null for anything else.
    static MeshInst* GetMesh(lua_State* state, int position);
    static MeshInst* PushMesh(lua_State* state, const MeshBuild& build);

    // For the scripts' diagnostics and the tests.
    const float* GetRgbBias(int camera) const { return m_rgbBias[camera]; }
    const float* GetYuvOffset(int camera) const { return m_yuvOffset[camera]; }
    float GetAvgLum(int camera) const { return m_avgLum[camera]; }
    float GetRedFactor() const { return m_redFactor; }
    GLuint GetMainProgram() const { return m_main.program; }
    GLuint GetRedScaleProgram() const { return m_redScale.program; }

    // The balance's corner loop on four differences per channel (steps 1
    // to 9 after the corner means), kept apart so it can be driven directly.
    struct CornerMeans {
        float yStart, yEnd, uStart, uEnd, vStart, vEnd, edgeGrey;
    };

protected:
    struct Program {
        GLuint program = 0;
        GLint mvp = -1, rgbBias = -1, avgLum = -1, brightness = -1, contrast = -1, saturation = -1;
        GLint redFac = -1, sideMatrix = -1, blendFactor = -1;
    };
    Program BuildProgram(const char* const* vertex, const char* const* fragment);
    void UseMain(const Program& program, int camera, bool withBias);
    // Binds the camera's picture (the tiled one in tiled mode).
    static bool BindCamera(int camera);
    void OutputOffsets(int camera, float y, float u, float v);
    // Writes this frame's corrections into the rings and averages them.
    void Smooth(int cameras, float (*corrections)[3]);

    std::string m_shaderPath;
    float m_redFactor = 0;
    float m_contrast = 1.0f;
    float m_yuvOffset[kCameras][3] = {};
    float m_rgbBias[kCameras][3] = {};
    Program m_main, m_redScale, m_blendSide;

    // balance: sample positions in the picture, means, history
    struct Samples {
        std::vector<TexelPos> start, end, edge;
    };
    std::vector<TexelPos> m_rearSamples;
    Samples m_samples[6];
    unsigned m_sampledWidth = 0, m_sampledHeight = 0;
    CornerMeans m_means[6] = {};
    float m_history[6][3][kSmoothFrames] = {};
    int m_historyPos = 0;
    int m_historyFill = 0;

    bool m_redScaleEnabled = false;
    float m_avgLum[kCameras];
    GLuint m_sidePositions = 0, m_sideIndices = 0;
    GLuint m_sideAttributes[4] = {};
};

// One camera's corrected-view grid (251 x 251 of u, v, weight) and the cache
// file that keeps it; used by UpdateMappedSide.
namespace MappedSideCache {
constexpr size_t kHeaderBytes = 64;
constexpr size_t kVertexBytes = size_t(MeshWork::kSideGrid) * MeshWork::kSideGrid * 3 * sizeof(float);
// The settings the grid depends on beyond the camera's calibration:
// correction direction (3), bias (2) and picture size (2).
constexpr size_t kTrailerBytes = 7 * sizeof(float);
constexpr size_t kFileBytes = kHeaderBytes + kVertexBytes + kTrailerBytes;
// The grid of camera from the file when it matches the camera's settings.
bool Read(const char* path, int camera, std::vector<float>& grid);
bool Write(const char* path, int camera, const std::vector<float>& grid);
void Compute(int camera, std::vector<float>& grid);
}  // namespace MappedSideCache
