// AT phone book: the character-set negotiation and the end-of-contacts gate.
#include "phonebook_at.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "trelk_log.h"

#include "hfp_api.h"
#include "hu_events.h"
#include "scheduler.h"
#include "vcard_decoder.h"

namespace {

// Settles with the phone which character set its AT phone book uses, and reports the end of a
// contacts download once. PhoneBook_Query_Setting opens the negotiation, phonebook_AtCscs_handle
// picks a set from the phone's answer, and PhoneBook_CscsSetting sends the command. The phone's
// OK, its ERROR or a time-out then settles decode_type. cmd_type says which command is open and
// decides how the next answer is read, so it is set before the command goes out. send_pbdataToArm
// stands apart from this and closes the download.
constexpr uint32_t kAnswerTimeoutUs = 10000000;
constexpr uint32_t kUtf8InUcs2DelayUs = 1000000;
// AT_sendATCmd takes at most 126 characters. With the carriage return and the terminator that
// makes 128 bytes, which fit its line buffer of 129.
constexpr uint32_t kAtTextMax = 127;

// Rows are counted from 1, so row 5 is "UTF-8" at index 4. The answered-set byte and decode_type
// use the same numbers, which is why the order must not change.
constexpr const char *kCscsSets[] = {"PCCP437", "ASCII", "IRA", "GSM", "UTF-8", "UCS2", "UTF-16"};
constexpr uint32_t kCscsRows = sizeof kCscsSets / sizeof kCscsSets[0];

// Sets a "+CSCS" answer names, with their number in the answered-set byte.
struct AnsweredSet {
    const char *name;
    uint8_t value;
};
// A set missing here, such as "ASCII", leaves the answered set at 0.
constexpr AnsweredSet kAnsweredSets[] = {{"IRA", 3}, {"GSM", 4}, {"UTF-8", 5}, {"UCS2", 6}};

// "UCS2" and "UTF-8" written in UCS2 hex.
constexpr const char *kUcs2InUcs2 = "\"0055004300530032\"";
constexpr const char *kUtf8InUcs2Cmd = "AT+CSCS=\"005500540046002D0038\"";

// The set command a "+CSCS" answer leads to: first match wins.
struct SwitchRow {
    const char *contains;
    uint32_t state;
    uint32_t row;
};
// The order is the preference, not the order in the answer: ("GSM","UCS2") leads to UCS2, row 6.
// UTF-8 is missing because phonebook_switchEncode tests for it first.
constexpr SwitchRow kSwitchRows[] = {
    {"UCS2", CMD_PHONEBOOK_CSCS_UCS2, 6},
    {"GSM", CMD_PHONEBOOK_CSCS_GSM, 4},
    {"PCCP437", CMD_PHONEBOOK_CSCS_PCCP437, 1},
    {"ASCII", CMD_PHONEBOOK_CSCS_ASCII, 2},
};

// Decode type a confirmed set command leaves, by command state.
uint32_t decode_after_ok(uint32_t state) {
    switch (state) {
    case CMD_PHONEBOOK_CSCS_PCCP437: return 1;
    case CMD_PHONEBOOK_CSCS_ASCII: return 2;
    case CMD_PHONEBOOK_CSCS_GSM: return 4;
    case CMD_PHONEBOOK_CSCS_UTF8: return 5;
    // 0 stands for a state that no OK settles here; phonebook_OK_handle then changes nothing. UCS2
    // is dealt with there, before this call.
    default: return 0;
    }
}

constexpr uint32_t kUcs2FirstPhone = 501;
constexpr uint32_t kUtf8Phones[] = {803, 4};
constexpr uint32_t kMotorolaPhone = 8;

uint32_t cmd_type = CMD_IDLE;
uint32_t decode_type = 0;
uint8_t answered_set = 0;
TimerId answer_timer = 0;
TimerId utf8_timer = 0;
pthread_mutex_t phonebook_mutex = PTHREAD_MUTEX_INITIALIZER;

void cancel(TimerId *timer) {
    if (*timer != 0) sched_timer_cancel(*timer, nullptr, nullptr);
    *timer = 0;
}

void answer_timed_out(uint16_t, void *) {
    answer_timer = 0;
    phonebook_overtime_handle();
}

void arm_answer_timeout() {
    // Only one time-out runs at a time, and each new command gets its full 10 s.
    cancel(&answer_timer);
    answer_timer = sched_timer_add(kAnswerTimeoutUs, answer_timed_out, 0, nullptr);
}

// The phone took UCS2 and told so in UCS2: ask for UTF-8 the same way. The
// phone wants a moment after the UCS2 switch; the scheduler goes on meanwhile.
void request_utf8_in_ucs2(uint16_t, void *) {
    utf8_timer = 0;
    cmd_type = CMD_PHONEBOOK_CSCS_UTF8;
    AT_sendATCmd(kUtf8InUcs2Cmd);
    arm_answer_timeout();
}

bool is_utf8_phone() {
    for (uint32_t t : kUtf8Phones) {
        if (g_phonetype == t) return true;
    }
    return false;
}

void phonebook_switchEncode(const char *answer, uint32_t len) {
    if (len == 0 || answer[0] == '\0') {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: decode idle erro!\n", "phonebook_switchEncode");
        return;
    }
    // UTF-8 is preferred whenever the phone offers it, and the phones in kUtf8Phones get it
    // whatever their answer says.
    if (is_utf8_phone() || strstr(answer, "UTF-8") != nullptr) {
        cmd_type = CMD_PHONEBOOK_CSCS_UTF8;
        PhoneBook_CscsSetting(5);
        return;
    }
    for (const SwitchRow &r : kSwitchRows) {
        if (strstr(answer, r.contains) == nullptr) continue;
        cmd_type = r.state;
        PhoneBook_CscsSetting(r.row);
        return;
    }
}

}  // namespace

