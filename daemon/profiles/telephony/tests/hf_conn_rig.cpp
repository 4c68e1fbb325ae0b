/*
 * Runs the connection code by posting built primitives to HF_QUEUE and letting the scheduler go
 * idle, while what the code sends out is logged for the tests to read. The state sits in the
 * global hf_rig, so there is one rig at a time, and hf_rig_start or hf_rig_instance must set it up
 * first. A message taken from HF_QUEUE is freed by the manager task unless the handler takes it; a
 * logged one belongs to the log until hf_rig_clear. Tests note the log's size as a mark, drive a
 * step, then read what came after it.
 */
#include "hf_conn_rig.h"

#include <stdio.h>
#include <string.h>

#include "hf_at_link.h"
#include "hf_connection.h"
#include "tasks.h"

HfRig hf_rig;
HfManagerInstance *g_hfManager = nullptr;

namespace {

// Running balance fed by the scheduler's allocation hook. Blocks from before the hook was set can
// still be freed while it counts, so compare two readings instead of trusting one value.
long g_live_blocks = 0;
void count_blocks(int32_t delta) { g_live_blocks += delta; }
uint64_t rig_clock() { return hf_rig.now_us; }

// Frees what a logged message owns. Inner buffers go first because their pointers are read out of
// the payload. A CM request type with an inner buffer needs its own case here, or that buffer
// stays in the balance of hf_rig_live_blocks.
void free_logged(const HfRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        switch (m.type) {
        case CM_DATA_REQ: pfree(static_cast<CM_DATA_REQ_T *>(m.payload)->payload); break;
        case CM_SCO_CONNECT_REQ: pfree(static_cast<CM_SCO_CONNECT_REQ_T *>(m.payload)->param_list); break;
        case CM_HCI_PASSTHROUGH_REQ: pfree(static_cast<CM_BYTES_REQ_T *>(m.payload)->bytes); break;
        case CM_SDC_RFC_SEARCH_REQ: pfree(static_cast<CM_SDC_UUID_SEARCH_REQ_T *>(m.payload)->uuids); break;
        case CM_SDC_SEARCH_REQ: pfree(static_cast<CM_SDC_SEARCH_REQ_T *>(m.payload)->uuids); break;
        case CM_SDS_REGISTER_REQ: pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(m.payload)->record); break;
        default: break;
        }
    } else if (m.event_class == HF_PRIM) {
        HfFreePrimitiveBuffers(m.payload);
    }
    pfree(m.payload);
}

