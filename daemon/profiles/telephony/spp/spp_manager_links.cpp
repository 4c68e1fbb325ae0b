// Serial-port manager: incoming links on the offered channel, outgoing
// connects by service search, cancels and disconnects.
#include "spp_manager.h"

#include <string.h>

#include "cm_sdp_element.h"
#include "trelk_log.h"

namespace {

// Runs an instance's connections in both directions. An outgoing connect goes from start_search
// through spp_search_ind and spp_search_cfm, reads record names in spp_attribute_cfm if no UUID
// was given, and reaches connect_to from spp_close_ind or spp_service_name_res; spp_connect_cfm
// settles it. An incoming link arrives in spp_connect_accept_cfm. The connect_phase field tells
// which answers are still expected, so late ones are dropped. connection_count covers attempts as
// well as links, so it must be raised and lowered in pairs. A cancel sets cancel_requested and
// usually leaves the ending to the next confirm.
constexpr const char *kTag = "trelkd";
constexpr uint16_t kServiceNameAttribute = 0x0100;

template <typename T>
T *current(SppManagerInstance *inst) {
    return static_cast<T *>(inst->current);
}

// Handles and entries are both sized by record_count, so they are dropped together with the count
// and index. Null entries make spp_attribute_cfm ignore an answer that comes late.
void clear_search(SppManagerInstance *inst) {
    pfree(inst->handles);
    inst->handles = nullptr;
    pfree(inst->entries);
    inst->entries = nullptr;
    inst->record_count = 0;
    inst->record_index = 0;
}

void uncount(SppManagerInstance *inst) {
    // The floor matters because the counter is unsigned: going below 0 would wrap to 255, and
    // spp_connect_idle would then refuse new connects.
    if (inst->connection_count > 0) inst->connection_count--;
}

// The attempt is over: the application hears its result.
void end_attempt(SppManagerInstance *inst, uint8_t result) {
    // A cancel overrides whatever result the caller found, so a search that fails because it was
    // cancelled is reported as cancelled. The attempt must have been counted before this call,
    // since it is uncounted below.
    if (inst->cancel_requested) result = SPP_RESULT_CANCELLED;
    spp_send_connect_ind(inst, inst->app_queue, result, &inst->bd_addr, 0);
    uncount(inst);
    clear_search(inst);
    inst->connect_phase = SPP_PHASE_NONE;
    inst->cancel_requested = 0;
    inst->state = SPP_STATE_IDLE;
}

// Keeps what an outgoing connect asks for and starts its search.
void start_search(SppManagerInstance *inst, const void *request) {
    // The three connect requests begin with the same fields, so the common part is read through
    // the plain type before req->type selects the rest. cancel_requested is left alone; a cancel
    // made while the connect was waiting still takes effect in spp_search_cfm.
    const auto *req = static_cast<const SPP_CONNECT_REQ_T *>(request);
    inst->app_queue = req->queue;
    inst->bd_addr = req->bd_addr;
    inst->modem_status_role = req->modem_status_role;
    inst->port_params_valid = req->port_params_valid;
    inst->request_portneg = req->request_portneg;
    inst->port_params = req->port_params;
    inst->connect_type = req->type;
    // The attempt counts from here, before a link exists. The state stays idle during the search,
    // so this count is what makes spp_connect_idle refuse a second connect.
    inst->connection_count++;
    clear_search(inst);
    if (req->type == SPP_CONNECT_UUID128_REQ) {
        const auto *r = static_cast<const SPP_CONNECT_UUID128_REQ_T *>(request);
        memcpy(inst->uuid128, r->uuid, SPP_UUID128_BYTES);
        inst->connect_security = r->security_level;
        inst->search_by_uuid = 1;
        inst->connect_phase = SPP_PHASE_SEARCH128;
        spp_post_cm(CmSdcUuid128SearchReqBuild(inst->own_queue, &inst->bd_addr, inst->uuid128, 1,
                                               inst->server_channel));
        return;
    }
    if (req->type == SPP_CONNECT_UUID16_REQ) {
        const auto *r = static_cast<const SPP_CONNECT_UUID16_REQ_T *>(request);
        inst->uuid16 = r->uuid;
        inst->connect_security = r->security_level;
        inst->search_by_uuid = 1;
    } else {
        // A plain connect searches for the Serial Port UUID with the instance's own outgoing
        // security level. With search_by_uuid at 0 the application later picks a record by name.
        inst->uuid16 = SPP_SERIAL_PORT_UUID;
        inst->connect_security = inst->security_out;
        inst->search_by_uuid = 0;
    }
    inst->connect_phase = SPP_PHASE_SEARCH16;
    const uint32_t classes[1] = {inst->uuid16};
    spp_post_cm(CmSdcSearchReqBuild(inst->own_queue, &inst->bd_addr, classes, 1, inst->server_channel));
}

void connect_to(SppManagerInstance *inst, uint32_t record_handle) {
    spp_post_cm(CmConnectReqBuild(inst->own_queue, inst->server_channel, record_handle, SPP_MAX_FRAME_SIZE,
                                  inst->request_portneg, inst->port_params_valid, &inst->port_params,
                                  inst->port_params.parameter_mask, inst->connect_security, &inst->bd_addr));
    spp_post_cm(CmSdcReleaseResourcesReqBuild(inst->own_queue, &inst->bd_addr, inst->server_channel));
    // From here on spp_connect_cfm accepts the result, and further search messages are ignored.
    inst->connect_phase = SPP_PHASE_CONNECTING;
}

// Common end of incoming and outgoing connects. bd_addr must already hold the peer, because the
// status indication is sent from it; counting the connection is left to the caller.
void link_up(SppManagerInstance *inst, uint8_t mux, uint16_t max_frame_size) {
    inst->state = SPP_STATE_CONNECTED;
    inst->link_mode = 0;
    inst->link_id = mux;
    spp_send_status_ind(inst, 1, &inst->bd_addr, max_frame_size);
}

}  // namespace

