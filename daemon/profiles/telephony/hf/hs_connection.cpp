// The headset connection: the unit as a headset towards a phone that only
// offers the headset gateway. Its two dispatch tables, the link's set-up
// with the record withdrawn while a link is up, its loss, the button and
// volume requests and the link's power mode. Audio is in hs_audio.cpp.
#include <android/log.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "hs_connection.h"

namespace {

using Handler = void (*)(HfManagerInstance *, void *);

constexpr const char *kTag = "trelk";
constexpr char kServiceName[] = "Audio Gateway";
// Both tables are indexed by state, so HS_ST_PARK has to stay the highest value.
constexpr size_t kStates = HS_ST_PARK + 1;
// The CM table covers the types from the first to the last of this range, both included; cm()
// turns a type into its column.
constexpr size_t kCmTypes = CM_SDS_UNREGISTER_CFM - CM_CANCEL_CONNECT_ACCEPT_CFM + 1;
constexpr uint32_t kHeadsetDevice = 0x200404;

void disconnect(const HsConnection *hs) { HfPostCm(CmDisconnectReqBuild(hs->link_id, hs->server_channel)); }

// Registers the headset record, after the one being registered if any.
void register_record(HfManagerInstance *mgr) {
    if (mgr->reg_step != HF_REG_NONE) {
        mgr->hs_record_pending = 1;
        return;
    }
    HfManagerRegisterRecord(mgr, HF_REG_HS_PENDING);
}

void listen_again(HfManagerInstance *mgr) {
    // The reset leaves server_channel alone, which the new offer needs.
    HsConnectionReset(mgr);
    hsOfferChannel(mgr);
}

// The line argument is the caller's source line, which tells the failing paths apart in the log.
void report_attempt_failed(HfManagerInstance *mgr, int line) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", "HsConnection", line);
    hfReportServiceConnect(mgr, HF_RESULT_CONNECT_ATTEMPT_FAILED, kServiceName, &mgr->hs->bd_addr,
                            HF_SELECTOR_HS);
}

// While a headset link is up no second one may find the record; without a
// registered record there is nothing to withdraw.
void withdraw_record(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    g_hfLocal.hs_withdraw_tries = 0;
    // This path runs hsRecordWithdrawn at once, inside the call, so callers must have set
    // connect_kind and state before they come here.
    if (!hs->record_registered) {
        hsRecordWithdrawn(mgr);
        return;
    }
    HfPostCm(CmSdsUnregisterReqBuild(HF_QUEUE, hs->record_handle));
}

void connect_out(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    RfcPortParams params;
    cmnPortParDefault(&params);
    HfPostCm(CmConnectReqBuild(HF_QUEUE, hs->server_channel, hs->first_record, HF_MAX_FRAME_SIZE, 0, 0, &params,
                               params.parameter_mask, mgr->security_out, &hs->bd_addr));
    HfPostCm(CmSdcReleaseResourcesReqBuild(HF_QUEUE, &hs->bd_addr, hs->server_channel));
}

void send_control(const HsConnection *hs) {
    HfPostCm(CmControlReqBuild(hs->link_id, hs->server_channel, cmnModemStatusMap(10, 2), 0));
}

// ---- CM cells ----

void incoming_link(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_CONNECT_ACCEPT_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    hs->bd_addr = c->bd_addr;
    // A failed accept has used up the offer, so the channel is offered again and the state stays
    // idle.
    if (c->result != CM_RESULT_SUCCESS) {
        hsOfferChannel(mgr);
        return;
    }
    hs->link_id = c->mux;
    hs->at->max_frame_size = c->max_frame_size;
    hs->connect_kind = HF_ORIGIN_INCOMING;
    hs->status = HF_LINK_ACTIVE;
    // Set before the withdrawal: hsRecordWithdrawn may run inside that call and move the state on
    // to connected, which a later assignment would undo. The connecting row is also the one that
    // handles the unregister confirm in record_withdrawn.
    hs->state = HS_ST_CONNECTING;
    withdraw_record(mgr);
}

