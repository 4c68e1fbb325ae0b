// The AVRCP side's metadata transactions: the registrations, play-status
// and element-attribute requests the head unit sends, the phone's answers
// turned into head-unit events, and the notification answer as target.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "a2dp_avrcp.h"
#include "a2dp_instance.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "avrcp_metadata.h"
#include "avrcp_prim.h"
#include "hu_events.h"
#include "trelk_log.h"

// Sends metadata commands to the phone and turns its answers into head-unit events. A request
// first raises its counter in g_awaited and then goes out through send_command; the answer enters
// at armdMetadataHandleCfm, which asks for more parts, handles a rejection or passes the decoded
// data to answer. There the counter is taken down again, and an answer that finds it at 0 is
// dropped. Registrations run in a loop: interim answer, change, new registration.
// avrcp_metadata_channel_reset clears this state and has to run before the first request on a new
// channel.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

namespace {

// Metadata requests share this one label, so it cannot tell their answers apart; the PDU and the
// counters in g_awaited do that.
constexpr uint8_t kLabel = 1;
constexpr uint8_t kConnection = 0;
constexpr uint32_t kSecondUs = 1000000;
// Ceiling of each counter in Awaited.
constexpr uint8_t kMaxAwaited = 16;
// Longest decimal text read for a number attribute.
constexpr uint32_t kNumberTextBytes = 15;
// Parts asked for one answer before it is given up: more than the longest
// message the reassembly keeps.
constexpr uint32_t kMaxContinuations = AVRCP_METADATA_MAX_BYTES / AVRCP_FRAGMENT_PARAMETER_BYTES + 1;
// The continuation PDUs: their only parameter names the PDU continued.
constexpr uint8_t kContinuationPayloadBytes = AVRCP_METADATA_HEADER_BYTES + 1;

// Answers the head unit waits for, counted per request so an answer nobody
// asked for (or a second answer to one request) is dropped. The requests go
// out from the command, watchdog and SBC worker threads too.
struct Awaited {
    std::atomic<uint8_t> element_attributes{0};
    std::atomic<uint8_t> play_status{0};
    std::atomic<uint8_t> playback_status{0};  // registrations of event 1
    std::atomic<uint8_t> track_changed{0};    // registrations of event 2
};
Awaited g_awaited;
// Parts asked for the answer under way (scheduler thread only).
uint32_t g_continuations = 0;

// Stops at kMaxAwaited so that requests left unanswered cannot wrap the 8-bit counter round to 0.
// Requests beyond the ceiling are still sent, but not counted.
void expect(std::atomic<uint8_t> &counter) {
    if (counter.load() < kMaxAwaited) {
        counter++;
    }
}

// Takes one awaited answer; false when none was awaited.
bool take(std::atomic<uint8_t> &counter) {
    uint8_t n = counter.load();
    // A failed exchange reloads n, so the loop tests for 0 again and two threads cannot both take
    // the last answer or push the counter from 0 to 255. On success n keeps the old value: 1
    // becomes 0 in the counter and the result is true.
    while (n != 0 && !counter.compare_exchange_weak(n, static_cast<uint8_t>(n - 1))) {
    }
    return n != 0;
}

// Null for events the head unit does not register for. register_notification dereferences the
// result unchecked, so a new event needs its counter here first.
std::atomic<uint8_t> *awaited_registration(uint8_t event) {
    if (event == AVRCP_EVENT_PLAYBACK_STATUS) return &g_awaited.playback_status;
    if (event == AVRCP_EVENT_TRACK_CHANGED) return &g_awaited.track_changed;
    return nullptr;
}

void run_startdelayfunc(uint16_t, void *) { avrcp_connect_startdelayfunc(); }
void run_get_element_attributes(uint16_t, void *) { GetElementAttributescommand(); }

// Sends a metadata command built by one of the payload builders.
void send_command(uint8_t ctype, AVRCP_DATA_T *payload) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst != nullptr && payload != nullptr) {
        avrcp_app_post(AvrcpDataReqBuild(inst->queue, kLabel, AVRCP_PROFILE_ID, ctype, AVRCP_SUBUNIT_PANEL, 0,
                                         payload->length, payload->data, kConnection));
    }
    AvrcpDataFree(payload);
}

