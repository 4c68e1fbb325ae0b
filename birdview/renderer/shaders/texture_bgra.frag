#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D texture0;
// Pictures from the image library sit in memory as blue, green, red (alpha).
vec4 SampleTexture(vec2 uv)
{
    return texture2D(texture0, uv).bgra;
}
