// Drawing a car model: the lit car with turning wheels, the wheels alone,
// extra groups in a flat colour with glow sprites, the cached top-view
// picture, and the calibration the environment program reflects.
#include <cmath>

#include "BaseCarModel.h"
#include "ConfigInstance.h"
#include "GlContext.h"
#include "MathWork.h"
#include "VideoTexture.h"

namespace {

// Factor from radians to degrees. SkinWheels applies it to WheelRotate but not to WheelAngle, so a
// WheelRotate of 1 becomes a turn of about 57.3 while WheelAngle is handed on unscaled.
constexpr double kDegrees = 57.295776;
// The joint_matrix array of the model shaders.
constexpr int kShaderJoints = 32;

// What a draw call takes from its Lua arguments. The two matrix pointers are borrowed and nothing
// here frees them, so an instance should not outlive the call that filled it.
struct DrawInputs {
    const Matrix4x4* projection = nullptr;
    const Matrix4x4* view = nullptr;
    Vector3f offset;
    float wheelAngle = 0;
    float wheelRotate = 0;
    bool prerender = false;
};

// Falls back to def when there is no table or the field is not a real number. A numeric string
// such as "1.5" also gives def, because the type is tested before converting. The Lua stack is
// left as it was found.
float FieldFloat(lua_State* L, int table, const char* key, float def)
{
    if (!lua_istable(L, table)) return def;
    lua_getfield(L, table, key);
    const float v = lua_type(L, -1) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, -1)) : def;
    lua_pop(L, 1);
    return v;
}

// A missing table yields the default vector instead of an error, so a caller may omit the state
// argument. The pushed field is handed to GetVector by absolute index and popped afterwards.
Vector3f TableVector(lua_State* L, int table, const char* key)
{
    Vector3f v;
    if (!lua_istable(L, table)) return v;
    lua_getfield(L, table, key);
    MathWork::GetVector(L, lua_gettop(L), v, false);
    lua_pop(L, 1);
    return v;
}

// Projection, view, state and wheel tables from their stack positions;
// false when either matrix is not a matrix.
bool ReadInputs(lua_State* L, int projection, int view, int state, int wheel, DrawInputs& in)
{
    in.projection = MathWork::GetMatrix(L, projection);
    in.view = MathWork::GetMatrix(L, view);
    if (!in.projection || !in.view) return false;
    in.offset = TableVector(L, state, "CarOffset");
    // A wheel position of 0 means the caller has no wheel table, as in RenderExtraGroup. The
    // angles then stay 0 and prerender stays false.
    if (wheel > 0 && lua_istable(L, wheel)) {
        in.wheelAngle = FieldFloat(L, wheel, "WheelAngle", 0);
        in.wheelRotate = FieldFloat(L, wheel, "WheelRotate", 0);
        lua_getfield(L, wheel, "Prerender");
        in.prerender = lua_toboolean(L, -1);
        lua_pop(L, 1);
    }
    return true;
}

void Uniform3(GLint location, const Vector3f& v) { GlContext::Uniform3f(location, v.x, v.y, v.z); }

}  // namespace

// Any index outside the skinning list, including -1 for no joint, gives the identity, so callers
// can pass a group's joint unchecked. The reference points into m_data or to a static, so it must
// not be kept across a reload of the model.
const Matrix4x4& BaseCarModel::JointSkin(int joint) const
{
    static const Matrix4x4 kIdentity;
    return joint >= 0 && joint < static_cast<int>(m_data.skinning.size()) ? m_data.skinning[joint] : kIdentity;
}

// Places the model's box with the pose of joint 0, or leaves it alone when there are no joints.
// Just the two opposite corners are transformed, and callers subtract them to get sizes, which
// relies on the pose keeping their order.
void BaseCarModel::PosedBounds(Vector3f& maxCorner, Vector3f& minCorner) const
{
    static const Matrix4x4 kIdentity;
    const Matrix4x4& pose = m_data.joints.empty() ? kIdentity : m_data.joints[0].poseGlobal;
    maxCorner = pose.TransformPoint(m_data.maxCorner);
    minCorner = pose.TransformPoint(m_data.minCorner);
}

