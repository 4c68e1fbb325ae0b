#version 100
attribute vec2 a_texcoord;
varying vec2 v_texcoord;
void PassTexcoord()
{
    v_texcoord = a_texcoord;
}
