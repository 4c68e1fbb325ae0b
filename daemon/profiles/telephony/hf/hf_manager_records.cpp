// The hands-free manager's server channels, its two service records and the
// activation that registers them and starts listening.
#include <android/log.h>
#include <string.h>

#include "hf_manager_handlers.h"

namespace {

// Reserves a server channel for each of the two connections, publishes their service records and
// then starts listening. The records go out one at a time: activation posts the hands-free one,
// its confirm leads to the headset one, and the last confirm offers both channels and restores the
// saved messages. A record confirm is matched to its record by reg_step, not by the handle it
// brings. A refused record is posted again up to a limit, after which listening begins without it.
constexpr const char *kTag = "trelk";

// Attribute lists: service classes, protocols (L2CAP, RFCOMM and the server
// channel), profile and version, service name, then the features.
constexpr uint8_t kHandsFreeRecord[67] = {
    0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x19, 0x12, 0x03,                    //
    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,  //
    0x03, 0x08, 0x00,                                                                    // channel
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05,        // 1.5
    0x09, 0x01, 0x00, 0x25, 0x0F, 'H', 'a', 'n', 'd', 's', '-', 'F', 'r', 'e', 'e', ' ', 'u', 'n', 'i', 't',
    0x09, 0x03, 0x11, 0x09, 0x00, 0x00,  // supported features
};
constexpr uint8_t kHeadsetRecord[58] = {
    0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x08, 0x19, 0x12, 0x03,                    //
    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,  //
    0x03, 0x08, 0x00,                                                                    // channel
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x08, 0x09, 0x01, 0x00,        // 1.0
    0x09, 0x01, 0x00, 0x25, 0x07, 'H', 'e', 'a', 'd', 's', 'e', 't',                     //
    0x09, 0x03, 0x02, 0x28, 0x00,  // remote audio volume control
};
// Offsets into the arrays above, which must follow any edit of them. The first two rows take 11
// and 14 bytes, so the third covers bytes 25 to 27 and ends with the channel. The low features
// byte and the volume byte close their arrays: 67 - 1 = 66 and 58 - 1 = 57.
constexpr size_t kChannelByte = 27;
constexpr size_t kFeaturesByte = 66;
constexpr size_t kVolumeByte = 57;
// The features the record can carry.
constexpr uint32_t kRecordFeatureMask = 31;

void send_hf_record(HfManagerInstance *mgr) {
    // The template is constant, so each registration patches a heap copy of its own. The pointer
    // goes into the request and is not freed here.
    auto *record = static_cast<uint8_t *>(sched_alloc(sizeof kHandsFreeRecord));
    memcpy(record, kHandsFreeRecord, sizeof kHandsFreeRecord);
    record[kChannelByte] = mgr->hf->server_channel;
    // Only the low five bits are published: features of 0x3F give 0x1F. The high byte of the
    // attribute stays zero as in the template.
    record[kFeaturesByte] = static_cast<uint8_t>(mgr->hf->hf_features & kRecordFeatureMask);
    HfPostCm(CmSdsRegisterReqBuild(HF_QUEUE, record, sizeof kHandsFreeRecord));
}

void send_hs_record(HfManagerInstance *mgr) {
    auto *record = static_cast<uint8_t *>(sched_alloc(sizeof kHeadsetRecord));
    memcpy(record, kHeadsetRecord, sizeof kHeadsetRecord);
    record[kChannelByte] = mgr->hs->server_channel;
    record[kVolumeByte] = mgr->hs->volume_control;
    HfPostCm(CmSdsRegisterReqBuild(HF_QUEUE, record, sizeof kHeadsetRecord));
}

// Both records are there (or given up): listen on both channels.
void start_listening(HfManagerInstance *mgr) {
    mgr->reg_step = HF_REG_NONE;
    mgr->state = HF_MGR_ACTIVATED;
    HfConnectionOfferChannel(mgr);
    hsOfferChannel(mgr);
    mgr->hf->state = HF_CONN_IDLE;
    mgr->hs->state = HS_ST_IDLE;
    // Restoring comes last, so that saved messages meet an activated manager with both connections
    // idle.
    HfManagerRestore(mgr);
}

// The next record activation still needs, or the listening.
void register_next(HfManagerInstance *mgr) {
    if (!mgr->hf->record_registered)
        HfManagerRegisterRecord(mgr, HF_REG_HF_PENDING);
    else if (!mgr->hs->record_registered)
        HfManagerRegisterRecord(mgr, HF_REG_HS_PENDING);
    else
        start_listening(mgr);
}

}  // namespace

