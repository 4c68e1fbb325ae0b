// The hands-free connection from listening to a link: the incoming link,
// the gateway's record read attribute by attribute, the outgoing connect
// after the search, and the ends of each (failures, losses, the record
// registered again).
#include <android/log.h>
#include <string.h>

#include "cm_prim.h"
#include "cm_sdp_element.h"
#include "hf_at_link.h"
#include "hf_connection.h"
#include "hf_connection_steps.h"
#include "hf_prim.h"
#include "tasks.h"

namespace {

// Takes the hands-free connection from a link, accepted or asked for, to the start of the set-up
// in hf_slc_start, and back to listening when that fails. An incoming link is searched while it is
// up; for an outgoing one the search comes first, and its close leads through the cancelled accept
// to the connect request. Handlers post a request and return, so progress lives in HfConnection:
// local_disconnect and link_lost record what happened while an answer was due, and origin and
// report_step decide what the application is told. search_closed weighs them once the search has
// ended.
const char kTag[] = "hf_connection";

void send_control(HfConnection *hf) {
    hf_post_cm(CmControlReqBuild(hf->link_id, hf->server_channel, cmnModemStatusMap(10, 2), 0));
}

void close_search() { hf_post_cm(CmSdcCloseReqBuild(HF_QUEUE)); }

// The attribute is remembered because read_attribute picks its case from hf->attribute, not from
// the answer, so one question may be open at a time.
void ask_attribute(HfConnection *hf, uint16_t attribute) {
    hf->attribute = attribute;
    hf_post_cm(CmSdcAttributeReqBuild(hf->first_record, attribute, HF_SDP_ATTRIBUTE_MAX_BYTES));
}

// The value element after the attribute id element of an attribute answer.
bool value_element(const CM_SDC_ATTRIBUTE_CFM_T *cfm, uint32_t *at) {
    uint8_t type = 0;
    uint32_t size = 0, header = 0;
    if (cfm->result != 0 || cfm->attributes == nullptr ||
        !cmnSdpNextElement(cfm->length, cfm->attributes, 0, &type, &size, &header))
        return false;
    *at = header + size;
    // An answer that ends right after the id has no value. A true result also promises the callers
    // that attributes[*at] can be read.
    return *at < cfm->length;
}

bool unsigned_at(const CM_SDC_ATTRIBUTE_CFM_T *cfm, uint32_t at, uint32_t *value) {
    // The mask drops the low three bits, the size index of an SDP element header, and leaves the
    // type. The byte is read before the length is looked at, so the caller must already know that
    // at is below cfm->length.
    return (cfm->attributes[at] & 0xF8) == SDP_TYPE_UINT && cmnSdpReadElementValue(cfm->length, cfm->attributes, at, value);
}

// Works as a chain: an answer is stored and the next attribute asked for, in the order 0x0311,
// 0x0301, 0x0100, 0x0009, and then the search is closed. A missing or malformed value does not
// break the chain, so the close still follows.
void read_attribute(HfManagerInstance *mgr, const CM_SDC_ATTRIBUTE_CFM_T *cfm) {
    HfConnection *hf = mgr->hf;
    uint32_t at = 0, value = 0;
    const bool present = value_element(cfm, &at);
    switch (hf->attribute) {
    case 0x0311:
        // A missing value becomes the default here, while the other cases keep what the connection
        // already holds. The low 16 bits count: 0x1003F would be stored as 0x003F.
        hf->ag_features = present && unsigned_at(cfm, at, &value) ? (value & 0xFFFF) : HF_GATEWAY_FEATURES_DEFAULT;
        ask_attribute(hf, 0x0301);
        return;
    case 0x0301:
        if (present && unsigned_at(cfm, at, &value)) hf->network = static_cast<uint8_t>(value);
        ask_attribute(hf, 0x0100);
        return;
    case 0x0100: {
        const uint8_t *text = nullptr;
        uint16_t text_len = 0, element = 0;
        if (present && cmnSdrGetTextElement(cfm->attributes + at, cfm->length - at, &text, &text_len, &element)) {
            // The length is cut before the copy, and the terminator may land at index
            // HF_SERVICE_NAME_MAX, so service_name must hold one byte more than that constant.
            if (text_len > HF_SERVICE_NAME_MAX) text_len = HF_SERVICE_NAME_MAX;
            memcpy(hf->service_name, text, text_len);
            hf->service_name[text_len] = '\0';
        }
        ask_attribute(hf, 0x0009);
        return;
    }
    default: {
        uint32_t uuid_at = 0;
        if (present && cmnSdpFindUuid16(cfm->length - at, cfm->attributes + at, HF_SERVICE_HANDS_FREE, &uuid_at)) {
            // uuid_at counts from at, and the UUID element takes three bytes, one header and two
            // of value. With at 3 and uuid_at 4, the version element is looked for at offset 10.
            const uint32_t next = at + uuid_at + 3;
            // The list may end with the UUID, and unsigned_at needs an offset inside the answer.
            if (next < cfm->length && unsigned_at(cfm, next, &value)) hf->ag_version = static_cast<uint16_t>(value);
        }
        close_search();
        return;
    }
    }
}

// Drops what waited for the link: saved requests, data requests and
// received bytes.
void flush(HfManagerInstance *mgr) {
    uint16_t event_class = 0;
    void *saved = nullptr;
    // The buffers a message points to are freed before the message itself, since its type is
    // needed to find them.
    while (cmnRestoreMessage(&mgr->saved, &event_class, &saved)) {
        if (event_class == HF_PRIM) HfFreePrimitiveBuffers(saved);
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, saved);
        pfree(saved);
    }
    // Carried over the reset by hand, so that the value survives whatever HfAtLinkReset does to
    // the link's fields.
    const uint8_t expected_ok = mgr->hf->at->expected_ok;
    HfAtLinkReset(mgr->hf->at);
    mgr->hf->at->expected_ok = expected_ok;
}

