// The hands-free manager task: start-up, the handler loop with its two
// dispatch tables, routing to the two connections, the save queue, the
// environment clean-up and deinit.
#include <stddef.h>

#include <array>

#include "hf_manager.h"
#include "hf_manager_handlers.h"
#include "sc_prim.h"
#include "tasks.h"

// Runs the hands-free manager as one task: HfHandler takes a message, holds it in mgr->message,
// and dispatch finds its handler by class, manager state and type. The tables are built at compile
// time, and an empty cell means the message is dropped. A handler that keeps or saves the message
// clears mgr->message; what is still there afterwards is freed. Messages that come too early wait
// in mgr->saved until HfManagerRestore lets HfHandler take them ahead of the queue. HfInit must
// run first, and HfDeinit releases the instance.
HfManagerInstance *g_hfManager = nullptr;
// Lives outside the instance and so outlasts it; HfInit clears it for a new start. restore_left is
// the number of saved messages still to be taken in the current restore.
HfManagerLocal g_hfLocal;

namespace {

using Handler = void (*)(HfManagerInstance *, void *);

constexpr uint16_t kCmFirst = CM_CANCEL_CONNECT_ACCEPT_CFM;  // 0x8000
constexpr uint16_t kCmLast = CM_SDS_UNREGISTER_CFM;          // 0x8016
// 0x8016 - 0x8000 + 1 makes 23 cells, one for each value in the range. A type outside it needs its
// own branch in dispatch.
constexpr size_t kCmTypes = kCmLast - kCmFirst + 1;
constexpr size_t kRequestTypes = HF_LAST_REQUEST + 1;
constexpr uint16_t kCleanupClass = 0xFFFF;

struct CleanupMessage {
    uint16_t type;
    uint16_t queue;
};

// ---- request cells ----

void save(HfManagerInstance *mgr, void *) { HfSaveCurrent(mgr); }

// The last argument tells hfActivate which of the two request forms it was given.
void activate(HfManagerInstance *mgr, void *request) { hfActivate(mgr, request, 0); }
void activate_ext(HfManagerInstance *mgr, void *request) { hfActivate(mgr, request, 1); }

void to_hf(HfManagerInstance *mgr, void *request) { HfConnectionHandler(mgr, HF_PRIM, request); }

// The selector byte sits in a different place in each request.
uint8_t selector_of(const void *request) {
    switch (static_cast<const Primitive *>(request)->type) {
    case HF_DISCONNECT_REQ:
    case HF_ANSWER_REQ: return static_cast<const HF_SELECTOR_REQ_T *>(request)->selector;
    case HF_AUDIO_REQ:
    case HF_AUDIO_EXT_REQ: return static_cast<const HF_AUDIO_REQ_T *>(request)->selector;
    case HF_SPEAKER_GAIN_REQ:
    case HF_MIC_GAIN_REQ: return static_cast<const HF_GAIN_REQ_T *>(request)->selector;
    case HF_AT_CMD_REQ: return static_cast<const HF_AT_CMD_REQ_T *>(request)->selector;
    case HF_AUDIO_ACCEPT_RES: return static_cast<const HF_AUDIO_ACCEPT_RES_T *>(request)->selector;
    default: return 0xFF;
    }
}

void by_selector(HfManagerInstance *mgr, void *request) {
    switch (selector_of(request)) {
    case HF_SELECTOR_HF: HfConnectionHandler(mgr, HF_PRIM, request); break;
    case HF_SELECTOR_HS: HsConnectionHandler(mgr, HF_PRIM, request); break;
    default: break;  // names neither connection
    }
}

void audio(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_AUDIO_REQ_T *>(request);
    if (req->selector == HF_SELECTOR_HS) {
        HsConnectionHandler(mgr, HF_PRIM, request);
    } else if (req->selector == HF_SELECTOR_HF) {
        // Both audio request types are read through the same record. Switching hands-free audio
        // off goes to hfAudioOff and not through the connection's handler.
        if (req->on)
            HfConnectionHandler(mgr, HF_PRIM, request);
        else
            hfAudioOff(mgr, req);
    }
}

using RequestRow = std::array<Handler, kRequestTypes>;

constexpr RequestRow every_state_row() {
    // Cells that are not set stay null, and dispatch skips those.
    RequestRow row{};
    row[HF_COPS_SET_REQ] = hfCopsSet;
    row[HF_SECURITY_IN_REQ] = hfSecurity;
    row[HF_SECURITY_OUT_REQ] = hfSecurity;
    row[HF_READ_ADPCM_SUPPORT_REQ] = hfReadAdpcmSupport;
    return row;
}

constexpr RequestRow init_row() {
    RequestRow row = every_state_row();
    // The server channel is not registered yet, so these requests wait in the save queue instead
    // of being dropped.
    for (uint16_t t : {HF_DEACTIVATE_REQ, HF_ACTIVATE_REQ, HF_DISCONNECT_REQ, HF_SERVICE_CONNECT_REQ,
                       HF_ACTIVATE_EXT_REQ})
        row[t] = save;
    return row;
}

constexpr RequestRow idle_row() {
    RequestRow row = every_state_row();
    // A disconnect has no cell here, so in idle it is dropped, while a deactivate or connect
    // request is kept for later.
    row[HF_DEACTIVATE_REQ] = save;
    row[HF_ACTIVATE_REQ] = activate;
    row[HF_SERVICE_CONNECT_REQ] = save;
    row[HF_ACTIVATE_EXT_REQ] = activate_ext;
    return row;
}

constexpr RequestRow activated_row() {
    RequestRow row = every_state_row();
    row[HF_DEACTIVATE_REQ] = hfDeactivate;
    row[HF_DISCONNECT_REQ] = by_selector;
    row[HF_SERVICE_CONNECT_REQ] = hfServiceConnect;
    row[HF_AUDIO_REQ] = audio;
    row[HF_AUDIO_EXT_REQ] = audio;
    row[HF_ANSWER_REQ] = by_selector;
    row[HF_SPEAKER_GAIN_REQ] = by_selector;
    row[HF_MIC_GAIN_REQ] = by_selector;
    row[HF_AT_CMD_REQ] = by_selector;
    row[HF_CALL_HANDLING_REQ] = to_hf;
    row[HF_CALL_END_REQ] = to_hf;
    row[HF_AUDIO_ACCEPT_RES] = by_selector;
    row[HF_AUDIO_CODEC_REQ] = hfAudioCodec;
    return row;
}

// dispatch uses the manager state as the index, so the rows must stand in state order: init, idle,
// activated, deactivating. While deactivating, requests outside every_state_row are dropped.
constexpr RequestRow kRequestTable[] = {init_row(), idle_row(), activated_row(), every_state_row()};

// ---- connection-manager cells ----

// The local server channel of a connection-manager record, where it has one.
uint8_t channel_of(const void *record) {
    switch (static_cast<const Primitive *>(record)->type) {
    case CM_CANCEL_CONNECT_ACCEPT_CFM: return static_cast<const CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(record)->server_channel;
    case CM_CONNECT_CFM: return static_cast<const CM_CONNECT_CFM_T *>(record)->local_server_channel;
    case CM_CONNECT_ACCEPT_CFM: return static_cast<const CM_CONNECT_ACCEPT_CFM_T *>(record)->local_server_channel;
    case CM_DISCONNECT_IND: return static_cast<const CM_DISCONNECT_IND_T *>(record)->server_channel;
    case CM_SCO_CONNECT_CFM:
    case CM_SCO_ACCEPT_CONNECT_CFM: return static_cast<const CM_SCO_CONNECT_CFM_T *>(record)->server_channel;
    case CM_SCO_DISCONNECT_IND: return static_cast<const CM_SCO_DISCONNECT_IND_T *>(record)->server_channel;
    case CM_DATA_IND: return static_cast<const CM_DATA_IND_T *>(record)->server_channel;
    // Both types are read through CM_CONN_IND_T, which holds the channel for either of them.
    case CM_DATA_CFM:
    case CM_SCO_CONNECT_IND: return static_cast<const CM_CONN_IND_T *>(record)->server_channel;
    case CM_CONTROL_IND: return static_cast<const CM_CONTROL_IND_T *>(record)->server_channel;
    case CM_MODE_CHANGE_IND: return static_cast<const CM_MODE_CHANGE_IND_T *>(record)->server_channel;
    case CM_PORTNEG_IND: return static_cast<const CM_PORTNEG_IND_T *>(record)->server_channel;
    case CM_SDC_RELEASE_RESOURCES_CFM: return static_cast<const CM_SDC_RELEASE_RESOURCES_CFM_T *>(record)->flag;
    default: return HF_CHANNEL_NONE;
    }
}

// To the connection whose server channel the record names; a record of
// neither is released.
void by_channel(HfManagerInstance *mgr, void *record) {
    uint8_t channel = channel_of(record);
    // Needed before the comparisons: a connection that has no channel yet also holds
    // HF_CHANNEL_NONE, and a record without a channel would be taken for its own.
    if (channel == HF_CHANNEL_NONE) return;
    if (channel == mgr->hf->server_channel)
        HfConnectionHandler(mgr, CM_PRIM, record);
    else if (channel == mgr->hs->server_channel)
        HsConnectionHandler(mgr, CM_PRIM, record);
}

// A record registered again after a link: the connection it belongs to
// takes the answer, unless the registration has been refused too often.
void record_cfm_activated(HfManagerInstance *mgr, void *cfm) {
    const uint8_t step = mgr->reg_step;
    // An answer that no registration is waiting for is ignored.
    if (step != HF_REG_HF_PENDING && step != HF_REG_HS_PENDING) return;
    // Asked for refused and accepted answers alike, before the connection sees them; the
    // connection's own handler simply registers again on a refusal.
    if (hfRegistrationGivenUp(mgr, static_cast<CM_SDS_REGISTER_CFM_T *>(cfm))) {
        if (step == HF_REG_HF_PENDING)
            hfRecordGivenUp(mgr);
        else
            hsRecordGivenUp(mgr);
        return;
    }
    if (step == HF_REG_HF_PENDING)
        HfConnectionHandler(mgr, CM_PRIM, cfm);
    else
        HsConnectionHandler(mgr, CM_PRIM, cfm);
}

void unregister_cfm_activated(HfManagerInstance *mgr, void *cfm) {
    // The answer is told apart by record handle, as it is not routed by server channel.
    uint32_t handle = static_cast<CM_SDS_REGISTER_CFM_T *>(cfm)->handle;
    if (handle == mgr->hf->record_handle)
        HfConnectionHandler(mgr, CM_PRIM, cfm);
    else if (handle == mgr->hs->record_handle)
        HsConnectionHandler(mgr, CM_PRIM, cfm);
}

void attribute_to_hf(HfManagerInstance *mgr, void *cfm) { HfConnectionHandler(mgr, CM_PRIM, cfm); }

using CmRow = std::array<Handler, kCmTypes>;

// Turns a type into a table index, 0x8016 into 22 for example. A type below kCmFirst would wrap
// round to a huge index.
constexpr size_t cm(uint16_t type) { return type - kCmFirst; }

constexpr CmRow cm_init_row() {
    CmRow row{};
    row[cm(CM_REGISTER_CFM)] = hfChannelRegistered;
    return row;
}

constexpr CmRow cm_idle_row() {
    CmRow row{};
    row[cm(CM_REGISTER_CFM)] = hfChannelRegistered;
    row[cm(CM_SDS_REGISTER_CFM)] = hfRecordRegistered;
    return row;
}

// Shared by the activated and the deactivating row, so a type added here is routed in the first
// and reaches hfTeardownStep in the second.
constexpr uint16_t kRoutedByChannel[] = {CM_CANCEL_CONNECT_ACCEPT_CFM, CM_CONNECT_CFM, CM_CONNECT_ACCEPT_CFM,
                                         CM_DISCONNECT_IND, CM_SCO_CONNECT_CFM, CM_SCO_DISCONNECT_IND,
                                         CM_SCO_ACCEPT_CONNECT_CFM, CM_DATA_IND, CM_DATA_CFM, CM_CONTROL_IND,
                                         CM_MODE_CHANGE_IND, CM_PORTNEG_IND, CM_SDC_RELEASE_RESOURCES_CFM};

constexpr CmRow cm_activated_row() {
    CmRow row{};
    for (uint16_t t : kRoutedByChannel) row[cm(t)] = by_channel;
    row[cm(CM_SDS_REGISTER_CFM)] = record_cfm_activated;
    row[cm(CM_SDC_SEARCH_IND)] = hfSearchResult;
    row[cm(CM_SDC_SEARCH_CFM)] = hfSearchDone;
    row[cm(CM_SDC_ATTRIBUTE_CFM)] = attribute_to_hf;
    row[cm(CM_SDC_CLOSE_IND)] = hfSearchClosed;
    row[cm(CM_SDS_UNREGISTER_CFM)] = unregister_cfm_activated;
    return row;
}

// Answers still under way when the manager shuts down drive the teardown instead of reaching the
// connections. A registration answer has no cell and is dropped.
constexpr CmRow cm_deactivating_row() {
    CmRow row{};
    for (uint16_t t : kRoutedByChannel) row[cm(t)] = hfTeardownStep;
    row[cm(CM_SDC_SEARCH_IND)] = hfTeardownStep;
    row[cm(CM_SDC_SEARCH_CFM)] = hfTeardownStep;
    row[cm(CM_SDC_ATTRIBUTE_CFM)] = hfTeardownStep;
    row[cm(CM_SDC_CLOSE_IND)] = hfTeardownStep;
    row[cm(CM_SDS_UNREGISTER_CFM)] = hfUnregisterCfm;
    return row;
}

// Same row order as kRequestTable, because both are indexed by the same state value.
constexpr CmRow kCmTable[] = {cm_init_row(), cm_idle_row(), cm_activated_row(), cm_deactivating_row()};

void sco_connect_ind(HfManagerInstance *mgr, void *ind) {
    uint8_t channel = static_cast<CM_CONN_IND_T *>(ind)->server_channel;
    if (channel == mgr->hf->server_channel)
        HfConnectionHandler(mgr, CM_PRIM, ind);
    else if (channel == mgr->hs->server_channel)
        HsConnectionHandler(mgr, CM_PRIM, ind);
}

void dispatch(HfManagerInstance *mgr, uint16_t event_class, void *message) {
    uint16_t type = static_cast<Primitive *>(message)->type;
    // A state above the last one is treated as activated, which keeps the index inside the four
    // rows.
    uint8_t state = mgr->state <= HF_MGR_DEACTIVATING ? mgr->state : HF_MGR_ACTIVATED;
    if (event_class == CM_PRIM) {
        if (type >= kCmFirst && type <= kCmLast) {
            Handler h = kCmTable[state][type - kCmFirst];
            // With no handler the message stays in mgr->message, and HfHandler frees it.
            if (h != nullptr) h(mgr, message);
        } else if (type == CM_HCI_PASSTHROUGH_CFM) {
            hfPassThroughCfm(mgr, message);
        } else if (type == CM_SCO_CONNECT_IND) {
            sco_connect_ind(mgr, message);
        }
    } else if (event_class == HF_PRIM) {
        if (type <= HF_LAST_REQUEST) {
            Handler h = kRequestTable[state][type];
            if (h != nullptr) h(mgr, message);
        }
    } else if (event_class == kCleanupClass && type == 0 &&
               static_cast<CleanupMessage *>(message)->queue == mgr->app_queue) {
        // Reached just when the message names the queue of the application now in use, so a
        // clean-up for another queue changes nothing.
        hfCleanUp(mgr);
    }
}

void free_saved(SaveQueueChunk **queue) {
    uint16_t event_class = 0;
    void *message = nullptr;
    while (cmnRestoreMessage(queue, &event_class, &message)) HfFreeMessage(event_class, message);
}

uint32_t saved_count(const SaveQueueChunk *queue) {
    uint32_t n = 0;
    // Adds up the chunks: two that hold 10 and 3 messages give 13.
    for (; queue != nullptr; queue = queue->next) n += queue->count;
    return n;
}

// What HfInit sets and a full reset sets again.
void init_connections(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    HsConnection *hs = mgr->hs;
    hf->codec = 1;
    // by_channel depends on this marker: until a real channel is registered, no record may match
    // either connection.
    hf->server_channel = HF_CHANNEL_NONE;
    hs->server_channel = HF_CHANNEL_NONE;
    hf->link_id = HF_LINK_NONE;
    hs->link_id = HF_LINK_NONE;
    hf->sco_handle = HF_SCO_HANDLE_NONE;
    hs->sco_handle = HF_SCO_HANDLE_NONE;
    hf->status = HF_STATUS_DISCONNECTED;
    hs->status = HF_STATUS_DISCONNECTED;
    hf->at->ready = 1;
    hs->at->ready = 1;
}

}  // namespace