// Writes the turned wheels into m_data.skinning, which UniformJoints uploads later, so it has to
// run before the draw passes. Each result is built afresh from the stored poses, so calling it
// again with the same angles does not turn the wheels further.
void BaseCarModel::SkinWheels(float wheelAngle, float wheelRotate)
{
    Matrix4x4 roll;
    roll.Rotate(-wheelRotate * kDegrees, Vector3f(0, 0, 1));
    Matrix4x4 steer;
    steer.Rotate(-wheelAngle, Vector3f(0, 1, 0));
    // The roll sits on the right and therefore acts first: the wheel spins about its own axle, and
    // the spinning wheel is then steered about the vertical. Swapping the factors would make a
    // steered wheel wobble.
    steer = steer * roll;
    auto skin = [&](int joint, const Matrix4x4& turn) {
        if (joint < 0 || joint >= static_cast<int>(m_data.joints.size())) return;
        const ms3d_joint& j = m_data.joints[joint];
        // A wheel needs a parent to turn about; a root wheel joint keeps its skin.
        if (j.parent < 0) return;
        // Read from the right: inverseBind brings a vertex into the wheel's own space, the turn
        // acts there, and the local and parent poses put it back on the car. The skinning list
        // must be as long as the joint list, since the index is checked against the joints.
        m_data.skinning[joint] = m_data.joints[j.parent].poseGlobal * (j.poseLocal * turn) * j.inverseBind;
    };
    skin(m_data.rearAxisJoint, roll);
    // The front wheels turn as a pair; if one of the two joints is absent, both keep their
    // previous skin.
    if (m_data.frontRightJoint >= 0 && m_data.frontLeftJoint >= 0) {
        skin(m_data.frontRightJoint, steer);
        skin(m_data.frontLeftJoint, steer);
    }
}

// Computes the inverse transpose of view times joint 0, then multiplies by the inverse of joint 0.
// When both are pure rotations the joint cancels out and the rotation of the view remains. Joint 0
// stands for the whole model, so wheel turns do not enter here.
void BaseCarModel::NormalMatrix(const Matrix4x4& view, float out[9]) const
{
    const Matrix4x4& s0 = JointSkin(0);
    Matrix4x4 n = (view * s0).GetInvert();
    n.Transpost();
    n = n * s0.GetInvert();
    // Stored column by column because the upload passes GL_FALSE for transpose: row 1 of column 2
    // lands at index 3 * 2 + 1 = 7.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) out[3 * c + r] = n.At(r, c);
}

// Uploads the skin to the program in use, so UseProgram must come first. The count is capped at
// the shader's array size: a model with 40 joints sends the first 32.
void BaseCarModel::UniformJoints(GLint location)
{
    static const Matrix4x4 kIdentity;
    const int count = std::min<int>(static_cast<int>(m_data.skinning.size()), kShaderJoints);
    // Without joints every vertex reads joint 0: identity.
    GlContext::UniformMatrix4fv(location, count > 0 ? count : 1, GL_FALSE,
                                count > 0 ? m_data.skinning[0].GetData() : kIdentity.GetData());
}

// Indices 0, 1 and 2 follow the order of the attribute names in CarShaderSet.cpp: position,
// texture coordinate, normal. A null pointer means offset 0 in the buffer bound at that moment, so
// each buffer is bound before its VertexAttribPointer call.
void BaseCarModel::BindAttributes(bool withNormals)
{
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_positionBuffer);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    if (withNormals) {
        GlContext::BindBuffer(GL_ARRAY_BUFFER, m_normalBuffer);
        GlContext::EnableVertexAttribArray(2);
        GlContext::VertexAttribPointer(2, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_texcoordBuffer);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
}

