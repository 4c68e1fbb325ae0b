#version 100
uniform mat4 mvp_matrix;
attribute vec4 a_position;
vec4 TransformPosition()
{
    return mvp_matrix * vec4(a_position.xyz, 1.0);
}
