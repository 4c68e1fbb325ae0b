/*
 * Filters the renderer's OpenGL ES calls so that state the driver already has is not sent again. A
 * setter of shadowed state compares its arguments with the values recorded in GlState, returns
 * when they match, and otherwise records them and calls GL. Attribute and uniform setters look up
 * the object registered for the program in use and hand it the value, or go to GL when there is
 * none. Deletes of textures and buffers clear the recorded bindings first, because GL can hand out
 * the same name again. InitGlContext has to run before the rest, and shadowed state changed by a
 * direct GL call would make later comparisons wrong.
 */
#include "GlContext.h"

#include <EGL/egl.h>

#include <cmath>
#include <cstring>

#include "GlShaderProgram.h"
#include "GlState.h"

namespace {

// Entry points of the occlusion query extension, resolved at run time by InitGlContext. The
// wrappers test the one flag and not the single pointers, so the flag may be true only when all
// seven were found.
struct QueryEntryPoints {
    // False until InitGlContext has run, so an earlier query call does nothing instead of jumping
    // through a null pointer.
    bool supported = false;
    PFNGLGENQUERIESEXTPROC gen = nullptr;
    PFNGLDELETEQUERIESEXTPROC del = nullptr;
    PFNGLISQUERYEXTPROC is = nullptr;
    PFNGLBEGINQUERYEXTPROC begin = nullptr;
    PFNGLENDQUERYEXTPROC end = nullptr;
    PFNGLGETQUERYIVEXTPROC getiv = nullptr;
    PFNGLGETQUERYOBJECTUIVEXTPROC getObjectuiv = nullptr;
};
// One set for the whole process; it describes the context that was current when InitGlContext last
// ran.
QueryEntryPoints gQuery;

// Tells whether at least one of the n pairs is further apart than tolerance. With 0.005, going
// from 0.500 to 0.504 counts as no change and going from 0.500 to 0.508 counts as one.
bool Differs(const GLfloat* a, const GLfloat* b, int n, float tolerance)
{
    for (int i = 0; i < n; ++i)
        if (std::fabs(a[i] - b[i]) > tolerance) return true;
    return false;
}

// Finds the object for the name in GlState::m_programUse. Callers take null to mean that the
// program isn't registered and then call GL themselves. The lookup is repeated on each call and
// the pointer isn't kept, so an object removed by DeleteProgram isn't reached through a stale
// pointer.
GlProgram* ProgramInUse()
{
    return GlShaderProgram::GetInstance().GetProgram(static_cast<GLuint>(GlState::m_programUse));
}

// Proc must be the exact type of the function named, since the cast stops the compiler from
// checking the pair. EGL may return a non-null pointer for a function the driver doesn't support,
// so the extension string has to be tested as well.
template <typename Proc>
Proc LoadProc(const char* name)
{
    return reinterpret_cast<Proc>(eglGetProcAddress(name));
}

// Common end of the VertexAttrib calls. They fill missing components with 0 and w with 1, as GL
// does, so VertexAttrib2f(i, 3, 4) arrives here as (3, 4, 0, 1) and one path serves all sizes.
void RouteAttribConstant(GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w)
{
    // The value goes to the program object or to GL, not to both; a direct call here could leave
    // the object's cache out of step.
    if (GlProgram* program = ProgramInUse()) program->AttribConstant(index, Vector4f(x, y, z, w));
    else glVertexAttrib4f(index, x, y, z, w);
}

// Sends one scalar or vector of count floats, not an array of count uniforms. count must be 1 to 4
// and v must hold that many values, because the last branch takes whatever isn't 1, 2 or 3 and
// reads four.
void RouteUniform(GLint location, int count, const GLfloat* v)
{
    // A location has meaning only within its own program, so UseProgram must have selected that
    // program before the value is set.
    if (GlProgram* program = ProgramInUse()) program->UniformConstant(location, count, v);
    else if (count == 1) glUniform1f(location, v[0]);
    else if (count == 2) glUniform2f(location, v[0], v[1]);
    else if (count == 3) glUniform3f(location, v[0], v[1], v[2]);
    else glUniform4f(location, v[0], v[1], v[2], v[3]);
}

// Integer twin of the overload above, picked by the type of v. Samplers have to come this way,
// since GL rejects a float upload to a sampler.
void RouteUniform(GLint location, int count, const GLint* v)
{
    if (GlProgram* program = ProgramInUse()) program->UniformConstant(location, count, v);
    else if (count == 1) glUniform1i(location, v[0]);
    else if (count == 2) glUniform2i(location, v[0], v[1]);
    else if (count == 3) glUniform3i(location, v[0], v[1], v[2]);
    else glUniform4i(location, v[0], v[1], v[2], v[3]);
}

// Clears shadowed bindings of deleted names.
void ForgetNames(GLint* bindings, int count, GLsizei n, const GLuint* names)
{
    // A null array ends the loop before it starts. Name 0 is skipped, as GL ignores it in deletes.
    // A match is cleared in each slot that holds it: bindings {7, 3, 7} with names {7} become {0,
    // 3, 0}.
    for (GLsizei k = 0; names && k < n; ++k)
        for (int i = 0; i < count; ++i)
            if (names[k] != 0 && bindings[i] == static_cast<GLint>(names[k])) bindings[i] = 0;
}

}  // namespace