// Sets blending, texture, program and colours for one group. False means the group must be
// skipped. Callers select texture unit 4 beforehand and restore depth writes and blending after
// their loop, since a translucent material leaves both changed.
bool BaseCarModel::BindMaterial(int material, bool useReflectionProgram)
{
    if (material < 0 || material >= static_cast<int>(m_data.materials.size())) {
        GlContext::DepthMask(GL_TRUE);
        GlContext::Disable(GL_BLEND);
        return false;
    }
    const CarMaterial& m = m_data.materials[material];
    // A material counts as opaque when its transparency value is at least 1 and mode bit 0x40 is
    // clear; RenderDepth repeats the same test and has to stay in step with it.
    const bool opaque = m.transparency >= 1 && (m.mode & 0x40) == 0;
    if (m_alpha >= 1 && opaque) {
        GlContext::DepthMask(GL_TRUE);
        GlContext::Disable(GL_BLEND);
    } else {
        // An opaque material on a faded car blends but still writes depth. A translucent one
        // leaves depth untouched, so that surfaces drawn later behind it are not rejected.
        GlContext::Enable(GL_BLEND);
        GlContext::DepthMask(opaque ? GL_TRUE : GL_FALSE);
    }
    // The texture goes to the active unit, 4, where the paint samplers read. Without the white
    // fallback an untextured material would sample whatever the previous group left bound.
    if (m.textureId != 0)
        GlContext::BindTexture(GL_TEXTURE_2D, m.textureId);
    else
        GlContext::BindWhiteTexture(GL_TEXTURE_2D);
    const float* ld = m_lightDiffuse;
    const float* la = m_lightAmbient;
    // Light scales the colour channels but not alpha, which is the material's alpha times the fade
    // of the car: 0.8 with m_alpha 0.5 gives 0.4. Specular is scaled by the diffuse light.
    const float diffuse[4] = {m.diffuse[0] * ld[0], m.diffuse[1] * ld[1], m.diffuse[2] * ld[2], m.diffuse[3] * m_alpha};
    const float ambient[3] = {m.ambient[0] * la[0], m.ambient[1] * la[1], m.ambient[2] * la[2]};
    const float specular[3] = {m.specular[0] * ld[0], m.specular[1] * ld[1], m.specular[2] * ld[2]};
    const CarShaderSet& s = *m_shaderSet;
    if (m.reflective) {
        // The environment program is preferred for reflective paint. The plain reflection program
        // steps in when the former was not built, or when the caller asks for it, as the top-view
        // pass does.
        if (s.environment.program == 0 || useReflectionProgram) {
            if (s.reflection.program == 0) return false;
            GlContext::UseProgram(s.reflection.program);
            GlContext::Uniform4f(s.reflection.diffuse, diffuse[0], diffuse[1], diffuse[2], diffuse[3]);
            GlContext::Uniform3f(s.reflection.ambient, ambient[0], ambient[1], ambient[2]);
        } else {
            GlContext::UseProgram(s.environment.program);
            GlContext::Uniform4f(s.environment.diffuse, diffuse[0], diffuse[1], diffuse[2], diffuse[3]);
            GlContext::Uniform3f(s.environment.ambient, ambient[0], ambient[1], ambient[2]);
            GlContext::Uniform1f(s.environment.noiseFactor, m.noiseFactor);
            VideoTextureManager::GetInstance()->BindTexture(0);
            // The video texture was bound for unit 0. Unit 4 is selected again because the next
            // material binds its paint texture to the active unit.
            GlContext::ActiveTexture(GL_TEXTURE4);
        }
    } else {
        if (s.lit.program == 0) return false;
        GlContext::UseProgram(s.lit.program);
        GlContext::Uniform4f(s.lit.diffuse, diffuse[0], diffuse[1], diffuse[2], diffuse[3]);
        GlContext::Uniform3f(s.lit.ambient, ambient[0], ambient[1], ambient[2]);
        GlContext::Uniform3f(s.lit.specular, specular[0], specular[1], specular[2]);
        GlContext::Uniform1f(s.lit.shininess, m.shininess);
    }
    return true;
}

