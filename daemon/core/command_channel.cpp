/*
 * Reads command lines from a pty, dispatches them to handlers, and writes replies and events back
 * to the same pty. The reader thread polls, cuts the bytes into lines, and passes each to
 * on_at_command, which checks prefix and stack readiness before it looks up a row and calls its
 * handler. Writers on any thread share one descriptor, and a lock keeps their lines whole.
 * trelk_command_start must prepare tables and descriptor before the reader runs. To replace a
 * reader, stop it, let it leave, then reset its state.
 */
#include "command_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "trelk_log.h"
#include <platform/thread.h>

#include "config_settings.h"
#include "hu_events.h"
#include "box_channel.h"
#include "scheduler.h"
#include "service_api.h"
#include "startup.h"


const char *g_command_table[COMMAND_ROWS];
std::atomic<uint8_t> g_command_reader_running{0};
volatile uint8_t g_first_command_flag;
uint32_t g_stack_ready_wait_count;

static char s_empty_codes[COMMAND_ROWS][80];
static char s_empty_templates[IND_ROWS][80];

// Descriptor of the writers, -1 while there is none. The reader does not use it but keeps the one
// passed to its thread.
static std::atomic<int> s_fd{-1};
static std::mutex s_write_lock;
// Set when a write has waited out the stall time, cleared by the next byte taken. Guarded by
// s_write_lock.
static bool s_write_stalled;
static std::atomic<int> s_stall_ms{1000};
static constexpr unsigned kFirstPauseUs = 25;
static void default_sleep(unsigned seconds) { sleep(seconds); }
static std::atomic<CommandSleepFn> s_sleep{default_sleep};
// Wakes a reader blocked in poll when it is told to stop.
static int s_wake_pipe[2] = {-1, -1};
static std::once_flag s_wake_once;

// Line being cut by the reader.
static LineCutter s_cutter;

// Null and empty entries get a zeroed buffer of their own, so after this call every row can go to
// strlen or strncmp without a null check.
void command_tables_init(void)
{
    for (int i = 0; i < COMMAND_ROWS; i++) {
        const char *code = g_command_codes[i];
        g_command_table[i] = (code && code[0]) ? code : s_empty_codes[i];
    }
    for (int i = 0; i < IND_ROWS; i++) {
        const char *t = g_ind_templates[i];
        g_ind_table[i] = (t && t[0]) ? t : s_empty_templates[i];
    }
}

void command_set_descriptor(int descriptor) { s_fd = descriptor; }
void command_set_sleep(CommandSleepFn sleep_fn) { s_sleep = sleep_fn ? sleep_fn : default_sleep; }
void command_set_write_stall_ms(int ms) { s_stall_ms = ms; }

void set_thread_name(const char *name) { platform_set_thread_name(name); }

static uint64_t now_ms()
{
    timespec ts;
    // The monotonic clock keeps a change of wall time from shortening or stretching the stall
    // time.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Writes all bytes, waiting out a slow reader. A reader that takes nothing for
// the stall time makes the channel drop lines without waiting until it reads
// again, so a missing application cannot hold up the stack.
static bool write_all(int fd, const char *bytes, size_t count)
{
    // Held for the whole line, pauses included, so bytes of two lines cannot mix. Other writers
    // wait here meanwhile.
    std::lock_guard<std::mutex> g(s_write_lock);
    size_t done = 0;
    uint64_t last_progress = now_ms();
    // A reader that is only a little behind frees room within tens of
    // microseconds: the first pauses are short, later ones grow.
    unsigned pause_us = kFirstPauseUs;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n > 0) {
            done += (size_t)n;
            s_write_stalled = false;
            last_progress = now_ms();
            pause_us = kFirstPauseUs;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        // Once stalled, a later line still gets one write attempt, which detects a reader that has
        // come back, but it gives up at the first full buffer.
        if (s_write_stalled || now_ms() - last_progress >= (uint64_t)s_stall_ms.load()) {
            s_write_stalled = true;
            break;
        }
        // A pty master reports POLLOUT even when full, so wait by sleeping.
        usleep(pause_us);
        // The pause doubles from 25 us through 3200 to 6400 us and stays there, since only values
        // below 5000 are doubled.
        if (pause_us < 5000) pause_us *= 2;
    }
    if (done == count) s_write_stalled = false;
    return done == count;
}

