#pragma once
// The hands-free connection and its AT data path on the real scheduler with
// a driven clock: a stand-in manager on HF_QUEUE hands every message to
// the connection's dispatcher; the connection manager's queue and the
// application's queue are recorders. Every message they receive is kept in
// one ordered log.
#include <stdint.h>

#include <string>
#include <vector>

#include "cm_prim.h"
#include "hf_instance.h"
#include "hf_prim.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct HfRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the rig stops
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct HfRig {
    std::vector<HfRigMessage> log;
    std::vector<std::string> manager_calls;  // "register 0", "restore"
    uint64_t now_us = 0;
    HfManagerInstance mgr{};
    HfConnection hf{};
    HsConnection hs{};
    AtLink hf_at{};
    AtLink hs_at{};
};
extern HfRig hf_rig;

constexpr uint8_t kRigChannel = 2;
constexpr uint8_t kRigMux = 1;

Scheduler *hf_rig_start();
// The instance alone, for a scheduler of another rig: the stand-in manager
// on HF_QUEUE (it also registers the HF channel and does the manager's part
// of an outgoing search) and the application's recorder on HFP_APP_QUEUE.
void hf_rig_instance();
void hf_rig_release();
void hf_rig_manager_task(void **);
void hf_rig_app_task(void **);
void hf_rig_stop(Scheduler *s);
void hf_rig_run(Scheduler *s);
void hf_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps
long hf_rig_live_blocks();

// "cm:007C", "app:8002" from index on.
std::vector<std::string> hf_rig_trace(size_t from = 0);
std::vector<const HfRigMessage *> hf_rig_at(uint16_t queue, uint16_t type, size_t from = 0);
// Texts of the CM_DATA_REQs sent, in order, from index on.
std::vector<std::string> hf_rig_sent(size_t from = 0);
// "ciev service=1", "connect 0 871", "chld (0,1,2)", "text +CLIP: ..." of the application's queue.
std::vector<std::string> hf_rig_upstream(size_t from = 0);
void hf_rig_clear();

// Posts to HF_QUEUE as the connection manager or the application would.
void hf_rig_post(uint16_t event_class, void *payload);
template <typename T>
T *hf_rig_cm(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}
void hf_rig_data_ind(const std::string &bytes);
void hf_rig_data_cfm();
// The phone's RFCOMM link accepted: the connection reads the record next.
void hf_rig_incoming_link(Scheduler *s, uint16_t frame_size = 127);
// The record search: count records found, attribute answers in turn, close.
void hf_rig_search(Scheduler *s, uint16_t count);
void hf_rig_attribute(Scheduler *s, const Bytes &data, uint8_t result = 0);
void hf_rig_close(Scheduler *s, uint16_t result);
// Answers each AT command with its lines: the phone's side of a set-up.
void hf_rig_answer(Scheduler *s, const std::string &text);
// Brings an incoming link through the record and the set-up to connected.
void hf_rig_connected(Scheduler *s, uint32_t ag_features = 871, uint16_t version = 0x0106);
