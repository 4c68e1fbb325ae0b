/*
 * Supplies the GLSL ES sources for the stitched surround view, single camera pictures, grey fills
 * and car pictures, joined from macros by string concatenation. A stitched surface is drawn in
 * parts: part_index 0 to 3 are the front, rear, left and right sectors, each fed by one camera,
 * and 4 to 7 are the corners, where two cameras are mixed. Both kinds take the unprojected vertex
 * position from the vertex shader and compare it with the seam lines in mergeArray. The macros
 * must stay in order, because later ones use the uniforms, varyings and functions declared by
 * earlier ones.
 */
#include "AvmShaders.h"

// Stitching: mergeArray holds four groups of eleven seam values (k1, b1, k2,
// b2, k3, b3, k4, b4, x1, y1, y2; lines y = k x + b) for the corners
// front-left, front-right, rear-left, rear-right, then the half width W and
// half length L. lumaArray[0..3] are per-camera offsets (bPicture 0) or
// corner ramp values (bPicture 1); [4] is added last.

#define AVM_STITCH_VERT                                                    \
    "attribute vec3 a_vPosition;\n"                                        \
    "attribute vec2 a_vTexCoord1;\n"                                       \
    "attribute vec2 a_vTexCoord2;\n"                                       \
    "uniform mat4 u_matView;\n"                                            \
    "uniform mat4 u_matProj;\n"                                            \
    "uniform int bMirrorFlag;\n"                                           \
    "varying vec2 v_vTexCoord1;\n"                                         \
    "varying vec2 v_vTexCoord2;\n"                                         \
    "varying vec2 v_vPosition;\n"                                          \
    "void main() {\n"                                                      \
    "  vec4 p = vec4(a_vPosition, 1.0);\n"                                 \
    "  if (bMirrorFlag == 1) p.x = -p.x;\n"                                \
    "  gl_Position = u_matProj * (u_matView * p);\n"                       \
    "  v_vTexCoord1 = a_vTexCoord1;\n"                                     \
    "  v_vTexCoord2 = a_vTexCoord2;\n"                                     \
    "  v_vPosition = a_vPosition.xy;\n"                                    \
    "}\n"

// bMirrorFlag flips x only in the copy that is projected. v_vPosition keeps the original x and y,
// so the fragment shaders still find each pixel in its own sector or corner and the seam groups
// need no mirrored set. Positions must therefore use the same units and origin as mergeArray.
const char* const shader_360_vert = AVM_STITCH_VERT;

// GLSL ES requires an extension directive to come before other shader code, so this goes first in
// each string that samples samplerExternalOES. The sampler2D variants leave it out and need no
// extension support.
#define AVM_EXT_HEADER "#extension GL_OES_EGL_image_external : require\n"

// The 46 floats are four groups of eleven plus W at index 44 and L at 45, the layout seamLines
// fills. cameraOffset expects front, rear, left and right as 0, 1, 2 and 3, with other numbers
// falling through to the last entry. The corner blend also calls it with a corner number to fetch
// a ramp value, so what an index means depends on bPicture.
#define AVM_STITCH_COMMON                                                  \
    "precision highp float;\n"                                             \
    "uniform float mergeArray[46];\n"                                      \
    "uniform float lumaArray[5];\n"                                        \
    "uniform int bPicture;\n"                                              \
    "uniform int part_index;\n"                                            \
    "varying vec2 v_vTexCoord1;\n"                                         \
    "varying vec2 v_vTexCoord2;\n"                                         \
    "varying vec2 v_vPosition;\n"                                          \
    "float cameraOffset(int camera) {\n"                                   \
    "  if (camera == 0) return lumaArray[0];\n"                            \
    "  if (camera == 1) return lumaArray[1];\n"                            \
    "  if (camera == 2) return lumaArray[2];\n"                            \
    "  return lumaArray[3];\n"                                             \
    "}\n"

