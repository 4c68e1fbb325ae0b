#version 100
#extension GL_OES_EGL_image_external : require
#ifdef GL_ES
precision mediump float;
#endif
uniform samplerExternalOES texture0;
// Camera pictures: the external texture of the camera buffer.
vec4 SampleTexture(vec2 uv)
{
    return texture2D(texture0, uv);
}