void hfChannelRegistered(HfManagerInstance *mgr, void *cfm) {
    uint8_t channel = static_cast<CM_REGISTER_CFM_T *>(cfm)->server_channel;
    // The first confirm finds no hands-free channel, fills it and asks for a second one, so the
    // next confirm belongs to the headset. The order of the requests is all that tells the two
    // confirms apart.
    if (mgr->hf->server_channel == HF_CHANNEL_NONE) {
        mgr->hf->server_channel = channel;
        static const uint32_t kHeadsetGateway[] = {HF_SERVICE_HEADSET_GATEWAY};
        HfPostCm(CmRegisterReqBuild(HF_QUEUE, kHeadsetGateway, 1));
    } else {
        mgr->hs->server_channel = channel;
    }
    mgr->state = HF_MGR_IDLE;
    HfManagerRestore(mgr);
}

void hfActivate(HfManagerInstance *mgr, void *request, uint8_t extended) {
    auto *req = static_cast<HF_ACTIVATE_REQ_T *>(request);
    HfConnectionReset(mgr);
    HsConnectionReset(mgr);
    mgr->app_queue = req->app_queue;
    mgr->hf->hf_features = req->features;
    mgr->hs->volume_control = static_cast<uint8_t>(req->hs_volume_control);
    mgr->extended = extended;
    mgr->hs_record_pending = 0;
    g_hfLocal.register_failures = 0;
    if (!mgr->hf->record_registered && mgr->reg_step != HF_REG_NONE) {
        // A connection's record is still being registered: the headset's
        // follows it.
        mgr->hs_record_pending = 1;
        return;
    }
    register_next(mgr);
}

void hfRecordRegistered(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SDS_REGISTER_CFM_T *>(cfm);
    const uint8_t step = mgr->reg_step;
    if (step != HF_REG_HF_PENDING && step != HF_REG_HS_PENDING) return;
    // Called for a success too, because that is what clears the count of refusals. With three
    // tries, the first and second refusal post the same record again and the third goes on without
    // it.
    const bool given_up = hfRegistrationGivenUp(mgr, c);
    if (c->result != CM_RESULT_SUCCESS && !given_up) {
        HfManagerRegisterRecord(mgr, step);
        return;
    }
    // A record given up leaves the unit listening without it.
    if (c->result == CM_RESULT_SUCCESS) {
        if (step == HF_REG_HF_PENDING) {
            mgr->hf->record_handle = c->handle;
            mgr->hf->record_registered = 1;
        } else {
            mgr->hs->record_handle = c->handle;
            mgr->hs->record_registered = 1;
        }
    }
    mgr->reg_step = HF_REG_NONE;
    if (step == HF_REG_HF_PENDING && !mgr->hs->record_registered) {
        HfManagerRegisterRecord(mgr, HF_REG_HS_PENDING);
        return;
    }
    start_listening(mgr);
}

extern "C" void HfManagerRegisterRecord(HfManagerInstance *mgr, uint8_t step) {
    // Set before the request is posted, because hfRecordRegistered reads it to know which record
    // was answered. A step other than HF_REG_HF_PENDING sends the headset record.
    mgr->reg_step = step;
    if (step == HF_REG_HF_PENDING)
        send_hf_record(mgr);
    else
        send_hs_record(mgr);
}

uint8_t hfRegistrationGivenUp(HfManagerInstance *, const CM_SDS_REGISTER_CFM_T *cfm) {
    if (cfm->result == CM_RESULT_SUCCESS) {
        g_hfLocal.register_failures = 0;
        return FALSE;
    }
    // A connection manager refusing every registration used to be asked
    // again for ever.
    if (++g_hfLocal.register_failures < HF_REGISTER_TRIES) return FALSE;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: record not registered, result %u", "hfRegistrationGivenUp",
                        cfm->result);
    // Back to zero, so that the next record gets three tries of its own.
    g_hfLocal.register_failures = 0;
    return TRUE;
}

void hfRecordGivenUp(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    // Read before the reset sets the connection back. A disconnect asked for locally is reported
    // as reason 0.
    const uint8_t reason = hf->local_disconnect ? 0 : hf->loss_reason;
    HfConnectionReset(mgr);
    HfConnectionOfferChannel(mgr);
    HfSendDisconnect(mgr, HF_SELECTOR_HF, reason);
    // A headset record that was put off, as hfActivate does while another registration runs, gets
    // its turn now.
    if (mgr->hs_record_pending) {
        mgr->hs_record_pending = 0;
        HfManagerRegisterRecord(mgr, HF_REG_HS_PENDING);
    } else {
        mgr->reg_step = HF_REG_NONE;
    }
}
