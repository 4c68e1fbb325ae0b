#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D texture0;
// Textures the renderer draws itself hold red, green, blue, alpha.
vec4 SampleTexture(vec2 uv)
{
    return texture2D(texture0, uv);
}
