#include "spp_rig.h"

#include <stdio.h>
#include <string.h>

#include "tasks.h"

SppRig spp_rig;

namespace {

uint64_t rig_clock() { return spp_rig.now_us; }

// Buffers hanging off a primitive go before the primitive itself. A connection manager request
// that carries a buffer needs a case here, or clearing the log leaks it.
void free_logged(const SppRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        switch (m.type) {
        case CM_REGISTER_REQ: pfree(static_cast<CM_REGISTER_REQ_T *>(m.payload)->channels); break;
        case CM_SDS_REGISTER_REQ: pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(m.payload)->record); break;
        case CM_DATA_REQ: pfree(static_cast<CM_DATA_REQ_T *>(m.payload)->payload); break;
        // Both searches are read through the one struct, so this relies on their uuids field lying
        // at the same place.
        case CM_SDC_SEARCH_REQ:
        case CM_SDC_UUID128_SEARCH_REQ: pfree(static_cast<CM_SDC_SEARCH_REQ_T *>(m.payload)->uuids); break;
        case CM_SCO_CONNECT_REQ: pfree(static_cast<CM_SCO_CONNECT_REQ_T *>(m.payload)->param_list); break;
        default: break;
        }
    } else {
        SppFreePrimitiveBuffers(m.payload);
    }
    pfree(m.payload);
}

void recorder(void **) {
    const uint16_t queue = sched_current_task();
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(queue, &event_class, &payload)) {
        if (payload == nullptr) continue;
        spp_rig.log.push_back({queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

// Kept at file level because the scheduler calls register_rig with nothing but itself.
SchedRegisterFn g_extra = nullptr;

void register_rig(Scheduler *s) {
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder, s, 0);
    sched_register_task(&SPP_QUEUE, SppDeinit, SppInit, SppHandler, s, 0);
    // The instances are later addressed as SPP_QUEUE + n, so their four registrations must stay
    // together, with no other task between them.
    for (int i = 1; i < 4; i++) sched_register_task(nullptr, SppDeinit, SppInit, SppHandler, s, 0);
    if (spp_rig.recording_app) sched_register_task(&SPP_APP_QUEUE, nullptr, nullptr, recorder, s, 0);
    sched_register_task(&HF_QUEUE, nullptr, nullptr, recorder, s, 0);
    if (g_extra != nullptr) g_extra(s);
}

template <typename T>
T *cm_up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

}  // namespace

uint16_t spp_rig_app() { return SPP_APP_QUEUE; }
uint16_t spp_rig_data_path() { return HF_QUEUE; }
uint16_t spp_rig_instance(uint8_t n) { return static_cast<uint16_t>(SPP_QUEUE + n); }
SppManagerInstance *spp_rig_inst(uint8_t n) { return spp_instance_of(spp_rig_instance(n)); }

void spp_rig_start(SchedRegisterFn extra) {
    spp_rig_clear();
    spp_rig.now_us = 0;
    g_extra = extra;
    sched_set_clock_source(rig_clock);
    // Registration happens inside this call, so g_extra, recording_app and the clock source must
    // be set before it.
    spp_rig.s = sched_init_with_tasks(0, register_rig);
    spp_rig_run();
}

void spp_rig_stop() {
    spp_rig_run();
    deinit_sched(spp_rig.s);
    free_sched(spp_rig.s);
    spp_rig.s = nullptr;
    spp_rig_clear();
    sched_set_clock_source(nullptr);
    g_extra = nullptr;
    spp_rig.recording_app = true;
}

void spp_rig_run() { sched_run_until_idle(spp_rig.s, 10000); }

// Time moves in whole steps and the scheduler runs after each, so timers due at different steps
// fire in turn. A part step counts as a full one: 25 ms takes three steps and moves the clock 30
// ms.
void spp_rig_advance_ms(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 10) {
        spp_rig.now_us += 10000;
        spp_rig_run();
    }
}

std::vector<std::string> spp_rig_trace(size_t from) {
    std::vector<std::string> out;
    char line[32];
    for (size_t i = from; i < spp_rig.log.size(); i++) {
        const SppRigMessage &m = spp_rig.log[i];
        const char *who = m.queue == CM_QUEUE ? "cm" : m.queue == SPP_APP_QUEUE ? "app" : "data";
        snprintf(line, sizeof line, "%s:%04X", who, m.type);
        out.push_back(line);
    }
    return out;
}

// The pointers lead into the log's own storage. Running the scheduler may append to the log and
// move it, so they hold only until the next run or clear.
std::vector<const SppRigMessage *> spp_rig_at(uint16_t queue, uint16_t type) {
    std::vector<const SppRigMessage *> out;
    for (const SppRigMessage &m : spp_rig.log) {
        if (m.queue == queue && m.type == type) out.push_back(&m);
    }
    return out;
}