extern "C" uint32_t phonebook_cmd_type(void) { return cmd_type; }
extern "C" uint32_t phonebook_decode_type(void) { return decode_type; }

// Returns the length without the carriage return, or 255 for a null or overlong text and 254
// without a hands-free connection. Lengths end at 126, so the codes cannot be mistaken for one.
extern "C" uint8_t AT_sendATCmd(const char *text) {
    size_t len = text != nullptr ? strnlen(text, kAtTextMax) : 0;
    if (text == nullptr || len >= kAtTextMax) return 255;
    if (!hfp_IsConnected()) return 254;
    char line[kAtTextMax + 2];
    snprintf(line, sizeof line, "%s\r", text);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s", "AT_sendATCmd", text);
    at_send_cmd(line);
    return static_cast<uint8_t>(len);
}

extern "C" void send_pbdataToArm(const void *, uint32_t index) {
    if (index > TRELK_PHONEBOOK_OVER) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s nIndex != TRELK_PHONEBOOK_OVER", "send_pbdataToArm");
        return;
    }
    if (index != TRELK_PHONEBOOK_OVER) return;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s nIndex >= TRELK_PHONEBOOK_LIMIT", "send_pbdataToArm");
    // The exchange lets only the first caller see a type other than DOWN_IDLE. The lock makes a
    // second caller wait until the event is out.
    pthread_mutex_lock(&phonebook_mutex);
    // The worker and the scheduler thread may both end a download: one "PC".
    if (g_EpbDownType.exchange(DOWN_IDLE) != DOWN_IDLE) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s --Clear the book type --", "send_pbdataToArm");
        send_phone_book_done();
    }
    pthread_mutex_unlock(&phonebook_mutex);
}

// Ends the negotiation without any event. Both timers go too, or a late callback would send a
// command or change the state after the reset.
extern "C" void phonebook_at_reset(void) {
    cmd_type = CMD_IDLE;
    decode_type = 0;
    answered_set = 0;
    cancel(&answer_timer);
    cancel(&utf8_timer);
    g_EpbDownType = DOWN_IDLE;
}

// From idle a new negotiation starts with decode_type 0. Phone type 501 is asked for UCS2 straight
// away; otherwise the state moves to the query, in which phonebook_AtCscs_handle accepts the
// answer. With a command open and a decode type already known, nothing changes.
extern "C" void PhoneBook_Query_Setting(void) {
    if (cmd_type == CMD_IDLE) decode_type = 0;
    if (g_phonetype == kUcs2FirstPhone && cmd_type == CMD_IDLE) {
        cmd_type = CMD_PHONEBOOK_CSCS_UCS2;
        PhoneBook_CscsSetting(6);
        return;
    }
    if (decode_type == 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ", "PhoneBook_Query_Setting");
        cmd_type = CMD_PHONEBOOK_CSCS_SET_QUERY;
    }
}

extern "C" void PhoneBook_CscsSetting(uint32_t row) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s PhoneBook_CscsSetting:%d\n", "PhoneBook_CscsSetting",
                        static_cast<int>(row));
    if (row < 1 || row > kCscsRows) return;
    char text[32];
    snprintf(text, sizeof text, "AT+CSCS=\"%s\"", kCscsSets[row - 1]);
    AT_sendATCmd(text);
    // Armed whether or not the command could be sent: an unsent one gets no answer, and the
    // time-out brings the state back to idle.
    arm_answer_timeout();
}