// The queue is passed by address, so its number is read when the task runs and not when the task
// is registered. Fetched payloads are not freed here: the log takes them over.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        // The type is read through the payload, so a message without one cannot be logged.
        if (payload == nullptr) continue;
        hf_rig.log.push_back({*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

// mgr->message doubles as the ownership mark. A handler that keeps or frees the message clears it;
// if it is still set on return, the message is freed here, inner buffers before the block itself.
void dispatch(uint16_t event_class, void *message) {
    HfManagerInstance *mgr = &hf_rig.mgr;
    mgr->message = message;
    HfConnectionHandler(mgr, event_class, message);
    if (mgr->message != nullptr) {
        if (event_class == HF_PRIM) HfFreePrimitiveBuffers(message);
        pfree(message);
    }
    // Leaves no pointer to a message that may just have been freed.
    mgr->message = nullptr;
}

// The manager's part of an outgoing connection: the gateway's record found
// by the search, then read by the connection.
bool outgoing_search(uint16_t event_class, void *message) {
    // False hands the message on untouched to the connection; true means it was used up and freed
    // here.
    if (event_class != CM_PRIM) return false;
    HfConnection *hf = &hf_rig.hf;
    switch (static_cast<Primitive *>(message)->type) {
    case CM_REGISTER_CFM:
        hf->server_channel = static_cast<CM_REGISTER_CFM_T *>(message)->server_channel;
        HfConnectionOfferChannel(&hf_rig.mgr);
        pfree(message);
        return true;
    case CM_SDC_SEARCH_IND: {
        auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(message);
        // Tag 255 is what hf_rig_search puts on the results of a search over an existing link.
        // Those belong to the connection.
        if (ind->search_tag == 255) return false;
        // Only the first handle is kept: for handles 0x00010003 and 0x00010004 the first is read
        // and the second ignored. With a count of 0 first_record is left as it was, so the
        // confirmation below tests record_count. The handle is copied before the indication is
        // freed.
        hf->record_count = ind->count;
        if (ind->count > 0) hf->first_record = ind->handles[0];
        CmFreeUpstreamPrimitive(CM_PRIM, ind);
        pfree(ind);
        return true;
    }
    case CM_SDC_SEARCH_CFM:
        if (static_cast<CM_SDC_SEARCH_CFM_T *>(message)->search_type == 0xFFFF) return false;  // the record search of a connected link
        if (hf->record_count > 0) {
            // Puts the connection where it would be after starting the record read itself, so the
            // attribute answers can go through dispatch. The first attribute and the 75-byte limit
            // match what the connection asks for on an incoming link.
            hf->state = HF_CONN_SERVICE_SEARCH;
            hf->origin = HF_ORIGIN_OUTGOING;
            hf->report_step = HF_REPORT_RECORD;
            hf->attribute = 0x0311;
            sched_post(CM_QUEUE, CM_PRIM, CmSdcAttributeReqBuild(hf->first_record, 0x0311, 75));
        } else {
            // Without a record there is nothing to read, and the search is closed at once.
            sched_post(CM_QUEUE, CM_PRIM, CmSdcCloseReqBuild(HF_QUEUE));
        }
        pfree(message);
        return true;
    default: return false;
    }
}

}  // namespace

// What the manager does for the connection: hand it every message, take
// the saved ones up again on HF_RESTORE_REQ.
void hf_rig_manager_task(void **) {
    uint16_t event_class = 0;
    void *message = nullptr;
    while (sched_fetch(HF_QUEUE, &event_class, &message)) {
        if (outgoing_search(event_class, message)) continue;
        if (event_class == HF_PRIM && static_cast<Primitive *>(message)->type == HF_RESTORE_REQ) {
            pfree(message);
            hf_rig.mgr.restoring = 0;
            // The list is detached before the replay, so a message saved again meanwhile starts a
            // new list and does not join the one being walked. Replayed messages go straight to
            // dispatch, past outgoing_search.
            SaveQueueChunk *saved = hf_rig.mgr.saved;
            hf_rig.mgr.saved = nullptr;
            while (cmnRestoreMessage(&saved, &event_class, &message)) dispatch(event_class, message);
            continue;
        }
        dispatch(event_class, message);
    }
}

// The recorder template is local to this source, so this gives it a name that another rig can
// register.
void hf_rig_app_task(void **) { recorder<&HFP_APP_QUEUE>(nullptr); }

namespace {

// Here CM_QUEUE is a recorder too. A rig that runs the real connection manager registers only the
// other two tasks, and its log then holds no CM requests.
void register_rig(Scheduler *s) {
    sched_register_task(&HF_QUEUE, nullptr, nullptr, hf_rig_manager_task, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, hf_rig_app_task, s, 0);
}

// Trims line ends at both ends only: "\r\n+CLIP: 1\r\n" becomes "+CLIP: 1", while breaks inside
// the text stay. Null gives an empty string.
std::string shown(const char *text) {
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
    while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.erase(0, 1);
    return t;
}

}  // namespace

// Takes the place of the manager's function for the linker. It notes the step and starts no
// registration.
extern "C" void HfManagerRegisterRecord(HfManagerInstance *mgr, uint8_t step) {
    mgr->reg_step = step;
    hf_rig.manager_calls.push_back("register " + std::to_string(step));
}

extern "C" void HfManagerRestore(HfManagerInstance *mgr) {
    hf_rig.manager_calls.push_back("restore");
    mgr->restoring = 1;
    // The replay is posted, not run here. Called from inside the handler, a direct replay would
    // enter dispatch again and overwrite mgr->message while the outer message is still in use.
    sched_post(HF_QUEUE, HF_PRIM, HfUpstreamAlloc(HF_RESTORE_REQ, sizeof(HF_TYPE_ONLY_T)));
}

long hf_rig_live_blocks() { return g_live_blocks; }

// Clearing the log and overwriting the structs frees nothing they point to, so a used rig must go
// through hf_rig_release before this.
void hf_rig_instance() {
    hf_rig.log.clear();
    hf_rig.manager_calls.clear();
    hf_rig.now_us = 0;
    hf_rig.mgr = HfManagerInstance{};
    hf_rig.hf = HfConnection{};
    hf_rig.hs = HsConnection{};
    hf_rig.hf_at = AtLink{};
    hf_rig.hs_at = AtLink{};
    HfManagerInstance &m = hf_rig.mgr;
    // The caller fills this in once the tasks are registered and HFP_APP_QUEUE has its number.
    m.app_queue = 0;
    m.state = HF_MGR_ACTIVATED;
    m.reg_step = HF_REG_NONE;
    m.extended = 1;
    // The links between the members are made after the assignments above, which would wipe them,
    // and before HfConnectionReset, which gets only the manager.
    m.hf = &hf_rig.hf;
    m.hs = &hf_rig.hs;
    hf_rig.hf.at = &hf_rig.hf_at;
    hf_rig.hs.at = &hf_rig.hs_at;
    hf_rig.hs.link_id = HF_LINK_NONE;
    hf_rig.hs.sco_handle = HF_SCO_HANDLE_NONE;
    g_hfManager = &m;
    hf_rig.hf.record_registered = 1;
    // Seen on the wire as AT+BRSF=127. Bit 0 is set, so the gateway's features alone decide
    // whether call hold is asked for.
    hf_rig.hf.hf_features = 127;
    hf_rig.hf.codec = 1;
    HfConnectionReset(&m);
    HfAtLinkReset(&hf_rig.hs_at);
}

Scheduler *hf_rig_start() {
    hf_rig_instance();
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    hf_rig.mgr.app_queue = HFP_APP_QUEUE;
    hf_rig.hf.server_channel = kRigChannel;
    hf_rig_run(s);
    // Counting starts after the first run, so blocks that the start itself allocates are not taken
    // for blocks of a test.
    g_live_blocks = 0;
    sched_set_alloc_hook(count_blocks);
    return s;
}

// Frees what the log, the connection and the saved list hold but leaves the scheduler alone, so it
// also serves a rig that runs on another stack.
void hf_rig_release() {
    hf_rig_clear();
    HfConnectionReset(&hf_rig.mgr);
    HfAtLinkReset(&hf_rig.hs_at);
    uint16_t event_class = 0;
    void *message = nullptr;
    // Saved messages are freed without being dispatched: at this point nobody should act on them.
    while (cmnRestoreMessage(&hf_rig.mgr.saved, &event_class, &message)) {
        if (event_class == HF_PRIM) HfFreePrimitiveBuffers(message);
        pfree(message);
    }
}

void hf_rig_stop(Scheduler *s) {
    // Messages still queued are handled first, so they end up in the log or are freed before the
    // release. The clock source stays set until the scheduler is gone.
    hf_rig_run(s);
    hf_rig_release();
    sched_set_alloc_hook(nullptr);
    deinit_sched(s);
    free_sched(s);
    sched_set_clock_source(nullptr);
    g_hfManager = nullptr;
}

void hf_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Time moves in whole steps with a run after each, so timers due in different steps fire in order
// and their results are handled at that time. The span is rounded up: 1990000 takes 199 steps, and
// 5000 still moves the clock by 10000.
void hf_rig_advance(Scheduler *s, uint64_t us) {
    for (uint64_t done = 0; done < us; done += 10000) {
        hf_rig.now_us += 10000;
        hf_rig_run(s);
    }
}

std::vector<std::string> hf_rig_trace(size_t from) {
    std::vector<std::string> out;
    char line[32];
    for (size_t i = from; i < hf_rig.log.size(); i++) {
        const HfRigMessage &m = hf_rig.log[i];
        // A queue other than CM_QUEUE is shown as "app", since the rig records no third one.
        snprintf(line, sizeof line, "%s:%04X", m.queue == CM_QUEUE ? "cm" : "app", m.type);
        out.push_back(line);
    }
    return out;
}

// The pointers lead into the log's own storage and go stale once it grows or is cleared, so fetch
// them again after each run. The payloads behind them stay valid until hf_rig_clear.
std::vector<const HfRigMessage *> hf_rig_at(uint16_t queue, uint16_t type, size_t from) {
    std::vector<const HfRigMessage *> out;
    for (size_t i = from; i < hf_rig.log.size(); i++)
        if (hf_rig.log[i].queue == queue && hf_rig.log[i].type == type) out.push_back(&hf_rig.log[i]);
    return out;
}

std::vector<std::string> hf_rig_sent(size_t from) {
    std::vector<std::string> out;
    for (const HfRigMessage *m : hf_rig_at(CM_QUEUE, CM_DATA_REQ, from)) {
        const auto *r = m->as<CM_DATA_REQ_T>();
        // The text is cut by its length field; a terminating zero is not expected.
        out.emplace_back(reinterpret_cast<const char *>(r->payload), r->length);
    }
    return out;
}

// Turns the application's messages into short lines that tests compare whole. Lines are cut at 159
// characters.
std::vector<std::string> hf_rig_upstream(size_t from) {
    std::vector<std::string> out;
    char line[160];
    for (size_t i = from; i < hf_rig.log.size(); i++) {
        const HfRigMessage &m = hf_rig.log[i];
        if (m.queue != HFP_APP_QUEUE) continue;
        switch (m.type) {
        case HF_SERVICE_CONNECT_IND: {
            const auto *p = m.as<HF_SERVICE_CONNECT_IND_T>();
            snprintf(line, sizeof line, "connect %u %u \"%s\" %u", p->result, p->ag_features, p->service_name,
                     p->selector);
            break;
        }
        case HF_CIEV_IND: {
            const auto *p = m.as<HF_CIEV_IND_T>();
            snprintf(line, sizeof line, "ciev %s=%u", p->name, p->value);
            break;
        }
        case HF_CALL_HANDLING_IND: snprintf(line, sizeof line, "chld %s", m.as<HF_CALL_HANDLING_IND_T>()->text); break;
        case HF_AT_CMD_IND: {
            const auto *p = m.as<HF_AT_CMD_IND_T>();
            snprintf(line, sizeof line, "text %s %u", shown(p->text).c_str(), p->selector);
            break;
        }
        case HF_RING_IND: snprintf(line, sizeof line, "ring %u", m.as<HF_SELECTOR_IND_T>()->selector); break;
        case HF_AUDIO_ACCEPT_IND: snprintf(line, sizeof line, "accept %u", m.as<HF_SELECTOR_IND_T>()->selector); break;
        // The extended report has the air mode as a fourth number, "audio 1 0101 2 2", where the
        // plain one below ends at "audio 1 0101 2".
        case HF_AUDIO_EXT_IND: {
            const auto *p = m.as<HF_AUDIO_EXT_IND_T>();
            snprintf(line, sizeof line, "audio %u %04X %u %u", p->audio_on, p->handle, p->link_type, p->air_mode);
            break;
        }
        case HF_AUDIO_IND: {
            const auto *p = m.as<HF_AUDIO_IND_T>();
            snprintf(line, sizeof line, "audio %u %04X %u", p->audio_on, p->handle, p->link_type);
            break;
        }
        case HF_STATUS_IND: snprintf(line, sizeof line, "status %u", m.as<HF_STATUS_IND_T>()->status); break;
        case HF_DISCONNECT_IND: {
            const auto *p = m.as<HF_DISCONNECT_IND_T>();
            snprintf(line, sizeof line, "disconnect %u %u", p->selector, p->reason);
            break;
        }
        case HF_SPEAKER_GAIN_IND:
        case HF_MIC_GAIN_IND: {
            const auto *p = m.as<HF_GAIN_IND_T>();
            snprintf(line, sizeof line, "%s %u %u", m.type == HF_SPEAKER_GAIN_IND ? "speaker" : "mic", p->gain,
                     p->selector);
            break;
        }
        case HF_CLCC_IND: {
            const auto *p = m.as<HF_CLCC_IND_T>();
            snprintf(line, sizeof line, "clcc %u %u %u %u %u", p->index, p->direction, p->status, p->mode,
                     p->multiparty);
            break;
        }
        case HF_COPS_IND: {
            const auto *p = m.as<HF_COPS_IND_T>();
            snprintf(line, sizeof line, "cops %u %u %u", p->success, p->mode, p->format);
            break;
        }
        case HF_CME_ERROR_IND: snprintf(line, sizeof line, "cme %u", m.as<HF_VALUE_IND_T>()->value); break;
        case HF_INBAND_RING_IND: snprintf(line, sizeof line, "bsir %u", m.as<HF_INBAND_RING_IND_T>()->value); break;
        // A type without a case still gives a line, so an unexpected message breaks a comparison
        // instead of passing unseen.
        default: snprintf(line, sizeof line, "type %04X", m.type); break;
        }
        out.push_back(line);
    }
    return out;
}

// Payload pointers handed out earlier are dead after this, and marks taken before it no longer
// fit, as the log starts again at 0.
void hf_rig_clear() {
    for (const HfRigMessage &m : hf_rig.log) free_logged(m);
    hf_rig.log.clear();
}

void hf_rig_post(uint16_t event_class, void *payload) { sched_post(HF_QUEUE, event_class, payload); }

// Uses the connection's present link, so the link must be up first. The bytes are copied into a
// block that goes with the message, without a terminator; the length field holds at most 65535. It
// only posts: nothing is handled until the next run.
void hf_rig_data_ind(const std::string &bytes) {
    auto *ind = hf_rig_cm<CM_DATA_IND_T>(CM_DATA_IND);
    ind->mux = hf_rig.hf.link_id;
    ind->server_channel = hf_rig.hf.server_channel;
    ind->length = static_cast<uint16_t>(bytes.size());
    ind->payload = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(bytes.size())));
    memcpy(ind->payload, bytes.data(), bytes.size());
    hf_rig_post(CM_PRIM, ind);
}

