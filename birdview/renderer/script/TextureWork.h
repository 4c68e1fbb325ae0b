#pragma once
// Picture files as textures for the scene scripts (plain or cube maps) and
// textured quads drawn with a matrix. A loaded texture is a Lua table
// {TextureId, TextureWidth, TextureHeight, TextureDepth} whose collection
// deletes the texture. Render thread only.

#include <GLES3/gl3.h>

#include <lua.hpp>

#include <Matrix4x4.h>

class LuaContext;

// The picture program of the texture and text modules: a textured quad
// tinted by "base_color", sampler "texture0" on unit 0.
struct PictureProgram {
    GLuint program = 0;
    GLint mvp = -1;
    GLint baseColor = -1;

    // Built from the shader files of the directory; program 0 when they do
    // not build.
    void Build(const char* shaderPath);
    void Release();
};

class TextureWork {
public:
    static constexpr int kQuadVertices = 4;

    explicit TextureWork(const char* shaderPath);
    ~TextureWork();

    GLuint GetProgram() const { return m_picture.program; }
    // positions: four vertices of three floats, or null for the unit square.
    void DrawTexture(GLuint texture, const Matrix4x4& mvp, const float* positions);

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    TextureWork(const TextureWork&) = delete;
    TextureWork& operator=(const TextureWork&) = delete;

    PictureProgram m_picture;
};
