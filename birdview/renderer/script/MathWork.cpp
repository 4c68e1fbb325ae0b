/*
 * Gives Lua scripts 4x4 matrix and vector arithmetic, and lets C++ call a Lua function with
 * matrices as arguments. RegisterToScript, handed to RenderFrame during static initialisation,
 * registers the entries of kFunctions with a LuaContext. The bindings read the Lua stack through
 * GetMatrix, GetVector and Number, which answer a wrong type with null, zero or a default instead
 * of raising a Lua error. Matrix operations change a matrix the script passes in, so a script
 * first makes one with Math_CreateMatrix, while vector operations return a new table or a number.
 * Projection and view setup also draw on ConfigInstance, for the length scale and camera data.
 */
#include "MathWork.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <Quaternion.h>

#include "ConfigInstance.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "RenderFrame.h"
#include "ScriptArgs.h"

// Runs before main, when other translation units may not have initialised their globals yet. That
// does no harm to kFunctions, which is constexpr and needs no run-time setup.
int MathWork::m_moduleIndex = RenderFrame::RegistModule(MathWork::RegisterToScript);

namespace {

using ScriptArgs::FieldBoolean;
using ScriptArgs::FieldNumber;
using ScriptArgs::FieldType;

constexpr double kRadians = 0.017453292;
constexpr double kDegrees = 57.295776;

// Tests the exact type, since lua_isnumber would also accept a string such as "5". A string, nil
// or an absent argument gives def.
float Number(lua_State* L, int position, float def)
{
    return lua_type(L, position) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, position)) : def;
}

// Field key of the table at position as {x, y, z}; def when it is no table.
Vector3f FieldVector(lua_State* L, int table, const char* key, const Vector3f& def)
{
    // The value at table must be indexable or Lua raises an error, so MatrixTransform checks
    // lua_istable before it reads fields. def replaces a missing field as a whole, not single
    // components: with def (0, 1, 0), the field {0, nil, 1} gives (0, 0, 1).
    lua_getfield(L, table, key);
    Vector3f v = def;
    if (lua_istable(L, -1)) MathWork::GetVector(L, lua_gettop(L), v, false);
    lua_pop(L, 1);
    return v;
}

void PushVector(lua_State* L, const Vector3f& v)
{
    lua_createtable(L, 3, 0);
    const float c[3] = {v.x, v.y, v.z};
    for (int i = 0; i < 3; ++i) {
        lua_pushnumber(L, c[i]);
        lua_rawseti(L, -2, i + 1);
    }
}

// A 1-based camera number from a script: the 0-based id, or -1 when it
// names no camera.
int CameraId(double number)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // Testing before the cast also keeps huge values out of the conversion to int. Fractions are
    // cut off: 2.7 becomes 2, then id 1.
    if (!(number >= 1 && number <= ConfigInstance::kMaxCameras)) return -1;
    return static_cast<int>(number) - 1;
}

void FrontFaces(bool clockwise) { GlContext::FrontFace(clockwise ? GL_CW : GL_CCW); }

int CreateMatrix(lua_State* L)
{
    MathWork::PushMatrix(L);
    return 1;
}

int MatrixMultiply(lua_State* L)
{
    Matrix4x4* out = MathWork::GetMatrix(L, 1);
    Matrix4x4* a = MathWork::GetMatrix(L, 2);
    Matrix4x4* b = MathWork::GetMatrix(L, 3);
    if (out && a && b) *out = *a * *b;
    return 0;
}

// Scripts give the four bounds in another order than Ortho takes them: arguments 2, 3, 4, 5 of 0,
// 10, 20, 30 become Ortho(0, 20, 30, 10, -1, 1). The last two are the defaults for arguments 6 and
// 7.
int MatrixOrtho(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 1);
    if (!m) return 0;
    m->Ortho(Number(L, 2, 0), Number(L, 4, 0), Number(L, 5, 0), Number(L, 3, 0), Number(L, 6, -1), Number(L, 7, 1));
    return 0;
}

