// The AVRCP manager task: start-up, the handler with its two dispatch
// tables (own requests by state, connection-manager primitives), the save
// queue and its wake-up, the observer and the security settings.
#include <stddef.h>

#include <array>

#include "avrcp_manager.h"
#include "sc_prim.h"
#include "tasks.h"
#include "trelk_log.h"

namespace {

// These two bound kCmTable; dispatch_cm drops primitives whose type lies outside them.
constexpr uint16_t kCmFirst = CM_SDC_SEARCH_IND;
constexpr uint16_t kCmLast = CM_L2CA_MODE_CHANGE_IND;
constexpr size_t kCmTypes = kCmLast - kCmFirst + 1;
// One more than the last request type, so that type is still a valid index.
constexpr size_t kRequestTypes = AVRCP_SECURITY_OUT_REQ + 1;
constexpr uint8_t kSecurityInDefault = 0x74;
constexpr uint8_t kSecurityOutDefault = 100;

using RequestCell = void (*)(AVRCP_INSTANCE_T *, void *);
using CmCell = void (*)(AVRCP_INSTANCE_T *, void *);

// The inner buffers go first because they are reached through the message. A message of another
// class has only its own block freed.
void free_message(uint16_t event_class, void *message) {
    if (message == nullptr) return;
    if (event_class == CM_PRIM) {
        CmFreeUpstreamPrimitive(CM_PRIM, message);
    } else if (event_class == AVRCP_PRIM) {
        AvrcpFreePrimitiveBuffers(message);
    }
    pfree(message);
}

// ---- request cells ----

void reg(AVRCP_INSTANCE_T *a, void *m) { avrcpRegisterRecord(a, static_cast<AVRCP_REGISTER_SDP_RECORD_REQ_T *>(m)); }

// Refuses a second registration while one step is still under way. The answer goes to the queue
// named in the request, and the request itself is left for AvrcpHandler to free.
void reg_busy(AVRCP_INSTANCE_T *, void *m) {
    auto *req = static_cast<AVRCP_REGISTER_SDP_RECORD_REQ_T *>(m);
    auto *cfm = static_cast<AVRCP_REGISTER_SDP_RECORD_CFM_T *>(
        AvrcpUpstreamAlloc(AVRCP_REGISTER_SDP_RECORD_CFM, sizeof(AVRCP_REGISTER_SDP_RECORD_CFM_T)));
    cfm->result = AVRCP_RESULT_BUSY_OR_NOT_REGISTERED;
    avrcpPostTo(req->queue, cfm);
}

void activate(AVRCP_INSTANCE_T *a, void *m) { avrcpActivate(a, static_cast<AVRCP_ACTIVATE_REQ_T *>(m)); }

void activate_unregistered(AVRCP_INSTANCE_T *, void *m) {
    avrcpSendResult(static_cast<AVRCP_ACTIVATE_REQ_T *>(m)->queue, AVRCP_ACTIVATE_CFM, AVRCP_RESULT_NO_RECORD);
}

void deactivate(AVRCP_INSTANCE_T *a, void *) { avrcpDeactivate(a); }

// In the busy state, deactivate and connect are put off with this cell and dispatched again once
// the manager is idle.
void save(AVRCP_INSTANCE_T *a, void *m) { avrcpSave(a, AVRCP_PRIM, m); }

// Fills cells where a request has no effect; AvrcpHandler still frees the message.
void nothing(AVRCP_INSTANCE_T *, void *) {}

void connect(AVRCP_INSTANCE_T *a, void *m) { avrcpConnect(a, static_cast<AVRCP_CONNECT_REQ_T *>(m)); }

void connect_unregistered(AVRCP_INSTANCE_T *a, void *m) {
    auto *req = static_cast<AVRCP_CONNECT_REQ_T *>(m);
    avrcpSendConnectCfm(a, req->queue, AVRCP_RESULT_NO_RECORD, &req->peer, 0, AVRCP_NO_CONNECTION);
}

void cancel(AVRCP_INSTANCE_T *a, void *m) { avrcpCancelConnect(a, static_cast<AVRCP_CANCEL_CONNECT_REQ_T *>(m)); }

void disconnect(AVRCP_INSTANCE_T *a, void *m) { avrcpDisconnect(a, static_cast<AVRCP_DISCONNECT_REQ_T *>(m)); }

void send_frame(AVRCP_INSTANCE_T *a, void *m) { avrcpSendFrame(a, static_cast<AVRCP_FRAME_REQ_T *>(m)); }

// The latest registration replaces the one before, and the confirm already goes to the new queue.
// Registering AVRCP_NO_QUEUE removes the observer, and the confirm is then dropped.
void set_observer(AVRCP_INSTANCE_T *a, void *m) {
    a->observer = static_cast<AVRCP_REGISTER_QUEUE_REQ_T *>(m)->queue;
    avrcpPostTo(a->observer, AvrcpUpstreamAlloc(AVRCP_REGISTER_QUEUE_CFM, sizeof(AVRCP_TYPE_ONLY_T)));
}

// Serves both directions; the request type picks the level to change and the confirm to send. What
// the derivation returns becomes the result.
void set_security(AVRCP_INSTANCE_T *a, void *m) {
    auto *req = static_cast<AVRCP_SECURITY_REQ_T *>(m);
    const uint8_t setting = static_cast<uint8_t>(req->setting);
    if (req->type == AVRCP_SECURITY_IN_REQ) {
        avrcpSendResult(req->queue, AVRCP_SECURITY_IN_CFM,
                            scDeriveSecInLevel(&a->security_in, setting, 0, kSecurityInDefault));
    } else {
        avrcpSendResult(req->queue, AVRCP_SECURITY_OUT_CFM,
                            scDeriveSecOutLevel(&a->security_out, setting, 0, kSecurityOutDefault));
    }
}

using RequestRow = std::array<RequestCell, kRequestTypes>;

// Builds one state's row at compile time. Cells not assigned stay null, and dispatch calls a cell
// without testing it, so a new request type below kRequestTypes must be given one here.
constexpr RequestRow request_row(RequestCell reg_cell, RequestCell activate_cell, RequestCell deactivate_cell,
                                 RequestCell connect_cell, bool registered) {
    RequestRow row{};
    row[AVRCP_REGISTER_SDP_RECORD_REQ] = reg_cell;
    row[AVRCP_ACTIVATE_REQ] = activate_cell;
    row[AVRCP_DEACTIVATE_REQ] = deactivate_cell;
    row[AVRCP_CONNECT_REQ] = connect_cell;
    row[AVRCP_CANCEL_CONNECT_REQ] = registered ? cancel : nothing;
    row[AVRCP_DISCONNECT_REQ] = registered ? disconnect : nothing;
    // Relies on the four frame requests having consecutive type values.
    for (size_t t = AVRCP_COMMAND_REQ; t <= AVRCP_METADATA_RESPONSE_REQ; t++) row[t] = registered ? send_frame : nothing;
    // The observer and security settings are accepted in every state, even before a record exists.
    row[AVRCP_REGISTER_QUEUE_REQ] = set_observer;
    row[AVRCP_SECURITY_IN_REQ] = set_security;
    row[AVRCP_SECURITY_OUT_REQ] = set_security;
    return row;
}

// Rows by state: idle, busy, not registered. A frame left in its request
// is freed with it.
constexpr RequestRow kRequestTable[] = {
    request_row(reg, activate, deactivate, connect, true),
    request_row(reg_busy, activate, save, save, true),
    request_row(reg, activate_unregistered, nothing, connect_unregistered, false),
};

// ---- connection-manager cells ----

template <typename T, void (*F)(AVRCP_INSTANCE_T *, T *)>
void cm_cell(AVRCP_INSTANCE_T *a, void *m) {
    // F is a template argument, so each pairing becomes a plain function that fits CmCell. The
    // cast is unchecked: T must be the structure that the row's primitive type carries.
    F(a, static_cast<T *>(m));
}

using CmRow = std::array<CmCell, kCmTypes>;
// Valid only from kCmFirst to kCmLast. A type outside would index past the row, which fails to
// compile while kCmTable is being built.
constexpr size_t cm(uint16_t type) { return type - kCmFirst; }

// Types without a cell stay null here, and dispatch_cm skips them.
constexpr CmRow cm_row() {
    CmRow row{};
    // Answers the registration sent by AvrcpInit; its result is not looked at.
    row[cm(CM_L2CA_REGISTER_CFM)] = nothing;
    row[cm(CM_SDS_REGISTER_CFM)] = cm_cell<CM_SDS_REGISTER_CFM_T, avrcpRecordRegistered>;
    row[cm(CM_SDS_UNREGISTER_CFM)] = cm_cell<CM_SDS_REGISTER_CFM_T, avrcpRecordRemoved>;
    row[cm(CM_L2CA_CONNECT_CFM)] = cm_cell<CM_L2CA_CONNECT_CFM_T, avrcpChannelOpened>;
    row[cm(CM_L2CA_CONNECT_ACCEPT_CFM)] = cm_cell<CM_L2CA_CONNECT_CFM_T, avrcpChannelAccepted>;
    row[cm(CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM)] = cm_cell<CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T, avrcpAcceptCancelled>;
    row[cm(CM_L2CA_DATA_CFM)] = cm_cell<CM_L2CA_CID_RESULT_T, avrcpDataSent>;
    row[cm(CM_L2CA_DATA_IND)] = cm_cell<CM_L2CA_DATA_IND_T, avrcpDataReceived>;
    row[cm(CM_L2CA_DISCONNECT_IND)] = cm_cell<CM_L2CA_CID_RESULT_T, avrcpChannelClosed>;
    row[cm(CM_L2CA_MODE_CHANGE_IND)] = cm_cell<CM_L2CA_MODE_CHANGE_IND_T, avrcpModeChanged>;
    return row;
}

constexpr CmRow kCmTable = cm_row();

// The search helper's primitives arrive under the same event class, so it is asked first and what
// it claims never reaches the table.
void dispatch_cm(AVRCP_INSTANCE_T *a, void *message) {
    if (cmnSdcRfcIsOwnPrim(message)) {
        const uint8_t finished = cmnSdcRfcPrimHandler(a, a->search, message);
        if (finished) {
            // Cleared before the next search is started, so that call does not find the finished
            // one still marked as running.
            a->search_running = 0;
            avrcpStartWantedSearch(a);
        }
        return;
    }
    const uint16_t type = static_cast<Primitive *>(message)->type;
    CmCell cell = type >= kCmFirst && type <= kCmLast ? kCmTable[type - kCmFirst] : nullptr;
    if (cell != nullptr) cell(a, message);
}

// Types from kRequestTypes upwards are ignored. AVRCP_WAKE_UP ends here: its purpose is met once
// it has made the handler run.
void dispatch(AVRCP_INSTANCE_T *a, uint16_t event_class, void *message) {
    if (event_class == CM_PRIM) {
        dispatch_cm(a, message);
        return;
    }
    if (event_class != AVRCP_PRIM) return;
    const uint16_t type = static_cast<Primitive *>(message)->type;
    // A state beyond the last row is handled as idle, which keeps the index inside the table.
    const uint8_t state = a->state <= AVRCP_ST_NOT_REGISTERED ? a->state : AVRCP_ST_IDLE;
    if (type < kRequestTypes) kRequestTable[state][type](a, message);
}

// Messages are freed without being dispatched, so their senders get no confirm.
void drain(SaveQueueChunk **queue) {
    uint16_t event_class = 0;
    void *message = nullptr;
    while (cmnRestoreMessage(queue, &event_class, &message)) free_message(event_class, message);
}

}  // namespace