extern "C" void spp_connect_idle(SppManagerInstance *inst) {
    const auto *req = current<SPP_CONNECT_REQ_T>(inst);
    if (inst->connection_count > 0) {
        spp_send_connect_ind(inst, req->queue, SPP_RESULT_ALREADY_CONNECTED, &req->bd_addr, 0);
        return;
    }
    inst->cancel_requested = 0;
    start_search(inst, req);
}

extern "C" void spp_connect_busy(SppManagerInstance *inst) {
    const auto *req = current<SPP_CONNECT_REQ_T>(inst);
    spp_send_connect_ind(inst, req->queue, SPP_RESULT_ALREADY_CONNECTED, &req->bd_addr, 0);
}

extern "C" void spp_connect_listening(SppManagerInstance *inst) {
    const auto *req = current<SPP_CONNECT_REQ_T>(inst);
    // Only one connect can wait for the accept to go away; a second one is refused so that it does
    // not overwrite the copy.
    if (inst->connect_while_listening) {
        spp_send_connect_ind(inst, req->queue, SPP_RESULT_ALREADY_CONNECTED, &req->bd_addr, 0);
        return;
    }
    // The request waits in the instance's copy until the accept is gone.
    inst->app_queue = req->queue;
    inst->bd_addr = req->bd_addr;
    inst->modem_status_role = req->modem_status_role;
    inst->port_params_valid = req->port_params_valid;
    inst->request_portneg = req->request_portneg;
    inst->port_params = req->port_params;
    inst->connect_type = req->type;
    if (req->type == SPP_CONNECT_UUID128_REQ) {
        const auto *r = current<SPP_CONNECT_UUID128_REQ_T>(inst);
        memcpy(inst->uuid128, r->uuid, SPP_UUID128_BYTES);
        inst->connect_security = r->security_level;
    } else if (req->type == SPP_CONNECT_UUID16_REQ) {
        // Only the UUID requests bring their own UUID and security level. For a plain connect
        // start_search chooses both later, so nothing is copied for it.
        const auto *r = current<SPP_CONNECT_UUID16_REQ_T>(inst);
        inst->uuid16 = r->uuid;
        inst->connect_security = r->security_level;
    }
    inst->connect_while_listening = 1;
    inst->cancel_requested = 0;
    // The accept may be gone or a link may have come in first. A successful cancel continues in
    // spp_cancel_accept_cfm, and an accept confirm that wins the race continues in
    // spp_connect_accept_cfm.
    spp_post_cm(CmCancelConnectAcceptReqBuild(inst->own_queue, inst->server_channel));
}

