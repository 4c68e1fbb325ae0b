// Outgoing RFCOMM connections of the connection manager: server channels,
// the start / PN / establish sequence, multiplexer reuse, cancel, the
// reconnect decision and the connect report.
#include <android/log.h>
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_param_cache.h"
#include "cm_rfc.h"
#include "cm_saved_requests.h"
#include "cm_sdc.h"
#include "cm_sc_prim.h"
#include "cm_sco.h"
#include "dm_lib.h"
#include "rfc_if.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_rfc_connect_handler";

constexpr uint8_t kServerChannelStep = 30;
constexpr uint16_t kRfcommPsm = 3;

// All handlers of the connect sequence share this one block: the current record, connectState, the
// cancel flag and the result, reason and layer to be reported. It describes a single running
// connect, not one per record.
CmRfcVar &rv(CmData *cm) { return cm->rfcVar; }

// connectState tracks the step of the running connect, while the state field of a record tells
// whether that record is being prepared (connectInit_s) or connecting (connect_s). The handlers
// check both before they act on an answer.
void set_connect_state(CmData *cm, uint32_t value) { CM_SET_STATE(kModule, cm->rfcVar.connectState, value); }

void send_register_cfm(uint16_t queue, uint8_t channel, uint8_t result) {
    auto *cfm = static_cast<CM_REGISTER_CFM_T *>(cmUpAlloc(CM_REGISTER_CFM, sizeof(CM_REGISTER_CFM_T)));
    cfm->server_channel = channel;
    cfm->result = result;
    cmSendUp(queue, cfm);
}

void send_connect_cfm(uint16_t queue, const BdAddr &addr, uint8_t result, uint8_t mux, uint8_t channel,
                      uint16_t frame_size, uint8_t portneg_wanted, const RfcPortParams &params, uint8_t reason,
                      uint8_t layer) {
    auto *cfm = static_cast<CM_CONNECT_CFM_T *>(cmUpAlloc(CM_CONNECT_CFM, sizeof(CM_CONNECT_CFM_T)));
    cfm->bd_addr = addr;
    cfm->result = result;
    cfm->mux = mux;
    cfm->local_server_channel = channel;
    cfm->max_frame_size = frame_size;
    cfm->portneg_flag = portneg_wanted;
    cfm->port_params = params;
    cfm->reason = reason;
    cfm->layer = layer;
    cmSendUp(queue, cfm);
}

// A connect refused before it took a record: no multiplexer, no frame size.
void refuse_connect(uint16_t queue, const BdAddr &addr, uint8_t channel, uint8_t result) {
    RfcPortParams defaults;
    cmnPortParDefault(&defaults);
    send_connect_cfm(queue, addr, result, CM_RFC_NO_MUX, channel, 0, 0, defaults, 0xFF, CM_RFC_LAYER_NONE);
}

// Tells whether the multiplexer of r also carries another connection. Records with
// CM_RFC_NO_CHANNEL are free and do not count, whatever multiplexer number is left in them.
// Callers use the answer to choose between releasing the whole multiplexer and closing one DLC.
bool mux_used_by_other(const CmData *cm, const CmRfcConnection *r) {
    for (const CmRfcConnection &o : cm->rfcVar.connectionVar) {
        if (&o != r && o.server_channel != CM_RFC_NO_CHANNEL && o.mux == r->mux) return true;
    }
    return false;
}

// The record of the running connect matching an answer of RFCOMM.
CmRfcConnection *running_connect(CmData *cm, uint8_t mux, uint8_t channel) {
    CmRfcConnection *r = cm->rfcVar.current;
    // The answer must name both the multiplexer and the local channel of the current record. An
    // answer that arrives after the connect was reported finds no current record and is dropped.
    if (r == nullptr || r->server_channel == CM_RFC_NO_CHANNEL || r->mux != mux || r->server_channel != channel) {
        return nullptr;
    }
    if (r->state != connect_s) return nullptr;
    return r;
}

// ---- reconnect decision ----

