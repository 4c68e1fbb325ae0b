#pragma once

// A lens or sensor table file run in a Lua state of its own, under an
// instruction count and a memory cap: a table file is data, and one that
// loops or grows without end must fail its load instead of hanging or
// exhausting the head unit.

#include <cstddef>
#include <memory>

#include <LuaContext.h>

class TableScript {
public:
    static constexpr int kInstructionLimit = 10000000;
    static constexpr size_t kMemoryLimit = 16u << 20;

    TableScript();
    ~TableScript();
    TableScript(const TableScript&) = delete;
    TableScript& operator=(const TableScript&) = delete;

    // Runs the file; false when it cannot be loaded, fails, or passes either
    // limit. The limits hold only while the script runs, so reading its
    // tables afterwards cannot fail outside a protected call.
    bool Run(const char* path);
    // Null when no state could be made.
    LuaContext* Context() { return mContext.get(); }

    struct Budget {
        size_t used = 0;
        size_t limit = 0;  // 0: no cap
    };

private:
    Budget mBudget;
    lua_State* mState = nullptr;
    std::unique_ptr<LuaContext> mContext;
};