void avrcpPostCm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

// Takes over the primitive in both cases, so the caller must not touch it afterwards.
void avrcpPostTo(uint16_t queue, void *primitive) {
    if (queue == AVRCP_NO_QUEUE || queue == SCHED_INVALID_QUEUE) {
        free_message(AVRCP_PRIM, primitive);
        return;
    }
    sched_post(queue, AVRCP_PRIM, primitive);
}

void avrcpSendResult(uint16_t queue, uint16_t type, uint8_t result) {
    auto *cfm = static_cast<AVRCP_RESULT_CFM_T *>(AvrcpUpstreamAlloc(type, sizeof(AVRCP_RESULT_CFM_T)));
    cfm->result = result;
    avrcpPostTo(queue, cfm);
}

// Only one receiver gets the indication. With neither an observer nor an answer queue, avrcpPostTo
// frees it.
void avrcpPostFrameInd(AVRCP_INSTANCE_T *a, void *primitive) {
    avrcpPostTo(a->observer != AVRCP_NO_QUEUE ? a->observer : a->answer_queue, primitive);
}

void avrcpSave(AVRCP_INSTANCE_T *a, uint16_t event_class, void *message) {
    cmnSaveMessage(&a->save_queue, event_class, message);
    // Tells AvrcpHandler that the message now belongs to the save queue; otherwise it would be
    // freed while still queued there.
    if (a->current == message) a->current = nullptr;
}

