#pragma once
// A recording stand-in for L2CAP under the SDP tasks: keeps every request
// the SDP tasks post and plays the peer's upstream primitives.

#include <stdint.h>

#include <vector>

#include "l2cap_prim.h"
#include "scheduler.h"
#include "sdp_prim.h"

using Bytes = std::vector<uint8_t>;

struct L2capSent {
    uint16_t type;
    uint16_t cid;
    uint16_t identifier;
    uint16_t result;
    uint16_t options;  // config request mask, or config response option bytes
    uint16_t mtu;
    Bytes data;  // written data, or config response options
    BdAddr bd_addr;
};

struct SdpRig {
    std::vector<L2capSent> sent;
    std::vector<void *> app;  // SDP primitives reaching the application queue
    uint64_t now_us = 0;
    uint8_t spp_connected = 0, spp_disconnects = 0;
};
extern SdpRig sdp_rig;

// Scheduler with the SDP tasks, the recorder and an application queue (CM_QUEUE).
Scheduler *sdp_rig_start();
void sdp_rig_stop(Scheduler *s);
void sdp_rig_run(Scheduler *s);
void sdp_rig_advance(Scheduler *s, uint64_t us);
std::vector<L2capSent> sdp_rig_take();
std::vector<Bytes> sdp_rig_writes(const std::vector<L2capSent> &sent);

// Peer side, posted to the SDP server queue.
void peer_connect_ind(uint16_t cid, const BdAddr &addr, uint16_t identifier);
void peer_config_ind(uint16_t cid, const Bytes &options, uint8_t continuation);
void peer_config_cfm(uint16_t cid, uint16_t result, uint16_t mtu_option);
void peer_write_cfm(uint16_t cid, uint16_t result);
void peer_data(uint16_t cid, const Bytes &pdu, bool as_chain);
void peer_disconnect_ind(uint16_t cid, uint16_t identifier);
void peer_disconnect_cfm(uint16_t cid);
void peer_connect_cfm(uint16_t cid, const BdAddr &addr, uint16_t result);
