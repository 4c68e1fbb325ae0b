// The hands-free connection's dispatcher: its state tables for the
// hands-free requests and the connection manager's upstream primitives,
// the requests of a connected link, and the connection's reset and the
// upstream primitives it sends.
#include <stdio.h>
#include <string.h>

#include "cm_prim.h"
#include "hf_at_link.h"
#include "hf_connection.h"
#include "hf_connection_steps.h"
#include "hf_prim.h"
#include "tasks.h"

namespace {

// Row count of both state tables. HfConnection::state is the row index, so the HF_CONN_ values
// must run in the order Idle, ServiceSearch, Connect, Connected, Low power.
constexpr int kStates = 5;
constexpr int kCmTypes = 0x17;
// Request types serve directly as column numbers in kHfTable, so a new request must raise
// HF_LAST_REQUEST.
constexpr int kHfTypes = HF_LAST_REQUEST + 1;

using CmHandler = void (*)(HfManagerInstance *, void *);
using HfRequestHandler = void (*)(HfManagerInstance *, void *);

// ---- requests of a link that is up ----

void keep_for_later(HfManagerInstance *mgr, void *message) {
    cmnSaveMessage(&mgr->saved, HF_PRIM, message);
    // Clearing this tells HfConnectionHandler that the message is kept. Otherwise it would free
    // the buffers of a request still waiting in the saved queue.
    mgr->message = nullptr;
}

// While searching or connecting, only the wish is recorded; no request goes to the connection
// manager from here.
void mark_local_disconnect(HfManagerInstance *mgr, void *) { mgr->hf->local_disconnect = 1; }

void disconnect(HfManagerInstance *mgr, void *) {
    mgr->hf->local_disconnect = 1;
    hf_post_cm(CmDisconnectReqBuild(mgr->hf->link_id, mgr->hf->server_channel));
}

// For commands the connection forms itself. at_text and call_handling write without setting
// expected_ok, so an OK to those is not marked as expected.
void send_own_command(HfManagerInstance *mgr, const char *text) {
    HfAtWriteText(mgr, text, HF_SELECTOR_HF);
    mgr->hf->at->expected_ok = 1;
}

void answer(HfManagerInstance *mgr, void *) { send_own_command(mgr, "ATA\r"); }
void call_end(HfManagerInstance *mgr, void *) { send_own_command(mgr, "AT+CHUP\r"); }

void gain(HfManagerInstance *mgr, void *message) {
    auto *r = static_cast<HF_GAIN_REQ_T *>(message);
    // Too high a gain is cut to the maximum, not refused. A gain of 7 gives "AT+VGS=07\r"; a
    // two-digit value makes 10 characters and the terminator, which fits the 12 bytes.
    const unsigned g = r->gain > HF_GAIN_MAX ? HF_GAIN_MAX : r->gain;
    char text[12];
    snprintf(text, sizeof text, "AT+%s=%02u\r", r->type == HF_SPEAKER_GAIN_REQ ? "VGS" : "VGM", g);
    send_own_command(mgr, text);
}

void at_text(HfManagerInstance *mgr, void *message) {
    auto *r = static_cast<HF_AT_CMD_REQ_T *>(message);
    mgr->hf->at->activity = 1;
    char *text = r->text;
    // The text now belongs to the write. Detaching it keeps HfFreePrimitiveBuffers from freeing it
    // when the handler returns.
    r->text = nullptr;
    HfAtWrite(mgr, r->length, text, HF_SELECTOR_HF);
}

// Maps the request number to a CHLD value, with the call index appended for requests 2 and 4.
// Request 2 with index 3 gives "AT+CHLD=13\r"; request 3 gives "AT+CHLD=2\r".
void call_handling(HfManagerInstance *mgr, void *message) {
    auto *r = static_cast<HF_CALL_HANDLING_REQ_T *>(message);
    static const char *const kCommands[] = {"0", "1", "1", "2", "2", "3", "4"};
    // Guards the seven-entry table. A request out of range is dropped without a command or a
    // report.
    if (r->request > 6) return;
    const bool with_index = r->request == 2 || r->request == 4;
    if (with_index && r->call_index > 99) return;
    char text[16];
    if (with_index)
        snprintf(text, sizeof text, "AT+CHLD=%s%u\r", kCommands[r->request], r->call_index);
    else
        snprintf(text, sizeof text, "AT+CHLD=%s\r", kCommands[r->request]);
    HfAtWriteText(mgr, text, HF_SELECTOR_HF);
}

// In the low power state the link may already be gone. There is then nothing to disconnect, so the
// end is reported at once and the channel offered again.
void disconnect_low_power(HfManagerInstance *mgr, void *message) {
    if (mgr->hf->status != HF_STATUS_DISCONNECTED) {
        disconnect(mgr, message);
        return;
    }
    HfSendDisconnect(mgr, HF_SELECTOR_HF, 0);
    // The reset returns to Idle but keeps server_channel, which the offer on the next line reads.
    HfConnectionReset(mgr);
    HfConnectionOfferChannel(mgr);
}

// A request while the link sleeps waits; the link is woken, or dialled
// again when it went meanwhile.
void wake(HfManagerInstance *mgr, void *message) {
    HfConnection *hf = mgr->hf;
    // Saved in the manager, not in the connection, so the request survives the reset below. After
    // a wake, hf_wake_result calls HfManagerRestore.
    keep_for_later(mgr, message);
    // Modes 2 and 3 are the ones for which hf_mode_change enters low power; mode 0 is asked for to
    // leave it. With another live status the request is just saved.
    if (hf->status == 2 || hf->status == 3) {
        hf_post_cm(CmModeChangeReqBuild(hf->link_id, hf->server_channel, 0));
    } else if (hf->status == HF_STATUS_DISCONNECTED) {
        const BdAddr addr = hf->bd_addr;
        HfConnectionReset(mgr);
        hf->bd_addr = addr;
        // In the Connect state the search results are passed over. The closing of the search makes
        // close_cancels_accept withdraw the offered channel, and the confirm of that runs
        // hf_connect_out.
        hf->state = HF_CONN_CONNECT;
        hf->origin = HF_ORIGIN_OUTGOING;
        const uint32_t gateway[] = {HF_SERVICE_GATEWAY};
        hf_post_cm(CmSdcSearchReqBuild(HF_QUEUE, &hf->bd_addr, gateway, 1, 0));
    }
}

void save_in_search(HfManagerInstance *mgr, void *message) {
    if (mgr->hf->state == HF_CONN_SERVICE_SEARCH) keep_for_later(mgr, message);
}

// Rows are states, columns are request types: 2 is the disconnect, 4 and 12 are audio, 14 is the
// audio answer. Cells left out are null, and a request that meets one is dropped with its buffers
// freed. Inserting a column shifts the meaning of those after it.
const HfRequestHandler kHfTable[kStates][kHfTypes] = {
    // Idle: nothing is routed here.
    {},
    // ServiceSearch
    {nullptr, nullptr, mark_local_disconnect, nullptr, save_in_search, save_in_search, save_in_search,
     save_in_search, save_in_search, nullptr, nullptr, nullptr, save_in_search, save_in_search},
    // Connect
    {nullptr, nullptr, mark_local_disconnect},
    // Connected
    {nullptr, nullptr, disconnect, nullptr, hf_audio_request, answer, gain, gain, at_text, call_handling, nullptr,
     nullptr, hf_audio_request, call_end, hf_audio_accept_res},
    // Low power
    {nullptr, nullptr, disconnect_low_power, nullptr, wake, wake, wake, wake, wake, wake, nullptr, nullptr, wake,
     wake, hf_audio_accept_res},
};

// ---- the connection manager's primitives ----

void data_ind(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_DATA_IND_T *>(message);
    uint8_t *payload = ind->payload;
    // HfAtDataInd takes the payload over. Without this, CmFreeUpstreamPrimitive would free it as
    // well when the handler ends.
    ind->payload = nullptr;
    HfAtDataInd(mgr, ind->mux, ind->server_channel, ind->length, payload);
}

void data_cfm(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_CONN_IND_T *>(message);
    HfAtDataCfm(mgr, cfm->mux, cfm->server_channel);
}

// Has the same effect as a null cell, since the handler frees the primitive either way.
void ignored(HfManagerInstance *, void *) {}

// Search and attribute results need no action here; the close alone moves the outgoing connection
// on.
void close_cancels_accept(HfManagerInstance *mgr, void *message) {
    if (static_cast<Primitive *>(message)->type == CM_SDC_CLOSE_IND)
        hf_post_cm(CmCancelConnectAcceptReqBuild(HF_QUEUE, mgr->hf->server_channel));
}

struct CmRow {
    uint16_t type;
    // Indexed by the connection's state, in the same order as the rows of kHfTable.
    CmHandler by_state[kStates];
};

// Found by type, so the order of rows is free, but the first match wins and a type must have a
// single row. A null cell drops the primitive in that state: data arriving in Connect, for
// instance, is freed unread.
const CmRow kCmRows[] = {
    {CM_CANCEL_CONNECT_ACCEPT_CFM, {nullptr, hf_connect_out, hf_connect_out, nullptr, nullptr}},
    {CM_CONNECT_CFM, {nullptr, nullptr, hf_connect_result, nullptr, nullptr}},
    {CM_CONNECT_ACCEPT_CFM, {hf_incoming_link, nullptr, hf_accept_during_connect, nullptr, nullptr}},
    {CM_DISCONNECT_IND, {nullptr, hf_loss_in_search, hf_loss_in_connect, hf_loss, hf_loss}},
    {CM_SCO_CONNECT_CFM, {nullptr, nullptr, nullptr, hf_audio_up, hf_audio_up}},
    {CM_SCO_DISCONNECT_IND, {nullptr, nullptr, nullptr, hf_audio_down, hf_audio_down}},
    {CM_SCO_ACCEPT_CONNECT_CFM, {nullptr, nullptr, nullptr, hf_audio_accepted, hf_audio_accepted}},
    {CM_DATA_IND, {nullptr, data_ind, nullptr, data_ind, data_ind}},
    {CM_DATA_CFM, {nullptr, data_cfm, nullptr, data_cfm, data_cfm}},
    {CM_CONTROL_IND, {ignored, ignored, ignored, ignored, ignored}},
    {CM_SDC_RELEASE_RESOURCES_CFM, {ignored, ignored, ignored, ignored, ignored}},
    {CM_SDS_REGISTER_CFM, {hf_record_registered_again, nullptr, nullptr, nullptr, nullptr}},
    {CM_MODE_CHANGE_IND, {nullptr, hf_mode_report, nullptr, hf_mode_change, hf_wake_result}},
    {CM_PORTNEG_IND, {hf_port_negotiation, hf_port_negotiation, hf_port_negotiation, hf_port_negotiation,
                      hf_port_negotiation}},
    {CM_SDC_SEARCH_IND, {nullptr, hf_record_reading, close_cancels_accept, nullptr, nullptr}},
    {CM_SDC_SEARCH_CFM, {nullptr, hf_record_reading, close_cancels_accept, nullptr, nullptr}},
    {CM_SDC_ATTRIBUTE_CFM, {nullptr, hf_record_reading, close_cancels_accept, nullptr, nullptr}},
    {CM_SDC_CLOSE_IND, {nullptr, hf_record_reading, close_cancels_accept, nullptr, nullptr}},
};

// An unknown state, an unlisted type and an empty cell all give null, which the caller treats
// alike.
CmHandler cm_handler(uint8_t state, uint16_t type) {
    if (state >= kStates) return nullptr;
    for (const CmRow &row : kCmRows)
        if (row.type == type) return row.by_state[state];
    return nullptr;
}

}  // namespace

