#pragma once
// Post effects for the scene scripts: off-screen colour targets with one
// depth buffer, and full-screen passes of the script's own shaders over
// them, fed with uniforms from Lua tables. An effect shader is a Lua table
// {ShaderId = program} whose collection deletes the program. Render thread
// only.

#include <GLES3/gl3.h>

#include <lua.hpp>

#include <vector>

class LuaContext;

class EffectWork {
public:
    static constexpr int kMaxTargets = 32;
    static constexpr int kMaxUniformNames = 128;
    static constexpr int kMaxUniformIndexes = 256;

    // width and height must lie within 0 .. GL_MAX_RENDERBUFFER_SIZE and
    // count within 0 .. kMaxTargets (the caller checks).
    EffectWork(int width, int height, int count);
    ~EffectWork();

    void RenderBegin(int width, int height);
    // Colour attachment of the bound framebuffer, or the saved framebuffer
    // for a negative index; false for an index past the targets.
    bool SetTarget(int index);
    // One full-screen pass of the program in use over the first sw x sh
    // pixels of the inputs into a dw x dh viewport.
    void DrawPass(int sw, int sh, int dw, int dh);
    // Binds target index to texture unit unit; false when either is out of
    // range.
    bool BindInput(int unit, int index);

    int GetTargetCount() const { return static_cast<int>(m_targets.size()); }
    GLuint GetTarget(int index) const { return m_targets[size_t(index)]; }
    GLuint GetFramebuffer() const { return m_framebuffer; }

    // Sets the uniforms of the table at the stack position on the program,
    // which must be in use: named keys by their location, numbered keys as
    // locations; matrices, numbers and arrays of numbers.
    static void ApplyUniforms(GLuint program, lua_State* state, int table);

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

private:
    EffectWork(const EffectWork&) = delete;
    EffectWork& operator=(const EffectWork&) = delete;

    GLint m_savedFramebuffer = 0;
    GLuint m_framebuffer = 0;
    GLuint m_depthBuffer = 0;
    std::vector<GLuint> m_targets;
    int m_width = 0;
    int m_height = 0;
    int m_units = 0;  // texture units the inputs may use
};
