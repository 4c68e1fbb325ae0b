// The AVRCP side of the A2DP application: the records it registers, the
// delayed connect of the AVCTP channel after A2DP comes up, the channel's
// life, the key kept for it, and the commands a phone acting as controller
// sends to the head unit.
#include <string.h>

#include "a2dp_avrcp.h"
#include "a2dp_instance.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "avrcp_metadata.h"
#include "avrcp_prim.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "startup.h"
#include "trelk_log.h"

// Takes each AVRCP primitive in HandleAvrcpPrim, hands it to a helper by type and frees it at the
// end; requests go the other way through avrcp_app_post. Startup is a chain: avrcp_app_init sets
// the version, avrcp_register_records posts the first record, and each successful confirmation
// triggers the next step up to activation. An outgoing connect runs from avrcp_connect_startdelay
// through one or two timers to avrcp_connect and ends in connect_cfm. Incoming and outgoing
// connects meet in channel_up, which sets avrcpOpen, the flag the metadata requests test. Slots in
// the instance hold state per connection, while the globals below describe a single channel.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Set in channel_up and cleared in disconnect_ind, so it stays 1 after avrcp_disconnect has posted
// its request, until the disconnect is reported.
uint8_t avrcpOpen = 0;
// Shared by avrcp_connect_startdelay and avrcp_connect_delay: nonzero means one of their timers is
// armed, and both then refuse to arm another.
TimerId avrcp_connect_tid = 0;
// Becomes 1 when a delayed connect gets its turn and 0 again on disconnect.
// GetElementAttributescommand reads it to choose between starting the connect directly and waiting
// a second first.
uint8_t avrcp_connect_tried = 0;
// Timers armed by avrcp_connect_startdelay since the channel last came up or went down;
// avrcp_connect_delay does not count.
uint8_t avrcp_connect_count = 0;
// Set by the phone's interim answer, not by sending the registration. A rejected registration or a
// disconnect clears it together with avrcp_track_registered.
uint8_t avrcp_playstatus_registered = 0;
uint8_t avrcp_track_registered = 0;
// Index into kFirstPlayKeys of a key kept until the channel is up; 0 means none.
uint32_t avrcp_first_play = 0;
TimerId avrcp_getinfo_tid = 0;
TimerId avrcp_key_info_tid = 0;
TimerId track_info_tid = 0;

