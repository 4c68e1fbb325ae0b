/*
 * Runs a table file in a private Lua state whose allocator counts bytes in mBudget. The state
 * keeps a pointer to mBudget, so the object must stay in place until lua_close has freed
 * everything through it.
 */
#include "TableScript.h"

#include <cstdlib>

namespace {

void* CappedAlloc(void* ud, void* ptr, size_t osize, size_t nsize)
{
    auto* budget = static_cast<TableScript::Budget*>(ud);
    // osize is a type tag, not a size, when ptr is null
    const size_t old = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        budget->used -= old;
        return nullptr;
    }
    // Only growth is refused, because Lua relies on shrinking a block to succeed.
    if (budget->limit != 0 && nsize > old && budget->used - old + nsize > budget->limit)
        return nullptr;
    void* out = std::realloc(ptr, nsize);
    if (out != nullptr) budget->used = budget->used - old + nsize;
    return out;
}

void StopScript(lua_State* state, lua_Debug* /*ar*/)
{
    luaL_error(state, "table script ran past %d instructions", TableScript::kInstructionLimit);
}

}  // namespace

TableScript::TableScript()
{
    mState = lua_newstate(CappedAlloc, &mBudget);
    if (mState != nullptr) mContext = std::make_unique<LuaContext>(mState);
}

TableScript::~TableScript()
{
    mContext.reset();
    if (mState != nullptr) lua_close(mState);
}

bool TableScript::Run(const char* path)
{
    if (mContext == nullptr || path == nullptr) return false;
    lua_sethook(mState, StopScript, LUA_MASKCOUNT, kInstructionLimit);
    // The cap counts from what the state already uses, so the script itself gets the full 16 MiB.
    mBudget.limit = mBudget.used + kMemoryLimit;
    bool ok = mContext->DoFile(path);
    mBudget.limit = 0;
    lua_sethook(mState, nullptr, 0, 0);
    return ok;
}