// The record is back (or given up): the link's end is reported and the
// unit listens again.
void record_back_done(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    mgr->reg_step = HF_REG_NONE;
    // Set by withdrawn_after_the_link. The loss has been reported and the unit is already
    // listening, so the record comes back without a second report or offer.
    if (g_hfLocal.hs_silent_register) {
        g_hfLocal.hs_silent_register = 0;
        return;
    }
    // connect_kind and local_disconnect are read before listen_again, whose reset clears both.
    if (hs->connect_kind == HF_ORIGIN_OUTGOING && !hs->local_disconnect) {
        report_attempt_failed(mgr, __LINE__);
    } else {
        hs->local_disconnect = 0;
        HfSendDisconnect(mgr, HF_SELECTOR_HS, hs->loss_reason);
    }
    listen_again(mgr);
}

void record_back(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SDS_REGISTER_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    // A failed registration is simply asked for again. Giving up comes through hsRecordGivenUp,
    // which ends in the same record_back_done.
    if (c->result != CM_RESULT_SUCCESS) {
        HfManagerRegisterRecord(mgr, HF_REG_HS_PENDING);
        return;
    }
    hs->record_handle = c->handle;
    hs->record_registered = 1;
    hs->record_released = 0;
    record_back_done(mgr);
}

void accept_cancelled(HfManagerInstance *mgr, void *cfm) {
    HsConnection *hs = mgr->hs;
    if (static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(cfm)->result != CM_RESULT_SUCCESS) return;
    // The user gave up while the accept was being cancelled, so no connection is started and the
    // unit goes back to listening.
    if (hs->local_disconnect) {
        listen_again(mgr);
        return;
    }
    // hsRecordWithdrawn chooses between connecting out and reporting an incoming link by this
    // value, so it must be set before the withdrawal.
    hs->connect_kind = HF_ORIGIN_OUTGOING;
    withdraw_record(mgr);
}

void connect_result(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_CONNECT_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    if (c->result == CM_RESULT_SUCCESS) {
        hs->link_id = c->mux;
        // mark_only could only leave a flag, as there was no link to close yet. Now link_id is
        // known and the link is closed; loss then finds the flag and treats the end as local.
        if (hs->local_disconnect) {
            disconnect(hs);
            return;
        }
        hs->status = HF_LINK_ACTIVE;
        hs->at->max_frame_size = c->max_frame_size;
        HsArmAudioAccept(mgr);
        send_control(hs);
        // The phone's answer to the button completes the connection.
        hsSendButton(mgr);
        return;
    }
    // The record was withdrawn for this attempt, so it is registered first and the failure is
    // reported from record_back_done. The state has to be idle by then, because only the idle row
    // handles the register confirm.
    if (hs->record_released) {
        hs->connect_kind = HF_ORIGIN_OUTGOING;
        hs->state = HS_ST_IDLE;
        register_record(mgr);
        return;
    }
    // The record was not withdrawn, so the failure can be reported and the channel offered at
    // once.
    report_attempt_failed(mgr, __LINE__);
    hsOfferChannel(mgr);
    hs->state = HS_ST_IDLE;
}

void loss(HfManagerInstance *mgr, void *ind) {
    auto *d = static_cast<CM_DISCONNECT_IND_T *>(ind);
    HsConnection *hs = mgr->hs;
    // The link is still there after a refused release, so the disconnect is repeated with the
    // indication's own mux and channel and nothing else changes.
    if (d->result == HF_CM_RELEASE_REFUSED) {
        HfPostCm(CmDisconnectReqBuild(d->mux, d->server_channel));
        return;
    }
    hs->answer_valid = 0;
    if (hs->local_disconnect) {
        hs->loss_reason = 0;
        // With the record still registered the end is reported and listening resumes at once.
        // Otherwise the record must come back first, and record_back_done sends the report.
        if (hs->record_registered) {
            HfSendDisconnect(mgr, HF_SELECTOR_HS, 0);
            listen_again(mgr);
            return;
        }
        HfAtLinkReset(hs->at);
        hs->state = HS_ST_IDLE;
        register_record(mgr);
        return;
    }
    HfFlushSaved(mgr);
    HfAtLinkReset(hs->at);
    // Kept because the report may have to wait for the record; HsConnectionReset does not touch
    // it, so it is also still valid after listen_again below.
    hs->loss_reason = d->result;
    if (hs->record_released) {
        hs->connect_kind = hs->state;
        hs->state = HS_ST_IDLE;
        register_record(mgr);
        return;
    }
    listen_again(mgr);
    HfSendDisconnect(mgr, HF_SELECTOR_HS, hs->loss_reason);
}