// The matrix to fill is argument 5, in the middle of the list. Both plane distances are scaled by
// the configuration's length scalar, so scripts give them in the same unit as the positions in
// Math_MatrixTransform.
int MatrixProject(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 5);
    if (!m) return 0;
    const float s = ConfigInstance::GetInstance()->GetLengthScalar();
    const float aspect = Number(L, 1, 0), n = Number(L, 2, 0) * s, f = Number(L, 3, 0) * s;
    const float fov = Number(L, 4, 0), sx = Number(L, 6, 0), sy = Number(L, 7, 0);
    const float pixelAspect = Number(L, 8, 1);
    const int rotation = static_cast<int>(Number(L, 9, 0));
    // Half the height of the near plane: fov is the full opening angle in degrees, so 90 with n =
    // 1 gives tan(45°) * 1 = 1. An aspect of 2 with pixelAspect 1 then makes halfW 2.
    float halfH = static_cast<float>(std::tan(fov * 0.5 * kRadians) * n);
    float halfW = aspect * pixelAspect * halfH;
    // A quarter turn lays the picture on its side, so width and height trade places. This has to
    // come before the centre is worked out, because cx and cy are fractions of the swapped sizes.
    if (rotation == 90 || rotation == -90 || rotation == 270) std::swap(halfH, halfW);
    float cx, cy;
    if (rotation == 90) {
        cx = 2 * halfW * sy;
        cy = -2 * halfH * sx;
    } else if (rotation == 0) {
        // Shifts are fractions of the full near-plane size, hence the factor 2. With halfW 2 and
        // sx 0.25, cx is 1 and the frustum runs from -1 to 3 instead of -2 to 2. For quarter turns
        // sx and sy change axes, with signs that depend on the direction of the turn.
        cx = 2 * halfW * sx;
        cy = 2 * halfH * sy;
    } else {
        cx = -2 * halfW * sy;
        cy = 2 * halfH * sx;
    }
    m->LoadIdentity();
    m->Frustum(cx - halfW, cx + halfW, cy - halfH, cy + halfH, n, f);
    return 0;
}

// Negating x reverses the winding of triangles on screen, so clockwise ones must then count as
// front faces. The winding is set in both cases; otherwise a plain view would inherit the setting
// of a mirrored one before it. This is GL state and outlives the call.
void Mirror(Matrix4x4& m, bool mirror)
{
    if (mirror) m.Scale(-1, 1, 1);
    FrontFaces(mirror);
}

