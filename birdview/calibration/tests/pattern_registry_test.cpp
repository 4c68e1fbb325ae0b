// The pattern registry: every class by its name, one instance each, in the
// order of registration; other spellings find nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PatternManager.h"

namespace {

// Looked up while the library's own initialisers may not have run yet.
BasePattern* const kEarly = PatternManager::GetInstance()->GetPattern("RobsterPattern");

const char* const kNames[] = {
    "CircledRectangleFull", "CircledRectangleStripe", "RobsterPattern", "VelkoCheckerQuad", "VelkoCheckerFix",
    "BlockFourPattern",     "OnePieceQuadPattern",    "CheckerSideBlock", "CheckerBlockPlus", "BoxBlockPattern",
    "HexBlock",             "ValidTurtle",            "ValidBlock",       "HexTurtle",
};

TEST(PatternRegistry, ResolvesEachNameToItsOwnSingletonInTheOrderOfRegistration)
{
    PatternManager* m = PatternManager::GetInstance();
    std::vector<std::string> present;
    std::vector<std::string> missing;
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        BasePattern* p = m->GetPattern(name);
        if (p == nullptr) {
            missing.push_back(name);
            continue;
        }
        present.push_back(name);
        EXPECT_EQ(m->GetPattern(name), p);
        ASSERT_NE(p->GetClassName(), nullptr);
        EXPECT_STREQ(p->GetClassName(), name);
        for (const char* other : kNames) {
            if (std::string(other) != name && m->GetPattern(other) != nullptr) {
                EXPECT_NE(m->GetPattern(other), p) << other;
            }
        }
    }
    for (const std::string& name : missing) {
        ADD_FAILURE() << "not registered: " << name;
    }
    ASSERT_EQ(m->GetPatternCount(), int(present.size()));
    for (size_t i = 0; i < present.size(); ++i) {
        EXPECT_EQ(m->GetPatternName(int(i)), present[i]) << i;
    }
    EXPECT_EQ(m->GetPatternName(m->GetPatternCount()), nullptr);
}

TEST(PatternRegistry, OtherSpellingsFindNothing)
{
    PatternManager* m = PatternManager::GetInstance();
    for (const char* name : {"robsterpattern", "ROBSTERPATTERN", "RobsterPattern ", "Robster", "", "VelkoCheckerfix"}) {
        EXPECT_EQ(m->GetPattern(name), nullptr) << '"' << name << '"';
    }
    EXPECT_EQ(m->GetPattern(nullptr), nullptr);
}

TEST(PatternRegistry, ALookupFromAnotherStaticInitialiserFindsTheSameRegistry)
{
    // before or after the library's initialisers, the registry is the one
    // function-local instance, so an early lookup finds the class or nothing
    BasePattern* now = PatternManager::GetInstance()->GetPattern("RobsterPattern");
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(kEarly == nullptr || kEarly == now);
}

} // namespace