// Takes the payload out of the message and hands it to the AT layer. The pointer is cleared
// because the manager's loop releases what the message still carries, which would free the buffer
// a second time.
void received(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_DATA_IND_T *>(message);
    uint8_t *payload = ind->payload;
    ind->payload = nullptr;
    HfAtDataInd(mgr, ind->mux, ind->server_channel, ind->length, payload);
}

void data_sent(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_CONN_IND_T *>(message);
    HfAtDataCfm(mgr, cfm->mux, cfm->server_channel);
}

void port_negotiation(HfManagerInstance *, void *ind) {
    auto *p = static_cast<CM_PORTNEG_IND_T *>(ind);
    RfcPortParams params = p->port_params;
    // A request from the phone for our parameters is answered with the defaults; otherwise its own
    // proposal is sent back unchanged.
    if (p->request) cmnPortParDefault(&params);
    HfPostCm(CmPortnegResBuild(p->mux, p->server_channel, &params));
}

// A step of the outgoing connection: once the search is closed the accept is cancelled,
// accept_cancelled withdraws the record, and connect_out then opens the link.
void search_closed(HfManagerInstance *mgr, void *) {
    HfPostCm(CmCancelConnectAcceptReqBuild(HF_QUEUE, mgr->hs->server_channel));
}

void record_withdrawn(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SDS_REGISTER_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    g_hfLocal.hs_withdraw_tries++;
    // The counter goes up with each confirm. With a limit of 3, failures 1 and 2 send the request
    // again, and failure 3 carries on with the record still registered.
    if (c->result != CM_RESULT_SUCCESS && g_hfLocal.hs_withdraw_tries < HF_UNREGISTER_TRIES) {
        HfPostCm(CmSdsUnregisterReqBuild(HF_QUEUE, hs->record_handle));
        return;
    }
    // The two flags are opposites here. After giving up, record_registered stays 1, so a later
    // loss does not register the record again.
    hs->record_registered = c->result != CM_RESULT_SUCCESS;
    hs->record_released = c->result == CM_RESULT_SUCCESS;
    hsRecordWithdrawn(mgr);
}

// Mended: a phone that closed the link while the record was being
// withdrawn left the unit listening without its record for good.
void withdrawn_after_the_link(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SDS_REGISTER_CFM_T *>(cfm);
    HsConnection *hs = mgr->hs;
    // On failure the record is still registered, so there is nothing to bring back.
    if (c->result != CM_RESULT_SUCCESS) return;
    hs->record_registered = 0;
    g_hfLocal.hs_silent_register = 1;
    register_record(mgr);
}

void nothing(HfManagerInstance *, void *) {}

using CmRow = std::array<Handler, kCmTypes>;
// Valid only for types inside the table's range, which HsConnectionHandler checks first:
// CM_CANCEL_CONNECT_ACCEPT_CFM gives 0, CM_SDS_UNREGISTER_CFM gives kCmTypes - 1.
constexpr size_t cm(uint16_t type) { return type - CM_CANCEL_CONNECT_ACCEPT_CFM; }

// The cells shared by the states that have or are making a link. Cells left null make the handler
// drop the message.
constexpr CmRow link_row(uint8_t state) {
    CmRow row{};
    row[cm(CM_DISCONNECT_IND)] = loss;
    row[cm(CM_DATA_IND)] = received;
    row[cm(CM_DATA_CFM)] = data_sent;
    row[cm(CM_CONTROL_IND)] = nothing;
    row[cm(CM_SDC_RELEASE_RESOURCES_CFM)] = nothing;
    if (state == HS_ST_CONNECTED || state == HS_ST_PARK) row[cm(CM_PORTNEG_IND)] = port_negotiation;
    return row;
}

// Register confirms are handled in this row alone, so code that registers the record after a link
// must go to idle first. An unregister confirm arriving here is late: the link it was meant for
// has already ended.
constexpr CmRow idle_row() {
    CmRow row{};
    row[cm(CM_CONNECT_ACCEPT_CFM)] = incoming_link;
    row[cm(CM_SDS_REGISTER_CFM)] = record_back;
    row[cm(CM_SDS_UNREGISTER_CFM)] = withdrawn_after_the_link;
    return row;
}