void HfFreeMessage(uint16_t event_class, void *message) {
    if (message == nullptr) return;
    if (event_class == CM_PRIM) {
        // What the message points to is released first and the message last, by the pfree at the
        // end. For a class other than these two, just the message itself is freed.
        CmFreeUpstreamPrimitive(CM_PRIM, message);
        // Requests of the manager's own kept in an AT link carry their payload.
        if (static_cast<Primitive *>(message)->type == CM_DATA_REQ) pfree(static_cast<CM_DATA_REQ_T *>(message)->payload);
    } else if (event_class == HF_PRIM) {
        HfFreePrimitiveBuffers(message);
    }
    pfree(message);
}

extern "C" void HfPostCm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

extern "C" void hfReportServiceConnect(HfManagerInstance *mgr, uint8_t result, const char *service_name,
                                       const BdAddr *addr, uint8_t selector) {
    auto *ind = static_cast<HF_SERVICE_CONNECT_IND_T *>(
        HfUpstreamAlloc(HF_SERVICE_CONNECT_IND, sizeof(HF_SERVICE_CONNECT_IND_T)));
    ind->result = result;
    // The record comes zeroed, so without a name the field stays an empty string.
    if (service_name != nullptr) cmnStrNCpyZero(ind->service_name, service_name, sizeof ind->service_name);
    cmnBdAddrSet(&ind->bd_addr, addr);
    ind->selector = selector;
    HfSendUp(mgr, ind);
}


