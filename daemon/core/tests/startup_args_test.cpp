// Command line, speeds and UART device choice of start-up.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "startup_steps.h"

namespace {

// One command line and its expected outcome. The two block_ texts are compared only when block is
// true.
struct ArgsCase {
    const char *name;
    std::vector<std::string> args;  // after the program name
    std::string serial_path;        // "@" = the default under the root
    bool block;
    std::string block_device;
    std::string block_baud;
};

class StartupArgs : public ::testing::TestWithParam<ArgsCase> {
protected:
    // Fixes the root, so the default device becomes "/hu-root/dev/ttyS0". Only the text of the
    // path is compared; the folder need not exist.
    void SetUp() override { setenv("HEADUNIT_ROOT", "/hu-root", 1); }
    void TearDown() override { unsetenv("HEADUNIT_ROOT"); }
};

TEST_P(StartupArgs, picks_device_and_argument_block) {
    const ArgsCase &c = GetParam();
    // argv points into these strings, so storage must not grow or change once the pointers are
    // taken.
    std::vector<std::string> storage = {"trelkd"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (auto &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    // A marker that is not null: a null afterwards proves that trelk_parse_args stored it, not
    // that it left the pointer alone.
    TrelkArgBlock *block = reinterpret_cast<TrelkArgBlock *>(1);
    trelk_parse_args(static_cast<int>(storage.size()), argv.data(), &block);

    EXPECT_EQ(std::string(g_serial_path), c.serial_path == "@" ? "/hu-root/dev/ttyS0" : c.serial_path);
    // Stops the test on a mismatch, so a block that should not exist is not compared further.
    ASSERT_EQ(block != nullptr, c.block);
    if (block != nullptr) {
        EXPECT_EQ(std::string(block->device), c.block_device);
        EXPECT_EQ(std::string(block->baud), c.block_baud);
        // The block belongs to the caller and is released with free.
        free(block);
    }
}

// Longer than the 255 characters that are kept, so the expected texts lose the last 45.
const std::string kLong(300, 'x');

// The number of arguments decides: one sets the device without a block, two or three give a block
// with the third ignored, and four drop the whole line, including the device, in favour of the
// defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupArgs,
    ::testing::Values(
        ArgsCase{"none", {}, "@", false, "", ""},
        ArgsCase{"device_only", {"/dev/ttyUSB1"}, "/dev/ttyUSB1", false, "", ""},
        ArgsCase{"device_and_baud", {"/dev/ttyS2", "921600"}, "/dev/ttyS2", true, "/dev/ttyS2", "921600"},
        ArgsCase{"third_ignored", {"/dev/ttyS2", "921600", "x"}, "/dev/ttyS2", true, "/dev/ttyS2", "921600"},
        ArgsCase{"too_many", {"a", "b", "c", "d"}, "@", false, "", ""},
        ArgsCase{"long_device_cut", {kLong}, kLong.substr(0, 255), false, "", ""},
        ArgsCase{"long_pair_cut", {kLong, kLong}, kLong.substr(0, 255), true, kLong.substr(0, 255),
                 kLong.substr(0, 255)}),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return std::string(info.param.name); });

// Input and expected speeds of one case. With block false a null block is passed and baud_text
// plays no part; configured 0 stands for no configured speed.
struct BaudCase {
    const char *name;
    bool block;
    const char *baud_text;
    uint32_t configured;
    uint32_t reset;      // speed of the controller reset after a restart
    uint32_t operating;  // speed the bring-up switches to
};

class StartupBaud : public ::testing::TestWithParam<BaudCase> {};

TEST_P(StartupBaud, reset_and_operating_speeds) {
    const BaudCase &c = GetParam();
    TrelkArgBlock block{};
    snprintf(block.baud, sizeof block.baud, "%s", c.baud_text);
    const TrelkArgBlock *b = c.block ? &block : nullptr;
    EXPECT_EQ(trelk_reset_baud(b, c.configured), c.reset);
    EXPECT_EQ(trelk_operating_baud(b, c.configured), c.operating);
}

// Without a block both speeds are the configured one, or 500000 when that is 0. A block takes
// precedence even when its text is unusable: "block_without_baud" gives 500000 and 115200, not the
// configured 921600. 99999999999 does not fit in 32 bits and counts as unusable too.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupBaud,
    ::testing::Values(BaudCase{"defaults", false, "", 0, 500000, 500000},
                      BaudCase{"configured", false, "", 921600, 921600, 921600},
                      BaudCase{"given", true, "1500000", 921600, 1500000, 1500000},
                      BaudCase{"block_without_baud", true, "", 921600, 500000, 115200},
                      BaudCase{"not_a_number", true, "fast", 0, 500000, 115200},
                      BaudCase{"trailing_junk", true, "115200x", 0, 500000, 115200},
                      BaudCase{"zero", true, "0", 0, 500000, 115200},
                      BaudCase{"too_fast", true, "99999999999", 0, 500000, 115200}),
    [](const ::testing::TestParamInfo<BaudCase> &info) { return std::string(info.param.name); });

// GetSerialIndex works on the global g_serial_path, so each test sets it through use() before the
// call, with files in a fresh folder deciding the outcome.
class SerialIndex : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/serial-index-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void use(const std::string &path) { snprintf(g_serial_path, sizeof g_serial_path, "%s", path.c_str()); }
    std::string dir_;
};

TEST_F(SerialIndex, tmp_file_beside_the_device_is_opened_instead) {
    // The temporary stream creates an empty file and closes it at the end of the statement, so the
    // file exists before the lookup.
    std::ofstream(dir_ + "/ttyS0.tmp") << "";
    use(dir_ + "/ttyS0");
    EXPECT_EQ(std::string(GetSerialIndex()), dir_ + "/ttyS0.tmp");
    // Chosen once, the .tmp path stays.
    EXPECT_EQ(std::string(GetSerialIndex()), dir_ + "/ttyS0.tmp");
}

TEST_F(SerialIndex, device_is_kept_without_tmp_file_or_when_too_long) {
    use(dir_ + "/ttyS1");
    EXPECT_EQ(std::string(GetSerialIndex()), dir_ + "/ttyS1");

    // 24 characters of folder, a slash and 130 letters make 155, and the path has to come back
    // whole.
    std::string long_name = dir_ + "/" + std::string(130, 'd');
    use(long_name);
    EXPECT_EQ(std::string(GetSerialIndex()), long_name);
}

// The variable can shorten the wait, down to 0, but not lengthen it: 9000 falls back to 4000, as
// do text that is no number and an empty value.
TEST(StartDelay, four_seconds_unless_shortened_by_environment) {
    struct {
        const char *value;
        uint32_t ms;
    } cases[] = {{nullptr, 4000}, {"100", 100}, {"0", 0}, {"abc", 4000}, {"9000", 4000}, {"", 4000}};
    for (const auto &c : cases) {
        if (c.value != nullptr) {
            setenv("TRELKD_START_DELAY_MS", c.value, 1);
        } else {
            // The null case clears the variable, so a value from the calling environment cannot
            // leak in.
            unsetenv("TRELKD_START_DELAY_MS");
        }
        EXPECT_EQ(trelk_start_delay_ms(), c.ms) << (c.value != nullptr ? c.value : "(unset)");
    }
    unsetenv("TRELKD_START_DELAY_MS");
}

}  // namespace