constexpr CmRow audio_row() {
    CmRow row = link_row(HS_ST_AUDIO);
    row[cm(CM_SCO_DISCONNECT_IND)] = hsAudioDown;
    row[cm(CM_MODE_CHANGE_IND)] = hsModeChange;
    return row;
}

constexpr CmRow connecting_row() {
    CmRow row = link_row(HS_ST_CONNECTING);
    row[cm(CM_CANCEL_CONNECT_ACCEPT_CFM)] = accept_cancelled;
    row[cm(CM_CONNECT_CFM)] = connect_result;
    row[cm(CM_SCO_ACCEPT_CONNECT_CFM)] = hsAudioAcceptedWhileConnecting;
    row[cm(CM_SDC_CLOSE_IND)] = search_closed;
    row[cm(CM_SDS_UNREGISTER_CFM)] = record_withdrawn;
    return row;
}

constexpr CmRow connected_row() {
    CmRow row = link_row(HS_ST_CONNECTED);
    row[cm(CM_SCO_ACCEPT_CONNECT_CFM)] = hsAudioUp;
    row[cm(CM_MODE_CHANGE_IND)] = hsModeChange;
    return row;
}

// The same mode change indication that hsModeChange takes in the connected and audio rows means a
// wake-up attempt here.
constexpr CmRow park_row() {
    CmRow row = link_row(HS_ST_PARK);
    row[cm(CM_MODE_CHANGE_IND)] = hsWakeResult;
    return row;
}

// The rows must stand in the order of the HS_ST values, since the state is the index.
constexpr CmRow kCmTable[kStates] = {idle_row(), audio_row(), connecting_row(), connected_row(), park_row()};

// ---- requests ----

void mark_disconnect(HfManagerInstance *mgr, void *) {
    // Marked before the request is posted, so that loss sees a local end and reports reason 0.
    mgr->hs->local_disconnect = 1;
    disconnect(mgr->hs);
}

// Used while connecting, when there may be no link to close; accept_cancelled and connect_result
// look at the flag at their next step.
void mark_only(HfManagerInstance *mgr, void *) { mgr->hs->local_disconnect = 1; }

void button(HfManagerInstance *mgr, void *) { hsSendButton(mgr); }

void gain(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_GAIN_REQ_T *>(request);
    // Larger values are cut to the maximum. A gain of 5 gives AT+VGS=05 and a carriage return, 10
    // characters, which with the closing zero fits the 12 bytes.
    const unsigned value = req->gain > HF_GAIN_MAX ? HF_GAIN_MAX : req->gain;
    char text[12];
    snprintf(text, sizeof text, "%s%02u\r", req->type == HF_SPEAKER_GAIN_REQ ? "AT+VGS=" : "AT+VGM=", value);
    mgr->hs->at->expected_ok++;
    HfAtWriteText(mgr, text, HF_SELECTOR_HS);
}

void at_text(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_AT_CMD_REQ_T *>(request);
    char *text = req->text;
    // The text now belongs to the AT writer; clearing the pointer keeps the message's release from
    // freeing it as well.
    req->text = nullptr;
    mgr->hs->at->activity = 1;
    HfAtWrite(mgr, req->length, text, HF_SELECTOR_HS);
}

// Kept until the link is active again.
void save_and_wake(HfManagerInstance *mgr, void *) {
    HfSaveCurrent(mgr);
    const HsConnection *hs = mgr->hs;
    // A link in another mode gets no mode request; the saved message just waits.
    if (hs->status == HF_LINK_SNIFF || hs->status == HF_LINK_PARK)
        HfPostCm(CmModeChangeReqBuild(hs->link_id, hs->server_channel, HF_LINK_ACTIVE));
}

using RequestRow = std::array<Handler, HF_LAST_REQUEST + 1>;

constexpr RequestRow link_requests() {
    RequestRow row{};
    row[HF_DISCONNECT_REQ] = mark_disconnect;
    row[HF_ANSWER_REQ] = button;
    row[HF_SPEAKER_GAIN_REQ] = gain;
    row[HF_MIC_GAIN_REQ] = gain;
    row[HF_AT_CMD_REQ] = at_text;
    return row;
}

constexpr RequestRow audio_requests() {
    RequestRow row = link_requests();
    row[HF_AUDIO_REQ] = hsAudioRequest;
    row[HF_AUDIO_EXT_REQ] = hsAudioRequest;
    return row;
}

