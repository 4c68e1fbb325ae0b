// The AV manager task: start-up, the handler loop with its two dispatch
// tables, routing of upstream primitives, the save queue, the environment
// clean-up and the settings requests.
#include <stddef.h>

#include <array>

#include "av_manager.h"
#include "av_manager_handlers.h"
#include "avdtp_packet.h"
#include "sc_prim.h"
#include "stack_util.h"
#include "tasks.h"

namespace {

using Handler = void (*)(AV_INSTANCE_T *, void *);

// The connection-manager types handled here form one run, so a cell index is the type minus
// kCmFirst: 0x800E lands in cell 0 and 0x8010 in cell 2. kCmLast is included, hence the + 1 in
// kCmTypes.
constexpr uint16_t kCmFirst = CM_SDC_SEARCH_IND;  // 0x800E
constexpr uint16_t kCmLast = CM_L2CA_MODE_CHANGE_IND;
constexpr size_t kCmTypes = kCmLast - kCmFirst + 1;
constexpr size_t kRequestTypes = AV_LAST_REQUEST + 1;
constexpr uint16_t kCleanupClass = 0xFFFF;
constexpr uint8_t kSecurityInDefault = 0x74;
constexpr uint8_t kSecurityOutDefault = 0x64;

// Arrives under kCleanupClass and names the queue that went away. dispatch acts on it only when
// that queue is the current app_queue, so the end of another queue's owner leaves this instance
// alone.
struct CleanupMessage {
    uint16_t type;
    uint16_t queue;
};

// Takes ownership of the primitive in both cases. Without a valid queue nobody would free it, so
// its attached buffers go first and then the record that points to them.
void post_or_drop(uint16_t queue, void *primitive) {
    if (queue == SCHED_INVALID_QUEUE) {
        AvFreePrimitiveBuffers(primitive);
        pfree(primitive);
        return;
    }
    sched_post(queue, AV_PRIM, primitive);
}

// ---- request cells ----

void save(AV_INSTANCE_T *av, void *request) {
    // The record now belongs to the save queue. Without avTakeCurrent the handler loop would free
    // it on return and the queue would hold a dangling pointer.
    cmnSaveMessage(&av->save_queue, AV_PRIM, request);
    avTakeCurrent(av);
}

// Leaves current_prim set, so the handler loop frees the request together with its buffers.
void nothing(AV_INSTANCE_T *, void *) {}

// Before start-up ends the connect requests sit in the save queue; a
// cancel takes them out and keeps everything else in its order.
void drop_saved_connects(AV_INSTANCE_T *av, void *request) {
    auto *cancel = static_cast<AV_CANCEL_CONNECT_REQ_T *>(request);
    SaveQueueChunk *kept = nullptr;
    uint16_t event_class = 0;
    void *saved = nullptr;
    uint32_t dropped = 0;
    // Each saved message is taken out and either freed or saved again in kept. With activate,
    // connect, discover saved, dropped becomes 1 and kept holds activate, discover.
    while (cmnRestoreMessage(&av->save_queue, &event_class, &saved)) {
        if (event_class == AV_PRIM && static_cast<Primitive *>(saved)->type == AV_CONNECT_REQ) {
            pfree(saved);
            dropped++;
        } else {
            cmnSaveMessage(&kept, event_class, saved);
        }
    }
    // The loop has emptied the old queue, so kept simply takes its place. This must happen before
    // the early return below, or the requests that were kept would be lost.
    av->save_queue = kept;
    if (dropped == 0) return;
    auto *cfm = static_cast<AV_CONNECT_CFM_T *>(AvUpstreamAlloc(AV_CONNECT_CFM, sizeof(AV_CONNECT_CFM_T)));
    cfm->result = AV_RESULT_CANCELLED;
    cfm->bd_addr = cancel->bd_addr;
    // A connect that was still saved never reached avConnect, so app_queue may not be set yet; the
    // queue named in the cancel itself then gets the confirmation.
    post_or_drop(av->app_queue != SCHED_INVALID_QUEUE ? av->app_queue : cancel->queue, cfm);
}

void send_command(AV_INSTANCE_T *av, void *request) { avSignalSendCommand(av, request); }
void send_response(AV_INSTANCE_T *av, void *response) { avSignalSendResponse(av, response); }
void send_media(AV_INSTANCE_T *av, void *request) {
    avStreamSendMedia(av, static_cast<AV_STREAM_DATA_REQ_T *>(request));
}

// The confirmation goes to the queue just registered. A request carrying SCHED_INVALID_QUEUE
// therefore unregisters the stream queue, and its confirmation is dropped.
void set_stream_queue(AV_INSTANCE_T *av, void *request) {
    uint16_t queue = static_cast<AV_STREAM_QUEUE_REQ_T *>(request)->queue;
    av->stream_queue = queue;
    post_or_drop(queue, AvUpstreamAlloc(AV_STREAM_QUEUE_CFM, sizeof(AV_TYPE_ONLY_T)));
}

// Serves both directions: the request type picks the stored level, the default and the
// confirmation type. The answer goes to the queue in the request, because app_queue may not be set
// or may belong to someone else.
void set_security(AV_INSTANCE_T *av, void *request) {
    auto *req = static_cast<AV_SECURITY_REQ_T *>(request);
    uint8_t result;
    uint16_t cfm_type;
    if (req->type == AV_SECURITY_IN_REQ) {
        result = scDeriveSecInLevel(&av->security_in, static_cast<uint8_t>(req->setting), 0, kSecurityInDefault);
        cfm_type = AV_SECURITY_IN_CFM;
    } else {
        result = scDeriveSecOutLevel(&av->security_out, static_cast<uint8_t>(req->setting), 0, kSecurityOutDefault);
        cfm_type = AV_SECURITY_OUT_CFM;
    }
    auto *cfm = static_cast<AV_RESULT_CFM_T *>(AvUpstreamAlloc(cfm_type, sizeof(AV_RESULT_CFM_T)));
    cfm->result = result;
    post_or_drop(req->queue, cfm);
}

void set_report_interval(AV_INSTANCE_T *av, void *request) {
    av->report_interval = static_cast<AV_BUFFER_REPORT_REQ_T *>(request)->interval;
}

using RequestRow = std::array<Handler, kRequestTypes>;

// Gives each cell a handler first, so the rows below only list their exceptions. dispatch relies
// on this: it calls request cells without a null check.
constexpr RequestRow fill(Handler every) {
    RequestRow row{};
    for (auto &cell : row) cell = every;
    return row;
}

// Before start-up ends most requests wait in the save queue. The exceptions need no registered
// PSM: settings apply at once, and a cancel works on the save queue itself.
constexpr RequestRow null_row() {
    RequestRow row = fill(save);
    row[AV_CANCEL_CONNECT_REQ] = drop_saved_connects;
    row[AV_STREAM_QUEUE_REQ] = set_stream_queue;
    row[AV_SECURITY_IN_REQ] = set_security;
    row[AV_SECURITY_OUT_REQ] = set_security;
    row[AV_BUFFER_REPORT_REQ] = set_report_interval;
    return row;
}

// Requests not listed here fall into nothing and are freed. The two loops depend on the command
// and response types being consecutive; a new type placed inside either range is sent to the
// signalling half automatically.
constexpr RequestRow ready_row() {
    RequestRow row = fill(nothing);
    row[AV_ACTIVATE_REQ] = avActivate;
    row[AV_DEACTIVATE_REQ] = avDeactivate;
    row[AV_CONNECT_REQ] = avConnect;
    row[AV_CANCEL_CONNECT_REQ] = avCancelConnect;
    row[AV_DISCONNECT_REQ] = avDisconnect;
    for (size_t t = AV_DISCOVER_REQ; t <= AV_SECURITY_CONTROL_REQ; t++) row[t] = send_command;
    row[AV_STREAM_DATA_REQ] = send_media;
    row[AV_STREAM_QUEUE_REQ] = set_stream_queue;
    row[AV_SECURITY_IN_REQ] = set_security;
    row[AV_SECURITY_OUT_REQ] = set_security;
    for (size_t t = AV_DISCOVER_RES; t <= AV_SECURITY_CONTROL_RES; t++) row[t] = send_response;
    row[AV_BUFFER_REPORT_REQ] = set_report_interval;
    return row;
}

// During clean-up requests only go away (the loop frees what they carry);
// the settings still take effect.
constexpr RequestRow cleanup_row() {
    RequestRow row = fill(nothing);
    row[AV_STREAM_QUEUE_REQ] = set_stream_queue;
    row[AV_SECURITY_IN_REQ] = set_security;
    row[AV_SECURITY_OUT_REQ] = set_security;
    row[AV_BUFFER_REPORT_REQ] = set_report_interval;
    return row;
}

// Indexed by av->state, so the order of the rows must match the values of the null, ready and
// clean-up states. kCmTable follows the same order.
constexpr RequestRow kRequestTable[] = {null_row(), ready_row(), cleanup_row()};

// ---- connection-manager cells ----

void psm_registered(AV_INSTANCE_T *av, void *cfm) {
    // Only the confirmation for AV_PSM ends start-up; one for another PSM leaves the state and the
    // saved requests as they are.
    if (static_cast<CM_L2CA_REGISTER_CFM_T *>(cfm)->psm != AV_PSM) return;
    av->state = AV_ST_READY;
    // The requests saved so far are taken up, in their order, before newer ones.
    sched_post(AV_QUEUE, AV_PRIM, AvUpstreamAlloc(AV_RESTORE_IND, sizeof(AV_TYPE_ONLY_T)));
    // Tells cmnNextMessage, through avHandler, that the save queue may now be read. The state is
    // already ready at this point, so the saved requests meet the ready row and are not saved
    // again.
    av->restore = 1;
}

void removed_in_cleanup(AV_INSTANCE_T *av, void *cfm) {
    avRecordRemoved(av, cfm);
    avCheckCleanupEnd(av);
}

void cancelled_in_cleanup(AV_INSTANCE_T *av, void *cfm) {
    uint8_t result = static_cast<CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *>(cfm)->result;
    // Both results mean that no accept is pending any more. Any other result leaves the flag set.
    if (result == CM_RESULT_SUCCESS || result == CM_RESULT_NO_SUCH_CHANNEL) av->accept_outstanding = 0;
    avCheckCleanupEnd(av);
}

void closed_in_cleanup(AV_INSTANCE_T *av, void *ind) {
    // The close has to be handled first, since it frees the connection that the check then looks
    // for.
    avChannelClosed(av, ind);
    avCheckCleanupEnd(av);
}

using CmRow = std::array<Handler, kCmTypes>;

constexpr size_t cm(uint16_t type) { return type - kCmFirst; }

// Cells not set stay null and dispatch skips them. Before start-up ends only the PSM registration
// matters.
constexpr CmRow cm_null_row() {
    CmRow row{};
    row[cm(CM_L2CA_REGISTER_CFM)] = psm_registered;
    return row;
}

constexpr CmRow cm_ready_row() {
    CmRow row{};
    row[cm(CM_SDS_REGISTER_CFM)] = avRecordRegistered;
    row[cm(CM_SDS_UNREGISTER_CFM)] = avRecordRemoved;
    row[cm(CM_L2CA_CONNECT_CFM)] = avChannelOpened;
    row[cm(CM_L2CA_CONNECT_ACCEPT_CFM)] = avChannelAccepted;
    row[cm(CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM)] = avAcceptCancelled;
    row[cm(CM_L2CA_DATA_CFM)] = avDataSent;
    row[cm(CM_L2CA_DATA_IND)] = avDataReceived;
    row[cm(CM_L2CA_DISCONNECT_IND)] = avChannelClosed;
    row[cm(CM_L2CA_MODE_CHANGE_IND)] = avLinkModeChanged;
    return row;
}

// Each event that can finish a part of the clean-up leads to avCheckCleanupEnd, here or in the
// links file. A data confirmation has no cell, as nothing more is sent from the queues in this
// state.
constexpr CmRow cm_cleanup_row() {
    CmRow row{};
    row[cm(CM_SDS_REGISTER_CFM)] = avRecordRegisteredInCleanup;
    row[cm(CM_SDS_UNREGISTER_CFM)] = removed_in_cleanup;
    row[cm(CM_L2CA_CONNECT_CFM)] = avChannelOpenedInCleanup;
    row[cm(CM_L2CA_CONNECT_ACCEPT_CFM)] = avChannelAcceptedInCleanup;
    row[cm(CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM)] = cancelled_in_cleanup;
    row[cm(CM_L2CA_DATA_IND)] = nothing;  // the loop frees the data
    row[cm(CM_L2CA_DISCONNECT_IND)] = closed_in_cleanup;
    row[cm(CM_L2CA_MODE_CHANGE_IND)] = avLinkModeChanged;
    return row;
}

constexpr CmRow kCmTable[] = {cm_null_row(), cm_ready_row(), cm_cleanup_row()};

// The application's environment is gone: close what is open and remove
// what is registered, then wait in clean-up until both are done.
void clean_up(AV_INSTANCE_T *av) {
    // Connections and records are looked at separately, and either one is enough to enter
    // clean-up. With neither, the state does not change, since no later event would bring it back
    // to ready.
    if (avAnyConnectionInUse(av)) {
        av->state = AV_ST_CLEANUP;
        // Streams are released before the signalling channels are closed, while their connections
        // still exist.
        for (uint8_t s = 0; s < AV_MAX_STREAMS; s++) {
            if (av->streams[s].state != AV_STREAM_IDLE) avStreamRelease(av, s);
        }
        avCloseForCleanup(av);
    }
    if (avAnyRoleActive(av)) {
        av->state = AV_ST_CLEANUP;
        // The outstanding flag is not cleared here; that waits for the confirmation, which
        // cancelled_in_cleanup handles.
        if (av->accept_outstanding) avPostCm(CmL2caCancelConnectAcceptReqBuild(AV_QUEUE, AV_PSM));
        avRemoveEveryRecord(av);
    }
}

// Picks a cell by state and type. The handlers borrow the message: avHandler frees it afterwards
// unless one of them called avTakeCurrent.
void dispatch(AV_INSTANCE_T *av, uint16_t event_class, void *message) {
    uint16_t type = static_cast<Primitive *>(message)->type;
    // A state beyond clean-up uses the ready row, which also keeps the index inside the three-row
    // tables.
    uint32_t state = av->state <= AV_ST_CLEANUP ? av->state : AV_ST_READY;
    if (event_class == CM_PRIM) {
        // Without this check a type below kCmFirst would wrap to a huge index and one above
        // kCmLast would read past the row.
        if (type < kCmFirst || type > kCmLast) return;
        Handler h = kCmTable[state][type - kCmFirst];
        if (h != nullptr) h(av, message);
    } else if (event_class == AV_PRIM) {
        if (type <= AV_LAST_REQUEST) kRequestTable[state][type](av, message);
    } else if (event_class == kCleanupClass && type == 0 &&
               static_cast<CleanupMessage *>(message)->queue == av->app_queue) {
        clean_up(av);
    }
}

void free_saved(SaveQueueChunk **queue) {
    uint16_t event_class = 0;
    void *message = nullptr;
    while (cmnRestoreMessage(queue, &event_class, &message)) avFreeMessage(event_class, message);
}

}  // namespace