// Works in two steps: matrices, skin and eye go once to each available program, then the groups
// switch between those programs. This works because a program keeps its uniforms while another is
// in use.
void BaseCarModel::RenderLighting(const Matrix4x4& mvp, const float normal[9], const Vector3f& eye, bool prerendering)
{
    const CarShaderSet& s = *m_shaderSet;
    struct Target {
        GLuint program;
        GLint mvp, normal, joint, eye;
    } targets[] = {{s.lit.program, s.lit.mvp, s.lit.normal, s.lit.joint, -1},
                   {s.reflection.program, s.reflection.mvp, s.reflection.normal, s.reflection.joint, s.reflection.eyePos},
                   {prerendering ? 0u : s.environment.program, s.environment.mvp, s.environment.normal,
                    s.environment.joint, s.environment.eyePos}};
    for (const Target& t : targets) {
        if (t.program == 0) continue;
        GlContext::UseProgram(t.program);
        GlContext::UniformMatrix4fv(t.mvp, 1, GL_FALSE, mvp.GetData());
        GlContext::UniformMatrix3fv(t.normal, 1, GL_FALSE, normal);
        UniformJoints(t.joint);
        if (t.eye >= 0) Uniform3(t.eye, eye);
    }
    if (m_reflectCube != 0) {
        // The cube map sits on unit 5, where both reflecting programs sample it. Unit 4 has to be
        // active again before the material loop.
        GlContext::ActiveTexture(GL_TEXTURE5);
        GlContext::BindTexture(GL_TEXTURE_CUBE_MAP, m_reflectCube);
        GlContext::ActiveTexture(GL_TEXTURE4);
    }
    for (const CarGroup& g : m_data.groups) {
        if (g.triangleCount <= 0) continue;
        // A group whose material or program is missing is not drawn with
        // whichever program happens to be in use.
        if (!BindMaterial(g.material, prerendering)) continue;
        // Done after BindMaterial, because a change of program can switch registered attributes
        // off.
        BindAttributes(true);
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, g.indexBuffer);
        GlContext::DrawElements(GL_TRIANGLES, 3 * g.triangleCount, GL_UNSIGNED_INT, nullptr);
    }
    // Leaving depth writes off after a translucent last group would also keep a later depth clear
    // from taking effect.
    GlContext::DepthMask(GL_TRUE);
    GlContext::Disable(GL_BLEND);
}

// Lays down the depth of the opaque groups before a faded car is blended, so its inner parts do
// not show through its outer skin. The caller masks colour writes and checks that the colour
// program exists. The lit pass redraws the same surfaces, so the depth function in force has to
// accept equal depth.
void BaseCarModel::RenderDepth(const Matrix4x4& mvp)
{
    const CarShaderSet& s = *m_shaderSet;
    GlContext::DepthMask(GL_TRUE);
    GlContext::Disable(GL_BLEND);
    GlContext::UseProgram(s.colour.program);
    GlContext::UniformMatrix4fv(s.colour.mvp, 1, GL_FALSE, mvp.GetData());
    UniformJoints(s.colour.joint);
    GlContext::BindBuffer(GL_ARRAY_BUFFER, m_positionBuffer);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    GlContext::DisableVertexAttribArray(1);
    for (const CarGroup& g : m_data.groups) {
        if (g.triangleCount <= 0 || g.material < 0 || g.material >= static_cast<int>(m_data.materials.size()))
            continue;
        const CarMaterial& m = m_data.materials[g.material];
        // Translucent groups are left out; their depth would hide the opaque parts behind them
        // from the lit pass.
        if (m.transparency < 1 || (m.mode & 0x40) != 0) continue;
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, g.indexBuffer);
        GlContext::DrawElements(GL_TRIANGLES, 3 * g.triangleCount, GL_UNSIGNED_INT, nullptr);
    }
}

