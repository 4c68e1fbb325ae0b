#version 100
attribute vec2 a_texcoord;
varying vec2 v_texcoord;
varying vec3 v_position;
void PassTexcoord()
{
    v_texcoord = a_texcoord;
    v_position = JointPosition().xyz;
}
