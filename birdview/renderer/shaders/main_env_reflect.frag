#version 100
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D texture_paint;
uniform samplerCube texture_cube;
uniform float reflect_fac;
uniform float noise_factor;
uniform vec3 camera_position[4];
uniform vec3 camera_direction[4];
uniform vec3 camera_up[4];
uniform vec3 camera_right[4];
uniform vec4 camera_range[4];
uniform vec4 camera_offset[4];
uniform vec4 camera_disto[4];
uniform vec4 camera_focal;
uniform vec4 max_angle;
uniform vec3 model_bound;
varying vec2 v_texcoord;
varying vec4 v_color;
varying vec3 v_specular;
varying vec3 v_reflect;
varying vec3 v_position;
varying float v_near;
// The reflected ray looked up in the camera that faces it best, through an
// equidistant fisheye with the camera's polynomial; the paint's grain
// shifts the ray a little.
void main()
{
    vec3 r = normalize(v_reflect + noise_factor * fract(v_position * 43.758) / max(length(model_bound), 1e-6));
    float best = -2.0;
    vec2 uv = vec2(0.0);
    for (int j = 0; j < 4; ++j) {
        float facing = dot(r, camera_direction[j]);
        float theta = acos(clamp(facing, -1.0, 1.0));
        if (facing > best && theta < max_angle[j]) {
            best = facing;
            vec2 side = vec2(dot(r, camera_right[j]), dot(r, camera_up[j]));
            vec4 k = camera_disto[j];
            float t2 = theta * theta;
            float radius = camera_focal[j] * theta * (1.0 + k.x * t2 + k.y * t2 * t2);
            vec2 pixel = side / max(length(side), 1e-6) * radius;
            uv = clamp(camera_offset[j].xy + pixel * camera_offset[j].zw, camera_range[j].xy, camera_range[j].zw);
        }
    }
    vec4 paint = texture2D(texture_paint, v_texcoord).bgra;
    vec3 colour = paint.rgb * v_color.rgb + v_specular;
    vec3 seen = best > -2.0 ? SampleTexture(uv).rgb : textureCube(texture_cube, r).rgb;
    colour = mix(colour, seen, clamp(reflect_fac, 0.0, 1.0));
    gl_FragColor = vec4(colour, paint.a * v_color.a * v_near);
}