namespace {

// sched_timer_add is given microseconds: a delay of 2800 ms becomes 2,800,000.
constexpr uint32_t kMsUs = 1000;
constexpr uint8_t kMaxArmedConnects = 3;
// channel_up spreads its work with these two: the track registration goes out at once, the play
// status registration after 200 ms, and the kept key is looked at after 300 ms.
constexpr uint32_t kPlayStatusRegistrationUs = 200000;
constexpr uint32_t kFirstKeyUs = 300000;
constexpr uint16_t kControllerFeatures = 2;
constexpr uint16_t kTargetFeatures = 1;
constexpr const char *kProvider = "ZRT";

// Phones that drop an AVCTP channel opened too soon after A2DP get it later.
struct PhoneConnectDelay {
    uint32_t phonetype;
    uint32_t milliseconds;
};
// Searched by avrcp_connect_startdelayfunc for g_phonetype; a type without an entry gets no second
// delay.
constexpr PhoneConnectDelay kPhoneConnectDelays[] = {
    {101, 2800}, {103, 2800}, {801, 2800}, {201, 2400}, {1305, 2400}, {3, 1500}, {1101, 4000},
};

// Keys of avrcp_first_play (1 to 4).
constexpr uint8_t kFirstPlayKeys[] = {0, AVRCP_OPID_PLAY, AVRCP_OPID_PAUSE, AVRCP_OPID_FORWARD,
                                      AVRCP_OPID_BACKWARD};

// The line is a printf format with two %s, filled in pass_through with the log tag and then ON or
// OFF; a new entry must keep both.
struct PassThroughKey {
    uint8_t operation;
    const char *line;
};
constexpr PassThroughKey kPhoneKeys[] = {
    {AVRCP_OPID_PLAY, "%s \nAVRCP pass through command: Play %s\n"},
    {0x45, "%s \nAVRCP pass through command: Stop %s\n"},
    {AVRCP_OPID_PAUSE, "%s \nAVRCP pass through command: Pause %s\n"},
    {AVRCP_OPID_FORWARD, "%s \nAVRCP pass through command: Forward %s\n"},
    {AVRCP_OPID_BACKWARD, "%s \nAVRCP pass through command: Backward %s\n"},
};
constexpr uint8_t kOpStop = 0x45;

constexpr uint8_t kUnitInfoAnswer[] = {AVRCP_OP_UNIT_INFO, 0x07, 0x48, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kSubunitInfoAnswer[] = {AVRCP_OP_SUBUNIT_INFO, 0x07, 0x48, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kUnitSubunitId = 7;

// These adapt functions without parameters to the callback signature of sched_timer_add; both
// arguments are ignored.
void run_startdelayfunc(uint16_t, void *) { avrcp_connect_startdelayfunc(); }
void run_delayfunc(uint16_t, void *) { avrcp_connect_delayfunc(); }
void run_register_play_status(uint16_t, void *) { avrcp_ResisterNotifPlayStatus(); }
void run_process_entry(uint16_t, void *) { avrcp_process_entry(); }

// Fills in the current address and returns false when it is zero, so no connect is sent without a
// peer. Both delay functions use it, and the log names avrcp_connect_startdelayfunc for either.
bool last_addr(BdAddr *out) {
    get_current_addr(out);
    if (cmnBdAddrIsZero(out)) {
        LOGE("%s error: because cur lastaddr clean, so return", "avrcp_connect_startdelayfunc");
        return false;
    }
    return true;
}

const char *supported(uint16_t service_class) { return service_class != 0 ? "supported" : "not supported"; }
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

void log_record(const AVRCP_RECORD_INFO_T &r) {
    // A service class of 0 marks a record the remote device does not have, the same test that
    // supported() prints as "not supported".
    if (r.service_class == 0) {
        return;
    }
    LOGI("%s     Versions: %04X/%04X, features: 0x%04X, service: %s, provider: %s\n", "HandleAvrcpPrim", r.version,
         r.avctp_version, r.features, text_or_empty(r.service_name), text_or_empty(r.provider_name));
}

void register_record(A2DP_INSTANCE_T *inst, uint16_t service_class) {
    const bool controller = service_class == AVRCP_SERVICE_CONTROLLER;
    avrcp_app_post(AvrcpRegisterSdpRecordReqBuild(inst->queue, service_class, inst->avrcp_version,
                                                  controller ? kControllerFeatures : kTargetFeatures,
                                                  controller ? "AVRCP demo (CT)" : "AVRCP demo (TG)", kProvider));
}

// Drives the registration chain. With role setting 2 the target confirmation registers the
// controller, and the controller confirmation activates; with 0 or 1 the single record's
// confirmation activates straight away. Activation therefore comes after the last record, and a
// failed registration ends the chain before it.
void register_record_cfm(A2DP_INSTANCE_T *inst, const AVRCP_REGISTER_SDP_RECORD_CFM_T *cfm) {
    if (cfm->result != AVRCP_RESULT_SUCCESS) {
        LOGE("%s error: Service records could not be registered: 0x%02X\n", "HandleAvrcpPrim", cfm->result);
        return;
    }
    if (cfm->service_class == AVRCP_SERVICE_TARGET && inst->avrcp_role_setting == 2) {
        LOGI("%s Registering AVRCP controller record...\n", "HandleAvrcpPrim");
        register_record(inst, AVRCP_SERVICE_CONTROLLER);
        return;
    }
    LOGI("%s AVRCP_REGISTER_SDP_RECORD_CFM AvrcpActivateReqSend", "HandleAvrcpPrim");
    avrcp_app_post(AvrcpActivateReqBuild(inst->queue));
}

void remote_features(const AVRCP_REMOTE_FEATURES_IND_T *ind) {
    LOGI("%s AVRCP connection established to remote device with the following parameters:\n", "HandleAvrcpPrim");
    LOGI("%s   Controller (%s)\n", "HandleAvrcpPrim", supported(ind->controller.service_class));
    log_record(ind->controller);
    LOGI("%s   Target (%s)\n", "HandleAvrcpPrim", supported(ind->target.service_class));
    log_record(ind->target);
}

// The channel is up: the slot (null when none was free) takes it, then the
// registrations and the kept key follow.
void channel_up(A2DP_AVRCP_SLOT_T *slot, uint8_t connection, const BdAddr *peer) {
    // Has to be set before avrcp_ResisterNotifTrack below, which sends nothing while it is 0.
    avrcpOpen = 1;
    avrcp_connect_count = 0;
    // Must come before the registrations: it zeroes the counters of awaited answers, and a
    // registration already counted would have its answer dropped.
    avrcp_metadata_channel_reset();
    if (slot != nullptr) {
        slot->connection = connection;
        slot->state = AVRCP_SLOT_CONNECTED;
        slot->in_use = 1;
        // Null on an incoming connect, where connect_ind passes no address; slot->peer is then
        // left as it was.
        if (peer != nullptr) {
            cmnBdAddrCopy(&slot->peer, peer);
        }
    }
    send_avrcp_connected();
    avrcp_ResisterNotifTrack();
    sched_timer_add(kPlayStatusRegistrationUs, run_register_play_status, 0, nullptr);
    sched_timer_add(kFirstKeyUs, run_process_entry, 0, nullptr);
}

void connect_ind(A2DP_INSTANCE_T *inst, const AVRCP_CONNECT_IND_T *ind) {
    A2DP_AVRCP_SLOT_T *free_slot = nullptr;
    // Takes the first slot not in use. A slot that is only CONNECTING has in_use still 0, so an
    // incoming connect can land in it.
    for (A2DP_AVRCP_SLOT_T &s : inst->avrcp_slots) {
        if (!s.in_use) {
            free_slot = &s;
            break;
        }
    }
    if (free_slot == nullptr) {
        LOGE("%s error: No more connections allowed!\n", "HandleAvrcpPrim");
    }
    channel_up(free_slot, ind->connection, nullptr);
}

void connect_cfm(A2DP_INSTANCE_T *inst, const AVRCP_CONNECT_CFM_T *cfm) {
    LOGI("%s AVRCP_CONNECT_CFM avrcpPrim->result = %d\n", "HandleAvrcpPrim", cfm->result);
    // The slot is looked up through inst->current, as avrcp_connect did when it marked the slot
    // CONNECTING.
    A2DP_AVRCP_SLOT_T *slot = avrcp_current_slot(inst);
    if (cfm->result != AVRCP_RESULT_SUCCESS) {
        // Going back to IDLE lets avrcp_connect try again. Other states are left alone, so a slot
        // that an incoming connect has meanwhile made CONNECTED survives the failure of our own
        // attempt.
        if (slot->state == AVRCP_SLOT_CONNECTING) {
            slot->state = AVRCP_SLOT_IDLE;
        }
        return;
    }
    channel_up(slot, cfm->connection, &cfm->peer);
}

// Frees the slots holding this connection, then resets the channel globals whether or not a slot
// matched. Zeroing avrcp_connect_count gives avrcp_connect_startdelay its full number of attempts
// again.
void disconnect_ind(A2DP_INSTANCE_T *inst, const AVRCP_DISCONNECT_IND_T *ind) {
    for (A2DP_AVRCP_SLOT_T &s : inst->avrcp_slots) {
        if (s.in_use && s.connection == ind->connection) {
            s.state = AVRCP_SLOT_IDLE;
            s.in_use = 0;
            s.connection = AVRCP_NO_CONNECTION;
        }
    }
    avrcp_connect_count = 0;
    avrcpOpen = 0;
    avrcp_connect_tried = 0;
    avrcp_playstatus_registered = 0;
    avrcp_track_registered = 0;
    avrcp_metadata_channel_reset();
}

// The operands come in as a reference to an array of six, so sizeof below yields 6; with a plain
// pointer it would yield the size of the pointer. No answer goes out unless the connection has a
// connected slot.
void answer_info(A2DP_INSTANCE_T *inst, const AVRCP_FRAME_IND_T *ind, const uint8_t (&operands)[6]) {
    if (!avrcp_slot_connected(inst, ind->connection)) {
        return;
    }
    avrcp_app_post(AvrcpResBuild(inst->queue, ind->label, AVRCP_PROFILE_ID, AVRCP_RSP_STABLE, AVRCP_SUBUNIT_UNIT,
                                 kUnitSubunitId, sizeof operands, operands, ind->connection));
}

// Answers a known key by sending its own operands back as accepted, both for the press and for the
// release. Only the press of Play or Stop also starts or stops the filters, so one key stroke acts
// once.
void pass_through(A2DP_INSTANCE_T *inst, const AVRCP_FRAME_IND_T *ind) {
    if (ind->code != AVRCP_CTYPE_CONTROL) {
        return;
    }
    if (ind->profile != AVRCP_PROFILE_ID) {
        avrcp_app_post(AvrcpResBuild(inst->queue, ind->label, ind->profile, AVRCP_RESPONSE_INVALID_PROFILE, 0, 0, 0,
                                     nullptr, ind->connection));
        return;
    }
    // Opcode and operation id at least; a shorter frame names no key.
    const uint8_t operation = ind->operand_length >= 2 ? ind->operands[1] : 0;
    // One byte carries the key and the release flag. With the flag in the top bit, 0xC5 splits
    // into released and key 0x45, which is Stop.
    const bool released = (operation & AVRCP_OPID_RELEASED) != 0;
    const uint8_t key = operation & static_cast<uint8_t>(~AVRCP_OPID_RELEASED);
    for (const PassThroughKey &k : kPhoneKeys) {
        if (k.operation != key) {
            continue;
        }
        LOGI(k.line, "HandleAvrcpPrim", released ? "OFF" : "ON");
        if (!released && key == AVRCP_OPID_PLAY) {
            filtersRun(inst, FILTER_START);
        } else if (!released && key == kOpStop) {
            filtersRun(inst, FILTER_STOP);
        }
        avrcp_app_post(AvrcpResBuild(inst->queue, ind->label, AVRCP_PROFILE_ID, AVRCP_RSP_ACCEPTED,
                                     ind->subunit_type, ind->subunit_id, ind->operand_length, ind->operands,
                                     ind->connection));
        return;
    }
    LOGI("%s \nAVRCP pass through command: Unknown key command\n", "HandleAvrcpPrim");
}

void group_navigation(A2DP_INSTANCE_T *inst, const AVRCP_FRAME_IND_T *ind) {
    uint8_t released = 0;
    uint16_t operation = 0;
    // Guards the two outputs: a frame too short for them is dropped before they are used.
    if (!AvrcpGroupNavigationParse(ind->operands, ind->operand_length, &released, &operation)) {
        LOGE("%s error: group navigation command too short (%d bytes): dropped\n", "HandleAvrcpPrim",
             ind->operand_length);
        return;
    }
    // The operand is owned here: it has to outlive the call that builds the response from its
    // data, and is freed right after.
    AVRCP_DATA_T *operand = AvrcpGroupNavigationDataBuild(operation, released);
    avrcp_app_post(AvrcpResBuild(inst->queue, ind->label, AVRCP_PROFILE_ID, AVRCP_RSP_NOT_IMPLEMENTED,
                                 ind->subunit_type, ind->subunit_id, operand->length, operand->data,
                                 ind->connection));
    AvrcpDataFree(operand);
}

// The four cases that need the channel of the frame to be connected.
bool channel_open_for(A2DP_INSTANCE_T *inst, const AVRCP_FRAME_IND_T *ind) {
    if (avrcp_slot_connected(inst, ind->connection)) {
        return true;
    }
    LOGE("%s error: AVRCP channel not open \n", "HandleAvrcpPrim");
    return false;
}

}  // namespace

// ---- shared with the metadata side ----

void avrcp_app_post(void *request) {
    if (request != nullptr) {
        sched_post(AVRCP_QUEUE, AVRCP_PRIM, request);
    }
}

A2DP_AVRCP_SLOT_T *avrcp_current_slot(A2DP_INSTANCE_T *inst) {
    // An inst->current outside the table falls back to slot 0, so callers get a usable slot
    // without checking; inst itself must not be null.
    return &inst->avrcp_slots[inst->current < A2DP_CONNECTIONS ? inst->current : 0];
}

bool avrcp_slot_connected(A2DP_INSTANCE_T *inst, uint8_t connection) {
    for (const A2DP_AVRCP_SLOT_T &s : inst->avrcp_slots) {
        if (s.in_use && s.state == AVRCP_SLOT_CONNECTED && s.connection == connection) {
            return true;
        }
    }
    return false;
}

void avrcp_app_init(A2DP_INSTANCE_T *inst) {
    // Version 1.3 in the Bluetooth form, major number in the high byte. register_record copies it
    // into each record, so this has to run before avrcp_register_records.
    inst->avrcp_version = 0x0103;
    for (A2DP_AVRCP_SLOT_T &s : inst->avrcp_slots) {
        // 0 is a real connection index, the one the metadata requests use, so a free slot needs
        // its own marker.
        s.connection = AVRCP_NO_CONNECTION;
    }
}

void avrcp_register_records(A2DP_INSTANCE_T *inst) {
    register_record(inst, inst->avrcp_role_setting == 1 ? AVRCP_SERVICE_CONTROLLER : AVRCP_SERVICE_TARGET);
}

// ---- connect timing ----

void avrcp_connect(const BdAddr *peer) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    const uint8_t a2dp = get_a2dp_state();
    LOGI("%s avrcpOpen(%d) a2dp(%d)", "avrcp_connect", avrcpOpen, a2dp);
    // A connect needs A2DP up and the channel still closed. The state is tested here, when the
    // delay has run out, because either may have changed since the timer was armed.
    if (inst == nullptr || peer == nullptr || avrcpOpen != 0 || a2dp == 0) {
        return;
    }
    // Two delayed connects can fall due together; the manager would refuse
    // the second as a failed attempt.
    if (avrcp_current_slot(inst)->state == AVRCP_SLOT_CONNECTING) {
        LOGI("%s a connect is outstanding, so return", "avrcp_connect");
        return;
    }
    avrcp_app_post(AvrcpConnectReqBuild(inst->queue, peer));
    // Holds off further connects until connect_cfm moves the slot on to CONNECTED or back to IDLE.
    avrcp_current_slot(inst)->state = AVRCP_SLOT_CONNECTING;
}

void avrcp_connect_startdelay(uint32_t milliseconds) {
    LOGI("%s avrcp_connect_startdelay 0\n", "avrcp_connect_startdelay");
    // One timer at a time and three armings at most: a fourth call does nothing until channel_up
    // or disconnect_ind puts the count back to 0.
    if (avrcp_connect_tid != 0 || avrcp_connect_count >= kMaxArmedConnects) {
        return;
    }
    LOGI("%s avrcp_connect_startdelay 1\n", "avrcp_connect_startdelay");
    avrcp_connect_count++;
    // The product is 32 bits wide, so milliseconds must not exceed 4,294,967 or the delay wraps to
    // a short one.
    avrcp_connect_tid = sched_timer_add(milliseconds * kMsUs, run_startdelayfunc, 0, nullptr);
}

// Second stage of the connect. A phone type in the table gets another timer on top of the delay
// already served, others are connected now: type 201 waits 2400 ms more and then goes through
// avrcp_connect_delayfunc.
void avrcp_connect_startdelayfunc(void) {
    // Must be zero before the table search, since avrcp_connect_delay arms nothing while it is
    // set.
    avrcp_connect_tid = 0;
    avrcp_getinfo_tid = 0;
    BdAddr addr = {};
    if (!last_addr(&addr)) {
        return;
    }
    LOGI("%s avrcp_connect_startdelayfunc\n", "avrcp_connect_startdelayfunc");
    for (const PhoneConnectDelay &d : kPhoneConnectDelays) {
        if (d.phonetype == g_phonetype) {
            avrcp_connect_delay(d.milliseconds);
            return;
        }
    }
    avrcp_connect_tried = 1;
    avrcp_connect(&addr);
}

void avrcp_connect_delay(uint32_t milliseconds) {
    if (avrcp_connect_tid != 0) {
        return;
    }
    LOGI("%s avrcp_connect_delay %d ms\n", "avrcp_connect_delay", static_cast<int>(milliseconds));
    avrcp_connect_tid = sched_timer_add(milliseconds * kMsUs, run_delayfunc, 0, nullptr);
}

void avrcp_connect_delayfunc(void) {
    avrcp_connect_tid = 0;
    avrcp_connect_tried = 1;
    BdAddr addr = {};
    // The address is read again here, not carried over from the first stage, so the connect goes
    // to the address current when the delay ends.
    if (last_addr(&addr)) {
        avrcp_connect(&addr);
    }
}

void avrcp_disconnect(void) {
    LOGI("%s avrcpOpen = %s", "avrcp_disconnect", avrcpOpen ? "TRUE" : "FAlSE");
    // A delayed connect still pending is cancelled first, even with the channel closed; otherwise
    // it could open the channel again after this call.
    if (avrcp_connect_tid != 0) {
        sched_timer_cancel(avrcp_connect_tid, nullptr, nullptr);
        avrcp_connect_tid = 0;
    }
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst != nullptr && avrcpOpen != 0) {
        avrcp_app_post(AvrcpDisconnectReqBuild(avrcp_current_slot(inst)->connection));
    }
}

