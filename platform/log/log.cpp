#include <android/log.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

char level_letter(int prio) {
    static constexpr char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

// The log file is reopened per line so a test can move or truncate it and
// a forked child writes to the same file with O_APPEND.
int open_sink() {
    const char* path = getenv("HEADUNIT_LOG");
    if (path == nullptr || *path == '\0') {
        return STDERR_FILENO;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd >= 0 ? fd : STDERR_FILENO;
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char msg[4096];
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    if (n < 0) {
        return -1;
    }
    return __android_log_write(prio, tag, msg);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return rc;
}

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);

    std::string line(64 + strlen(text), '\0');
    int head = snprintf(line.data(), line.size(), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: ",
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        ts.tv_nsec / 1000000, static_cast<int>(getpid()),
                        static_cast<long>(syscall(SYS_gettid)), level_letter(prio),
                        tag != nullptr ? tag : "");
    line.resize(head > 0 ? static_cast<size_t>(head) : 0);
    line += text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }

    int fd = open_sink();
    // One write per line keeps lines of several threads and processes whole.
    ssize_t w = write(fd, line.data(), line.size());
    if (fd != STDERR_FILENO) {
        close(fd);
    }
    return w < 0 ? -1 : static_cast<int>(w);
}