const SppRigMessage *spp_rig_last(uint16_t queue, uint16_t type) {
    auto all = spp_rig_at(queue, type);
    return all.empty() ? nullptr : all.back();
}

void spp_rig_clear() {
    for (const SppRigMessage &m : spp_rig.log) free_logged(m);
    spp_rig.log.clear();
}

void spp_rig_post(uint8_t instance, uint16_t event_class, void *payload) {
    sched_post(spp_rig_instance(instance), event_class, payload);
    spp_rig_run();
}

// Peers differ by n: 1 gives LAP 0x100001 and UAP 0x01. From 256 on the UAP repeats, but the LAP
// still tells them apart.
BdAddr spp_rig_addr(uint32_t n) { return BdAddr{0x100000u + n, static_cast<uint8_t>(n), 0x2200}; }

// The n + 1 mapping is repeated in the other helpers that fill in a server channel, so it must
// change in all of them together.
void spp_rig_channels_registered() {
    for (uint8_t n = 0; n < 4; n++) {
        auto *cfm = cm_up<CM_REGISTER_CFM_T>(CM_REGISTER_CFM);
        cfm->server_channel = static_cast<uint8_t>(n + 1);
        spp_rig_post(n, CM_PRIM, cfm);
    }
}

void spp_rig_record_cfm(uint8_t n, uint16_t type, uint32_t handle, uint8_t result) {
    auto *cfm = cm_up<CM_SDS_REGISTER_CFM_T>(type);
    cfm->handle = handle;
    cfm->result = result;
    spp_rig_post(n, CM_PRIM, cfm);
}

void spp_rig_accept_cfm(uint8_t n, uint8_t result, const BdAddr &peer, uint8_t mux, uint16_t frame) {
    auto *cfm = cm_up<CM_CONNECT_ACCEPT_CFM_T>(CM_CONNECT_ACCEPT_CFM);
    cfm->bd_addr = peer;
    cfm->result = result;
    cfm->mux = mux;
    cfm->local_server_channel = static_cast<uint8_t>(n + 1);
    cfm->max_frame_size = frame;
    spp_rig_post(n, CM_PRIM, cfm);
}

void spp_rig_cancel_accept_cfm(uint8_t n, uint8_t result) {
    auto *cfm = cm_up<CM_CANCEL_CONNECT_ACCEPT_CFM_T>(CM_CANCEL_CONNECT_ACCEPT_CFM);
    cfm->server_channel = static_cast<uint8_t>(n + 1);
    cfm->result = result;
    spp_rig_post(n, CM_PRIM, cfm);
}

void spp_rig_disconnect_ind(uint8_t n, uint8_t reason, uint8_t mux) {
    auto *ind = cm_up<CM_DISCONNECT_IND_T>(CM_DISCONNECT_IND);
    ind->mux = mux;
    ind->server_channel = static_cast<uint8_t>(n + 1);
    ind->reason = reason;
    spp_rig_post(n, CM_PRIM, ind);
}

void spp_rig_data_ind(uint8_t n, const Bytes &bytes, uint8_t mux) {
    auto *ind = cm_up<CM_DATA_IND_T>(CM_DATA_IND);
    ind->mux = mux;
    ind->server_channel = static_cast<uint8_t>(n + 1);
    // An empty vector gives length 0 with a one-byte buffer behind it, so the payload still points
    // to a block of its own.
    ind->length = static_cast<uint16_t>(bytes.size());
    // Exactly the bytes, no NUL after them.
    ind->payload = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(bytes.empty() ? 1 : bytes.size())));
    memcpy(ind->payload, bytes.data(), bytes.size());
    spp_rig_post(n, CM_PRIM, ind);
}

void spp_rig_data_cfm(uint8_t n, uint8_t mux) {
    auto *cfm = cm_up<CM_CONN_IND_T>(CM_DATA_CFM);
    cfm->mux = mux;
    cfm->server_channel = static_cast<uint8_t>(n + 1);
    spp_rig_post(n, CM_PRIM, cfm);
}

// Server channels are not confirmed here; that is left to spp_rig_channels_registered.
void spp_rig_activate(uint8_t n, const char *name, uint32_t handle) {
    spp_rig_post(n, SPP_PRIM, SppActivateReqBuild(SPP_APP_QUEUE, 0, 1, name));
    spp_rig_record_cfm(n, CM_SDS_REGISTER_CFM, handle, 0);
}
