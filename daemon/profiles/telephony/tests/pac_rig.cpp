/*
 * Runs one of the two phone-book managers on the scheduler and records the messages it sends down
 * to the connection manager and up to the application. Starting registers the manager and two
 * recorder tasks, which move what reaches their queues into the shared log in pac_rig; the query
 * functions read that log from an index on. Posting puts a message in the manager's queue and runs
 * the scheduler until idle, so its effects are in the log when the call returns. The log owns the
 * recorded payloads, so clearing or stopping the rig ends the life of whatever the queries pointed
 * to.
 */
#include "pac_rig.h"

#include <stdio.h>
#include <string.h>

#include "pas_prim.h"
#include "tasks.h"

PacRig pac_rig;

namespace {

uint64_t rig_clock() { return pac_rig.now_us; }

// Buffers hanging off a payload go first, because the pointers to them lie inside the payload that
// the last line frees. A new request type with a buffer of its own needs a case here, or that
// buffer leaks.
void free_logged(const PacRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        switch (m.type) {
        case CM_SDS_REGISTER_REQ: pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(m.payload)->record); break;
        case CM_DATA_REQ: pfree(static_cast<CM_DATA_REQ_T *>(m.payload)->payload); break;
        case CM_REGISTER_REQ: pfree(static_cast<CM_REGISTER_REQ_T *>(m.payload)->channels); break;
        case CM_SDC_SEARCH_REQ: pfree(static_cast<CM_SDC_SEARCH_REQ_T *>(m.payload)->uuids); break;
        default: break;
        }
    } else if (m.event_class == PAS_PRIM) {
        PasFreePrimBuffers(m.payload);
    } else {
        PacFreeUpstreamPrim(m.event_class, m.payload);
    }
    pfree(m.payload);
}

// The template argument is the address of the queue variable, so its number is read when the task
// runs and need not be known at compile time.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        // The type is read out of the payload, so a message without one cannot be logged.
        if (payload == nullptr) continue;
        pac_rig.log.push_back({*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

// Called back from sched_init_with_tasks, so pac_rig.server must already hold the wanted role by
// then.
void register_rig(Scheduler *s) {
    if (pac_rig.server) {
        sched_register_task(&PBAP_SERVER_QUEUE, PbapServerDeinit, PbapServerInit, PbapServerHandler, s, 0);
    } else {
        sched_register_task(&PAC_QUEUE, PacDeinit, PacInit, PacHandler, s, 0);
    }
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&PBAP_APP_QUEUE, nullptr, nullptr, recorder<&PBAP_APP_QUEUE>, s, 0);
}

template <typename T>
T *cm_up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

// The length is big-endian, counts the whole packet and lands in bytes 1 and 2, so the packet must
// already have its three leading bytes. A packet of 31 bytes gets 0x00, 0x1F.
Bytes obex_with_length(Bytes b) {
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    return b;
}

}  // namespace

Scheduler *pac_rig_start(bool server) {
    // Frees what an earlier run left in the log, so indexes start again from 0.
    pac_rig_clear();
    pac_rig.server = server;
    pac_rig.now_us = 0;
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    // Lets the manager's init messages reach the log before the caller posts anything; a test can
    // therefore find the first request at log[0].
    pac_rig_run(s);
    return s;
}

void pac_rig_stop(Scheduler *s) {
    // Messages still queued are run through to the recorders first, so that their payloads are
    // freed with the log.
    pac_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    pac_rig_clear();
    sched_set_clock_source(nullptr);
}

void pac_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Time moves in steps with a full run after each, so timers due at different steps fire in order.
// The amount is rounded up to whole steps: 25,000 advances the clock by 30,000.
void pac_rig_advance(Scheduler *s, uint64_t us) {
    for (uint64_t done = 0; done < us; done += 10000) {
        pac_rig.now_us += 10000;
        pac_rig_run(s);
    }
}

uint16_t pac_rig_app() { return PBAP_APP_QUEUE; }
BdAddr pac_rig_phone() { return BdAddr{0x123456, 0x78, 0x9ABC}; }

std::vector<std::string> pac_rig_trace(size_t from) {
    std::vector<std::string> out;
    char line[32];
    for (size_t i = from; i < pac_rig.log.size(); i++) {
        const PacRigMessage &m = pac_rig.log[i];
        snprintf(line, sizeof line, "%s:%04X", m.queue == CM_QUEUE ? "cm" : "app", m.type);
        out.push_back(line);
    }
    return out;
}