static void write_line(const char *text, const char *shown);

void send_ind(const char *text) { write_line(text, text); }

// Only the log text is masked; the pty receives the full line. With shown = 3, "ABCDEF" is logged
// as "ABC***".
void send_ind_secret(const char *text, size_t shown)
{
    char masked[COMMAND_READ_MAX];
    snprintf(masked, sizeof masked, "%.*s***", (int)shown, text ? text : "");
    write_line(text, masked);
}

static void write_line(const char *text, const char *shown)
{
    int fd = s_fd;
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: virtual serial port open failed!\n",
                            "send_ind");
        return;
    }
    if (!text) text = "";
    char buf[COMMAND_READ_MAX];
    // Row 0 of the indication table supplies the start of a line, with CR LF as the fallback when
    // it is missing or empty.
    const char *start = g_ind_table[0] && g_ind_table[0][0] ? g_ind_table[0] : "\r\n";
    size_t n = strlen(start);
    memcpy(buf, start, n);
    // A text is one line: line ends inside it would split it.
    for (const char *p = text; *p && n < sizeof buf - 2; p++)
        buf[n++] = (*p == '\r' || *p == '\n') ? ' ' : *p;
    buf[n++] = '\r';
    buf[n++] = '\n';
    if (!write_all(fd, buf, n)) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG,
                            "%s error: ------fd[%d] Error writing to the file.-------", "send_ind",
                            fd);
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "----RSP: [%s]----", shown);
}

void send_bin(uint8_t *bytes, uint32_t length)
{
    int fd = s_fd;
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: virtual serial port open failed!\n",
                            "send_bin");
        return;
    }
    if (!bytes) return;
    // The line end goes into the caller's own buffer, so payload and CR LF leave in one write_all
    // call and no other line gets between them.
    bytes[length] = '\r';
    bytes[length + 1] = '\n';
    char *hex = (char *)malloc((size_t)length * 3 + 1);
    if (hex) {
        // Each byte takes three characters. The NUL that snprintf adds is overwritten by the next
        // byte's digits, which is why the size is 4 and the step 3.
        for (uint32_t i = 0; i < length; i++) snprintf(hex + 3 * i, 4, "%02x ", bytes[i]);
        hex[(size_t)length * 3] = '\0';
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %s", "send_bin", hex);
        free(hex);
    }
    if (!write_all(fd, (const char *)bytes, (size_t)length + 2))
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG,
                            "%s error: ------fd[%d] Error writing to the file.-------", "send_bin",
                            fd);
}

// The lowest matching row wins, so a code that begins with another code must stand in an earlier
// row than the shorter one. Row 0 is not searched.
int command_find_row(const char *text)
{
    for (int row = 1; row < COMMAND_ROWS; row++) {
        // The fallback to the constant table serves lookups made before command_tables_init.
        const char *code = g_command_table[row] ? g_command_table[row] : g_command_codes[row];
        size_t n = strlen(code);
        // An empty code must be skipped, because a zero-length prefix would match any text.
        if (n > 0 && strncmp(text, code, n) == 0) return row;
    }
    return -1;
}

// The stack-ready flag is a plain byte of the service API, set once from the
// scheduler thread; read it as a shared value.
static bool stack_ready(void) { return __atomic_load_n(&g_bBtInitFlag, __ATOMIC_ACQUIRE) != 0; }

static bool starts_with(const char *text, const char *prefix)
{
    if (!prefix) return false;
    size_t n = strlen(prefix);
    // An empty prefix counts as no match, so an empty table row cannot let a line through.
    return n > 0 && strncmp(text, prefix, n) == 0;
}

static void first_command_check(void)
{
    if (g_first_command_flag) return;
    // Set before the checks, so the decision falls once, on the first recognised command, until
    // command_reader_reset clears the flag.
    g_first_command_flag = 1;
    if (get_reboot() != 0) return;
    const char *name = pbap_getLocalName();
    if (name && strstr(name, "bttest"))
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG,
                            "##############CUR TRELK_TEST_BTNAME STEP ENTRYTEST##############");
    else
        entry_test();
}