// The fields present pick the kind of view, and the first match wins: a numeric EyeDist, a
// Direction table, a Position table, then a numeric XScale. Direction has to be tested before
// Position, because a table with both uses Position as the eye of the Direction form. With no
// match the matrix holds just the rotation.
int MatrixTransform(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 2);
    if (!m) return 0;
    ConfigInstance* config = ConfigInstance::GetInstance();
    const float s = config->GetLengthScalar();
    const float rotation = Number(L, 3, 0);
    m->LoadIdentity();
    if (rotation != 0) m->Rotate(-rotation, Vector3f(0, 0, 1));
    if (!lua_istable(L, 1)) return 0;

    // Orbit view: the eye starts eyeDist from the centre along negative x, and the scene is then
    // turned by pitch and yaw. With scalar 2, CenPos {1, 0, 0} and EyeDist 5, the centre is at x =
    // 2 and the eye at 2 - 10 = -8.
    if (FieldType(L, 1, "EyeDist") == LUA_TNUMBER) {
        const float yaw = float(FieldNumber(L, 1, "Yaw", 0)), pitch = float(FieldNumber(L, 1, "Pitch", 0));
        const float eyeDist = float(FieldNumber(L, 1, "EyeDist", 0)) * s;
        const Vector3f centre = FieldVector(L, 1, "CenPos", Vector3f()) * s;
        const Vector3f bias = FieldVector(L, 1, "CenBias", Vector3f()) * s;
        Mirror(*m, FieldBoolean(L, 1, "Mirror"));
        m->LookAt(Vector3f(centre.x - eyeDist, centre.y, centre.z), centre, Vector3f(0, 1, 0));
        m->Rotate(pitch, Vector3f(0, 0, 1));
        m->Rotate(yaw, Vector3f(0, 1, 0));
        m->Translate(bias);
    } else if (FieldType(L, 1, "Direction") == LUA_TTABLE) {
        Vector3f position;
        if (FieldType(L, 1, "Position") == LUA_TTABLE) {
            position = FieldVector(L, 1, "Position", Vector3f()) * s;
        } else {
            // Without a Position table the eye is that of a numbered camera, 1 by default. ok
            // stays false for a number out of range, so GetCameraPos is not asked. On failure the
            // function returns before Mirror, leaving the front-face state alone and the matrix
            // with its rotation.
            const int camera = CameraId(FieldNumber(L, 1, "Camera", 1));
            bool ok = false;
            if (camera >= 0) position = config->GetCameraPos(camera, &ok);
            if (!ok) {
                std::printf("Math_MatrixTransform: no camera %g\n", FieldNumber(L, 1, "Camera", 1));
                return 0;
            }
        }
        const Vector3f up = FieldVector(L, 1, "UpDirection", Vector3f(0, 1, 0));
        const Vector3f target = position + FieldVector(L, 1, "Direction", Vector3f());
        Mirror(*m, FieldBoolean(L, 1, "Mirror"));
        // These turns go in before LookAt, whereas the orbit view adds its own after it. Matrix
        // products don't commute, so moving them across LookAt would turn the view about different
        // axes.
        m->Rotate(FieldNumber(L, 1, "Pitch", 0), Vector3f(1, 0, 0));
        m->Rotate(FieldNumber(L, 1, "AngleBias", 0), Vector3f(0, 1, 0));
        m->Rotate(FieldNumber(L, 1, "Tilt", 0), Vector3f(1, 0, 0));
        m->LookAt(position, target, up);
    } else if (FieldType(L, 1, "Position") == LUA_TTABLE) {
        const Vector3f up = FieldVector(L, 1, "UpDirection", Vector3f());
        const Vector3f centre = FieldVector(L, 1, "CenPos", Vector3f()) * s;
        const Vector3f position = FieldVector(L, 1, "Position", Vector3f()) * s;
        Mirror(*m, FieldBoolean(L, 1, "Mirror"));
        m->LookAt(position, centre, up);
    } else if (FieldType(L, 1, "XScale") == LUA_TNUMBER) {
        const int camera = CameraId(FieldNumber(L, 1, "Camera", 1));
        const float xScale = float(FieldNumber(L, 1, "XScale", 1)), yScale = float(FieldNumber(L, 1, "YScale", 1));
        FrontFaces(xScale < 0);
        m->Rotate(Vector3f(0, 0, float(FieldNumber(L, 1, "Rotate", 0))));
        m->Translate(-float(FieldNumber(L, 1, "XOffset", 0)), -float(FieldNumber(L, 1, "YOffset", 0)), 0);
        // A number that names no camera counts as not mirrored. For a mirrored camera the x scale
        // changes sign, so XScale 0.5 is applied as -0.5.
        const bool mirrored = camera >= 0 && config->IsCameraMirror(camera);
        m->Scale(mirrored ? -xScale : xScale, yScale, 1);
    }
    return 0;
}

int MatrixIdentify(lua_State* L)
{
    if (Matrix4x4* m = MathWork::GetMatrix(L, 1)) m->LoadIdentity();
    return 0;
}

int MatrixInvert(lua_State* L)
{
    Matrix4x4* m = lua_isnoneornil(L, 2) ? MathWork::GetMatrix(L, 1) : MathWork::GetMatrix(L, 2);
    lua_pushboolean(L, m && m->Invert());
    return 1;
}

// The offset is used as given, without the length scalar that Math_MatrixTransform applies to
// positions.
int MatrixTranslate(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 1);
    Vector3f v;
    if (m && MathWork::GetVector(L, 2, v, false)) m->Translate(v);
    return 0;
}

