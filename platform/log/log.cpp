#include <android/log.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

// The file layer stands in for the platform's log ring: the file named by
// HEADUNIT_LOG is kept open, and once it would pass HEADUNIT_LOG_MAX_BYTES
// (4 MiB by default) it becomes "<name>.1", replacing the older one, and a
// new file is started. Several processes may share the file (the supervisor
// and its children): each line is one write with O_APPEND.

namespace {

constexpr size_t kDefaultMaxBytes = 4u << 20;
// Smallest cap taken from the setting: a few lines must fit.
constexpr size_t kMinMaxBytes = 4096;
constexpr size_t kMessageMax = 4096;
// Every byte of a message may become four ("\x1b"), plus the line head.
constexpr size_t kLineMax = 4 * kMessageMax + 128;

char level_letter(int prio) {
    static constexpr char kLetters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

struct Sink {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::string path;  // HEADUNIT_LOG the descriptor belongs to
    int fd = -1;
    bool regular = false;
    size_t max_bytes = kDefaultMaxBytes;
    pid_t pid = 0;            // cached, reset in a forked child
    unsigned generation = 1;  // bumped in a forked child: thread ids change
};

Sink g_sink;

void lock_for_fork() { pthread_mutex_lock(&g_sink.lock); }
void unlock_after_fork() { pthread_mutex_unlock(&g_sink.lock); }
void unlock_in_child() {
    g_sink.pid = 0;
    ++g_sink.generation;
    pthread_mutex_unlock(&g_sink.lock);
}

pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;
void install_fork_handlers() { pthread_atfork(lock_for_fork, unlock_after_fork, unlock_in_child); }

size_t max_bytes_setting() {
    const char *text = getenv("HEADUNIT_LOG_MAX_BYTES");
    if (text == nullptr || *text == '\0') return kDefaultMaxBytes;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0' || v < kMinMaxBytes) return kDefaultMaxBytes;
    return static_cast<size_t>(v);
}

// Sink lock held.
void close_sink() {
    if (g_sink.fd >= 0) close(g_sink.fd);
    g_sink.fd = -1;
}

void open_sink(const char *path) {
    close_sink();
    g_sink.path = path;
    g_sink.max_bytes = max_bytes_setting();
    g_sink.fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st;
    g_sink.regular = g_sink.fd >= 0 && fstat(g_sink.fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The file is full: it becomes "<path>.1". Another process may have done so
// already; then only the new file is opened.
void rotate_sink(size_t line_bytes) {
    flock(g_sink.fd, LOCK_EX);
    struct stat mine, named;
    bool still_named = fstat(g_sink.fd, &mine) == 0 && stat(g_sink.path.c_str(), &named) == 0 &&
                       mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
    if (still_named && static_cast<size_t>(mine.st_size) + line_bytes > g_sink.max_bytes) {
        std::string older = g_sink.path + ".1";
        rename(g_sink.path.c_str(), older.c_str());
    }
    flock(g_sink.fd, LOCK_UN);
    std::string path = g_sink.path;
    open_sink(path.c_str());
}

// Sink lock held: the descriptor for this line, or -1 for standard error.
int sink_for(size_t line_bytes) {
    const char *path = getenv("HEADUNIT_LOG");
    if (path == nullptr || *path == '\0') {
        close_sink();
        g_sink.path.clear();
        return -1;
    }
    if (g_sink.fd < 0 || g_sink.path != path) open_sink(path);
    if (g_sink.fd < 0 || !g_sink.regular) return g_sink.fd;
    struct stat st;
    if (fstat(g_sink.fd, &st) != 0 || st.st_nlink == 0) {
        open_sink(path);  // removed or replaced under us: start the file anew
    } else if (static_cast<size_t>(st.st_size) + line_bytes > g_sink.max_bytes) {
        rotate_sink(line_bytes);
    }
    return g_sink.fd;
}

// Appends text with control bytes written as escapes, so a line read with a
// terminal can neither break into several lines nor send it commands.
size_t append_escaped(char *out, size_t at, const char *text) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t end = strlen(text);
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F) {
            out[at++] = static_cast<char>(c);
        } else if (c == '\t') {
            out[at++] = '\t';
        } else if (c == '\n' || c == '\r') {
            out[at++] = '\\';
            out[at++] = c == '\n' ? 'n' : 'r';
        } else {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = kHex[c >> 4];
            out[at++] = kHex[c & 0xF];
        }
    }
    return at;
}

// Local time of a second, kept per thread: converting costs more than the line.
struct TimeCache {
    time_t second = -1;
    char text[16];  // "MM-DD HH:MM:SS"
};
thread_local TimeCache t_time;
thread_local long t_tid = 0;
thread_local unsigned t_tid_generation = 0;

// Right-aligned decimal in width characters, as "%*ld".
size_t put_number(char *out, size_t at, long value, int width) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) digits[n++] = '-';
    for (int pad = width - n; pad > 0; --pad) out[at++] = ' ';
    while (n > 0) out[at++] = digits[--n];
    return at;
}

// "MM-DD HH:MM:SS.mmm  pid   tid L tag: ", as the log reader shows it.
size_t format_head(char *out, const char *time_text, long msec, long pid, long tid, char level, const char *tag) {
    size_t at = strlen(time_text);
    memcpy(out, time_text, at);
    out[at++] = '.';
    out[at++] = static_cast<char>('0' + msec / 100 % 10);
    out[at++] = static_cast<char>('0' + msec / 10 % 10);
    out[at++] = static_cast<char>('0' + msec % 10);
    out[at++] = ' ';
    at = put_number(out, at, pid, 5);
    out[at++] = ' ';
    at = put_number(out, at, tid, 5);
    out[at++] = ' ';
    out[at++] = level;
    out[at++] = ' ';
    size_t tag_len = strnlen(tag, 64);
    memcpy(out + at, tag, tag_len);
    at += tag_len;
    out[at++] = ':';
    out[at++] = ' ';
    return at;
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char msg[kMessageMax];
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
    pthread_once(&g_fork_once, install_fork_handlers);
    if (text == nullptr) {
        text = "";
    }
    if (strlen(text) >= kMessageMax) {
        // Longer than any formatted line: cut, as the formatting would.
        static thread_local char cut[kMessageMax];
        memcpy(cut, text, kMessageMax - 1);
        cut[kMessageMax - 1] = '\0';
        text = cut;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != t_time.second) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        snprintf(t_time.text, sizeof t_time.text, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        t_time.second = ts.tv_sec;
    }

    char line[kLineMax];
    pthread_mutex_lock(&g_sink.lock);
    if (g_sink.pid == 0) g_sink.pid = getpid();
    if (t_tid_generation != g_sink.generation) {
        t_tid = static_cast<long>(syscall(SYS_gettid));
        t_tid_generation = g_sink.generation;
    }
    size_t len = format_head(line, t_time.text, ts.tv_nsec / 1000000, g_sink.pid, t_tid, level_letter(prio),
                             tag != nullptr ? tag : "");
    len = append_escaped(line, len, text);
    line[len++] = '\n';
    int fd = sink_for(len);
    // One write per line keeps lines of several threads and processes whole.
    ssize_t w = write(fd >= 0 ? fd : STDERR_FILENO, line, len);
    pthread_mutex_unlock(&g_sink.lock);
    return w < 0 ? -1 : static_cast<int>(w);
}