// Takes projection, view, state and wheel tables at stack positions 2 to 5. Without Prerender the
// car is drawn straight into the current target. With it, the first call draws the car into a
// texture and then shows that on the ground; later calls go directly to the picture while
// m_prerendered holds.
void BaseCarModel::Render(lua_State* L)
{
    if (m_data.groups.empty() || m_alpha == 0 || !m_shaderSet) return;
    DrawInputs in;
    if (!ReadInputs(L, 2, 3, 4, 5, in)) return;
    const CarShaderSet& s = *m_shaderSet;
    const Vector3f offset = in.offset * ConfigInstance::GetInstance()->GetLengthScalar();
    Matrix4x4 modelView = *in.view;
    modelView.Translate(offset);
    Matrix4x4 mvp = *in.projection * modelView;
    // The inverse view carries the camera's origin to its place in the world.
    const Vector3f eye = in.view->GetInvert().TransformPoint(Vector3f());

    if (!(in.prerender && m_prerendered)) {
        GLint framebuffer = 0, viewport[4] = {}, scissor[4] = {};
        const bool topPass = in.prerender;
        if (topPass) {
            // Framebuffer, viewport and scissor belong to the caller, so they are saved here and
            // put back once the texture is finished.
            GlContext::GetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
            GlContext::GetIntegerv(GL_VIEWPORT, viewport);
            GlContext::GetIntegerv(GL_SCISSOR_BOX, scissor);
            GlContext::BindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
            GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.colourTexture, 0);
            GlContext::Viewport(0, 0, s.targetWidth, s.targetHeight);
            // A clear is clipped by the scissor box and obeys the depth mask, so both are set
            // before Clear.
            GlContext::Scissor(0, 0, s.targetWidth, s.targetHeight);
            GlContext::Enable(GL_DEPTH_TEST);
            GlContext::DepthMask(GL_TRUE);
            GlContext::Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            Vector3f hi, lo;
            PosedBounds(hi, lo);
            // Margins around the car: a length of 5 and width of 2 give dx = 2 and dz = 3, so the
            // picture covers 9 by 8. The ground quad below uses the same factors and must change
            // together with these.
            const float dx = 0.4f * (hi.x - lo.x), dz = 1.5f * (hi.z - lo.z);
            // The ground lies at distance eye.y, so k = 0.5 shrinks its extents to the near plane.
            // With the eye at height 10, near is 5, and a ground edge at z = 4 becomes 2. The eye
            // has to be above the ground, and parts higher than half its height are cut off.
            const float nearZ = 0.5f * eye.y, k = nearZ / eye.y, farZ = eye.y + (hi.y - lo.y);
            mvp.LoadIdentity();
            mvp.Frustum((lo.z - dz) * k, (hi.z + dz) * k, (lo.x - dx) * k, (hi.x + dx) * k, nearZ, farZ);
            // Looks straight down with +x as the up direction, so z runs across the picture and x
            // runs up it. The texture coordinates of the quad depend on this.
            mvp.LookAt(Vector3f(0, eye.y, 0), Vector3f(0, 0, 0), Vector3f(1, 0, 0));
            mvp.Translate(offset);
            // The picture is kept for later frames, so it is taken with the wheels straight.
            in.wheelAngle = in.wheelRotate = 0;
        }
        GlContext::Enable(GL_DEPTH_TEST);
        GlContext::ActiveTexture(GL_TEXTURE4);
        // Colour mixes by source alpha while alpha adds up, so overlapping layers grow more opaque
        // in the target: 0.5 and 0.4 give 0.9.
        GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
        SkinWheels(in.wheelAngle, in.wheelRotate);
        float normal[9];
        NormalMatrix(*in.view, normal);
        if (m_alpha < 1 && s.colour.program != 0) {
            GlContext::ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            RenderDepth(mvp);
            GlContext::ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        RenderLighting(mvp, normal, eye, topPass);
        if (!topPass) return;
        // Detached so that the texture is no longer a render target when the picture program
        // samples it.
        GlContext::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        GlContext::BindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
        m_prerendered = true;
        GlContext::Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        GlContext::Scissor(scissor[0], scissor[1], scissor[2], scissor[3]);
        GlContext::BindTexture(GL_TEXTURE_2D, s.colourTexture);
    }

    // The top-view picture on the ground.
    if (s.picture.program == 0) return;
    // The car offset is left out because it is already part of the picture.
    const Matrix4x4 mvp2 = *in.projection * *in.view;
    GlContext::Enable(GL_DEPTH_TEST);
    GlContext::Enable(GL_BLEND);
    GlContext::UseProgram(s.picture.program);
    GlContext::UniformMatrix4fv(s.picture.mvp, 1, GL_FALSE, mvp2.GetData());
    GlContext::Uniform4f(s.picture.baseColour, 1, 1, 1, 1);
    GlContext::ActiveTexture(GL_TEXTURE0);
    GlContext::BindTexture(GL_TEXTURE_2D, s.colourTexture);
    Vector3f hi, lo;
    PosedBounds(hi, lo);
    const float dx = 0.4f * (hi.x - lo.x), dz = 1.5f * (hi.z - lo.z);
    // The quad lies at height 0 and covers the ground extents the frustum was built for, so the
    // texture's edges meet its corners.
    const GLfloat quad[] = {lo.x - dx, 0, lo.z - dz, 0, lo.x - dx, 0, hi.z + dz, 0,
                            hi.x + dx, 0, lo.z - dz, 0, hi.x + dx, 0, hi.z + dz, 0};
    static const GLfloat kTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    // Both arrays live in client memory. With a buffer still bound, their addresses would be taken
    // as offsets into it.
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    GlContext::EnableVertexAttribArray(0);
    GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, quad);
    GlContext::EnableVertexAttribArray(1);
    GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
    GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Draws just the wheel triangles, directly into the current target, from the same stack positions
