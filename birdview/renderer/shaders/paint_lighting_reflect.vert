#version 100
uniform mat3 normal_matrix;
uniform vec3 light_direction;
uniform vec4 diffuse_color;
uniform vec3 ambient_color;
uniform vec3 eye_pos;
varying vec4 v_color;
varying vec3 v_specular;
varying vec3 v_reflect;
// Lit like the paint, plus the eye ray reflected off the surface in model
// coordinates for the environment.
void PassLighting(vec3 normal)
{
    vec3 n = normalize(normal_matrix * normal);
    float d = max(dot(n, light_direction), 0.0);
    v_color = vec4(ambient_color + diffuse_color.rgb * d, diffuse_color.a);
    v_specular = vec3(0.0);
    vec3 ray = JointPosition().xyz - eye_pos;
    v_reflect = reflect(normalize(ray + vec3(0.0, 0.0, 1e-6)), normalize(normal + vec3(0.0, 1e-6, 0.0)));
}