// true when a pairing repair starts; otherwise the result of the failed
// connect is set and the connect fails.
bool cmRfcReconnect(CmData *cm, CmRfcConnection *r, uint8_t rfc_result) {
    // Only the results 3, 22 and 64 can lead to a pairing repair. With any other value the connect
    // fails at once with CM_RESULT_CONNECT_FAILED.
    if (rfc_result != 3 && rfc_result != 22 && rfc_result != 64) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "cmRfcReconnect", __LINE__);
        rv(cm).result = CM_RESULT_CONNECT_FAILED;
        return false;
    }
    // A cancelled connect must not start a repair, so it takes the failure path below even when a
    // repair is due.
    if (!rv(cm).cancel && cm_ssp_repair_due(cm)) {
        cm_ssp_repair_start(cm, &r->bd_addr);
        return true;
    }
    // The caller reports the connect through cmRfcFinishConnect, which reads this stored result.
    // The key-missing indication is a separate message to SC_QUEUE and does not replace the
    // connect confirmation.
    rv(cm).result = 49;
    auto *ind = static_cast<CM_SM_KEY_MISSING_IND_T *>(cmUpAlloc(CM_SM_KEY_MISSING_IND, sizeof(CM_SM_KEY_MISSING_IND_T)));
    ind->bd_addr = r->bd_addr;
    cmSendUp(SC_QUEUE, ind);
    return false;
}

// ---- server channels ----

CmRfcServerChannel *free_server_channel(CmData *cm) {
    // Looks for a channel that RFCOMM has already assigned and that unregister_req has marked as
    // unused. Blank slots are skipped because they hold no channel to hand out.
    for (uint8_t i = 0; i < rv(cm).server_channel_count; i++) {
        CmRfcServerChannel &p = rv(cm).server_channels[i];
        if (p.channel != CM_RFC_NO_CHANNEL && !p.in_use) return &p;
    }
    return nullptr;
}

// Puts a newly assigned channel, marked in use, into the first blank slot, or enlarges the table
// when there is none. Growing frees the old table, so a pointer obtained from free_server_channel
// must not be kept across this call.
void store_server_channel(CmData *cm, uint8_t channel) {
    CmRfcVar &v = rv(cm);
    for (uint8_t i = 0; i < v.server_channel_count; i++) {
        if (v.server_channels[i].channel == CM_RFC_NO_CHANNEL) {
            v.server_channels[i] = CmRfcServerChannel{channel, 1};
            return;
        }
    }
    // The sum is held in 32 bits so that it can be compared with the 8-bit limit of the count. A
    // full table of 30 grows to 60 and the new channel lands at index 30; a step from 240 to 270
    // would exceed 255 and is refused.
    const uint32_t grown = v.server_channel_count + kServerChannelStep;
    if (grown > 0xFF) return;  // RFCOMM has 30 channels; the table never gets here
    auto *table = static_cast<CmRfcServerChannel *>(sched_alloc(grown * sizeof(CmRfcServerChannel)));
    // Every slot is marked blank first, because the copy below covers just the old entries.
    // Without this the added slots would hold undefined channel numbers and the searches would
    // take them for real ones.
    for (uint32_t i = 0; i < grown; i++) table[i] = CmRfcServerChannel{CM_RFC_NO_CHANNEL, 0};
    if (v.server_channels != nullptr) {
        memcpy(table, v.server_channels, v.server_channel_count * sizeof(CmRfcServerChannel));
        pfree(v.server_channels);
    }
    // The old count is still needed here as the index of the first added slot, so the count is
    // raised only after this write.
    table[v.server_channel_count] = CmRfcServerChannel{channel, 1};
    v.server_channels = table;
    v.server_channel_count = static_cast<uint8_t>(grown);
}

// CM_REGISTER_REQ (74, application gate).
void register_req(CmData *cm) {
    auto *req = static_cast<CM_REGISTER_REQ_T *>(cm->currentMessage);
    // The answer of RFCOMM is handled later in register_cfm, which takes the receiver of the
    // confirmation from here.
    rv(cm).register_queue = req->queue;
    CmRfcServerChannel *pair = free_server_channel(cm);
    // A reusable channel is confirmed at once and the gate is released. Otherwise RFCOMM is asked
    // for a channel and the gate stays held until register_cfm releases it.
    if (pair != nullptr) {
        pair->in_use = 1;
        send_register_cfm(req->queue, pair->channel, CM_RESULT_SUCCESS);
        cmReleaseAppGate();
    } else {
        rfc_if_register_req();
    }
    auto *ind = static_cast<CM_SERVICE_REGISTERED_IND_T *>(
        cmUpAlloc(CM_SERVICE_REGISTERED_IND, sizeof(CM_SERVICE_REGISTERED_IND_T)));
    ind->services = req->channels;
    ind->count = req->count;
    // The service list now belongs to the indication. Clearing the pointer in the request leaves a
    // single owner for it.
    req->channels = nullptr;
    cmSendUp(SD_QUEUE, ind);
}

