#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform float redFac;
varying vec2 v_texcoord;
varying float v_weight;
// The rear camera's red cast taken out: the red channel pulled towards the
// picture's grey by the red factor.
void main()
{
    vec3 colour = SampleTexture(v_texcoord).rgb;
    float grey = dot(colour, vec3(0.299, 0.587, 0.114));
    colour.r = mix(colour.r, grey, clamp(redFac, 0.0, 1.0));
    gl_FragColor = vec4(colour, v_weight);
}
