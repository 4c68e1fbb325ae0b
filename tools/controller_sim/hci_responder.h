#pragma once
// The controller's HCI side for the simulator: answers what bring-up and the
// host's set-up send, checks the patch download against the image file, and
// keeps a record of what it saw. Written from the HCI command and event
// formats, apart from the daemon's code.
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_phone.h"
#include "sim_controller.h"

namespace sim {

struct HciProfile {
    std::string name;            // "a" or "b"
    uint8_t hci_version;
    uint16_t hci_revision;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t lmp_subversion;
    uint8_t rom_version;         // patch with chip id rom_version + 1 is expected
    std::string image_file;      // patch image of this variant
    uint32_t blob_bytes;         // configuration blob appended to the patch
    uint32_t blob_addr_at;       // address entry data inside the blob
    uint32_t blob_speed_at;      // speed word inside the blob
    uint8_t features[8];
    uint16_t acl_length;
    uint8_t sco_length;
    uint16_t acl_packets;
    uint16_t sco_packets;
    uint8_t sco_packet_bytes;    // SCO data in each packet it delivers
};

// The profile of a variant: "a" or "b"; false for another name.
bool hci_profile(const std::string &name, HciProfile *out);

struct HciFaultPlan {
    uint16_t error_opcode = 0;   // answer this opcode with an error status...
    unsigned error_count = 0;    // ...this many times (~0u: always)
    uint16_t drop_opcode = 0;    // swallow answers to this opcode...
    unsigned drop_count = 0;     // ...this many times
};

struct HciSeen {
    double time_s;
    uint16_t opcode;
    std::vector<uint8_t> params;
    uint32_t port_speed;
};

class HciResponder {
public:
    HciResponder(const HciProfile &profile, const std::string &patch_dir, uint32_t operating_baud,
                 const std::string &expected_addr);

    void attach(ControllerSim &sim);
    // Without a pty: the controller's packets go to out, the host's come
    // through on_host_packet (three-wire packet types).
    void attach_output(std::function<void(uint8_t type, std::vector<uint8_t> bytes)> out);
    void on_host_packet(uint8_t type, const std::vector<uint8_t> &bytes);
    // A phone behind the controller: it answers commands and data for its link.
    void set_peer(ScriptedPhone *phone);
    // The phone's script and completed-packet reports, under the responder's
    // lock (the simulator thread serves the host meanwhile).
    void play_peer(const Script &script);
    void poll_peer();
    bool peer_finished() const;
    std::string peer_summary() const;  // with its problems; empty without a phone
    void set_faults(const HciFaultPlan &plan);
    // Forgets the download in progress (a controller restart).
    void reset_download();

    std::vector<HciSeen> commands() const;
    // Opcodes after the last local-name write, fragments left out.
    std::vector<uint16_t> host_setup() const;
    unsigned fragments() const;
    int last_index_byte() const;
    bool download_checked() const;
    bool download_ok() const;
    bool blob_addr_ok() const;
    bool blob_speed_ok() const;
    uint32_t speed_after_change() const;  // pty speed at the first fragment
    unsigned downloads_completed() const;
    std::vector<std::string> problems() const;
    std::string summary() const;
    // What the host left written: page timeout, inquiry mode, class of
    // device, scan enable, local name and the extended inquiry response.
    std::string settings() const;

private:
    void on_command(uint16_t opcode, const std::vector<uint8_t> &params);
    void on_fragment(const std::vector<uint8_t> &params, uint32_t speed);
    void check_download();
    void complete(uint16_t opcode, std::vector<uint8_t> ret);
    void status(uint16_t opcode, uint8_t status);
    const HciSeen *last_seen(uint16_t opcode) const;
    static uint32_t speed_word_baud(uint32_t word);

    mutable std::recursive_mutex mutex_;
    HciProfile profile_;
    std::vector<uint8_t> image_;
    uint32_t operating_baud_;
    std::string expected_addr_;
    HciFaultPlan faults_;
    std::function<void(uint8_t, std::vector<uint8_t>)> out_;
    std::function<uint32_t()> speed_;
    ScriptedPhone *peer_ = nullptr;
    std::vector<HciSeen> seen_;
    std::vector<uint8_t> download_;
    unsigned fragments_ = 0;
    unsigned fragments_total_ = 0;
    int last_index_ = -1;
    int prev_index_ = -1;       // index byte of the fragment before, -1 at the start
    size_t prev_bytes_ = 0;     // its data bytes
    bool checked_ = false;
    bool download_ok_ = false;
    bool addr_ok_ = false;
    bool speed_ok_ = false;
    uint32_t speed_word_ = 0;
    uint32_t speed_after_change_ = 0;
    unsigned downloads_ = 0;
    std::vector<std::string> problems_;
    double start_s_;
};

}  // namespace sim
