#pragma once
// The hands-free manager on the real scheduler with a driven clock, between
// recording stand-ins: the connection manager's queue below, the hands-free
// application's queue and a reply queue above, and the hands-free
// connection and its AT data path beside it. Every message a queue receives
// and every call the stand-ins receive is kept in order.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "hf_manager.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct HfRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the rig stops or clears
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct HfRig {
    std::vector<HfRigMessage> log;
    // "hf:270:0002", "hf:260:8002", "hf-reset", "at:1:AT+CKPD=200\r", "at-cfm:1", "at-in:1:OK"
    std::vector<std::string> calls;
    uint64_t now_us = 0;
    HfManagerInstance *mgr = nullptr;
    long live_blocks = 0;  // handed out and not freed since the rig started
    // Records the stand-in service database holds: handle -> bytes.
    std::vector<std::pair<uint32_t, Bytes>> records;
};
extern HfRig hf_rig;

constexpr uint8_t kHfChannel = 1;
constexpr uint8_t kHsChannel = 2;
constexpr uint32_t kHfRecord = 0x10001;
constexpr uint32_t kHsRecord = 0x10002;
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

Scheduler *hf_rig_start();
void hf_rig_stop(Scheduler *s);
void hf_rig_run(Scheduler *s);
void hf_rig_advance(Scheduler *s, uint64_t us);

uint16_t hf_rig_app();    // the hands-free application's queue
uint16_t hf_rig_reply();  // another task's queue, for security answers

// "cm:004A", "app:8002", "reply:8012" in order, from index on.
std::vector<std::string> hf_rig_trace(size_t from = 0);
std::vector<const HfRigMessage *> hf_rig_at(uint16_t queue, uint16_t type, size_t from = 0);
const HfRigMessage *hf_rig_last(uint16_t queue, uint16_t type);
void hf_rig_clear();

void hf_rig_post(uint16_t event_class, void *payload);
// A zero-filled connection-manager upstream record of type T.
template <typename T>
T *hf_rig_cm(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

// Answers the two channel registrations (channels 1 and 2): the manager is idle.
void hf_rig_ready(Scheduler *s);
// Activates (extended, features 127, headset volume control 1) and answers
// both record registrations: the manager listens.
void hf_rig_activate(Scheduler *s);
// Answers the newest record registration or removal the manager asked for.
void hf_rig_record_cfm(Scheduler *s, uint16_t type, uint8_t result, uint32_t handle);