// Prepares the shadow and the query functions. Both describe the current context, so a context
// created later needs this call again before it is used.
void GlContext::InitGlContext()
{
    // The setters compare with these values, so they have to be in place before the first of them
    // is called.
    GlState::InitializeStates();
    // glGetString returns null when no context is current; the test below then leaves queries
    // unsupported.
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // Clears what an earlier call found, so that a context without the extension doesn't inherit
    // supported as true.
    gQuery = {};
    // Looks for the name in the driver's space-separated list. When it is absent the functions
    // aren't asked for and their pointers stay null.
    if (extensions && std::strstr(extensions, "GL_EXT_occlusion_query_boolean")) {
        gQuery.gen = LoadProc<PFNGLGENQUERIESEXTPROC>("glGenQueriesEXT");
        gQuery.del = LoadProc<PFNGLDELETEQUERIESEXTPROC>("glDeleteQueriesEXT");
        gQuery.is = LoadProc<PFNGLISQUERYEXTPROC>("glIsQueryEXT");
        gQuery.begin = LoadProc<PFNGLBEGINQUERYEXTPROC>("glBeginQueryEXT");
        gQuery.end = LoadProc<PFNGLENDQUERYEXTPROC>("glEndQueryEXT");
        gQuery.getiv = LoadProc<PFNGLGETQUERYIVEXTPROC>("glGetQueryivEXT");
        gQuery.getObjectuiv = LoadProc<PFNGLGETQUERYOBJECTUIVEXTPROC>("glGetQueryObjectuivEXT");
        // One missing function turns the whole feature off, since a query that can begin but not
        // be read back is of no use.
        gQuery.supported = gQuery.gen && gQuery.del && gQuery.is && gQuery.begin && gQuery.end &&
                           gQuery.getiv && gQuery.getObjectuiv;
    }
}

// ---- occlusion queries ----

bool GlContext::SupportQuery() { return gQuery.supported; }
// Without the extension nothing is written to ids, which keep the values the caller gave them.
void GlContext::GenQueries(GLsizei n, GLuint* ids) { if (gQuery.supported) gQuery.gen(n, ids); }
void GlContext::DeleteQueries(GLsizei n, const GLuint* ids) { if (gQuery.supported) gQuery.del(n, ids); }
// Without the extension the answer is the same as for a name that isn't a query.
GLboolean GlContext::IsQuery(GLuint id) { return gQuery.supported ? gQuery.is(id) : GL_FALSE; }

// Starts a query and records its id. There is one record whatever the target, so a single query
// can be tracked at a time, and EndQuery closes it.
void GlContext::BeginQuery(GLenum target, GLuint id)
{
    // Beginning query 5 while 5 is recorded does nothing, and the first begin stays in force.
    if (!gQuery.supported || GlState::m_currentQuery == static_cast<GLint>(id)) return;
    GlState::m_currentQuery = static_cast<GLint>(id);
    gQuery.begin(target, id);
}

// Ends the recorded query. An id of 0 means that none is running, so an unmatched call stops here
// and doesn't cause a GL error.
void GlContext::EndQuery(GLenum target)
{
    if (!gQuery.supported || GlState::m_currentQuery == 0) return;
    // With the record cleared, the next BeginQuery reaches GL even when it uses the same id.
    GlState::m_currentQuery = 0;
    gQuery.end(target);
}

// Without the extension params isn't written, so the caller needs a start value or a SupportQuery
// test.
void GlContext::GetQueryiv(GLenum target, GLenum pname, GLint* params) { if (gQuery.supported) gQuery.getiv(target, pname, params); }
// The result arrives some time after EndQuery. Asking for the result itself before it is available
// makes GL wait, so poll the availability first.
void GlContext::GetQueryObjectuiv(GLuint id, GLenum pname, GLuint* params) { if (gQuery.supported) gQuery.getObjectuiv(id, pname, params); }

// ---- shadowed state ----

void GlContext::Enable(GLenum cap)
{
    // EnableFlag gives the address of the shadow for cap, or null for a capability that isn't
    // tracked. With null there is nothing to compare or record, and the call goes to GL each time.
    bool* flag = GlState::EnableFlag(cap);
    if (flag && *flag) return;
    if (flag) *flag = true;
    glEnable(cap);
}

void GlContext::Disable(GLenum cap)
{
    // Uses the same flag as Enable with the test reversed: a flag that is already false ends the
    // call, and an untracked capability is sent each time.
    bool* flag = GlState::EnableFlag(cap);
    if (flag && !*flag) return;
    if (flag) *flag = false;
    glDisable(cap);
}

void GlContext::ActiveTexture(GLenum texture)
{
    // texture is an enum such as GL_TEXTURE0 + 2 and is recorded in that form, not as the index 2.
    if (GlState::m_activeTexture == static_cast<GLint>(texture)) return;
    GlState::m_activeTexture = static_cast<GLint>(texture);
    glActiveTexture(texture);
}

void GlContext::BindTexture(GLenum target, GLuint texture)
{
    // One name per unit whatever the target: the renderer never keeps two
    // targets bound on one unit.
    int unit = GlState::ActiveUnitIndex();
    // A negative index means that the active unit has no slot in the shadow; the texture is then
    // bound without a comparison or a record.
    if (unit >= 0) {
        if (GlState::m_textureBind[unit] == static_cast<GLint>(texture)) return;
        GlState::m_textureBind[unit] = static_cast<GLint>(texture);
    }
    glBindTexture(target, texture);
}