// Back to listening after a failed or lost link.
void listen_again(HfManagerInstance *mgr) {
    HfConnectionReset(mgr);
    HfConnectionOfferChannel(mgr);
    HfSendStatus(mgr, HF_STATUS_DISCONNECTED, HF_SELECTOR_HF);
}

void connect_attempt_failed(HfManagerInstance *mgr) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "%s #%d CONNECT_ATTEMPT_FAILED", __func__, __LINE__);
    HfSendServiceConnect(mgr, HF_RESULT_CONNECT_ATTEMPT_FAILED, HF_SELECTOR_HF);
}

// Sent once the accept is cancelled, and again after an incoming link that crossed it has failed
// or gone. The peer and its record come from HfConnection, so the search must have filled
// first_record before.
void send_connect(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    RfcPortParams params;
    cmnPortParDefault(&params);
    hf_post_cm(CmConnectReqBuild(HF_QUEUE, hf->server_channel, hf->first_record, HF_MAX_FRAME_SIZE, 0, 0, &params, 0,
                                 mgr->security_out, &hf->bd_addr));
}

void search_closed(HfManagerInstance *mgr, const CM_SDC_CLOSE_IND_T *ind) {
    HfConnection *hf = mgr->hf;
    const bool outgoing = hf->origin == HF_ORIGIN_OUTGOING;
    if (ind->result == 0) {
        // The application's own disconnect is tested before the lost link, so it is answered with
        // reason 0 even if the link went as well.
        if (hf->local_disconnect) {
            if (hf->link_lost) {
                HfSendDisconnect(mgr, HF_SELECTOR_HF, 0);
                listen_again(mgr);
            } else {
                // The link is still up here, so nothing is reported yet; the disconnect indication
                // that follows ends the connection.
                hf_post_cm(CmDisconnectReqBuild(hf->link_id, hf->server_channel));
            }
        } else if (hf->link_lost) {
            flush(mgr);
            // An incoming link has not been reported as connected at this point, so its loss shows
            // in the status alone.
            if (outgoing) HfSendDisconnect(mgr, HF_SELECTOR_HF, HF_REASON_LINK_LOST);
            listen_again(mgr);
        } else if (outgoing) {
            // The channel is still offered to incoming links. hf_connect_out sends the connect
            // request when this cancel is confirmed.
            hf_post_cm(CmCancelConnectAcceptReqBuild(HF_QUEUE, hf->server_channel));
        } else {
            // Leaving HF_REPORT_RECORD tells hf_loss_in_search that no search close is due any
            // more, so a loss is now handled at once.
            hf->report_step = HF_REPORT_STARTED;
            hf_slc_start(mgr);
        }
        return;
    }
    if (hf->link_lost) {
        flush(mgr);
        if (outgoing) connect_attempt_failed(mgr);
        listen_again(mgr);
    } else if (outgoing) {
        flush(mgr);
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s #%d SDC_SEARCH_FAILED", __func__, __LINE__);
        HfSendServiceConnect(mgr, HF_RESULT_SEARCH_FAILED, HF_SELECTOR_HF);
        listen_again(mgr);
    } else {
        // A failed search does not end an incoming link: the set-up goes on with the default
        // features and network 0.
        hf->ag_features = HF_GATEWAY_FEATURES_DEFAULT;
        hf->network = 0;
        hf->report_step = HF_REPORT_STARTED;
        hf_slc_start(mgr);
    }
}

