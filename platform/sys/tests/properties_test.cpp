/*
 * Checks property lookup against real files in a temporary root that HEADUNIT_ROOT points to. The
 * fixture builds and removes that root around each test, and put() writes the raw bytes of one
 * property.
 */
#include <platform/properties.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class Properties : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / ("platform_sys_prop_" + std::to_string(getpid()));
    fs::create_directories(root_ / "data/property");
    setenv("HEADUNIT_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HEADUNIT_ROOT");
    fs::remove_all(root_);
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(root_ / "data/property" / name, std::ios::binary) << content;
  }
  fs::path root_;
};

TEST_F(Properties, reads_value_without_trailing_newline_or_falls_back) {
  put("persist.sys.hn.link", "2\n");
  put("persist.hn.noaec", "1");
  // The value ends at the first \r or \n, so only "a" is left.
  put("two.lines", "a\r\nb\n");
  put("empty", "");
  fs::create_directories(root_ / "data/property/a.directory");
  struct Case {
    const char* name;
    const char* def;
    const char* want;
  } cases[] = {
      {"persist.sys.hn.link", "", "2"},
      {"persist.hn.noaec", "0", "1"},
      {"two.lines", "", "a"},
      {"empty", "x", ""},
      {"missing.prop", "", ""},
      {"missing.prop", "dflt", "dflt"},
      {"a.directory", "dflt", "dflt"},
      {"../property/persist.hn.noaec", "bad", "bad"},
      {"a/b", "bad", "bad"},
      {"", "bad", "bad"},
      {"x;rm -rf /", "bad", "bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_getprop(c.name, c.def), c.want) << c.name;
  EXPECT_EQ(platform_getprop(nullptr, "d"), "d");
}

TEST_F(Properties, c_form_cuts_to_capacity) {
  put("long.value", "abcdefghij\n");
  char out[5];
  // Five bytes hold four characters and the closing NUL.
  EXPECT_EQ(platform_getprop_c("long.value", out, sizeof out, nullptr), 4u);
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(platform_getprop_c("missing", out, sizeof out, nullptr), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(platform_getprop_c("long.value", out, 0, nullptr), 0u);
}
