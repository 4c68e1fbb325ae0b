// The AVRCP manager's service records (controller and target, registered
// and removed through the connection manager with retries), activations
// and the listen for an incoming AVCTP channel.
#include <string.h>

#include "avrcp_manager.h"

namespace {

// Registers, replaces and removes the controller and target service records, and counts
// activations to decide when to listen. A record is assembled from this template into the
// instance's single pending slot, sent to the connection manager, and kept there until the confirm
// so that it can be sent again. Replacing a record means removing the old one first;
// avrcpRecordRemoved then sends the pending one. A handle other than 0 marks a class as
// registered, and activation is refused until one of the two exists.
constexpr uint8_t kRecordHead[48] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x00, 0x00,                                // class, patched
    0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17,  // L2CAP, PSM 23
    0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x00, 0x00,                                // AVCTP, version patched
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x00, 0x00,  // profile version patched
    0x09, 0x03, 0x11, 0x09, 0x00, 0x00,                                            // features patched
};
// The four offsets point at the last two bytes of template rows one, three, four and five. The
// rows hold 8, 13, 8, 13 and 6 bytes, so the third ends at 29 and its version sits at 27. Changing
// a row shifts the offsets after it.
constexpr size_t kClassAt = 6;
constexpr size_t kAvctpVersionAt = 27;
constexpr size_t kProfileVersionAt = 40;
constexpr size_t kFeaturesAt = 46;
constexpr uint32_t kTargetDeviceClassBits = 0x080000;
// A text longer than one length byte is cut rather than corrupting the record.
constexpr size_t kTextMax = 255;

void put16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

size_t text_bytes(const char *text) {
    if (text == nullptr) return 0;
    size_t n = strlen(text);
    return n > kTextMax ? kTextMax : n;
}

// Writes 5 bytes of headers and then the text, and returns how far the record grew. An absent or
// empty text writes nothing, which build_pending's size calculation depends on.
size_t append_text(uint8_t *at, uint16_t attribute, const char *text) {
    const size_t n = text_bytes(text);
    if (n == 0) return 0;
    at[0] = 0x09;
    put16(at + 1, attribute);
    at[3] = 0x25;
    at[4] = static_cast<uint8_t>(n);
    memcpy(at + 5, text, n);
    return 5 + n;
}

// Events from the connection manager name no requester, so those callers pass AVRCP_NO_QUEUE and
// the confirm goes to the last answer queue.
void record_cfm(AVRCP_INSTANCE_T *a, uint16_t queue, uint8_t result, uint16_t service_class) {
    auto *cfm = static_cast<AVRCP_REGISTER_SDP_RECORD_CFM_T *>(
        AvrcpUpstreamAlloc(AVRCP_REGISTER_SDP_RECORD_CFM, sizeof(AVRCP_REGISTER_SDP_RECORD_CFM_T)));
    cfm->result = result;
    cfm->service_class = service_class;
    avrcpPostTo(queue != AVRCP_NO_QUEUE ? queue : a->answer_queue, cfm);
}

// Any class but the target maps to the controller handle, so the class has to be checked
// beforehand, as avrcpRegisterRecord does.
uint32_t *handle_of(AVRCP_INSTANCE_T *a, uint16_t service_class) {
    return service_class == AVRCP_SERVICE_TARGET ? &a->target_handle : &a->controller_handle;
}

// Each attempt sends a fresh copy, leaving the pending bytes in place for a retry.
void send_pending(AVRCP_INSTANCE_T *a) {
    auto *copy = static_cast<uint8_t *>(sched_alloc(a->pending.length));
    memcpy(copy, a->pending.bytes, a->pending.length);
    avrcpPostCm(CmSdsRegisterReqBuild(AVRCP_QUEUE, copy, a->pending.length));
}

// Accepts two versions and limits the feature bits by class: 0x20 is fine for a target but too
// large for a controller. Zero never gets here, as it asks for removal.
bool parameters_sound(const AVRCP_REGISTER_SDP_RECORD_REQ_T *req) {
    if (req->version != 0x0103 && req->version != 0x0100) return false;
    return req->service_class == AVRCP_SERVICE_CONTROLLER ? req->features < 0x10 : req->features < 0x40;
}