// A lost link: what waited is dropped, the unit listens again (or its
// record is registered again first) and the application hears of it.
void end_link(HfManagerInstance *mgr, uint8_t reason) {
    HfConnection *hf = mgr->hf;
    flush(mgr);
    // Worked out before the reset below, and 0 when the application asked for the disconnect
    // itself.
    const uint8_t reported = hf->local_disconnect ? 0 : reason;
    if (hf->record_released) {
        hf->state = HF_CONN_IDLE;
        // The disconnect message waits for the record: hf_record_registered_again sends it with
        // this reason.
        hf->loss_reason = reported;
        HfManagerRegisterRecord(mgr, HF_REG_HF_PENDING);
    } else {
        HfConnectionReset(mgr);
        HfConnectionOfferChannel(mgr);
        HfSendDisconnect(mgr, HF_SELECTOR_HF, reported);
    }
    hf->answer_valid = 0;
    hf->audio_pending = 0;
    hf->status = HF_STATUS_DISCONNECTED;
    HfSendStatus(mgr, HF_STATUS_DISCONNECTED, HF_SELECTOR_HF);
}

// The connection manager reports a refused release in the result field.
bool disconnect_again(const CM_DISCONNECT_IND_T *ind) {
    // True means the link still stands, so the callers return without changing the connection.
    if (ind->result != HF_CM_RELEASE_REFUSED) return false;
    hf_post_cm(CmDisconnectReqBuild(ind->mux, ind->server_channel));
    return true;
}

}  // namespace

void hf_incoming_link(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_CONNECT_ACCEPT_CFM_T *>(message);
    HfConnection *hf = mgr->hf;
    hf->bd_addr = cfm->bd_addr;
    if (cfm->result != 0) {
        HfConnectionOfferChannel(mgr);
        return;
    }
    hf->link_id = cfm->mux;
    hf->origin = HF_ORIGIN_INCOMING;
    // While the record is being read a loss just sets link_lost, because the close of the search
    // is still to come.
    hf->report_step = HF_REPORT_RECORD;
    hf->state = HF_CONN_SERVICE_SEARCH;
    hf->status = 0;
    hf->at->max_frame_size = cfm->max_frame_size;
    // Set before the search, since a gateway without a record is asked for no attribute and the
    // set-up still needs a value.
    hf->ag_features = HF_GATEWAY_FEATURES_DEFAULT;
    hf->network = 0;
    const uint32_t gateway[] = {HF_SERVICE_GATEWAY};
    hf_post_cm(CmSdcRfcSearchReqBuild(HF_QUEUE, &hf->bd_addr, gateway, 1));
    send_control(hf);
}

void hf_record_registered_again(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(message);
    HfConnection *hf = mgr->hf;
    if (cfm->result != 0) {
        // Tries again without a limit of its own; record_cfm_activated asks hfRegistrationGivenUp
        // before it passes an answer on to here.
        HfManagerRegisterRecord(mgr, HF_REG_HF_PENDING);
        return;
    }
    hf->record_handle = cfm->handle;
    hf->record_registered = 1;
    hf->record_released = 0;
    // Taken before the reset. A disconnect asked for after the loss turns the stored reason into
    // 0.
    const uint8_t reason = hf->local_disconnect ? 0 : hf->loss_reason;
    HfConnectionReset(mgr);
    HfConnectionOfferChannel(mgr);
    HfSendDisconnect(mgr, HF_SELECTOR_HF, reason);
    // The headset's record waited for this one. reg_step becomes HF_REG_NONE here just when no
    // further registration follows.
    if (mgr->hs_record_pending) {
        mgr->hs_record_pending = 0;
        HfManagerRegisterRecord(mgr, HF_REG_HS_PENDING);
    } else {
        mgr->reg_step = HF_REG_NONE;
    }
}

