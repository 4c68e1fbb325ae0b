#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D texture_paint;
uniform samplerCube texture_env;
uniform float reflect_fac;
varying vec2 v_texcoord;
varying vec4 v_color;
varying vec3 v_specular;
varying vec3 v_reflect;
varying float v_near;
void main()
{
    vec4 paint = texture2D(texture_paint, v_texcoord).bgra;
    vec3 colour = paint.rgb * v_color.rgb + v_specular;
    colour = mix(colour, textureCube(texture_env, v_reflect).rgb, clamp(reflect_fac, 0.0, 1.0));
    gl_FragColor = vec4(colour, paint.a * v_color.a * v_near);
}
