/*
 * Turns shader text into linked GL programs and shadows attribute and uniform state so that
 * repeated settings cost no GL call. A program request loads its shaders through the registry,
 * looks up a key made from their ids, and links only when that key is new. The registry's tables,
 * indexed by GL name, own the shader and program objects, while two maps lead from text keys to
 * those names. Each shader counts the programs it is attached to, which decides whether cleanup
 * may delete it. The attribute caches describe the program in use, so Unuse must run when another
 * one is selected.
 */
#include "GlShaderProgram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "FileBytes.h"
#include "GlContext.h"

namespace {

constexpr int kInfoLogMax = 1024;
const char kVersionPrefix[] = "#version ";

// Declaration lines that several merged files repeat; kept once.
constexpr const char* kMergedOnce[] = {
    "#version", "#ifdef GL_ES", "precision", "#endif", "uniform", "attribute", "varying",
};

// Matches from the first column only, so an indented "  uniform" line is not treated as a
// declaration. A line shorter than the prefix compares unequal, which makes empty lines fall
// through to false.
bool MergedOnce(const std::string& line)
{
    for (const char* prefix : kMergedOnce)
        if (line.compare(0, std::strlen(prefix), prefix) == 0) return true;
    return false;
}

std::string FirstLine(const char* source, size_t max)
{
    // Stopping at either line-end character gives the same key for a source with CRLF or LF
    // endings.
    size_t n = std::strcspn(source, "\r\n");
    return std::string(source, std::min(n, max));
}

}  // namespace

// ---- GlShader ----

GlShader* GlShader::LoadShaderSource(const char* source, GLenum type)
{
    if (!source) return nullptr;
    GLuint id = GlContext::CreateShader(type);
    if (id == 0) return nullptr;
    // A null length array tells GL that the source ends at its terminating zero.
    GlContext::ShaderSource(id, 1, &source, nullptr);
    GlContext::CompileShader(id);
    GLint compiled = GL_FALSE;
    GlContext::GetShaderiv(id, GL_COMPILE_STATUS, &compiled);
    if (!compiled) {
        char log[kInfoLogMax] = {};
        GlContext::GetShaderInfoLog(id, sizeof log, nullptr, log);
        std::printf("Compile Shader: \n %s \nError: \n%s\n", source, log);
        std::fflush(stdout);
        // No GlShader owns the id yet, so it has to be released here.
        GlContext::DeleteShader(id);
        return nullptr;
    }
    return new GlShader(id, type, FirstLine(source, kNameMax));
}

GlShader* GlShader::LoadShaderFile(const char* path, GLenum type)
{
    std::string text;
    if (!GlShaderProgram::GetInstance().ReadShaderFile(path, text)) return nullptr;
    GlShader* shader = LoadShaderSource(text.c_str(), type);
    if (!shader) return nullptr;
    // The name taken from the first source line is replaced by the part after the last slash:
    // "fx/blur.fs" becomes "blur.fs", and a path without a slash is used whole.
    const char* slash = std::strrchr(path, '/');
    shader->m_name = std::string(slash ? slash + 1 : path).substr(0, kNameMax);
    return shader;
}

GlShader::~GlShader()
{
    if (m_id) GlContext::DeleteShader(m_id);
}

// ---- GlProgram ----