extern "C" void HfSaveCurrent(HfManagerInstance *mgr) {
    if (mgr->message == nullptr) return;
    // The save queue takes over the message. Clearing the pointer afterwards keeps HfHandler from
    // freeing it, and makes a second call for the same message do nothing.
    cmnSaveMessage(&mgr->saved, mgr->message_class, mgr->message);
    mgr->message = nullptr;
}

// For a handler that keeps the message: from here on that handler must see to its release.
extern "C" void HfTakeCurrent(HfManagerInstance *mgr) { mgr->message = nullptr; }

extern "C" void HfManagerRestore(HfManagerInstance *mgr) {
    if (mgr->saved == nullptr) return;
    // A message saved again while its turn comes waits for the next restore,
    // so one restore never loops on it.
    uint32_t n = saved_count(mgr->saved);
    // The counter is capped at 255. With 300 messages saved, 255 run now and 45 stay until the
    // next restore.
    g_hfLocal.restore_left = static_cast<uint8_t>(n > 255 ? 255 : n);
    mgr->restoring = 1;
    // Saved messages are not in the scheduler's queue, so one is posted there to have the handler
    // called.
    sched_post(HF_QUEUE, HF_PRIM, HfUpstreamAlloc(HF_RESTORE_REQ, sizeof(HF_TYPE_ONLY_T)));
}

