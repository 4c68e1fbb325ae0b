#version 100
attribute vec3 a_normal;
vec3 JointNormal()
{
    int j = int(clamp(a_position.w, 0.0, 31.0));
    return (joint_matrix[j] * vec4(a_normal, 0.0)).xyz;
}