GlProgram* GlProgram::CreateProgram(const GLuint* vertex, const GLuint* fragment, const char* const* attributes)
{
    GLuint id = GlContext::CreateProgram();
    if (id == 0) return nullptr;
    GlProgram* program = new GlProgram(id);
    // -1 marks an empty slot, because 0 is a valid location.
    program->m_attrLocs.fill(-1);
    program->m_unifLocs.fill(-1);
    int attached = 0;
    for (const GLuint* list : {vertex, fragment})
        for (int i = 0; list && list[i] && attached < kMaxShaders; ++i) {
            GlContext::AttachShader(id, list[i]);
            program->m_shaders[attached++] = list[i];
        }
    int bound = 0;
    // Binding must come before linking, since GL applies attribute locations only at the next
    // link. The list index becomes the location: {"pos", "uv"} puts pos at 0 and uv at 1.
    for (; attributes && attributes[bound] && bound < kAttribs; ++bound)
        GlContext::BindAttribLocation(id, bound, attributes[bound]);
    GlContext::LinkProgram(id);
    GLint linked = GL_FALSE;
    GlContext::GetProgramiv(id, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[kInfoLogMax] = {};
        GlContext::GetProgramInfoLog(id, sizeof log, nullptr, log);
        std::printf("Link Program Error: \n%s", log);
        std::fflush(stdout);
        // The destructor also deletes the GL program, so the failed link leaves nothing behind.
        delete program;
        return nullptr;
    }
    // Registering the locations is what lets Unuse find the arrays it has to disable.
    for (int i = 0; i < bound; ++i) program->AddAttrLoc(i);
    return program;
}

GlProgram::~GlProgram()
{
    // Straight to GL: the registry's DeleteProgram is the caller.
    if (m_id) glDeleteProgram(m_id);
}

GLuint GlProgram::GetAttachedShader(int i) const
{
    return i >= 0 && i < kMaxShaders ? m_shaders[i] : 0;
}

// Keeps the list free of duplicates and ended by -1. The array has one slot more than
// kMaxAttrLocs, so writing the end mark after the last permitted entry stays in bounds; negative
// locations and additions to a full list are ignored.
void GlProgram::AddAttrLoc(GLint location)
{
    if (location < 0 || m_attrLocCount >= kMaxAttrLocs) return;
    for (int i = 0; i < m_attrLocCount; ++i)
        if (m_attrLocs[i] == location) return;
    m_attrLocs[m_attrLocCount++] = location;
    m_attrLocs[m_attrLocCount] = -1;
}

void GlProgram::AddUnifLoc(GLint location)
{
    if (location < 0 || m_unifLocCount >= kMaxUnifLocs) return;
    for (int i = 0; i < m_unifLocCount; ++i)
        if (m_unifLocs[i] == location) return;
    m_unifLocs[m_unifLocCount++] = location;
    m_unifLocs[m_unifLocCount] = -1;
}

// Indices from kAttribs upward have no cache slot and go straight to GL each time; negative ones,
// as GL reports for an attribute it did not find, are dropped. The other attribute methods split
// the range the same way.
void GlProgram::EnableAttrib(GLint index)
{
    if (index < 0) return;
    if (index >= kAttribs) {
        glEnableVertexAttribArray(index);
        return;
    }
    if (m_attribEnabled[index]) return;
    m_attribEnabled[index] = true;
    glEnableVertexAttribArray(index);
}

void GlProgram::DisableAttrib(GLint index)
{
    if (index < 0) return;
    if (index >= kAttribs) {
        glDisableVertexAttribArray(index);
        return;
    }
    if (!m_attribEnabled[index]) return;
    m_attribEnabled[index] = false;
    glDisableVertexAttribArray(index);
}

// The buffer is compared but not bound here: GL records whichever buffer is bound to
// GL_ARRAY_BUFFER during the call, so the caller must have bound it. It belongs to the comparison
// because offset 0 in buffer 5 and offset 0 in buffer 6 are different arrays. A preceding constant
// also forces the call.
void GlProgram::AttribPointer(GLint index, GLint buffer, GLint size, GLsizei stride, const void* pointer)
{
    if (index < 0) return;
    if (index >= kAttribs) {
        glVertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, stride, pointer);
        return;
    }
    AttribArray& last = m_attribArrays[index];
    if (m_attribIsConstant[index] || last.buffer != buffer || last.pointer != pointer ||
        last.size != size || last.stride != stride)
        glVertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, stride, pointer);
    m_attribIsConstant[index] = false;
    last = {pointer, size, stride, buffer};
}