// The pointers refer to elements of the log vector, which may move when another message is
// recorded. Use them before the next post or run; the payloads themselves stay put until the log
// is cleared.
std::vector<const PacRigMessage *> pac_rig_at(uint16_t queue, uint16_t type, size_t from) {
    std::vector<const PacRigMessage *> out;
    for (size_t i = from; i < pac_rig.log.size(); i++) {
        if (pac_rig.log[i].queue == queue && pac_rig.log[i].type == type) out.push_back(&pac_rig.log[i]);
    }
    return out;
}

const PacRigMessage *pac_rig_last(uint16_t queue, uint16_t type) {
    auto all = pac_rig_at(queue, type);
    return all.empty() ? nullptr : all.back();
}

// The index counts log entries of both queues, not packets, so it fits a log size taken earlier.
// The bytes are copied and outlive the log.
std::vector<Bytes> pac_rig_sent(size_t from) {
    std::vector<Bytes> out;
    for (const PacRigMessage *m : pac_rig_at(CM_QUEUE, CM_DATA_REQ, from)) {
        auto *r = m->as<CM_DATA_REQ_T>();
        out.emplace_back(r->payload, r->payload + r->length);
    }
    return out;
}

void pac_rig_clear() {
    for (const PacRigMessage &m : pac_rig.log) free_logged(m);
    pac_rig.log.clear();
}

// The payload must come from the scheduler's allocator and is given away here; the caller must not
// touch it afterwards.
void pac_rig_post(Scheduler *s, uint16_t event_class, void *payload) {
    sched_post(pac_rig.server ? PBAP_SERVER_QUEUE : PAC_QUEUE, event_class, payload);
    pac_rig_run(s);
}

void pac_rig_cm(Scheduler *s, void *upstream) { pac_rig_post(s, CM_PRIM, upstream); }

void *pac_rig_sds_register_cfm(uint8_t result) {
    auto *cfm = cm_up<CM_SDS_REGISTER_CFM_T>(CM_SDS_REGISTER_CFM);
    cfm->handle = 0x10040;
    cfm->result = result;
    return cfm;
}

void *pac_rig_register_cfm(uint8_t channel) {
    auto *cfm = cm_up<CM_REGISTER_CFM_T>(CM_REGISTER_CFM);
    cfm->server_channel = channel;
    return cfm;
}

void *pac_rig_search_ind(uint32_t handle) {
    auto *ind = cm_up<CM_SDC_SEARCH_IND_T>(CM_SDC_SEARCH_IND);
    ind->uuid = 0x112F;
    ind->handles = static_cast<uint32_t *>(sched_alloc(sizeof(uint32_t)));
    ind->handles[0] = handle;
    ind->count = 1;
    ind->search_tag = kRigChannel;
    return ind;
}

void *pac_rig_search_cfm() { return cm_up<CM_SDC_SEARCH_CFM_T>(CM_SDC_SEARCH_CFM); }

void *pac_rig_close_ind(uint16_t result) {
    auto *ind = cm_up<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    ind->result = result;
    return ind;
}

void *pac_rig_connect_cfm(uint8_t result, uint16_t frame) {
    auto *cfm = cm_up<CM_CONNECT_CFM_T>(CM_CONNECT_CFM);
    cfm->bd_addr = pac_rig_phone();
    cfm->result = result;
    cfm->mux = kRigMux;
    cfm->local_server_channel = kRigChannel;
    cfm->max_frame_size = frame;
    return cfm;
}

// The buffer is one byte larger than the packet, so an empty packet still asks for a non-zero
// size; length leaves the spare byte out. Packets must stay below 65,536 bytes to fit the 16-bit
// length.
void *pac_rig_data_ind(const Bytes &bytes) {
    auto *ind = cm_up<CM_DATA_IND_T>(CM_DATA_IND);
    ind->mux = kRigMux;
    ind->server_channel = kRigChannel;
    ind->length = static_cast<uint16_t>(bytes.size());
    ind->payload = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(bytes.size() + 1)));
    memcpy(ind->payload, bytes.data(), bytes.size());
    return ind;
}