namespace {

// Rebuilds the waiting connect from the instance's copy.
void search_from_copy(SppManagerInstance *inst) {
    inst->connect_while_listening = 0;
    inst->state = SPP_STATE_IDLE;
    // The request is rebuilt in a local record because start_search writes the instance's fields;
    // passing the instance's own uuid128 would make its memcpy copy a buffer onto itself.
    SPP_CONNECT_UUID128_REQ_T req = {};
    req.connect.type = inst->connect_type;
    req.connect.queue = inst->app_queue;
    req.connect.bd_addr = inst->bd_addr;
    req.connect.modem_status_role = inst->modem_status_role;
    req.connect.port_params_valid = inst->port_params_valid;
    req.connect.request_portneg = inst->request_portneg;
    req.connect.port_params = inst->port_params;
    if (inst->connect_type == SPP_CONNECT_UUID128_REQ) {
        memcpy(req.uuid, inst->uuid128, SPP_UUID128_BYTES);
        req.security_level = inst->connect_security;
        start_search(inst, &req);
        return;
    }
    // This record also serves the plain connect: its type is then SPP_CONNECT_REQ, so start_search
    // never reads the UUID and security level set here.
    SPP_CONNECT_UUID16_REQ_T req16 = {};
    req16.connect = req.connect;
    req16.uuid = inst->uuid16;
    req16.security_level = inst->connect_security;
    start_search(inst, &req16);
}

}  // namespace

extern "C" void spp_cancel_accept_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_CANCEL_CONNECT_ACCEPT_CFM_T>(inst);
    if (inst->state == SPP_STATE_DEACTIVATING) {
        if (cfm->result != 0) return;  // a link came up: its accept confirm follows
        // With a record still registered, the withdrawal has to come first and the deactivation is
        // not confirmed here. Without one, nothing is left to wait for.
        if (inst->record_registered) {
            spp_withdraw_record(inst);
            return;
        }
        auto *dcfm =
            static_cast<SPP_DEACTIVATE_CFM_T *>(spp_up_alloc(SPP_DEACTIVATE_CFM, sizeof(SPP_DEACTIVATE_CFM_T)));
        dcfm->queue = inst->own_queue;
        spp_send_app(inst, dcfm);
        inst->state = SPP_STATE_IDLE;
        return;
    }
    if (!inst->connect_while_listening || cfm->result != 0) return;
    if (inst->cancel_requested) {
        inst->connect_while_listening = 0;
        inst->state = SPP_STATE_IDLE;
        // The waiting connect was never counted, and end_attempt takes one off. Counting it first
        // keeps the balance: 0 becomes 1, then 0 again.
        inst->connection_count++;
        end_attempt(inst, SPP_RESULT_CANCELLED);
        return;
    }
    const bool plain = inst->connect_type == SPP_CONNECT_REQ;
    search_from_copy(inst);
    if (plain) spp_withdraw_record(inst);
}

extern "C" void spp_connect_accept_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_CONNECT_ACCEPT_CFM_T>(inst);
    if (inst->state == SPP_STATE_DEACTIVATING) {
        // The phone came in while the accept was being withdrawn: let it go.
        if (cfm->result == 0) {
            // The link is counted although it is dropped at once, because its disconnect
            // indication will uncount it. The state stays deactivating, so spp_disconnect_ind then
            // sends the deactivation's confirm.
            inst->connection_count++;
            inst->link_id = cfm->mux;
            spp_post_cm(CmDisconnectReqBuild(cfm->mux, inst->server_channel));
        }
        spp_withdraw_record(inst);
        return;
    }
    if (inst->connect_while_listening) {
        if (cfm->result == 0) {
            // The incoming link beat the cancel of the accept. It is taken as connected only to be
            // disconnected again; the refusing phase tells spp_disconnect_ind to start the waiting
            // search afterwards. The application gets no indication of this link.
            inst->refused_addr = cfm->bd_addr;
            inst->connect_phase = SPP_PHASE_REFUSING;
            inst->state = SPP_STATE_CONNECTED;
            inst->connection_count++;
            inst->link_id = cfm->mux;
            spp_post_cm(CmDisconnectReqBuild(cfm->mux, inst->server_channel));
        } else {
            search_from_copy(inst);
        }
        spp_withdraw_record(inst);
        return;
    }
    // Set before link_up, which reports this address. The application hears the connect result
    // first and the status after it.
    inst->bd_addr = cfm->bd_addr;
    spp_send_connect_ind(inst, inst->app_queue, cfm->result, &cfm->bd_addr, cfm->max_frame_size);
    if (cfm->result == 0) {
        inst->connection_count++;
        link_up(inst, cfm->mux, cfm->max_frame_size);
    } else {
        inst->state = SPP_STATE_IDLE;
    }
    spp_withdraw_record(inst);
}