extern "C" void phonebook_AtCscs_handle(const char *answer, uint32_t len) {
    // The UCS2 answer of a phone that was switched to UCS2 comes in state 7.
    if (answer == nullptr ||
        (cmd_type != CMD_PHONEBOOK_CSCS_SET_QUERY && !(cmd_type == CMD_PHONEBOOK_CSCS_UCS2 && decode_type == 6))) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: cmd_type(%d)", "phonebook_AtCscs_handle",
                            static_cast<int>(cmd_type));
        return;
    }
    char text[128];
    // Works on a terminated copy of at most 127 characters, since strchr and strstr need the
    // terminator and the answer comes with a length.
    size_t n = strnlen(answer, len < sizeof text ? len : sizeof text - 1);
    memcpy(text, answer, n);
    text[n] = '\0';
    char set[64] = "";
    // Takes the first quoted word only: ("IRA","GSM") gives IRA and answered set 3. Without a
    // closing quote, or with 64 characters or more between the quotes, the word stays empty and
    // the set becomes 0.
    const char *open = strchr(text, '"');
    const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
    if (close != nullptr && static_cast<size_t>(close - open - 1) < sizeof set) {
        memcpy(set, open + 1, static_cast<size_t>(close - open - 1));
        set[close - open - 1] = '\0';
    }
    answered_set = 0;
    for (const AnsweredSet &a : kAnsweredSets) {
        if (strcmp(set, a.name) == 0) answered_set = a.value;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s pcDataInfo(%s) decodeTyp(%d)", "phonebook_AtCscs_handle",
                        text, static_cast<int>(decode_type));
    if (decode_type == 0) {
        phonebook_switchEncode(text, static_cast<uint32_t>(n));
    } else if (decode_type == 6 && strstr(text, kUcs2InUcs2) != nullptr) {
        // A repeated answer restarts the 1 s wait, so that UTF-8 is requested once and not twice.
        cancel(&utf8_timer);
        utf8_timer = sched_timer_add(kUtf8InUcs2DelayUs, request_utf8_in_ucs2, 0, nullptr);
    }
}

extern "C" void phonebook_OK_handle(void) {
    cancel(&answer_timer);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s cmd_type = %d", "phonebook_OK_handle",
                        static_cast<int>(cmd_type));
    // Unlike the other sets, UCS2 keeps its state after the OK. phonebook_AtCscs_handle accepts an
    // answer in this state with decode type 6, and that answer may lead on to UTF-8.
    if (cmd_type == CMD_PHONEBOOK_CSCS_UCS2) {
        decode_type = 6;
        return;
    }
    uint32_t decoded = decode_after_ok(cmd_type);
    if (decoded == 0) return;
    decode_type = decoded;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s set decodeTyp = %d!\n", "phonebook_OK_handle",
                        static_cast<int>(decode_type));
    cmd_type = CMD_IDLE;
}

extern "C" void phonebook_ATError_handle(void) {
    if (cmd_type == CMD_IDLE) return;
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s ERROR cmd_type: %d\n", "phonebook_ATError_handle",
                        static_cast<int>(cmd_type));
    cancel(&answer_timer);
    switch (cmd_type) {
    case CMD_PHONEBOOK_CSCS_SET_QUERY:
        if (g_phonetype == kUcs2FirstPhone) {
            decode_type = 3;
        } else {
            decode_type = answered_set;
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: CMD_PHONEBOOK_CSCS_SET_QUERY",
                                "phonebook_ATError_handle");
        }
        break;
    case CMD_PHONEBOOK_CSCS_PCCP437:
    case CMD_PHONEBOOK_CSCS_ASCII:
    case CMD_PHONEBOOK_CSCS_GSM:
    case CMD_PHONEBOOK_CSCS_UTF8:
        // The phone refused the new set, so decoding falls back to the one its last answer named,
        // or to 0 if that was not recognised.
        decode_type = answered_set;
        cmd_type = CMD_IDLE;
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: error phone book set download type",
                            "phonebook_ATError_handle");
        break;
    case CMD_PHONEBOOK_CSCS_UCS2:
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s g_phonetype:%d g_download_type:%d",
                            "phonebook_ATError_handle", static_cast<int>(g_phonetype),
                            static_cast<int>(g_EpbDownType.load()));
        // The direct UCS2 request failed and no set is known. As cmd_type is not idle here,
        // PhoneBook_Query_Setting skips its UCS2 shortcut and, with decode type 0, moves to the
        // query instead of sending UCS2 again.
        if (g_phonetype == kUcs2FirstPhone && answered_set == 0) PhoneBook_Query_Setting();
        break;
    default:
        break;
    }
}

extern "C" void phonebook_count_entry(const char *, uint32_t) {}

// Looks for lower-case "motorola" in the first 255 characters at most. A match sets UCS2 decoding,
// type 6, without any negotiation.
extern "C" void phonebook_motorola_check(const char *text, uint32_t len) {
    if (text == nullptr) return;
    char copy[256];
    size_t n = strnlen(text, len < sizeof copy ? len : sizeof copy - 1);
    memcpy(copy, text, n);
    copy[n] = '\0';
    if (strstr(copy, "motorola") == nullptr) return;
    decode_type = 6;
    g_phonetype = kMotorolaPhone;
}

extern "C" void phonebook_overtime_handle(void) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s cmd_type = %d!\n", "phonebook_overtime_handle",
                        static_cast<int>(cmd_type));
    // The range test relies on the command states from the query to UTF-16 being numbered in one
    // run. Their decode type is dropped, while other states keep theirs; all end in idle.
    if (cmd_type >= CMD_PHONEBOOK_CSCS_SET_QUERY && cmd_type <= CMD_PHONEBOOK_CSCS_UTF16) decode_type = 0;
    cmd_type = CMD_IDLE;
}
