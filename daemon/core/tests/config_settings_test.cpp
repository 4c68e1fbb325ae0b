#include <platform/system.h>

#include "config_fixture_test.h"

TEST_F(ConfigRoot, profile_switches_read_once_with_defaults) {
    load_ini("[CONFIGURE]\nhas_a2dp=0\nhas_hid=1\n");
    struct Case {
        uint32_t index;
        uint32_t want;
    } cases[] = {{PROFILE_HF, 1}, {PROFILE_A2DP, 0}, {PROFILE_SPP, 1}, {PROFILE_HID, 1},
                 {PROFILE_OPP, 0}, {PROFILE_PAN, 0},  {6, 0},           {1000, 0}};
    for (const Case& c : cases) EXPECT_EQ(get_has_profile(c.index), c.want) << c.index;
    // Cached: a changed table is not read again.
    load_ini("[CONFIGURE]\nhas_a2dp=1\n");
    EXPECT_EQ(get_has_profile(PROFILE_A2DP), 0u);

    set_has_profile(PROFILE_PAN, 5);
    EXPECT_EQ(get_has_profile(PROFILE_PAN), 5u);
    EXPECT_EQ(read1("has_pan"), "1");
    set_has_profile(PROFILE_OPP, 1);
    EXPECT_EQ(get_has_profile(PROFILE_OPP), 1u);
    set_has_profile(PROFILE_OPP, 0);
    set_has_profile(9, 1);
    EXPECT_EQ(ini(), "[CONFIGURE]\nhas_a2dp=1\nhas_pan=1\n");
}

TEST_F(ConfigRoot, gain_levels_map_to_factors) {
    load_ini("[CONFIGURE]\nmicgain=3\n");
    EXPECT_EQ(trelk_read_micgain(), 3u);
    EXPECT_EQ(trelk_read_spkgain(), 1u);
    EXPECT_TRUE(trelk_write_spkgain(2));
    EXPECT_EQ(trelk_read_spkgain(), 2u);
    struct Case {
        uint32_t mic, spk;
        float mic_factor, spk_factor;
    } cases[] = {
        {0, 0, 0.8f, 0.8f}, {1, 1, 1.0f, 1.0f}, {2, 2, 1.0f, 2.4f},
        {3, 3, 2.2f, 2.8f}, {7, 9, 2.2f, 2.8f},  // unknown levels keep the factor
    };
    for (const Case& c : cases) {
        trelk_apply_gains(c.mic, c.spk);
        EXPECT_FLOAT_EQ(g_mic_gain_factor, c.mic_factor) << c.mic;
        EXPECT_FLOAT_EQ(g_spk_gain_factor, c.spk_factor) << c.spk;
        EXPECT_EQ(g_mic_gain_level, c.mic);
    }
    trelk_apply_gains(1, 1);
}

TEST_F(ConfigRoot, link_mode_and_echo_switch_follow_properties) {
    struct Case {
        const char* link;  // nullptr: no property file
        uint32_t mode;
        const char* noaec;
        uint8_t aec;
    } cases[] = {
        {"2\n", 2, "1\n", 2}, {"1", 1, "0", 0},      {"0", 0, "10", 2}, {"7", 0, "", 0},
        {"", 0, "yes", 0},    {nullptr, 0, nullptr, 0}, {"21", 2, " 1", 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_ / "data/property");
        if (c.link) put(root_ / "data/property/persist.sys.hn.link", c.link);
        if (c.noaec) put(root_ / "data/property/persist.hn.noaec", c.noaec);
        EXPECT_EQ(trelk_read_link_mode(), c.mode) << (c.link ? c.link : "none");
        EXPECT_EQ(trelk_read_noaec(), c.aec) << (c.noaec ? c.noaec : "none");
    }
}

TEST_F(ConfigRoot, whitelist_blocks_addresses_it_does_not_list) {
    auto list = root_ / "data/kvt/bt_whitelist.ini";
    struct Case {
        const char* content;  // nullptr: no file
        const char* addr;
        int want;
    } cases[] = {
        {nullptr, "0022580A1B2C", 0},
        {"", "0022580A1B2C", 0},
        {"phones: 0022580a1b2c, 112233445566", "0022580A1B2C", 0},
        {"0022580A1B2C", "0022580A1B2C", 0},
        {"112233445566\n", "0022580A1B2C", 1},
        {"0022580A1B2C", "0022580a1b2c", 1},  // only the given text and its lower case are searched
        {"0022580A1B2C", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(list);
        if (c.content) put(list, c.content);
        EXPECT_EQ(is_switch_whitelist(c.addr), c.want) << (c.content ? c.content : "none") << " " << c.addr;
    }
}

TEST_F(ConfigRoot, debug_capture_starts_logcat_once) {
    PlatformSystemRecorder rec;
    auto file = root_ / "data/media/0/trelkdebug/trelklog.txt";
    trelk_debug_enable();
    EXPECT_EQ(rec.commands(), std::vector<std::string>{"logcat -v time -s trelk DEBUG >> " + file.string() + " &"});
    EXPECT_EQ(g_test_btdebug, 1);
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::all);
    rec.clear();
    trelk_debug_enable();
    EXPECT_TRUE(rec.commands().empty());
}

TEST_F(ConfigRoot, debug_capture_drops_an_oversized_log_first) {
    PlatformSystemRecorder rec;
    auto file = root_ / "data/media/0/trelkdebug/trelklog.txt";
    put(file, "");
    std::filesystem::resize_file(file, 50000001);
    trelk_debug_enable();
    ASSERT_EQ(rec.commands().size(), 2u);
    EXPECT_EQ(rec.commands()[0], "sync");
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(ConfigRoot, debug_capture_refuses_a_path_the_shell_would_parse) {
    PlatformSystemRecorder rec;
    auto odd = root_ / "a b;touch x";
    std::filesystem::create_directories(odd);
    setenv("HEADUNIT_ROOT", odd.c_str(), 1);
    trelk_debug_enable();
    EXPECT_TRUE(rec.commands().empty());
    EXPECT_EQ(g_test_btdebug, 0);
    setenv("HEADUNIT_ROOT", root_.c_str(), 1);
}
