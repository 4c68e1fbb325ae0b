#version 100
varying float v_near;
// Surfaces within one unit of the eye fade out instead of being cut by the
// near plane.
void PassNearBlend(vec4 clip)
{
    v_near = clamp(clip.w, 0.0, 1.0);
}