void GlProgram::ForgetAttribPointer(GLint index)
{
    if (index < 0 || index >= kAttribs) return;
    // The cleared record has size 0, which no real layout of one to four components matches, so
    // the next float pointer is sent again.
    m_attribArrays[index] = {};
    m_attribIsConstant[index] = false;
}

void GlProgram::AttribConstant(GLint index, const Vector4f& value)
{
    if (index < 0) return;
    if (index >= kAttribs) {
        glVertexAttrib4f(index, value.x, value.y, value.z, value.w);
        return;
    }
    if (m_attribIsConstant[index]) {
        Vector4f d = m_attribConstants[index] - value;
        // The comparison is with the value last sent, not last requested, so small steps cannot
        // add up unnoticed. With x sent as 1.0, a request for 1.0005 is skipped and a following
        // 1.0012 is sent.
        if (std::sqrt(d.Dot(d)) <= 0.001f) return;
    }
    m_attribIsConstant[index] = true;
    m_attribConstants[index] = value;
    glVertexAttrib4f(index, value.x, value.y, value.z, value.w);
}

// The location must lie within 0 to kCachedUniforms - 1, which both callers check first. The cache
// starts at zero, as GL uniforms do after linking, so setting 0 first needs no call. A skipped
// value is not stored, and later values are measured against the last one accepted.
bool GlProgram::UniformChanged(GLint location, int count, const GLfloat* values)
{
    GLfloat* cached = m_uniforms[location];
    if (count == 1) {
        // A single value has a tighter tolerance than a vector: 0.5 to 0.50005 is skipped, 0.5 to
        // 0.5002 is sent.
        if (std::fabs(cached[0] - values[0]) <= 0.0001f) return false;
        cached[0] = values[0];
        return true;
    }
    double distance = 0.0;
    if (count == 4) {
        for (int i = 0; i < 4; ++i) distance += double(cached[i] - values[i]) * (cached[i] - values[i]);
    } else {
        // Two or three components: the cached entry counts as a point.
        float w = cached[3];
        // Only a four-component store writes w, so a location set solely with two or three
        // components keeps w at 0 and is compared unscaled.
        float scale = std::fabs(w) > 1.1920929e-7f ? 1.0f / w : 1.0f;
        for (int i = 0; i < count; ++i) {
            double d = double(cached[i] * scale) - values[i];
            distance += d * d;
        }
    }
    if (std::sqrt(distance) <= 0.001) return false;
    for (int i = 0; i < count; ++i) cached[i] = values[i];
    return true;
}

// The glUniform calls act on the program in use, so this one must be selected. The component count
// is tested before the cache is touched, and locations outside the cache go to GL uncompared; GL
// ignores -1.
void GlProgram::UniformConstant(GLint location, int count, const GLfloat* v)
{
    bool cached = location >= 0 && location < kCachedUniforms;
    if (count < 1 || count > 4 || (cached && !UniformChanged(location, count, v))) return;
    switch (count) {
    case 1: glUniform1f(location, v[0]); break;
    case 2: glUniform2f(location, v[0], v[1]); break;
    case 3: glUniform3f(location, v[0], v[1], v[2]); break;
    default: glUniform4f(location, v[0], v[1], v[2], v[3]); break;
    }
}

void GlProgram::UniformConstant(GLint location, int count, const GLint* v)
{
    if (count < 1 || count > 4) return;
    // Integers share the float cache for the comparison, but GL still receives the original
    // integers, because samplers and integer uniforms do not accept the float calls.
    GLfloat asFloat[4] = {};
    for (int i = 0; i < count; ++i) asFloat[i] = static_cast<GLfloat>(v[i]);
    if (location >= 0 && location < kCachedUniforms && !UniformChanged(location, count, asFloat)) return;
    switch (count) {
    case 1: glUniform1i(location, v[0]); break;
    case 2: glUniform2i(location, v[0], v[1]); break;
    case 3: glUniform3i(location, v[0], v[1], v[2]); break;
    default: glUniform4i(location, v[0], v[1], v[2], v[3]); break;
    }
}

