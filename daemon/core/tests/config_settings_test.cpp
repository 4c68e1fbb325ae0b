/*
 * Tests settings built on the configuration table and on other files under the test's root, from
 * profile switches, gains and properties to the whitelist, debug capture, the unit's own address,
 * the key database and pairing pins. A test puts files in place, calls the daemon function and
 * checks its result, the rewritten file or the log. Link mode is cached for the whole process, so
 * its tests call trelk_forget_link_mode before and after. Shell commands are checked through
 * PlatformSystemRecorder.
 */
#include <sys/stat.h>

#include <platform/system.h>

#include "sc_db.h"

#include "config_fixture_test.h"

TEST_F(ConfigRoot, profile_switches_read_once_with_defaults) {
    load_ini("[CONFIGURE]\nhas_a2dp=0\nhas_hid=1\n");
    // has_a2dp and has_hid come from the file. HF and SPP default to 1 and PAN to 0, while 6 and
    // 1000 lie outside the switches and give 0.
    struct Case {
        uint32_t index;
        uint32_t want;
    } cases[] = {{PROFILE_HF, 1}, {PROFILE_A2DP, 0}, {PROFILE_SPP, 1}, {PROFILE_HID, 1},
                 {PROFILE_OPP, 0}, {PROFILE_PAN, 0},  {6, 0},           {1000, 0}};
    for (const Case& c : cases) EXPECT_EQ(get_has_profile(c.index), c.want) << c.index;
    // Cached: a changed table is not read again.
    load_ini("[CONFIGURE]\nhas_a2dp=1\n");
    EXPECT_EQ(get_has_profile(PROFILE_A2DP), 0u);

    // The cache keeps the 5 as given, while the file gets 1. OPP lives in the cache alone and
    // index 9 is ignored, so the file at the end has no row for either.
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
    // Order matters: the factors are globals, and levels 7 and 9 must keep the 2.2 and 2.8 set by
    // the case before. The level itself is still recorded, so g_mic_gain_level becomes 7.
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
    // Puts the factors back to 1.0 for tests that follow in this process.
    trelk_apply_gains(1, 1);
}

TEST_F(ConfigRoot, link_mode_and_echo_switch_follow_properties) {
    // Just the first character counts: link text 21 gives mode 2, and noaec text 10 gives 2. A
    // link of 7 reads as mode 0, and a space ahead of the 1 makes noaec read as 0.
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
        trelk_forget_link_mode();
        EXPECT_EQ(trelk_read_link_mode(), c.mode) << (c.link ? c.link : "none");
        EXPECT_EQ(trelk_read_noaec(), c.aec) << (c.noaec ? c.noaec : "none");
    }
    trelk_forget_link_mode();
}

TEST_F(ConfigRoot, link_mode_is_read_once_for_every_layer) {
    put(root_ / "data/property/persist.sys.hn.link", "2");
    trelk_forget_link_mode();
    EXPECT_EQ(trelk_read_link_mode(), 2u);
    put(root_ / "data/property/persist.sys.hn.link", "0");
    // The property says 0 by now, but the cached 2 must come back, and the log must not hold the
    // carplay switch line.
    std::string log = logged([] { EXPECT_EQ(trelk_read_link_mode(), 2u); });
    EXPECT_EQ(log.find("carplay switch"), std::string::npos) << log;
    trelk_forget_link_mode();
}

TEST_F(ConfigRoot, property_store_that_cannot_be_read_logs_the_command_and_reads_as_unset) {
    // A directory in place of the property file exists but cannot be read. The value is the same 0
    // as for a missing property, but the failed command must be in the log.
    std::filesystem::create_directories(root_ / "data/property/persist.sys.hn.link");
    std::filesystem::create_directories(root_ / "data/property/persist.hn.noaec");
    trelk_forget_link_mode();
    std::string log = logged([] {
        EXPECT_EQ(trelk_read_link_mode(), 0u);
        EXPECT_EQ(trelk_read_noaec(), 0u);
    });
    EXPECT_NE(log.find("######################################getprop persist.sys.hn.link error"), std::string::npos)
        << log;
    EXPECT_NE(log.find("######################################getprop persist.hn.noaec error"), std::string::npos)
        << log;
    trelk_forget_link_mode();
}