// Commands whose argument carries a PIN, and how many characters of the
// argument stay readable in the log ("DB": the address before the PIN).
struct SecretArgument {
    int row;
    size_t shown;
};
static constexpr SecretArgument kSecretArguments[] = {{1, 12}, {40, 0}};

// Copies the line and replaces the hidden part of a secret argument with "***". For row 1, twelve
// argument characters stay and the rest is masked; for row 40 nothing of the argument stays. cap
// must be at least 1.
size_t command_loggable_line(const char *line, char *out, size_t cap)
{
    size_t n = strnlen(line, cap - 1);
    memcpy(out, line, n);
    out[n] = '\0';
    const char *prefix = g_command_table[COMMAND_PREFIX_ROW];
    size_t skip = prefix ? strlen(prefix) : 0;
    if (skip > 0 && !starts_with(line, prefix)) return n;
    int row = command_find_row(line + skip);
    for (const SecretArgument &secret : kSecretArguments) {
        if (row != secret.row) continue;
        size_t argument = skip + strlen(g_command_table[row]);
        size_t keep = argument + secret.shown;
        // An argument that ends within its readable part has nothing to hide and gets no stars.
        if (keep < n) {
            n = keep + (size_t)snprintf(out + keep, cap - keep, "%s", "***");
            // snprintf returns the length it wanted to write, which can exceed the space left, so
            // the result is clamped to what out holds.
            if (n > cap - 1) n = cap - 1;
        }
    }
    return n;
}

void on_at_command(const char *line)
{
    // Holds the longest line, three mask characters and the NUL.
    char shown[COMMAND_LINE_MAX + 4];
    command_loggable_line(line, shown, sizeof shown);
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "----CMD: [%s]----", shown);
    const char *prefix = g_command_table[COMMAND_PREFIX_ROW];
    const char *text = line;
    if (prefix && prefix[0]) {
        if (!starts_with(line, prefix)) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: %-6s : Unsupported Command\n",
                                "on_at_command", line);
            return;
        }
        text = line + strlen(prefix);
    }
    // Until the stack is ready only the commands of rows 28 and 56 pass. Others are dropped with a
    // log entry, not queued.
    if (!stack_ready() && !starts_with(text, g_command_table[28]) &&
        !starts_with(text, g_command_table[56])) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: g_bBtInitFlag == FALSE",
                            "on_at_command");
        return;
    }
    int row = command_find_row(text);
    if (row < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: The CMD Is Not Find (%-6s)",
                            "on_at_command", shown);
        return;
    }
    // Runs after the lookup, so an unknown line does not use up the first-command check, and
    // before the handler, so entry_test precedes the first command's work.
    first_command_check();
    CommandHandler handler = g_command_handlers[row];
    // The handler gets the text right behind the code, without prefix or code. It points into the
    // caller's line, which the cutter reuses once the handler returns.
    if (handler) handler(text + strlen(g_command_table[row]));
}

void line_cutter_reset(LineCutter *cutter)
{
    cutter->len = 0;
    cutter->line[0] = '\0';
    cutter->skip_rest = false;
}

// State stays in the cutter between calls, so a line may arrive in pieces: "AT#A" followed by "B",
// CR, LF yields one call with "AT#AB". The LF then finds an empty line and is skipped.
void line_cutter_feed(LineCutter *cutter, const char *bytes, long count, LineFn on_line)
{
    for (long i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (cutter->skip_rest) {
                // This line end closes the dropped line, and normal collection resumes with the
                // next character.
                cutter->skip_rest = false;
                continue;
            }
            if (cutter->len == 0) continue;
            cutter->line[cutter->len] = '\0';
            on_line(cutter->line);
            cutter->len = 0;
            cutter->line[0] = '\0';
            continue;
        }
        if (cutter->skip_rest) continue;
        // 2046 characters fit with their NUL. The 2047th discards what was collected and starts
        // skipping.
        if (cutter->len >= COMMAND_LINE_MAX) {
            // The tail of an over-long line is no command of its own.
            cutter->len = 0;
            cutter->skip_rest = true;
            continue;
        }
        cutter->line[cutter->len++] = c;
    }
}

