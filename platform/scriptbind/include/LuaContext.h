#pragma once
// Access to one Lua state: tables, values, the stack of a script-called
// handler, the registry and script calls.
//
// Cursor: a stack of entered tables that starts at the global table.
// BeginTable/EndTable move it; every other operation leaves it, and the Lua
// stack, as it found them (the AddStack* and PopStack calls excepted).
//
// Addressing (key, index): with a key, that field of the current table (the
// global of that name when no table is entered). With a null key and
// index >= 1 while a table is entered, that element of the current table.
// Otherwise index is a Lua stack position (negative counts from the top,
// -1 is the top). A position outside the stack reads as missing and
// ignores writes.
//
// Type codes: 0 nil, 1 boolean, 2 light user data, 3 number, 4 string,
// 5 table, 6 function, 7 user data, 8 thread.
//
// Call formats (CallFunction, ExecFunction): an optional list of result
// placeholders and " = ", then a Lua call whose arguments may hold
// placeholders, e.g. "%d = GetSceneLayout(%d)", "%d, %d = GetScreenSize()",
// "RenderPage(%f)", "Obj:Move({%f, %f})". The function is looked up in the
// entered table, or among the globals when none is entered.
//   argument       result
//   %d int64_t     int64_t*
//   %f double      double*
//   %s const char* const char** (valid until the next call on this context)
//   %p void*       void**
//   %b int         bool*
// Arguments are handed to the call as values, never pasted into its text.
// A missing result leaves its target unchanged.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <lua.hpp>

class LuaContext {
public:
    // A new Lua state of its own with an empty global environment (no
    // standard library), closed by the destructor.
    LuaContext();
    // Wraps an existing state without owning it.
    explicit LuaContext(lua_State* state);
    // Same state, not owned; the copy starts at the same cursor position but
    // moves independently.
    LuaContext(const LuaContext& other);
    LuaContext& operator=(const LuaContext&) = delete;
    virtual ~LuaContext();

    // Standard libraries a script of this context may use; OpenLibraries
    // makes the chosen ones globals. The base library comes without dofile
    // and loadfile, and its load takes text only: a script never runs a
    // file by name or a precompiled chunk.
    enum Library : unsigned {
        LIB_BASE = 1u << 0,
        LIB_TABLE = 1u << 1,
        LIB_STRING = 1u << 2,
        LIB_MATH = 1u << 3,
        LIB_UTF8 = 1u << 4,
        LIB_COROUTINE = 1u << 5,
        LIB_OS = 1u << 6,
        LIB_IO = 1u << 7,
        LIB_PACKAGE = 1u << 8,
        LIB_DEBUG = 1u << 9,
    };
    void OpenLibraries(unsigned libraries);

    // The context that owns state, or null.
    static LuaContext* GetContext(lua_State* state);
    lua_State* GetState() const { return m_state; }

    // Run a script file or chunk (text only); false on a load or run error,
    // which is logged.
    bool DoFile(const char* path);
    bool DoString(const char* text);

    bool CallFunction(const char* format, ...);
    bool ExecFunction(const char* format, va_list args);

    // Enter the table at (key, index); when it is missing and create is set,
    // an empty one is made there first. False, cursor unchanged, when it is
    // missing or holds something else.
    bool BeginTable(const char* key, int index, bool create = false);
    void EndTable();
    void EndAllTable();
    // Number of entered tables (0 at the global table).
    int GetTableDepth() const { return static_cast<int>(m_cursor.size()); }

    int GetType(const char* key, int index);
    // A number with an integral value.
    bool IsInt(const char* key, int index);
    // Typed getters: the default when the value is missing or of another
    // type. A fractional number reads as an integer truncated toward zero.
    int64_t GetInt(const char* key, int index, int64_t def = 0);
    double GetNumber(const char* key, int index, double def = 0.0);
    bool GetBoolean(const char* key, int index, bool def = false);
    // Valid while the string stays where it is.
    const char* GetString(const char* key, int index, const char* def = nullptr);
    // Light or full user data; null when missing.
    void* GetUserData(const char* key, int index);

    void SetInt(const char* key, int index, int64_t value);
    void SetNumber(const char* key, int index, double value);
    void SetBoolean(const char* key, int index, bool value);
    // A null string stores nil.
    void SetString(const char* key, int index, const char* value);
    // Stores a light user data.
    void SetUserData(const char* key, int index, void* value);
    void SetNil(const char* key, int index);
    void SetFunction(const char* key, int index, lua_CFunction function);
    // A new full user data of size bytes stored at (key, index); its memory,
    // or null when nothing could be stored there.
    void* NewUserData(const char* key, int index, size_t size);

    // Length of the current table's array part.
    int GetTableArraySize();
    // The current table's string keys (sorted) and integer keys (ascending).
    // nameCount and indexCount give the room in each array and come back as
    // the number written; a null array only counts.
    void GetTableKeys(const char** names, int* indexes, int& nameCount, int& indexCount);

    // A handler's arguments (1-based), the default when absent or of
    // another type. No user-data type tag is checked.
    int64_t GetStackInt(int position, int64_t def = 0);
    double GetStackNumber(int position, double def = 0.0);
    bool GetStackBoolean(int position, bool def = false);
    const char* GetStackString(int position, const char* def = nullptr);
    void* GetStackUserData(int position, void* def = nullptr);
    int GetStackType(int position);

    // Push results; a handler returns how many it pushed.
    void AddStackInt(int64_t value);
    void AddStackNumber(double value);
    void AddStackBoolean(bool value);
    void AddStackTable();
    void* AddStackUserData(size_t size);
    void PopStack(int count);

    // The table at (key, index) becomes the metatable of the value on top
    // of the stack, e.g. SetTableMeta(nullptr, -2). False when it is not a
    // table or the stack is empty.
    bool SetTableMeta(const char* key, int index);

    // A host pointer in the Lua registry; null removes it.
    void SetRegistyUserData(const char* key, void* value);
    void* GetRegistryUserData(const char* key);

    void RegisterFunction(const char* name, lua_CFunction function);

private:
    enum class Slot { Missing, Field, Element, Stack };
    struct Address {
        Slot slot = Slot::Missing;
        const char* key = nullptr;
        int index = 0;
    };

    Address Resolve(const char* key, int index) const;
    // Pushes the value at the address (nil when missing).
    void PushValue(const Address& at);
    // Pops the top value into the address; false (value popped all the
    // same) when it cannot be stored.
    bool StoreTop(const Address& at);
    void PushCurrentTable();
    bool Run(int loadStatus, const char* what);

    lua_State* m_state = nullptr;
    bool m_owner = false;
    std::vector<int> m_cursor;   // registry references of the entered tables
    int m_resultRef;             // anchors string results of the last call
};
