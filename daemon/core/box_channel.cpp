// Phone-link box channel: the reader of the second pty, the box's command
// set and the writer of lines to it.
#include "box_channel.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trelk_log.h"

#include "command_channel.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "service_api.h"
#include "spp_api.h"
#include "startup.h"

// Clearing this flag ends spp_reader but leaves the descriptor open. The descriptor is closed only
// when g_command_reader_running is zero at the end of the loop.
std::atomic<uint8_t> g_box_threads_running{1};

namespace {

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// The box's fixed greeting and the answer it expects from this daemon before
// it goes on talking on the line.
constexpr const char kBoxChallenge[] = "5A3C96E1F0B4D2870E1C3A5B7D9F2468";
constexpr const char kBoxResponse[] = "HR8E4B1D7A3F09C65E2B7D41A0F3C9E58B";
// sizeof also counts the terminating zero, so one is taken off before comparing.
static_assert(sizeof kBoxChallenge - 1 == 32, "the box sends 32 hex digits");
static_assert(sizeof kBoxResponse - 1 == 34, "the box reads a 34-character answer");

constexpr uint32_t kProjectionPhoneType = 16;
constexpr size_t kZaLengthField = 4;
constexpr size_t kTunnelBufferSize = 2048;
// Upper limit on how long an idle reader takes to notice that it should stop, since the flags are
// looked at between two polls.
constexpr int kIdlePollMs = 100;
constexpr useconds_t kReadRetryUs = 10000;

// Atomic because the reader thread and the callers of send_carplay_ind use it at the same time. A
// negative value means there is no line, and sending then does nothing.
std::atomic<int> s_box_fd{-1};
LineCutter s_cutter;

// The acquire load makes whatever was written before a matching release store of the flag visible
// to the caller that sees it set.
bool stack_ready() { return __atomic_load_n(&g_bBtInitFlag, __ATOMIC_ACQUIRE) != 0; }

// A row without a handler is passed over silently. The row itself is not checked and has to be a
// valid index of g_command_handlers.
void run_row(int row, const char *arg) {
    CommandHandler handler = g_command_handlers[row];
    if (handler != nullptr) handler(arg);
}

// Only link mode 1 carries the data scrambled; in the other modes the argument goes to row 65 as
// it came. In mode 1 an argument such as 0004abcd is decoded from abcd on, and a failed decode
// drops the data and sends nothing on.
void za_send_data(const char *arg) {
    if (trelk_read_link_mode() != 1) {
        run_row(65, arg);
        return;
    }
    // "ZA", four characters of length, then the scrambled hex text.
    if (strlen(arg) < kZaLengthField) {
        LOGE("%s error: no length field (%s)", "on_at_carplay_command", arg);
        return;
    }
    // Filled with zeros and offered to the decoder one byte short, so the result is terminated
    // when the handler of row 65 reads it as a string.
    uint8_t text[kTunnelBufferSize] = {};
    if (spp_tunnel_decode(arg + kZaLengthField, text, sizeof text - 1) < 0) {
        LOGE("%s error: tunnel data dropped", "on_at_carplay_command");
        return;
    }
    run_row(65, reinterpret_cast<const char *>(text));
}

void sp_connect(const char *arg) {
    // Set before the handler of row 64 runs, so that the kind of link is already in place when the
    // connection is started.
    spp_link_kind = g_phonetype == kProjectionPhoneType ? 1 : 2;
    LOGI("%s CONNECT_SPP_ADDRESS: %d", "on_at_carplay_command", static_cast<int>(spp_link_kind));
    run_row(64, arg);
}

void hr_answer(const char *arg) {
    // The greeting may stand anywhere in the argument. Any other text gets no answer and no log
    // line.
    if (strstr(arg, kBoxChallenge) != nullptr) send_carplay_ind(kBoxResponse);
}

// One row number serves two purposes: find_command takes the code from it when code is null, and
// run_command takes the handler when action is null. Where both are given, as for QV, the row goes
// unused. log is a format string with one %s for the function name.
struct BoxCommand {
    const char *code;  // null: the code of command row `row`
    int row;
    const char *log;   // null: none
    void (*action)(const char *arg);  // null: the handler of command row `row`
};

void version_old(const char *) { send_carplay_version_date_old(); }
void version_new(const char *) { send_carplay_version_date(); }

// Link modes 0 and 1, in matching order.
const BoxCommand kBoxCommands[] = {
    {"VE", 62, "%s LOCAL_ADDRESS", nullptr},
    {"ZA", 65, "%s Android auto SPP_SEND_DATA", za_send_data},
    {"SP", 64, nullptr, sp_connect},
    {"SH", 66, "%s SPP_DISCONNECT", nullptr},
    {"SG", 65, "%s SPP_SEND_DATA", nullptr},
    {"CD", 7, "%s DISCONNECT_DEVICE", nullptr},
    {"QI", 122, "%s INQUIRY_CUR_BT_INFO", nullptr},
    {nullptr, 123, "%s CARPLAY_CONNECT", nullptr},
    {nullptr, 124, "%s CARPLAY_DISCONNECT", nullptr},
    {nullptr, 49, "%s INQUIRY_VERSION_DATE", version_old},
    {"QV", 0, "%s INQUIRY_CARPALY_VERSION_DATE", version_new},
};

// Link mode 2; accepted whether the stack is ready or not.
const BoxCommand kBoxLinkCommands[] = {
    {"HR", 0, nullptr, hr_answer},
    {"DR", 7, "%s TRELK_DISCONNECT_DEVICE", nullptr},
    {"IR", 122, "%s TRELK_INQUIRY_CUR_BT_INFO", nullptr},
    {"VR", 0, "%s TRELK_INQUIRY_CARPLAY_VERSION_DATE", version_new},
};

// Returns the first entry whose code begins the text and points arg just behind the code: SP0012
// gives the entry SP with the argument 0012. As the first match wins, a code that begins another
// one must stand after it in the table. Without a match arg keeps its value.
template <size_t N>
const BoxCommand *find_command(const BoxCommand (&table)[N], const char *text, const char **arg) {
    for (const BoxCommand &command : table) {
        const char *code = command.code != nullptr ? command.code : g_command_table[command.row];
        // An empty code would match every text, since comparing zero characters always succeeds,
        // and would hide all entries after it.
        if (code == nullptr || code[0] == '\0') continue;
        size_t n = strlen(code);
        if (strncmp(text, code, n) == 0) {
            *arg = text + n;
            return &command;
        }
    }
    return nullptr;
}

void run_command(const BoxCommand &command, const char *arg) {
    if (command.log != nullptr) LOGI(command.log, "on_at_carplay_command");
    if (command.action != nullptr) {
        command.action(arg);
    } else {
        run_row(command.row, arg);
    }
}

}  // namespace

