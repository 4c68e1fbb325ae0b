#pragma once
// Matrices and vectors for the scene scripts: Math_ functions over 4x4
// matrices kept as 64-byte user data, and a few vector operations on
// {x, y, z} tables. Matrix user data carry the metatable kMatrixMeta, so a
// module reading a matrix from the stack never takes another kind of user
// data for one. Render thread only.

#include <lua.hpp>

#include <initializer_list>

#include <Matrix4x4.h>
#include <Vector3f.h>

class LuaContext;

class MathWork {
public:
    static constexpr const char* kMatrixMeta = "MathWork.Matrix4x4";

    static void RegisterToScript(LuaContext* context);

    // The matrix at the stack position, or null when it holds anything
    // else (another module's user data, a table, nothing).
    static Matrix4x4* GetMatrix(lua_State* state, int position);
    // Pushes a new identity matrix user data and returns it.
    static Matrix4x4* PushMatrix(lua_State* state);
    // {x, y, z} at the position (missing numbers 0); with allowUserData, a
    // full user data of at least three floats is read too. False when
    // neither is there (v is then zero).
    static bool GetVector(lua_State* state, int position, Vector3f& v, bool allowUserData);
    // Calls function of the global table `table` with new matrix user data
    // holding copies of the matrices: the callback's matrices are matrices
    // to every module, where light user data would be refused. False when
    // the table or function is missing or the call fails (Lua's message goes
    // to standard output).
    static bool CallWithMatrices(lua_State* state, const char* table, const char* function,
                                 std::initializer_list<const Matrix4x4*> matrices);

    static int m_moduleIndex;
};