// Goes through BindTexture instead of calling GL, so the record of the active unit stays right and
// a repeated call costs no GL call.
void GlContext::BindWhiteTexture(GLenum target)
{
    BindTexture(target, GlState::m_whiteTexture);
}

void GlContext::BindBuffer(GLenum target, GLuint buffer)
{
    // Each target has its own record, so binding an index buffer leaves the array buffer's record
    // alone. The array buffer's record is also what VertexAttribPointer hands to the program
    // object as the source of the data.
    GLint* shadow = target == GL_ARRAY_BUFFER           ? &GlState::m_arrayBufferBind
                    : target == GL_ELEMENT_ARRAY_BUFFER ? &GlState::m_indexBufferBind
                                                        : nullptr;
    // The two buffer targets of OpenGL ES 2.0 are served; another target returns here without
    // reaching GL.
    if (!shadow || *shadow == static_cast<GLint>(buffer)) return;
    *shadow = static_cast<GLint>(buffer);
    glBindBuffer(target, buffer);
}

// Name 0, the default framebuffer, is recorded and compared like any other name.
void GlContext::BindFramebuffer(GLenum target, GLuint framebuffer)
{
    if (GlState::m_frameBufferBind == static_cast<GLint>(framebuffer)) return;
    GlState::m_frameBufferBind = static_cast<GLint>(framebuffer);
    glBindFramebuffer(target, framebuffer);
}

// RenderbufferStorage acts on this binding, so skipping a bind is right only while the record
// agrees with GL. DeleteRenderbuffers keeps it so.
void GlContext::BindRenderbuffer(GLenum target, GLuint renderbuffer)
{
    if (GlState::m_renderBufferBind == static_cast<GLint>(renderbuffer)) return;
    GlState::m_renderBufferBind = static_cast<GLint>(renderbuffer);
    glBindRenderbuffer(target, renderbuffer);
}

// The tolerance of 0.005 is a little more than one step of an 8-bit channel (1/255, about 0.0039).
// A change by one step is dropped and a change by two is sent.
void GlContext::BlendColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    const GLfloat wanted[4] = {red, green, blue, alpha};
    // The comparison is with the last value sent, not the last one asked for, so small steps can't
    // add up unseen. With 0.500 stored, a request for 0.504 is skipped, but a following 0.508 is
    // 0.008 away from 0.500 and goes to GL.
    if (!Differs(GlState::m_blendColor, wanted, 4, 0.005f)) return;
    std::memcpy(GlState::m_blendColor, wanted, sizeof wanted);
    glBlendColor(red, green, blue, alpha);
}

// Sets one mode for colour and alpha. Both slots must match before the call is skipped, because
// BlendEquationSeparate writes the same slots and may have left them different.
void GlContext::BlendEquation(GLenum mode)
{
    if (GlState::m_blendEquation[0] == static_cast<GLint>(mode) &&
        GlState::m_blendEquation[1] == static_cast<GLint>(mode))
        return;
    GlState::m_blendEquation[0] = GlState::m_blendEquation[1] = static_cast<GLint>(mode);
    glBlendEquation(mode);
}

// Slot 0 is colour and slot 1 is alpha, as in BlendEquation, so calls to the two can be mixed.
void GlContext::BlendEquationSeparate(GLenum modeRGB, GLenum modeAlpha)
{
    if (GlState::m_blendEquation[0] == static_cast<GLint>(modeRGB) &&
        GlState::m_blendEquation[1] == static_cast<GLint>(modeAlpha))
        return;
    GlState::m_blendEquation[0] = static_cast<GLint>(modeRGB);
    GlState::m_blendEquation[1] = static_cast<GLint>(modeAlpha);
    glBlendEquationSeparate(modeRGB, modeAlpha);
}

// Repeats the pair for alpha, so that both forms share one comparison and one record.
void GlContext::BlendFunc(GLenum sfactor, GLenum dfactor)
{
    BlendFuncSeparate(sfactor, dfactor, sfactor, dfactor);
}

void GlContext::BlendFuncSeparate(GLenum sfactorRGB, GLenum dfactorRGB, GLenum sfactorAlpha, GLenum dfactorAlpha)
{
    // The order is source and destination for colour, then the same for alpha. The stored array
    // has this order too, which the byte comparison below relies on.
    const GLint wanted[4] = {static_cast<GLint>(sfactorRGB), static_cast<GLint>(dfactorRGB),
                             static_cast<GLint>(sfactorAlpha), static_cast<GLint>(dfactorAlpha)};
    if (std::memcmp(GlState::m_blendFunc, wanted, sizeof wanted) == 0) return;
    std::memcpy(GlState::m_blendFunc, wanted, sizeof wanted);
    // With equal pairs the shorter call has the same effect, so BlendFunc(GL_ONE, GL_ZERO) ends in
    // glBlendFunc after its detour.
    if (sfactorRGB == sfactorAlpha && dfactorRGB == dfactorAlpha) glBlendFunc(sfactorRGB, dfactorRGB);
    else glBlendFuncSeparate(sfactorRGB, dfactorRGB, sfactorAlpha, dfactorAlpha);
}

// Sets the colour for later Clear calls. A channel that differs by 0.005 or less keeps the colour
// sent before.
void GlContext::ClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    const GLfloat wanted[4] = {red, green, blue, alpha};
    if (!Differs(GlState::m_clearColor, wanted, 4, 0.005f)) return;
    std::memcpy(GlState::m_clearColor, wanted, sizeof wanted);
    glClearColor(red, green, blue, alpha);
}

