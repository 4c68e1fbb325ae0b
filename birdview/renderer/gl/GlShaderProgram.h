#pragma once
// Shader programs: a registry that builds shaders from files (plain or
// encrypted) or memory, compiles each distinct shader once, links each
// distinct combination once, counts program references and frees shaders
// no program uses. Shader files may be merged from several files whose
// common declaration lines are kept once. Render thread only.

#include <GLES3/gl3.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "Vector4f.h"

class GlShader {
public:
    static constexpr size_t kNameMax = 511;

    // A compiled shader, or null (the compile log went to standard output).
    static GlShader* LoadShaderSource(const char* source, GLenum type);
    // Reads the file (through the encrypted-file reader when it does not
    // begin with "#version ") and names the shader after its file name.
    static GlShader* LoadShaderFile(const char* path, GLenum type);
    ~GlShader();

    int Attached() { return ++m_inUse; }
    int Detached() { return --m_inUse; }
    bool IsInUse() const { return m_inUse != 0; }
    GLuint GetShaderId() const { return m_id; }
    GLenum GetShaderType() const { return m_type; }
    const char* GetShaderName() const { return m_name.c_str(); }

private:
    GlShader(GLuint id, GLenum type, std::string name) : m_id(id), m_type(type), m_name(std::move(name)) {}
    GLuint m_id;
    GLenum m_type;
    std::string m_name;
    int m_inUse = 0;
};

class GlProgram {
public:
    static constexpr int kMaxAttrLocs = 31;
    static constexpr int kMaxUnifLocs = 127;
    static constexpr int kCachedUniforms = 128;
    static constexpr int kAttribs = 32;
    static constexpr int kMaxShaders = 128;

    // Links the 0-ended vertex and fragment shader lists, binding attribute
    // i of the null-ended list to location i; null when linking fails.
    static GlProgram* CreateProgram(const GLuint* vertex, const GLuint* fragment, const char* const* attributes);
    ~GlProgram();

    GLuint GetProgramId() const { return m_id; }
    int IncreaseRef() { return ++m_refCount; }
    int DecreaseRef() { return --m_refCount; }
    void AddAttrLoc(GLint location);
    void AddUnifLoc(GLint location);
    // 0 past the last attached shader.
    GLuint GetAttachedShader(int i) const;

    // Caches behind GlContext: each calls GL only when the value changes.
    void EnableAttrib(GLint index);
    void DisableAttrib(GLint index);
    void AttribPointer(GLint index, GLint buffer, GLint size, GLsizei stride, const void* pointer);
    // The attribute's array was set outside the cache (not GL_FLOAT).
    void ForgetAttribPointer(GLint index);
    void AttribConstant(GLint index, const Vector4f& value);
    void UniformConstant(GLint location, int count, const GLfloat* values);
    void UniformConstant(GLint location, int count, const GLint* values);
    // Another program is selected: arrays of the registered attributes are
    // disabled and their layouts forgotten.
    void Unuse();

private:
    struct AttribArray {
        const void* pointer = nullptr;
        GLint size = 0;
        GLsizei stride = 0;
        GLint buffer = 0;
    };
    explicit GlProgram(GLuint id) : m_id(id) {}
    // Whether the cached uniform differs enough for a GL call; stores it.
    bool UniformChanged(GLint location, int count, const GLfloat* values);

    GLuint m_id;
    int m_refCount = 0;
    std::array<GLint, kMaxAttrLocs + 1> m_attrLocs;
    int m_attrLocCount = 0;
    std::array<GLint, kMaxUnifLocs + 1> m_unifLocs;
    int m_unifLocCount = 0;
    GLfloat m_uniforms[kCachedUniforms][4] = {};
    bool m_attribEnabled[kAttribs] = {};
    bool m_attribIsConstant[kAttribs] = {};
    Vector4f m_attribConstants[kAttribs];
    AttribArray m_attribArrays[kAttribs];
    GLuint m_shaders[kMaxShaders + 1] = {};

    friend class GlShaderProgram;
};

class GlShaderProgram {
public:
    // Reads path into buffer (size bytes) and deciphers it; the length
    // read, or negative on failure.
    using EncryptReader = int (*)(const char* path, uint8_t* buffer, unsigned size);

    // GL names index the tables directly and must stay below this.
    static constexpr GLuint kMaxGlNames = 65535;
    static constexpr size_t kSourceBufferSize = 16 * 1024;
    static constexpr size_t kPathMax = 1023;

    static GlShaderProgram& GetInstance();

    // Null sets "./".
    void SetShaderPath(const char* path);
    const char* GetShaderPath() const { return m_shaderPath.c_str(); }
    void SetEncryptReader(EncryptReader reader) { m_encryptReader = reader; }

    GLuint LoadShaderFile(const char* name, GLenum type);
    // The source must begin with a "//" line, which identifies it.
    GLuint LoadShaderSource(const char* source, GLenum type);
    // One shader from the null-ended file list, merged.
    GLuint LoadMultiShaderFile(const char* const* names, GLenum type);

    GLuint CreateProgramBySource(const char* const* vertex, const char* const* fragment, const char* const* attributes);
    GLuint CreateProgramByFile(const char* const* vertex, const char* const* fragment, const char* const* attributes);
    GLuint CreateProgramByShader(const GLuint* vertex, const GLuint* fragment, const char* const* attributes);

    GlShader* GetShader(const char* key);
    GlShader* GetShader(GLuint name);
    bool AddShader(const char* key, GLuint name, GlShader* shader);
    GlProgram* GetProgram(const char* key);
    GlProgram* GetProgram(GLuint name);
    bool AddProgram(const char* key, GLuint name, GlProgram* program);
    void RemoveShader(GLuint name);
    void RemoveProgram(GLuint name);
    void RemoveShader(const char*) {}
    void RemoveProgram(const char*) {}

    // The text of a shader file: read whole when it begins with "#version ",
    // else through the encrypted-file reader into a buffer of
    // kSourceBufferSize bytes. False (logged) when it cannot be read.
    bool ReadShaderFile(const char* path, std::string& text);

private:
    GlShaderProgram();
    std::string FilePath(const char* name) const;

    std::string m_shaderPath;
    EncryptReader m_encryptReader = nullptr;
    std::array<GlShader*, kMaxGlNames> m_shaders{};
    std::array<GlProgram*, kMaxGlNames> m_programs{};
    std::map<std::string, GLuint> m_shaderNames;
    std::map<std::string, GLuint> m_programNames;
};
