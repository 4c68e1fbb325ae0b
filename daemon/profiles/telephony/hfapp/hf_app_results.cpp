// The phone's AT text: what each keyword does in the application.
#include "hf_app_results.h"

#include <stdio.h>
#include <string.h>

#include "config_settings.h"
#include "config_text_codec.h"
#include "hf_app.h"
#include "hf_app_quirks.h"
#include "hf_app_threeway.h"
#include "phonebook_at.h"
#include "spp_api.h"
#include "startup.h"
#include "trelk_log.h"

// One line of AT text comes in, HfGetAtToken names its keyword and points at the value, and a
// switch hands it to a handler. The handlers store what they learn in the application instance and
// g_phonetype, report calls through send_hfp_call_status, or answer the phone with at_send_cmd.
// Order matters for the phone code: the manufacturer answer overwrites it and the model answer
// refines it, so the model must come second. OK and ERROR go to the AT sender and the phonebook
// alike.
#define RS_LOG(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define RS_ERR(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)
// What a phone's messages carry (SMS and other texts, their numbers) stays
// out of the default log.
#define RS_PRIVATE(...) __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, __VA_ARGS__)

namespace {

constexpr const char *kFn = "handleHfAtCmdInd";
constexpr uint8_t kTwoCalls = HFP_OTHER_CALL_ACTIVE;
constexpr uint16_t kNoSco = 0xFFFF;
// Serial-port service of the phone-link box on the projection phone.
constexpr uint8_t kProjectionUuid[16] = {0x00, 0x00, 0x00, 0x00, 0xDE, 0xCA, 0xFA, 0xDE,
                                         0xDE, 0xCA, 0xDE, 0xAF, 0xDE, 0xCA, 0xCA, 0xFE};

// Lines with these tokens are logged at debug level by handleHfAtCmdInd, because that log prints
// the whole text.
bool private_token(uint8_t token) {
    return token == HF_AT_BINP || token == HF_AT_ZRTSMS || token == HF_AT_ZRTGETSMS || token == HF_AT_ZRTTXT;
}

// Characters up to the first of the stop characters, CR or NUL.
int span_until(const char *p, const char *stops) {
    // With an empty stop string the span runs to CR or NUL.
    int n = 0;
    while (p[n] != '\0' && p[n] != '\r' && strchr(stops, p[n]) == nullptr) ++n;
    return n;
}

int32_t remaining(const char *value) { return static_cast<int32_t>(strnlen(value, 0x7FFFFFFF)); }

void on_ok(HfpAppInstance *inst) {
    // With g_instData_hfp set, the hangup below resets clcc_process, so a further OK does not end
    // the call again. current_number may be passed directly because the callee copies it before
    // clearing it.
    if (clcc_process == 1 && inst->b_call_another == kTwoCalls && g_phonetype == HF_PHONE_APPLE) {
        // This phone answers the second-call query with a bare OK once both
        // calls are gone.
        RS_ERR("%s error: because cur clcc error, so set hungup", kFn);
        hfp_cancel_othercall_timer();
        OtherCallFunc();
        send_hfp_call_status(TRELK_HANGUP, inst->current_number);
    }
    // Both get every OK, including the one that ended the calls above; nothing here tests whose
    // command it answers.
    at_sender_ok();
    phonebook_OK_handle();
}

void on_bvra(const char *value) {
    if (strncmp(value, ":1", 2) == 0 || strncmp(value, ": 1", 3) == 0)
        RS_LOG("%s HFG Voice Regognition enabled\n", kFn);
    else if (strncmp(value, ":0", 2) == 0 || strncmp(value, ": 0", 3) == 0)
        RS_LOG("%s HFG Voice Recognition disabled\n", kFn);
    else
        RS_LOG("%s BVRA command not supported", kFn);
}

void on_brsf(HfpAppInstance *inst, const char *value) {
    RS_LOG("%s BRSF received: \n", kFn);
    // Digits are gathered and other characters skipped: ": 871" goes 8, 87, 871. A value with no
    // digits stores 0.
    uint32_t features = 0;
    for (const char *p = value; *p != '\0' && *p != '\r'; ++p)
        if (*p >= '0' && *p <= '9') features = features * 10 + static_cast<uint32_t>(*p - '0');
    inst->ag_features = features;
}

void on_binp(const char *value) {
    RS_PRIVATE("%s BINP received with phone number: ", kFn);
    for (const char *p = value; *p != '\0' && *p != '\r'; ++p) RS_PRIVATE("%s %c", kFn, *p);
    RS_PRIVATE("%s \n", kFn);
}

void on_sms(const char *value) {
    // For the value 5,"123","Bob" the spans are 1, 3 and 3 characters: the index ends at the
    // comma, the number at its closing quote and the name at the next one. A field that is missing
    // or not closed by a quote ends the parsing early, with what was found already logged.
    const int index = span_until(value, ",");
    RS_PRIVATE("%s Incoming SMS:\n   Index: %.*s", kFn, index, value);
    const char *p = value + index;
    if (*p != ',') return;
    ++p;
    if (*p == '"') ++p;
    const int number = span_until(p, "\"");
    RS_PRIVATE("%s \n   Number: %.*s", kFn, number, p);
    p += number;
    if (*p != '"') return;
    ++p;
    const char *open = strchr(p, '"');
    if (open == nullptr) return;
    const int name = span_until(open + 1, "\"");
    RS_PRIVATE("%s \n   Name: %.*s", kFn, name, open + 1);
}

void on_manufacturer(const char *value) {
    RS_LOG("%s : %s", kFn, value);
    // This replaces any earlier code, including one refined by a model answer.
    g_phonetype = hf_quirk_manufacturer(value, remaining(value));
    if (g_phonetype == HF_PHONE_APPLE) {
        if (trelk_read_link_mode() == 2) {
            hfp_open_projection_channel(kFn);
        } else if (uuid_list_owed) {
            uuid_list_owed = 0;
            RS_LOG("%s becasue cur talking linker so send UUID", kFn);
            send_hfp_service_list();
        }
    }
    phonebook_motorola_check(value, static_cast<uint32_t>(remaining(value)));
    RS_LOG("%s phonetype(%d)", kFn, static_cast<int>(g_phonetype));
}

void on_model(const char *value) {
    RS_LOG("%s : %s", kFn, value);
    // The current code is an input: "GT-I9000" gives 101 only if the manufacturer answer has
    // already set code 1.
    g_phonetype = hf_quirk_model(value, remaining(value), g_phonetype);
    if (g_phonetype == 106) RS_LOG("%s Find SM-G9350", kFn);
    if (g_phonetype == HF_PHONE_NO_DIAL_RETRY) RS_LOG("%s find Lenovo A628t", kFn);
    RS_LOG("%s  g_phonetype=%d", kFn, static_cast<int>(g_phonetype));
}

void on_clip(HfpAppInstance *inst, const HF_AT_CMD_IND_T *ind) {
    RS_LOG("%s b_talking = (%d)", kFn, inst->b_talking);
    hfp_cancel_tid(HFP_TID_CLIP);
    // A ringing phone can repeat +CLIP, and a stored number marks the call as already announced.
    // The hangup case of send_hfp_call_status empties it.
    if (inst->current_number[0] == '\0') {
        uint32_t pos = 0;
        const uint32_t len = at_find_value(ind->text, "+CLIP:", ind->length, &pos);
        const char *found = ind->text + pos;
        RS_LOG("%s +CLIP %d %.*s, len : %d, pos : %d", kFn, inst->b_talking, static_cast<int>(len), found,
               static_cast<int>(len), static_cast<int>(pos));
        // An out-of-range selector falls back to connection 0 rather than indexing past the array.
        const uint8_t sel = ind->selector < 2 ? ind->selector : 0;
        // Audio that is already up is reported before the call itself.
        if (inst->connections[sel].audio_on) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
        // Only a value starting with a digit, #, * or + counts as a number. Otherwise "unknown" is
        // reported and current_number stays empty, so a later +CLIP is reported too and can still
        // supply the number.
        const char c = len > 0 ? found[0] : '\0';
        if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+') {
            hfp_copy_number(inst->current_number, sizeof inst->current_number, found, len);
            send_hfp_call_status(TRELK_INCOMING, inst->current_number);
        } else {
            send_hfp_call_status(TRELK_INCOMING, "unknown");
        }
    } else {
        RS_LOG("%s Already Send Incomming Number, so return", kFn);
    }
    // Runs for repeats as well, but not while two calls are active, whose state must not fall back
    // to ringing.
    if (inst->b_call_another != kTwoCalls) inst->b_talking = 3;
}