TEST_F(ConfigRoot, whitelist_blocks_addresses_it_does_not_list) {
    auto list = root_ / "data/kvt/bt_whitelist.ini";
    // A result of 1 means blocked. A missing or empty list blocks nobody, and a null address is
    // not blocked. The list is searched as plain text, so other words and commas around an address
    // do no harm. A list in lower case matches 0022580A1B2C, but one in upper case does not match
    // 0022580a1b2c, which is therefore blocked.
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
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    rec.clear();
    trelk_debug_enable();
    EXPECT_TRUE(rec.commands().empty());
}

TEST_F(ConfigRoot, debug_capture_drops_an_oversized_log_first) {
    PlatformSystemRecorder rec;
    auto file = root_ / "data/media/0/trelkdebug/trelklog.txt";
    put(file, "");
    // At 50,000,001 bytes the log is too large, so it is emptied, with sync as the first of the
    // two commands.
    std::filesystem::resize_file(file, 50000001);
    trelk_debug_enable();
    ASSERT_EQ(rec.commands().size(), 2u);
    EXPECT_EQ(rec.commands()[0], "sync");
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(ConfigRoot, debug_capture_refuses_a_path_the_shell_would_parse) {
    PlatformSystemRecorder rec;
    // The space and the semicolon would split the command line, and touch x would run as a command
    // of its own. The path is refused before any command, and the debug flag stays 0.
    auto odd = root_ / "a b;touch x";
    std::filesystem::create_directories(odd);
    setenv("HEADUNIT_ROOT", odd.c_str(), 1);
    trelk_debug_enable();
    EXPECT_TRUE(rec.commands().empty());
    EXPECT_EQ(g_test_btdebug, 0);
    setenv("HEADUNIT_ROOT", root_.c_str(), 1);
}

TEST_F(ConfigRoot, debug_capture_never_follows_a_planted_link) {
    PlatformSystemRecorder rec;
    auto victim = root_ / "victim.txt";
    put(victim, "keep");
    std::filesystem::permissions(victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto dir = root_ / "data/media/0/trelkdebug";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(victim, dir / "trelklog.txt");
    std::string log = logged([] { trelk_debug_enable(); });
    EXPECT_TRUE(rec.commands().empty());
    EXPECT_EQ(g_test_btdebug, 0);
    EXPECT_EQ(std::filesystem::status(victim).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(log.find("is a link, refused"), std::string::npos) << log;
}

TEST_F(ConfigRoot, whitelist_that_is_a_fifo_is_refused_without_waiting) {
    auto list = root_ / "data/kvt/bt_whitelist.ini";
    ASSERT_EQ(mkfifo(list.c_str(), 0666), 0);
    // Opening a fifo for reading would normally wait for a writer. The refused list counts as no
    // list, so the address is not blocked.
    std::string log = logged([] { EXPECT_EQ(is_switch_whitelist("0022580A1B2C"), 0); });
    EXPECT_NE(log.find("not a regular file, refused"), std::string::npos) << log;
}

TEST_F(ConfigRoot, controller_address_is_made_once_when_missing_and_the_setting_wins) {
    // An adapter's address must never become the unit's own.
    load_ini("[CONFIGURE]\nobdaddr=AABBCCDDEEFF\n");
    BdAddr made{};
    trelk_read_local_bdaddr(&made);
    // A lookup by containment would find obdaddr when asked for bdaddr.
    EXPECT_FALSE(made.nap == 0xAABB && made.uap == 0xCC && made.lap == 0xDDEEFF);
    // The high byte of nap is the first byte of the address, and the mask picks its two lowest
    // bits. A nap of 0x0A1B would pass, as 0x0A1B & 0x0300 = 0x0200.
    EXPECT_EQ(made.nap & 0x0300, 0x0200) << "locally administered, not a group address";
    // These 64 values are reserved for inquiry, so no device may use them as its own.
    EXPECT_TRUE(made.lap < 0x9E8B00 || made.lap > 0x9E8B3F) << "no inquiry access code";
    char text[13];
    addr_to_str(text, &made);
    // The text bdaddr= also occurs inside obdaddr=, but that row's address was ruled out above.
    EXPECT_NE(ini().find(std::string("bdaddr=") + text + "\n"), std::string::npos) << ini();

    trelk_config_init();
    BdAddr again{};
    trelk_read_local_bdaddr(&again);
    EXPECT_TRUE(cmnBdAddrEq(&made, &again));

    load_ini("[CONFIGURE]\nobdaddr=AABBCCDDEEFF\nbdaddr=0A1B2C3D4E5F\n");
    BdAddr set{};
    trelk_read_local_bdaddr(&set);
    EXPECT_EQ(set.nap, 0x0A1B);
    EXPECT_EQ(set.uap, 0x2C);
    EXPECT_EQ(set.lap, 0x3D4E5Fu);
}

TEST_F(ConfigRoot, two_units_without_an_address_get_different_ones) {
    BdAddr first{}, second{};
    trelk_read_local_bdaddr(&first);
    // Without the file and after init nothing of the first address may be left, so the second read
    // must make its own.
    std::filesystem::remove(ini_path());
    trelk_config_init();
    trelk_read_local_bdaddr(&second);
    EXPECT_FALSE(cmnBdAddrEq(&first, &second));
}

TEST_F(ConfigRoot, class_of_device_comes_from_the_key_database) {
    // Builds a record as the raw bytes of the struct, the form in which the file holds it: a
    // four-byte version, then records back to back.
    auto record = [](uint32_t lap, uint8_t uap, uint16_t nap, uint32_t cod) {
        ScDbRecord r{};
        r.lap = lap;
        r.uap = uap;
        r.nap = nap;
        r.valid = 1;
        r.key_length = SC_DB_KEY_BYTES;
        r.cod = cod;
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    };
    uint32_t version = SC_DB_FILE_VERSION;
    std::string db(reinterpret_cast<const char*>(&version), sizeof version);
    db += record(0x0A1B2C, 0x22, 0x0011, 0x5A020C) + record(0x334455, 0x66, 0x7788, 0x240404);
    put(root_ / "data/kvt/sc_db.db", db);
    // The second record is asked for first, so the search has to go past one that does not match.
    EXPECT_EQ(get_remote_device_cod_fromfile(0x334455, 0x7788u << 16 | 0x66), 0x240404);
    EXPECT_EQ(get_remote_device_cod_fromfile(0x0A1B2C, 0x0011u << 16 | 0x22), 0x5A020C);
    std::string log = logged([] { EXPECT_EQ(get_remote_device_cod_fromfile(1, 2), -1); });
    EXPECT_NE(log.find("get_remote_device_cod_fromfile error: read record from file error"), std::string::npos)
        << log;

    // The record itself is good; the wrong version alone makes the lookup fail with -1.
    version = 0x12345678;
    put(root_ / "data/kvt/sc_db.db", std::string(reinterpret_cast<const char*>(&version), sizeof version) +
                                         record(0x334455, 0x66, 0x7788, 0x240404));
    EXPECT_EQ(get_remote_device_cod_fromfile(0x334455, 0x7788u << 16 | 0x66), -1);
}

TEST_F(ConfigRoot, remote_name_request_asks_the_service_api_for_that_address) {
    g_test_name_requests.clear();
    EXPECT_EQ(request_remote_name(0x334455, 0x7788u << 16 | 0x66), 0);
    ASSERT_EQ(g_test_name_requests.size(), 1u);
    EXPECT_EQ(g_test_name_requests[0].lap, 0x334455u);
    EXPECT_EQ(g_test_name_requests[0].uap, 0x66);
    EXPECT_EQ(g_test_name_requests[0].nap, 0x7788);
}

TEST_F(ConfigRoot, pairing_pins_come_from_the_ini_with_their_defaults_and_stay_out_of_the_log) {
    // defaultpin, not passkey, sets the first pin. An obdpin of 16 digits is taken, while 17
    // digits fall back to the default, and so does an empty defaultpin.
    struct Case {
        const char *ini;
        const char *pin;
        const char *obd_pin;
    } cases[] = {
        {"[CONFIGURE]\n", "5917", "6039"},
        {"[CONFIGURE]\npasskey=1234\ndefaultpin=0000\nobdpin=1111222233334444\n", "0000", "1111222233334444"},
        // Empty or longer than the controller takes: the default.
        {"[CONFIGURE]\ndefaultpin=\nobdpin=11112222333344445\n", "5917", "6039"},
    };
    for (const Case &c : cases) {
        load_ini(c.ini);
        char pin[CONFIG_PIN_MAX + 1];
        char obd[CONFIG_PIN_MAX + 1];
        std::string log = logged([&] {
            trelk_read_default_pin(pin);
            trelk_read_obd_pin(obd);
        });
        EXPECT_STREQ(pin, c.pin) << c.ini;
        EXPECT_STREQ(obd, c.obd_pin) << c.ini;
        if (std::string(c.pin) != "5917") {
            EXPECT_EQ(log.find(c.pin), std::string::npos) << log;
            EXPECT_EQ(log.find(c.obd_pin), std::string::npos) << log;
        }
    }
}
