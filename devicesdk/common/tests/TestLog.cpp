/*
 * Sends the process's log to a file named after its pid and reads back what was added after a
 * LogTail was made.
 */
#include "TestLog.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string LogPath() {
    // Worked out once, so a later change of TMPDIR cannot move the path. An empty TMPDIR counts as
    // unset.
    static const std::string path = [] {
        const char* tmp = getenv("TMPDIR");
        std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        return dir + "/devicesdk_test_log_" + std::to_string(getpid()) + ".txt";
    }();
    return path;
}

// Before main, while the process has one thread: setenv is not safe later.
struct LogSetup {
    LogSetup() {
        std::filesystem::remove(LogPath());
        setenv("HEADUNIT_LOG", LogPath().c_str(), 1);
    }
    ~LogSetup() { std::filesystem::remove(LogPath()); }
} g_logSetup;

long FileSize() {
    std::error_code ec;
    auto size = std::filesystem::file_size(LogPath(), ec);
    // No file yet counts as length 0, so a mark set before the first line covers the whole log.
    return ec ? 0 : static_cast<long>(size);
}

}  // namespace

LogTail::LogTail() : start_(FileSize()) {}

std::string LogTail::Text() const {
    std::ifstream in(LogPath());
    in.seekg(start_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
