// The AV manager's service records and activations: one record per role,
// registered and removed through the connection manager with retries, and
// the accepts for incoming signalling channels that the activations want.
#include <string.h>

#include "av_manager.h"
#include "av_manager_handlers.h"

namespace {

// Attribute lists before the two texts: service class, protocol list
// (L2CAP PSM 25, AVDTP 1.2), profile list and, for audio, the features.
constexpr uint8_t kAudioRecord[48] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0A,                          // class, patched per role
    0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,  //
    0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02,                          //
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x02,  // A2DP 1.2
    0x09, 0x03, 0x11, 0x09, 0x00, 0x00,                                      // supported features
};
// The first 42 bytes follow the same layout as the audio record, so one class offset fits both;
// only the 6 bytes of supported features are absent.
constexpr uint8_t kVideoRecord[42] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x13, 0x03,                          //
    0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,  //
    0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02,                          //
    0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x13, 0x05, 0x09, 0x01, 0x00,  // VDP 1.0
};
// Indexed by AvRole, so the order must follow that enum.
constexpr uint16_t kServiceClass[AV_ROLE_COUNT] = {0x110A, 0x110B, 0x1303, 0x1304};
// Bytes 0 to 2 hold the attribute ID, 3 and 4 the sequence header and 5 the UUID tag 0x19, which
// puts the two UUID bytes at 6 and 7.
constexpr size_t kClassOffset = 6;
constexpr char kProviderName[] = "trelk";
constexpr char kServiceName[] = "Audio/Video Service";

// Separate bits for sources and sinks, so that one accept can carry both: 0x80000 | 0x40000 gives
// 0xC0000.
constexpr uint32_t kSourceServiceBits = 0x80000;
constexpr uint32_t kSinkServiceBits = 0x40000;
constexpr uint16_t kA2dpProfile = 0x110D;
constexpr uint16_t kVdpProfile = 0x1305;

// Writes a 16-bit attribute ID (tag 0x09) and a string with a one-byte length (tag 0x25), without
// a terminating zero, and returns the bytes used: "trelk" takes 5 + 5 = 10. The text may have at
// most 255 bytes, and the caller must have made room for it.
size_t append_text(uint8_t *at, uint16_t attribute, const char *text) {
    size_t n = strlen(text);
    at[0] = 0x09;
    at[1] = static_cast<uint8_t>(attribute >> 8);
    at[2] = static_cast<uint8_t>(attribute);
    at[3] = 0x25;
    at[4] = static_cast<uint8_t>(n);
    memcpy(at + 5, text, n);
    return 5 + n;
}

// The role indexes kServiceClass unchecked, so callers must pass one below AV_ROLE_COUNT. An audio
// record comes to 48 + 10 + 24 = 82 bytes, a video record to 76.
void send_registration(uint16_t role) {
    const bool audio = role <= AV_ROLE_AUDIO_SINK;
    const size_t base = audio ? sizeof kAudioRecord : sizeof kVideoRecord;
    const size_t total = base + 5 + strlen(kProviderName) + 5 + strlen(kServiceName);
    auto *record = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(total)));
    memcpy(record, audio ? kAudioRecord : kVideoRecord, base);
    // SDP values are big-endian: a video sink, 0x1304, puts 0x13 at offset 6 and 0x04 at offset 7.
    record[kClassOffset] = static_cast<uint8_t>(kServiceClass[role] >> 8);
    record[kClassOffset + 1] = static_cast<uint8_t>(kServiceClass[role]);
    size_t at = base;
    at += append_text(record + at, 0x0102, kProviderName);
    at += append_text(record + at, 0x0100, kServiceName);
    avPostCm(CmSdsRegisterReqBuild(AV_QUEUE, record, static_cast<uint16_t>(at)));
}

void send_result(AV_INSTANCE_T *av, uint16_t type, uint16_t result) {
    auto *cfm = static_cast<AV_RESULT_CFM_T *>(AvUpstreamAlloc(type, sizeof(AV_RESULT_CFM_T)));
    cfm->result = result;
    avSendToApp(av, cfm);
}

// Sums over the roles because they share one accept: two audio source activations and one audio
// sink activation allow three incoming connections.
uint32_t activation_sum(const AV_INSTANCE_T *av) {
    uint32_t sum = 0;
    for (uint8_t count : av->activation_count) sum += count;
    return sum;
}