void on_battery_request(HfpAppInstance *inst) {
    RS_LOG("%s Battery level requested\n", kFn);
    char command[16];
    // The level is sent as a single character, so it must lie in 0 to 9: level 5 gives
    // "AT+ZRTBATT=5".
    snprintf(command, sizeof command, "AT+ZRTBATT=%c\r", static_cast<char>('0' + inst->battery_level));
    at_send_cmd(command);
    RS_LOG("%s C2C battery level (%d) sent\n", kFn, inst->battery_level);
}

void on_codec_exchange(HfpAppInstance *inst, const HF_AT_CMD_IND_T *ind, const char *value) {
    RS_ERR("%s error: +ZRTFN received: ", kFn);
    for (const char *p = value; *p != '\0' && *p != '\r'; ++p) RS_ERR("%s %c", kFn, *p);
    // Picks the codec from the pair whose first member is 6: "(6,3)" gives 3. Only the first digit
    // after the comma is read, and without one the request gets no answer.
    const char *pair = strstr(value, "(6,");
    if (pair == nullptr || pair[3] < '0' || pair[3] > '9') return;
    const uint8_t codec = static_cast<uint8_t>(pair[3] - '0');
    if (ind->selector > 1) return;
    // The codec changes only while this connection has no audio handle. With audio up the stored
    // codec is kept and the answer is 0.
    if (inst->connections[ind->selector].sco_handle == kNoSco) {
        inst->audio_codec = codec;
        hfp_post(HfAudioCodecReqBuild(0, codec));
        sendAudioCodec(inst->audio_codec);
    } else {
        sendAudioCodec(0);
    }
}

}  // namespace