void avrcpGoIdle(AVRCP_INSTANCE_T *a) {
    a->state = AVRCP_ST_IDLE;
    // With restore already set a wake-up is on its way, so going idle twice in a row posts only
    // one.
    if (a->save_queue == nullptr || a->restore) return;
    a->restore = 1;
    sched_post(AVRCP_QUEUE, AVRCP_PRIM, AvrcpUpstreamAlloc(AVRCP_WAKE_UP, sizeof(AVRCP_TYPE_ONLY_T)));
}

extern "C" void AvrcpInit(void **instance) {
    auto *a = static_cast<AVRCP_INSTANCE_T *>(sched_zalloc(sizeof(AVRCP_INSTANCE_T)));
    *instance = a;
    // Until a record is registered, activate and connect are answered with AVRCP_RESULT_NO_RECORD.
    a->state = AVRCP_ST_NOT_REGISTERED;
    a->listening = AVRCP_NOT_LISTENING;
    a->connection_limit = AVRCP_CONNECTION_LIMIT;
    // Zeroed memory would not do here, as avrcpPostFrameInd would take 0 for a registered
    // observer.
    a->observer = AVRCP_NO_QUEUE;
    a->answer_queue = AVRCP_NO_QUEUE;
    a->search = cmnSdcRfcInit(avrcpSearchResult, AVRCP_QUEUE);
    scDeriveSecInLevel(&a->security_in, 1, 0, kSecurityInDefault);
    scDeriveSecOutLevel(&a->security_out, 1, 0, kSecurityOutDefault);
    static const uint32_t kServiceClasses[2] = {AVRCP_SERVICE_CONTROLLER, AVRCP_SERVICE_TARGET};
    avrcpPostCm(CmL2caRegisterReqBuild(AVRCP_QUEUE, AVRCP_PSM, kServiceClasses, 2));
}