void hf_rig_data_cfm() {
    auto *cfm = hf_rig_cm<CM_CONN_IND_T>(CM_DATA_CFM);
    cfm->mux = hf_rig.hf.link_id;
    cfm->server_channel = hf_rig.hf.server_channel;
    hf_rig_post(CM_PRIM, cfm);
}

void hf_rig_incoming_link(Scheduler *s, uint16_t frame_size) {
    auto *cfm = hf_rig_cm<CM_CONNECT_ACCEPT_CFM_T>(CM_CONNECT_ACCEPT_CFM);
    cfm->bd_addr = BdAddr{0x123456, 0x78, 0x9ABC};
    cfm->mux = kRigMux;
    cfm->local_server_channel = kRigChannel;
    cfm->max_frame_size = frame_size;
    hf_rig_post(CM_PRIM, cfm);
    hf_rig_run(s);
}

void hf_rig_search(Scheduler *s, uint16_t count) {
    auto *ind = hf_rig_cm<CM_SDC_SEARCH_IND_T>(CM_SDC_SEARCH_IND);
    ind->uuid = 0x111F;
    ind->count = count;
    // This tag and the search type 0xFFFF below make outgoing_search pass both messages on to the
    // connection.
    ind->search_tag = 255;
    if (count > 0) {
        ind->handles = static_cast<uint32_t *>(sched_alloc(4u * count));
        // A count of 2 gives 0x00010003 and 0x00010004. For a count of 0 the pointer stays null
        // from the zeroed allocation.
        for (uint16_t i = 0; i < count; i++) ind->handles[i] = 0x00010003u + i;
    }
    hf_rig_post(CM_PRIM, ind);
    auto *cfm = hf_rig_cm<CM_SDC_SEARCH_CFM_T>(CM_SDC_SEARCH_CFM);
    cfm->search_type = 0xFFFF;
    hf_rig_post(CM_PRIM, cfm);
    hf_rig_run(s);
}

