#pragma once
// Text for the scene scripts from a glyph atlas: one picture holding every
// character and a Lua table of their pixel rectangles. A glyph set keeps a
// unit-height quad per character; a string is laid out line by line with an
// alignment and drawn glyph by glyph. Single bytes only. Render thread only.

#include <GLES3/gl3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <lua.hpp>

#include "TextureWork.h"

class LuaContext;

// Alignment flags of Text_RenderGlyph's "Align" option.
enum TextAlign : unsigned {
    kAlignTop = 1u << 0,
    kAlignVCenter = 1u << 1,
    kAlignBottom = 1u << 2,
    kAlignLeft = 1u << 3,
    kAlignHCenter = 1u << 4,
    kAlignRight = 1u << 5,
};

struct GlyphPlace {
    float x, y;         // lower left corner, vertical shift included
    int firstVertex;
};

class TextWork {
public:
    static constexpr int kMaxGlyphs = 1024;
    static constexpr size_t kMaxTextBytes = 1024;
    static constexpr size_t kVertexBytes = 4 * 3 * sizeof(float);
    static constexpr size_t kTexcoordBytes = 4 * 2 * sizeof(float);

    explicit TextWork(const char* shaderPath);
    ~TextWork();

    GLuint GetProgram() const { return m_picture.program; }

    // Lays out the first kMaxTextBytes bytes of text. firstVertex gives a
    // byte's first vertex (or -1 when it has no glyph, which then takes the
    // first one), advance the width of the glyph starting at a vertex.
    template <class FirstVertex, class Advance>
    static std::vector<GlyphPlace> Layout(const char* text, size_t length, unsigned flags, FirstVertex firstVertex,
                                          Advance advance);

    void Render(GLuint atlas, const float* vertices, const float* texcoords, const std::vector<GlyphPlace>& places,
                const Matrix4x4& mvp, const float colour[4]);

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    TextWork(const TextWork&) = delete;
    TextWork& operator=(const TextWork&) = delete;

    PictureProgram m_picture;
};

template <class FirstVertex, class Advance>
std::vector<GlyphPlace> TextWork::Layout(const char* text, size_t length, unsigned flags, FirstVertex firstVertex,
                                         Advance advance)
{
    std::vector<GlyphPlace> places;
    if (length > kMaxTextBytes) length = kMaxTextBytes;
    float x = 0, y = 0;
    size_t lineStart = 0;
    int lines = 1;
    auto endLine = [&] {
        const float shift = (flags & kAlignRight) ? x : (flags & kAlignHCenter) ? x / 2 : 0.0f;
        for (size_t k = lineStart; k < places.size(); ++k) places[k].x -= shift;
        lineStart = places.size();
        x = 0;
        y -= 1;
    };
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            endLine();
            ++lines;
            continue;
        }
        int first = firstVertex(byte);
        if (first < 0) first = 0;
        places.push_back({x, y, first});
        x += advance(first);
    }
    endLine();
    float d = 0;
    if (flags & kAlignBottom) d = float(lines - 1);
    else if (flags & kAlignTop) d = -1;
    else if (flags & kAlignVCenter) d = float(lines) / 2 - 1;
    for (GlyphPlace& p : places) p.y += d;
    return places;
}
