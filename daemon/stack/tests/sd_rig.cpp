/*
 * Runs the real device search task alone on a scheduler with a hand-driven clock, while recorders
 * stand in for the connection manager, the security controller and two users. Tests post requests
 * and made-up answers to the task's queue, run the scheduler until idle, then look up what the
 * task sent in a shared log. The log owns the payloads it holds until it is cleared. A test begins
 * with sd_rig_start and ends with sd_rig_stop, because the log and the clock are global.
 */
#include "sd_rig.h"

#include <stdio.h>
#include <string.h>

#include "dm_lib.h"
#include "tasks.h"

SdRig sd_rig;

namespace {

uint64_t rig_clock() { return sd_rig.now_us; }

// Nested buffers go before the message that points to them. A register request's record is freed
// once per log entry, so repeated requests must each carry their own copy.
void free_logged(const SdRigMessage &m) {
    if (m.event_class == SD_PRIM) {
        sd_free_prim_buffers(m.payload);
    } else if (m.event_class == CM_PRIM && m.type == CM_SDS_REGISTER_REQ) {
        pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(m.payload)->record);
    } else if (m.event_class == CM_PRIM &&
               (m.type == CM_SDC_RFC_SEARCH_REQ || m.type == CM_SDC_RFC_UUID128_SEARCH_REQ)) {
        pfree(static_cast<CM_SDC_UUID_SEARCH_REQ_T *>(m.payload)->uuids);
    }
    pfree(m.payload);
}