// The class decides how attached buffers are freed, so it must be the one the message arrived
// with. Other classes carry none that are known here and only the record goes. Buffers a handler
// kept must have had their pointer cleared before this runs.
void avFreeMessage(uint16_t event_class, void *message) {
    if (event_class == CM_PRIM) {
        CmFreeUpstreamPrimitive(CM_PRIM, message);
    } else if (event_class == AV_PRIM) {
        AvFreePrimitiveBuffers(message);
    }
    pfree(message);
}

// An id of 0 means no timer is pending, so calling this twice is harmless. Clearing the id
// prevents a later call from cancelling a timer that is no longer this one.
void avCancelTimer(TimerId *timer) {
    if (*timer != 0) sched_timer_cancel(*timer, nullptr, nullptr);
    *timer = 0;
}

extern "C" void avInit(void **instance) {
    auto *av = static_cast<AV_INSTANCE_T *>(sched_zalloc(sizeof(AV_INSTANCE_T)));
    *instance = av;
    // The allocation is zeroed, so below only the fields whose resting value must be set
    // explicitly are filled in, such as the invalid queues, AV_LABEL_NONE and AV_CID_NONE.
    av->state = AV_ST_NULL;
    av->app_queue = SCHED_INVALID_QUEUE;
    av->stream_queue = SCHED_INVALID_QUEUE;
    av->report_interval = AV_DEFAULT_REPORT_INTERVAL;
    scDeriveSecInLevel(&av->security_in, 1, 0, kSecurityInDefault);
    scDeriveSecOutLevel(&av->security_out, 1, 0, kSecurityOutDefault);
    for (AV_STREAM_T &s : av->streams) s.label = AV_LABEL_NONE;
    for (AV_SIGNAL_CONN_T &c : av->connections) c.cid = AV_CID_NONE;
    static const uint32_t kServiceClasses[2] = {0x110B, 0x110A};
    // Start-up ends with the answer to this request: psm_registered moves the state to ready.
    // Until then requests are saved.
    avPostCm(CmL2caRegisterReqBuild(AV_QUEUE, AV_PSM, kServiceClasses, 2));
}