// A conformant target sends the next part of a long answer only when asked;
// an answer that never ends is aborted.
void continue_answer(uint8_t pdu) {
    // Counts this part before comparing, so exactly kMaxContinuations parts are asked for and the
    // next call sends the abort instead.
    const bool give_up = ++g_continuations > kMaxContinuations;
    const uint8_t continuation = give_up ? AVRCP_PDU_ABORT_CONTINUING : AVRCP_PDU_REQUEST_CONTINUING;
    // Opcode, the three bytes of the Bluetooth SIG company id, the PDU, packet type 0 for a single
    // packet, a big-endian parameter length of 1, and the PDU being continued.
    const uint8_t payload[kContinuationPayloadBytes] = {AVRCP_OP_VENDOR_DEPENDENT, 0x00, 0x19, 0x58, continuation, 0, 0, 1,
                                                        pdu};
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst != nullptr) {
        avrcp_app_post(AvrcpDataReqBuild(inst->queue, kLabel, AVRCP_PROFILE_ID, AVRCP_CTYPE_CONTROL, AVRCP_SUBUNIT_PANEL,
                                         0, sizeof payload, payload, kConnection));
    }
    if (give_up) {
        LOGE("%s error: answer 0x%02X still not complete after %u parts: dropped\n", "armdMetadataHandleCfm", pdu,
             static_cast<unsigned>(g_continuations));
        // The parts collected so far are thrown away along with the count, so the next long answer
        // starts from nothing.
        AvrcpMetadataReassemblyReset();
        g_continuations = 0;
    }
}

void register_notification(uint8_t event) {
    // Counted before sending: the answer is handled on the scheduler thread and could otherwise
    // arrive while the counter is still 0.
    expect(*awaited_registration(event));
    send_command(AVRCP_CTYPE_NOTIFY, AvrcpRegisterNotificationDataBuild(event, 0));
}

struct PduName {
    uint8_t pdu;
    const char *name;
};
constexpr PduName kPduNames[] = {
    {AVRCP_PDU_GET_CAPABILITIES, "ARMD_GET_CAPABILITIES"},
    {AVRCP_PDU_LIST_SETTING_ATTRIBUTES, "ARMD_LIST_PAS_ATTRIBUTES"},
    {AVRCP_PDU_LIST_SETTING_VALUES, "ARMD_LIST_PAS_VALUES"},
    {AVRCP_PDU_GET_CURRENT_SETTING_VALUES, "ARMD_GET_CUR_PAS_VALUE"},
    {AVRCP_PDU_SET_SETTING_VALUES, "ARMD_SET_PAS_VALUE"},
    {AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS, "ARMD_GET_PAS_ATTRIBUTE_TEXT"},
    {AVRCP_PDU_SETTING_VALUE_TEXTS, "ARMD_GET_PAS_VALUE_TEXT"},
    {AVRCP_PDU_INFORM_CHARACTER_SET, "ARMD_INFO_DISP_CHAR_SET"},
    {AVRCP_PDU_INFORM_BATTERY_STATUS, "ARMD_INFO_BAT_STAT_OF_CT"},
    {AVRCP_PDU_GET_ELEMENT_ATTRIBUTES, "ARMD_GET_ELEMENT_ATTRIBUTES"},
    {AVRCP_PDU_GET_PLAY_STATUS, "ARMD_GET_PLAY_STATUS"},
    {AVRCP_PDU_REGISTER_NOTIFICATION, "ARMD_REGISTER_NOTIFICATION"},
    {AVRCP_PDU_REQUEST_CONTINUING, "ARMD_REQUEST_CONTINUING_RSP"},
    {AVRCP_PDU_ABORT_CONTINUING, "ARMD_ABORT_CONTINUING_RSP"},
};