extern "C" void spp_connect_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_CONNECT_CFM_T>(inst);
    // A confirm for an attempt that has already ended is dropped, so it cannot change state or
    // count a second time.
    if (inst->connect_phase != SPP_PHASE_CONNECTING) return;
    const bool cancelled = inst->cancel_requested;
    // Built here and not with spp_send_connect_ind, because an outgoing connect also reports the
    // reason, layer and negotiated port parameters.
    auto *ind = static_cast<SPP_CONNECT_IND_T *>(spp_up_alloc(SPP_CONNECT_IND, sizeof(SPP_CONNECT_IND_T)));
    ind->result = cancelled ? static_cast<uint8_t>(SPP_RESULT_CANCELLED) : cfm->result;
    ind->bd_addr = cfm->bd_addr;
    ind->queue = inst->own_queue;
    ind->channel = inst->server_channel;
    ind->max_frame_size = cfm->max_frame_size;
    ind->reason = cfm->reason;
    ind->port_params = cfm->port_params;
    ind->layer = cfm->layer;
    ind->portneg_flag = cfm->portneg_flag;
    spp_send_app(inst, ind);
    clear_search(inst);
    // The count is not raised, since start_search already did so: it goes from 0 to 1 there, stays
    // 1 here and returns to 0 in spp_disconnect_ind.
    if (cfm->result == 0) {
        inst->bd_addr = cfm->bd_addr;
        link_up(inst, cfm->mux, cfm->max_frame_size);
        // The link came up before the cancel took effect. The application has been told it was
        // cancelled, so the link is taken down again; cancel_requested stays set until
        // spp_disconnect_ind, which then reports reason 0.
        if (cancelled) spp_post_cm(CmDisconnectReqBuild(cfm->mux, inst->server_channel));
        inst->connect_phase = SPP_PHASE_NONE;
        return;
    }
    inst->connect_phase = SPP_PHASE_NONE;
    inst->cancel_requested = 0;
    inst->state = SPP_STATE_IDLE;
    uncount(inst);
}

extern "C" void spp_disconnect_req(SppManagerInstance *inst) {
    // The state stays connected until CM_DISCONNECT_IND arrives; link, count and audio state are
    // cleared there, not here.
    spp_post_cm(CmDisconnectReqBuild(inst->link_id, inst->server_channel));
    spp_restore(inst);
}

extern "C" void spp_disconnect_ind(SppManagerInstance *inst) {
    const auto *ind = current<CM_DISCONNECT_IND_T>(inst);
    inst->audio_state = SPP_AUDIO_NONE;
    // Clearing the link id lets spp_portneg_ind take the mux of the next connection.
    inst->link_id = SPP_NO_LINK;
    uncount(inst);
    if (inst->state == SPP_STATE_DEACTIVATING) {
        auto *cfm =
            static_cast<SPP_DEACTIVATE_CFM_T *>(spp_up_alloc(SPP_DEACTIVATE_CFM, sizeof(SPP_DEACTIVATE_CFM_T)));
        cfm->queue = inst->own_queue;
        spp_send_app(inst, cfm);
        inst->state = SPP_STATE_IDLE;
        inst->connect_phase = SPP_PHASE_NONE;
        return;
    }
    inst->state = SPP_STATE_IDLE;
    if (inst->connect_phase == SPP_PHASE_REFUSING) {
        if (inst->cancel_requested) {
            // The refused link was uncounted above, so the waiting connect is counted before
            // end_attempt takes it off: 1, 0, 1, 0.
            inst->connection_count++;
            end_attempt(inst, SPP_RESULT_CANCELLED);
            return;
        }
        inst->connect_phase = SPP_PHASE_NONE;
        search_from_copy(inst);
        return;
    }
    auto *up = static_cast<SPP_DISCONNECT_IND_T *>(spp_up_alloc(SPP_DISCONNECT_IND, sizeof(SPP_DISCONNECT_IND_T)));
    up->queue = inst->own_queue;
    up->channel = inst->server_channel;
    up->bd_addr = inst->bd_addr;
    up->reason = inst->cancel_requested ? 0 : static_cast<uint8_t>(ind->reason);
    spp_send_app(inst, up);
    BdAddr zero = {};
    spp_send_status_ind(inst, 0, &zero, 0);
    inst->connect_phase = SPP_PHASE_NONE;
    inst->cancel_requested = 0;
}

