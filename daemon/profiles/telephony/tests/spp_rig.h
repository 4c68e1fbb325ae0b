#pragma once
// The serial-port manager's four instances on the real scheduler with a
// driven clock, between recording stand-ins: the connection manager's
// queue below, the application's queue and a data-path queue above. Every
// message a stand-in receives is kept in order.

#include <stdint.h>

#include <string>
#include <vector>

#include "cm_prim.h"
#include "scheduler.h"
#include "spp_manager.h"

using Bytes = std::vector<uint8_t>;

struct SppRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the rig clears
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct SppRig {
    std::vector<SppRigMessage> log;
    uint64_t now_us = 0;
    Scheduler *s = nullptr;
    // When false, tasks registered by the test itself stand above the manager.
    bool recording_app = true;
};
extern SppRig spp_rig;

uint16_t spp_rig_app();        // the application's queue
uint16_t spp_rig_data_path();  // a queue that can register as data path
uint16_t spp_rig_instance(uint8_t n);  // queue of manager instance n (0-3)
SppManagerInstance *spp_rig_inst(uint8_t n);

// Starts the manager (and, with extra, more tasks after the stand-ins).
void spp_rig_start(SchedRegisterFn extra = nullptr);
void spp_rig_stop();
void spp_rig_run();
void spp_rig_advance_ms(uint64_t ms);  // 10 ms steps

// "cm:004A", "app:800B", "data:800D" in order, from index on.
std::vector<std::string> spp_rig_trace(size_t from = 0);
std::vector<const SppRigMessage *> spp_rig_at(uint16_t queue, uint16_t type);
const SppRigMessage *spp_rig_last(uint16_t queue, uint16_t type);
void spp_rig_clear();

void spp_rig_post(uint8_t instance, uint16_t event_class, void *payload);
BdAddr spp_rig_addr(uint32_t n);

// The connection manager's answers, posted to instance n and run.
void spp_rig_channels_registered();  // every instance gets channel n + 1
void spp_rig_record_cfm(uint8_t n, uint16_t type, uint32_t handle, uint8_t result);
void spp_rig_accept_cfm(uint8_t n, uint8_t result, const BdAddr &peer, uint8_t mux = 1, uint16_t frame = 127);
void spp_rig_cancel_accept_cfm(uint8_t n, uint8_t result);
void spp_rig_disconnect_ind(uint8_t n, uint8_t reason, uint8_t mux = 1);
void spp_rig_data_ind(uint8_t n, const Bytes &bytes, uint8_t mux = 1);
void spp_rig_data_cfm(uint8_t n, uint8_t mux = 1);
// An activated instance (record registered, channel offered) under the name.
void spp_rig_activate(uint8_t n, const char *name, uint32_t handle = 0x10000);