// Any state but free counts, so a connection still being set up or taken down also uses up an
// activation.
uint32_t accepted_in_use(const AV_INSTANCE_T *av) {
    uint32_t n = 0;
    for (const AV_SIGNAL_CONN_T &c : av->connections) {
        if (c.incoming && c.state != AV_CONN_FREE) n++;
    }
    return n;
}

// The count goes up first because avAcceptWhenNeeded compares the sum with the connections in use;
// the other way round, a first activation would get no accept.
void activated(AV_INSTANCE_T *av, uint16_t role) {
    av->activation_count[role]++;
    avAcceptWhenNeeded(av);
    send_result(av, AV_ACTIVATE_CFM, AV_RESULT_SUCCESS);
    avSendStatus(av, 0, AV_ACTIVATE_CFM, role);
}

int role_of_handle(const AV_INSTANCE_T *av, uint32_t handle) {
    // A handle of 0 means no record. Without the test for it, 0 would match the first role that
    // has none registered.
    for (int r = 0; r < static_cast<int>(AV_ROLE_COUNT); r++) {
        if (handle != 0 && av->record_handle[r] == handle) return r;
    }
    return -1;
}

void retry_registration(uint16_t role, void *pointer) {
    // The timer has fired, so its ID is dropped before anything else happens.
    static_cast<AV_INSTANCE_T *>(pointer)->record_timer = 0;
    send_registration(role);
}

void retry_removal(uint16_t role, void *pointer) {
    auto *av = static_cast<AV_INSTANCE_T *>(pointer);
    av->record_timer = 0;
    // The handle is read now, not when the timer was set, which is why avRecordRemoved keeps it
    // while retries remain.
    avPostCm(CmSdsUnregisterReqBuild(AV_QUEUE, av->record_handle[role]));
}

}  // namespace

uint8_t avAnyRoleActive(const AV_INSTANCE_T *av) { return activation_sum(av) != 0; }

// Returns 0 when no role is active, the same value as AV_ROLE_AUDIO_SOURCE; avAnyRoleActive tells
// the two cases apart.
uint16_t avFirstActiveRole(const AV_INSTANCE_T *av) {
    for (uint16_t r = 0; r < AV_ROLE_COUNT; r++) {
        if (av->activation_count[r] != 0) return r;
    }
    return 0;
}

// Only a role's first activation registers a record, and its confirm waits for avRecordRegistered.
// Later ones are counted and confirmed at once.
void avActivate(AV_INSTANCE_T *av, void *request) {
    auto *req = static_cast<AV_ACTIVATE_REQ_T *>(request);
    av->app_queue = req->queue;
    if (req->role >= AV_ROLE_COUNT) {
        send_result(av, AV_ACTIVATE_CFM, AV_INVALID_ROLE);
        return;
    }
    if (av->activation_count[req->role] != 0) {
        activated(av, req->role);
        return;
    }
    // The register confirm carries no role, so pending_role is the only way back to it; two
    // registrations must not overlap.
    av->pending_role = req->role;
    av->retry_count = 0;
    send_registration(req->role);
}

void avRecordRegistered(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(primitive);
    if (cfm->result != 0) {
        // The first attempt is not counted as a retry: with a limit of 3, failures one to three
        // set the timer and the fourth gives up. The activation count is still 0 then.
        if (++av->retry_count <= AV_RECORD_RETRIES) {
            av->record_timer = sched_timer_add(AV_RECORD_RETRY_US, retry_registration, av->pending_role, av);
        } else {
            av->retry_count = 0;
            send_result(av, AV_ACTIVATE_CFM, AV_RESULT_RECORD_NOT_REGISTERED);
        }
        return;
    }
    av->record_handle[av->pending_role] = cfm->handle;
    activated(av, av->pending_role);
}

// A record that gets registered during a clean-up is removed again at once. Its handle is not
// stored, so no role ever refers to it.
void avRecordRegisteredInCleanup(AV_INSTANCE_T *, void *primitive) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(primitive);
    if (cfm->result == 0) avPostCm(CmSdsUnregisterReqBuild(AV_QUEUE, cfm->handle));
}

// The removal confirm is read through the register confirm's layout and matched by handle, so a
// handle that no role holds is ignored.
void avRecordRemoved(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(primitive);
    int role = role_of_handle(av, cfm->handle);
    if (role < 0) return;
    if (cfm->result == 0) {
        av->record_handle[role] = 0;
        av->retry_count = 0;
    } else if (++av->retry_count <= AV_RECORD_RETRIES) {
        av->record_timer = sched_timer_add(AV_RECORD_RETRY_US, retry_removal, static_cast<uint16_t>(role), av);
    } else {
        // Given up: the handle is forgotten so that a clean-up can end.
        av->retry_count = 0;
        av->record_handle[role] = 0;
    }
}

