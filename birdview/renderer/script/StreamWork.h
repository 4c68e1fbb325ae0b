#pragma once
// The ground the car has driven over: when the car has moved far enough
// or changed direction, the scene script renders the ground ahead of (or,
// reversing, behind) the car into a narrow stripe picture; the stripes,
// placed by the car's motion since each was taken, and the previous
// composition make a square history picture that the scene draws under
// the car. Render thread only; the capture calls back into the script
// re-entrantly.

#include <GLES3/gl3.h>

#include <array>
#include <vector>

#include <lua.hpp>

#include <Matrix4x4.h>
#include <Vector3f.h>

class LuaContext;

struct StreamConfig {
    float squareWidth = 0, squareHeight = 0;
    float stripeWidth = 0, stripeHeight = 0;
    float stripeCenter = 0;
};

class StreamWork {
public:
    static constexpr int kMaxStripes = 64;
    static constexpr int kStripeWidth = 1024, kStripeHeight = 256;
    static constexpr int kSquareSize = 1024;

    // count within 1 .. kMaxStripes (the caller checks).
    StreamWork(int count, const char* shaderPath, float fadePosition, float takeDistance);
    ~StreamWork();

    void UpdateConfig(const StreamConfig& config);
    void UpdateSample(lua_State* state, const Matrix4x4& motion, int direction);
    void UpdateBlend(const Matrix4x4& motion, float fade);
    void RenderSquare(const Matrix4x4& mvp);
    void ClearAllTextures();

    const StreamConfig& GetConfig() const { return m_config; }
    int GetStripeIndex() const { return m_stripeIndex; }
    int GetCurrentSquare() const { return m_current; }
    int GetLastDirection() const { return m_lastDirection; }
    bool IsDirectionChanged() const { return m_directionChanged; }
    bool IsFaded() const { return m_faded; }

    // Collected during the script's capture, the module is only marked;
    // the capture's caller deletes it once the call has returned.
    int m_inCapture = 0;
    bool m_collected = false;

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    StreamWork(const StreamWork&) = delete;
    StreamWork& operator=(const StreamWork&) = delete;

    void Attach(GLuint texture, int width, int height);
    void Detach(GLint caller);
    Matrix4x4 SquareViewProjection() const;
    void RenderSquareTexture(const Matrix4x4& mvp, int k);
    void RenderStripeTextures(const Matrix4x4& vp, int last);

    GLuint m_program = 0;
    GLint m_mvp = -1;
    GLuint m_stripePositions = 0, m_stripeTexcoords = 0;
    GLuint m_squarePositions = 0, m_squareTexcoords = 0;
    GLuint m_framebuffer = 0;
    int m_count;
    std::vector<Matrix4x4> m_stripeMotions;
    std::vector<Matrix4x4> m_stripeTransforms;
    std::vector<GLuint> m_stripePictures;
    std::vector<int> m_stripeDirections;
    int m_stripeIndex = 0;
    std::array<Matrix4x4, 2> m_squareMotions;
    Matrix4x4 m_pending;
    std::array<GLuint, 2> m_squarePictures{};
    int m_current = 0;
    std::array<Vector3f, 4> m_corners;
    StreamConfig m_config;
    float m_fadePosition;
    float m_takeDistance;
    int m_lastDirection = 0;
    bool m_directionChanged = false;
    bool m_faded = false;
};