extern "C" void spp_search_ind(SppManagerInstance *inst) {
    uint32_t **handles;
    uint16_t count;
    if (static_cast<Primitive *>(inst->current)->type == CM_SDC_UUID128_SEARCH_IND) {
        auto *ind = current<CM_SDC_UUID128_SEARCH_IND_T>(inst);
        handles = &ind->handles;
        count = ind->count;
    } else {
        auto *ind = current<CM_SDC_SEARCH_IND_T>(inst);
        handles = &ind->handles;
        count = ind->count;
    }
    // The check comes before the handles are taken, so a late result leaves its list with the
    // message.
    if (inst->connect_phase != SPP_PHASE_SEARCH16 && inst->connect_phase != SPP_PHASE_SEARCH128) return;
    pfree(inst->handles);
    // The handle list changes owner: an earlier list is freed, and the message's pointer is
    // cleared below so that only the instance holds it. A missing list gives a count of 0,
    // whatever the message says.
    inst->handles = *handles;
    inst->record_count = *handles != nullptr ? count : 0;
    *handles = nullptr;
}

namespace {

void read_name(SppManagerInstance *inst) {
    spp_post_cm(CmSdcAttributeReqBuild(inst->handles[inst->record_index], kServiceNameAttribute,
                                       SPP_ENTRY_NAME_MAX));
}

}  // namespace

extern "C" void spp_search_cfm(SppManagerInstance *inst) {
    if (inst->connect_phase != SPP_PHASE_SEARCH16 && inst->connect_phase != SPP_PHASE_SEARCH128) return;
    // Names are needed only when the application has to choose. A UUID search, an empty result and
    // a cancel go straight to closing, and spp_close_ind decides what follows.
    if (inst->search_by_uuid || inst->record_count == 0 || inst->cancel_requested) {
        spp_post_cm(CmSdcCloseReqBuild(inst->own_queue));
        return;
    }
    inst->entries =
        static_cast<SppServiceNameEntry *>(sched_zalloc(sizeof(SppServiceNameEntry) * inst->record_count));
    inst->record_index = 0;
    read_name(inst);
}

extern "C" void spp_attribute_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_SDC_ATTRIBUTE_CFM_T>(inst);
    // Protects both arrays: an answer without a name list, or beyond the last record, has no entry
    // to go to.
    if (inst->entries == nullptr || inst->record_index >= inst->record_count) return;
    SppServiceNameEntry *e = &inst->entries[inst->record_index];
    e->record_handle = inst->handles[inst->record_index];
    // The buffer size includes the terminator. A record whose name cannot be read stays in the
    // list with an empty name, so entry and handle positions still match.
    if (cfm->result != 0 || cfm->attributes == nullptr ||
        !cmnSdpGetServiceName(e->name, SPP_ENTRY_NAME_MAX + 1, cfm->length, cfm->attributes)) {
        e->name[0] = '\0';
    }
    inst->record_index++;
    // One name is read at a time, each answer asking for the next. With three records the index
    // runs 1, 2, 3, and at 3 the search is closed; a cancel closes it earlier.
    if (inst->record_index < inst->record_count && !inst->cancel_requested) {
        read_name(inst);
        return;
    }
    spp_post_cm(CmSdcCloseReqBuild(inst->own_queue));
}

extern "C" void spp_close_ind(SppManagerInstance *inst) {
    const auto *ind = current<CM_SDC_CLOSE_IND_T>(inst);
    if (inst->connect_phase != SPP_PHASE_SEARCH16 && inst->connect_phase != SPP_PHASE_SEARCH128) return;
    // Searches end here, including cancelled and empty ones. end_attempt turns the failure into a
    // cancel if one was requested.
    if (ind->result != 0 || inst->record_count == 0 || inst->cancel_requested) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s #%d SDC_SEARCH_FAILED", "SppSdcCloseIndHandler",
                            inst->own_queue);
        end_attempt(inst, SPP_RESULT_SEARCH_FAILED);
        return;
    }
    if (inst->search_by_uuid) {
        // A UUID search connects to the first record found without asking. The handle list stays
        // until spp_connect_cfm clears it.
        connect_to(inst, inst->handles[0]);
        return;
    }
    auto *up =
        static_cast<SPP_SERVICE_NAME_IND_T *>(spp_up_alloc(SPP_SERVICE_NAME_IND, sizeof(SPP_SERVICE_NAME_IND_T)));
    up->queue = inst->own_queue;
    up->count = inst->record_count;
    // The application gets its own copy, since the instance keeps its entries until clear_search.
    // The phase stays at the 16-bit search, which is what spp_service_name_res checks for when the
    // choice comes back.
    up->entries = static_cast<SppServiceNameEntry *>(sched_alloc(sizeof(SppServiceNameEntry) * inst->record_count));
    if (inst->entries != nullptr) {
        memcpy(up->entries, inst->entries, sizeof(SppServiceNameEntry) * inst->record_count);
    } else {
        memset(up->entries, 0, sizeof(SppServiceNameEntry) * inst->record_count);
    }
    spp_send_app(inst, up);
}