// The channel is a parameter because a server test picks its own, while the client's confirmation
// uses kRigChannel.
void *pac_rig_accept_cfm(uint8_t result, uint8_t channel, uint16_t frame) {
    auto *cfm = cm_up<CM_CONNECT_ACCEPT_CFM_T>(CM_CONNECT_ACCEPT_CFM);
    cfm->bd_addr = pac_rig_phone();
    cfm->result = result;
    cfm->mux = kRigMux;
    cfm->local_server_channel = channel;
    cfm->max_frame_size = frame;
    return cfm;
}

void *pac_rig_data_cfm() {
    auto *cfm = cm_up<CM_CONN_IND_T>(CM_DATA_CFM);
    cfm->mux = kRigMux;
    cfm->server_channel = kRigChannel;
    return cfm;
}

void *pac_rig_disconnect_ind(uint8_t result) {
    auto *ind = cm_up<CM_DISCONNECT_IND_T>(CM_DISCONNECT_IND);
    ind->mux = kRigMux;
    ind->server_channel = kRigChannel;
    ind->result = result;
    return ind;
}

void *pac_rig_mode_ind(uint8_t mode) {
    auto *ind = cm_up<CM_MODE_CHANGE_IND_T>(CM_MODE_CHANGE_IND);
    ind->mode = mode;
    ind->mux = kRigMux;
    ind->server_channel = kRigChannel;
    return ind;
}

void *pac_rig_portneg_ind(uint8_t request, const RfcPortParams &params) {
    auto *ind = cm_up<CM_PORTNEG_IND_T>(CM_PORTNEG_IND);
    ind->mux = kRigMux;
    ind->server_channel = kRigChannel;
    ind->port_params = params;
    ind->request = request;
    return ind;
}

void pac_rig_registered(Scheduler *s) {
    pac_rig_cm(s, pac_rig_sds_register_cfm(0));
    pac_rig_cm(s, pac_rig_register_cfm(kRigChannel));
}

// Plays the connection manager's side in the order the client meets it: search result, end of
// search, search channel closed, then RFCOMM up. Only a null password turns authentication off; an
// empty string still asks for it.
void pac_rig_open_channel(Scheduler *s, const char *password, uint16_t max_packet) {
    pac_rig_registered(s);
    BdAddr phone = pac_rig_phone();
    pac_rig_post(s, PAC_PRIM, PacConnectReqBuild(pac_rig_app(), max_packet, &phone, password != nullptr, password));
    pac_rig_cm(s, pac_rig_search_ind(kRigHandle));
    pac_rig_cm(s, pac_rig_search_cfm());
    pac_rig_cm(s, pac_rig_close_ind(0));
    pac_rig_cm(s, pac_rig_connect_cfm(0));
}

void pac_rig_connected(Scheduler *s, uint16_t server_max) {
    pac_rig_open_channel(s);
    // Confirms the CONNECT that opening the channel sent, before the server's answer to it
    // arrives.
    pac_rig_cm(s, pac_rig_data_cfm());
    pac_rig_cm(s, pac_rig_data_ind(pac_rig_connect_response(0xA0, server_max)));
}

// With both optional headers the packet has 7 + 5 + 19 = 31 bytes: the fixed part, the connection
// id and a Who header of 3 + 16. The extra headers go last, as the caller encoded them.
Bytes pac_rig_connect_response(uint8_t code, uint16_t max, bool with_id, bool with_who, const Bytes &extra) {
    Bytes b = {code, 0, 0, 0x10, 0x00, static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max)};
    if (with_id) b.insert(b.end(), {0xCB, 0, 0, 0, 7});
    if (with_who) {
        b.insert(b.end(), {0x4A, 0x00, 0x13});
        b.insert(b.end(), kObexPbapUuid, kObexPbapUuid + 16);
    }
    b.insert(b.end(), extra.begin(), extra.end());
    return obex_with_length(b);
}

Bytes pac_rig_response(uint8_t code, const Bytes &headers) {
    Bytes b = {code, 0, 0};
    b.insert(b.end(), headers.begin(), headers.end());
    return obex_with_length(b);
}

// The header length counts its own three bytes, so a text of 4 bytes is announced as 7. The end
// flag selects End of Body (0x49) over Body (0x48).
Bytes pac_rig_body(bool end, const std::string &text) {
    Bytes b = {static_cast<uint8_t>(end ? 0x49 : 0x48), static_cast<uint8_t>((text.size() + 3) >> 8),
               static_cast<uint8_t>(text.size() + 3)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}