void avRemoveEveryRecord(AV_INSTANCE_T *av) {
    for (uint16_t r = 0; r < AV_ROLE_COUNT; r++) {
        // The counts drop at once, but each handle stays until avRecordRemoved has its confirm or
        // gives up.
        av->activation_count[r] = 0;
        if (av->record_handle[r] != 0) avPostCm(CmSdsUnregisterReqBuild(AV_QUEUE, av->record_handle[r]));
    }
}

void avDeactivate(AV_INSTANCE_T *av, void *request) {
    uint16_t role = static_cast<AV_DEACTIVATE_REQ_T *>(request)->role;
    if (role >= AV_ROLE_COUNT || av->activation_count[role] == 0) {
        send_result(av, AV_DEACTIVATE_CFM, AV_INVALID_ROLE);
        return;
    }
    // The accept is surplus if the remaining activations are already used up. With two activations
    // and one incoming connection, 1 <= 1 cancels it; with three, 2 <= 1 fails and it stays. The
    // check above ensures a sum of at least 1, so the subtraction cannot wrap.
    if (av->accept_outstanding && activation_sum(av) - 1 <= accepted_in_use(av)) {
        avPostCm(CmL2caCancelConnectAcceptReqBuild(AV_QUEUE, AV_PSM));
        // The application's confirm now waits for avAcceptCancelled, which takes the role from
        // pending_role.
        av->deactivation_pending = 1;
        av->pending_role = role;
    } else {
        send_result(av, AV_DEACTIVATE_CFM, AV_RESULT_SUCCESS);
        avSendStatus(av, 0, AV_DEACTIVATE_CFM, role);
    }
    // The count falls on both paths, after the comparison above has used the old sum. The record
    // goes with the role's last activation.
    if (--av->activation_count[role] == 0 && av->record_handle[role] != 0) {
        av->retry_count = 0;
        avPostCm(CmSdsUnregisterReqBuild(AV_QUEUE, av->record_handle[role]));
    }
}

void avAcceptCancelled(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *>(primitive);
    // Either result means that no accept is left; after any other the flag stays set and blocks a
    // new accept.
    if (cfm->result == CM_RESULT_SUCCESS || cfm->result == CM_RESULT_NO_SUCH_CHANNEL) av->accept_outstanding = 0;
    if (av->deactivation_pending) {
        av->deactivation_pending = 0;
        send_result(av, AV_DEACTIVATE_CFM, cfm->result == CM_RESULT_SUCCESS ? AV_RESULT_SUCCESS : AV_RESULT_CANCELLED);
        avSendStatus(av, 0, AV_DEACTIVATE_CFM, av->pending_role);
    }
    // A released stream cancels its media accept with the same primitive, so the confirm is
    // offered to the streams too.
    avMediaCancelAcceptCfm(av, cfm);
}

extern "C" void avAcceptWhenNeeded(AV_INSTANCE_T *av) {
    // One accept is outstanding at a time, and none is posted once incoming connections use up the
    // activations.
    if (av->accept_outstanding || accepted_in_use(av) >= activation_sum(av)) return;
    const uint8_t *n = av->activation_count;
    uint32_t service_bits = (n[AV_ROLE_AUDIO_SOURCE] || n[AV_ROLE_VIDEO_SOURCE] ? kSourceServiceBits : 0) |
                            (n[AV_ROLE_AUDIO_SINK] || n[AV_ROLE_VIDEO_SINK] ? kSinkServiceBits : 0);
    // Audio wins when audio and video roles are both active.
    uint16_t profile = n[AV_ROLE_AUDIO_SOURCE] || n[AV_ROLE_AUDIO_SINK] ? kA2dpProfile : kVdpProfile;
    avPostCm(CmL2caConnectAcceptReqBuild(AV_QUEUE, AV_PSM, service_bits, av->security_in, AV_MTU, profile));
    av->accept_outstanding = 1;
}

// Goes by the registered records, not the activation counts. Without an audio record the answer is
// VDP, even if no video record exists.
extern "C" uint16_t avMediaProfile(const AV_INSTANCE_T *av) {
    return av->record_handle[AV_ROLE_AUDIO_SOURCE] || av->record_handle[AV_ROLE_AUDIO_SINK] ? kA2dpProfile
                                                                                              : kVdpProfile;
}
