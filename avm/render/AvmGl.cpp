/*
 * Compiles and links shader programs, prepares textures and supplies the millisecond clock.
 * Programs come from source text or from files: both forms share one routine that takes the
 * compile step as a function, and the file form reads the text and then joins the text form. The
 * shader functions return 1 for success and 0 for failure, with details in the log. All but the
 * clock and the file reading need a current GL context.
 */
#include "AvmGl.h"

#include "AvmFiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <string>

namespace {

int checkCompiled(GLuint shader) {
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status) {
        return 1;
    }
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length is 0 when there is no log; the string still gets one byte, so taking its
    // address and printing it remain valid.
    std::string log(length > 0 ? length + 1 : 1, '\0');
    glGetShaderInfoLog(shader, (GLsizei)log.size(), nullptr, &log[0]);
    AVM_LOGE("Compile error: %s\n", log.c_str());
    return 0;
}

// 1 when the file was read whole into text.
int readWhole(const char* path, std::string* text) {
    // Appends to the text, so the caller passes an empty string. After a failure the text may hold
    // a partial file and must not be used.
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        AVM_LOGE("failed to read shader source file\n");
        return 0;
    }
    bool ok = true;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        text->append(chunk, n);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it has to be asked before the file is closed.
    ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        AVM_LOGE("failed to read shader source file\n");
    }
    return ok ? 1 : 0;
}

// Stores the program name before the link result is known, so callers must go by the return value
// and not by a non-zero name.
int linkProgram(GLuint vertex, GLuint fragment, GLuint* program, const char* linkFailed) {
    *program = glCreateProgram();
    glAttachShader(*program, vertex);
    glAttachShader(*program, fragment);
    glLinkProgram(*program);
    GLint linked = 0;
    glGetProgramiv(*program, GL_LINK_STATUS, &linked);
    if (linked) {
        // Attached shaders are only marked for deletion here; GL keeps them until the program
        // itself goes.
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        return 1;
    }
    GLint length = 0;
    glGetProgramiv(*program, GL_INFO_LOG_LENGTH, &length);
    std::string log(length > 0 ? length + 1 : 1, '\0');
    glGetProgramInfoLog(*program, (GLsizei)log.size(), nullptr, &log[0]);
    fprintf(stderr, "%s\n", log.c_str());
    AVM_LOGE("%s", linkFailed);
    return 0;
}

}  // namespace

int CompileShader(const char* path, GLuint shader) {
    std::string source;
    // Compiling what a failed read left behind gave a program of half a file.
    if (path == nullptr || !readWhole(path, &source)) {
        return 0;
    }
    return CompileShader2(source.c_str(), shader);
}

int CompileShader2(const char* source, GLuint shader) {
    if (source == nullptr) {
        return 0;
    }
    // A null length array makes GL read the source up to its terminating zero.
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    return checkCompiled(shader);
}

namespace {

// Compiles the vertex then the fragment shader with compile (from text or
// from a file) and links them; the failure texts differ between the two forms.
int loadProgram(int (*compile)(const char*, GLuint), const char* vertex, const char* fragment, GLuint* program,
                const char* vertexFailed, const char* fragmentFailed) {
    // Both shader objects exist before either compile, so the failure path can delete both. The
    // fragment shader is not compiled once the vertex shader has failed, and *program is then left
    // unwritten.
    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    const char* failed = nullptr;
    if (!compile(vertex, vs)) {
        failed = vertexFailed;
    } else if (!compile(fragment, fs)) {
        failed = fragmentFailed;
    }
    if (failed != nullptr) {
        AVM_LOGE("%s", failed);
        glDeleteShader(vs);
        glDeleteShader(fs);
        return 0;
    }
    return linkProgram(vs, fs, program, "shader program link failed\n");
}

}  // namespace

int LoadShaders2(const char* vertexSource, const char* fragmentSource, GLuint* program) {
    return loadProgram(CompileShader2, vertexSource, fragmentSource, program, "vshader compile failed",
                       "fshader compile failed!");
}

int LoadShaders(const char* vertexPath, const char* fragmentPath, GLuint* program) {
    return loadProgram(CompileShader, vertexPath, fragmentPath, program, "vshader compile failed\n",
                       "fshader compile failed\n");
}

// Returns 1 in every case, also for a null array or a count below 1, where nothing is created. The
// last texture stays bound on the active unit.
int CreateTexture(GLuint* ids, int n) {
    if (ids == nullptr || n <= 0) {
        return 1;
    }
    glGenTextures(n, ids);
    for (int i = 0; i < n; i++) {
        if (ids[i] == 0) {
            continue;
        }
        glBindTexture(GL_TEXTURE_2D, ids[i]);
        // The default minifying filter expects mipmaps, and without them a texture samples as
        // black; linear filtering avoids that.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    return 1;
}

uint32_t GetTickCount() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    // Widened to 64 bits before multiplying, then cut to 32, so the value wraps about every 49.7
    // days. Only differences between two readings carry meaning.
    return (uint32_t)((uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000);
}
