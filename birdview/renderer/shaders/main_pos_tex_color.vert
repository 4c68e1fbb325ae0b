#version 100
void main()
{
    gl_Position = TransformPosition();
    PassTexcoord();
    PassColor();
}
