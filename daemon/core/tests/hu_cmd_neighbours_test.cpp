// Recording stand-ins of the profiles, the service API and the settings that
// the command handlers call.
#include "hu_cmd_rig_test.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include <sys/mman.h>

#include "av_api.h"
#include "call_audio_api.h"
#include "cm_prim.h"
#include "command_fixture_test.h"
#include "config_pair_list.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "sc_app.h"
#include "service_api.h"
#include "spp_api.h"
#include "startup.h"

Profiles g_pf;

namespace {

// Holds one callback only, so a second sched_timer_add replaces the first; null means nothing is
// armed.
TimedEventFn s_timer_fn = nullptr;

// Prints nap, uap, lap, the order in which a command line spells an address: lap 0x334455, uap
// 0x22 and nap 0x0011 give "001122334455".
std::string hex_addr(const BdAddr *addr) {
    char text[16];
    snprintf(text, sizeof text, "%04X%02X%06X", addr->nap, addr->uap, static_cast<unsigned>(addr->lap));
    return text;
}

// Declared apart from its body because GCC takes the format attribute on a declaration, not on a
// definition.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Cuts the text at 511 characters, so records that may be longer, such as those of at_send_cmd
    // and send_lastspp_data, are joined as strings instead.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

uint8_t *shared_restart_state() {
    // MAP_SHARED lets the parent read what a forked child wrote. The mapping is made on the first
    // call, which must come before the fork, or parent and child would each map a page of their
    // own.
    static uint8_t *byte = static_cast<uint8_t *>(
        mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return byte;
}

bool timer_armed() { return s_timer_fn != nullptr; }

void fire_timer() {
    TimedEventFn fn = s_timer_fn;
    // Cleared before the call, so the timer fires once and a callback that arms a new one does not
    // lose it.
    s_timer_fn = nullptr;
    if (fn != nullptr) fn(0, nullptr);
}

void reset_rig() {
    g_pf = Profiles{};
    // Called for its side effect: it empties the call list.
    take_calls();
    s_timer_fn = nullptr;
    hfp_voice_dial_active = 0;
    hfp_audio_transfer_allowed = 0;
    g_sco_mute = 0;
    g_nDownloadPlace = 0;
    // Must be put back, as "PM500" raises it to 500 and the row after it expects 20 again.
    g_pbap_calllog_max = 20;
    g_mic_gain_level = 0;
    g_spk_gain_level = 0;
    g_mic_gain_factor = 1.0f;
    g_spk_gain_factor = 1.0f;
    test_mode_flag = 0;
    test_addr = BdAddr{};
    test_number[0] = '\0';
}

// The record is the bare function name without parentheses, as in "hfp_HangUp".
#define RECORD0(ret, name, value) \
    ret name(void) {              \
        record_call(#name);       \
        return value;             \
    }
#define RECORD0_VOID(name) \
    void name(void) { record_call(#name); }

// The two queues differ so that a record shows which one a handler passed: "DA" expects 9.
uint16_t CM_QUEUE = 3;
uint16_t PBAP_APP_QUEUE = 9;
PbapInst *g_PbapInst = nullptr;
uint8_t g_nDownloadPlace = 0;
uint16_t g_pbap_calllog_max = 20;
uint32_t g_mic_gain_level = 0;
uint32_t g_spk_gain_level = 0;
float g_mic_gain_factor = 1.0f;
float g_spk_gain_factor = 1.0f;
uint32_t g_sco_mute = 0;
uint8_t hfp_voice_dial_active = 0;
uint8_t hfp_audio_transfer_allowed = 0;
uint8_t test_mode_flag = 0;
BdAddr test_addr = {};
char test_number[64] = "";
uint8_t a2dp_mute_state = 0;

extern "C" {

TimerId sched_timer_add(uint32_t delay_us, TimedEventFn callback, uint16_t, void *) {
    record_call(fmt("sched_timer_add(%u)", delay_us));
    s_timer_fn = callback;
    // A fixed id other than 0, so that a handler can tell an armed timer from none.
    return 77;
}
bool sched_timer_cancel(TimerId id, uint16_t *, void **) {
    record_call(fmt("sched_timer_cancel(%u)", static_cast<unsigned>(id)));
    // Disarms whatever the id; a wrong id shows only in the record.
    s_timer_fn = nullptr;
    return true;
}
uint32_t sched_post(QueueId queue, uint16_t event_class, void *) {
    record_call(fmt("sched_post(%u,%u)", queue, event_class));
    return 1;
}
CM_WRITE_SCAN_ENABLE_REQ_T *CmWriteScanEnableReqBuild(uint16_t queue, uint8_t inquiry_off, uint8_t page_off) {
    record_call(fmt("CmWriteScanEnableReqBuild(%u,%u,%u)", queue, inquiry_off, page_off));
    return nullptr;
}

// Hands-free
uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t flag) {
    // The second argument packs uap in the low byte and nap in the upper half: 0x00110022 gives
    // uap 0x22 and nap 0x0011.
    BdAddr addr{lap, static_cast<uint8_t>(uap_nap & 0xFF), static_cast<uint16_t>(uap_nap >> 16)};
    record_call(fmt("hfp_connect(%s,%u)", hex_addr(&addr).c_str(), flag));
    return 1;
}
RECORD0_VOID(hfp_connect_last)
RECORD0_VOID(hfp_AcceptIncoming)
RECORD0_VOID(hfp_HangUp)
RECORD0_VOID(hfp_ReDail)
RECORD0_VOID(hfp_Transfer)
RECORD0_VOID(hfp_TransferBack)
RECORD0_VOID(hfp_HangUpWaitCall)
RECORD0_VOID(hfp_HangUpCurrentAcceptWait)
RECORD0_VOID(hfp_HoldCurrentAcceptWait)
RECORD0_VOID(hfp_MergeCalls)
void hfp_Dail(const char *number, uint8_t length) { record_call(fmt("hfp_Dail(%s,%u)", number, length)); }
void hfp_TransmitDTMFCode(char digit) { record_call(fmt("hfp_TransmitDTMFCode(%c)", digit)); }
void at_send_cmd(const char *text) {
    std::string t(text);
    // Spells a closing carriage return as a visible \r, so a command sent without its terminator
    // does not match.
    if (!t.empty() && t.back() == '\r') t = t.substr(0, t.size() - 1) + "\\r";
    record_call("at_send_cmd(" + t + ")");
}
uint8_t hfp_SetAutoAnswer(uint8_t value) {
    record_call(fmt("hfp_SetAutoAnswer(%u)", value));
    return g_pf.auto_answer_store;
}
uint8_t hfp_IsTalking(void) { return g_pf.talking; }
uint8_t getHfpAudio_state(void) { return g_pf.sco_on ? 1 : 2; }

// Audio
uint8_t a2dp_Connect(const BdAddr *address) {
    record_call("a2dp_Connect(" + hex_addr(address) + ")");
    return g_pf.a2dp_connect;
}
RECORD0_VOID(a2dp_Connect_Last)
RECORD0(uint8_t, a2dp_Play, 1)
RECORD0(uint8_t, a2dp_Pause, 1)
RECORD0(uint8_t, a2dp_Next, 1)
RECORD0(uint8_t, a2dp_Last, 1)
RECORD0_VOID(a2dp_GetInfo)
RECORD0(uint8_t, a2dp_music_background, 0)
RECORD0(uint8_t, a2dp_music_normal, 0)
RECORD0_VOID(a2dp_mute_on)
RECORD0_VOID(a2dp_mute_off)
uint8_t a2dp_set_volume(int32_t volume) {
    record_call(fmt("a2dp_set_volume(%u)", static_cast<unsigned>(volume)));
    return 0;
}
uint8_t get_streaming_state(void) { return g_pf.streaming; }
int mixerSetValue(uint32_t card, uint32_t control, int32_t value) {
    record_call(fmt("mixerSetValue(%u,%u,%d)", card, control, value));
    return 0;
}

// Serial port
uint8_t connect_spp(const BdAddr *address) {
    record_call("connect_spp(" + hex_addr(address) + ")");
    return 1;
}
uint8_t connect_spp_uuid(const BdAddr *address, const uint8_t uuid[16]) {
    std::string u;
    for (int i = 0; i < 16; i++) u += fmt("%02X", uuid[i]);
    record_call("connect_spp_uuid(" + hex_addr(address) + "," + u + ")");
    return 1;
}
void send_lastspp_data(uint32_t length, const uint8_t *bytes) {
    std::string hex;
    for (uint32_t i = 0; i < length; i++) hex += fmt("%02X", bytes[i]);
    record_call("send_lastspp_data(" + hex + ")");
}
uint8_t spp_IsConnected(void) { return g_pf.spp_connected; }

// Pairing
void pairBt(const BdAddr *addr, const char *pin) {
    // A null pin leaves out the comma as well, which keeps "no pin" apart from an empty one.
    record_call("pairBt(" + hex_addr(addr) + (pin != nullptr ? std::string(",") + pin : "") + ")");
}
RECORD0_VOID(sc_app_set_obd_pairing)

// Service API
int pbap_setAutoConnect(uint8_t value) {
    record_call(fmt("pbap_setAutoConnect(%u)", value));
    // Kept in g_nb so that a report made after the call can show the new value: "MH" expects MF00.
    g_nb.auto_connect = value;
    return 1;
}
int pbap_setLocalName(const char *name) {
    record_call(fmt("pbap_setLocalName(%s)", name));
    g_nb.local_name = name;
    return 1;
}
int pbap_setPincode(const char *pin, int32_t len) {
    record_call(fmt("pbap_setPincode(%s,%d)", pin, len));
    // A refused pin leaves the old one in place.
    if (g_pf.set_pin_result == 1) g_nb.pin = pin;
    return g_pf.set_pin_result;
}
void pbap_getPairList(void) { record_call("pbap_getPairList"); }
RECORD0(int, pbap_deleteAllPairList, 1)
int pbap_deletePairIndex(int32_t index) {
    record_call(fmt("pbap_deletePairIndex(%d)", index));
    return g_pf.delete_index_result;
}
RECORD0(int, searchStart, 1)
RECORD0(int, searchStop, 1)
// Reads any slot it is asked for, as an unchecked index would.
BdAddr get_search_addr(int32_t index) { return index >= 0 && index <= 9 ? g_pf.search[index] : BdAddr{}; }
void get_search_name(const BdAddr *, char *name) { snprintf(name, PBAP_NAME_BYTES, "%s", g_pf.search_name.c_str()); }
RECORD0(int, bluetooth_active, 1)
RECORD0(int, bluetooth_deactive, 1)
int bluetooth_isActive(void) { return g_pf.bt_active; }
int pbap_start(uint8_t place) {
    // Records the limit as it stands at the call, which proves that the handler set it before
    // starting.
    record_call(fmt("pbap_start(%u) max %u", place, g_pbap_calllog_max));
    return 1;
}
RECORD0(int, pbap_download_stop, 1)

// Settings
int trelk_write_spkgain(int32_t level) {
    record_call(fmt("trelk_write_spkgain(%d)", level));
    return 1;
}
int trelk_write_micgain(int32_t level) {
    record_call(fmt("trelk_write_micgain(%d)", level));
    return 1;
}
void set_has_profile(uint32_t index, uint32_t value) { record_call(fmt("set_has_profile(%u,%u)", index, value)); }
int32_t get_index_by_addr(const BdAddr *) { return g_pf.index_by_addr; }
// Stores the state twice: g_nb for code in this process, the shared byte for a parent whose child
// has exited.
void set_reboot(uint8_t value) {
    record_call(fmt("set_reboot(%u)", value));
    g_nb.reboot = value;
    *shared_restart_state() = value;
}

}  // extern "C"
