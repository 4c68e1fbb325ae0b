/*
 * Changes HEADUNIT_ROOT in the process environment to try both forms, and unsets it at the end of
 * each test so that the next one starts from the default.
 */
#include <platform/root_path.h>

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(RootPath, prefixes_fixed_paths_with_headunit_root) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {nullptr, "/dev/kvt", "/dev/kvt"},
        {"", "/data/kvt/bt_conf.ini", "/data/kvt/bt_conf.ini"},
        {"/tmp/r", "/dev/kvt", "/tmp/r/dev/kvt"},
        {"/tmp/r/", "/dev/socket/kvt_data", "/tmp/r/dev/socket/kvt_data"},
    };
    for (const Case& c : cases) {
        // A null root stands for an absent variable, which is a separate case from an empty one.
        if (c.root) setenv("HEADUNIT_ROOT", c.root, 1); else unsetenv("HEADUNIT_ROOT");
        EXPECT_EQ(root_path(c.path), c.want);
    }
    unsetenv("HEADUNIT_ROOT");
}

TEST(RootPath, c_form_refuses_a_buffer_too_small) {
    setenv("HEADUNIT_ROOT", "/tmp/r", 1);
    // Eight bytes cannot hold the 14 characters and the NUL.
    char small[8];
    EXPECT_EQ(root_path_c("/dev/kvt", small, sizeof small), nullptr);
    char big[64];
    EXPECT_STREQ(root_path_c("/dev/kvt", big, sizeof big), "/tmp/r/dev/kvt");
    unsetenv("HEADUNIT_ROOT");
}