extern "C" void HfFlushSaved(HfManagerInstance *mgr) {
    // The restore marks are cleared along with the queue, so that HfHandler does not look for
    // messages that are gone.
    free_saved(&mgr->saved);
    mgr->restoring = 0;
    g_hfLocal.restore_left = 0;
}

void hfResetAll(HfManagerInstance *mgr) {
    uint16_t event_class = 0;
    void *message = nullptr;
    while (sched_fetch(HF_QUEUE, &event_class, &message)) HfFreeMessage(event_class, message);
    // The task's own queue is emptied before this, so nothing sent before the reset is handled
    // after it.
    HfFlushSaved(mgr);
    HfConnectionReset(mgr);
    HsConnectionReset(mgr);
    mgr->hf->accept_pending = mgr->hs->accept_pending = 0;
    mgr->hf->answer_valid = mgr->hs->answer_valid = 0;
    mgr->deinit_requested = 0;
    mgr->deactivate_after_search = 0;
    mgr->search_in_progress = 0;
    mgr->extended = 0;
    // A clean-up message for the former application no longer matches once this is invalid.
    mgr->app_queue = SCHED_INVALID_QUEUE;
    // Goes to idle and not to init: idle accepts an activation, while init would wait for a
    // channel answer that nothing here asks for.
    mgr->state = HF_MGR_IDLE;
}

