/*
 * Holds the list of counted GL functions as a macro that applies X to one row per function: return
 * type, name, parameters in parentheses, arguments in parentheses. The parentheses keep the commas
 * of a row inside one macro argument, and the argument names must match the parameter names
 * because the row is pasted into a function that forwards them. One new row is enough to give a
 * function its index, name, counter and definition. The GL types are needed only where the list is
 * expanded, so the GL header has to be included before that point.
 */
#pragma once
// Interposed GL layer of the tests and the benchmark: the GL entry points
// below are defined in the test program itself, so every call the renderer
// makes to them is counted before it reaches Mesa.

#define GL_COUNTED_ENTRY_POINTS(X)                                                              \
    X(void, glEnable, (GLenum cap), (cap))                                                      \
    X(void, glDisable, (GLenum cap), (cap))                                                     \
    X(void, glActiveTexture, (GLenum unit), (unit))                                             \
    X(void, glBindTexture, (GLenum target, GLuint name), (target, name))                        \
    X(void, glBindBuffer, (GLenum target, GLuint name), (target, name))                         \
    X(void, glBindFramebuffer, (GLenum target, GLuint name), (target, name))                    \
    X(void, glBlendFunc, (GLenum s, GLenum d), (s, d))                                          \
    X(void, glBlendFuncSeparate, (GLenum a, GLenum b, GLenum c, GLenum d), (a, b, c, d))        \
    X(void, glClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))           \
    X(void, glColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a), (r, g, b, a))    \
    X(void, glDepthMask, (GLboolean flag), (flag))                                              \
    X(void, glDepthFunc, (GLenum func), (func))                                                 \
    X(void, glCullFace, (GLenum mode), (mode))                                                  \
    X(void, glLineWidth, (GLfloat width), (width))                                              \
    X(void, glPolygonOffset, (GLfloat f, GLfloat u), (f, u))                                    \
    X(void, glViewport, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))                 \
    X(void, glScissor, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))                  \
    X(void, glUseProgram, (GLuint program), (program))                                          \
    X(void, glUniform1f, (GLint l, GLfloat x), (l, x))                                          \
    X(void, glUniform2f, (GLint l, GLfloat x, GLfloat y), (l, x, y))                            \
    X(void, glUniform3f, (GLint l, GLfloat x, GLfloat y, GLfloat z), (l, x, y, z))              \
    X(void, glUniform4f, (GLint l, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (l, x, y, z, w)) \
    X(void, glUniform1i, (GLint l, GLint x), (l, x))                                            \
    X(void, glUniformMatrix4fv, (GLint l, GLsizei n, GLboolean t, const GLfloat* v), (l, n, t, v)) \
    X(void, glEnableVertexAttribArray, (GLuint i), (i))                                         \
    X(void, glDisableVertexAttribArray, (GLuint i), (i))                                        \
    X(void, glVertexAttribPointer, (GLuint i, GLint s, GLenum t, GLboolean n, GLsizei st, const void* p), (i, s, t, n, st, p)) \
    X(void, glVertexAttrib4f, (GLuint i, GLfloat x, GLfloat y, GLfloat z, GLfloat w), (i, x, y, z, w)) \
    X(void, glTexImage2D, (GLenum t, GLint l, GLint f, GLsizei w, GLsizei h, GLint b, GLenum ff, GLenum ty, const void* p), (t, l, f, w, h, b, ff, ty, p)) \
    X(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))      \
    X(void, glDeleteTextures, (GLsizei n, const GLuint* names), (n, names))

namespace glcount {
// Calls of one entry point since the last Reset, by its GL name ("glEnable").
int Calls(const char* name);
// Calls of every counted entry point since the last Reset.
int Total();
// Sets each counter back to zero without touching GL state. Counts add up from program start,
// across tests as well, so call this after the setup calls and right before the calls to be
// measured. With Enable called once in the setup, then Reset, then Enable twice with one of them
// skipped, Calls("glEnable") gives 1 and not 2. A function that is not in the list gives -1 from
// Calls and adds nothing to Total.
void Reset();
}  // namespace glcount
