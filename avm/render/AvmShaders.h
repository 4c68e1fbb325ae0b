/*
 * Shares the GLSL program texts as external string pointers, each constant in both pointer and
 * characters, so including units link to one definition and cannot redirect it.
 */
#pragma once
// GLSL ES sources of the library's programs.

extern const char* const shader_360_vert;
extern const char* const shader_360_frag1_v3;
extern const char* const shader_360_frag2_v3;
extern const char* const shader_360_frag1_luma_pic;
extern const char* const shader_360_frag2_luma_pic;
extern const char* const shader_single_vert;
extern const char* const shader_single_frag;
extern const char* const shader_single_frag_pic;
extern const char* const shader_vert_color;
extern const char* const shader_frag_color;
extern const char* const shader_car_vert;
extern const char* const shader_car_frag;