// The single value is passed by address as an array of length 1. After 1.0, a request for 0.996 is
// dropped and the clear depth stays 1.0.
void GlContext::ClearDepthf(GLfloat d)
{
    if (!Differs(&GlState::m_clearDepth, &d, 1, 0.005f)) return;
    GlState::m_clearDepth = d;
    glClearDepthf(d);
}

// An integer, so it is compared exactly and without a tolerance.
void GlContext::ClearStencil(GLint s)
{
    if (GlState::m_clearStencil == s) return;
    GlState::m_clearStencil = s;
    glClearStencil(s);
}

void GlContext::ColorMask(GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha)
{
    // A GLboolean is a byte in which any nonzero value can mean true. Reducing it to bool gives
    // true one byte pattern, so memcmp sees no change between a stored 1 and a passed 255.
    const bool wanted[4] = {red != GL_FALSE, green != GL_FALSE, blue != GL_FALSE, alpha != GL_FALSE};
    if (std::memcmp(GlState::m_colorMask, wanted, sizeof wanted) == 0) return;
    std::memcpy(GlState::m_colorMask, wanted, sizeof wanted);
    glColorMask(red, green, blue, alpha);
}

// Chooses which faces are dropped once culling is on. Switching GL_CULL_FACE itself is left to
// Enable and Disable.
void GlContext::CullFace(GLenum mode)
{
    if (GlState::m_cullFace == static_cast<GLint>(mode)) return;
    GlState::m_cullFace = static_cast<GLint>(mode);
    glCullFace(mode);
}

// GL keeps the function while the depth test is off, so it is recorded and sent in that case too.
void GlContext::DepthFunc(GLenum func)
{
    if (GlState::m_depthFunc == static_cast<GLint>(func)) return;
    GlState::m_depthFunc = static_cast<GLint>(func);
    glDepthFunc(func);
}

void GlContext::DepthMask(GLboolean flag)
{
    // flag is reduced to true or false for the same reason as in ColorMask. While the mask is
    // false a Clear doesn't write depth either, so it must be true again before the depth buffer
    // is cleared.
    if (GlState::m_depthMask == (flag != GL_FALSE)) return;
    GlState::m_depthMask = flag != GL_FALSE;
    glDepthMask(flag);
}

// One test covers both ends, and the pair is sent together. From a stored (0, 1), a range of (0,
// 0.99) is sent and (0, 0.996) is dropped.
void GlContext::DepthRangef(GLfloat n, GLfloat f)
{
    const GLfloat wanted[2] = {n, f};
    if (!Differs(GlState::m_depthRange, wanted, 2, 0.005f)) return;
    GlState::m_depthRange[0] = n;
    GlState::m_depthRange[1] = f;
    glDepthRangef(n, f);
}

// Decides which winding counts as front, and with it which triangles a given CullFace mode
// removes.
void GlContext::FrontFace(GLenum mode)
{
    if (GlState::m_frontFace == static_cast<GLint>(mode)) return;
    GlState::m_frontFace = static_cast<GLint>(mode);
    glFrontFace(mode);
}

void GlContext::LineWidth(GLfloat width)
{
    if (!Differs(&GlState::m_lineWidth, &width, 1, 0.05f)) return;
    GlState::m_lineWidth = width;
    glLineWidth(width);
}

void GlContext::PolygonOffset(GLfloat factor, GLfloat units)
{
    // Each value has its own tolerance, which a single call to Differs can't express. From a
    // stored (1, 1), the pair (1.0005, 1) is dropped because factor moved by less than 0.001,
    // while (1, 1.0001) is sent because units moved by more than 0.00001.
    if (std::fabs(GlState::m_polyOffset[0] - factor) <= 0.001f &&
        std::fabs(GlState::m_polyOffset[1] - units) <= 0.00001f)
        return;
    GlState::m_polyOffset[0] = factor;
    GlState::m_polyOffset[1] = units;
    glPolygonOffset(factor, units);
}

// Four integers compared exactly. The rectangle is recorded even while GL_SCISSOR_TEST is off,
// since GL keeps it for when the test is enabled.
void GlContext::Scissor(GLint x, GLint y, GLsizei width, GLsizei height)
{
    const GLint wanted[4] = {x, y, width, height};
    if (std::memcmp(GlState::m_scissor, wanted, sizeof wanted) == 0) return;
    std::memcpy(GlState::m_scissor, wanted, sizeof wanted);
    glScissor(x, y, width, height);
}

// Whoever changes the viewport for an off-screen pass must set and restore it through here, or the
// record would hold a rectangle that GL no longer has.
void GlContext::Viewport(GLint x, GLint y, GLsizei width, GLsizei height)
{
    const GLint wanted[4] = {x, y, width, height};
    if (std::memcmp(GlState::m_viewport, wanted, sizeof wanted) == 0) return;
    std::memcpy(GlState::m_viewport, wanted, sizeof wanted);
    glViewport(x, y, width, height);
}

// A mask with all bits set is stored as -1, because the slots are signed. The same cast is applied
// for the comparison, so no bit is lost.
void GlContext::StencilMask(GLuint mask)
{
    if (GlState::m_stencilMask[0] == static_cast<GLint>(mask) &&
        GlState::m_stencilMask[1] == static_cast<GLint>(mask))
        return;
    GlState::m_stencilMask[0] = GlState::m_stencilMask[1] = static_cast<GLint>(mask);
    glStencilMask(mask);
}

