// libFuzzer target over the phone-link box's lines on the second pty: the
// bytes the box sends are cut into lines as the reader cuts them and each
// line goes through the box's command matching, its challenge answer and
// the scrambled data tunnel to the command rows, whose handlers here only
// read their argument. Input: byte 0 picks the link mode (its low two bits,
// 3 reading as 2) and whether the stack is ready (bit 2); the rest are the
// bytes from the box, delivered in reads of up to BOX_READ_MAX bytes.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "box_channel.h"
#include "command_channel.h"
#include "command_table.h"
#include "service_api.h"

namespace {

uint32_t link_mode = 0;
size_t argument_bytes = 0;

// A handler reads its whole argument, as the real ones do.
void read_argument(const char *arg) {
    if (arg != nullptr) argument_bytes += strlen(arg);
}

// Each line in a buffer of its own size, so that a read past its end is
// caught (the cutter's buffer is far longer than most lines).
void on_line(const char *line) {
    const size_t n = strlen(line) + 1;
    char *copy = new char[n];
    memcpy(copy, line, n);
    on_at_carplay_command(copy);
    delete[] copy;
}

}  // namespace

#define READING_HANDLER(name) \
    void name(const char *arg) { read_argument(arg); }
TRELK_COMMAND_HANDLERS(READING_HANDLER)
#undef READING_HANDLER

// The neighbours of the line channel: the state the box commands read, and
// what the head unit's own channel (same file) needs to link.
volatile uint8_t g_bBtInitFlag = 0;
uint32_t g_phonetype = 0;
uint8_t spp_link_kind = 2;
void send_carplay_version_date_old(void) { send_carplay_ind("BV"); }
void send_carplay_version_date(void) { send_carplay_ind("BW"); }
extern "C" {
uint32_t trelk_read_link_mode(void) { return link_mode; }
int get_serial_ptmfs_fd(void) { return -1; }
int get_ptmfs_fd(void) { return -1; }
uint8_t get_reboot(void) { return 0; }
int entry_test(void) { return 0; }
char *pbap_getLocalName(void) {
    static char name[] = "head unit";
    return name;
}
void trelk_exit_process(const char *) { __builtin_trap(); }
void *qy_serial_socket_reader(void *) { return nullptr; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The lines the channel writes back go nowhere.
    static const int sink = [] {
        command_tables_init();
        return open("/dev/null", O_WRONLY);
    }();
    box_set_descriptor(sink);
    link_mode = data[0] & 3;
    if (link_mode == 3) link_mode = 2;
    g_bBtInitFlag = (data[0] & 4) ? 1 : 0;
    LineCutter cutter{};
    line_cutter_reset(&cutter);
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    for (size_t at = 0; at < size - 1;) {
        const size_t n = size - 1 - at < BOX_READ_MAX ? size - 1 - at : BOX_READ_MAX;
        line_cutter_feed(&cutter, bytes + at, static_cast<long>(n), on_line);
        at += n;
    }
    return 0;
}