extern "C" void HfInit(void **instance) {
    auto *mgr = static_cast<HfManagerInstance *>(sched_zalloc(sizeof(HfManagerInstance)));
    *instance = mgr;
    g_hfManager = mgr;
    mgr->hf = static_cast<HfConnection *>(sched_zalloc(sizeof(HfConnection)));
    mgr->hs = static_cast<HsConnection *>(sched_zalloc(sizeof(HsConnection)));
    mgr->hf->at = static_cast<AtLink *>(sched_zalloc(sizeof(AtLink)));
    mgr->hs->at = static_cast<AtLink *>(sched_zalloc(sizeof(AtLink)));
    // Zeroed memory will not do here, because queue 0 could belong to a task.
    mgr->app_queue = SCHED_INVALID_QUEUE;
    g_hfLocal = HfManagerLocal{};
    scDeriveSecInLevel(&mgr->security_in, 1, 0, HF_SECURITY_IN_DEFAULT);
    scDeriveSecOutLevel(&mgr->security_out, 1, 0, HF_SECURITY_OUT_DEFAULT);
    mgr->reg_step = HF_REG_NONE;
    init_connections(mgr);
    // Until the answer to the request below arrives, the init row saves activate, connect and
    // similar requests.
    mgr->state = HF_MGR_INIT;
    static const uint32_t kGateway[] = {HF_SERVICE_GATEWAY};
    HfPostCm(CmRegisterReqBuild(HF_QUEUE, kGateway, 1));
}