// Only a disconnect is taken while connecting; other requests are dropped.
constexpr RequestRow connecting_requests() {
    RequestRow row{};
    row[HF_DISCONNECT_REQ] = mark_only;
    return row;
}

constexpr RequestRow connected_requests() {
    RequestRow row = audio_requests();
    row[HF_AUDIO_ACCEPT_RES] = hsAudioAcceptRes;
    return row;
}

// Disconnect and audio act at once, since audio has its own wake-up in hsAudioRequest. The
// requests that would write AT text are saved until the link is awake.
constexpr RequestRow park_requests() {
    RequestRow row{};
    row[HF_DISCONNECT_REQ] = mark_disconnect;
    row[HF_AUDIO_REQ] = hsAudioRequest;
    row[HF_AUDIO_EXT_REQ] = hsAudioRequest;
    row[HF_ANSWER_REQ] = save_and_wake;
    row[HF_SPEAKER_GAIN_REQ] = save_and_wake;
    row[HF_MIC_GAIN_REQ] = save_and_wake;
    row[HF_AT_CMD_REQ] = save_and_wake;
    return row;
}

// Same state order as kCmTable. The idle row is empty, so without a link each request is dropped
// here.
constexpr RequestRow kRequestTable[kStates] = {RequestRow{}, audio_requests(), connecting_requests(),
                                               connected_requests(), park_requests()};

}  // namespace

void hsSendButton(HfManagerInstance *mgr) {
    mgr->hs->at->expected_ok++;
    HfAtWriteText(mgr, "AT+CKPD=200\r", HF_SELECTOR_HS);
}

void hsRecordWithdrawn(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    // An outgoing link is only opened now and stays in the connecting state. An incoming one
    // already exists, so its audio accept is armed before success is reported.
    if (hs->connect_kind == HF_ORIGIN_OUTGOING) {
        connect_out(mgr);
        return;
    }
    HsArmAudioAccept(mgr);
    send_control(hs);
    hfReportServiceConnect(mgr, HF_RESULT_SUCCESS, kServiceName, &hs->bd_addr, HF_SELECTOR_HS);
    hs->state = HS_ST_CONNECTED;
}

extern "C" void HsConnectionHandler(HfManagerInstance *mgr, uint16_t event_class, void *message) {
    const uint16_t type = static_cast<Primitive *>(message)->type;
    // A state outside the tables is treated as idle, which keeps the index in bounds.
    const uint8_t state = mgr->hs->state < kStates ? mgr->hs->state : HS_ST_IDLE;
    if (event_class == HF_PRIM) {
        if (type > HF_LAST_REQUEST) return;
        Handler h = kRequestTable[state][type];
        if (h != nullptr) h(mgr, message);
    } else if (event_class == CM_PRIM) {
        // Handled ahead of the table, so the phone's audio request gets its answer or is passed up
        // in whatever state the connection is.
        if (type == CM_SCO_CONNECT_IND) {
            hsIncomingAudio(mgr, message);
        } else if (type >= CM_CANCEL_CONNECT_ACCEPT_CFM && type <= CM_SDS_UNREGISTER_CFM) {
            Handler h = kCmTable[state][cm(type)];
            if (h != nullptr) h(mgr, message);
        }
        // The manager's loop releases what the record carries.
    }
}

// Clears what belongs to one link. The address, server channel, loss reason and record flags
// survive, because reports and the next offer still use them after the reset.
extern "C" void HsConnectionReset(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    HfAtLinkReset(hs->at);
    hs->sco_handle = HF_SCO_HANDLE_NONE;
    hs->status = HF_STATUS_DISCONNECTED;
    hs->state = HS_ST_IDLE;
    hs->link_id = HF_LINK_NONE;
    hs->press_pending = 0;
    hs->audio_on = 0;
    hs->connect_kind = HF_ORIGIN_INCOMING;
    hs->local_disconnect = 0;
}

extern "C" void hsOfferChannel(HfManagerInstance *mgr) {
    HfPostCm(CmConnectAcceptReqBuild(HF_QUEUE, kHeadsetDevice, 0, HF_MAX_FRAME_SIZE, mgr->hs->server_channel,
                                     mgr->security_in, HF_SERVICE_HEADSET));
}

extern "C" void hsRecordGivenUp(HfManagerInstance *mgr) { record_back_done(mgr); }