// Makes program current, with 0 for none. A repeated call for the same name ends at the first
// test, so the program's arrays aren't touched.
void GlContext::UseProgram(GLuint program)
{
    if (GlState::m_programUse == static_cast<GLint>(program)) return;
    // ProgramInUse reads m_programUse, so the old object has to be fetched before the next line
    // overwrites the name. Unuse switches its arrays off; otherwise the next program would draw
    // with them still enabled.
    if (GlProgram* previous = ProgramInUse()) previous->Unuse();
    GlState::m_programUse = static_cast<GLint>(program);
    // The new object isn't told here. It is found by its name when the next attribute or uniform
    // call looks it up.
    glUseProgram(program);
}

// ---- routed through the program in use ----

void GlContext::EnableVertexAttribArray(GLuint index)
{
    // Arrays enabled through the object are the ones that Unuse can switch off later in UseProgram
    // and DeleteProgram. An array enabled directly, with no registered program, stays on until
    // somebody disables it.
    if (GlProgram* program = ProgramInUse()) program->EnableAttrib(static_cast<GLint>(index));
    else glEnableVertexAttribArray(index);
}

void GlContext::DisableVertexAttribArray(GLuint index)
{
    // Takes the same route as EnableVertexAttribArray, so that an array switched on through the
    // object is also switched off through it.
    if (GlProgram* program = ProgramInUse()) program->DisableAttrib(static_cast<GLint>(index));
    else glDisableVertexAttribArray(index);
}

void GlContext::VertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                                    const void* pointer)
{
    GlProgram* program = ProgramInUse();
    // type and normalized aren't passed on to AttribPointer, so just the one combination that the
    // call stands for, plain floats, may enter.
    if (program && type == GL_FLOAT && !normalized) {
        // The bound buffer goes along because pointer means nothing without it: it is a byte
        // offset when a buffer is bound and a memory address when none is. Offset 0 in buffer 4
        // and offset 0 in buffer 5 are different arrays.
        program->AttribPointer(static_cast<GLint>(index), GlState::m_arrayBufferBind, size, stride, pointer);
        return;
    }
    // Only float arrays are cached; any other layout goes to GL as given.
    if (program) program->ForgetAttribPointer(static_cast<GLint>(index));
    // GL takes the source from its own array buffer binding, so BindBuffer has to come first on
    // this path as well.
    glVertexAttribPointer(index, size, type, normalized, stride, pointer);
}

// Sets a constant that GL uses for each vertex while the array at index is disabled.
void GlContext::VertexAttrib1f(GLuint index, GLfloat x) { RouteAttribConstant(index, x, 0, 0, 1); }
void GlContext::VertexAttrib2f(GLuint index, GLfloat x, GLfloat y) { RouteAttribConstant(index, x, y, 0, 1); }
void GlContext::VertexAttrib3f(GLuint index, GLfloat x, GLfloat y, GLfloat z) { RouteAttribConstant(index, x, y, z, 1); }
void GlContext::VertexAttrib4f(GLuint index, GLfloat x, GLfloat y, GLfloat z, GLfloat w) { RouteAttribConstant(index, x, y, z, w); }
// The values are read during the call and passed on as numbers, so v needn't outlive it.
void GlContext::VertexAttrib1fv(GLuint index, const GLfloat* v) { RouteAttribConstant(index, v[0], 0, 0, 1); }
void GlContext::VertexAttrib2fv(GLuint index, const GLfloat* v) { RouteAttribConstant(index, v[0], v[1], 0, 1); }
void GlContext::VertexAttrib3fv(GLuint index, const GLfloat* v) { RouteAttribConstant(index, v[0], v[1], v[2], 1); }
void GlContext::VertexAttrib4fv(GLuint index, const GLfloat* v) { RouteAttribConstant(index, v[0], v[1], v[2], v[3]); }

// The number passed to RouteUniform is the length of the local array and has to match it, since
// the values are read by that count.
void GlContext::Uniform1f(GLint location, GLfloat v0) { const GLfloat v[] = {v0}; RouteUniform(location, 1, v); }
void GlContext::Uniform2f(GLint location, GLfloat v0, GLfloat v1) { const GLfloat v[] = {v0, v1}; RouteUniform(location, 2, v); }
void GlContext::Uniform3f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2) { const GLfloat v[] = {v0, v1, v2}; RouteUniform(location, 3, v); }
void GlContext::Uniform4f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3) { const GLfloat v[] = {v0, v1, v2, v3}; RouteUniform(location, 4, v); }
// The GLint array is what picks the integer overload. A float array would compile as well and
// upload the wrong type.
void GlContext::Uniform1i(GLint location, GLint v0) { const GLint v[] = {v0}; RouteUniform(location, 1, v); }
void GlContext::Uniform2i(GLint location, GLint v0, GLint v1) { const GLint v[] = {v0, v1}; RouteUniform(location, 2, v); }
void GlContext::Uniform3i(GLint location, GLint v0, GLint v1, GLint v2) { const GLint v[] = {v0, v1, v2}; RouteUniform(location, 3, v); }
void GlContext::Uniform4i(GLint location, GLint v0, GLint v1, GLint v2, GLint v3) { const GLint v[] = {v0, v1, v2, v3}; RouteUniform(location, 4, v); }

// ---- special cases ----