// RFC_REGISTER_CFM (4).
void register_cfm(CmData *cm) {
    const auto *cfm = static_cast<const RFC_REGISTER_CFM_T *>(cm->currentMessage);
    if (cfm->accept == 0) {
        send_register_cfm(rv(cm).register_queue, CM_RFC_NO_CHANNEL, CM_RESULT_REGISTRATION_REFUSED);
    } else {
        send_register_cfm(rv(cm).register_queue, cfm->server_channel, CM_RESULT_SUCCESS);
        store_server_channel(cm, cfm->server_channel);
    }
    cmReleaseAppGate();
}

// CM_UNREGISTER_REQ (123, direct): the channel stays for the next registration.
void unregister_req(CmData *cm) {
    const auto *req = static_cast<const CM_SERVER_CHANNEL_REQ_T *>(cm->currentMessage);
    // Only the mark is cleared. The channel number stays in the table, which is what lets
    // free_server_channel find it again without another request to RFCOMM.
    for (uint8_t i = 0; i < rv(cm).server_channel_count; i++) {
        if (rv(cm).server_channels[i].channel == req->server_channel) rv(cm).server_channels[i].in_use = 0;
    }
}

// ---- outgoing connect ----

// CM_CONNECT_REQ (75) and CM_CONNECT_EXT_REQ (81), application gate.
void connect_req(CmData *cm) {
    const auto *req = static_cast<const CM_CONNECT_REQ_T *>(cm->currentMessage);
    // The extended request names the remote channel itself. The plain request gives a record
    // handle instead, and the channel must already be in the cache; if it is not, the connect is
    // refused below.
    const uint8_t remote = req->type == CM_CONNECT_EXT_REQ
                               ? static_cast<const CM_CONNECT_EXT_REQ_T *>(cm->currentMessage)->remote_server_channel
                               : cmSdcCachedChannel(cm, req->queue, &req->bd_addr, req->record_handle);
    const uint8_t index = cmRfcFindFree(cm);
    // Both conditions are checked before a record is touched, so a refusal has nothing to undo.
    // When both fail, the missing free record is the result reported.
    if (remote == CM_RFC_NO_CHANNEL || index == CM_RFC_NOT_FOUND) {
        refuse_connect(req->queue, req->bd_addr, req->local_server_channel,
                       index == CM_RFC_NOT_FOUND ? CM_RESULT_NO_FREE_RECORD : CM_RESULT_NOT_POSSIBLE);
        cmReleaseAppGate();
        return;
    }
    CmRfcConnection *r = cmRfcRecord(cm, index);
    // The shared connect state is reset before the new attempt, so that a cancel, a repair or a
    // result of the previous connect cannot influence this one.
    rv(cm).cancel = 0;
    rv(cm).current = r;
    set_connect_state(cm, CM_RFC_IDLE);
    cm_ssp_repair_clear(cm);
    cmRfcSetResult(cm, CM_RESULT_SUCCESS, 0xFF, CM_RFC_LAYER_NONE);
    // The record holds the frame size one larger than the profile asked for, and
    // cmRfcReportConnect subtracts the one again. A request for 127 is stored as 128 and, if
    // negotiation does not lower it, reported as 127.
    cmRfcSetUpRecord(cm, r, req->queue, req->local_server_channel, remote, &req->bd_addr,
                     static_cast<uint16_t>(req->max_frame_size + 1));
    r->portneg_query = req->portneg_flag;
    // This flag decides in parneg_cfm whether a port negotiation takes place before the establish.
    // The other flag, portneg_query, is only passed on in that negotiation request.
    r->portneg_wanted = req->second_portneg_flag;
    r->port_params = req->port_params;
    r->port_params.parameter_mask = req->param_mask;
    r->security_level = req->security_level;
    // The outgoing security registration must exist before the connect starts. cmRfcReportConnect
    // withdraws it with the same address, protocol and remote channel if the connect fails.
    dm_sm_register_outgoing(&req->bd_addr, CM_RFC_PROTOCOL, remote, req->security_level, 0, nullptr);
    // A device that already has a connection is first asked for active mode, and one with cached
    // parameters first gets a cache request posted. Both leave the record in connectInit_s, which
    // cmRfcLinkReady later turns into connect_s. In the remaining case the connect starts
    // immediately.
    if (cmRfcDeviceHasConnection(cm, &req->bd_addr)) {
        CM_SET_STATE(kModule, r->state, connectInit_s);
        cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_RFCOMM, index);
    } else if (cm_param_cache_find(&cm->dmVar, &req->bd_addr) != nullptr) {
        CM_SET_STATE(kModule, r->state, connectInit_s);
        cm->dmVar.op_owner = CM_OWNER_RFCOMM;
        cm->dmVar.op_secondary = 0;
        auto *up = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
        up->type = CM_CACHE_PARAMS_INTERNAL_REQ;
        up->queue = req->queue;
        up->bd_addr = req->bd_addr;
        cm_post_self(up);
    } else {
        CM_SET_STATE(kModule, r->state, connect_s);
        cmRfcStartConnect(cm, r);
    }
}