// Handles at most one message per call, either a saved one or one from the queue, and frees it
// unless a cell has kept it.
extern "C" void AvrcpHandler(void **instance) {
    auto *a = static_cast<AVRCP_INSTANCE_T *>(*instance);
    uint16_t event_class = 0;
    void *message = nullptr;
    if (!cmnNextMessage(&a->restore, &a->save_queue, AVRCP_QUEUE, &event_class, &message)) return;
    if (message == nullptr) return;
    // Must be set before dispatch, because avrcpSave compares against it to mark the message as
    // kept.
    a->current = message;
    dispatch(a, event_class, message);
    // The search helper has freed the buffers of what it took.
    if (a->current != nullptr) {
        if (event_class == CM_PRIM && cmnSdcRfcIsOwnPrim(message)) {
            // Only the outer block is left; free_message would release its buffers a second time.
            pfree(message);
        } else {
            free_message(event_class, message);
        }
    }
    a->current = nullptr;
}

// Pending messages are dropped first and the instance goes last, since each step before reaches
// its data through it. The connection loop ends only if avrcpFreeConnection unlinks the head it is
// given.
extern "C" void AvrcpDeinit(void **instance) {
    auto *a = static_cast<AVRCP_INSTANCE_T *>(*instance);
    if (a == nullptr) return;
    drain(&a->save_queue);
    uint16_t event_class = 0;
    void *message = nullptr;
    while (sched_fetch(AVRCP_QUEUE, &event_class, &message)) free_message(event_class, message);
    cmnSdcRfcDeinit(&a->search);
    while (a->connections != nullptr) avrcpFreeConnection(a, a->connections);
    avrcpFreePendingRecord(a);
    pfree(a);
    *instance = nullptr;
}
