#include "command_fixture_test.h"

#include "bringup.h"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "av_api.h"
#include "box_channel.h"
#include "command_channel.h"
#include "config_pair_list.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "bringup.h"
#include "scheduler.h"
#include "service_api.h"
#include "spp_api.h"
#include "startup.h"

Neighbours g_nb;
Seen g_seen;

void Seen::clear()
{
    std::lock_guard<std::mutex> g(lock);
    handlers.clear();
    p_lines.clear();
    box_data.clear();
    calls.clear();
}

void record_call(const std::string &call)
{
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.calls.push_back(call);
}

std::vector<std::string> take_calls()
{
    std::lock_guard<std::mutex> g(g_seen.lock);
    std::vector<std::string> out;
    out.swap(g_seen.calls);
    return out;
}

// Copies and empties the list under one lock, so a handler recorded meanwhile lands either in this
// result or in the next one.
std::vector<std::pair<std::string, std::string>> Seen::take_handlers()
{
    std::lock_guard<std::mutex> g(lock);
    auto out = handlers;
    handlers.clear();
    return out;
}


// ---- neighbours ----
volatile uint8_t g_bBtInitFlag = 0;
uint32_t g_phonetype = 0;
uint8_t hfp_early_call_flags[2] = {0, 0};
uint8_t spp_link_kind = 2;
uint32_t bt_chip_type = 0x8761A;
char g_pair_state_char = '0';

// Valid only while a PtyChannel with an open master exists; -1 otherwise.
static int s_ptmfs_fd = -1;

extern "C" {
int get_ptmfs_fd(void) { return s_ptmfs_fd; }
uint8_t get_reboot(void) { return g_nb.reboot; }
uint8_t get_btdebug(void) { return g_nb.debug; }
void trelk_exit_process(const char *function)
{
    // stderr is unbuffered, so the line is out before _exit, which flushes no stdio buffers and
    // runs no destructors.
    fprintf(stderr, "%s ExitProcess\n", function);
    _exit(0);
}
void get_current_addr(BdAddr *out) { *out = g_nb.current; }
BdAddr *get_local_addr(void) { return &g_nb.local; }
uint32_t trelk_read_link_mode(void) { return g_nb.link_mode; }
int get_name_by_addr(const BdAddr *, char *name)
{
    // The address is ignored. With no name stored, the caller's buffer stays untouched; otherwise
    // it needs 101 bytes, for 100 characters and the terminator.
    if (g_nb.pair_name.empty()) return 0;
    snprintf(name, 101, "%s", g_nb.pair_name.c_str());
    return 1;
}
// Both outputs are written even when the result is 0; only an empty address marks the entry as
// absent.
int get_name_addr_by_index(int32_t, char *name, char *addr_text)
{
    snprintf(name, PAIR_NAME_OUT_SIZE, "%s", g_nb.entry_name.c_str());
    snprintf(addr_text, PAIR_ADDR_OUT_SIZE, "%s", g_nb.entry_addr.c_str());
    return !g_nb.entry_addr.empty();
}
int is_obd_name(const char *name) { return strstr(name, "OBDII") != nullptr; }
uint32_t get_has_profile(uint32_t index) { return index < 7 ? g_nb.profiles[index] : 0; }
uint8_t hfp_IsAutoAnswer(void) { return g_nb.auto_answer; }
uint8_t hfp_disconnect(void)
{
    record_call("hfp_disconnect");
    g_nb.hfp_disconnects++;
    return 1;
}
uint8_t disconnect_spp(uint8_t instance)
{
    record_call("disconnect_spp(" + std::to_string(instance) + ")");
    g_nb.spp_disconnects.push_back(instance);
    return 1;
}
uint8_t a2dp_Disconnect(void)
{
    record_call("a2dp_Disconnect");
    g_nb.a2dp_disconnects++;
    return 1;
}
char *pbap_getLocalName(void)
{
    static char name[41];
    snprintf(name, sizeof name, "%s", g_nb.local_name.c_str());
    return name;
}
int entry_test(void)
{
    record_call("entry_test");
    g_nb.entry_tests++;
    return g_nb.entry_test_result;
}
char *pbap_getPinCode(void)
{
    // The static buffer is overwritten by the next call and cuts the text at 15 characters. An
    // empty pin still returns a pointer; only has_pin decides on null.
    static char pin[16];
    snprintf(pin, sizeof pin, "%s", g_nb.pin.c_str());
    return g_nb.has_pin ? pin : nullptr;
}
uint8_t pbap_getAutoConnect(void) { return g_nb.auto_connect; }
}

void reset_neighbours()
{
    g_nb = Neighbours{};
    g_phonetype = 0;
    hfp_early_call_flags[0] = hfp_early_call_flags[1] = 0;
    spp_link_kind = 2;
    bt_chip_type = 0x8761A;
    g_pair_state_char = '0';
    set_stack_ready(false);
    // Emptied in place, because the mutex inside Seen cannot be assigned.
    g_seen.clear();
    hu_events_reset_state();
    command_tables_init();
}

void set_stack_ready(bool ready) { __atomic_store_n(&g_bBtInitFlag, ready ? 1 : 0, __ATOMIC_RELEASE); }

// ---- pty ----

static void no_sleep(unsigned) {}

int open_raw_pty(std::string *slave_path)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios t;
    tcgetattr(slave, &t);
    // Raw mode stops the terminal from echoing, waiting for whole lines or translating line ends,
    // so a "\r" arrives as sent. The setting belongs to the terminal, not to this descriptor.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    *slave_path = ptsname(master);
    close(slave);
    return master;
}

PtyChannel::PtyChannel()
{
    master = open_raw_pty(&slave_path);
    if (master < 0) return;
    unit.open(slave_path);
    s_ptmfs_fd = master;
    command_tables_init();
    command_set_descriptor(master);
    command_set_sleep(no_sleep);
}

// Resets the reader and raises the running flag before the thread exists, so the thread starts
// with both in place.
void PtyChannel::start_reader()
{
    command_reader_reset();
    g_command_reader_running = 1;
    pthread_t t;
    // The descriptor travels inside the pointer value itself, so no argument storage has to
    // outlive this call.
    pthread_create(&t, nullptr, command_reader, (void *)(intptr_t)master);
    thread_ = (unsigned long)t;
    running_ = true;
}

void PtyChannel::stop_reader()
{
    // Makes a second stop harmless: the destructor calls this too, and a thread may be joined only
    // once.
    if (!running_) return;
    command_reader_stop();
    pthread_join((pthread_t)thread_, nullptr);
    running_ = false;
}

PtyChannel::~PtyChannel()
{
    // The reader is joined before its descriptor is closed; otherwise it could read from a number
    // already reused for another file.
    stop_reader();
    unit.close();
    command_set_descriptor(-1);
    s_ptmfs_fd = -1;
    if (master >= 0) close(master);
}

// ---- log ----

LogCapture::LogCapture()
{
    char name[] = "/tmp/hu_log_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    // Copied only now, because mkstemp writes the final name over the X characters.
    path_ = name;
    setenv("HEADUNIT_LOG", path_.c_str(), 1);
}

LogCapture::~LogCapture()
{
    unsetenv("HEADUNIT_LOG");
    unlink(path_.c_str());
}

std::string LogCapture::text() const
{
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool LogCapture::contains(const std::string &needle) const
{
    return text().find(needle) != std::string::npos;
}

bool LogCapture::wait_for(const std::string &needle, int timeout_ms) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (contains(needle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a line written during the final sleep, and gives a timeout of 0 a
    // single check.
    return contains(needle);
}