// Null for a PDU outside the table. Callers that print the result unchecked pass only PDUs listed
// there; a new one needs an entry first.
const char *pdu_name(uint8_t pdu) {
    for (const PduName &p : kPduNames) {
        if (p.pdu == pdu) return p.name;
    }
    return nullptr;
}

const char *error_text(uint8_t code) {
    static const char *const kTexts[] = {"Invalid Command", "Invalid Parameter", "Parameter not Found",
                                         "Internal Error"};
    return code < sizeof kTexts / sizeof kTexts[0] ? kTexts[code] : "UNKNOWN ERROR";
}

// The parameter of a rejection is an error code, so nothing decoded is used here. For the two
// plain queries one awaited answer is taken, because the rejection ends the request.
void rejected(const AVRCP_FRAME_IND_T *ind, uint8_t pdu) {
    const char *name = pdu_name(pdu);
    if (name != nullptr) {
        LOGE("%s error: Received msg %s (Rejected)\n", "armdMetadataHandleCfm", name);
    } else {
        LOGE("%s error: Received msg DEFAULT (Rejected) in armdMetadataHandleCfm()\n", "armdMetadataHandleCfm");
    }
    // A frame without a parameter reads as 0xFF, which error_text prints as UNKNOWN ERROR; codes 0
    // to 3 have a text.
    const uint8_t code = ind->operand_length > AVRCP_METADATA_HEADER_BYTES ? ind->operands[AVRCP_METADATA_HEADER_BYTES]
                                                                            : 0xFF;
    LOGE("%s error:     Error Code: %i (%s)\n", "armdMetadataHandleCfm", code, error_text(code));
    switch (pdu) {
    case AVRCP_PDU_REGISTER_NOTIFICATION:
        // The rejection does not say which event it refers to, so both flags are cleared.
        avrcp_playstatus_registered = 0;
        avrcp_track_registered = 0;
        break;
    case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES: take(g_awaited.element_attributes); break;
    case AVRCP_PDU_GET_PLAY_STATUS: take(g_awaited.play_status); break;
    default: break;
    }
}

uint32_t decimal(const uint8_t *text, uint16_t length) {
    // Numbers arrive as text with a length and no terminator. The buffer is one byte longer than
    // the most that is copied and starts zeroed, so strtoul always meets an end: the three bytes
    // "215" give 215, and empty or missing text gives 0.
    char digits[kNumberTextBytes + 1] = {};
    if (text != nullptr) memcpy(digits, text, length < kNumberTextBytes ? length : kNumberTextBytes);
    return static_cast<uint32_t>(strtoul(digits, nullptr, 10));
}

void copy_text(char *to, size_t capacity, const uint8_t *text, uint16_t length) {
    // Cuts the text at the field size and adds no terminator. Shorter text ends in zeros only
    // because song_info clears the structure first.
    if (text != nullptr) memcpy(to, text, length < capacity ? length : capacity);
}

void song_info(const AVRCP_ELEMENT_ATTRIBUTES_T *d) {
    MusicInfo info;
    // Attributes the phone leaves out stay zero or empty, and the event is sent all the same.
    memset(&info, 0, sizeof info);
    for (uint32_t i = 0; i < d->n; i++) {
        const uint8_t *v = d->values[i];
        const uint16_t len = d->lengths[i];
        switch (d->attribute_ids[i]) {
        case AVRCP_ATTR_TITLE: copy_text(info.title, sizeof info.title, v, len); break;
        case AVRCP_ATTR_ARTIST: copy_text(info.artist, sizeof info.artist, v, len); break;
        case AVRCP_ATTR_ALBUM: copy_text(info.album, sizeof info.album, v, len); break;
        // Number attributes come as decimal text, like the names, and are converted here.
        case 4: info.track_number = decimal(v, len); break;
        case 5: info.total_tracks = decimal(v, len); break;
        case 7: info.playing_time_ms = decimal(v, len); break;
        default: break;  // genre and the rest are not shown
        }
    }
    // A title that fills its field has no terminating zero, so the log has to be held to the field
    // size.
    const int w = static_cast<int>(sizeof info.title);
    LOGI("*****************song info*************************\n");
    LOGI("name            : %.*s\n", w, info.title);
    LOGI("artist          : %.*s\n", w, info.artist);
    LOGI("album           : %.*s\n", w, info.album);
    LOGI("number of media : %d\n", static_cast<int>(info.track_number));
    LOGI("total of media  : %d\n", static_cast<int>(info.total_tracks));
    LOGI("playing times  : %d ms\n", static_cast<int>(info.playing_time_ms));
    LOGI("*****************song info over********************\n");
    send_music_info(&info);
}

