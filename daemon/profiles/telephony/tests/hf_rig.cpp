#include "hf_rig.h"

#include <stdio.h>
#include <string.h>

#include "tasks.h"

HfRig hf_rig;

namespace {

uint64_t rig_clock() { return hf_rig.now_us; }
void count_blocks(int32_t delta) { hf_rig.live_blocks += delta; }

// Blocks that hang from a payload are freed before the payload itself. Connection manager messages
// need a case for each type that carries one; a new type with a pointer and no case here would
// leave its block counted in live_blocks. Messages on the other queues use the primitives' own
// release.
void free_logged(const HfRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        switch (m.type) {
        case CM_REGISTER_REQ: pfree(static_cast<CM_REGISTER_REQ_T *>(m.payload)->channels); break;
        case CM_SDS_REGISTER_REQ: pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(m.payload)->record); break;
        case CM_SDC_SEARCH_REQ: pfree(static_cast<CM_SDC_SEARCH_REQ_T *>(m.payload)->uuids); break;
        case CM_SDC_RFC_SEARCH_REQ: pfree(static_cast<CM_SDC_UUID_SEARCH_REQ_T *>(m.payload)->uuids); break;
        case CM_HCI_PASSTHROUGH_REQ: pfree(static_cast<CM_BYTES_REQ_T *>(m.payload)->bytes); break;
        case CM_DATA_REQ: pfree(static_cast<CM_DATA_REQ_T *>(m.payload)->payload); break;
        case CM_SCO_CONNECT_REQ: pfree(static_cast<CM_SCO_CONNECT_REQ_T *>(m.payload)->param_list); break;
        default: break;
        }
    } else {
        HfFreePrimitiveBuffers(m.payload);
    }
    pfree(m.payload);
}

// The service database the connection manager stands for: what is
// registered stays until it is removed.
void keep_record(const HfRigMessage &m) {
    if (m.type == CM_SDS_REGISTER_REQ) {
        auto *r = m.as<CM_SDS_REGISTER_REQ_T>();
        // The bytes are copied because the payload goes when the log is cleared, while the record
        // has to stay. Handle 0 marks it as not yet confirmed; hf_rig_record_cfm fills in the real
        // one.
        hf_rig.records.push_back({0, Bytes(r->record, r->record + r->length)});
    }
}

// The parameter is the address of the queue variable, so the queue number is read when the task
// runs and need not be known at compile time.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        // Without a payload there is no type to read, so such a message is left out of the log.
        if (payload == nullptr) continue;
        hf_rig.log.push_back({*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
        if (*Queue == CM_QUEUE) keep_record(hf_rig.log.back());
    }
}

void rig_init(void **instance) {
    HfInit(instance);
    hf_rig.mgr = static_cast<HfManagerInstance *>(*instance);
}

void register_rig(Scheduler *s) {
    sched_register_task(&HF_QUEUE, HfDeinit, rig_init, HfHandler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, recorder<&HFP_APP_QUEUE>, s, 0);
    sched_register_task(&SC_APP_QUEUE, nullptr, nullptr, recorder<&SC_APP_QUEUE>, s, 0);
}

void call(const std::string &line) { hf_rig.calls.push_back(line); }

}  // namespace

uint16_t hf_rig_app() { return HFP_APP_QUEUE; }
uint16_t hf_rig_reply() { return SC_APP_QUEUE; }

Scheduler *hf_rig_start() {
    // Payloads left from an earlier run are freed before live_blocks is zeroed and the hook is
    // set; freed later, they would count against the new run.
    hf_rig_clear();
    hf_rig.calls.clear();
    hf_rig.records.clear();
    hf_rig.now_us = 0;
    hf_rig.live_blocks = 0;
    // Hook and clock are in place before the scheduler exists, so its own blocks are counted and
    // its first look at the time gives zero.
    sched_set_alloc_hook(count_blocks);
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    hf_rig_run(s);
    return s;
}

void hf_rig_stop(Scheduler *s) {
    // Messages still on their way are delivered first and so end up in the log. The log is cleared
    // while the hook is still set, which lets live_blocks come back to zero if nothing leaked.
    // Records and calls stay until the next start.
    hf_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    hf_rig_clear();
    hf_rig.mgr = nullptr;
    sched_set_clock_source(nullptr);
    sched_set_alloc_hook(nullptr);
}

void hf_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

void hf_rig_advance(Scheduler *s, uint64_t us) {
    // Time moves in steps of 10 ms with a run after each, so a timer that is set again while
    // handling an earlier one can fire within the same advance. The amount is rounded up to whole
    // steps: 25000 us moves the clock by 30000. Zero does not even run the scheduler.
    for (uint64_t done = 0; done < us; done += 10000) {
        hf_rig.now_us += 10000;
        hf_rig_run(s);
    }
}