void build_pending(AVRCP_INSTANCE_T *a, const AVRCP_REGISTER_SDP_RECORD_REQ_T *req) {
    const size_t provider = text_bytes(req->provider_name);
    const size_t service = text_bytes(req->service_name);
    // Must add up exactly as append_text writes: a 2-character provider name and no service name
    // give 48 + 7 = 55 bytes.
    const size_t total = sizeof kRecordHead + (provider ? 5 + provider : 0) + (service ? 5 + service : 0);
    auto *bytes = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(total)));
    memcpy(bytes, kRecordHead, sizeof kRecordHead);
    put16(bytes + kClassAt, req->service_class);
    // The AVCTP version follows from the profile version: 0x0100 keeps 0x0100, and 0x0103 is
    // paired with 0x0102.
    put16(bytes + kAvctpVersionAt, req->version == 0x0100 ? 0x0100 : 0x0102);
    put16(bytes + kProfileVersionAt, req->version);
    put16(bytes + kFeaturesAt, req->features);
    size_t at = sizeof kRecordHead;
    at += append_text(bytes + at, 0x0102, req->provider_name);
    at += append_text(bytes + at, 0x0100, req->service_name);
    // Drops a record left from before, so the slot has one owner for its bytes.
    avrcpFreePendingRecord(a);
    a->pending.bytes = bytes;
    a->pending.length = static_cast<uint16_t>(at);
    a->pending.service_class = req->service_class;
    a->pending.retries = 0;
}

}  // namespace

// Also resets the retry count, and the null pointer it leaves tells avrcpRecordRemoved that no
// replacement is waiting.
void avrcpFreePendingRecord(AVRCP_INSTANCE_T *a) {
    pfree(a->pending.bytes);
    a->pending = AvrcpPendingRecord{};
}

// One request covers three jobs: features of 0 remove the record, a class with a handle is
// replaced, and a class without one is registered. Bad parameters are refused before anything is
// changed on the connection manager's side.
void avrcpRegisterRecord(AVRCP_INSTANCE_T *a, AVRCP_REGISTER_SDP_RECORD_REQ_T *req) {
    a->answer_queue = req->queue;
    const uint16_t service_class = req->service_class;
    if (service_class != AVRCP_SERVICE_CONTROLLER && service_class != AVRCP_SERVICE_TARGET) {
        record_cfm(a, req->queue, AVRCP_RESULT_BAD_RECORD_PARAMETERS, service_class);
        return;
    }
    uint32_t *handle = handle_of(a, service_class);
    if (req->features == 0) {
        if (*handle == 0) {
            record_cfm(a, req->queue, AVRCP_RESULT_BUSY_OR_NOT_REGISTERED, service_class);
            return;
        }
        a->state = AVRCP_ST_BUSY;
        // Clears the slot so that this removal is not taken for a replacement and starts with no
        // retries used.
        avrcpFreePendingRecord(a);
        a->removing_class = service_class;
        avrcpPostCm(CmSdsUnregisterReqBuild(AVRCP_QUEUE, *handle));
        return;
    }
    if (!parameters_sound(req)) {
        record_cfm(a, req->queue, AVRCP_RESULT_BAD_RECORD_PARAMETERS, service_class);
        return;
    }
    build_pending(a, req);
    a->state = AVRCP_ST_BUSY;
    if (*handle != 0) {
        // The handle stays set until the removal is confirmed, because a retry needs it.
        a->removing_class = service_class;
        avrcpPostCm(CmSdsUnregisterReqBuild(AVRCP_QUEUE, *handle));
    } else {
        send_pending(a);
    }
}

void avrcpRecordRegistered(AVRCP_INSTANCE_T *a, CM_SDS_REGISTER_CFM_T *cfm) {
    if (a->pending.bytes == nullptr) return;
    // Failures alone are counted. If the limit were 3, the first and second failure would send
    // again and the third would be reported.
    if (cfm->result != 0 && ++a->pending.retries < AVRCP_RECORD_ATTEMPTS) {
        send_pending(a);
        return;
    }
    const uint16_t service_class = a->pending.service_class;
    if (cfm->result == 0) *handle_of(a, service_class) = cfm->handle;
    record_cfm(a, AVRCP_NO_QUEUE, cfm->result, service_class);
    avrcpFreePendingRecord(a);
    avrcpGoIdle(a);
}

