#version 100
attribute vec3 a_texcoord;
varying vec2 v_texcoord;
varying float v_weight;
uniform mat4 side_matrix;
uniform float blend_factor;
// The mesh's own texture coordinates blended towards the picture seen
// through the side matrix (blend factor 0: the mesh's own).
void PassTexcoord()
{
    vec4 side = side_matrix * vec4(a_position.xyz, 1.0);
    vec2 projected = side.w != 0.0 ? side.xy / side.w : a_texcoord.xy;
    v_texcoord = mix(a_texcoord.xy, projected, blend_factor);
    v_weight = a_texcoord.z;
}
