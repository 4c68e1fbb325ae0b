// The client's log: every line to the Android log, and to the log file
// while somebody has created it; and the debug switches of the
// configuration file.
#include <android/log.h>
#include <fcntl.h>
#include <platform/root_path.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ClientContext.h"
#include "IpcTiming.h"
#include "tuvilo_ipc_client.h"

extern "C" {
// Formats a message once, sends it to the Android log and, under g_logLock, appends it with a time
// stamp to the log file. print_func_init sets that file's path and reads the configuration, which
// parse_config turns into the switches below. The clock, sleep and file-opening helpers used by
// the client's other files sit beside it. g_logLock is not recursive, so code that holds it must
// not log.
int32_t ipc_client_write_yuv = 0;
int32_t ipc_client_write_h264 = 0;
int32_t ipc_server_write_yuv = 0;
}

namespace {

constexpr char kTag[] = "TUVILO_IPC_CLIENT";
constexpr char kConfigFile[] = "/sdcard/tuvilo_ipc.cfg";

// Lines come from every thread of the client; the handle is shared.
std::mutex g_logLock;
std::string g_logPath;
FILE* g_logFile = nullptr;
// Stays open after reading: non-null marks the configuration as read, while a failed open leaves
// it null and the next print_func_init tries again.
FILE* g_configFile = nullptr;

struct Switch {
    const char* key;
    int32_t* value;
};
const Switch kSwitches[] = {
    {"ipc_client_write_h264", &ipc_client_write_h264},
    {"ipc_client_write_yuv", &ipc_client_write_yuv},
    {"ipc_server_write_yuv", &ipc_server_write_yuv},
};

void parse_config(char* text) {
    char* save = nullptr;
    for (char* token = strtok_r(text, ";", &save); token != nullptr; token = strtok_r(nullptr, ";", &save)) {
        char* eq = strchr(token, '=');
        if (eq == nullptr || eq[1] == '\0') continue;
        for (const Switch& s : kSwitches) {
            // The key is searched for anywhere in the token, so a line break left in front of it
            // by the previous entry does no harm. strtol stops at the first non-digit, and a value
            // without digits gives 0.
            if (strstr(token, s.key) != nullptr) *s.value = static_cast<int32_t>(strtol(eq + 1, nullptr, 10));
        }
    }
}

}  // namespace

IpcTiming& ipc_timing() {
    static IpcTiming timing;
    return timing;
}

extern "C" {

void print_func_init(const char* logPath) {
    std::lock_guard<std::mutex> guard(g_logLock);
    if (logPath != nullptr) g_logPath = root_path(logPath);
    if (g_configFile != nullptr) return;  // read once
    g_configFile = fopen(root_path(kConfigFile).c_str(), "r");
    if (g_configFile == nullptr) return;
    char text[1025] = {};
    size_t n = fread(text, 1, 1024, g_configFile);
    text[n] = '\0';
    parse_config(text);
}

void print_func_line(int priority, const char* format, ...) {
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);

    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char line[1100];
    snprintf(line, sizeof line, "[%02d%02d %02d:%02d:%02d]  %s\n", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, message);
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        if (!g_logPath.empty() && access(g_logPath.c_str(), F_OK) == 0) {
            // Without O_CREAT the file has to exist already; once it is deleted, the branch below
            // closes the handle.
            if (g_logFile == nullptr) g_logFile = open_external_file(g_logPath, O_WRONLY | O_APPEND, "a");
            if (g_logFile != nullptr) {
                fputs(line, g_logFile);
                fflush(g_logFile);
            }
        } else if (g_logFile != nullptr) {
            fclose(g_logFile);
            g_logFile = nullptr;
        }
    }
    __android_log_write(priority, kTag, message);
}

int64_t GetCurSysTime(void) {
    if (auto clock = ipc_timing().clock.load()) return clock();
    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) return -1;
    // In milliseconds: 2 s and 345678 us give 2345.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void mysleep(int ms) {
    if (ms <= 0) return;
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the unslept time in ts when a signal interrupts it, so the loop sleeps just
    // the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // extern "C"

FILE* open_external_file(const std::string& path, int flags, const char* mode) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    // fclose on the returned FILE also closes fd; only when fdopen fails must fd be closed by
    // hand.
    if (f == nullptr) close(fd);
    return f;
}
