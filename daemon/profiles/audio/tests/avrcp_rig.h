#pragma once
// The AVRCP manager on the real scheduler with a driven clock, between
// recording stand-ins: the connection manager's queue below, the A2DP
// application (the answer queue) and an observer queue above. Every
// message a queue receives is kept in order; the log goes to a file of
// the process.

#include <stdint.h>

#include <string>
#include <vector>

#include "avrcp_manager.h"
#include "cm_prim.h"
#include "driven_sched.h"

using Bytes = std::vector<uint8_t>;

struct AvrcpRigMessage {
    uint16_t queue;
    uint16_t type;
    void *payload;  // kept until the rig stops
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct AvrcpRig {
    DrivenSched sched;
    std::vector<AvrcpRigMessage> log;
    AVRCP_INSTANCE_T *avrcp = nullptr;
    std::string log_path;
};
extern AvrcpRig avrcp_rig;

uint16_t avrcp_rig_app();
uint16_t avrcp_rig_observer();

Scheduler *avrcp_rig_start();
void avrcp_rig_stop(Scheduler *s);
void avrcp_rig_run(Scheduler *s);

// "app:8000", "cm:0052", "obs:8004" from index on: by queue, each in its order.
std::vector<std::string> avrcp_rig_trace(size_t from = 0);
std::vector<const AvrcpRigMessage *> avrcp_rig_at(uint16_t queue, uint16_t type);
const AvrcpRigMessage *avrcp_rig_last(uint16_t queue, uint16_t type);
// The bytes of every CM_L2CA_DATA_REQ from index on.
std::vector<Bytes> avrcp_rig_sent(size_t from = 0);
std::string avrcp_rig_log_text();

void avrcp_rig_post(uint16_t event_class, void *payload);
BdAddr avrcp_rig_addr(uint32_t n);

// The connection manager's answers.
void avrcp_rig_record_cfm(uint16_t type, uint32_t handle, uint8_t result);
void avrcp_rig_channel_cfm(uint16_t type, uint16_t cid, uint8_t result, const BdAddr &peer, uint16_t mtu = 672);
void avrcp_rig_cancel_accept_cfm(uint8_t result);
void avrcp_rig_disconnect_ind(uint16_t cid, uint8_t reason);
void avrcp_rig_data_ind(uint16_t cid, const Bytes &bytes);
void avrcp_rig_data_cfm(uint16_t cid);