void hf_record_reading(HfManagerInstance *mgr, void *message) {
    HfConnection *hf = mgr->hf;
    // A disconnect or loss during the search closes it at the next answer, and search_closed then
    // acts on the same two flags.
    const bool stop = hf->local_disconnect || hf->link_lost;
    switch (static_cast<Primitive *>(message)->type) {
    case CM_SDC_SEARCH_IND: {
        auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(message);
        hf->record_count = ind->count;
        if (ind->count > 0 && ind->handles != nullptr) hf->first_record = ind->handles[0];
        break;
    }
    case CM_SDC_SEARCH_CFM:
        // A gateway without a record is read as having none of its attributes.
        if (stop || hf->record_count == 0)
            close_search();
        else
            ask_attribute(hf, 0x0311);
        break;
    case CM_SDC_ATTRIBUTE_CFM:
        if (stop)
            close_search();
        else
            read_attribute(mgr, static_cast<CM_SDC_ATTRIBUTE_CFM_T *>(message));
        break;
    case CM_SDC_CLOSE_IND: search_closed(mgr, static_cast<CM_SDC_CLOSE_IND_T *>(message)); break;
    default: break;
    }
}

void hf_connect_out(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(message);
    HfConnection *hf = mgr->hf;
    if (cfm->result != 0) return;
    send_connect(mgr);
    hf_post_cm(CmSdcReleaseResourcesReqBuild(HF_QUEUE, &hf->bd_addr, 0));
    hf->state = HF_CONN_CONNECT;
}

void hf_connect_result(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_CONNECT_CFM_T *>(message);
    HfConnection *hf = mgr->hf;
    if (hf->local_disconnect) {
        // A link that came up after the application gave up is taken down again. The answer's own
        // mux is used, because hf->link_id is first set further down.
        if (cfm->result == 0)
            hf_post_cm(CmDisconnectReqBuild(cfm->mux, cfm->local_server_channel));
        else
            end_link(mgr, 0);
        return;
    }
    if (cfm->result != 0) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s result: %02X", __func__, cfm->result);
        HfSendServiceConnect(mgr, cfm->result, HF_SELECTOR_HF);
        hf->state = HF_CONN_IDLE;
        HfConnectionOfferChannel(mgr);
        HfSendStatus(mgr, HF_STATUS_DISCONNECTED, HF_SELECTOR_HF);
        return;
    }
    hf->origin = HF_ORIGIN_OUTGOING;
    // The record was read before connecting, so a loss from here on need not wait for a search
    // close. brsf_timeout also relies on the state set next.
    hf->report_step = HF_REPORT_STARTED;
    hf->state = HF_CONN_SERVICE_SEARCH;
    hf->status = 0;
    hf->link_id = cfm->mux;
    hf->at->max_frame_size = cfm->max_frame_size;
    send_control(hf);
    hf_slc_start(mgr);
}

void hf_accept_during_connect(HfManagerInstance *mgr, void *message) {
    auto *cfm = static_cast<CM_CONNECT_ACCEPT_CFM_T *>(message);
    // An incoming link slipped in before the cancel took effect. It is taken down first, and
    // hf_loss_in_connect then sends the connect request; if it failed, the request can go at once.
    if (cfm->result == 0)
        hf_post_cm(CmDisconnectReqBuild(cfm->mux, cfm->local_server_channel));
    else
        send_connect(mgr);
}

void hf_loss_in_connect(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_DISCONNECT_IND_T *>(message);
    if (disconnect_again(ind)) return;
    if (mgr->hf->local_disconnect)
        end_link(mgr, static_cast<uint8_t>(ind->reason));
    else
        send_connect(mgr);
}

void hf_loss_in_search(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_DISCONNECT_IND_T *>(message);
    HfConnection *hf = mgr->hf;
    if (disconnect_again(ind)) return;
    if (hf->local_disconnect) {
        HfSendDisconnect(mgr, HF_SELECTOR_HF, 0);
    } else if (hf->report_step == HF_REPORT_RECORD) {
        // The search still runs: its close decides.
        hf->link_lost = 1;
        hf->status = HF_STATUS_DISCONNECTED;
        HfSendStatus(mgr, HF_STATUS_DISCONNECTED, HF_SELECTOR_HF);
        return;
    } else if (hf->report_step == HF_REPORT_STARTED) {
        // An incoming link gets no message here, as the application has not yet been told of a
        // connection.
        if (hf->origin == HF_ORIGIN_OUTGOING) connect_attempt_failed(mgr);
    } else {
        HfSendDisconnect(mgr, HF_SELECTOR_HF, HF_REASON_LINK_LOST);
    }
    flush(mgr);
    listen_again(mgr);
}

void hf_loss(HfManagerInstance *mgr, void *message) {
    auto *ind = static_cast<CM_DISCONNECT_IND_T *>(message);
    if (disconnect_again(ind)) return;
    end_link(mgr, static_cast<uint8_t>(ind->reason));
}
