#pragma once
// The device search task on the real scheduler with a driven clock, between
// recording queues: the connection manager, the security controller and two
// requesters. Every message they receive is kept in one ordered log.

#include <stdint.h>

#include <string>
#include <vector>

#include "cm_prim.h"
#include "dm_lib.h"
#include "sd_core.h"
#include "sc_prim.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct SdRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the log is cleared
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

struct SdRig {
    std::vector<SdRigMessage> log;
    uint64_t now_us = 0;
};
extern SdRig sd_rig;

// The requesters' queues.
uint16_t sd_rig_user_a();
uint16_t sd_rig_user_b();

// Starts the task; with known devices given, the security controller's
// list arrives at once (an empty one when none).
Scheduler *sd_rig_start(bool load_list = true);
void sd_rig_stop(Scheduler *s);
void sd_rig_run(Scheduler *s);
void sd_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps

std::vector<const SdRigMessage *> sd_rig_at(uint16_t queue, uint16_t type);
// "cm:0071", "sc:000B", "a:8001", "b:8002" in order.
std::vector<std::string> sd_rig_trace(size_t from = 0);
void sd_rig_clear_log();

BdAddr sd_rig_addr(uint32_t n);
void sd_rig_post(uint16_t event_class, void *payload);
void sd_rig_search(uint16_t queue, uint32_t flags = 0, uint32_t duration_ms = 30000, uint32_t class_value = 0,
                   uint32_t class_mask = 0);
// The connection manager's answers.
void sd_rig_inquiry_result(const BdAddr &addr, uint32_t cod, int8_t rssi, const Bytes &eir = {});
void sd_rig_inquiry_cfm();
void sd_rig_name_cfm(const BdAddr &addr, uint8_t result, const char *name, size_t name_bytes = 0);
// The security controller's last batch.
void sd_rig_device_list(const std::vector<ScDeviceRecord> &records);

// EIR structures: a complete name, a UUID16 list (type 2 incomplete, 3 complete).
Bytes eir_name(const std::string &name);
Bytes eir_uuid16(uint8_t type, const std::vector<uint16_t> &uuids);
Bytes operator+(Bytes a, const Bytes &b);
// The name an SD_SEARCH_IND carries in its information block ("" when none).
std::string sd_rig_reported_name(const SdRigMessage *m);
