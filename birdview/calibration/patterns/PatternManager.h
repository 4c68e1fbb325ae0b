#pragma once

// Process-wide registry of the pattern classes: name -> factory, kept in a
// private Lua state of its own.

#include <string>
#include <vector>

#include <LuaContext.h>

#include "BasePattern.h"

class PatternManager {
public:
    static PatternManager* GetInstance();

    // Stores factory under name (a later registration replaces it); the name
    // comes back.
    const char* RegistPattern(const char* name, PatternFactory factory);
    // The pattern of that name, or null for an unknown or null name.
    BasePattern* GetPattern(const char* name);
    // Registered names in the order they were first entered.
    int GetPatternCount() const { return static_cast<int>(mNames.size()); }
    const char* GetPatternName(int index) const;

    ~PatternManager();
    PatternManager(const PatternManager&) = delete;
    PatternManager& operator=(const PatternManager&) = delete;

private:
    PatternManager();
    LuaContext* mContext;
    std::vector<std::string> mNames;
};