// RFC_START_CFM (8).
void start_cfm(CmData *cm) {
    const auto *cfm = static_cast<const RFC_START_CFM_T *>(cm->currentMessage);
    CmRfcConnection *r = rv(cm).current;
    const uint32_t state = rv(cm).connectState;
    // An answer counts only while a start is outstanding. START_PENDING is accepted as well,
    // because after a pending result the final answer arrives as another RFC_START_CFM.
    if (r == nullptr || r->state != connect_s || (state != CM_RFC_START && state != CM_RFC_START_PENDING)) {
        return;
    }
    if (cfm->result == RFC_PENDING) {
        set_connect_state(cm, CM_RFC_START_PENDING);
        return;
    }
    // The multiplexer came up although the profile had cancelled. Its number is not yet in the
    // record, so it is released by the number in the confirmation, and the connect ends as
    // cancelled.
    if (cfm->result == RFC_SUCCESS && rv(cm).cancel) {
        cmRfcSetResult(cm, CM_RESULT_CANCELLED, 0xFF, CM_RFC_LAYER_NONE);
        set_connect_state(cm, CM_RFC_CLOSING);
        cmRfcReleaseMux(cm, cfm->mux);
        cmRfcFinishConnect(cm);
        return;
    }
    if (cfm->result == RFC_SUCCESS) {
        r->mux = cfm->mux;
        r->bd_addr = cfm->bd_addr;
        cm_ssp_repair_clear(cm);
        // The size is capped at CM_RFC_LARGEST_FRAME and otherwise reduced by one: 100 becomes 99.
        // Zero stays zero, since subtracting from it would wrap to 65535 in 16 bits.
        r->frame_size = cfm->frame_size > CM_RFC_LARGEST_FRAME ? CM_RFC_LARGEST_FRAME
                        : cfm->frame_size > 0                ? static_cast<uint16_t>(cfm->frame_size - 1)
                                                             : 0;
        CmAclEntry *e = cm_acl_find(cm, &r->bd_addr);
        if (e == nullptr) {
            set_connect_state(cm, CM_RFC_CLOSING);
            cmRfcReleaseMux(cm, r->mux);
            return;
        }
        // The link entry remembers the multiplexer, so that a later connect to the same device
        // finds it in cmRfcStartConnect. A release timer still running from an earlier use is
        // stopped, as the multiplexer is needed again.
        e->frame_size = r->frame_size;
        e->rfc_mux = r->mux;
        e->rfc_closing_channel = CM_RFC_NO_CHANNEL;
        if (e->release_timer != 0) sched_timer_cancel(e->release_timer, nullptr, nullptr);
        e->release_timer = 0;
        cmRfcNegotiate(cm, r);
        return;
    }
    // The multiplexer is given up before the repair decision. A repair at this stage therefore has
    // to begin again with a start request, as cmRfcRestartStart does.
    cmRfcReleaseMux(cm, cfm->mux);
    if (cmRfcReconnect(cm, r, cfm->result)) {
        set_connect_state(cm, CM_RFC_SSP_REPAIR_START);
        return;
    }
    set_connect_state(cm, CM_RFC_CLOSING);
    // The result itself was already set by cmRfcReconnect; only the reason and the layer are added
    // here before the connect is finished.
    rv(cm).reason = cfm->result;
    rv(cm).layer = CM_RFC_LAYER_RFCOMM;
    cmRfcFinishConnect(cm);
}