void hf_post_cm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

// Runs one message against the current state and settles who frees it. For a hands-free request,
// mgr->message must already point to the message; a handler that keeps it clears that pointer. A
// connection manager primitive is freed after its handler, so a handler that keeps a buffer must
// detach it first.
extern "C" void HfConnectionHandler(HfManagerInstance *mgr, uint16_t event_class, void *message) {
    HfConnection *hf = mgr->hf;
    const uint16_t type = static_cast<Primitive *>(message)->type;
    if (event_class == HF_PRIM) {
        // Both indexes are checked before the table is read.
        HfRequestHandler h = type < kHfTypes && hf->state < kStates ? kHfTable[hf->state][type] : nullptr;
        if (h != nullptr)
            h(mgr, message);
        if (mgr->message == message) HfFreePrimitiveBuffers(message);
        return;
    }
    if (event_class != CM_PRIM) return;
    // Taken before the state table, so the peer's audio request gets the same treatment in every
    // state.
    if (type == CM_SCO_CONNECT_IND) {
        hf_incoming_audio(mgr, message);
    } else if (type < 0x8000 + kCmTypes) {
        if (CmHandler h = cm_handler(hf->state, type)) h(mgr, message);
    }
    CmFreeUpstreamPrimitive(CM_PRIM, message);
}