// One registration gets two answers: an interim one with the present value and a changed one when
// it ends. Counter for one cycle: 1 after registering, still 1 after the interim answer, 0 after
// the change, 1 again after the new registration.
void notification(const AVRCP_FRAME_IND_T *ind, const AVRCP_NOTIFICATION_T *d) {
    std::atomic<uint8_t> *awaited = awaited_registration(d->event);
    if (awaited == nullptr || awaited->load() == 0) {
        LOGE("%s error: notification of event %d nobody registered: dropped\n", "armdMetadataHandleCfm", d->event);
        return;
    }
    if (ind->code == AVRCP_RSP_INTERIM) {
        if (d->event == AVRCP_EVENT_PLAYBACK_STATUS) {
            avrcp_playstatus_registered = 1;
            LOGI("%s ARMD_EVENTS_PLAYBACK_STATUS_CHANGED 0x%02x", "armdMetadataHandleCfm", d->value);
            // 0 stopped, 1 playing, 2 paused; seeking and errors report nothing.
            if (d->value == 0 || d->value == 2) {
                // Playback is reported from the interim answer alone. After a change the new
                // registration brings another interim answer with the value then valid, so the
                // change itself reports nothing.
                send_streaming(0);
            } else if (d->value == 1) {
                send_streaming(1);
            }
        } else {
            avrcp_track_registered = 1;
            // The attributes are asked for right now, so a query still waiting on this timer would
            // only repeat them; GetElementAttributescommand then zeroes the id.
            sched_timer_cancel(track_info_tid, nullptr, nullptr);
            GetElementAttributescommand();
        }
        return;
    }
    if (ind->code == AVRCP_RSP_CHANGED) {
        // A registration ends with its change: register again for the next.
        take(*awaited);
        if (d->event == AVRCP_EVENT_PLAYBACK_STATUS) {
            avrcp_ResisterNotifPlayStatus();
        } else {
            avrcp_ResisterNotifTrack();
        }
        return;
    }
    // Any other response code also ends the registration, and it is not renewed.
    take(*awaited);
}

void log_capabilities(const AVRCP_CAPABILITIES_T *d) {
    LOGI("%s Received msg ARMD_GET_CAPABILITIES: id %d, count %d\n", "armdMetadataHandleCfm", d->capability_id,
         d->count);
    for (uint32_t i = 0; i < d->count; i++) {
        if (d->capability_id == 2) {
            LOGI("%s     %i (hex %06X)\n", "armdMetadataHandleCfm", static_cast<int>(d->capabilities[i]),
                 static_cast<unsigned>(d->capabilities[i]));
        } else {
            LOGI("%s     %i\n", "armdMetadataHandleCfm", static_cast<int>(d->capabilities[i]));
        }
    }
}

void log_byte_list(uint8_t pdu, const AVRCP_BYTE_LIST_T *d) {
    LOGI("%s Received msg %s: %d\n", "armdMetadataHandleCfm", pdu_name(pdu), d->n);
    for (uint32_t i = 0; i < d->n; i++) LOGI("%s     0x%02X\n", "armdMetadataHandleCfm", d->items[i]);
}

