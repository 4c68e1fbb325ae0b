#pragma once
// Handle on a settings tree: a Lua state of its own whose globals hold the
// tree. The Java side creates one and passes its address to native code,
// which reaches the tree through GetImplement().

#include <cstdint>
#include <string>

#include "LuaContext.h"

class LuaSettingInterface {
public:
    LuaSettingInterface();
    virtual ~LuaSettingInterface();
    LuaSettingInterface(const LuaSettingInterface&) = delete;
    LuaSettingInterface& operator=(const LuaSettingInterface&) = delete;

    LuaContext* GetImplement() { return &m_context; }

    // The live interface whose address is handle, or null: a handle that
    // came back from Java is looked up, never cast.
    static LuaSettingInterface* FromHandle(int64_t handle);

    // Run a settings script into the tree.
    bool LoadFile(const char* path);
    bool LoadString(const char* text);

    // Writes "name = <value>" for the global name to path, as Lua text that a
    // stock interpreter reads back; the file is replaced only when the whole
    // text was written.
    bool SaveFile(const char* path, const char* name = "CalibInfos");

    // Lua text "name = <value>\n" for the global name of ctx, whatever its
    // cursor. Tables, strings, numbers and booleans are written; functions
    // and user data are left out. False for a missing global, a table that
    // contains itself or nesting deeper than 200.
    static bool Serialize(LuaContext& ctx, const char* name, std::string& out);

private:
    LuaContext m_context;
};