extern "C" void spp_service_name_res(SppManagerInstance *inst) {
    const auto *res = current<SPP_SERVICE_NAME_RES_T>(inst);
    if (inst->connect_phase != SPP_PHASE_SEARCH16 || inst->search_by_uuid || inst->record_count == 0) return;
    if (res->accept == 0 || inst->cancel_requested) {
        end_attempt(inst, SPP_RESULT_SEARCH_FAILED);
        return;
    }
    connect_to(inst, res->record_handle);
}

extern "C" void spp_cancel_connect(SppManagerInstance *inst) {
    inst->cancel_requested = 1;
    // This also covers an incoming link being refused, as its state is connected too;
    // spp_disconnect_ind then sees the flag and ends the waiting connect.
    if (inst->state == SPP_STATE_CONNECTED) {
        spp_post_cm(CmDisconnectReqBuild(inst->link_id, inst->server_channel));
        return;
    }
    switch (inst->connect_phase) {
    case SPP_PHASE_NONE: {
        const bool waiting = inst->connect_while_listening;
        // The flag stays set, so spp_cancel_accept_cfm ends the attempt instead of starting the
        // search.
        if (waiting) return;  // ended when the accept's cancel is confirmed
        BdAddr zero = {};
        spp_send_connect_ind(inst, inst->app_queue, SPP_RESULT_CANCELLED_BEFORE_START, &zero, 0);
        // Nothing was running, so no later confirm will clear the flag; left set, it would turn a
        // later disconnect's reason into 0.
        inst->cancel_requested = 0;
        break;
    }
    case SPP_PHASE_SEARCH16:
        spp_post_cm(CmSdcCancelSearchReqBuild(inst->own_queue, &inst->bd_addr));
        break;
    case SPP_PHASE_SEARCH128: {
        auto *req = CmSdcCancelSearchReqBuild(inst->own_queue, &inst->bd_addr);
        // The cancel must name the kind of search it stops, so the type is changed for a 128-bit
        // search.
        req->search_type = CM_SDC_UUID128_SEARCH_REQ;
        spp_post_cm(req);
        break;
    }
    case SPP_PHASE_CONNECTING:
        spp_post_cm(CmCancelConnectReqBuild(inst->own_queue, inst->server_channel, &inst->bd_addr));
        break;
    default:
        break;
    }
}

extern "C" void spp_cancel_saved_connect(SppManagerInstance *inst) {
    // Takes the saved connect out, keeping the others in their order.
    SaveQueueChunk *kept = nullptr;
    uint16_t kept_count = 0;
    uint16_t event_class = 0;
    void *message = nullptr;
    bool answered = false;
    while (cmnRestoreMessage(&inst->save_queue, &event_class, &message)) {
        const uint16_t type = static_cast<Primitive *>(message)->type;
        // Only the oldest saved connect is cancelled and answered on its own queue. Later connects
        // and messages of other classes are saved again in order.
        if (!answered && event_class == SPP_PRIM &&
            (type == SPP_CONNECT_REQ || type == SPP_CONNECT_UUID16_REQ || type == SPP_CONNECT_UUID128_REQ)) {
            const auto *req = static_cast<const SPP_CONNECT_REQ_T *>(message);
            spp_send_connect_ind(inst, req->queue, SPP_RESULT_CANCELLED, &req->bd_addr, 0);
            pfree(message);
            answered = true;
            continue;
        }
        cmnSaveMessage(&kept, event_class, message);
        kept_count++;
    }
    inst->save_queue = kept;
    inst->saved_count = kept_count;
    // The number still to be taken must not exceed what is left. With three saved messages, all
    // due, removing the connect leaves two, and restore_left drops from 3 to 2.
    if (inst->restore_left > kept_count) inst->restore_left = kept_count;
}