// as Render.
void BaseCarModel::RenderWheel(lua_State* L)
{
    if (m_data.groups.empty() || m_alpha == 0 || !m_shaderSet || m_shaderSet->lit.program == 0) return;
    DrawInputs in;
    if (!ReadInputs(L, 2, 3, 4, 5, in)) return;
    const CarShaderSet& s = *m_shaderSet;
    Matrix4x4 modelView = *in.view;
    modelView.Translate(in.offset * ConfigInstance::GetInstance()->GetLengthScalar());
    const Matrix4x4 mvp = *in.projection * modelView;
    GlContext::Enable(GL_DEPTH_TEST);
    GlContext::ActiveTexture(GL_TEXTURE4);
    GlContext::BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE);
    SkinWheels(in.wheelAngle, in.wheelRotate);
    float normal[9];
    NormalMatrix(*in.view, normal);
    GlContext::UseProgram(s.lit.program);
    GlContext::UniformMatrix4fv(s.lit.mvp, 1, GL_FALSE, mvp.GetData());
    GlContext::UniformMatrix3fv(s.lit.normal, 1, GL_FALSE, normal);
    UniformJoints(s.lit.joint);
    // Culling is off so that both faces of the wheel triangles appear, and it is switched back on
    // after the loop.
    GlContext::Disable(GL_CULL_FACE);
    for (const CarGroup& g : m_data.groups) {
        if (g.wheelTriangleCount <= 0) continue;
        if (!BindMaterial(g.material, false)) continue;
        BindAttributes(true);
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, g.indexBuffer);
        // Reading starts at index 0, so the wheel triangles must come first in a group's index
        // buffer. A count of 20 draws the first 60 indices.
        GlContext::DrawElements(GL_TRIANGLES, 3 * g.wheelTriangleCount, GL_UNSIGNED_INT, nullptr);
    }
    GlContext::Enable(GL_CULL_FACE);
    GlContext::DepthMask(GL_TRUE);
    GlContext::Disable(GL_BLEND);
}

