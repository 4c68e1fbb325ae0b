/*
 * Writes through the Android log calls into a file in a fresh temporary directory and checks the
 * text read back. The writer looks up HEADUNIT_LOG for every line, so setting or clearing the
 * variable takes effect at the next call, and once it is cleared lines go to standard error. The
 * size limit is read only when the file is opened, so a test must set it before its first line.
 */
#include <android/log.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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
    // The trailing newline is dropped and one is added, so this still makes a single line.
    __android_log_print(ANDROID_LOG_DEBUG, "trelk", "second\n");
    unsetenv("HEADUNIT_LOG");

    std::string text = read_file(path);
    std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ E trelk: main error: 7\n)"
                    R"(.* D trelk: second\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    unlink(path.c_str());
    rmdir(dir);
}


class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/logtestXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/log.txt";
        setenv("HEADUNIT_LOG", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("HEADUNIT_LOG");
        unsetenv("HEADUNIT_LOG_MAX_BYTES");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_, path_;
};

TEST_F(LogFile, control_bytes_are_written_escaped_one_line_per_entry) {
    // The carriage return and newline lie inside the text, so they are escaped; the tab passes
    // unchanged.
    __android_log_print(ANDROID_LOG_ERROR, "trelk", "----CMD: [%s]----", "AT#\x1b[2J\r\nX\x07\x7f\ty");
    __android_log_print(ANDROID_LOG_INFO, "trelk", "%s\n", "plain");
    std::string text = read_file(path_);
    EXPECT_NE(text.find(": ----CMD: [AT#\\x1b[2J\\r\\nX\\x07\\x7f\ty]----\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": plain\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(LogFile, full_file_becomes_the_one_predecessor_and_a_new_one_starts) {
    setenv("HEADUNIT_LOG_MAX_BYTES", "8192", 1);
    const std::string filler(60, 'x');
    for (int i = 0; i < 2000; ++i) {
        __android_log_print(ANDROID_LOG_INFO, "trelk", "line %04d %s", i, filler.c_str());
    }
    std::string current = read_file(path_);
    std::string older = read_file(path_ + ".1");
    EXPECT_LE(current.size(), 8192u);
    EXPECT_LE(older.size(), 8192u);
    // Rotation happens only when the next line does not fit, so a full file falls short by less
    // than one line, roughly 111 bytes here.
    EXPECT_GT(older.size(), 8192u - 200);
    EXPECT_NE(current.find("line 1999 "), std::string::npos);
    // The predecessor ends where the current file begins.
    int last_older = std::stoi(older.substr(older.rfind("line ") + 5, 4));
    int first_current = std::stoi(current.substr(current.find("line ") + 5, 4));
    EXPECT_EQ(last_older + 1, first_current);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".2"));
}

TEST_F(LogFile, removed_file_is_made_again_and_a_child_appends_whole_lines) {
    __android_log_print(ANDROID_LOG_INFO, "trelk", "first");
    // The writer still holds the removed file open; it sees a link count of zero and creates the
    // path anew, so "first" is lost.
    std::filesystem::remove(path_);
    __android_log_print(ANDROID_LOG_INFO, "trelk", "second");
    // The child inherits the open descriptor; O_APPEND and one write per line keep the lines of
    // both processes whole.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 100; ++i) __android_log_print(ANDROID_LOG_INFO, "trelk", "child %d", i);
        // Ends the child without running the test framework's remaining code or static destructors
        // a second time.
        _exit(0);
    }
    for (int i = 0; i < 100; ++i) __android_log_print(ANDROID_LOG_INFO, "trelk", "parent %d", i);
    int status = 0;
    waitpid(child, &status, 0);
    std::string text = read_file(path_);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find(": second\n"), std::string::npos);
    std::regex whole(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ I trelk: (second|child \d+|parent \d+)\n)");
    std::istringstream lines(text);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) {
        EXPECT_TRUE(std::regex_match(l + "\n", whole)) << l;
    }
    // One "second" and 100 lines from each process; together they stay far below the default
    // limit, so nothing is rotated away.
    EXPECT_EQ(count, 201);
}

}  // namespace
