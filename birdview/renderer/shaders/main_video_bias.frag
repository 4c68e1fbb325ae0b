#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform vec3 rgb_bias;
uniform vec3 avg_lum;
uniform float brightness;
uniform float contrast;
uniform float saturation;
varying vec2 v_texcoord;
varying float v_weight;
// The camera's colour offset, then contrast about its mean luminance,
// brightness and saturation; the weight blends neighbouring cameras.
void main()
{
    vec3 colour = SampleTexture(v_texcoord).rgb + rgb_bias;
    colour = (colour - avg_lum) * contrast + avg_lum;
    colour *= brightness;
    float grey = dot(colour, vec3(0.299, 0.587, 0.114));
    colour = mix(vec3(grey), colour, saturation);
    gl_FragColor = vec4(clamp(colour, 0.0, 1.0), v_weight);
}
