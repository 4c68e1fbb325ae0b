// Serial-port manager: the service records chosen by service name, their
// registration and withdrawal, activation and deactivation.
#include "spp_manager.h"

#include <string.h>

#include "trelk_log.h"

namespace {

// Makes a serial-port instance discoverable and connectable: it registers a service record, then
// offers the server channel to incoming connections. An activation brings either a service name,
// looked up in a fixed table, or a complete record of its own; both go through activate and
// register_record, and spp_sds_register_cfm ends the attempt or repeats it. Withdrawal mirrors
// this with spp_withdraw_record and spp_sds_unregister_cfm, which also answers a waiting
// deactivation. The steps share the instance's state, retry count and record fields, and the
// server channel from spp_register_cfm has to be there first, because records and offers carry it.
constexpr const char *kTag = "trelkd";
constexpr uint16_t kRecordBytes = 44;
// Zero-based offsets into kRecordTemplate. Moving bytes in the template means changing these and
// the literal 6 at which spp_build_record writes the UUID.
constexpr uint16_t kChannelByte = 38;
constexpr uint16_t kNameLengthByte = 43;

// ServiceClassIDList {UUID128}, ProtocolDescriptorList {{L2CAP}, {RFCOMM,
// channel}}, ServiceName of length 0; the UUID and channel are filled in.
constexpr uint8_t kRecordTemplate[kRecordBytes] = {
    0x09, 0x00, 0x01, 0x35, 0x11, 0x1C, 0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19,
    0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0,    0x09, 0x01, 0x00, 0x25, 0x00,
};

// When carries_name is set, the lookup name is also published as the record's service name;
// otherwise the published name stays empty.
struct NamedRecord {
    const char *name;
    uint8_t uuid[SPP_UUID128_BYTES];
    bool carries_name;
};

// Names are matched whole and case-sensitively, so "Android" finds nothing.
constexpr NamedRecord kNamedRecords[] = {
    {"iphone",
     {0xEC, 0x88, 0x43, 0x48, 0xCD, 0x41, 0x40, 0xA2, 0x97, 0x27, 0x57, 0x5D, 0x50, 0xBF, 0x1F, 0xD3},
     false},
    {"android",
     {0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6, 0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66},
     false},
    {"zucar35",
     {0x00, 0x00, 0xFE, 0x35, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
     true},
    {"zucar36",
     {0x00, 0x00, 0xFE, 0x36, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
     true},
};

// The cast is unchecked: a handler must name the struct that matches the primitive being handled.
template <typename T>
T *current(SppManagerInstance *inst) {
    return static_cast<T *>(inst->current);
}

void send_activate_cfm(SppManagerInstance *inst) {
    auto *cfm = static_cast<SPP_ACTIVATE_CFM_T *>(spp_up_alloc(SPP_ACTIVATE_CFM, sizeof(SPP_ACTIVATE_CFM_T)));
    cfm->queue = inst->own_queue;
    cfm->channel = inst->server_channel;
    spp_send_app(inst, cfm);
}

void send_deactivate_cfm(SppManagerInstance *inst, uint16_t result) {
    auto *cfm =
        static_cast<SPP_DEACTIVATE_CFM_T *>(spp_up_alloc(SPP_DEACTIVATE_CFM, sizeof(SPP_DEACTIVATE_CFM_T)));
    cfm->queue = inst->own_queue;
    cfm->result = result;
    spp_send_app(inst, cfm);
}

// Clearing pointer, flag and length together keeps later code from using or freeing the old buffer
// again.
void free_caller_record(SppManagerInstance *inst) {
    pfree(inst->caller_record);
    inst->caller_record = nullptr;
    inst->caller_record_in_use = 0;
    inst->caller_record_length = 0;
}

// Sends the registration; false when there is no record to register.
bool register_record(SppManagerInstance *inst) {
    uint8_t *bytes = nullptr;
    uint16_t length = 0;
    // A caller's record takes precedence over the service name. It is copied for each attempt,
    // because the original must survive for a retry after the connection manager has been handed
    // the copy.
    if (inst->caller_record_in_use) {
        length = inst->caller_record_length;
        bytes = static_cast<uint8_t *>(sched_alloc(length));
        memcpy(bytes, inst->caller_record, length);
        // An offset at or beyond the record's end leaves the bytes as supplied: with length 60,
        // offset 59 is patched and 60 is not.
        if (inst->caller_channel_offset < length) bytes[inst->caller_channel_offset] = inst->server_channel;
    } else {
        bytes = spp_build_record(inst->service_name, inst->server_channel, &length);
        if (bytes == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: cur rf register unknow server name, so skip",
                                "sdsRegisterReqSend");
            return false;
        }
    }
    spp_post_cm(CmSdsRegisterReqBuild(inst->own_queue, bytes, length));
    return true;
}

// Activation with the record to register or already registered.
void activate(SppManagerInstance *inst) {
    // A record that outlived an earlier activation is reused, so the confirm goes out at once and
    // no registration is posted.
    if (inst->record_registered) {
        inst->state = SPP_STATE_ACTIVATED;
        send_activate_cfm(inst);
        spp_offer_channel(inst);
        return;
    }
    inst->connect_phase = SPP_PHASE_NONE;
    inst->retry = 0;
    if (!register_record(inst)) {
        // Mended: the activator hears that nothing will be offered instead
        // of waiting on an instance that stays silent.
        pfree(inst->service_name);
        inst->service_name = nullptr;
        BdAddr zero = {};
        spp_send_connect_ind(inst, inst->app_queue, SPP_RESULT_ACTIVATION_FAILED, &zero, 0);
        inst->state = SPP_STATE_IDLE;
        return;
    }
    // Only the request has been posted by now; spp_sds_register_cfm moves the state on to
    // activated or back to idle.
    inst->state = SPP_STATE_ACTIVATING;
}

// Runs once the attempts are over, whatever their result. Clearing record_registered makes the
// next activation register anew.
void withdrawal_done(SppManagerInstance *inst) {
    inst->withdrawal_pending = 0;
    inst->record_registered = 0;
    inst->record_handle = 0;
    inst->retry = 0;
    spp_restore(inst);
}

}  // namespace

// Gives a newly allocated record that the receiver must free, or null for a null or unknown name,
// in which case *length is left untouched.
extern "C" uint8_t *spp_build_record(const char *name, uint8_t channel, uint16_t *length) {
    if (name == nullptr) return nullptr;
    for (const NamedRecord &r : kNamedRecords) {
        if (strcmp(name, r.name) != 0) continue;
        // "zucar35" has 7 characters, so the record takes 44 + 7 = 51 bytes and byte 43 holds 7;
        // "iphone" stays at 44 with a zero there. The terminating NUL is not part of the record.
        const uint16_t name_len = r.carries_name ? static_cast<uint16_t>(strlen(r.name)) : 0;
        *length = static_cast<uint16_t>(kRecordBytes + name_len);
        auto *bytes = static_cast<uint8_t *>(sched_alloc(*length));
        memcpy(bytes, kRecordTemplate, kRecordBytes);
        memcpy(bytes + 6, r.uuid, SPP_UUID128_BYTES);
        bytes[kChannelByte] = channel;
        bytes[kNameLengthByte] = static_cast<uint8_t>(name_len);
        memcpy(bytes + kRecordBytes, r.name, name_len);
        return bytes;
    }
    return nullptr;
}

extern "C" void spp_offer_channel(SppManagerInstance *inst) {
    // An activation that brought its own record or device class is offered with that class and
    // UUID 0; one by name gets class 0 and the serial-port UUID.
    const bool caller = inst->caller_cod != 0 || inst->caller_record_in_use;
    spp_post_cm(CmConnectAcceptReqBuild(inst->own_queue, caller ? inst->caller_cod : 0, inst->accept_timeout,
                                        SPP_MAX_FRAME_SIZE, inst->server_channel, inst->security_in,
                                        caller ? 0 : SPP_SERIAL_PORT_UUID));
}

extern "C" void spp_register_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_REGISTER_CFM_T>(inst);
    inst->server_channel = cfm->server_channel;
    inst->state = SPP_STATE_IDLE;
    spp_restore(inst);
}

