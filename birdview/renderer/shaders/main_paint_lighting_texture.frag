#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D texture_paint;
varying vec2 v_texcoord;
varying vec4 v_color;
varying vec3 v_specular;
varying float v_near;
// Material textures come from the image library: blue, green, red (alpha).
void main()
{
    vec4 paint = texture2D(texture_paint, v_texcoord).bgra;
    gl_FragColor = vec4(paint.rgb * v_color.rgb + v_specular, paint.a * v_color.a * v_near);
}
