#pragma once
// Shader compilation, program linking, texture creation and the millisecond
// clock of the AVM library.

#include <GLES2/gl2.h>
#include <stdint.h>

// 1 compiled, 0 not. A file that cannot be read whole is not compiled.
int CompileShader(const char* path, GLuint shader);
int CompileShader2(const char* source, GLuint shader);

// Compiles both shaders and links them into *program; *program is left alone
// when a shader does not compile. 1 linked, 0 failed (logged).
int LoadShaders2(const char* vertexSource, const char* fragmentSource, GLuint* program);
int LoadShaders(const char* vertexPath, const char* fragmentPath, GLuint* program);

// n texture names into ids, each a linear, clamped 2-D texture. Returns 1.
int CreateTexture(GLuint* ids, int n);

// Wall-clock milliseconds, wrapping at 32 bits; 0 when the clock cannot be read.
uint32_t GetTickCount();