extern "C" void HfConnectionReset(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    HfAtLinkReset(hf->at);
    // Zero means no timer. The timer must be cancelled before the structure is cleared, because
    // its handle is lost there; the value and pointer handed back are not used.
    if (hf->slc_timer != 0) {
        uint16_t value = 0;
        void *pointer = nullptr;
        sched_timer_cancel(hf->slc_timer, &value, &pointer);
    }
    pfree(hf->cind_description);
    // The record and its registration, the link's channel, the local
    // features and the codec outlive the link.
    const HfConnection kept = *hf;
    *hf = HfConnection{};
    hf->server_channel = kept.server_channel;
    hf->record_handle = kept.record_handle;
    hf->record_registered = kept.record_registered;
    hf->record_released = kept.record_released;
    hf->codec = kept.codec;
    hf->hf_features = kept.hf_features;
    // The peer's address, the AT link and the loss reason survive too. The AT link must, since the
    // next reset and every command written reach it through this pointer.
    hf->bd_addr = kept.bd_addr;
    hf->at = kept.at;
    hf->loss_reason = kept.loss_reason;
    hf->state = HF_CONN_IDLE;
    hf->link_id = HF_LINK_NONE;
    hf->status = HF_STATUS_DISCONNECTED;
    // sco_up() compares with this value, so a cleared handle alone must not be taken for "no
    // audio".
    hf->sco_handle = HF_SCO_HANDLE_NONE;
}

