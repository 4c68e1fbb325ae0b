#pragma once
// A second device behind the simulated controller: a phone that pages the
// host or is paged by it, answers the link-level commands aimed at it as a
// controller and its peer would, and plays a script. Written from the HCI
// command, event and ACL data formats, apart from the daemon's code.
//
// A script is data: a list of steps, each either something the phone sends
// or something it expects from the host next. Steps name a kind from the
// step tables (phone_steps.h); a protocol adds its kinds in a table of its
// own and the driver stays as it is.
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct HciPacket {
    uint8_t type;  // 1 command, 2 ACL, 4 event (the three-wire packet types)
    std::vector<uint8_t> bytes;
};

struct Step {
    enum Kind { send, expect } kind;
    std::string what;                        // kind name in the step tables
    std::map<std::string, uint32_t> args;    // fields of the step
    std::vector<uint8_t> data;               // payload where the step carries one
};
using Script = std::vector<Step>;

uint32_t step_arg(const Step &s, const std::string &name, uint32_t fallback);

struct PhoneConfig {
    uint8_t addr[6];               // little-endian, as on the wire
    uint32_t class_of_device = 0x5A020C;
    uint16_t handle = 0x0042;      // handle the controller gives the link
    uint8_t features[8] = {0xFF, 0xFE, 0x8F, 0xFE, 0xD8, 0x3F, 0x5B, 0x87};
    uint8_t page1_byte0 = 0x01;    // host supports simple pairing
    uint16_t acl_packets = 8;      // buffers the controller announced to the host
    uint16_t sync_handle = 0x0101; // handle the controller gives a SCO/eSCO link
    uint8_t sco_packet_bytes = 48; // SCO data per packet on this controller variant
};

// The phone's synchronous link as its controller keeps it (sco_steps.cpp).
struct SyncLinkState {
    bool requested = false;      // the phone asked for a link; no answer yet
    uint8_t request_type = 2;    // link type asked for: 0 SCO, 2 eSCO
    bool up = false;
    bool esco = false;
    // What the controller answers next, as expect steps ask: the interval
    // reported for an eSCO link (-1: as its packet type needs), a status
    // for the next set-up or change from the peer, or for the command itself.
    int report_interval = -1;
    uint8_t refuse = 0;
    uint8_t refuse_command = 0;
    std::vector<std::vector<uint8_t>> host_sco;  // the host's SCO packets, as they came
};

class ScriptedPhone {
public:
    explicit ScriptedPhone(const PhoneConfig &config);

    // Where the phone's packets go (the host side of the controller).
    void set_output(std::function<void(uint8_t type, std::vector<uint8_t> bytes)> out);
    // Starts a script: its leading send steps go out at once.
    void play(const Script &script);
    // One packet of the host. True when the phone answered it (a command
    // for its link, or ACL data on its handle).
    bool on_host_packet(uint8_t type, const std::vector<uint8_t> &bytes);
    // Reports the ACL packets taken since the last call (Number Of
    // Completed Packets) and lets a waiting step send what is due by then;
    // the simulator calls it between reads. Without a time, the clock's.
    void poll();
    void poll(double now_s);

    bool finished() const { return pos_ >= script_.size(); }
    size_t position() const { return pos_; }
    const std::vector<std::string> &problems() const { return problems_; }
    std::string summary() const;

    // For step kinds.
    const PhoneConfig &config() const { return config_; }
    bool link_up() const { return link_up_; }
    uint8_t link_mode() const { return link_mode_; }  // 0 active, 2 sniff
    SyncLinkState &sync() { return sync_; }
    const SyncLinkState &sync() const { return sync_; }
    void send_event(uint8_t code, std::vector<uint8_t> params);
    // One ACL packet on the phone's handle with packet-boundary flags.
    void send_acl(uint16_t flags, const std::vector<uint8_t> &payload);
    // One SCO packet on the synchronous handle.
    void send_sco(const std::vector<uint8_t> &data);
    // Whole L2CAP frames the host sent, in order; each ACL packet as it came.
    const std::vector<std::vector<uint8_t>> &host_frames() const { return frames_; }
    const std::vector<std::vector<uint8_t>> &host_acl_packets() const { return acl_packets_; }
    void problem(const std::string &what);
    // The next page of the host ends in Connection Complete with this status.
    void fail_next_page(uint8_t status) { page_status_ = status; }
    std::vector<uint8_t> addr_bytes() const { return {config_.addr, config_.addr + 6}; }
    // Tells this phone from an earlier one made at the same address, for
    // step kinds that keep state of their own per phone.
    uint64_t serial() const { return serial_; }

private:
    bool answer_command(uint16_t opcode, const std::vector<uint8_t> &params);
    void take_acl(const std::vector<uint8_t> &bytes);
    void take_sco(const std::vector<uint8_t> &bytes);
    bool offer(const HciPacket &p);  // true when the step took it
    void run_sends();
    void command_status(uint16_t opcode, uint8_t status);
    bool for_me_by_addr(const std::vector<uint8_t> &params) const;
    bool for_me_by_handle(const std::vector<uint8_t> &params) const;

    PhoneConfig config_;
    uint64_t serial_ = 0;
    std::function<void(uint8_t, std::vector<uint8_t>)> out_;
    Script script_;
    size_t pos_ = 0;
    bool link_up_ = false;
    uint8_t link_mode_ = 0;
    uint8_t page_status_ = 0;
    SyncLinkState sync_;
    unsigned outstanding_ = 0;   // host packets not yet reported complete
    unsigned to_report_ = 0;
    std::vector<uint8_t> partial_;  // L2CAP frame being reassembled
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<std::vector<uint8_t>> acl_packets_;
    std::vector<std::string> problems_;
};

// The built-in scripts of the simulator program, by name; empty for none.
Script phone_script(const std::string &name);
// Built-in phone-book scripts, serving `book` as the phone's phone book
// ("hfp_ag_phonebook": a hands-free gateway whose unit downloads it); empty
// for another name.
Script pbap_script(const std::string &name, const std::vector<uint8_t> &book);

}  // namespace sim
