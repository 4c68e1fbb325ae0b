#pragma once
// Stand-ins for the neighbours of the command channel and the event builders,
// and a real pty with the head-unit stand-in on its slave side.

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmn.h"
#include "hu_sim.h"

struct Neighbours {
    uint32_t link_mode = 0;
    uint8_t reboot = 0;
    uint8_t debug = 0;
    BdAddr current{};
    BdAddr local{};
    std::string pair_name;  // name stored for the current address; empty: none
    std::string entry_name; // pair entry read by index
    std::string entry_addr;
    uint8_t auto_connect = 1;
    uint8_t auto_answer = 0;
    uint32_t profiles[7] = {1, 1, 1, 0, 0, 0, 0};
    std::string local_name = "CarKit_trelk";
    bool has_pin = true;
    std::string pin = "0000";
    int entry_tests = 0;
    int entry_test_result = 0;
    int a2dp_disconnects = 0;
    int hfp_disconnects = 0;
    std::vector<int> spp_disconnects;
};

extern Neighbours g_nb;

// What the stand-ins saw.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> handlers;  // name, argument
    std::vector<std::string> p_lines;
    std::vector<std::string> box_data;
    std::vector<std::string> calls;  // neighbour calls, "name(arguments)"
    void clear();
    std::vector<std::pair<std::string, std::string>> take_handlers();
};
extern Seen g_seen;

void record_call(const std::string &call);
std::vector<std::string> take_calls();

// Resets the neighbours, the event state and the stack-ready flag.
void reset_neighbours();
void set_stack_ready(bool ready);

// A raw pty: its master (non-blocking) is returned, its slave's path set;
// no slave descriptor stays open.
int open_raw_pty(std::string *slave_path);

// A pty whose master is the daemon's command descriptor, the head unit on
// its slave, and the reader running on the master.
class PtyChannel {
public:
    PtyChannel();
    ~PtyChannel();
    hu_sim::HeadUnit unit;
    int master = -1;
    std::string slave_path;
    void start_reader();
    void stop_reader();

private:
    int slave_hold_ = -1;
    bool running_ = false;
    unsigned long thread_ = 0;
};

// Collects the log lines of the platform log file while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;
    bool contains(const std::string &needle) const;
    // Waits until needle shows up in the log (real time, bounded).
    bool wait_for(const std::string &needle, int timeout_ms) const;

private:
    std::string path_;
};