void GlProgram::Unuse()
{
    for (int i = 0; i < m_attrLocCount; ++i) {
        GLint index = m_attrLocs[i];
        if (index < 0 || index >= kAttribs) continue;
        // Size 0 alone invalidates the layout, so the next AttribPointer calls GL even with
        // unchanged arguments. Uniform values stay cached, since GL keeps them inside each program
        // object.
        m_attribArrays[index].size = 0;
        if (m_attribEnabled[index]) {
            m_attribEnabled[index] = false;
            glDisableVertexAttribArray(index);
        }
    }
}

// ---- GlShaderProgram ----

GlShaderProgram& GlShaderProgram::GetInstance()
{
    static GlShaderProgram instance;
    return instance;
}

GlShaderProgram::GlShaderProgram() = default;

void GlShaderProgram::SetShaderPath(const char* path)
{
    m_shaderPath = std::string(path ? path : "./").substr(0, kPathMax);
}

std::string GlShaderProgram::FilePath(const char* name) const
{
    return m_shaderPath + "/" + name;
}

bool GlShaderProgram::ReadShaderFile(const char* path, std::string& text)
{
    if (!ReadWholeFile(path, text)) {
        std::printf("Cannot Find Shader File %s\n", path);
        std::fflush(stdout);
        return false;
    }
    // The array size includes the terminating zero, hence the subtraction.
    if (text.compare(0, sizeof kVersionPrefix - 1, kVersionPrefix) == 0) return true;
    // Not plain text: an enciphered file, which must fit the source buffer;
    // a larger one fails rather than leave older contents to be compiled.
    std::vector<uint8_t> buffer(kSourceBufferSize, 0);
    // One byte less than the buffer is offered, and without a reader the result is -1, which takes
    // the same failure path as a failed or empty read.
    int length = m_encryptReader ? m_encryptReader(path, buffer.data(), kSourceBufferSize - 1) : -1;
    if (length <= 0) {
        std::printf("Cannot Read Encrypted Shader File %s\n", path);
        std::fflush(stdout);
        return false;
    }
    // Replaces the raw bytes read above with the reader's output.
    text.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
    return true;
}

// The first line is the shader's whole identity: a second source with the same first line gets the
// existing id and is not compiled. Different sources, including a vertex and a fragment shader,
// therefore need different first lines.
GLuint GlShaderProgram::LoadShaderSource(const char* source, GLenum type)
{
    if (!source || std::strncmp(source, "//", 2) != 0) {
        std::printf("Error, Source Shader Must Begin With A Comment Row To Identify This Shader In System\n");
        std::fflush(stdout);
        return 0;
    }
    std::string key = FirstLine(source, GlShader::kNameMax);
    if (GlShader* known = GetShader(key.c_str())) return known->GetShaderId();
    GlShader* shader = GlShader::LoadShaderSource(source, type);
    if (!shader) return 0;
    GLuint id = shader->GetShaderId();
    if (!AddShader(key.c_str(), id, shader)) {
        // The registry takes ownership only when AddShader succeeds; until then the shader must be
        // deleted here, which frees its GL object too.
        delete shader;
        return 0;
    }
    return id;
}

GLuint GlShaderProgram::LoadShaderFile(const char* name, GLenum type)
{
    if (!name) return 0;
    // The key is the name as passed, without the shader path, and a hit avoids reading the file.
    if (GlShader* known = GetShader(name)) return known->GetShaderId();
    GlShader* shader = GlShader::LoadShaderFile(FilePath(name).c_str(), type);
    if (!shader) return 0;
    GLuint id = shader->GetShaderId();
    if (!AddShader(name, id, shader)) {
        delete shader;
        return 0;
    }
    return id;
}