void log_pairs(const AVRCP_SETTING_PAIRS_T *d) {
    LOGI("%s Received msg ARMD_GET_CUR_PAS_VALUE: %d\n", "armdMetadataHandleCfm", d->n);
    for (uint32_t i = 0; i < d->n; i++)
        LOGI("%s     0x%02X = 0x%02X\n", "armdMetadataHandleCfm", d->attributes[i], d->values[i]);
}

void log_texts(uint8_t pdu, const AVRCP_SETTING_TEXTS_T *d) {
    LOGI("%s Received msg %s: %d\n", "armdMetadataHandleCfm", pdu_name(pdu), d->n);
    for (uint32_t i = 0; i < d->n; i++) {
        // The texts carry a length and no terminator, so the precision bounds the read; a missing
        // text prints as empty.
        LOGI("%s     0x%02X: %.*s\n", "armdMetadataHandleCfm", d->ids[i], static_cast<int>(d->lengths[i]),
             d->texts[i] != nullptr ? reinterpret_cast<const char *>(d->texts[i]) : "");
    }
}

// A decoded answer by PDU; answers nobody asked for are dropped.
void answer(const AVRCP_FRAME_IND_T *ind, uint8_t pdu, const void *d) {
    switch (pdu) {
    case AVRCP_PDU_GET_CAPABILITIES: log_capabilities(static_cast<const AVRCP_CAPABILITIES_T *>(d)); return;
    case AVRCP_PDU_LIST_SETTING_ATTRIBUTES:
    case AVRCP_PDU_LIST_SETTING_VALUES: log_byte_list(pdu, static_cast<const AVRCP_BYTE_LIST_T *>(d)); return;
    case AVRCP_PDU_GET_CURRENT_SETTING_VALUES: log_pairs(static_cast<const AVRCP_SETTING_PAIRS_T *>(d)); return;
    case AVRCP_PDU_SETTING_ATTRIBUTE_TEXTS:
    case AVRCP_PDU_SETTING_VALUE_TEXTS: log_texts(pdu, static_cast<const AVRCP_SETTING_TEXTS_T *>(d)); return;
    case AVRCP_PDU_GET_ELEMENT_ATTRIBUTES:
        // break leads to the log line after the switch, which only answers without a request
        // reach; the handled cases return.
        if (!take(g_awaited.element_attributes)) break;
        song_info(static_cast<const AVRCP_ELEMENT_ATTRIBUTES_T *>(d));
        return;
    case AVRCP_PDU_GET_PLAY_STATUS: {
        if (!take(g_awaited.play_status)) break;
        const auto *s = static_cast<const AVRCP_PLAY_STATUS_T *>(d);
        // Order of the values: song length, position, play status.
        const PlayStatus status = {{s->song_length_ms, s->song_position_ms, s->play_status}};
        send_play_status(&status);
        return;
    }
    case AVRCP_PDU_REGISTER_NOTIFICATION:
        notification(ind, static_cast<const AVRCP_NOTIFICATION_T *>(d));
        return;
    default: return;
    }
    LOGE("%s error: answer 0x%02X to no request: dropped\n", "armdMetadataHandleCfm", pdu);
}

}  // namespace

// Late answers from the previous channel find the counters at 0 and are dropped, and half an
// answer cannot be joined to parts from the new channel.
void avrcp_metadata_channel_reset(void) {
    g_awaited.element_attributes = 0;
    g_awaited.play_status = 0;
    g_awaited.playback_status = 0;
    g_awaited.track_changed = 0;
    g_continuations = 0;
    AvrcpMetadataReassemblyReset();
}

void armdMetadataHandleInd(A2DP_INSTANCE_T *, const AVRCP_FRAME_IND_T *ind) {
    uint8_t pdu = 0;
    // The 1 marks a command, where armdMetadataHandleCfm passes 0 for an answer. AvrcpMetadataFree
    // needs the same value and the same PDU as the parse.
    void *decoded = AvrcpMetadataParse(ind, 1, &pdu);
    LOGI("%s pduId %d", "armdMetadataHandleInd", pdu);
    AvrcpMetadataFree(pdu, 1, decoded);
}