GLint GlContext::GetAttribLocation(GLuint program, const GLchar* name)
{
    GLint location = glGetAttribLocation(program, name);
    // A location of -1 means that no active attribute has that name, and it isn't handed to the
    // object. For an unregistered program the caller still gets GL's answer.
    if (location >= 0)
        if (GlProgram* registered = GlShaderProgram::GetInstance().GetProgram(program)) registered->AddAttrLoc(location);
    return location;
}

// Several users can share a registered program. With two references the first call lowers the
// count to 1 and returns, and the second brings it to 0 and removes the program.
void GlContext::DeleteProgram(GLuint program)
{
    GlShaderProgram& registry = GlShaderProgram::GetInstance();
    if (GlProgram* registered = registry.GetProgram(program)) {
        // Somebody else still uses the program, so neither the shadow nor GL is touched.
        if (registered->DecreaseRef() > 0) return;
        // The program in use goes: its arrays are switched off and the
        // shadow cleared, or the next program (perhaps under the same name)
        // would draw from arrays it believes off.
        if (GlState::m_programUse == static_cast<GLint>(program)) {
            // Must come before RemoveProgram below, after which registered may no longer be used.
            registered->Unuse();
            GlState::m_programUse = 0;
            // GL keeps a deleted program alive as long as it is current; selecting 0 ends that.
            glUseProgram(0);
        }
        // The return that follows keeps this path away from glDeleteProgram, which is for names
        // the registry doesn't know.
        registry.RemoveProgram(program);
        return;
    }
    glDeleteProgram(program);
}

void GlContext::DeleteTextures(GLsizei n, const GLuint* textures)
{
    // Searches each shadowed unit, not just the active one, because one texture can be bound on
    // several. If texture 9 is on units 0 and 3, both records become 0, as both bindings do in GL.
    ForgetNames(GlState::m_textureBind, GlState::kTextureUnits, n, textures);
    glDeleteTextures(n, textures);
}

void GlContext::DeleteBuffers(GLsizei n, const GLuint* buffers)
{
    // One buffer may be bound to both targets at once, so each record is checked.
    ForgetNames(&GlState::m_arrayBufferBind, 1, n, buffers);
    ForgetNames(&GlState::m_indexBufferBind, 1, n, buffers);
    glDeleteBuffers(n, buffers);
}

void GlContext::DeleteFramebuffers(GLsizei n, const GLuint* framebuffers)
{
    // Deleting the bound framebuffer makes GL fall back to the default one, and a record of 0 says
    // the same.
    ForgetNames(&GlState::m_frameBufferBind, 1, n, framebuffers);
    glDeleteFramebuffers(n, framebuffers);
}

void GlContext::DeleteRenderbuffers(GLsizei n, const GLuint* renderbuffers)
{
    // With the record at 0, binding a new renderbuffer that got the old name isn't mistaken for a
    // repeat.
    ForgetNames(&GlState::m_renderBufferBind, 1, n, renderbuffers);
    glDeleteRenderbuffers(n, renderbuffers);
}

// ---- straight through ----

