#version 100
attribute vec4 a_position;
uniform mat4 mvp_matrix;
uniform mat4 joint_matrix[32];
// The vertex's joint is the position's fourth component; a number past the
// array reads its last matrix instead of memory outside it.
vec4 JointPosition()
{
    int j = int(clamp(a_position.w, 0.0, 31.0));
    return joint_matrix[j] * vec4(a_position.xyz, 1.0);
}
vec4 TransformPosition()
{
    return mvp_matrix * JointPosition();
}
