#pragma once
// Float arrays that one script module hands to another to write into:
// positions ("VertexArray", 3 floats a vertex) and colours ("ColorArray",
// 4 floats a vertex). Each is a full user data under its own metatable that
// records where the floats are and how many vertices they hold, so a module
// writing into one never goes past its end, and that keeps the array's
// owner alive while the script holds the array. Render thread only.

#include <cstdint>

#include <lua.hpp>

namespace ScriptArrays {

constexpr const char* kVertexArray = "VertexArray";
constexpr const char* kColorArray = "ColorArray";
constexpr int kVertexFloats = 3;
constexpr int kColorFloats = 4;

struct Array {
    float* data;
    int32_t vertices;
};

// Pushes a view of vertices * 3 (VertexArray) or * 4 (ColorArray) floats at
// data. owner is the stack position of the value that owns the floats (0:
// none, the caller keeps them alive); the view keeps it from collection.
void PushVertexArray(lua_State* state, float* data, int vertices, int owner);
void PushColorArray(lua_State* state, float* data, int vertices, int owner);

// The array at the stack position, or null for anything else (a light user
// data among them: it carries no length).
const Array* GetVertexArray(lua_State* state, int position);
const Array* GetColorArray(lua_State* state, int position);

}  // namespace ScriptArrays