// Takes either an angle and an axis, or one table passed on as a rotation vector. The choice rests
// on argument 2 being a real number, so the string "90" matches neither form and leaves the matrix
// as it was.
int MatrixRotate(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 1);
    if (!m) return 0;
    Vector3f v;
    if (lua_type(L, 2) == LUA_TNUMBER) {
        MathWork::GetVector(L, 3, v, false);
        m->Rotate(lua_tonumber(L, 2), v);
    } else if (MathWork::GetVector(L, 2, v, false)) {
        m->Rotate(v);
    }
    return 0;
}

// Scripts must give three factors: an omitted one reads as 0, so {2, 2} scales z by 0.
int MatrixScale(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 1);
    Vector3f v;
    MathWork::GetVector(L, 2, v, false);
    if (m) m->Scale(v);
    return 0;
}

// Blends rotation and translation apart, since mixing matrix elements directly would distort the
// rotation between the two ends. The result is rebuilt from those two parts, so a scale in the
// inputs is not carried over.
int MatrixSlerp(lua_State* L)
{
    Matrix4x4* out = MathWork::GetMatrix(L, 1);
    Matrix4x4* a = MathWork::GetMatrix(L, 2);
    Matrix4x4* b = MathWork::GetMatrix(L, 3);
    if (!out || !a || !b) return 0;
    const float t = Number(L, 4, 0);
    Quaternion qa, qb, q;
    qa.FromMatrix(*a);
    qb.FromMatrix(*b);
    q.Slerp(qa, qb, t);
    const float* da = a->GetData();
    const float* db = b->GetData();
    // Elements 12 to 14 hold the translation. They are copied before out is reset, so out may be
    // the same matrix as a or b. With t = 0.25, an x going from 0 to 8 gives 2.
    const Vector3f pa(da[12], da[13], da[14]), pb(db[12], db[13], db[14]);
    out->LoadIdentity();
    out->Translate(pa + (pb - pa) * t);
    out->Rotate(q);
    return 0;
}

int VectorGetAngle(lua_State* L)
{
    Vector3f a, b;
    MathWork::GetVector(L, 1, a, true);
    MathWork::GetVector(L, 2, b, true);
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos would
    // return NaN.
    const float d = std::clamp(a.Normalized().Dot(b.Normalized()), -1.0f, 1.0f);
    lua_pushnumber(L, std::acos(d) * kDegrees);
    return 1;
}

int VectorGetNormalized(lua_State* L)
{
    Vector3f v;
    MathWork::GetVector(L, 1, v, false);
    PushVector(L, v.Normalized());
    return 1;
}

int VectorGetLength(lua_State* L)
{
    Vector3f v;
    MathWork::GetVector(L, 1, v, false);
    lua_pushnumber(L, v.Length());
    return 1;
}

int VectorGetCross(lua_State* L)
{
    Vector3f a, b;
    MathWork::GetVector(L, 1, a, true);
    MathWork::GetVector(L, 2, b, true);
    PushVector(L, a ^ b);
    return 1;
}

int VectorGetDot(lua_State*) { return 0; }

int VectorRotate(lua_State* L)
{
    Vector3f v, axis;
    MathWork::GetVector(L, 1, v, true);
    MathWork::GetVector(L, 3, axis, true);
    Matrix4x4 m;
    m.Rotate(Number(L, 2, 0), axis);
    PushVector(L, m.TransformVector(v));
    return 1;
}

int TransformVector(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 1);
    Vector3f v;
    MathWork::GetVector(L, 2, v, false);
    PushVector(L, m ? m->TransformVector(v) : v);
    return 1;
}

int TransformPoint(lua_State* L)
{
    Matrix4x4* m = MathWork::GetMatrix(L, 1);
    Vector3f v;
    MathWork::GetVector(L, 2, v, false);
    PushVector(L, m ? m->TransformPoint(v) : v);
    return 1;
}

