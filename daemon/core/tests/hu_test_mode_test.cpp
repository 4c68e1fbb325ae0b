// The factory test file: read only in test conditions, its address and
// number checked before the unit connects and dials.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "cmn.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "service_api.h"

// Runs entry_test on real files in a temporary directory, with the globals and functions it needs
// defined here. The tests choose the restart state and the local name, write the file, and then
// look at the return value, the flag, the number and the recorded connects. The return value and
// the flag say different things: 1 means that conditions and file were found, while test_mode_flag
// shows that the line was accepted.
std::atomic<uint32_t> HfState{1};
volatile uint8_t g_bBtInitFlag = 1;
uint8_t test_mode_flag = 0;
BdAddr test_addr = {};
char test_number[64] = "";

namespace {
uint8_t s_reboot = 0;
std::string s_name;
std::vector<std::string> s_connects;
}  // namespace

extern "C" {
uint8_t get_reboot(void) { return s_reboot; }
// Points into s_name, so it holds only until the name is next assigned.
char *pbap_getLocalName(void) { return &s_name[0]; }
uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t) {
    char text[16];
    // Takes nap from the upper half and uap from the low byte of the packed argument.
    snprintf(text, sizeof text, "%04X%02X%06X", uap_nap >> 16, uap_nap & 0xFF, lap);
    s_connects.push_back(text);
    return 1;
}
}

namespace {

class TestModeFile : public ::testing::Test {
protected:
    // Also called by hand inside the loops below, so it must set every value that a case can
    // change.
    void SetUp() override {
        char dir[] = "/tmp/hu_test_mode_XXXXXX";
        root_ = mkdtemp(dir);
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        mkdir((root_ + "/storage").c_str(), 0755);
        mkdir((root_ + "/storage/usb1").c_str(), 0755);
        s_reboot = 0;
        s_name = "CarKit_trelk";
        s_connects.clear();
        HfState = 1;
        g_bBtInitFlag = 1;
        test_mode_flag = 0;
        test_addr = BdAddr{};
        test_number[0] = '\0';
    }
    void TearDown() override {
        unlink(file().c_str());
        rmdir((root_ + "/storage/usb1").c_str());
        rmdir((root_ + "/storage").c_str());
        rmdir(root_.c_str());
        unsetenv("HEADUNIT_ROOT");
    }
    std::string file() const { return root_ + "/storage/usb1/BTAddr.txt"; }
    void write(const std::string &text) { std::ofstream(file()) << text; }
    std::string root_;
};

TEST_F(TestModeFile, an_ordinary_unit_ignores_a_stick_with_the_file) {
    write("001122334455 0301234\n");
    EXPECT_EQ(entry_test(), 0);
    EXPECT_EQ(test_mode_flag, 0);
    EXPECT_TRUE(s_connects.empty());
}

TEST_F(TestModeFile, a_test_unit_connects_and_keeps_the_number) {
    struct Case {
        // Either condition is enough: restart state 5 with an ordinary name, or state 0 with a
        // "bttest" name.
        uint8_t reboot;
        const char *name;
    } conditions[] = {{5, "CarKit_trelk"}, {0, "bttest-01"}};
    for (const Case &c : conditions) {
        SCOPED_TRACE(c.name);
        // Removes the old directory before SetUp makes a new one and overwrites root_; the last
        // one is left to the framework's own TearDown.
        TearDown();
        SetUp();
        write("001122334455 0301234\r\n");
        // Comes after SetUp, which puts the state back to 0.
        s_reboot = c.reboot;
        s_name = c.name;
        EXPECT_EQ(entry_test(), 1);
        EXPECT_EQ(test_mode_flag, 1);
        EXPECT_STREQ(test_number, "0301234");
        EXPECT_EQ(s_connects, std::vector<std::string>{"001122334455"});
    }
}

TEST_F(TestModeFile, file_lines_are_checked_before_anything_is_kept) {
    s_reboot = 5;
    struct Case {
        std::string line;
        uint8_t flag;
        const char *number;
        size_t connects;
    } cases[] = {
        {"001122334455", 1, "", 1},
        {"", 0, "", 0},
        {"0011223344", 0, "", 0},
        {"00112233445Z 0301234", 0, "", 0},
        {"001122334455 0301234;+CHUP", 0, "", 0},
        {"001122334455 " + std::string(200, '1'), 0, "", 0},
    };
    // Refused are an empty line, an address of 10 digits, one with a Z, a number with ";+CHUP"
    // behind it and one of 200 digits, more than test_number's 64 bytes hold. A bad number also
    // stops the connect, though its address is valid.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        s_reboot = 5;
        write(c.line);
        EXPECT_EQ(entry_test(), 1);
        EXPECT_EQ(test_mode_flag, c.flag);
        EXPECT_STREQ(test_number, c.number);
        EXPECT_EQ(s_connects.size(), c.connects);
    }
}

TEST_F(TestModeFile, nothing_is_read_while_a_phone_is_connected_or_the_stack_is_not_ready) {
    s_reboot = 5;
    write("001122334455");
    // A connected phone gives 0 although the file is there.
    HfState = 3;
    EXPECT_EQ(entry_test(), 0);
    HfState = 1;
    g_bBtInitFlag = 0;
    EXPECT_EQ(entry_test(), 1);  // found, not read
    EXPECT_EQ(test_mode_flag, 0);
    unlink(file().c_str());
    g_bBtInitFlag = 1;
    // With the stack ready again, only the missing file can be the cause of the 0.
    EXPECT_EQ(entry_test(), 0);
}

}  // namespace