// Starts at index from, so a test can note the log's size and later ask only for what came after.
// A message of type 0x12 to the connection manager reads "cm:0012".
std::vector<std::string> hf_rig_trace(size_t from) {
    std::vector<std::string> out;
    char line[32];
    for (size_t i = from; i < hf_rig.log.size(); i++) {
        const HfRigMessage &m = hf_rig.log[i];
        const char *who = m.queue == CM_QUEUE ? "cm" : m.queue == HFP_APP_QUEUE ? "app" : "reply";
        snprintf(line, sizeof line, "%s:%04X", who, m.type);
        out.push_back(line);
    }
    return out;
}

// The results point into the log and not to copies, so they and their payloads are gone after
// hf_rig_clear or hf_rig_stop.
std::vector<const HfRigMessage *> hf_rig_at(uint16_t queue, uint16_t type, size_t from) {
    std::vector<const HfRigMessage *> out;
    for (size_t i = from; i < hf_rig.log.size(); i++) {
        const HfRigMessage &m = hf_rig.log[i];
        if (m.queue == queue && m.type == type) out.push_back(&m);
    }
    return out;
}

const HfRigMessage *hf_rig_last(uint16_t queue, uint16_t type) {
    auto all = hf_rig_at(queue, type);
    return all.empty() ? nullptr : all.back();
}

void hf_rig_clear() {
    for (const HfRigMessage &m : hf_rig.log) free_logged(m);
    hf_rig.log.clear();
}

void hf_rig_post(uint16_t event_class, void *payload) { sched_post(HF_QUEUE, event_class, payload); }

void hf_rig_ready(Scheduler *s) {
    // The hands-free channel is confirmed first and the headset channel second, with a run between
    // them so that the manager deals with one before it gets the other.
    for (uint8_t channel : {kHfChannel, kHsChannel}) {
        auto *cfm = hf_rig_cm<CM_REGISTER_CFM_T>(CM_REGISTER_CFM);
        cfm->server_channel = channel;
        hf_rig_post(CM_PRIM, cfm);
        hf_rig_run(s);
    }
}

void hf_rig_record_cfm(Scheduler *s, uint16_t type, uint8_t result, uint32_t handle) {
    auto *cfm = hf_rig_cm<CM_SDS_REGISTER_CFM_T>(type);
    cfm->handle = handle;
    cfm->result = result;
    if (result == 0) {
        auto &records = hf_rig.records;
        // Only the newest record is looked at, and only while its handle is still 0. Each
        // registration must therefore be confirmed before the next one arrives. A failed result
        // leaves the list as it is.
        if (type == CM_SDS_REGISTER_CFM && !records.empty() && records.back().first == 0) {
            records.back().first = handle;
        } else if (type == CM_SDS_UNREGISTER_CFM) {
            for (size_t i = 0; i < records.size(); i++) {
                if (records[i].first == handle) records.erase(records.begin() + static_cast<long>(i));
            }
        }
    }
    // The list is brought up to date before the manager sees the confirmation. Its answer may be
    // to register another record, which would then be the last in the list and get this handle.
    hf_rig_post(CM_PRIM, cfm);
    hf_rig_run(s);
}

void hf_rig_activate(Scheduler *s) {
    hf_rig_post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 127, 1));
    // The run lets the registration request reach the recorder, so there is a record for the first
    // confirmation to give its handle to.
    hf_rig_run(s);
    hf_rig_record_cfm(s, CM_SDS_REGISTER_CFM, 0, kHfRecord);
    hf_rig_record_cfm(s, CM_SDS_REGISTER_CFM, 0, kHsRecord);
}

// ---- the hands-free connection and the AT data path, recorded ----

extern "C" void HfConnectionHandler(HfManagerInstance *, uint16_t event_class, void *message) {
    char line[32];
    snprintf(line, sizeof line, "hf:%u:%04X", event_class, static_cast<Primitive *>(message)->type);
    call(line);
}

extern "C" void HfConnectionReset(HfManagerInstance *mgr) {
    call("hf-reset");
    // Clears the AT link along with the state, so queued writes of the old connection do not
    // remain for the next one.
    HfAtLinkReset(mgr->hf->at);
    mgr->hf->state = HF_CONN_IDLE;
}

extern "C" void HfConnectionOfferChannel(HfManagerInstance *) { call("hf-offer"); }

