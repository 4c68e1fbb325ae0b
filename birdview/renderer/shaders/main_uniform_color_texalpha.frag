#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform vec4 unif_color;
uniform sampler2D texture_image;
varying vec2 v_texcoord;
// The flat colour; the texture gives only its coverage (a halo's shape).
void main()
{
    gl_FragColor = vec4(unif_color.rgb, unif_color.a * texture2D(texture_image, v_texcoord).a);
}