extern "C" void HfHandler(void **instance) {
    auto *mgr = static_cast<HfManagerInstance *>(*instance);
    uint16_t event_class = 0;
    void *message = nullptr;
    bool have = false;
    if (mgr->restoring) {
        // With three messages saved, three calls take one each and the third clears restoring; the
        // fourth reads the queue. If nothing can be taken, restoring ends and the same call goes
        // on to the queue.
        have = g_hfLocal.restore_left > 0 && cmnRestoreMessage(&mgr->saved, &event_class, &message);
        if (have) g_hfLocal.restore_left--;
        if (!have || g_hfLocal.restore_left == 0) mgr->restoring = 0;
    }
    if (!have && !sched_fetch(HF_QUEUE, &event_class, &message)) return;
    if (message == nullptr) return;
    // Handlers reach the message through this field as well as their argument, and clear it to
    // show that they have kept the message.
    mgr->message = message;
    mgr->message_class = event_class;
    dispatch(mgr, event_class, message);
    // Frees what no handler kept. mgr is still used here, so a handler must not release the
    // instance.
    if (mgr->message != nullptr) HfFreeMessage(event_class, mgr->message);
    mgr->message = nullptr;
}

extern "C" void HfDeinit(void **instance) {
    auto *mgr = static_cast<HfManagerInstance *>(*instance);
    if (mgr == nullptr) return;
    uint16_t event_class = 0;
    void *message = nullptr;
    while (sched_fetch(HF_QUEUE, &event_class, &message)) HfFreeMessage(event_class, message);
    free_saved(&mgr->saved);
    // The AT links go before the connections, as their pointers are read from there.
    for (AtLink *at : {mgr->hf->at, mgr->hs->at}) {
        HfAtLinkReset(at);
        pfree(at);
    }
    // brsf_timeout gets mgr as its pointer, so a timer left running would fire on freed memory.
    if (mgr->hf->slc_timer != 0) sched_timer_cancel(mgr->hf->slc_timer, nullptr, nullptr);
    pfree(mgr->hf->cind_description);
    pfree(mgr->hf);
    pfree(mgr->hs);
    pfree(mgr);
    *instance = nullptr;
    // Compared first, so that releasing one instance does not clear the pointer to another.
    if (g_hfManager == mgr) g_hfManager = nullptr;
}