extern "C" void spp_activate_req(SppManagerInstance *inst) {
    const auto *req = current<SPP_ACTIVATE_REQ_T>(inst);
    inst->app_queue = req->queue;
    inst->accept_timeout = req->timeout;
    inst->modem_status_role = req->modem_status_role;
    // Drops the class left by an earlier record activation, which would otherwise make
    // spp_offer_channel treat this one as the caller's.
    inst->caller_cod = 0;
    // With a record already registered the requested name is not used, and the old registration
    // serves this activation too.
    if (!inst->record_registered) {
        pfree(inst->service_name);
        inst->service_name = cmnStrDup(req->service_name);
    }
    activate(inst);
}

extern "C" void spp_activate_record_req(SppManagerInstance *inst) {
    auto *req = current<SPP_ACTIVATE_RECORD_REQ_T>(inst);
    inst->app_queue = req->queue;
    inst->accept_timeout = req->timeout;
    inst->security_in = req->security_level;
    inst->caller_cod = req->class_of_device;
    if (!inst->record_registered) {
        free_caller_record(inst);
        inst->caller_record = req->record;
        inst->caller_record_length = req->record_length;
        inst->caller_channel_offset = req->channel_offset;
        inst->caller_record_in_use = 1;
        // The instance now owns the buffer; nulling the request's pointer keeps the record from
        // being freed along with the request. If a record was already registered, the buffer stays
        // with the request.
        req->record = nullptr;
    }
    activate(inst);
}

