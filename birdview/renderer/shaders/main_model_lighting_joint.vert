#version 100
void main()
{
    gl_Position = TransformPosition();
    PassLighting(JointNormal());
    PassNearBlend(gl_Position);
    PassTexcoord();
}
