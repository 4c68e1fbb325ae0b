#pragma once
// The programs a car model is drawn with and the off-screen target of its
// top-view picture, as one script user data (Model_LoadShader).

#include <GLES3/gl3.h>

#include <lua.hpp>

struct CarShaderSet {
    struct Lit {
        GLuint program;
        GLint joint, mvp, normal, light, diffuse, ambient, specular, shininess;
    };
    struct Environment {
        GLuint program;
        GLint joint, mvp, normal, light, diffuse, ambient, reflectFac, eyePos;
        GLint cameraPosition, cameraDirection, cameraUp, cameraRight, cameraRange, cameraOffset;
        GLint modelBound, cameraDisto, cameraFocal, noiseFactor, maxAngle;
    };
    struct Reflection {
        GLuint program;
        GLint joint, mvp, normal, light, diffuse, ambient, reflectFac, eyePos;
    };
    struct Colour {
        GLuint program;
        GLint joint, mvp, colour;
    };
    struct Picture {
        GLuint program;
        GLint mvp, baseColour;
    };

    Lit lit;
    Environment environment;
    Reflection reflection;
    Colour colour;
    Picture picture;
    GLuint framebuffer;
    GLuint depthBuffer;
    GLuint colourTexture;
    int targetWidth;
    int targetHeight;

    // Builds the programs from the shader directory (the environment one
    // only when asked) and the off-screen target, into zeroed memory.
    void Build(const char* directory, int width, int height, bool withEnvironment);
    // Deletes every program and target object that is not 0.
    void Release();

    // Model_LoadShader and the user data's "__gc".
    static int LuaLoadShader(lua_State* state);
    // The shader set at the stack position, or null.
    static CarShaderSet* Get(lua_State* state, int position);
};