extern "C" void spp_sds_register_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_SDS_REGISTER_CFM_T>(inst);
    if (cfm->result == 0) {
        inst->record_handle = cfm->handle;
        inst->record_registered = 1;
        // The name was needed only to rebuild the record for retries, so it can go once
        // registration succeeds.
        pfree(inst->service_name);
        inst->service_name = nullptr;
        inst->state = SPP_STATE_ACTIVATED;
        send_activate_cfm(inst);
        spp_offer_channel(inst);
        // Must follow spp_offer_channel, which reads caller_record_in_use to choose the class and
        // UUID.
        if (inst->caller_record_in_use) free_caller_record(inst);
        spp_restore(inst);
        return;
    }
    // The limit is tested first, so no further request is posted once it is reached. The count
    // rises only after a repeat has been posted, and the state stays activating meanwhile.
    if (inst->retry < SPP_RECORD_RETRIES && register_record(inst)) {
        inst->retry++;
        return;
    }
    BdAddr zero = {};
    spp_send_connect_ind(inst, inst->app_queue, SPP_RESULT_ACTIVATION_FAILED, &zero, 0);
    pfree(inst->service_name);
    inst->service_name = nullptr;
    free_caller_record(inst);
    inst->retry = 0;
    inst->state = SPP_STATE_IDLE;
    spp_restore(inst);
}

extern "C" void spp_withdraw_record(SppManagerInstance *inst) {
    // Without a registered record nothing is posted, so no confirm will follow.
    if (!inst->record_registered) return;
    inst->withdrawal_pending = 1;
    inst->retry = 0;
    spp_post_cm(CmSdsUnregisterReqBuild(inst->own_queue, inst->record_handle));
}

extern "C" void spp_sds_unregister_cfm(SppManagerInstance *inst) {
    const auto *cfm = current<CM_SDS_REGISTER_CFM_T>(inst);
    // A confirm that no withdrawal is waiting for changes nothing.
    if (!inst->withdrawal_pending) return;
    if (cfm->result != 0 && inst->retry < SPP_RECORD_RETRIES) {
        inst->retry++;
        spp_post_cm(CmSdsUnregisterReqBuild(inst->own_queue, inst->record_handle));
        return;
    }
    // A withdrawal can also run outside a deactivation; then no confirm goes to the application
    // and the state is kept.
    const bool deactivating = inst->state == SPP_STATE_DEACTIVATING;
    if (deactivating) {
        // Reached on success or with the retries used up; in the second case the application gets
        // result 17.
        send_deactivate_cfm(inst, cfm->result == 0 ? 0 : SPP_RESULT_RECORD_NOT_REMOVED);
        inst->state = SPP_STATE_IDLE;
    }
    withdrawal_done(inst);
}

// Nothing is being offered, so the confirm goes out at once and the state stays as it is.
extern "C" void spp_deactivate_idle(SppManagerInstance *inst) {
    inst->app_queue = current<SPP_QUEUE_REQ_T>(inst)->queue;
    send_deactivate_cfm(inst, 0);
}

extern "C" void spp_deactivate_listening(SppManagerInstance *inst) {
    inst->app_queue = current<SPP_QUEUE_REQ_T>(inst)->queue;
    // The confirm is not sent here: this state is what later makes spp_sds_unregister_cfm send it,
    // to the queue just stored.
    inst->state = SPP_STATE_DEACTIVATING;
    spp_post_cm(CmCancelConnectAcceptReqBuild(inst->own_queue, inst->server_channel));
}

extern "C" void spp_deactivate_connected(SppManagerInstance *inst) {
    inst->app_queue = current<SPP_QUEUE_REQ_T>(inst)->queue;
    inst->state = SPP_STATE_DEACTIVATING;
    // Ends the existing link by its link id, where the listening case cancels an offer by channel
    // alone.
    spp_post_cm(CmDisconnectReqBuild(inst->link_id, inst->server_channel));
}
