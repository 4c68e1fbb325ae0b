#pragma once
// A controller on the far end of a pty: answers link establishment, keeps
// its own reliable window, records every packet, and misbehaves on request.

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim_wire.h"

namespace sim {

struct Faults {
    bool withhold_acks = false;       // never acknowledge the host's reliable packets
    bool silent = false;              // read, but send nothing at all
    unsigned corrupt_crc_every = 0;   // every Nth frame sent gets a wrong check
    unsigned corrupt_escape_every = 0;  // every Nth frame sent carries DB 01
    unsigned out_of_sequence_every = 0; // every Nth reliable packet skips a number once
    // The host's UART holds this many unread bytes; a frame that does not fit
    // while the host is not reading is lost, as on a serial line (0: no limit).
    unsigned host_buffer_bytes = 0;
    unsigned lose_host_frame_every = 0;  // every Nth frame from the host is lost on the line
};

// One line of the simulator's own record.
struct LogEntry {
    double time_s;        // since the simulator started
    bool from_host;
    Packet packet;
    uint32_t speed;       // port speed set by the host when the frame arrived
    std::string verdict;  // "ok", or why the frame was dropped
};

class ControllerSim;
// Called for every accepted packet of the host other than link control and
// pure acks; answers go out through sim.send_reliable()/send_unreliable().
using PacketHandler = std::function<void(ControllerSim &sim, const Packet &packet)>;

class ControllerSim {
public:
    ControllerSim();
    ~ControllerSim();

    // Opens a pty and links its slave to link_path. False when that fails.
    bool open(const std::string &link_path);
    bool open_btsnoop(const std::string &path);
    bool open_log(const std::string &path);

    // Services the pty and the timers for up to timeout_ms.
    void poll_once(int timeout_ms);
    // Waits up to timeout_ms for bytes from the host without servicing them,
    // so a caller can wait without holding its own locks.
    void wait_input(int timeout_ms) const;

    void set_faults(const Faults &f);
    // Bytes take as long as on a serial line at the port's speed (11 bits a
    // byte with even parity), both ways; a pty alone moves them at once.
    void set_line_pacing(bool on);
    void set_handler(PacketHandler handler);
    // Controller restart: SYNC on a link that is up, numbering starts again.
    void restart();

    void send_reliable(uint8_t type, std::vector<uint8_t> payload);
    void send_unreliable(uint8_t type, std::vector<uint8_t> payload);

    bool active() const;
    std::vector<LogEntry> log() const;
    // Speed of the pty as the host last set it.
    uint32_t port_speed() const;
    // HCI packets (types 1 to 4) written into the btsnoop file.
    unsigned snoop_records() const;
    unsigned unacked() const;

private:
    enum class State { uninitialised, initialised, active };

    void handle_frame(const std::vector<uint8_t> &frame);
    void handle_link_control(const Packet &p);
    // Returns the verdict; a resend of a packet the capture already holds
    // is logged as "resent" and left out of the capture.
    std::string send_packet(Packet p, bool count_for_faults = true, bool captured_before = false);
    void send_pure_ack();
    void record(bool from_host, const Packet &p, const std::string &verdict);
    void check_retransmit();
    void flush_backlog();
    uint32_t read_speed() const;
    void pace(size_t bytes) const;

    mutable std::recursive_mutex mutex_;
    int master_fd_ = -1;
    int slave_fd_ = -1;  // held open so the pty survives host restarts
    std::string link_path_;
    SlipReader reader_;
    State state_ = State::uninitialised;
    Faults faults_;
    PacketHandler handler_;

    uint8_t rx_expected_ = 0;   // next sequence number from the host
    uint8_t tx_next_seq_ = 0;   // sequence number of the next new reliable packet
    struct Outstanding {
        uint8_t seq;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool captured = false;  // in the btsnoop file: the host sees one HCI packet however often it is resent
    };
    std::vector<Outstanding> window_;  // sent, not yet acknowledged
    std::vector<Outstanding> backlog_; // waiting for room in the window
    double last_reliable_send_s_ = 0;
    unsigned frames_sent_ = 0;
    unsigned reliable_sent_ = 0;
    unsigned frames_received_ = 0;

    double start_s_ = 0;
    std::vector<LogEntry> log_;
    FILE *snoop_ = nullptr;
    FILE *text_log_ = nullptr;
    unsigned snoop_records_ = 0;
    bool line_pacing_ = false;
};

double sim_now_s();

}  // namespace sim
