/*
 * Declares a static front to OpenGL ES whose calls fall into three kinds: compared with a shadow,
 * routed to the program in use, or passed on as they are. The kind matters when calls are mixed,
 * because the first two depend on what earlier calls recorded. A typical draw selects a program,
 * binds buffers and textures, sets attributes and uniforms, and then calls one of the draw
 * functions. A new operation that changes shadowed state has to update the shadow as well.
 */
#pragma once
// Every GL call of the renderer goes through here: one operation per
// OpenGL ES 2.0 entry point (name without "gl"), plus the boolean occlusion
// queries. Frequently toggled state is compared with the shadow in GlState
// and the GL call skipped when nothing would change; attribute and uniform
// calls go to the registered object of the program in use, whose caches
// skip redundant calls too. Render thread only.

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

// Has static methods and no data of its own. The state lives in GlState and GlShaderProgram,
// shared by all callers, so it describes one context at a time.
class GlContext {
public:
    // Once, after the context is made current.
    static void InitGlContext();

    // True once InitGlContext has found the extension and its functions. Test it before relying on
    // a result, because the query calls below do nothing without support.
    static bool SupportQuery();
    // Set ids to 0 beforehand if support is uncertain, as they may be left unwritten.
    static void GenQueries(GLsizei n, GLuint* ids);
    static void DeleteQueries(GLsizei n, const GLuint* ids);
    static GLboolean IsQuery(GLuint id);
    // Pairs with EndQuery; draw the geometry to be tested between the two.
    static void BeginQuery(GLenum target, GLuint id);
    static void EndQuery(GLenum target);
    static void GetQueryiv(GLenum target, GLenum pname, GLint* params);
    // A boolean query tells whether any sample passed, not how many, so compare the result with
    // zero.
    static void GetQueryObjectuiv(GLuint id, GLenum pname, GLuint* params);

    // Binds on the active unit, so choose the unit with ActiveTexture first.
    static void BindWhiteTexture(GLenum target);

