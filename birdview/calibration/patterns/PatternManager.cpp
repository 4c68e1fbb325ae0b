/*
 * Keeps the factories in a Lua table and the names in a vector beside it, since the table is used
 * for lookup and the vector gives the stable order for access by index.
 */
#include "PatternManager.h"

#include <algorithm>

namespace {
constexpr const char* kPatternTypes = "PatternTypes";
}

PatternManager* PatternManager::GetInstance()
{
    // Built on first use, so registrations made by static initialisers in other units find it
    // ready.
    static PatternManager manager;
    return &manager;
}

PatternManager::PatternManager() : mContext(new LuaContext()) {}

PatternManager::~PatternManager() { delete mContext; }

const char* PatternManager::RegistPattern(const char* name, PatternFactory factory)
{
    if (name == nullptr) return name;
    if (!mContext->BeginTable(kPatternTypes, 0, true)) return name;
    mContext->SetUserData(name, 0, reinterpret_cast<void*>(factory));
    mContext->EndTable();
    // Registering a name again replaces the factory but keeps its first position.
    if (std::find(mNames.begin(), mNames.end(), name) == mNames.end()) mNames.emplace_back(name);
    return name;
}

const char* PatternManager::GetPatternName(int index) const
{
    if (index < 0 || index >= GetPatternCount()) return nullptr;
    return mNames[static_cast<size_t>(index)].c_str();
}

BasePattern* PatternManager::GetPattern(const char* name)
{
    if (name == nullptr) return nullptr;
    if (!mContext->BeginTable(kPatternTypes, 0, true)) return nullptr;
    void* data = mContext->GetUserData(name, 0);
    mContext->EndTable();
    if (data == nullptr) return nullptr;
    // The factory runs on each lookup; whether that yields a shared object is up to the factory.
    return reinterpret_cast<PatternFactory>(data)();
}