// Sector shader: ramps of the two corners that touch the sector.
#define AVM_STITCH_SECTOR_RAMPS                                                               \
    "float rampX(int g, bool front, float wSigned, float v) {\n"                              \
    "  float px = v_vPosition.x; float py = v_vPosition.y;\n"                                 \
    "  float k1 = mergeArray[g]; float b1 = mergeArray[g + 1];\n"                             \
    "  float k2 = mergeArray[g + 2]; float b2 = mergeArray[g + 3];\n"                         \
    "  float y1 = mergeArray[g + 9];\n"                                                       \
    "  bool line1 = front ? (py < y1) : (py > y1);\n"                                         \
    "  float xT = line1 ? (py - b1) / k1 : (py - b2) / k2;\n"                                 \
    "  float k = (xT - px) / (xT + wSigned);\n"                                               \
    "  return k < 1.0 ? (1.0 - k) * v : 0.0;\n"                                               \
    "}\n"                                                                                     \
    "float rampY(int g, bool left, float lSigned, float v) {\n"                               \
    "  float px = v_vPosition.x; float py = v_vPosition.y;\n"                                 \
    "  float k1 = mergeArray[g]; float b1 = mergeArray[g + 1];\n"                             \
    "  float k2 = mergeArray[g + 2]; float b2 = mergeArray[g + 3];\n"                         \
    "  float x1 = mergeArray[g + 8];\n"                                                       \
    "  bool line1 = left ? (px > x1) : (px < x1);\n"                                          \
    "  float yT = line1 ? k1 * px + b1 : k2 * px + b2;\n"                                     \
    "  float k = (yT - py) / (yT + lSigned);\n"                                               \
    "  return k < 1.0 ? -(1.0 - k) * v : 0.0;\n"                                              \
    "}\n"                                                                                     \
    "float sectorLuma() {\n"                                                                  \
    "  float W = mergeArray[44]; float L = mergeArray[45];\n"                                 \
    "  if (part_index == 0) return rampX(11, true, W, lumaArray[1]) + rampX(0, true, -W, lumaArray[0]);\n" \
    "  if (part_index == 1) return rampX(33, false, W, lumaArray[3]) + rampX(22, false, -W, lumaArray[2]);\n" \
    "  if (part_index == 2) return rampY(0, true, L, lumaArray[0]) + rampY(22, true, -L, lumaArray[2]);\n" \
    "  return rampY(11, false, L, lumaArray[1]) + rampY(33, false, -L, lumaArray[3]);\n"     \
    "}\n"

// Corner shader: blends the front or rear camera (f) with the side camera (s)
// across the seam lines of the corner's group. The weights are clamped to
// [0, 1]: between line 3 and the sector edge the front weight passes 1, and
// the other camera's negative weight made the picture overshoot there.
#define AVM_STITCH_CORNER_BLEND                                                                \
    "vec4 blend(vec4 f, vec4 s, int corner, bool ramps) {\n"                                   \
    "  int g = corner * 11;\n"                                                                 \
    "  float px = v_vPosition.x; float py = v_vPosition.y;\n"                                  \
    "  float k1 = mergeArray[g]; float b1 = mergeArray[g + 1];\n"                              \
    "  float k2 = mergeArray[g + 2]; float b2 = mergeArray[g + 3];\n"                          \
    "  float k3 = mergeArray[g + 4]; float b3 = mergeArray[g + 5];\n"                          \
    "  float k4 = mergeArray[g + 6]; float b4 = mergeArray[g + 7];\n"                          \
    "  float x1 = mergeArray[g + 8]; float y1 = mergeArray[g + 9]; float y2 = mergeArray[g + 10];\n" \
    "  float W = mergeArray[44]; float L = mergeArray[45];\n"                                  \
    "  float sx = (corner == 0 || corner == 2) ? 1.0 : -1.0;\n"                                \
    "  float sy = corner < 2 ? 1.0 : -1.0;\n"                                                  \
    "  float v = cameraOffset(corner);\n"                                                      \
    "  vec4 colour;\n"                                                                         \
    "  float k;\n"                                                                             \
    "  bool near = (px - x1) * sx > 0.0 && (y1 - py) * sy > 0.0;\n"                            \
    "  float kl = near ? k1 : k2; float bl = near ? b1 : b2;\n"                                \
    "  if ((py - (kl * px + bl)) * sy > 0.0) {\n"                                              \
    "    float xT = (py - bl) / kl;\n"                                                         \
    "    if (near) {\n"                                                                        \
    "      k = (xT - px) / (xT + sx * W) * 0.5;\n"                                             \
    "    } else {\n"                                                                           \
    "      float xA = (py - y2) * sy > 0.0 ? (py - b3) / k3 : -sx * W;\n"                      \
    "      k = (xT - px) / (xT - xA) * 0.5;\n"                                                 \
    "    }\n"                                                                                  \
    "    k = clamp(k, -0.5, 0.5);\n"                                                           \
    "    colour = f * (k + 0.5) + s * (0.5 - k);\n"                                            \
    "    if (ramps) colour += (1.0 - (xT - px) / (xT - sx * W)) * v - (0.5 - k) * v * 2.0;\n"  \
    "  } else {\n"                                                                             \
    "    float yL = kl * px + bl; float y4 = k4 * px + b4;\n"                                  \
    "    k = clamp((yL - py) / (yL - y4) * 0.5, -0.5, 0.5);\n"                                 \
    "    colour = s * (k + 0.5) + f * (0.5 - k);\n"                                            \
    "    if (ramps) colour += (1.0 - (yL - py) / (yL + sy * L)) * (-v) - (0.5 - k) * (-v) * 2.0;\n" \
    "  }\n"                                                                                    \
    "  return colour;\n"                                                                       \
    "}\n"                                                                                      \
    "int cornerOf(int part) {\n"                                                               \
    "  if (part == 4) return 0;\n"                                                             \
    "  if (part == 5) return 1;\n"                                                             \
    "  if (part == 6) return 2;\n"                                                             \
    "  return 3;\n"                                                                            \
    "}\n"

