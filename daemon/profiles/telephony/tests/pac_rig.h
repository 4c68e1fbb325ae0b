#pragma once
// The phone-book client manager (or, started so, the server manager) on the real scheduler with a driven clock,
// between recording stand-ins: the connection manager's queue below and the
// phone-book task's queue (the answer queue) above. Every message a queue
// receives is kept in order; the connection manager's answers are built here.

#include <stdint.h>

#include <string>
#include <vector>

#include "cm_prim.h"
#include "pac_instance.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct PacRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the rig stops
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct PacRig {
    std::vector<PacRigMessage> log;
    uint64_t now_us = 0;
    bool server = false;
};
extern PacRig pac_rig;

constexpr uint8_t kRigMux = 1;
constexpr uint8_t kRigChannel = 4;  // the client's local server channel
constexpr uint32_t kRigHandle = 0x00010005;

Scheduler *pac_rig_start(bool server = false);
void pac_rig_stop(Scheduler *s);
void pac_rig_run(Scheduler *s);
void pac_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps

uint16_t pac_rig_app();  // the answer queue
BdAddr pac_rig_phone();
// "cm:0067", "app:0080" in order, from index on.
std::vector<std::string> pac_rig_trace(size_t from = 0);
std::vector<const PacRigMessage *> pac_rig_at(uint16_t queue, uint16_t type, size_t from = 0);
const PacRigMessage *pac_rig_last(uint16_t queue, uint16_t type);
// The payloads of the data requests from index on.
std::vector<Bytes> pac_rig_sent(size_t from = 0);
void pac_rig_clear();

void pac_rig_post(Scheduler *s, uint16_t event_class, void *payload);  // to the manager under test
void pac_rig_cm(Scheduler *s, void *upstream);  // posts with CM_PRIM and runs

// The connection manager's answers.
void *pac_rig_sds_register_cfm(uint8_t result);
void *pac_rig_register_cfm(uint8_t channel);
void *pac_rig_search_ind(uint32_t handle);
void *pac_rig_search_cfm();
void *pac_rig_close_ind(uint16_t result);
void *pac_rig_connect_cfm(uint8_t result, uint16_t frame = 1012);
void *pac_rig_data_ind(const Bytes &bytes);
void *pac_rig_data_cfm();
void *pac_rig_disconnect_ind(uint8_t result);
void *pac_rig_accept_cfm(uint8_t result, uint8_t channel, uint16_t frame = 1012);
void *pac_rig_mode_ind(uint8_t mode);
void *pac_rig_portneg_ind(uint8_t request, const RfcPortParams &params);

// Registered: the record and the channel confirmed.
void pac_rig_registered(Scheduler *s);
// Registered, the connect request (authenticate with password when given),
// the search, the RFCOMM connection up; the OBEX CONNECT is out.
void pac_rig_open_channel(Scheduler *s, const char *password = nullptr, uint16_t max_packet = 0x1000);
// ...and the server's success: connection id 7, its maximum packet length.
void pac_rig_connected(Scheduler *s, uint16_t server_max = 0x2000);
// A server CONNECT response: code, connection id, maximum, Who and extra headers.
Bytes pac_rig_connect_response(uint8_t code, uint16_t max, bool with_id = true, bool with_who = true,
                               const Bytes &extra = {});
// A response with code, and the given headers; the length is filled in.
Bytes pac_rig_response(uint8_t code, const Bytes &headers = {});
Bytes pac_rig_body(bool end, const std::string &text);