extern "C" void HfConnectionOfferChannel(HfManagerInstance *mgr) {
    hf_post_cm(CmConnectAcceptReqBuild(HF_QUEUE, HF_CLASS_OF_DEVICE, 0, HF_MAX_FRAME_SIZE, mgr->hf->server_channel,
                                       mgr->security_in, HF_SERVICE_HANDS_FREE));
}

extern "C" void HfSendUp(HfManagerInstance *mgr, void *primitive) { sched_post(mgr->app_queue, HF_PRIM, primitive); }

extern "C" void HfSendStatus(HfManagerInstance *mgr, uint8_t status, uint8_t selector) {
    auto *ind = static_cast<HF_STATUS_IND_T *>(HfUpstreamAlloc(HF_STATUS_IND, sizeof(HF_STATUS_IND_T)));
    ind->status = status;
    ind->selector = selector;
    HfSendUp(mgr, ind);
}

// Reads the gateway's features, network and service name from the connection, so it must be called
// before HfConnectionReset, which clears them.
extern "C" void HfSendServiceConnect(HfManagerInstance *mgr, uint8_t result, uint8_t selector) {
    HfConnection *hf = mgr->hf;
    auto *ind =
        static_cast<HF_SERVICE_CONNECT_IND_T *>(HfUpstreamAlloc(HF_SERVICE_CONNECT_IND, sizeof(HF_SERVICE_CONNECT_IND_T)));
    ind->result = result;
    ind->ag_features = hf->ag_features;
    ind->network = hf->network;
    // The size is that of the destination, so the connection's service_name must be at least as
    // long.
    memcpy(ind->service_name, hf->service_name, sizeof ind->service_name);
    ind->bd_addr = hf->bd_addr;
    ind->selector = selector;
    HfSendUp(mgr, ind);
}

// Uses nothing from the connection, so it can be sent before or after a reset.
extern "C" void HfSendDisconnect(HfManagerInstance *mgr, uint8_t selector, uint8_t reason) {
    auto *ind = static_cast<HF_DISCONNECT_IND_T *>(HfUpstreamAlloc(HF_DISCONNECT_IND, sizeof(HF_DISCONNECT_IND_T)));
    ind->selector = selector;
    ind->reason = reason;
    HfSendUp(mgr, ind);
}

extern "C" void HfSendAudio(HfManagerInstance *mgr, uint8_t on, uint16_t handle, uint8_t selector, uint8_t link_type,
                            uint8_t air_mode) {
    // An extended application gets the indication with the air mode; for others air_mode is
    // dropped.
    if (mgr->extended) {
        auto *ind = static_cast<HF_AUDIO_EXT_IND_T *>(HfUpstreamAlloc(HF_AUDIO_EXT_IND, sizeof(HF_AUDIO_EXT_IND_T)));
        ind->audio_on = on;
        ind->handle = handle;
        ind->selector = selector;
        ind->link_type = link_type;
        ind->air_mode = air_mode;
        HfSendUp(mgr, ind);
        return;
    }
    auto *ind = static_cast<HF_AUDIO_IND_T *>(HfUpstreamAlloc(HF_AUDIO_IND, sizeof(HF_AUDIO_IND_T)));
    ind->audio_on = on;
    ind->handle = handle;
    ind->selector = selector;
    ind->link_type = link_type;
    HfSendUp(mgr, ind);
}