const char* const shader_360_frag1_v3 =
    AVM_EXT_HEADER AVM_STITCH_COMMON
    "uniform samplerExternalOES texture1_Ext;\n"
    AVM_STITCH_SECTOR_RAMPS
    "void main() {\n"
    "  vec4 t = texture2D(texture1_Ext, v_vTexCoord1);\n"
    "  float luma = bPicture == 1 ? sectorLuma() : cameraOffset(part_index);\n"
    "  gl_FragColor = vec4((t + luma + lumaArray[4]).rgb, 1.0);\n"
    "}\n";

const char* const shader_360_frag2_v3 =
    AVM_EXT_HEADER AVM_STITCH_COMMON
    "uniform samplerExternalOES texture1_Ext;\n"
    "uniform samplerExternalOES texture2_Ext;\n"
    AVM_STITCH_CORNER_BLEND
    "void main() {\n"
    "  int corner = cornerOf(part_index);\n"
    "  vec4 f = texture2D(texture1_Ext, v_vTexCoord1);\n"
    "  vec4 s = texture2D(texture2_Ext, v_vTexCoord2);\n"
    "  if (bPicture == 0) {\n"
    "    f += cameraOffset(corner < 2 ? 0 : 1);\n"
    "    s += cameraOffset((corner == 0 || corner == 2) ? 2 : 3);\n"
    "  }\n"
    "  vec4 colour = blend(f, s, corner, bPicture != 0) + lumaArray[4];\n"
    "  gl_FragColor = vec4(colour.rgb, 1.0);\n"
    "}\n";

// Picture variants read plain 2D textures and always use per-camera offsets.
const char* const shader_360_frag1_luma_pic =
    AVM_STITCH_COMMON
    "uniform sampler2D texture1;\n"
    "void main() {\n"
    "  vec4 t = texture2D(texture1, v_vTexCoord1);\n"
    "  gl_FragColor = vec4((t + cameraOffset(part_index) + lumaArray[4]).rgb, 1.0);\n"
    "}\n";

// Offsets are added before mixing, so each camera's correction is weighted along with its picture
// and fades out across the seam. Passing false for ramps keeps blend from reading the same
// lumaArray entries a second time as corner values. Here bPicture has no effect on the result.
const char* const shader_360_frag2_luma_pic =
    AVM_STITCH_COMMON
    "uniform sampler2D texture1;\n"
    "uniform sampler2D texture2;\n"
    AVM_STITCH_CORNER_BLEND
    "void main() {\n"
    "  int corner = cornerOf(part_index);\n"
    "  vec4 f = texture2D(texture1, v_vTexCoord1) + cameraOffset(corner < 2 ? 0 : 1);\n"
    "  vec4 s = texture2D(texture2, v_vTexCoord2) + cameraOffset((corner == 0 || corner == 2) ? 2 : 3);\n"
    "  vec4 colour = blend(f, s, corner, false) + lumaArray[4];\n"
    "  gl_FragColor = vec4(colour.rgb, 1.0);\n"
    "}\n";

