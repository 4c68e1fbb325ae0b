#pragma once
// The ground under the car from the past: while the car moves, the scene
// script renders the surround view from straight above into a ring of
// ground pictures, which are pasted, moved by the car's motion since each
// capture, into a square picture centred on the car; the scene draws that
// square under the car model. Render thread only; the capture calls back
// into the script re-entrantly.

#include <GLES3/gl3.h>

#include <array>
#include <vector>

#include <lua.hpp>

#include <Matrix4x4.h>
#include <Vector3f.h>

class LuaContext;

class RingWork {
public:
    static constexpr int kMaxRing = 64;
    static constexpr int kTextureWidth = 256;
    static constexpr int kTextureHeight = 512;
    static constexpr int kRingVertices = 28;
    static constexpr int kRingIndices = 108;

    // count within 1 .. kMaxRing (the caller checks).
    RingWork(int count, const char* shaderPath, float margin, float threshold);
    ~RingWork();

    void UpdateConfig(float squareWidth, float squareHeight, float rectWidth, float rectLength);
    // A history update: the motion accumulates until a car corner moved by
    // the threshold, then the script draws a new capture.
    void UpdateSample(lua_State* state, const Matrix4x4& motion);
    // The square faded by alpha, from the last unfaded one.
    void UpdateBlend(const Matrix4x4& motion, float alpha);
    void RenderSquare(const Matrix4x4& mvp);
    void ClearAllTextures();

    int GetRingIndex() const { return m_ringIndex; }
    int GetCurrentSquare() const { return m_current; }
    bool IsBlended() const { return m_blended; }
    const Matrix4x4& GetSquareMatrix(int i) const { return m_squareMatrices[size_t(i & 1)]; }
    GLuint GetProgram() const { return m_program; }

    // Collected during the script's capture, the module is only marked;
    // the capture's caller deletes it once the call has returned.
    int m_inCapture = 0;
    bool m_collected = false;

    static int LuaDeleteStreamModule(lua_State* state);
    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    RingWork(const RingWork&) = delete;
    RingWork& operator=(const RingWork&) = delete;

    // Binds the framebuffer with texture as colour attachment and sets the
    // off-screen viewport and scissor.
    void Attach(GLuint texture);
    // Detaches, restores the caller's framebuffer and turns blending off.
    void Detach(GLint caller);
    void ClearAttached();
    void DrawSquareMesh(GLuint texture, const Matrix4x4& mvp);
    void DrawRingMesh(GLuint texture, const Matrix4x4& mvp);

    GLuint m_program = 0;
    GLint m_mvp = -1;
    GLuint m_ringPositions = 0, m_ringAttributes = 0, m_ringIndexBuffer = 0;
    GLuint m_squarePositions = 0, m_squareAttributes = 0;
    GLuint m_framebuffer = 0;
    int m_count;
    std::vector<Matrix4x4> m_ringMatrices;
    std::vector<Matrix4x4> m_cumulative;
    std::vector<GLuint> m_ringTextures;
    int m_ringIndex = 0;
    std::array<Matrix4x4, 2> m_squareMatrices;
    Matrix4x4 m_accumulated;
    std::array<GLuint, 2> m_squareTextures{};
    int m_current = 0;
    std::array<Vector3f, 4> m_corners;
    float m_squareWidth = 0, m_squareHeight = 0;
    float m_margin;
    float m_threshold;
    bool m_blended = false;
    Matrix4x4 m_projection, m_view;
};