constexpr struct {
    const char* name;
    lua_CFunction function;
} kFunctions[] = {
    {"Math_CreateMatrix", CreateMatrix},       {"Math_MatrixMultiply", MatrixMultiply},
    {"Math_MatrixOrtho", MatrixOrtho},         {"Math_MatrixProject", MatrixProject},
    {"Math_MatrixTransform", MatrixTransform}, {"Math_MatrixIdentify", MatrixIdentify},
    {"Math_MatrixInvert", MatrixInvert},       {"Math_MatrixTranslate", MatrixTranslate},
    {"Math_MatrixRotate", MatrixRotate},       {"Math_MatrixScale", MatrixScale},
    {"Math_MatrixSlerp", MatrixSlerp},         {"Math_VectorGetAngle", VectorGetAngle},
    {"Math_VectorGetNormalized", VectorGetNormalized}, {"Math_VectorGetLength", VectorGetLength},
    {"Math_VectorGetCross", VectorGetCross},   {"Math_VectorGetDot", VectorGetDot},
    {"Math_VectorRotate", VectorRotate},       {"Math_TransformVector", TransformVector},
    {"Math_TransformPoint", TransformPoint},
};

}  // namespace

void MathWork::RegisterToScript(LuaContext* context)
{
    for (const auto& f : kFunctions) context->RegisterFunction(f.name, f.function);
}

Matrix4x4* MathWork::GetMatrix(lua_State* L, int position)
{
    // The pointer leads into memory owned by Lua and stays valid while the script's value is
    // reachable, for instance on the stack; don't store it beyond the call.
    return static_cast<Matrix4x4*>(luaL_testudata(L, position, kMatrixMeta));
}

Matrix4x4* MathWork::PushMatrix(lua_State* L)
{
    // The matrix is built inside Lua's memory and its metatable gets no __gc, so its destructor
    // never runs. Matrix4x4 must therefore own nothing that needs freeing.
    auto* m = new (lua_newuserdatauv(L, sizeof(Matrix4x4), 0)) Matrix4x4();
    // Leaves the metatable on the stack whether it was just created or already registered, so the
    // result needs no check.
    luaL_newmetatable(L, kMatrixMeta);
    lua_setmetatable(L, -2);
    return m;
}

bool MathWork::GetVector(lua_State* L, int position, Vector3f& v, bool allowUserData)
{
    v = Vector3f();
    if (lua_istable(L, position)) {
        float c[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            lua_rawgeti(L, position, i + 1);
            if (lua_type(L, -1) == LUA_TNUMBER) c[i] = static_cast<float>(lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        v = Vector3f(c[0], c[1], c[2]);
        return true;
    }
    // a full user data holds its size; a light one does not and is not read
    if (allowUserData && lua_type(L, position) == LUA_TUSERDATA && lua_rawlen(L, position) >= 3 * sizeof(float)) {
        const float* c = static_cast<const float*>(lua_touserdata(L, position));
        v = Vector3f(c[0], c[1], c[2]);
        return true;
    }
    return false;
}

bool MathWork::CallWithMatrices(lua_State* L, const char* table, const char* function,
                                std::initializer_list<const Matrix4x4*> matrices)
{
    // Room for the table, the function, the matrices, and the metatable that PushMatrix briefly
    // puts on top.
    if (!L || !table || !function || !lua_checkstack(L, int(matrices.size()) + 3)) return false;
    const int base = lua_gettop(L);
    if (lua_getglobal(L, table) != LUA_TTABLE || lua_getfield(L, -1, function) != LUA_TFUNCTION) {
        lua_settop(L, base);
        return false;
    }
    for (const Matrix4x4* m : matrices) {
        Matrix4x4* copy = PushMatrix(L);
        // A null entry stays an identity matrix, which keeps the later arguments in their places.
        // Because these are copies, changes the callback makes don't reach the caller's matrices.
        if (m) *copy = *m;
    }
    // The protected call keeps an error in the callback from jumping past this C++ frame. The
    // error value need not be a string, hence the type test before printing, and resetting the
    // stack to base also drops the global table.
    if (lua_pcall(L, int(matrices.size()), 0, 0) != LUA_OK) {
        std::printf("%s.%s: %s\n", table, function, lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(no message)");
        std::fflush(stdout);
        lua_settop(L, base);
        return false;
    }
    lua_settop(L, base);
    return true;
}
