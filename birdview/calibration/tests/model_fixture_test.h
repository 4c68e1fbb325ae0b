#pragma once
// Shared by the camera-model tests: the fixture files, temporary files, and
// a test base that loads the fixture lens and sensor tables and tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <LuaSettingInterface.h>

#include "AdjustUtilities.h"

inline const std::string kFixtures = MODEL_FIXTURES;

inline std::string WriteTemp(const std::string& name, const std::string& text)
{
    // unique per process: test cases may run in parallel
    std::string path = testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path) << text;
    return path;
}

class CalibTreeTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(AdjustUtilities::Initialize((kFixtures + "/lenses.lua").c_str(),
                                              (kFixtures + "/sensors.lua").c_str()),
                  ADJUST_OK);
    }
    void SetUp() override { ASSERT_TRUE(mTree.LoadFile((kFixtures + "/calib_tree.lua").c_str())); }

    LuaContext* Ctx() { return mTree.GetImplement(); }

    LuaSettingInterface mTree;
};
