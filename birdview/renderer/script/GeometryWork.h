#pragma once
// Overlay geometry for the scene scripts: instances built from Lua tables
// in world coordinates or in one camera's picture, drawn with one shared
// program (labels through the script's text module), taken apart into raw
// arrays, and kept in geometry files. Render thread only.

#include <GLES3/gl3.h>

#include <cstdint>

#include <lua.hpp>

#include <Matrix4x4.h>

class LuaContext;
struct GeometryObject;

class GeometryWork {
public:
    static constexpr const char* kInstanceKey = "GeoWorkInst";
    static constexpr const char* kModuleMeta = "GeometryWork.Module";
    static constexpr const char* kGeometryMeta = "GeometryWork.GeometryObject";

    explicit GeometryWork(const char* shaderPath);
    ~GeometryWork();

    static void RegisterToScript(LuaContext* context);
    static int m_moduleIndex;

    // Draws arrays in client memory with the module's program: count
    // indices (or vertices from 0 without indices) in the GL mode.
    void RenderMemoryGeo(GLenum mode, GLsizei count, const Matrix4x4& mvp, const float* vertices,
                         const float* texcoords, const float* colours, const float* singleColour, GLuint texture,
                         const int32_t* indices);

    GLuint GetProgram() const { return m_program; }

    // The geometry instance at the stack position, or null.
    static GeometryObject* GetGeometry(lua_State* state, int position);
    // Pushes a new instance with the defaults and its "__gc".
    static GeometryObject* PushGeometry(lua_State* state);
    // Builds an instance from the building table at position 1, in world
    // coordinates (camera -1) or in the picture of camera 0..31; pushes it,
    // or nothing (false) when an index names no vertex.
    static bool GenerateGeometry(lua_State* state, int camera);

private:
    GLuint m_program = 0;
    GLint m_mvp = -1;
    GLint m_baseColour = -1;
};