// Stack positions: 2 the list of groups, 3 projection, 4 view, 5 state, 6 colour, 7 the blend
// flag, 8 the halo texture. The groups are drawn flat first, then the sprites if a halo texture
// was given.
void BaseCarModel::RenderExtraGroup(lua_State* L)
{
    if (!m_shaderSet || m_shaderSet->colour.program == 0 || !lua_istable(L, 2)) return;
    DrawInputs in;
    if (!ReadInputs(L, 3, 4, 5, 0, in)) return;
    const CarShaderSet& s = *m_shaderSet;
    // Channels that are missing or not numbers stay 0, alpha included.
    float colour[4] = {0, 0, 0, 0};
    if (lua_istable(L, 6))
        for (int i = 0; i < 4; ++i) {
            lua_rawgeti(L, 6, i + 1);
            if (lua_type(L, -1) == LUA_TNUMBER) colour[i] = static_cast<float>(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
    const bool blend = lua_toboolean(L, 7);
    const GLuint halo = lua_type(L, 8) == LUA_TNUMBER && lua_tonumber(L, 8) > 0
                            ? static_cast<GLuint>(lua_tointeger(L, 8)) : 0;
    // The group numbers of the list that name a group (1-based).
    std::vector<int> groups;
    const lua_Integer listed = static_cast<lua_Integer>(lua_rawlen(L, 2));
    for (lua_Integer i = 1; i <= listed; ++i) {
        lua_rawgeti(L, 2, i);
        const double n = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
        lua_pop(L, 1);
        // The range is tested on the double before the cast, so huge values and NaN are dropped
        // instead of overflowing. A fraction is cut: 2.7 selects index 1. A repeated number is
        // kept and drawn again.
        if (n >= 1 && n <= static_cast<double>(m_data.groups.size())) groups.push_back(static_cast<int>(n) - 1);
    }

    Matrix4x4 modelView = *in.view;
    modelView.Translate(in.offset);
    const Matrix4x4 mvp = *in.projection * modelView;
    if (blend)
        GlContext::Enable(GL_BLEND);
    else
        GlContext::Disable(GL_BLEND);
    GlContext::ActiveTexture(GL_TEXTURE4);
    GlContext::BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GlContext::UseProgram(s.colour.program);
    BindAttributes(false);
    GlContext::Uniform4f(s.colour.colour, colour[0], colour[1], colour[2], colour[3]);
    GlContext::UniformMatrix4fv(s.colour.mvp, 1, GL_FALSE, mvp.GetData());
    // SkinWheels is not called here, so the groups follow the wheel turn last stored in the
    // skinning list.
    UniformJoints(s.colour.joint);
    GlContext::Enable(GL_DEPTH_TEST);
    GlContext::BindWhiteTexture(GL_TEXTURE_2D);
    for (int g : groups) {
        if (m_data.groups[g].triangleCount <= 0) continue;
        GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_data.groups[g].indexBuffer);
        GlContext::DrawElements(GL_TRIANGLES, 3 * m_data.groups[g].triangleCount, GL_UNSIGNED_INT, nullptr);
    }
    if (halo == 0) return;

    // Without the depth test the car body cannot cut into the sprites.
    GlContext::Disable(GL_DEPTH_TEST);
    GLint viewport[4] = {0, 0, 1, 1};
    GlContext::GetIntegerv(GL_VIEWPORT, viewport);
    const float aspect = viewport[3] > 0 ? float(viewport[2]) / float(viewport[3]) : 1.0f;
    GlContext::BindTexture(GL_TEXTURE_2D, halo);
    static const Matrix4x4 kIdentity;
    // Sprite corners are computed on the CPU in screen space, so neither the projection nor a
    // joint may move them again.
    GlContext::UniformMatrix4fv(s.colour.mvp, 1, GL_FALSE, kIdentity.GetData());
    GlContext::UniformMatrix4fv(s.colour.joint, 1, GL_FALSE, kIdentity.GetData());
    GlContext::BindBuffer(GL_ARRAY_BUFFER, 0);
    GlContext::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    const Matrix4x4& s0 = JointSkin(0);
    const float length = s0.TransformVector(m_data.maxCorner - m_data.minCorner).x;
    // The length is a divisor below; written this way the test also rejects NaN.
    if (!(length > 0)) return;
    static const GLfloat kTexcoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    for (int gi : groups) {
        const CarGroup& g = m_data.groups[gi];
        const Vector3f centre(g.centre[0], g.centre[1], g.centre[2]);
        // A reference point on the car's middle axis at the group's height. In view space a larger
        // z is nearer the camera, so the comparison below drops groups on the far side of the car.
        const Vector3f p0 = modelView.TransformPoint(s0.TransformPoint(Vector3f(0, centre.y, 0)));
        const Vector3f p1 = modelView.TransformPoint(JointSkin(g.joint).TransformPoint(centre));
        if (p1.z < p0.z) continue;
        const float d = p1.Length();
        // Half the sprite's height in screen units, shrinking with distance. At twice the car's
        // length it is (-0.8 + 1) * 0.625 + 0.125 = 0.25, and it reaches 0.125 at 2.5 lengths.
        const float size = d < length ? 0.75f
                           : d > 2.5f * length ? 0.125f
                                               : ((d / length) / -2.5f + 1) * 0.625f + 0.125f;
        const Vector4f q4 = in.projection->TransformVector(Vector4f(p1.x, p1.y, p1.z, 1));
        if (q4.w == 0) continue;
        const float qx = q4.x / q4.w, qy = q4.y / q4.w;
        const float as = aspect * size;
        const GLfloat corners[] = {qx - as, qy - size, 0, 0, qx + as, qy - size, 0, 0,
                                   qx - as, qy + size, 0, 0, qx + as, qy + size, 0, 0};
        // The glow fades as the group turns away: half a car length in front of the axis gives
        // sqrt(1), full alpha, and a quarter gives about 0.71. The skip above keeps the root's
        // argument from going negative.
        GlContext::Uniform4f(s.colour.colour, colour[0], colour[1], colour[2],
                             colour[3] * std::sqrt(2 * (p1.z - p0.z) / length));
        GlContext::Disable(GL_CULL_FACE);
        GlContext::EnableVertexAttribArray(0);
        GlContext::VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, corners);
        GlContext::EnableVertexAttribArray(1);
        GlContext::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexcoords);
        GlContext::DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
}