void armdMetadataHandleCfm(A2DP_INSTANCE_T *, const AVRCP_FRAME_IND_T *ind) {
    uint8_t pdu = 0;
    void *decoded = AvrcpMetadataParse(ind, 0, &pdu);
    // Tested before the decoded data, because a rejected frame carries an error code in place of
    // the PDU's normal parameters.
    if (ind->code == AVRCP_RSP_REJECTED) {
        rejected(ind, pdu);
        AvrcpMetadataFree(pdu, 0, decoded);
        return;
    }
    if (decoded != nullptr) {
        // A complete answer ends the run of parts, so the next long answer gets the full
        // allowance.
        g_continuations = 0;
        answer(ind, pdu, decoded);
        AvrcpMetadataFree(pdu, 0, decoded);
        return;
    }
    // The packet type sits in the low two bits of byte 5 and is read only when the whole header is
    // there; a shorter frame counts as type 0 and is not continued.
    const uint8_t packet_type = ind->operand_length >= AVRCP_METADATA_HEADER_BYTES ? ind->operands[5] & 3 : 0;
    // PDU 0 with nothing decoded and a start or continue packet means that more parts are to come.
    // The PDU to continue is then read from byte 4 of the frame, since the parser's own value is
    // 0.
    if (pdu == 0 && (packet_type == AVRCP_PACKET_START || packet_type == AVRCP_PACKET_CONTINUE)) {
        continue_answer(ind->operands[4]);
        return;
    }
    g_continuations = 0;
    // Nothing was decoded and no part is outstanding: either the PDU is one listed here, whose
    // answer is only logged, or the message is unusable.
    switch (pdu) {
    case AVRCP_PDU_SET_SETTING_VALUES:
    case AVRCP_PDU_INFORM_CHARACTER_SET:
    case AVRCP_PDU_INFORM_BATTERY_STATUS:
    case AVRCP_PDU_REQUEST_CONTINUING:
    case AVRCP_PDU_ABORT_CONTINUING:
        LOGI("%s Received msg %s\n", "armdMetadataHandleCfm", pdu_name(pdu));
        return;
    case 0xFF:
        LOGE("%s error: Error in metadata message: Value %i \n", "armdMetadataHandleCfm", pdu);
        return;
    default:
        break;
    }
    // A PDU with a known name should have been decoded, so its frame is reported as malformed; a
    // PDU without a name is reported as unknown.
    if (pdu_name(pdu) != nullptr || pdu == 0) {
        LOGE("%s error: metadata answer 0x%02X of %d bytes malformed: dropped\n", "armdMetadataHandleCfm", pdu,
             ind->operand_length);
    } else {
        LOGE("%s error: Received msg DEFAULT in armdMetadataHandleCfm()\n", "armdMetadataHandleCfm");
    }
}

// ---- requests ----

void avrcp_ResisterNotifTrack(void) {
    LOGI("%s ", "avrcp_ResisterNotifTrack");
    // With the channel closed nothing is counted or sent; channel_up registers again when it
    // opens.
    if (avrcpOpen != 0) register_notification(AVRCP_EVENT_TRACK_CHANGED);
}

void avrcp_ResisterNotifPlayStatus(void) {
    LOGI("%s ", "avrcp_ResisterNotifPlayStatus");
    if (avrcpOpen != 0) register_notification(AVRCP_EVENT_PLAYBACK_STATUS);
}

void avrcp_GetPlayStatus(void) {
    // Also silent while nothing is streaming.
    if (avrcpOpen == 0 || get_streaming_state() == 0) return;
    expect(g_awaited.play_status);
    send_command(AVRCP_CTYPE_STATUS, AvrcpGetPlayStatusDataBuild());
}

