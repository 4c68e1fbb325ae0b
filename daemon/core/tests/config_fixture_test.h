/*
 * Sets up a fresh folder tree for each test, points HEADUNIT_ROOT at it and loads the still empty
 * configuration, then removes the tree again. Tests put text into the ini file with load_ini,
 * which also reloads the table, and compare the table through read1 and read2 or the file through
 * ini.
 */
#pragma once
// A private root with /data/kvt for every configuration test.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "startup.h"

extern uint8_t g_test_a2dpmute;
extern uint8_t g_test_btdebug;
extern std::vector<BdAddr> g_test_name_requests;  // pbap_readRemoteName calls

class ConfigRoot : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        // The process id keeps test programs running at once apart, and the serial number the
        // tests within one.
        root_ = std::filesystem::temp_directory_path() /
                ("trelk_config_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        std::filesystem::create_directories(root_ / "data/kvt");
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        g_test_a2dpmute = 0;
        g_test_btdebug = 0;
        // Profile switches are cached for the whole process, so those of the last test would stay.
        reset_has_profile_cache();
        trelk_config_init();
    }
    void TearDown() override {
        unsetenv("HEADUNIT_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path ini_path() const { return root_ / "data/kvt/bt_conf.ini"; }
    void put_ini(const std::string& text) { put(ini_path(), text); }
    void load_ini(const std::string& text) {
        put_ini(text);
        trelk_config_init();
    }
    std::string ini() const { return slurp(ini_path()); }
    static void put(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that cannot be opened gives an empty string, the same as an empty file.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string fixture(const char* name) {
        return slurp(std::filesystem::path(CONFIG_FIXTURE_DIR) / name);
    }
    std::string read1(const char* key) { return read(CONFIG_SECTION_CONFIGURE, key); }
    std::string read2(const char* key) { return read(CONFIG_SECTION_PAIRLIST, key); }
    static std::string read(uint8_t section, const char* key) {
        // Zeroed, so a missing key gives an empty string; the extra byte is for the terminator.
        char buf[CONFIG_TEXT_MAX + 1] = {0};
        trelk_config_read(section, key, buf, sizeof buf);
        return buf;
    }
    // What act logged.
    std::string logged(const std::function<void()>& act) {
        std::filesystem::path log = root_ / "test.log";
        // Drops the log of an earlier call.
        std::filesystem::remove(log);
        setenv("HEADUNIT_LOG", log.c_str(), 1);
        act();
        unsetenv("HEADUNIT_LOG");
        return slurp(log);
    }
    std::filesystem::path root_;
};