// RFC_PARNEG_CFM (35).
void parneg_cfm(CmData *cm) {
    const auto *cfm = static_cast<const RFC_PARNEG_IND_T *>(cm->currentMessage);
    CmRfcConnection *r = running_connect(cm, cfm->mux, cfm->server_channel);
    if (r == nullptr) return;
    // A cancel normally moves the state on by itself, and then this late answer needs no action.
    // Only when the state is still PARNEG is the DLC closed here.
    if (rv(cm).cancel) {
        if (rv(cm).connectState == CM_RFC_PARNEG) {
            set_connect_state(cm, CM_RFC_RELEASING);
            cmRfcCloseDlc(cm, r->mux, r->server_channel);
        }
        return;
    }
    if (rv(cm).connectState != CM_RFC_PARNEG) return;
    // The peer may lower the offered frame size but not raise it. With 128 offered, an answer of
    // 100 is adopted, while an answer of 200 closes the DLC.
    if (cfm->params.frame_size > r->max_frame_size) {
        set_connect_state(cm, CM_RFC_RELEASING);
        cmRfcCloseDlc(cm, r->mux, r->server_channel);
        return;
    }
    r->max_frame_size = cfm->params.frame_size;
    // These are the first credits for sending. Once the connection is up, each data request sent
    // uses one and received indications add more.
    r->send_credits = cfm->params.credits;
    r->credit_flow = cfm->params.credit_flow;
    if (!r->portneg_wanted) {
        set_connect_state(cm, CM_RFC_ESTABLISH);
        rfc_if_establish_req(r->mux, r->server_channel, r->remote_server_channel);
        return;
    }
    // The state deliberately stays PARNEG during the port negotiation, because portneg_cfm accepts
    // its answer only in that state.
    rfc_if_portneg_req(r->mux, r->server_channel, r->remote_server_channel, r->portneg_query, &r->port_params);
}

// RFC_PORTNEG_CFM (39): the outgoing connect goes on with the establish.
void portneg_cfm(CmData *cm) {
    const auto *cfm = static_cast<const RFC_PORTNEG_IND_T *>(cm->currentMessage);
    CmRfcConnection *r = running_connect(cm, cfm->mux, cfm->server_channel);
    // A cancel during the negotiation changes connectState, so a late answer ends here and no
    // establish request follows it.
    if (r == nullptr || rv(cm).connectState != CM_RFC_PARNEG) return;
    r->port_params = cfm->params;
    set_connect_state(cm, CM_RFC_ESTABLISH);
    rfc_if_establish_req(r->mux, r->server_channel, r->remote_server_channel);
}

// RFC_ESTABLISH_CFM (15).
void establish_cfm(CmData *cm) {
    const auto *cfm = static_cast<const RFC_DLC_IND_T *>(cm->currentMessage);
    CmRfcConnection *r = running_connect(cm, cfm->mux, cfm->server_channel);
    if (r == nullptr) return;
    const uint32_t state = rv(cm).connectState;
    // CLOSING and RELEASING are accepted too, because a cancel may have started the teardown while
    // the establish was still outstanding. Its confirmation then serves to finish the connect.
    if (state != CM_RFC_ESTABLISH && state != CM_RFC_CLOSING && state != CM_RFC_RELEASING) return;
    rv(cm).layer = CM_RFC_LAYER_RFCOMM;
    // Reason and layer are stored before the repair decision. If a repair starts and later fails,
    // cmRfcConnectFailedAtEstablish reports these values.
    rv(cm).reason = cfm->result;
    if (cfm->result == RFC_SUCCESS && !rv(cm).cancel) {
        rv(cm).result = CM_RESULT_SUCCESS;
        set_connect_state(cm, CM_RFC_CONNECTED);
        // Success is only recorded here. The connect stays current and the gate stays held while
        // the link policy request is posted; the confirmation to the profile is sent by
        // cmRfcReportConnect.
        cmRfcPostLinkPolicy(&r->bd_addr);
        return;
    }
    // The DLC was established despite the cancel. It is closed only from ESTABLISH, since in the
    // other two states the teardown is already under way.
    if (cfm->result == RFC_SUCCESS) {
        if (state == CM_RFC_ESTABLISH) {
            set_connect_state(cm, CM_RFC_RELEASING);
            cmRfcCloseDlc(cm, r->mux, r->server_channel);
        }
        return;
    }
    if (cmRfcReconnect(cm, r, cfm->result)) {
        set_connect_state(cm, CM_RFC_SSP_REPAIR_ESTABLISH);
        return;
    }
    // The multiplexer is released only if no other connection uses it. In CLOSING the release has
    // already been requested and must not be repeated.
    if (!mux_used_by_other(cm, r) && state != CM_RFC_CLOSING) cmRfcReleaseMux(cm, r->mux);
    cmRfcFinishConnect(cm);
}