static void wait_for_stack(void)
{
    // The count carries over between calls, so the reader sleeps at most ten times in all, not per
    // read. After that, lines go on to on_at_command, whose own ready check decides.
    while (g_stack_ready_wait_count < 10 && !stack_ready()) {
        s_sleep.load()(1);
        g_stack_ready_wait_count++;
    }
}

static void make_wake_pipe()
{
    // Non-blocking mode lets command_reader_reset drain the pipe without hanging. If the pipe
    // cannot be made, both ends stay -1 and the reader polls the pty alone.
    if (pipe2(s_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) s_wake_pipe[0] = s_wake_pipe[1] = -1;
}

void command_reader_stop(void)
{
    // The reader thread may still be making the pipe: call_once orders both sides.
    std::call_once(s_wake_once, make_wake_pipe);
    // Cleared before the wake byte is written, so a reader woken by that byte finds the flag
    // already down.
    g_command_reader_running = 0;
    if (s_wake_pipe[1] >= 0) {
        char b = 1;
        ssize_t r = write(s_wake_pipe[1], &b, 1);
        (void)r;
    }
}

void command_reader_reset(void)
{
    // The cutter has no lock, so reset it only while no reader is running.
    line_cutter_reset(&s_cutter);
    g_stack_ready_wait_count = 0;
    g_first_command_flag = 0;
    // The stopped reader leaves the wake byte unread. Left in the pipe, it would make every poll
    // of the next reader return at once.
    if (s_wake_pipe[0] >= 0) {
        char b[16];
        while (read(s_wake_pipe[0], b, sizeof b) > 0) {
        }
    }
}

void *command_reader(void *descriptor)
{
    // The descriptor travels as the pointer's value; there is no memory behind it to free.
    int fd = (int)(intptr_t)descriptor;
    std::call_once(s_wake_once, make_wake_pipe);
    set_thread_name("command_reader");
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s tid=%d\n", "command_reader",
                        (int)syscall(SYS_gettid));
    set_thread_name("trelk command_reader");
    char buf[COMMAND_READ_MAX];
    while (g_command_reader_running) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {s_wake_pipe[0], POLLIN, 0}};
        // Without a timeout, an idle reader sleeps until pty data or the wake byte arrives.
        int r = poll(fds, s_wake_pipe[0] >= 0 ? 2 : 1, -1);
        if (!g_command_reader_running) break;
        if (r < 0) {
            if (errno != EINTR) usleep(100000);
            continue;
        }
        // Input is tested before hang-up, so bytes still waiting are read even when both are
        // reported together.
        if (!(fds[0].revents & POLLIN)) {
            // No application holds the pty open (hang-up): look again later
            // instead of spinning on it.
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) usleep(100000);
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) usleep(100000);
            continue;
        }
        // The bytes just read wait in buf, so commands sent during start-up are delayed rather
        // than lost while the stack comes up.
        wait_for_stack();
        line_cutter_feed(&s_cutter, buf, n, on_at_command);
    }
    return nullptr;
}

int trelk_command_start(void)
{
    // Must precede the threads, whose loops end as soon as they find the flag clear.
    g_command_reader_running = 1;
    command_tables_init();
    int fd = get_ptmfs_fd();
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG,
                            "%s error: get_ptmfs_fd return %d,enforce_process()\n",
                            "trelk_command_start", fd);
        trelk_exit_process("trelk_command_start");
    }
    // Set before the reader starts, so a handler can already reply to the very first command.
    s_fd = fd;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, command_reader, (void *)(intptr_t)fd) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create command thread error\n",
                            "trelk_command_start");
        return -2;
    }
    pthread_detach(thread);
    if (pthread_create(&thread, nullptr, spp_reader, nullptr) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create spp thread error\n",
                            "trelk_command_start");
        return -2;
    }
    pthread_detach(thread);
    // The pump thread exists in link mode 2 only; in other modes the start is complete with the
    // two readers.
    if (trelk_read_link_mode() == 2) {
        if (pthread_create(&thread, nullptr, qy_serial_socket_reader, nullptr) != 0) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG,
                                "%s error: create qy_serial_socket thread error\n",
                                "trelk_command_start");
            return -2;
        }
        pthread_detach(thread);
    }
    return 0;
}
