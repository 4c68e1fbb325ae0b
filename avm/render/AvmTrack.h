#pragma once
// Parking guide lines: the predicted path of the car as textured ribbons that
// bend with the steering angle. AvmTrack computes each line's circle or
// straight start for the steering angle and gear; TrackDrawer turns one line
// into a triangle strip, keeps one vertex buffer per line and view kind, and
// draws it.

#include <GLES2/gl2.h>
#include <stdint.h>

extern const char* const shader_track_vert;
extern const char* const shader_track_frag;

constexpr int kTrackLines = 12;
constexpr int kTrackVertices = 102;  // 51 pairs

class TrackDrawer {
public:
    explicit TrackDrawer(float width);
    ~TrackDrawer();
    bool initShader();
    void draw(const float* view, const float* proj, int straight);
    void buildVertex();
    void buildVertexLine();
    void buildIndex();
    void buildTextueCoord();
    void updateVBO(GLuint buffer, GLsizeiptr size, const void* data);

    int32_t vertexCount = kTrackVertices;
    int32_t indexCount = 0;
    int32_t segments = 50;
    float width;
    GLuint vertexBuffer[kTrackLines] = {};
    GLuint indexBuffer = 0;
    GLuint texCoordBuffer = 0;
    GLuint texture = 0;
    GLuint program = 0;
    GLint positionAttr = -1, texCoordAttr = -1, samplerUniform = 0, viewUniform = -1, projUniform = -1;
    uint8_t texCoordDirty = 1, indexDirty = 1;
    uint8_t normalDirty = 1, singleDirty = 1, wideDirty = 1;
    float centreX = 0, centreY = 0;
    float startAngle = 0;
    float direction = 1;
    float radius = 0;
    float lineLength = 0;
    int32_t lineIndex = 0;
    float altWidth = 0;
    // The ribbon last built of each line (x, y, z per vertex), as uploaded.
    float vertices[kTrackLines][kTrackVertices * 3] = {};
    // Lines drawn since the last clear, bit per line index.
    uint32_t drawnLines = 0;
};

class AvmTrack {
public:
    AvmTrack();
    ~AvmTrack();
    AvmTrack(const AvmTrack&) = delete;
    AvmTrack& operator=(const AvmTrack&) = delete;

    void SetTrackParams(const float p[6]);
    void FrontLeft(const float* view, const float* proj, float angle);
    void FrontRight(const float* view, const float* proj, float angle);
    void BackLeft(const float* view, const float* proj, float angle);
    void BackRight(const float* view, const float* proj, float angle);
    void Front(const float* view, const float* proj);
    void Back(const float* view, const float* proj);

    float lineWidth = 5.0f;
    float reserved = 30.0f;
    float arcLength = 500.0f;
    float p0 = 76.5f, p1 = 171.0f, p2 = -158.8f, p3 = 25.9f, p4 = 72.2f, p5 = 83.9f;
    float width = 0, length = 0;
    float L = 329.8f;
    float k = 25.9f / 3;
    TrackDrawer* drawer = nullptr;

private:
    enum Line { LINE_A, LINE_B, LINE_C, LINE_D };
    void line(Line which, float cx, float cy, float startDeg, float dir, float radius, float length,
              const float* view, const float* proj, int straight);
    void finish();
};

// Guide lines of the current gear and steering angle, with the overlay
// matrix; nothing when that gear's lines are off.
void DrawTrack();
