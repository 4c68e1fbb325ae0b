#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform vec4 base_color;
varying vec2 v_texcoord;
varying vec4 v_color;
void main()
{
    gl_FragColor = SampleTexture(v_texcoord) * v_color * base_color;
}