// Asks for the attributes when the channel is open; otherwise it starts the connect. The answer
// then comes by another way: channel_up registers for track changes, and the interim answer to
// that calls this function again.
void GetElementAttributescommand(void) {
    // The SBC worker and the command threads hand the query over: the timers
    // it clears and the connect it may start belong to the scheduler thread.
    if (!sched_on_scheduler_thread()) {
        // A delay of 0 only moves the call to the scheduler thread, where it runs again from the
        // top.
        sched_timer_add(0, run_get_element_attributes, 0, nullptr);
        return;
    }
    LOGI("%s  avrcp(%d)", "GetElementAttributescommand", avrcpOpen);
    // Any timer that led here has fired or been overtaken, so both ids are cleared before the work
    // starts.
    track_info_tid = 0;
    avrcp_key_info_tid = 0;
    if (avrcpOpen != 0) {
        const uint8_t playing_track[8] = {};
        // Raised before sending, as in register_notification, so that the answer finds its
        // counter.
        expect(g_awaited.element_attributes);
        send_command(AVRCP_CTYPE_STATUS, AvrcpGetElementAttributesDataBuild(playing_track, 0, nullptr));
        return;
    }
    // A connect has already had its turn on this channel, so the next one starts without the extra
    // second.
    if (avrcp_connect_tried == 1) {
        avrcp_connect_startdelayfunc();
        return;
    }
    // The old timer is replaced, so repeated queries push the connect back and leave one timer
    // running, not several.
    sched_timer_cancel(avrcp_getinfo_tid, nullptr, nullptr);
    avrcp_getinfo_tid = sched_timer_add(kSecondUs, run_startdelayfunc, 0, nullptr);
}

// ---- as target ----

void HandleAvrcpTargetNotification(void *instance, const uint8_t *payload) {
    auto *inst = static_cast<A2DP_INSTANCE_T *>(instance);
    if (inst == nullptr || payload == nullptr) return;
    const uint8_t event = payload[1];
    // The transaction label is four bits wide; the mask drops the rest of the byte, so 0x35 gives
    // label 5.
    const uint8_t label = payload[2] & 0x0F;
    AVRCP_DATA_T *answer = nullptr;
    // Each known event is answered with a fixed value and not with a measured state.
    switch (event) {
    case AVRCP_EVENT_PLAYBACK_STATUS: answer = AvrcpPlaybackStatusRspDataBuild(1); break;
    case AVRCP_EVENT_TRACK_CHANGED: answer = AvrcpTrackChangedRspDataBuild(0xFFFFFFFFu); break;
    case AVRCP_EVENT_TRACK_REACHED_END: answer = AvrcpTrackReachedEndRspDataBuild(); break;
    case AVRCP_EVENT_TRACK_REACHED_START: answer = AvrcpTrackReachedStartRspDataBuild(); break;
    case AVRCP_EVENT_PLAYBACK_POSITION: answer = AvrcpPlaybackPositionRspDataBuild(0xFFFFFFFFu); break;
    case AVRCP_EVENT_BATTERY_STATUS: answer = AvrcpBatteryStatusRspDataBuild(4); break;
    case AVRCP_EVENT_SYSTEM_STATUS: answer = AvrcpSystemStatusRspDataBuild(0); break;
    case AVRCP_EVENT_SETTING_CHANGED: answer = AvrcpSettingChangedRspDataBuild(0, nullptr, nullptr); break;
    default: break;
    }
    const uint8_t code = answer != nullptr ? AVRCP_RSP_CHANGED : AVRCP_RSP_REJECTED;
    // An unknown event is rejected, but the response still needs a payload, and the code below
    // reads answer without a check. The code has to be chosen first, since afterwards answer no
    // longer tells the two cases apart.
    if (answer == nullptr) answer = AvrcpNotificationRspDataBuild(AVRCP_EVENT_PLAYBACK_STATUS);
    avrcp_app_post(AvrcpDataResBuild(inst->queue, label, AVRCP_PROFILE_ID, code, AVRCP_SUBUNIT_PANEL, 0,
                                     answer->length, answer->data, kConnection));
    AvrcpDataFree(answer);
}