// Answers one attribute request. Empty data leaves a null pointer with length 0.
void hf_rig_attribute(Scheduler *s, const Bytes &data, uint8_t result) {
    auto *cfm = hf_rig_cm<CM_SDC_ATTRIBUTE_CFM_T>(CM_SDC_ATTRIBUTE_CFM);
    cfm->result = result;
    cfm->length = static_cast<uint16_t>(data.size());
    if (!data.empty()) {
        cfm->attributes = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(data.size())));
        memcpy(cfm->attributes, data.data(), data.size());
    }
    hf_rig_post(CM_PRIM, cfm);
    hf_rig_run(s);
}

void hf_rig_close(Scheduler *s, uint16_t result) {
    auto *ind = hf_rig_cm<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    ind->result = result;
    hf_rig_post(CM_PRIM, ind);
    hf_rig_run(s);
}

// The confirmation that the last command was sent is queued ahead of the reply to it, and one run
// handles both.
void hf_rig_answer(Scheduler *s, const std::string &text) {
    hf_rig_data_cfm();
    hf_rig_data_ind(text);
    hf_rig_run(s);
}

// The order is fixed: each step answers a request that the step before it brought out. The four
// attribute answers follow the order 0x0311, 0x0301, 0x0100, 0x0009.
void hf_rig_connected(Scheduler *s, uint32_t ag_features, uint16_t version) {
    hf_rig_incoming_link(s);
    hf_rig_search(s, 1);
    hf_rig_attribute(s, {0x09, 0x03, 0x11, 0x09, 0x00, 0x09});
    hf_rig_attribute(s, {0x09, 0x03, 0x01, 0x08, 0x01});
    // The 0x07 counts the letters of the name and must change with it.
    hf_rig_attribute(s, {0x09, 0x01, 0x00, 0x25, 0x07, 'G', 'a', 't', 'e', 'w', 'a', 'y'});
    // The version goes in high byte first: 0x0106 becomes 0x01, 0x06.
    hf_rig_attribute(s, {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09,
                         static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)});
    hf_rig_close(s, 0);
    hf_rig_answer(s, "\r\n+BRSF: " + std::to_string(ag_features) + "\r\n\r\nOK\r\n");
    hf_rig_answer(s, "\r\n+CIND: (\"service\",(0,1)), (\"call\",(0,1)), (\"callsetup\",(0-3))\r\n\r\nOK\r\n");
    // One value for each indicator named above, in the same order: service 1, call 0, callsetup 0.
    hf_rig_answer(s, "\r\n+CIND: 1,0,0\r\n\r\nOK\r\n");
    hf_rig_answer(s, "\r\nOK\r\n");
    // Without bit 0 the connection does not ask for the list, so there is nothing to answer. 871
    // is odd and has the bit; 0x08 does not.
    if (ag_features & 1) hf_rig_answer(s, "\r\n+CHLD: (0,1,2,3)\r\n\r\nOK\r\n");
    hf_rig_data_cfm();
    hf_rig_run(s);
}
