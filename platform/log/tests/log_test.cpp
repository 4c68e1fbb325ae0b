#include <android/log.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(AndroidLog, appends_line_with_time_pid_tid_level_tag_to_named_file) {
    char dir[] = "/tmp/logtestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/log.txt";
    setenv("HEADUNIT_LOG", path.c_str(), 1);

    __android_log_print(ANDROID_LOG_ERROR, "trelk", "%s error: %d", "main", 7);
    __android_log_print(ANDROID_LOG_DEBUG, "trelk", "second\n");
    unsetenv("HEADUNIT_LOG");

    std::string text = read_file(path);
    std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ E trelk: main error: 7\n)"
                    R"(.* D trelk: second\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