void avrcpRecordRemoved(AVRCP_INSTANCE_T *a, CM_SDS_REGISTER_CFM_T *cfm) {
    const uint16_t service_class = a->removing_class;
    // No removal is under way, so this confirm has nothing to finish.
    if (service_class == 0) return;
    uint32_t *handle = handle_of(a, service_class);
    if (cfm->result != 0) {
        // The pending record's count serves both steps of a replacement.
        if (++a->pending.retries < AVRCP_RECORD_ATTEMPTS) {
            avrcpPostCm(CmSdsUnregisterReqBuild(AVRCP_QUEUE, *handle));
            return;
        }
        // Giving up keeps the old handle, as that record is still registered, and drops the
        // replacement.
        a->removing_class = 0;
        record_cfm(a, AVRCP_NO_QUEUE, cfm->result, service_class);
        avrcpFreePendingRecord(a);
        avrcpGoIdle(a);
        return;
    }
    *handle = 0;
    a->removing_class = 0;
    if (a->pending.bytes != nullptr) {
        // The registration step gets its full number of attempts, whatever the removal used up.
        a->pending.retries = 0;
        send_pending(a);
        return;
    }
    record_cfm(a, AVRCP_NO_QUEUE, AVRCP_RESULT_SUCCESS, service_class);
    avrcpGoIdle(a);
}

// One accept covers both roles, and the target's class is used when both records exist. Callers
// check beforehand that no accept is outstanding and a slot is free.
void avrcpListen(AVRCP_INSTANCE_T *a) {
    const bool target = a->target_handle != 0;
    avrcpPostCm(CmL2caConnectAcceptReqBuild(AVRCP_QUEUE, AVRCP_PSM, target ? kTargetDeviceClassBits : 0,
                                            a->security_in, AVRCP_MTU,
                                            target ? AVRCP_SERVICE_TARGET : AVRCP_SERVICE_CONTROLLER));
    a->listening = AVRCP_LISTENING;
}

void avrcpActivate(AVRCP_INSTANCE_T *a, AVRCP_ACTIVATE_REQ_T *req) {
    a->answer_queue = req->queue;
    if (a->target_handle == 0 && a->controller_handle == 0) {
        avrcpSendResult(req->queue, AVRCP_ACTIVATE_CFM, AVRCP_RESULT_NO_RECORD);
        return;
    }
    // Activations are counted, so each needs its own deactivation. The count stops at 255 instead
    // of wrapping to 0, which would read as not activated.
    if (a->activation_count < 0xFF) a->activation_count++;
    avrcpSendResult(req->queue, AVRCP_ACTIVATE_CFM, AVRCP_RESULT_SUCCESS);
    if (a->listening != AVRCP_LISTENING && a->connection_count < a->connection_limit) avrcpListen(a);
}

void avrcpSendDeactivateCfm(AVRCP_INSTANCE_T *a, uint8_t result) {
    avrcpSendResult(a->answer_queue, AVRCP_DEACTIVATE_CFM, result);
}

// Only the last deactivation ends the listen: going from 2 to 1 is just confirmed.
void avrcpDeactivate(AVRCP_INSTANCE_T *a) {
    if (a->activation_count == 0) {
        avrcpSendDeactivateCfm(a, AVRCP_RESULT_NOT_ACTIVATED);
        return;
    }
    if (--a->activation_count == 0 && a->listening == AVRCP_LISTENING) {
        a->state = AVRCP_ST_BUSY;
        a->pending_action = AVRCP_PENDING_DEACTIVATE;
        // The confirm waits until the accept is really withdrawn and is then sent by
        // avrcpAcceptCancelled, or by avrcpChannelAccepted if a peer connected first.
        a->listening = AVRCP_NOT_LISTENING;
        avrcpPostCm(CmL2caCancelConnectAcceptReqBuild(AVRCP_QUEUE, AVRCP_PSM));
        return;
    }
    avrcpSendDeactivateCfm(a, AVRCP_RESULT_SUCCESS);
    avrcpGoIdle(a);
}