// ---- cancel ----

CmRfcConnection *cancellable_record(CmData *cm, const CM_CANCEL_CONNECT_REQ_T *req) {
    // Queue, address and local channel must all match, and the record must still be connecting. A
    // connection that is already up is not found, so a late cancel cannot tear it down.
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.server_channel == req->local_server_channel && r.queue == req->queue &&
            cmnBdAddrEq(&r.bd_addr, &req->bd_addr) && (r.state == connectInit_s || r.state == connect_s)) {
            return &r;
        }
    }
    return nullptr;
}

// CM_CANCEL_CONNECT_REQ (134, direct).
void cancel_connect_req(CmData *cm) {
    const auto *req = static_cast<const CM_CANCEL_CONNECT_REQ_T *>(cm->currentMessage);
    CmRfcConnection *r = nullptr;
    // The request is running only if the gate is held by a request of the type being cancelled.
    // Otherwise it may still be waiting among the saved requests; it is removed there and answered
    // as cancelled. If neither is found, no answer is sent.
    if (cm->appGate.busy && cm->appGate.holder_type == req->cancel_type) r = cancellable_record(cm, req);
    if (r == nullptr) {
        if (cmRemoveSavedRequest(cm, req->cancel_type, req->queue, &req->bd_addr, req->local_server_channel,
                                 nullptr)) {
            refuse_connect(req->queue, req->bd_addr, req->local_server_channel, CM_RESULT_CANCELLED);
        }
        return;
    }
    // The flag covers the steps that cannot be stopped at once. In the states left to the default
    // branch it is all that happens here, and cmRfcLinkReady or the next RFCOMM confirmation
    // evaluates it.
    rv(cm).cancel = 1;
    switch (rv(cm).connectState) {
    case CM_RFC_START:
        // Without a link entry the baseband connection is still being set up and can be cancelled.
        // With one, start_cfm sees the flag when its answer arrives.
        if (cm_acl_find(cm, &r->bd_addr) == nullptr) dm_hci_create_connection_cancel(&r->bd_addr, nullptr);
        break;
    case CM_RFC_SSP_REPAIR_ESTABLISH:
        cm_ssp_repair_stop(cm);
        [[fallthrough]];
    case CM_RFC_PARNEG:
    case CM_RFC_ESTABLISH:
        // As the sole user, the connect takes the whole multiplexer down. If others share it, only
        // its own DLC is closed and their connections stay up.
        if (!mux_used_by_other(cm, r)) {
            set_connect_state(cm, CM_RFC_CLOSING);
            cmRfcReleaseMux(cm, r->mux);
        } else {
            set_connect_state(cm, CM_RFC_RELEASING);
            cmRfcCloseDlc(cm, r->mux, r->server_channel);
        }
        break;
    case CM_RFC_CLOSE_PENDING:
        // In this state nothing has been requested from RFCOMM yet, so no answer will follow and
        // the connect must be finished here.
        cmRfcSetResult(cm, CM_RESULT_CANCELLED, 0xFF, CM_RFC_LAYER_NONE);
        cmRfcFinishConnect(cm);
        set_connect_state(cm, CM_RFC_IDLE);
        break;
    case CM_RFC_SSP_REPAIR_START:
        // start_cfm released the multiplexer before the repair began, so stopping the repair and
        // reporting the failure is enough.
        cm_ssp_repair_stop(cm);
        cmRfcSetResult(cm, 49, 0xFF, CM_RFC_LAYER_RFCOMM);
        set_connect_state(cm, CM_RFC_CLOSING);
        cmRfcFinishConnect(cm);
        break;
    default:
        break;
    }
}

// Both connect requests share one handler, which tells them apart by the message type.
constexpr CmHandlerRow kRequestRows[] = {
    {CM_REGISTER_REQ, register_req},
    {CM_CONNECT_REQ, connect_req},
    {CM_CONNECT_EXT_REQ, connect_req},
    {CM_UNREGISTER_REQ, unregister_req},
    {CM_CANCEL_CONNECT_REQ, cancel_connect_req},
};