void GlContext::AttachShader(GLuint program, GLuint shader) { glAttachShader(program, shader); }
// Takes effect at the next LinkProgram, so it has to be called before linking.
void GlContext::BindAttribLocation(GLuint program, GLuint index, const GLchar *name) { glBindAttribLocation(program, index, name); }
// Works on the buffer bound to target, so BindBuffer comes first. Null data reserves the space
// without filling it.
void GlContext::BufferData(GLenum target, GLsizeiptr size, const void *data, GLenum usage) { glBufferData(target, size, data, usage); }
void GlContext::BufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void *data) { glBufferSubData(target, offset, size, data); }
GLenum GlContext::CheckFramebufferStatus(GLenum target) { return glCheckFramebufferStatus(target); }
// Obeys the scissor rectangle and the colour, depth and stencil masks as they stand, so a pass
// that narrowed them has to restore them before a full clear.
void GlContext::Clear(GLbitfield mask) { glClear(mask); }
void GlContext::CompileShader(GLuint shader) { glCompileShader(shader); }
void GlContext::CompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height, GLint border, GLsizei imageSize, const void *data) { glCompressedTexImage2D(target, level, internalformat, width, height, border, imageSize, data); }
void GlContext::CompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLsizei imageSize, const void *data) { glCompressedTexSubImage2D(target, level, xoffset, yoffset, width, height, format, imageSize, data); }
// Reads from the bound framebuffer and writes to the texture on the active unit, so two bindings
// have to be right.
void GlContext::CopyTexImage2D(GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width, GLsizei height, GLint border) { glCopyTexImage2D(target, level, internalformat, x, y, width, height, border); }
void GlContext::CopyTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height) { glCopyTexSubImage2D(target, level, xoffset, yoffset, x, y, width, height); }
// Returns a bare GL name and registers nothing. Until GlShaderProgram knows the name, its
// attribute and uniform calls go directly to GL.
GLuint GlContext::CreateProgram() { return glCreateProgram(); }
GLuint GlContext::CreateShader(GLenum type) { return glCreateShader(type); }
void GlContext::DeleteShader(GLuint shader) { glDeleteShader(shader); }
void GlContext::DetachShader(GLuint program, GLuint shader) { glDetachShader(program, shader); }
void GlContext::DrawArrays(GLenum mode, GLint first, GLsizei count) { glDrawArrays(mode, first, count); }
// indices is a byte offset when an index buffer is bound and an address when none is. With 16-bit
// indices, skipping the first 10 means an offset of 20.
void GlContext::DrawElements(GLenum mode, GLsizei count, GLenum type, const void *indices) { glDrawElements(mode, count, type, indices); }
void GlContext::Finish() { glFinish(); }
void GlContext::Flush() { glFlush(); }
void GlContext::FramebufferRenderbuffer(GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer) { glFramebufferRenderbuffer(target, attachment, renderbuffertarget, renderbuffer); }
void GlContext::FramebufferTexture2D(GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level) { glFramebufferTexture2D(target, attachment, textarget, texture, level); }
void GlContext::GenBuffers(GLsizei n, GLuint *buffers) { glGenBuffers(n, buffers); }
// Builds the smaller levels from the base level, so it has to follow the upload and be repeated
// when that level changes.
void GlContext::GenerateMipmap(GLenum target) { glGenerateMipmap(target); }
void GlContext::GenFramebuffers(GLsizei n, GLuint *framebuffers) { glGenFramebuffers(n, framebuffers); }
void GlContext::GenRenderbuffers(GLsizei n, GLuint *renderbuffers) { glGenRenderbuffers(n, renderbuffers); }
// GL may return a name that was deleted before, which is the case the clearing in DeleteTextures
// provides for.
void GlContext::GenTextures(GLsizei n, GLuint *textures) { glGenTextures(n, textures); }
void GlContext::GetActiveAttrib(GLuint program, GLuint index, GLsizei bufSize, GLsizei *length, GLint *size, GLenum *type, GLchar *name) { glGetActiveAttrib(program, index, bufSize, length, size, type, name); }
void GlContext::GetActiveUniform(GLuint program, GLuint index, GLsizei bufSize, GLsizei *length, GLint *size, GLenum *type, GLchar *name) { glGetActiveUniform(program, index, bufSize, length, size, type, name); }
void GlContext::GetAttachedShaders(GLuint program, GLsizei maxCount, GLsizei *count, GLuint *shaders) { glGetAttachedShaders(program, maxCount, count, shaders); }
// The Get calls ask the driver and not GlState, so they can be used to compare the shadow with the
// real state.
void GlContext::GetBooleanv(GLenum pname, GLboolean *data) { glGetBooleanv(pname, data); }
void GlContext::GetBufferParameteriv(GLenum target, GLenum pname, GLint *params) { glGetBufferParameteriv(target, pname, params); }
// Reading an error also clears it, so a caller that wants a clean start must drain old errors
// first.
GLenum GlContext::GetError() { return glGetError(); }
void GlContext::GetFloatv(GLenum pname, GLfloat *data) { glGetFloatv(pname, data); }
void GlContext::GetFramebufferAttachmentParameteriv(GLenum target, GLenum attachment, GLenum pname, GLint *params) { glGetFramebufferAttachmentParameteriv(target, attachment, pname, params); }
void GlContext::GetIntegerv(GLenum pname, GLint *data) { glGetIntegerv(pname, data); }
void GlContext::GetProgramiv(GLuint program, GLenum pname, GLint *params) { glGetProgramiv(program, pname, params); }
void GlContext::GetProgramInfoLog(GLuint program, GLsizei bufSize, GLsizei *length, GLchar *infoLog) { glGetProgramInfoLog(program, bufSize, length, infoLog); }
void GlContext::GetRenderbufferParameteriv(GLenum target, GLenum pname, GLint *params) { glGetRenderbufferParameteriv(target, pname, params); }
void GlContext::GetShaderiv(GLuint shader, GLenum pname, GLint *params) { glGetShaderiv(shader, pname, params); }
void GlContext::GetShaderInfoLog(GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *infoLog) { glGetShaderInfoLog(shader, bufSize, length, infoLog); }
void GlContext::GetShaderPrecisionFormat(GLenum shadertype, GLenum precisiontype, GLint *range, GLint *precision) { glGetShaderPrecisionFormat(shadertype, precisiontype, range, precision); }
void GlContext::GetShaderSource(GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *source) { glGetShaderSource(shader, bufSize, length, source); }
void GlContext::GetTexParameterfv(GLenum target, GLenum pname, GLfloat *params) { glGetTexParameterfv(target, pname, params); }
void GlContext::GetTexParameteriv(GLenum target, GLenum pname, GLint *params) { glGetTexParameteriv(target, pname, params); }
void GlContext::GetUniformfv(GLuint program, GLint location, GLfloat *params) { glGetUniformfv(program, location, params); }
void GlContext::GetUniformiv(GLuint program, GLint location, GLint *params) { glGetUniformiv(program, location, params); }
// Gives -1 for a name that isn't an active uniform. Unlike GetAttribLocation, it tells the program
// object nothing.
GLint GlContext::GetUniformLocation(GLuint program, const GLchar *name) { return glGetUniformLocation(program, name); }
void GlContext::GetVertexAttribfv(GLuint index, GLenum pname, GLfloat *params) { glGetVertexAttribfv(index, pname, params); }
void GlContext::GetVertexAttribiv(GLuint index, GLenum pname, GLint *params) { glGetVertexAttribiv(index, pname, params); }
void GlContext::GetVertexAttribPointerv(GLuint index, GLenum pname, void **pointer) { glGetVertexAttribPointerv(index, pname, pointer); }
void GlContext::Hint(GLenum target, GLenum mode) { glHint(target, mode); }
GLboolean GlContext::IsBuffer(GLuint buffer) { return glIsBuffer(buffer); }
GLboolean GlContext::IsEnabled(GLenum cap) { return glIsEnabled(cap); }
GLboolean GlContext::IsFramebuffer(GLuint framebuffer) { return glIsFramebuffer(framebuffer); }
GLboolean GlContext::IsProgram(GLuint program) { return glIsProgram(program); }
GLboolean GlContext::IsRenderbuffer(GLuint renderbuffer) { return glIsRenderbuffer(renderbuffer); }
GLboolean GlContext::IsShader(GLuint shader) { return glIsShader(shader); }
GLboolean GlContext::IsTexture(GLuint texture) { return glIsTexture(texture); }
// Linking again can move locations and resets uniform values, so both have to be fetched and set
// after it.
void GlContext::LinkProgram(GLuint program) { glLinkProgram(program); }
// Affects later uploads and ReadPixels. With GL's default alignment of 4, a row of three RGB byte
// pixels takes 9 bytes but is stepped over as 12, so tightly packed rows need an alignment of 1.
void GlContext::PixelStorei(GLenum pname, GLint param) { glPixelStorei(pname, param); }
void GlContext::ReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void *pixels) { glReadPixels(x, y, width, height, format, type, pixels); }
void GlContext::ReleaseShaderCompiler() { glReleaseShaderCompiler(); }
void GlContext::RenderbufferStorage(GLenum target, GLenum internalformat, GLsizei width, GLsizei height) { glRenderbufferStorage(target, internalformat, width, height); }
void GlContext::SampleCoverage(GLfloat value, GLboolean invert) { glSampleCoverage(value, invert); }
void GlContext::ShaderBinary(GLsizei count, const GLuint *shaders, GLenum binaryFormat, const void *binary, GLsizei length) { glShaderBinary(count, shaders, binaryFormat, binary, length); }
// With a null length each string must end in a zero byte. GL copies the text, so the strings may
// be freed afterwards.
void GlContext::ShaderSource(GLuint shader, GLsizei count, const GLchar *const*string, const GLint *length) { glShaderSource(shader, count, string, length); }
void GlContext::StencilFunc(GLenum func, GLint ref, GLuint mask) { glStencilFunc(func, ref, mask); }
void GlContext::StencilFuncSeparate(GLenum face, GLenum func, GLint ref, GLuint mask) { glStencilFuncSeparate(face, func, ref, mask); }
void GlContext::StencilMaskSeparate(GLenum face, GLuint mask) { glStencilMaskSeparate(face, mask); }
void GlContext::StencilOp(GLenum fail, GLenum zfail, GLenum zpass) { glStencilOp(fail, zfail, zpass); }
void GlContext::StencilOpSeparate(GLenum face, GLenum sfail, GLenum dpfail, GLenum dppass) { glStencilOpSeparate(face, sfail, dpfail, dppass); }
// Fills the texture bound on the active unit, so ActiveTexture and BindTexture decide where the
// pixels go. Null pixels allocate the level with undefined content.
void GlContext::TexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void *pixels) { glTexImage2D(target, level, internalformat, width, height, border, format, type, pixels); }
void GlContext::TexParameterf(GLenum target, GLenum pname, GLfloat param) { glTexParameterf(target, pname, param); }
void GlContext::TexParameterfv(GLenum target, GLenum pname, const GLfloat *params) { glTexParameterfv(target, pname, params); }
// Parameters belong to the texture object and not to the unit, so they stay with it across binds.
void GlContext::TexParameteri(GLenum target, GLenum pname, GLint param) { glTexParameteri(target, pname, param); }
void GlContext::TexParameteriv(GLenum target, GLenum pname, const GLint *params) { glTexParameteriv(target, pname, params); }
void GlContext::TexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const void *pixels) { glTexSubImage2D(target, level, xoffset, yoffset, width, height, format, type, pixels); }
// count is the number of array elements here, not of components as in RouteUniform, and the values
// don't pass through UniformConstant.
void GlContext::Uniform1fv(GLint location, GLsizei count, const GLfloat *value) { glUniform1fv(location, count, value); }
void GlContext::Uniform1iv(GLint location, GLsizei count, const GLint *value) { glUniform1iv(location, count, value); }
void GlContext::Uniform2fv(GLint location, GLsizei count, const GLfloat *value) { glUniform2fv(location, count, value); }
void GlContext::Uniform2iv(GLint location, GLsizei count, const GLint *value) { glUniform2iv(location, count, value); }
void GlContext::Uniform3fv(GLint location, GLsizei count, const GLfloat *value) { glUniform3fv(location, count, value); }
void GlContext::Uniform3iv(GLint location, GLsizei count, const GLint *value) { glUniform3iv(location, count, value); }
void GlContext::Uniform4fv(GLint location, GLsizei count, const GLfloat *value) { glUniform4fv(location, count, value); }
void GlContext::Uniform4iv(GLint location, GLsizei count, const GLint *value) { glUniform4iv(location, count, value); }
void GlContext::UniformMatrix2fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value) { glUniformMatrix2fv(location, count, transpose, value); }
void GlContext::UniformMatrix3fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value) { glUniformMatrix3fv(location, count, transpose, value); }
// Takes 16 floats per matrix, column by column when transpose is GL_FALSE, which puts a
// translation in elements 12 to 14.
void GlContext::UniformMatrix4fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat *value) { glUniformMatrix4fv(location, count, transpose, value); }
void GlContext::ValidateProgram(GLuint program) { glValidateProgram(program); }
