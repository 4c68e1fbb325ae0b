#pragma once
// RFCOMM's tasks on the real scheduler over a scripted stand-in for L2CAP
// (records what RFCOMM asks of it, replays what the peer does) and a device
// manager that grants every access; one user behind the interface task.
#include <stdint.h>

#include <string>
#include <vector>

#include "cmn.h"
#include "l2cap_prim.h"
#include "rfcomm_prim.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct L2capRequest {
    uint16_t type;
    uint16_t cid;
    uint16_t identifier;
    uint16_t result;
    uint16_t mtu;        // config request
    uint16_t options;    // config request mask
    Bytes bytes;         // a data write's frame, a config response's options
};

struct RfcHarness {
    static constexpr uint16_t kCid = 0x0041;
    static const BdAddr kPhone;

    Scheduler *sched = nullptr;
    std::vector<L2capRequest> l2cap;   // what RFCOMM asked of L2CAP, in order
    std::vector<void *> user;          // what reached the user, in order
    bool confirm_writes = true;        // answer each write at once
    uint32_t writes_unconfirmed = 0;

    RfcHarness();
    ~RfcHarness();
    void run();
    void advance_ms(uint64_t ms);

    // The user: registered as RFCOMM's user, with server channel 1.
    void start_user();

    // The peer, through L2CAP.
    void connect_ind(uint8_t identifier = 1, uint16_t cid = kCid);
    void connect_cfm(uint16_t result);
    void config_ind(uint8_t identifier, const Bytes &options, uint8_t continuation = 0);
    void config_cfm(uint16_t result, uint16_t mtu);
    void frame(const Bytes &bytes);
    void frame_in_blocks(const Bytes &first, const Bytes &second);
    void disconnect_ind(uint8_t identifier = 3);
    void confirm_write(uint16_t result = 0);

    // The data writes since the last call (frames RFCOMM sent).
    std::vector<Bytes> take_frames();
    std::vector<uint16_t> l2cap_types() const;
    // Upstream primitives since the last call (the caller does not free them).
    std::vector<void *> take_user();
    std::vector<uint16_t> user_types();

    // Brings up an incoming multiplexer to the open state (SABM/UA on DLCI 0).
    void open_incoming_mux();
    // Opens DLCI 2 (server channel 1) from the phone with credit flow.
    void open_incoming_dlc(uint8_t credits = 7);
    // Opens a multiplexer from this side, UA answered.
    void open_outgoing_mux();

private:
    std::vector<void *> taken_;
    size_t frames_seen_ = 0;
};

// A peer frame built from the standard: address, control, length, info, FCS.
Bytes peer_frame(uint8_t dlci, uint8_t cr, uint8_t control, const Bytes &info, int credits = -1);
Bytes peer_command(uint8_t type_byte, const Bytes &values);
