#version 100
#ifdef GL_ES
precision mediump float;
#endif
varying vec2 v_texcoord;
varying float v_weight;
// Ground pictures with the vertex's fade. The captured pictures are RGB
// (alpha 1), so their alpha is the vertex's; the history pictures keep
// their own transparency where nothing was seen yet.
void main()
{
    vec4 colour = SampleTexture(v_texcoord);
    gl_FragColor = vec4(colour.rgb, colour.a * v_weight);
}