// send_carplay_ind reads the descriptor anew for every line, while spp_reader takes its copy once
// at the start. The descriptor therefore has to be set before the reader starts, or the reader
// opens one itself.
void box_set_descriptor(int descriptor) { s_box_fd = descriptor; }

void on_at_carplay_command(const char *line) {
    LOGE("----CARPLAY CMD: [%s]----", line);
    const char *prefix = g_command_table[COMMAND_PREFIX_ROW];
    // A missing or empty prefix gives 0, which turns the prefix check off and leaves the whole
    // line to be matched as a command.
    size_t skip = prefix != nullptr ? strlen(prefix) : 0;
    if (skip > 0 && strncmp(line, prefix, skip) != 0) {
        LOGE("%s error: %-6s : Unsupported Command\n", "on_at_carplay_command", line);
        return;
    }
    const char *text = line + skip;
    const char *arg = nullptr;
    // In mode 2 the command is looked up first, and the state of the stack merely decides which
    // error is logged for an unknown one. In the other modes a stack that is not ready stops every
    // command before the lookup.
    if (trelk_read_link_mode() == 2) {
        const BoxCommand *command = find_command(kBoxLinkCommands, text, &arg);
        if (command != nullptr) {
            run_command(*command, arg);
        } else if (!stack_ready()) {
            LOGE("%s error: cur bt init Failed, skip cmd(%s), so return", "on_at_carplay_command", line);
        } else {
            LOGE("%s error: The CMD Is Not Find (%-6s)", "on_at_carplay_command", line);
        }
        return;
    }
    if (!stack_ready()) {
        LOGE("%s error: cur bt init Failed, so return", "on_at_carplay_command");
        return;
    }
    const BoxCommand *command = find_command(kBoxCommands, text, &arg);
    if (command == nullptr) {
        LOGE("%s error: The CMD Is Not Find (%-6s)", "on_at_carplay_command", line);
        return;
    }
    run_command(*command, arg);
}