GLuint GlShaderProgram::LoadMultiShaderFile(const char* const* names, GLenum type)
{
    if (!names || !names[0]) return 0;
    if (!names[1]) return LoadShaderFile(names[0], type);

    std::vector<std::string> sorted;
    for (int i = 0; names[i]; ++i) sorted.emplace_back(names[i]);
    // Only the key uses sorted names; the text is joined in the caller's order. {"b.fs", "a.fs"}
    // gives the key "a.fs#b.fs#", and the same two files listed the other way round share it.
    std::sort(sorted.begin(), sorted.end());
    std::string key;
    for (const std::string& name : sorted) key += name + "#";
    key = key.substr(0, kPathMax);

    // This row meets LoadShaderSource's demand for a leading comment and carries the key under
    // which the merged shader is found again.
    std::string assembled = "//" + key + "\n";
    std::unordered_set<std::string> mergedLines;
    for (int i = 0; names[i]; ++i) {
        std::string text;
        if (!ReadShaderFile(FilePath(names[i]).c_str(), text)) return 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without a newline is kept like any other.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            // Lines are compared whole: a second identical "precision mediump float;" is dropped,
            // while a repeated "}" stays because it matches no prefix.
            if (MergedOnce(line) && !mergedLines.insert(line).second) continue;
            assembled += line + "\n";
        }
    }
    if (assembled.size() >= kSourceBufferSize) {
        std::printf("Shader Source Too Long: %s\n", key.c_str());
        std::fflush(stdout);
        return 0;
    }
    return LoadShaderSource(assembled.c_str(), type);
}

GLuint GlShaderProgram::CreateProgramBySource(const char* const* vertex, const char* const* fragment,
                                              const char* const* attributes)
{
    std::vector<GLuint> lists[2];
    const char* const* sources[2] = {vertex, fragment};
    const GLenum types[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
    bool failed = false;
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; sources[k] && sources[k][i]; ++i) {
            GLuint id = LoadShaderSource(sources[k][i], types[k]);
            // Loading continues after a failure so that the lists hold each shader that did load,
            // for the cleanup below.
            if (id == 0) failed = true;
            else lists[k].push_back(id);
        }
        lists[k].push_back(0);
    }
    if (!failed) {
        GLuint program = CreateProgramByShader(lists[0].data(), lists[1].data(), attributes);
        if (program) return program;
    }
    // Shaders attached to an existing program are kept. The ending 0 and an id listed twice do no
    // harm, because the lookup returns null for 0 and for a shader already removed.
    for (const auto& list : lists)
        for (GLuint id : list) {
            GlShader* shader = GetShader(id);
            if (shader && !shader->IsInUse()) RemoveShader(id);
        }
    return 0;
}

GLuint GlShaderProgram::CreateProgramByFile(const char* const* vertex, const char* const* fragment,
                                            const char* const* attributes)
{
    GLuint vs = LoadMultiShaderFile(vertex, GL_VERTEX_SHADER);
    GLuint fs = LoadMultiShaderFile(fragment, GL_FRAGMENT_SHADER);
    if (vs && fs) {
        const GLuint vertexList[] = {vs, 0};
        const GLuint fragmentList[] = {fs, 0};
        if (GLuint program = CreateProgramByShader(vertexList, fragmentList, attributes)) return program;
    }
    // A shader that another program uses stays.
    for (GLuint id : {vs, fs}) {
        GlShader* shader = GetShader(id);
        if (shader && !shader->IsInUse()) RemoveShader(id);
    }
    return 0;
}