// Loads the calibration of four cameras into the environment program. The values stay with that
// program, so a changed configuration takes effect on the next call.
void BaseCarModel::UpdateConfig()
{
    if (!m_shaderSet || m_shaderSet->environment.program == 0) return;
    const CarShaderSet::Environment& e = m_shaderSet->environment;
    const ConfigInstance* config = ConfigInstance::GetInstance();
    const bool tiled = VideoTextureManager::GetInstance()->IsTiledInput();
    // With tiled input a camera's image fills half the texture in both directions; otherwise it
    // fills the whole.
    const float b = tiled ? 0.5f : 1.0f;
    GlContext::UseProgram(e.program);
    static const Matrix4x4 kIdentity;
    const Matrix4x4& pose = m_data.joints.empty() ? kIdentity : m_data.joints[0].poseGlobal;
    Uniform3(e.modelBound, pose.TransformPoint(m_data.maxCorner - m_data.minCorner));
    float disto[16], focal[4], position[12], direction[12], up[12], right[12], range[16], offset[16], maxAngle[4];
    for (int j = 0; j < 4; ++j) {
        config->GetCameraDistortion(j, disto + 4 * j);
        focal[j] = config->GetCameraFocal(j);
        maxAngle[j] = config->GetCameraMaxAngle(j);
        const Vector3f p = config->GetCameraPos(j), d = config->GetCameraDirection(j), u = config->GetCameraUp(j);
        // The cross product gives the third camera axis. It is normalised because direction and up
        // need not be exactly perpendicular.
        const Vector3f r = (d ^ u).Normalized();
        const Vector3f* v[4] = {&p, &d, &u, &r};
        float* out[4] = {position, direction, up, right};
        for (int k = 0; k < 4; ++k) {
            // Vectors are packed three floats apart for the vec3 arrays: camera 2 starts at index
            // 6.
            out[k][3 * j] = v[k]->x;
            out[k][3 * j + 1] = v[k]->y;
            out[k][3 * j + 2] = v[k]->z;
        }
        const Vector2f o = tiled ? config->GetCameraPixelOffset(j) : Vector2f(0, 0);
        const Vector2f c = config->GetCameraCenter(j), size = config->GetCameraImageSize(j);
        const Vector2f sensor = config->GetCameraSensorSize(j);
        const float r4[4] = {o.x, o.y, o.x + b, o.y + b};
        // The image centre as a texture position, then the factor from sensor size to texture
        // size. A tile at (0.5, 0) with the centre halfway across gives 0.5 + 0.5 * 0.5 = 0.75 and
        // 0.25.
        const float o4[4] = {o.x + b * c.x / size.x, o.y + b * c.y / size.y, b / sensor.x, b / sensor.y};
        for (int k = 0; k < 4; ++k) {
            range[4 * j + k] = r4[k];
            offset[4 * j + k] = o4[k];
        }
    }
    GlContext::Uniform4fv(e.cameraDisto, 4, disto);
    // One float per camera, so the four fit a single vec4 and the count is 1.
    GlContext::Uniform4fv(e.cameraFocal, 1, focal);
    GlContext::Uniform3fv(e.cameraPosition, 4, position);
    GlContext::Uniform3fv(e.cameraDirection, 4, direction);
    GlContext::Uniform3fv(e.cameraUp, 4, up);
    GlContext::Uniform3fv(e.cameraRight, 4, right);
    GlContext::Uniform4fv(e.cameraRange, 4, range);
    GlContext::Uniform4fv(e.cameraOffset, 4, offset);
    GlContext::Uniform4fv(e.maxAngle, 1, maxAngle);
}