extern "C" void send_carplay_ind(const char *text) {
    int fd = s_box_fd;
    if (fd < 0) return;
    if (text == nullptr) text = "";
    char buf[COMMAND_READ_MAX];
    // Each line opens with the first entry of the indication table, or with a line end if that
    // entry is missing or empty.
    const char *start = g_ind_table[0] != nullptr && g_ind_table[0][0] != '\0' ? g_ind_table[0] : "\r\n";
    size_t n = strlen(start);
    memcpy(buf, start, n);
    // A text is one line: line ends inside it would split it.
    for (const char *p = text; *p != '\0' && n < sizeof buf - 2; p++) buf[n++] = (*p == '\r' || *p == '\n') ? ' ' : *p;
    // The loop stops two bytes before the end of the buffer, so the line end still fits. A text
    // that is too long is cut, but it remains a complete line.
    buf[n++] = '\r';
    buf[n++] = '\n';
    ssize_t written = write(fd, buf, n);
    // A short write counts as a failure as well. The rest is not sent again.
    if (written != static_cast<ssize_t>(n)) {
        LOGE("%s error: ------fd[%d] Error writing to the file.-------", "send_carplay_ind", fd);
        return;
    }
    // Phone-book entries are many and personal: they stay out of the log.
    if (strncmp(text, "PB", 2) != 0) LOGE("%s ----CARPLAY RSP: [%s]----", "send_carplay_ind", text);
}

// Thread function that waits for bytes, reads them and lets the line cutter call
// on_at_carplay_command for the lines it finds. The commands run on this thread, so a slow handler
// holds up further reading.
extern "C" void *spp_reader(void *) {
    set_thread_name("spp_reader");
    LOGI("%s tid=%d\n", "spp_reader", static_cast<int>(syscall(SYS_gettid)));
    set_thread_name("spp_reader");
    if (s_box_fd < 0) s_box_fd = get_serial_ptmfs_fd();
    int fd = s_box_fd;
    line_cutter_reset(&s_cutter);
    char buf[BOX_READ_MAX];
    while (g_command_reader_running && g_box_threads_running) {
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, kIdlePollMs);
        // A timeout or a failed poll leads straight back to the loop condition, where the two
        // flags are checked.
        if (r <= 0) continue;
        ssize_t n = (pfd.revents & POLLIN) != 0 ? read(fd, buf, sizeof buf) : -1;
        if (n > 0) {
            // A line may arrive in several pieces. The cutter keeps the unfinished part between
            // reads, which is why it is reset only at the start and after a hang-up.
            line_cutter_feed(&s_cutter, buf, n, on_at_carplay_command);
            continue;
        }
        // Nothing to read at the moment is no hang-up, so the part of a line collected so far must
        // be kept.
        if (n < 0 && errno == EAGAIN) continue;
        // The box went away (hang-up): what it sent of a line is no command.
        if (s_cutter.len > 0 || s_cutter.skip_rest) {
            LOGE("%s error: box hung up, %d bytes of a line dropped", "spp_reader", s_cutter.len);
            line_cutter_reset(&s_cutter);
        }
        // After a hang-up poll returns at once instead of waiting. The pause of 10 ms limits the
        // loop to about 100 rounds a second until the box is back.
        usleep(kReadRetryUs);
    }
    // If only g_box_threads_running was cleared, the descriptor stays open and stored in s_box_fd,
    // so a reader started later can go on with it.
    if (g_command_reader_running == 0) {
        close(fd);
        LOGI("%s stoped...", "spp_reader");
    }
    return nullptr;
}