GLuint GlShaderProgram::CreateProgramByShader(const GLuint* vertex, const GLuint* fragment,
                                              const char* const* attributes)
{
    std::vector<GLuint> all;
    for (const GLuint* list : {vertex, fragment})
        for (int i = 0; list && list[i]; ++i) all.push_back(list[i]);
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    std::string key;
    // Sorting makes the key independent of order: vertex shader 7 and fragment shader 3 give
    // "3_7_". The attribute list is not part of it, so a later request for the same shaders gets
    // the locations bound by the first.
    for (GLuint id : all) key += std::to_string(id) + "_";
    key = key.substr(0, GlShader::kNameMax);

    GlProgram* program = GetProgram(key.c_str());
    if (!program) {
        program = GlProgram::CreateProgram(vertex, fragment, attributes);
        if (!program) return 0;
        if (!AddProgram(key.c_str(), program->GetProgramId(), program)) {
            delete program;
            return 0;
        }
        // Counted only for a newly linked program, so a shader's count is its number of
        // attachments, not the number of program requests.
        for (int i = 0; program->GetAttachedShader(i); ++i)
            if (GlShader* shader = GetShader(program->GetAttachedShader(i))) shader->Attached();
    }
    // Reused and new programs alike gain one reference per successful call.
    program->IncreaseRef();
    return program->GetProgramId();
}

GlShader* GlShaderProgram::GetShader(GLuint name)
{
    return name < kMaxGlNames ? m_shaders[name] : nullptr;
}

GlShader* GlShaderProgram::GetShader(const char* key)
{
    if (!key) return nullptr;
    auto it = m_shaderNames.find(key);
    if (it == m_shaderNames.end()) return nullptr;
    GlShader* shader = GetShader(it->second);
    // the shader went with its last program: the key goes too
    if (!shader) m_shaderNames.erase(it);
    return shader;
}

bool GlShaderProgram::AddShader(const char* key, GLuint name, GlShader* shader)
{
    // Name 0 is refused because it means "none" in GL and in the lookups' results, which also
    // keeps slot 0 of the table null.
    if (!key || name == 0 || name >= kMaxGlNames || !shader) {
        std::printf("Shader name %u out of the registry's range\n", name);
        std::fflush(stdout);
        return false;
    }
    m_shaderNames[key] = name;
    m_shaders[name] = shader;
    return true;
}

GlProgram* GlShaderProgram::GetProgram(GLuint name)
{
    return name < kMaxGlNames ? m_programs[name] : nullptr;
}

GlProgram* GlShaderProgram::GetProgram(const char* key)
{
    if (!key) return nullptr;
    auto it = m_programNames.find(key);
    if (it == m_programNames.end()) return nullptr;
    GlProgram* program = GetProgram(it->second);
    if (!program) m_programNames.erase(it);
    return program;
}

bool GlShaderProgram::AddProgram(const char* key, GLuint name, GlProgram* program)
{
    if (!key || name == 0 || name >= kMaxGlNames || !program) {
        std::printf("Program name %u out of the registry's range\n", name);
        std::fflush(stdout);
        return false;
    }
    m_programNames[key] = name;
    m_programs[name] = program;
    return true;
}

// Deletes the object without looking at its use count, so callers check that first. The text key
// stays in the map until a lookup by key meets the empty slot and erases it.
void GlShaderProgram::RemoveShader(GLuint name)
{
    if (name == 0 || name >= kMaxGlNames || !m_shaders[name]) return;
    delete m_shaders[name];
    m_shaders[name] = nullptr;
}

// Does not consult the reference count: calling it ends the program whatever DecreaseRef last
// returned.
void GlShaderProgram::RemoveProgram(GLuint name)
{
    if (name == 0 || name >= kMaxGlNames || !m_programs[name]) return;
    GlProgram* program = m_programs[name];
    for (int i = 0; program->GetAttachedShader(i); ++i) {
        GLuint id = program->GetAttachedShader(i);
        GlShader* shader = GetShader(id);
        // A shader shared by two programs goes from 2 to 1 here and survives; removing the second
        // program brings it to 0 and frees it. GL holds back the deletion of a shader that is
        // still attached until its program is deleted below.
        if (shader && shader->Detached() <= 0) RemoveShader(id);
    }
    delete program;
    m_programs[name] = nullptr;
}