extern "C" void HfConnectionArmAccept(HfManagerInstance *mgr) {
    call("hf-arm");
    // The flag is set as well as the call recorded, so manager code that tests it finds an accept
    // under way.
    mgr->hf->accept_pending = 1;
}

// Goes to the queue the manager holds as its application's; after hf_rig_activate that is the one
// hf_rig_app names, so the primitive lands in the log, which then owns it.
extern "C" void HfSendUp(HfManagerInstance *mgr, void *primitive) { sched_post(mgr->app_queue, HF_PRIM, primitive); }

extern "C" void HfSendStatus(HfManagerInstance *mgr, uint8_t status, uint8_t selector) {
    auto *ind = static_cast<HF_STATUS_IND_T *>(HfUpstreamAlloc(HF_STATUS_IND, sizeof(HF_STATUS_IND_T)));
    ind->status = status;
    ind->selector = selector;
    HfSendUp(mgr, ind);
}

extern "C" void HfSendDisconnect(HfManagerInstance *mgr, uint8_t selector, uint8_t reason) {
    auto *ind = static_cast<HF_DISCONNECT_IND_T *>(HfUpstreamAlloc(HF_DISCONNECT_IND, sizeof(HF_DISCONNECT_IND_T)));
    ind->selector = selector;
    ind->reason = reason;
    HfSendUp(mgr, ind);
}

extern "C" void HfSendAudio(HfManagerInstance *mgr, uint8_t on, uint16_t handle, uint8_t selector, uint8_t link_type,
                            uint8_t air_mode) {
    auto *ind = static_cast<HF_AUDIO_EXT_IND_T *>(HfUpstreamAlloc(HF_AUDIO_EXT_IND, sizeof(HF_AUDIO_EXT_IND_T)));
    ind->audio_on = on;
    ind->handle = handle;
    ind->selector = selector;
    ind->link_type = link_type;
    ind->air_mode = air_mode;
    HfSendUp(mgr, ind);
}

extern "C" void HfAtLinkReset(AtLink *link) {
    uint16_t event_class = 0;
    void *saved = nullptr;
    // Saved writes each own a payload, which must be freed before the message that points to it.
    // The receive buffer is freed before the link is overwritten, as its pointer would be lost
    // afterwards.
    while (cmnRestoreMessage(&link->queue, &event_class, &saved)) {
        pfree(static_cast<CM_DATA_REQ_T *>(saved)->payload);
        pfree(saved);
    }
    pfree(link->rx_buffer);
    *link = AtLink{};
    // Has to follow the assignment above, which resets this field with the others.
    link->ready = 1;
}

extern "C" void HfAtWrite(HfManagerInstance *, uint16_t length, char *text, uint8_t selector) {
    call("at:" + std::to_string(selector) + ":" + std::string(text, length));
    // The text belongs to this function once passed in, so callers must hand over a heap block and
    // not use it again.
    pfree(text);
}

extern "C" void HfAtWriteText(HfManagerInstance *mgr, const char *text, uint8_t selector) {
    const auto length = static_cast<uint16_t>(strlen(text));
    // HfAtWrite frees what it gets, so a constant text has to be copied to the heap first. The
    // copy includes the terminator, but the length passed on does not.
    auto *copy = static_cast<char *>(sched_alloc(length + 1u));
    memcpy(copy, text, length + 1u);
    HfAtWrite(mgr, length, copy, selector);
}

extern "C" void HfAtDataCfm(HfManagerInstance *, uint8_t, uint8_t server_channel) {
    call("at-cfm:" + std::to_string(server_channel));
}

// Stands for the recogniser as far as the headset needs it: an OK while the
// headset connection is being set up completes it.
extern "C" void HfAtDataInd(HfManagerInstance *mgr, uint8_t, uint8_t server_channel, uint16_t length,
                            uint8_t *payload) {
    // The payload is read by its length, as nothing here promises a terminator. It is copied and
    // freed at once, so the early return below leaves no block behind.
    std::string text(reinterpret_cast<const char *>(payload), length);
    pfree(payload);
    call("at-in:" + std::to_string(server_channel) + ":" + text);
    HsConnection *hs = mgr->hs;
    // All three must hold: the data is on the headset's channel, the headset is still connecting,
    // and "OK" occurs somewhere in the text. A second OK after the connection is up is recorded
    // but reports nothing.
    if (server_channel != hs->server_channel || hs->state != HS_ST_CONNECTING || text.find("OK") == std::string::npos)
        return;
    hfReportServiceConnect(mgr, HF_RESULT_SUCCESS, "Audio Gateway", &hs->bd_addr, HF_SELECTOR_HS);
    hs->at->expected_ok = 0;
    hs->state = HS_ST_CONNECTED;
}