// Takes one combined matrix, unlike the stitching shader with its separate view and projection.
// The position is a vec4, so an array of three floats per vertex still works: OpenGL ES fills the
// missing w with 1.
const char* const shader_single_vert =
    "attribute vec4 a_vPosition;\n"
    "attribute vec2 a_vTexCoord;\n"
    "uniform mat4 u_matProj;\n"
    "varying vec2 v_vTexCoord;\n"
    "void main() {\n"
    "  gl_Position = u_matProj * a_vPosition;\n"
    "  v_vTexCoord = a_vTexCoord;\n"
    "}\n";

// The alpha of 1.0 makes the camera picture cover what lies beneath even while alpha blending is
// on. lumaAll shifts the three colour channels equally; 0.95 plus 0.1 is written as 1.0 to a
// normalised target.
const char* const shader_single_frag =
    AVM_EXT_HEADER
    "precision mediump float;\n"
    "uniform samplerExternalOES texture_External;\n"
    "uniform int bPicture;\n"
    "uniform float lumaAll;\n"
    "varying vec2 v_vTexCoord;\n"
    "void main() {\n"
    "  vec4 t = texture2D(texture_External, v_vTexCoord);\n"
    "  gl_FragColor = vec4(t.rgb + lumaAll, 1.0);\n"
    "}\n";

// Unlike the external version, this one passes on the texture's alpha, so transparent parts of a
// picture stay transparent when blending is on. lumaAll is added to the colour only and cannot
// change the coverage.
const char* const shader_single_frag_pic =
    "precision mediump float;\n"
    "uniform sampler2D texture;\n"
    "uniform int bPicture;\n"
    "uniform float lumaAll;\n"
    "varying vec2 v_vTexCoord;\n"
    "void main() {\n"
    "  vec4 t = texture2D(texture, v_vTexCoord);\n"
    "  gl_FragColor = vec4(t.rgb + lumaAll, t.a);\n"
    "}\n";

// Writes no varying, so it can only be linked with a fragment shader that reads none, such as the
// grey fill below.
const char* const shader_vert_color =
    "attribute vec4 a_vPosition;\n"
    "uniform mat4 u_matProj;\n"
    "void main() {\n"
    "  gl_Position = u_matProj * a_vPosition;\n"
    "}\n";

// A grey fill: luma in all three channels.
const char* const shader_frag_color =
    "precision mediump float;\n"
    "uniform float luma;\n"
    "void main() {\n"
    "  gl_FragColor = vec4(luma, luma, luma, 1.0);\n"
    "}\n";

// The attribute and uniform names differ from those of the other programs, so locations must be
// looked up by these names. The single coordinate serves both the colour and the alpha texture,
// which therefore need the same layout. The fade in the fragment shader subtracts: alpha 0.8 with
// AlphaValue 0.3 becomes 0.5, and pixels already fainter than AlphaValue vanish completely.
const char* const shader_car_vert =
    "attribute vec4 vPosition;\n"
    "attribute vec2 vCoord;\n"
    "uniform mat4 vMatrix;\n"
    "varying vec2 aCoord;\n"
    "void main() {\n"
    "  gl_Position = vMatrix * vPosition;\n"
    "  aCoord = vCoord;\n"
    "}\n";

// Compressed car pictures carry no alpha: PkmFlag 1 takes it from the red
// channel of the second texture; AlphaFlag 1 fades by AlphaValue.
const char* const shader_car_frag =
    "precision mediump float;\n"
    "uniform sampler2D vTexture;\n"
    "uniform sampler2D vTextureAlpha;\n"
    "uniform int PkmFlag;\n"
    "uniform int AlphaFlag;\n"
    "uniform float AlphaValue;\n"
    "varying vec2 aCoord;\n"
    "void main() {\n"
    "  vec4 colour = texture2D(vTexture, aCoord);\n"
    "  if (PkmFlag == 1) colour.a = texture2D(vTextureAlpha, aCoord).r;\n"
    "  if (AlphaFlag == 1) colour.a -= AlphaValue;\n"
    "  gl_FragColor = colour;\n"
    "}\n";