constexpr CmHandlerRow kRfcUpRows[] = {
    {RFC_REGISTER_CFM, register_cfm}, {RFC_START_CFM, start_cfm},       {RFC_PARNEG_CFM, parneg_cfm},
    {RFC_PORTNEG_CFM, portneg_cfm},   {RFC_ESTABLISH_CFM, establish_cfm},
};

}  // namespace

extern "C" void cmRfcPostLinkPolicy(const BdAddr *addr) {
    auto *req = static_cast<CM_ADDR_U8_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_U8_REQ_T)));
    req->type = CM_WRITE_LINK_POLICY_REQ;
    req->bd_addr = *addr;
    req->value = CM_SCO_OWNER_RFCOMM;
    cm_post_self(req);
}

// Chooses how to reach the multiplexer: start a new one when the link has none, join the one
// another connection to the device uses, or wait while an unused one goes down. The record must
// already be in connect_s, or the answers would be ignored.
extern "C" void cmRfcStartConnect(CmData *cm, CmRfcConnection *r) {
    const CmAclEntry *e = cm_acl_find(cm, &r->bd_addr);
    if (e == nullptr || e->rfc_mux == CM_RFC_NO_MUX) {
        set_connect_state(cm, CM_RFC_START);
        const RfcStartParams params{RFC_NO_BAUD, CM_RFC_START_FRAME};
        rfc_if_start_req(&r->bd_addr, kRfcommPsm, &params);
        return;
    }
    for (const CmRfcConnection &o : cm->rfcVar.connectionVar) {
        if (&o != r && o.server_channel != CM_RFC_NO_CHANNEL && o.server_channel != r->server_channel &&
            o.mux == e->rfc_mux && cmnBdAddrEq(&o.bd_addr, &r->bd_addr)) {
            // A joined multiplexer produces no RFC_START_CFM, so its number and frame size are
            // copied from the other connection before the negotiation, which needs both.
            r->mux = o.mux;
            r->frame_size = o.frame_size;
            cmRfcNegotiate(cm, r);
            return;
        }
    }
    // No connection left on the multiplexer: it is on its way down; the
    // connect waits for its end or for its release timer.
    set_connect_state(cm, CM_RFC_CLOSE_PENDING);
}

// Offers the smaller of the requested size and the size the multiplexer allows: 128 requested on a
// multiplexer of 99 is offered as 99. The multiplexer and frame size of the record must be set
// before the call.
extern "C" void cmRfcNegotiate(CmData *cm, CmRfcConnection *r) {
    r->credits_owed = CM_RFC_CREDITS_AT_CONNECT;
    if (r->max_frame_size > r->frame_size) r->max_frame_size = r->frame_size;
    set_connect_state(cm, CM_RFC_PARNEG);
    const RfcPnParams params{r->max_frame_size, 1, CM_RFC_PN_CREDITS};
    rfc_if_parneg_req(r->mux, r->server_channel, r->remote_server_channel, &params);
}

// Ends the connect with the result, reason and layer stored in the shared state, so callers must
// set these first. If the device has no connection, the report goes out directly; otherwise a link
// policy request is posted and the connect remains current.
extern "C" void cmRfcFinishConnect(CmData *cm) {
    CmRfcConnection *r = rv(cm).current;
    if (r == nullptr) return;
    if (!cmRfcDeviceHasConnection(cm, &r->bd_addr)) {
        cmRfcReportConnect(cm, rv(cm).result, rv(cm).reason, rv(cm).layer);
    } else {
        cmRfcPostLinkPolicy(&r->bd_addr);
    }
}

