#pragma once
// A recording stand-in for L2CAP under one user task: a task on
// L2CA_IF_QUEUE keeps every request the user posts, and the peer_*
// functions play the peer's upstream primitives to the user's queue.

#include <stdint.h>

#include <vector>

#include "l2cap_prim.h"
#include "scheduler.h"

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

extern std::vector<L2capSent> l2cap_mock_sent;
// The queue the peer's primitives go to and the PSM they name (the SDP
// server's by default).
extern QueueId *l2cap_mock_user;
extern uint16_t l2cap_mock_psm;

// Task function for L2CA_IF_QUEUE.
void l2cap_mock_recorder(void **);
std::vector<L2capSent> l2cap_mock_take();
std::vector<Bytes> l2cap_mock_writes(const std::vector<L2capSent> &sent);

// Peer side, posted to *l2cap_mock_user.
void peer_connect_ind(uint16_t cid, const BdAddr &addr, uint16_t identifier);
void peer_config_ind(uint16_t cid, const Bytes &options, uint8_t continuation);
void peer_config_cfm(uint16_t cid, uint16_t result, uint16_t mtu_option);
void peer_write_cfm(uint16_t cid, uint16_t result);
void peer_data(uint16_t cid, const Bytes &pdu, bool as_chain);
void peer_disconnect_ind(uint16_t cid, uint16_t identifier);
void peer_disconnect_cfm(uint16_t cid);
void peer_connect_cfm(uint16_t cid, const BdAddr &addr, uint16_t result);
