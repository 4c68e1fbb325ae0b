#version 100
uniform mat3 normal_matrix;
uniform vec3 light_direction;
uniform vec4 diffuse_color;
uniform vec3 ambient_color;
uniform vec3 specular_color;
uniform float shininess;
varying vec4 v_color;
varying vec3 v_specular;
// The light direction arrives already scaled; its length dims the light.
void PassLighting(vec3 normal)
{
    vec3 n = normalize(normal_matrix * normal);
    float d = max(dot(n, light_direction), 0.0);
    v_color = vec4(ambient_color + diffuse_color.rgb * d, diffuse_color.a);
    vec3 h = normalize(normalize(light_direction + vec3(0.0, 0.0, 1e-6)) + vec3(0.0, 0.0, 1.0));
    float s = d > 0.0 ? pow(max(dot(n, h), 0.0), max(shininess, 1.0)) : 0.0;
    v_specular = specular_color * s;
}
