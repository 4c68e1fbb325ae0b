#version 100
attribute vec3 a_texcoord;
varying vec2 v_texcoord;
varying float v_weight;
// The camera's texture coordinates and the vertex's blend weight.
void PassTexcoord()
{
    v_texcoord = a_texcoord.xy;
    v_weight = a_texcoord.z;
}