void avrcp_process_entry(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    // Taken and cleared in one go, so a kept key serves one call and is not repeated on the next
    // channel.
    const uint32_t pending = avrcp_first_play;
    avrcp_first_play = 0;
    // The entries are single bytes, so sizeof is also their count: 5, which lets 1 to 4 through. A
    // value of 3 selects AVRCP_OPID_FORWARD.
    if (pending >= 1 && pending < sizeof kFirstPlayKeys) {
        if (inst != nullptr) {
            AvrcpPassThroughReqBuild(inst->queue, 0, 0, kFirstPlayKeys[pending], AVRCP_BUTTON_CLICK);
        }
        return;
    }
    LOGI("%s AVRCP_CONNECT_CFM: avrcp_first_play(%d)", "avrcp_process_entry", static_cast<int>(pending));
}

// ---- upstream ----

void HandleAvrcpPrim(void *instance, void *primitive) {
    auto *inst = static_cast<A2DP_INSTANCE_T *>(instance);
    if (inst == nullptr || primitive == nullptr) {
        AvrcpFreePrimitiveBuffers(primitive);
        return;
    }
    const uint16_t type = static_cast<Primitive *>(primitive)->type;
    // Cast before the type is known, but read only in the cases whose primitive is a frame.
    const auto *frame = static_cast<const AVRCP_FRAME_IND_T *>(primitive);
    switch (type) {
    case AVRCP_REGISTER_SDP_RECORD_CFM:
        register_record_cfm(inst, static_cast<const AVRCP_REGISTER_SDP_RECORD_CFM_T *>(primitive));
        break;
    case AVRCP_ACTIVATE_CFM:
        inst->avrcp_activated = 1;
        break;
    case AVRCP_REMOTE_FEATURES_IND:
        remote_features(static_cast<const AVRCP_REMOTE_FEATURES_IND_T *>(primitive));
        break;
    case AVRCP_CONNECT_IND:
        connect_ind(inst, static_cast<const AVRCP_CONNECT_IND_T *>(primitive));
        break;
    case AVRCP_CONNECT_CFM:
        connect_cfm(inst, static_cast<const AVRCP_CONNECT_CFM_T *>(primitive));
        break;
    case AVRCP_DISCONNECT_IND:
        disconnect_ind(inst, static_cast<const AVRCP_DISCONNECT_IND_T *>(primitive));
        break;
    case AVRCP_UNIT_INFO_CMD_IND:
        answer_info(inst, frame, kUnitInfoAnswer);
        break;
    case AVRCP_SUBUNIT_INFO_CMD_IND:
        answer_info(inst, frame, kSubunitInfoAnswer);
        break;
    case AVRCP_PASS_THROUGH_CMD_IND:
        pass_through(inst, frame);
        break;
    case AVRCP_METADATA_CMD_IND:
        if (channel_open_for(inst, frame)) {
            armdMetadataHandleInd(inst, frame);
        }
        break;
    case AVRCP_GROUP_NAVIGATION_CMD_IND:
        if (channel_open_for(inst, frame)) {
            group_navigation(inst, frame);
        }
        break;
    case AVRCP_GROUP_NAVIGATION_CFM:
        // Called just for the error it logs when the channel is not connected; the confirmation
        // needs no further work.
        channel_open_for(inst, frame);
        break;
    case AVRCP_PASS_THROUGH_CFM:
        break;
    case AVRCP_UNIT_INFO_CFM:
        LOGI("%s \nAVRCP: UNIT_INFO cfm\n", "HandleAvrcpPrim");
        break;
    case AVRCP_SUBUNIT_INFO_CFM:
        LOGI("%s \nSUBUNIT_INFO cfm\n", "HandleAvrcpPrim");
        break;
    case AVRCP_VENDOR_DEPEND_COMMAND_IND:
        LOGE("%s AVRCP_VENDOR_DEPEND_COMMAND_IND: prim error - no handle\n", "HandleAvrcpPrim");
        break;
    case AVRCP_METADATA_CFM:
        if (channel_open_for(inst, frame)) {
            armdMetadataHandleCfm(inst, frame);
        }
        break;
    default:
        LOGE("%s error: \nAVRCP: Unknown primtype: 0x%04x\n", "HandleAvrcpPrim", type);
        break;
    }
    AvrcpFreePrimitiveBuffers(primitive);
}