extern "C" void avHandler(void **instance) {
    auto *av = static_cast<AV_INSTANCE_T *>(*instance);
    uint16_t event_class = 0;
    void *message = nullptr;
    if (!cmnNextMessage(&av->restore, &av->save_queue, AV_QUEUE, &event_class, &message)) return;
    if (message == nullptr) return;
    // current_prim marks who owns the message. It is set before dispatch so that avTakeCurrent can
    // clear it; if it is still set afterwards, the message is freed here, otherwise the handler
    // has kept it.
    av->current_prim = message;
    dispatch(av, event_class, message);
    if (av->current_prim != nullptr) avFreeMessage(event_class, av->current_prim);
    av->current_prim = nullptr;
}

extern "C" void avDeinit(void **instance) {
    auto *av = static_cast<AV_INSTANCE_T *>(*instance);
    if (av == nullptr) return;
    uint16_t event_class = 0;
    void *message = nullptr;
    // Messages that were never handled still own their buffers, so they are freed by class and not
    // just discarded.
    while (sched_fetch(AV_QUEUE, &event_class, &message)) {
        if (message != nullptr) avFreeMessage(event_class, message);
    }
    free_saved(&av->save_queue);
    // Timers have to be cancelled before the instance is freed, because their callbacks receive a
    // pointer to it, as idle_expired does.
    avCancelTimer(&av->record_timer);
    for (AV_STREAM_T &s : av->streams) {
        avCancelTimer(&s.answer_timer);
        pfree(s.early_start);
        s.early_start = nullptr;
        // The loop variable is a reference to the slot, so setting it to null clears the ring
        // itself. A queued data request owns its payload separately, and the payload must go
        // first.
        for (CM_L2CA_DATA_REQ_T *&queued : s.ring) {
            if (queued == nullptr) continue;
            pfree(queued->payload);
            pfree(queued);
            queued = nullptr;
        }
    }
    for (AV_SIGNAL_CONN_T &c : av->connections) {
        avCancelTimer(&c.answer_timer);
        avCancelTimer(&c.idle_timer);
        free_saved(&c.deferred);
        avPacketQueueFree(&c.tx_queue);
    }
    avReassemblyFree(&av->reassembly);
    pfree(av);
    *instance = nullptr;
}