// The parameter is the queue variable's address, because its number is known only after
// registration; it is read when the handler runs.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        if (payload == nullptr) continue;
        // The payload is kept, not freed; free_logged releases it later.
        sd_rig.log.push_back({*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

void register_rig(Scheduler *s) {
    sched_register_task(&SD_QUEUE, sd_deinit, sd_init, sd_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&SC_QUEUE, nullptr, nullptr, recorder<&SC_QUEUE>, s, 0);
    sched_register_task(&HF_QUEUE, nullptr, nullptr, recorder<&HF_QUEUE>, s, 0);
    sched_register_task(&AV_QUEUE, nullptr, nullptr, recorder<&AV_QUEUE>, s, 0);
}

}  // namespace

uint16_t sd_rig_user_a() { return HF_QUEUE; }
uint16_t sd_rig_user_b() { return AV_QUEUE; }

Scheduler *sd_rig_start(bool load_list) {
    sd_rig_clear_log();
    sd_rig.now_us = 0;
    // Set before the scheduler is created, so it starts at time 0.
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    sd_rig_run(s);
    if (load_list) {
        // An empty list is enough to end the task's start-up.
        sd_rig_device_list({});
        sd_rig_run(s);
    }
    return s;
}

void sd_rig_stop(Scheduler *s) {
    // Delivers messages still queued, so their payloads reach the log and are freed with it below.
    sd_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    sd_rig_clear_log();
    sched_set_clock_source(nullptr);
}

void sd_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Moves in 10 ms steps and runs the scheduler after each, so timers fire close to their due time.
// A partial step is rounded up: 25000 becomes 30000.
void sd_rig_advance(Scheduler *s, uint64_t us) {
    for (uint64_t done = 0; done < us; done += 10000) {
        sd_rig.now_us += 10000;
        sd_rig_run(s);
    }
}

// The pointers refer to log entries, so they must not be used after sd_rig_clear_log.
std::vector<const SdRigMessage *> sd_rig_at(uint16_t queue, uint16_t type) {
    std::vector<const SdRigMessage *> out;
    for (const SdRigMessage &m : sd_rig.log) {
        if (m.queue == queue && m.type == type) out.push_back(&m);
    }
    return out;
}

// Passing an earlier log size as from gives only the messages since then. Type 0x12 to the first
// user reads "a:0012".
std::vector<std::string> sd_rig_trace(size_t from) {
    std::vector<std::string> out;
    char buf[32];
    for (size_t i = from; i < sd_rig.log.size(); i++) {
        const SdRigMessage &m = sd_rig.log[i];
        const char *who = m.queue == CM_QUEUE ? "cm" : m.queue == SC_QUEUE ? "sc" : m.queue == HF_QUEUE ? "a" : "b";
        snprintf(buf, sizeof buf, "%s:%04X", who, m.type);
        out.emplace_back(buf);
    }
    return out;
}

void sd_rig_clear_log() {
    for (const SdRigMessage &m : sd_rig.log) free_logged(m);
    sd_rig.log.clear();
}

BdAddr sd_rig_addr(uint32_t n) { return BdAddr{0x100000u + n, 0x5A, 0x0012}; }

void sd_rig_post(uint16_t event_class, void *payload) { sched_post(SD_QUEUE, event_class, payload); }

void sd_rig_search(uint16_t queue, uint32_t flags, uint32_t duration_ms, uint32_t class_value, uint32_t class_mask) {
    sd_rig_post(SD_PRIM, sd_search_req(queue, flags, 0, duration_ms, -128, class_value, class_mask, SD_GIAC, 0, 0));
}

void sd_rig_inquiry_result(const BdAddr &addr, uint32_t cod, int8_t rssi, const Bytes &eir) {
    auto *ind = static_cast<CM_INQUIRY_RESULT_IND_T *>(sched_zalloc(sizeof(CM_INQUIRY_RESULT_IND_T)));
    ind->type = CM_INQUIRY_RESULT_IND;
    ind->bd_addr = addr;
    ind->class_of_device = cod;
    // Keeps the bit pattern of the signed value: -30 is sent as 0xE2.
    ind->rssi = static_cast<uint8_t>(rssi);
    if (!eir.empty()) {
        // An exact-size copy: any read past the response is caught.
        ind->eir_length = static_cast<uint8_t>(eir.size() > 255 ? 255 : eir.size());
        ind->eir = static_cast<uint8_t *>(sched_alloc(ind->eir_length));
        memcpy(ind->eir, eir.data(), ind->eir_length);
    }
    sd_rig_post(CM_PRIM, ind);
}

void sd_rig_inquiry_cfm() {
    auto *cfm = static_cast<Primitive *>(sched_zalloc(sizeof(CM_RESULT_ADDR_CFM_T)));
    cfm->type = CM_INQUIRY_CFM;
    sd_rig_post(CM_PRIM, cfm);
}

void sd_rig_name_cfm(const BdAddr &addr, uint8_t result, const char *name, size_t name_bytes) {
    auto *cfm = static_cast<CM_READ_REMOTE_NAME_CFM_T *>(sched_zalloc(sizeof(CM_READ_REMOTE_NAME_CFM_T)));
    cfm->type = CM_READ_REMOTE_NAME_CFM;
    cfm->result = result;
    cfm->bd_addr = addr;
    // A non-zero name_bytes allows a name without a terminator. A name that fills the field is
    // copied without one.
    size_t n = name_bytes ? name_bytes : strlen(name);
    memcpy(cfm->name, name, n > sizeof cfm->name ? sizeof cfm->name : n);
    sd_rig_post(CM_PRIM, cfm);
}

void sd_rig_device_list(const std::vector<ScDeviceRecord> &records) {
    auto *cfm = static_cast<SC_DEVICE_LIST_CFM_T *>(sched_zalloc(sizeof(SC_DEVICE_LIST_CFM_T)));
    cfm->type = SC_DEVICE_LIST_CFM;
    // The whole list goes in one message, so both counts are equal.
    cfm->total = cfm->count = static_cast<uint32_t>(records.size());
    if (!records.empty()) {
        cfm->records = static_cast<ScDeviceRecord *>(sched_alloc(records.size() * sizeof(ScDeviceRecord)));
        memcpy(cfm->records, records.data(), records.size() * sizeof(ScDeviceRecord));
    }
    sd_rig_post(SC_PRIM, cfm);
}

Bytes eir_name(const std::string &name) {
    // The length byte counts the type byte as well: "Dana" gives 5.
    Bytes b{static_cast<uint8_t>(name.size() + 1), 0x09};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

Bytes eir_uuid16(uint8_t type, const std::vector<uint16_t> &uuids) {
    Bytes b{static_cast<uint8_t>(2 * uuids.size() + 1), type};
    for (uint16_t u : uuids) {
        // Low byte first: 0x110B becomes 0B 11.
        b.push_back(static_cast<uint8_t>(u));
        b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string sd_rig_reported_name(const SdRigMessage *m) {
    auto *ind = m->as<SD_SEARCH_IND_T>();
    char *name = nullptr;
    uint32_t n = sd_eir_get_name(ind->info, ind->info_length, &name);
    std::string out = name ? std::string(name, n) : "";
    pfree(name);
    return out;
}