extern "C" void hfp_open_projection_channel(const char *caller) {
    // The flag is set before connecting, so further requests return here while it stays 1. Nothing
    // in this function clears it.
    if (hfp_projection_channel == 1) {
        RS_LOG("%s because cur carplay channel connecting || connected", caller);
        return;
    }
    hfp_projection_channel = 1;
    BdAddr addr{};
    get_current_addr(&addr);
    connect_spp_uuid(&addr, kProjectionUuid);
}

extern "C" void sendAudioCodec(uint8_t codec) {
    char command[24];
    // The remainder keeps the codec to one character: 12 would be sent as 2.
    snprintf(command, sizeof command, "AT+ZRTFN=(6,%c)\r", static_cast<char>('0' + codec % 10));
    at_send_cmd(command);
    RS_LOG("%s C2C AudioCodec (%d) returned\n", "sendAudioCodec", codec);
}

extern "C" void handleHfAtCmdInd(HfpAppInstance *inst, HF_AT_CMD_IND_T *ind) {
    if (inst == nullptr || ind == nullptr || ind->text == nullptr) return;
    const char *text = ind->text;
    // Preset to the whole line, so a handler still gets readable text if HfGetAtToken leaves value
    // unwritten.
    const char *value = text;
    uint32_t consumed = 0;
    const uint8_t token = HfGetAtToken(text, &value, &consumed);
    __android_log_print(private_token(token) ? ANDROID_LOG_DEBUG : ANDROID_LOG_INFO, TRELK_TAG,
                        "%s result[%d] Data[%d][%s]", kFn, token, ind->length, text);
    switch (token) {
    case HF_AT_OK: on_ok(inst); break;
    // The phonebook is told as well as the sender, since the failed command may have been one of
    // its own.
    case HF_AT_ERROR:
        at_sender_error();
        phonebook_ATError_handle();
        break;
    case HF_AT_CPBR: phonebook_count_entry(text, ind->length); break;
    case HF_AT_CSCS:
        RS_LOG("%s %s", kFn, text);
        phonebook_AtCscs_handle(text, ind->length);
        break;
    case HF_AT_CGMI: on_manufacturer(value); break;
    case HF_AT_CGMM: on_model(value); break;
    case HF_AT_CLIP: on_clip(inst, ind); break;
    // The length passed on stops at the first NUL or at ind->length, whichever comes first.
    case HF_AT_CCWA: hfp_otherCall_ccwa(inst, text, static_cast<uint32_t>(strnlen(text, ind->length))); break;
    case HF_AT_BVRA: on_bvra(value); break;
    case HF_AT_BRSF: on_brsf(inst, value); break;
    case HF_AT_BINP: on_binp(value); break;
    case HF_AT_ZRT: RS_LOG("%s +ZRT received: %.*s", kFn, span_until(value, ""), value); break;
    case HF_AT_ZRTSMS: on_sms(value); break;
    case HF_AT_ZRTGETSMS: RS_PRIVATE("%s SMS retrieved: %.*s", kFn, span_until(value, ""), value); break;
    case HF_AT_ZRTTXT: RS_PRIVATE("%s Text received: %.*s", kFn, span_until(value, ""), value); break;
    case HF_AT_ZRTSF:
        RS_LOG("%s C2C initialisation response received: %.*s", kFn, span_until(value, ""), value);
        break;
    case HF_AT_ZRTBATT: on_battery_request(inst); break;
    case HF_AT_ZRTFN: on_codec_exchange(inst, ind, value); break;
    default: break;  // RING, +CHLD, +CIEV:, +CIND: and unknown lines
    }
}