extern "C" void avSendUpstream(AV_INSTANCE_T *av, void *primitive) {
    post_or_drop(av->stream_queue != SCHED_INVALID_QUEUE ? av->stream_queue : av->app_queue, primitive);
}

extern "C" void avSendToApp(AV_INSTANCE_T *av, void *primitive) { post_or_drop(av->app_queue, primitive); }

extern "C" void avSendStatus(AV_INSTANCE_T *av, uint8_t connection_id, uint16_t prim_type, uint16_t role) {
    // Checked before the allocation, so nothing has to be freed when no stream queue is
    // registered. Status never falls back to the application queue, unlike avSendUpstream.
    if (av->stream_queue == SCHED_INVALID_QUEUE) return;
    auto *ind = static_cast<AV_STATUS_IND_T *>(AvUpstreamAlloc(AV_STATUS_IND, sizeof(AV_STATUS_IND_T)));
    ind->connection_id = connection_id;
    ind->prim_type = prim_type;
    ind->role = role;
    ind->app_queue = av->app_queue;
    sched_post(av->stream_queue, AV_PRIM, ind);
}

extern "C" void avTakeCurrent(AV_INSTANCE_T *av) { av->current_prim = nullptr; }

extern "C" void avPostCm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

extern "C" void avRequestLinkMode(uint16_t cid, uint8_t mode) { avPostCm(CmL2caModeChangeReqBuild(cid, mode)); }

extern "C" void avCloseChannel(uint16_t cid) { avPostCm(CmL2caDisconnectReqBuild(cid)); }

extern "C" void avMediaReceive(AV_INSTANCE_T *av, uint8_t stream_handle, CM_L2CA_DATA_IND_T *ind) {
    // A broken RTP header would send the decoder reading past the packet:
    // such packets count as received and go no further.
    if (!avMediaHeaderSound(ind->payload, ind->length)) {
        // Counted here as well as on the normal path, so the counter covers each received packet
        // exactly once. The payload stays with the indication and the handler loop frees it.
        av->streams[stream_handle].packet_counter++;
        return;
    }
    auto *data = static_cast<AV_STREAM_DATA_IND_T *>(AvUpstreamAlloc(AV_STREAM_DATA_IND, sizeof(AV_STREAM_DATA_IND_T)));
    data->stream_handle = stream_handle;
    data->length = ind->length;
    data->packet = ind->payload;
    // The payload now belongs to the upstream primitive. If the pointer stayed, the handler loop
    // would free the buffer while the receiver is still using it.
    ind->payload = nullptr;
    av->streams[stream_handle].packet_counter++;
    avSendUpstream(av, data);
}