    // Shadowed state: GL is called only on a change.
    static void Enable(GLenum cap);
    static void Disable(GLenum cap);
    // Takes the enum, not the index. Binds and uploads that follow act on this unit.
    static void ActiveTexture(GLenum texture);
    // Records are kept per unit, so putting one texture on two units that don't have it yet takes
    // two GL calls.
    static void BindTexture(GLenum target, GLuint texture);
    // For vertex data, bind the buffer before VertexAttribPointer, which notes the buffer bound at
    // that moment.
    static void BindBuffer(GLenum target, GLuint buffer);
    // The viewport doesn't follow the framebuffer; set it separately when the sizes differ.
    static void BindFramebuffer(GLenum target, GLuint framebuffer);
    static void BindRenderbuffer(GLenum target, GLuint renderbuffer);
    // Has an effect only with the constant blend factors, such as GL_CONSTANT_ALPHA.
    static void BlendColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
    static void BlendEquation(GLenum mode);
    static void BlendEquationSeparate(GLenum modeRGB, GLenum modeAlpha);
    static void BlendFunc(GLenum sfactor, GLenum dfactor);
    // For ordinary transparency that keeps destination alpha, the colour pair can be GL_SRC_ALPHA
    // and GL_ONE_MINUS_SRC_ALPHA with GL_ZERO and GL_ONE for alpha.
    static void BlendFuncSeparate(GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha, GLenum dfactorAlpha);
    static void ClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
    static void ClearDepthf(GLfloat d);
    static void ClearStencil(GLint s);
    // Applies to Clear as well, so a channel switched off here keeps its old content.
    static void ColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha);
    static void CullFace(GLenum mode);
    static void DepthFunc(GLenum func);
    static void DepthMask(GLboolean flag);
    // Differences up to 0.005 are dropped, so ranges that separate layers of depth must lie
    // further apart than that.
    static void DepthRangef(GLfloat n, GLfloat f);
    static void FrontFace(GLenum mode);
    static void LineWidth(GLfloat width);
    // Acts only while GL_POLYGON_OFFSET_FILL is enabled. Changes in units are noticed at a much
    // finer step than changes in factor.
    static void PolygonOffset(GLfloat factor, GLfloat units);
    // Limits Clear as well as drawing while GL_SCISSOR_TEST is enabled. The origin is the lower
    // left corner.
    static void Scissor(GLint x, GLint y, GLsizei width, GLsizei height);
    static void Viewport(GLint x, GLint y, GLsizei width, GLsizei height);
    // Bits that are 0 in mask are kept by stencil writes and by Clear.
    static void StencilMask(GLuint mask);
    // Call it before the attribute and uniform calls, which go to whichever program is current.
    // The previous program's arrays are switched off on a change.
    static void UseProgram(GLuint program);

    // Routed to the registered program in use (straight to GL otherwise).
    static void EnableVertexAttribArray(GLuint index);
    // Afterwards the shader reads the constant set by the VertexAttrib calls for this index.
    static void DisableVertexAttribArray(GLuint index);
    // stride and offsets are in bytes. With three floats of position followed by two of texture
    // coordinates, the stride is 20 and the second array starts at offset 12.
    static void VertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void* pointer);
    // Components not given become 0, and w becomes 1, so VertexAttrib1f(i, 5) sets (5, 0, 0, 1).
    static void VertexAttrib1f(GLuint index, GLfloat x);
    static void VertexAttrib2f(GLuint index, GLfloat x, GLfloat y);
    static void VertexAttrib3f(GLuint index, GLfloat x, GLfloat y, GLfloat z);
    static void VertexAttrib4f(GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w);
    // v is read without a null test, here and in the three calls below.
    static void VertexAttrib1fv(GLuint index, const GLfloat* v);
    static void VertexAttrib2fv(GLuint index, const GLfloat* v);
    static void VertexAttrib3fv(GLuint index, const GLfloat* v);
    static void VertexAttrib4fv(GLuint index, const GLfloat* v);
    // The forms that take single values use the program's cache; the array forms further down go
    // directly to GL.
    static void Uniform1f(GLint location, GLfloat v0);
    static void Uniform2f(GLint location, GLfloat v0, GLfloat v1);
    static void Uniform3f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2);
    static void Uniform4f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3);
    // For a sampler v0 is the index of the unit: 2 for GL_TEXTURE2, not the enum that
    // ActiveTexture takes.
    static void Uniform1i(GLint location, GLint v0);
    static void Uniform2i(GLint location, GLint v0, GLint v1);
    static void Uniform3i(GLint location, GLint v0, GLint v1, GLint v2);
    static void Uniform4i(GLint location, GLint v0, GLint v1, GLint v2, GLint v3);

    // Also registers a found location with the program's object.
    static GLint GetAttribLocation(GLuint program, const GLchar* name);
    // A registered program loses one reference and goes at zero.
    static void DeleteProgram(GLuint program);
    // Deleting a bound object unbinds it in GL; the shadow follows, so a
    // new object that reuses the name is bound for real.
    static void DeleteTextures(GLsizei n, const GLuint* textures);
    // A buffer's records as vertex and as index buffer are both cleared.
    static void DeleteBuffers(GLsizei n, const GLuint* buffers);
    // If the bound framebuffer is among them, later drawing goes to the default one.
    static void DeleteFramebuffers(GLsizei n, const GLuint* framebuffers);
    static void DeleteRenderbuffers(GLsizei n, const GLuint* renderbuffers);

    // Straight through.
    static void AttachShader(GLuint program, GLuint shader);
    static void BindAttribLocation(GLuint program, GLuint index, const GLchar *name);
    static void BufferData(GLenum target, GLsizeiptr size, const void *data, GLenum usage);
    static void BufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void *data);
    // Check for GL_FRAMEBUFFER_COMPLETE after attaching and before drawing; an incomplete
    // framebuffer makes draws fail.
    static GLenum CheckFramebufferStatus(GLenum target);
    static void Clear(GLbitfield mask);
    static void CompileShader(GLuint shader);
    // imageSize must be what the format needs for the given size. A format with 8 bytes per 4 by 4
    // block needs 2048 bytes for 64 by 64 pixels: 16 by 16 blocks of 8 bytes.
    static void CompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const void *data);
    static void CompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLsizei imageSize, const void *data);
    static void CopyTexImage2D(GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width, GLsizei height, GLint border);
    static void CopyTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height);
    static GLuint CreateProgram();
    static GLuint CreateShader(GLenum type);
    static void DeleteShader(GLuint shader);
    static void DetachShader(GLuint program, GLuint shader);
    static void DrawArrays(GLenum mode, GLint first, GLsizei count);
    static void DrawElements(GLenum mode, GLsizei count, GLenum type, const void *indices);
    static void Finish();
    static void Flush();
    static void FramebufferRenderbuffer(GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer);
    static void FramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level);
    static void GenBuffers(GLsizei n, GLuint *buffers);
    static void GenerateMipmap(GLenum target);
    static void GenFramebuffers(GLsizei n, GLuint *framebuffers);
    static void GenRenderbuffers(GLsizei n, GLuint *renderbuffers);
    static void GenTextures(GLsizei n, GLuint *textures);
    static void GetActiveAttrib(GLuint program, GLuint index, GLsizei bufSize, GLsizei *length, GLint *size, GLenum *type, GLchar *name);
    static void GetActiveUniform(GLuint program, GLuint index, GLsizei bufSize, GLsizei *length, GLint *size, GLenum *type, GLchar *name);
    static void GetAttachedShaders(GLuint program, GLsizei maxCount, GLsizei *count, GLuint *shaders);
    static void GetBooleanv(GLenum pname, GLboolean *data);
    static void GetBufferParameteriv(GLenum target, GLenum pname, GLint *params);
    static GLenum GetError();
    static void GetFloatv(GLenum pname, GLfloat *data);
    static void GetFramebufferAttachmentParameteriv(GLenum target, GLenum attachment, GLenum pname, GLint *params);
    static void GetIntegerv(GLenum pname, GLint *data);
    static void GetProgramiv(GLuint program, GLenum pname, GLint *params);
    static void GetProgramInfoLog(GLuint program, GLsizei bufSize, GLsizei *length, GLchar *infoLog);
    static void GetRenderbufferParameteriv(GLenum target, GLenum pname, GLint *params);
    static void GetShaderiv(GLuint shader, GLenum pname, GLint *params);
    static void GetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *infoLog);
    static void GetShaderPrecisionFormat(GLenum shadertype, GLenum precisiontype, GLint *range, GLint *precision);
    static void GetShaderSource(GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *source);
    static void GetTexParameterfv(GLenum target, GLenum pname, GLfloat *params);
    static void GetTexParameteriv(GLenum target, GLenum pname, GLint *params);
    static void GetUniformfv(GLuint program, GLint location, GLfloat *params);
    static void GetUniformiv(GLuint program, GLint location, GLint *params);
    static GLint GetUniformLocation(GLuint program, const GLchar *name);
    static void GetVertexAttribfv(GLuint index, GLenum pname, GLfloat *params);
    static void GetVertexAttribiv(GLuint index, GLenum pname, GLint *params);
    static void GetVertexAttribPointerv(GLuint index, GLenum pname, void **pointer);
    static void Hint(GLenum target, GLenum mode);
    static GLboolean IsBuffer(GLuint buffer);
    static GLboolean IsEnabled(GLenum cap);
    static GLboolean IsFramebuffer(GLuint framebuffer);
    static GLboolean IsProgram(GLuint program);
    static GLboolean IsRenderbuffer(GLuint renderbuffer);
    static GLboolean IsShader(GLuint shader);
    static GLboolean IsTexture(GLuint texture);
    static void LinkProgram(GLuint program);
    static void PixelStorei(GLenum pname, GLint param);
    // pixels must have room for whole rows with their padding, which PixelStorei controls.
    static void ReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void *pixels);
    static void ReleaseShaderCompiler();
    static void RenderbufferStorage(GLenum target, GLenum internalformat, GLsizei width, GLsizei height);
    static void SampleCoverage(GLfloat value, GLboolean invert);
    static void ShaderBinary(GLsizei count, const GLuint *shaders, GLenum binaryFormat, const void *binary, GLsizei length);
    static void ShaderSource(GLuint shader, GLsizei count, const GLchar *const*string, const GLint *length);
    static void StencilFunc(GLenum func, GLint ref, GLuint mask);
    static void StencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask);
    static void StencilMaskSeparate(GLenum face, GLuint mask);
    static void StencilOp(GLenum fail, GLenum zfail, GLenum zpass);
    static void StencilOpSeparate(GLenum face, GLenum sfail, GLenum dpfail, GLenum dppass);
    static void TexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void *pixels);
    static void TexParameterf(GLenum target, GLenum pname, GLfloat param);
    static void TexParameterfv(GLenum target, GLenum pname, const GLfloat *params);
    static void TexParameteri(GLenum target, GLenum pname, GLint param);
    static void TexParameteriv(GLenum target, GLenum pname, const GLint *params);
    // The region must fit into the existing level: in one 64 pixels wide, an xoffset of 48 leaves
    // a width of at most 16.
    static void TexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const void *pixels);
    static void Uniform1fv(GLint location, GLsizei count, const GLfloat *value);
    static void Uniform1iv(GLint location, GLsizei count, const GLint *value);
    static void Uniform2fv(GLint location, GLsizei count, const GLfloat *value);
    static void Uniform2iv(GLint location, GLsizei count, const GLint *value);
    static void Uniform3fv(GLint location, GLsizei count, const GLfloat *value);
    static void Uniform3iv(GLint location, GLsizei count, const GLint *value);
    static void Uniform4fv(GLint location, GLsizei count, const GLfloat *value);
    static void Uniform4iv(GLint location, GLsizei count, const GLint *value);
    // Four floats per matrix, so a count of 2 reads 8 values.
    static void UniformMatrix2fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
    static void UniformMatrix3fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
    static void UniformMatrix4fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value);
    static void ValidateProgram(GLuint program);
};
