#pragma once
// The AV manager on the real scheduler with a driven clock, between
// recording stand-ins: the connection manager's queue below, the A2DP
// application's queue and a stream queue above, and the signalling and
// media halves beside it. Every message a queue receives and every call a
// half receives is kept in order.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "av_manager.h"
#include "cm_prim.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct AvRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the rig stops
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct AvRig {
    std::vector<AvRigMessage> log;
    std::vector<std::string> halves;  // "command:5", "media-cfm:0041", ...
    uint64_t now_us = 0;
    AV_INSTANCE_T *av = nullptr;
    // What the signalling half does with a command (after recording it).
    std::function<void(AV_INSTANCE_T *, void *)> on_command;
};
extern AvRig av_rig;

uint16_t av_rig_app();     // the A2DP application's queue
uint16_t av_rig_stream();  // a queue that can register for the stream side

Scheduler *av_rig_start();
void av_rig_stop(Scheduler *s);
void av_rig_run(Scheduler *s);
void av_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps

// "cm:0052", "app:8012", "stream:8010" in order, from index on.
std::vector<std::string> av_rig_trace(size_t from = 0);
std::vector<const AvRigMessage *> av_rig_at(uint16_t queue, uint16_t type);
const AvRigMessage *av_rig_last(uint16_t queue, uint16_t type);
void av_rig_clear();

void av_rig_post(uint16_t event_class, void *payload);
BdAddr av_rig_addr(uint32_t n);

// The connection manager's answers.
void av_rig_psm_registered(Scheduler *s);
void av_rig_record_cfm(uint16_t type, uint32_t handle, uint8_t result);
void av_rig_channel_cfm(uint16_t type, uint16_t cid, uint8_t result, const BdAddr &peer, uint16_t mtu = 672);
void av_rig_cancel_accept_cfm(uint8_t result);
void av_rig_disconnect_ind(uint16_t cid, uint8_t reason);
void av_rig_mode_ind(uint16_t cid, uint8_t mode);
void av_rig_data_ind(uint16_t cid, const Bytes &bytes);
void av_rig_data_cfm(uint16_t cid);