// Closes the running connect: confirms it to the profile, then either keeps the record as a
// connection or undoes the registration, the SCO slot and the record. The confirmation is built
// first because clearing the record would lose its values.
extern "C" void cmRfcReportConnect(CmData *cm, uint8_t result, uint8_t reason, uint8_t layer) {
    CmRfcConnection *r = rv(cm).current;
    if (r == nullptr || r->server_channel == CM_RFC_NO_CHANNEL) return;
    auto *refresh = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    refresh->type = CM_CACHE_REFRESH_INTERNAL_REQ;
    refresh->queue = r->queue;
    refresh->bd_addr = r->bd_addr;
    cm_post_self(refresh);
    const uint16_t frame_size = r->max_frame_size > 0 ? static_cast<uint16_t>(r->max_frame_size - 1) : 0;
    send_connect_cfm(r->queue, r->bd_addr, result, r->mux, r->server_channel, frame_size, r->portneg_wanted,
                     r->port_params, reason, layer);
    if (result != CM_RESULT_SUCCESS) {
        dm_sm_unregister_outgoing(&r->bd_addr, CM_RFC_PROTOCOL, r->remote_server_channel, nullptr);
        cmRfcFreeScoSlot(cm, r);
        cmRfcClearRecord(cm, r);
    } else {
        cmRfcConnected(cm, r);
    }
    // The gate is released last, so that the next request starts with no cancel flag, repair or
    // current record left from this connect.
    rv(cm).cancel = 0;
    cm_ssp_repair_clear(cm);
    rv(cm).current = nullptr;
    cmReleaseAppGate();
}

// Unlike the variant for the establish step, this one takes the reason as a parameter, since
// start_cfm stores none when it begins a repair. There is no multiplexer to release either.
extern "C" void cmRfcConnectFailedAtStart(CmData *cm, CmRfcConnection *r, uint8_t reason) {
    rv(cm).current = r;
    cmRfcSetResult(cm, 49, reason, CM_RFC_LAYER_RFCOMM);
    set_connect_state(cm, CM_RFC_CLOSING);
    cmRfcFinishConnect(cm);
}

extern "C" void cmRfcConnectFailedAtEstablish(CmData *cm, CmRfcConnection *r) {
    rv(cm).current = r;
    rv(cm).result = 49;
    if (!mux_used_by_other(cm, r)) cmRfcReleaseMux(cm, r->mux);
    cmRfcFinishConnect(cm);
}

// Repeats the start request without looking for an existing multiplexer. The record must still be
// in connect_s, as start_cfm checks this before it takes the answer.
extern "C" void cmRfcRestartStart(CmData *cm, CmRfcConnection *r) {
    rv(cm).current = r;
    set_connect_state(cm, CM_RFC_START);
    const RfcStartParams params{RFC_NO_BAUD, CM_RFC_START_FRAME};
    rfc_if_start_req(&r->bd_addr, kRfcommPsm, &params);
}

extern "C" void cmRfcLinkReady(CmData *cm, CmRfcConnection *r) {
    if (r == nullptr || r->state != connectInit_s) return;
    rv(cm).current = r;
    // The flag is checked here because a cancel during preparation finds no RFCOMM step to stop.
    // The connect then ends as cancelled without a request to RFCOMM.
    if (!rv(cm).cancel) {
        CM_SET_STATE(kModule, r->state, connect_s);
        cmRfcStartConnect(cm, r);
        return;
    }
    cmRfcSetResult(cm, CM_RESULT_CANCELLED, 0xFF, CM_RFC_LAYER_NONE);
    CM_SET_STATE(kModule, r->state, connect_s);
    cmRfcFinishConnect(cm);
}

extern "C" void cmRfcAclLost(CmData *cm, const BdAddr *addr) {
    CmRfcConnection *r = rv(cm).current;
    if (r == nullptr || r->server_channel == CM_RFC_NO_CHANNEL || r->state != connect_s ||
        !cmnBdAddrEq(&r->bd_addr, addr)) {
        return;
    }
    // The loss of the link is one of the events a waiting connect needs: the old multiplexer is
    // gone, so its number is dropped and the start is tried again. During a repair at the
    // establish step the loss ends the connect instead.
    if (rv(cm).connectState == CM_RFC_CLOSE_PENDING) {
        r->mux = CM_RFC_NO_MUX;
        cmRfcStartConnect(cm, r);
    } else if (rv(cm).connectState == CM_RFC_SSP_REPAIR_ESTABLISH) {
        cm_ssp_repair_stop(cm);
        cmRfcSetResult(cm, CM_RESULT_CANCELLED, 0xFF, CM_RFC_LAYER_NONE);
        cmRfcFinishConnect(cm);
    }
}

extern "C" CmHandlerRows cmRfcConnRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmRfcConnRfcUpRows(void) {
    return CmHandlerRows{kRfcUpRows, sizeof kRfcUpRows / sizeof kRfcUpRows[0]};
}
