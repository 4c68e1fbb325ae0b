// Stand-ins for the layers that are not written yet, one section per layer.
// Task handlers log and free what they receive; operations log and report
// "nothing there". Each layer deletes its own section when it arrives.
#include "not_built_yet.h"

#include "trelk_log.h"

#include "av_api.h"
#include "call_audio_api.h"
#include "cmn.h"
#include "command_channel.h"
#include "config_items.h"
#include "h5_link.h"
#include "hci.h"
#include "hfp_api.h"
#include "local_sockets.h"
#include "spp_api.h"
#include "startup.h"
#include "tasks.h"
#include "uart_drv.h"
#include "worker_queue.h"

#include <platform/thread.h>

namespace {

void not_built(const char *function) {
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s not built yet", function);
}

// Takes the running task's next message and frees it with what it carries
// (HCI's vendor data, the device manager's blocks).
void drop_message(const char *function) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(sched_current_task(), &event_class, &payload)) {
        return;
    }
    unsigned type = payload != nullptr ? static_cast<Primitive *>(payload)->type : 0xFFFFu;
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s not built yet: dropped class %u type 0x%04X",
                        function, static_cast<unsigned>(event_class), type);
    hci_free_upstream_message(event_class, payload);
}

}  // namespace

#define NOT_BUILT_TASK_FN(name) \
    void name(void **) { not_built(#name); }
#define NOT_BUILT_HANDLER(name) \
    void name(void **) { drop_message(#name); }

// ===========================================================================
// Telephony: hands-free, phone-book server and client, serial port
// ===========================================================================

NOT_BUILT_TASK_FN(PbapServerInit)
NOT_BUILT_TASK_FN(PbapServerDeinit)
NOT_BUILT_HANDLER(PbapServerHandler)
NOT_BUILT_TASK_FN(PacInit)
NOT_BUILT_TASK_FN(PacDeinit)
NOT_BUILT_HANDLER(PacHandler)
NOT_BUILT_TASK_FN(QuevHfpInit)
NOT_BUILT_TASK_FN(QuevHfpDeinit)
NOT_BUILT_HANDLER(QuevHfpHandler)
NOT_BUILT_TASK_FN(SppInit)
NOT_BUILT_TASK_FN(SppDeinit)
NOT_BUILT_HANDLER(SppHandler)
NOT_BUILT_TASK_FN(spp_app_init)
NOT_BUILT_TASK_FN(spp_app_deinit)
NOT_BUILT_HANDLER(spp_app_handler)

uint32_t hfp_reconnect_mode = 0;
uint32_t g_phonetype = 0;
uint8_t hfp_voice_dial_active = 0;
uint8_t hfp_audio_transfer_allowed = 0;
uint8_t hfp_early_call_flags[2] = {0, 0};
uint8_t ack_flag = 0;
uint8_t test_mode_flag = 0;
BdAddr test_addr = {};
char test_number[64] = "";

extern "C" uint8_t hfp_connect(uint32_t, uint32_t, uint8_t) {
    not_built("hfp_connect");
    return 255;
}
extern "C" void hfp_connect_last(void) { not_built("hfp_connect_last"); }
extern "C" uint8_t hfp_connect_auto(void) {
    not_built("hfp_connect_auto");
    return 255;
}
extern "C" uint8_t hfp_disconnect(void) {
    not_built("hfp_disconnect");
    return 0;
}
extern "C" uint8_t hfp_IsConnected(void) { return 0; }
extern "C" uint32_t hfp_GetConnectState(void) { return 0; }
extern "C" void disconnect_lastaddr_handle(void) { not_built("disconnect_lastaddr_handle"); }
extern "C" void setCurConnectedHfpRemoteName(const char *) { not_built("setCurConnectedHfpRemoteName"); }
extern "C" uint8_t hfp_IsAutoAnswer(void) { return 0; }
extern "C" uint8_t hfp_SetAutoAnswer(uint8_t) {
    not_built("hfp_SetAutoAnswer");
    return 255;
}
extern "C" uint8_t hfp_IsTalking(void) { return 0; }
extern "C" uint8_t getHfpAudio_state(void) { return 2; }
extern "C" void hfp_AcceptIncoming(void) { not_built("hfp_AcceptIncoming"); }
extern "C" void hfp_HangUp(void) { not_built("hfp_HangUp"); }
extern "C" void hfp_Dail(const char *, uint8_t) { not_built("hfp_Dail"); }
extern "C" void hfp_ReDail(void) { not_built("hfp_ReDail"); }
extern "C" void hfp_TransmitDTMFCode(char) { not_built("hfp_TransmitDTMFCode"); }
extern "C" void hfp_Transfer(void) { not_built("hfp_Transfer"); }
extern "C" void hfp_TransferBack(void) { not_built("hfp_TransferBack"); }
extern "C" void hfp_HangUpWaitCall(void) { not_built("hfp_HangUpWaitCall"); }
extern "C" void hfp_HangUpCurrentAcceptWait(void) { not_built("hfp_HangUpCurrentAcceptWait"); }
extern "C" void hfp_HoldCurrentAcceptWait(void) { not_built("hfp_HoldCurrentAcceptWait"); }
extern "C" void hfp_MergeCalls(void) { not_built("hfp_MergeCalls"); }
extern "C" void cind_sender(void) {}
extern "C" void at_send_cmd(const char *) { not_built("at_send_cmd"); }
extern "C" void hfp_cancel_tid(uint32_t) {}
extern "C" TimerId get_hfp_tid(uint32_t) { return 0; }
extern "C" void hfp_query_connect_delay(uint32_t) { not_built("hfp_query_connect_delay"); }
extern "C" void inComingScoSound(uint8_t *packet) { pfree(packet); }

BdAddr spp_connected_addr = {};
uint8_t spp_link_kind = 2;

extern "C" uint8_t connect_spp(const BdAddr *) {
    not_built("connect_spp");
    return 0;
}
extern "C" uint8_t connect_spp_uuid(const BdAddr *, const uint8_t *) {
    not_built("connect_spp_uuid");
    return 0;
}
extern "C" uint8_t disconnect_spp(uint8_t) {
    not_built("disconnect_spp");
    return 0;
}
extern "C" uint8_t disconnect_lastspp(void) {
    not_built("disconnect_lastspp");
    return 0;
}
extern "C" void send_spp_data(uint8_t, uint32_t, const uint8_t *) { not_built("send_spp_data"); }
extern "C" void send_lastspp_data(uint32_t, const uint8_t *) { not_built("send_lastspp_data"); }
extern "C" uint8_t spp_IsConnected(void) { return 0; }

// ===========================================================================
// Audio: AV manager, AVRCP, A2DP application, call audio
// ===========================================================================

NOT_BUILT_TASK_FN(AvrcpInit)
NOT_BUILT_TASK_FN(AvrcpDeinit)
NOT_BUILT_HANDLER(AvrcpHandler)
NOT_BUILT_TASK_FN(QuevA2dpDeinit)
NOT_BUILT_HANDLER(QuevA2dpHandler)

static void a2dp_bg_int(void) {}

// Keeps the application's start-up contract: the stack reports ready 1 s later.
void QuevA2dpInit(void **) {
    register_bg_int(7, a2dp_bg_int);
    sched_timer_add(1000000, on_stack_init_complete, 0, nullptr);
    not_built("QuevA2dpInit");
}

uint32_t g_sco_mute = 0;

extern "C" uint8_t a2dp_Connect(const BdAddr *) {
    not_built("a2dp_Connect");
    return FALSE;
}
extern "C" void a2dp_Connect_Last(void) { not_built("a2dp_Connect_Last"); }
extern "C" uint8_t a2dp_Disconnect(void) { return 0; }
extern "C" void a2dp_Play(void) { not_built("a2dp_Play"); }
extern "C" void a2dp_Pause(void) { not_built("a2dp_Pause"); }
extern "C" void a2dp_Next(void) { not_built("a2dp_Next"); }
extern "C" void a2dp_Last(void) { not_built("a2dp_Last"); }
extern "C" void a2dp_GetInfo(void) { not_built("a2dp_GetInfo"); }
extern "C" void a2dp_music_background(void) { not_built("a2dp_music_background"); }
extern "C" void a2dp_music_normal(void) { not_built("a2dp_music_normal"); }
extern "C" void a2dp_set_volume(uint8_t) { not_built("a2dp_set_volume"); }
extern "C" void a2dp_filters_cleanup(void) {}
extern "C" void avrcp_GetPlayStatus(void) {}
extern "C" uint8_t get_streaming_state(void) { return 0; }
extern "C" uint8_t get_a2dp_state(void) { return 0; }

extern "C" void mixerSetValue(uint32_t, uint32_t, uint32_t) { not_built("mixerSetValue"); }
extern "C" void start_binder_thread_pool(void) { platform_start_thread_pool(); }

// ===========================================================================
// Service API for commands
// ===========================================================================

// The factory test file reader comes with the head-unit commands.
extern "C" int entry_test(void) { return 0; }

// ===========================================================================
// Phone-link box channel
// ===========================================================================

extern "C" void *spp_reader(void *) {
    not_built("spp_reader");
    return nullptr;
}
extern "C" void *qy_serial_socket_reader(void *) {
    not_built("qy_serial_socket_reader");
    return nullptr;
}
extern "C" void send_carplay_ind(const char *) { not_built("send_carplay_ind"); }
extern "C" void send_qy50carplay_data(const void *, uint32_t) { not_built("send_qy50carplay_data"); }
extern "C" int spp_tunnel_encode(const uint8_t *, char *hex_out, int32_t) {
    not_built("spp_tunnel_encode");
    if (hex_out != nullptr) {
        hex_out[0] = '\0';
    }
    return 0;
}

// ===========================================================================
// Head-unit command handlers
// ===========================================================================

// Each logs its code and does nothing else; a row's line goes when its
// handler is written.
#define COMMAND_NOT_BUILT(name, code)                                                    \
    void name(const char *arg) {                                                         \
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %s(%s) not built yet", #name, code, \
                            arg != nullptr ? arg : "");                                  \
    }
// These two carry a PIN: the argument is not logged.
#define COMMAND_NOT_BUILT_SECRET(name, code)                                                       \
    void name(const char *) { __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s %s not built yet", #name, code); }
COMMAND_NOT_BUILT_SECRET(ON_START_PAIR, "DB")
COMMAND_NOT_BUILT(ON_PAIR_MODE, "DA")
COMMAND_NOT_BUILT(ON_CANCEL_PAIR_MOD, "DB")
COMMAND_NOT_BUILT(ON_CONNECT_HFP, "SC")
COMMAND_NOT_BUILT(ON_DISCONNECT_HFP, "SH")
COMMAND_NOT_BUILT(ON_CONNECT_DEVICE, "DC")
COMMAND_NOT_BUILT(ON_DISCONNECT_DEVICE, "DD")
COMMAND_NOT_BUILT(ON_ACCEPT_INCOMMING, "DE")
COMMAND_NOT_BUILT(ON_REJECT_INCOMMMING, "DF")
COMMAND_NOT_BUILT(ON_FINISH_PHONE, "DG")
COMMAND_NOT_BUILT(ON_REDIAL, "DH")
COMMAND_NOT_BUILT(ON_VOICE_DIAL, "DI")
COMMAND_NOT_BUILT(ON_CANCEL_VOICE_DIAL, "DJ")
COMMAND_NOT_BUILT(ON_VOLUME_UP, "MS")
COMMAND_NOT_BUILT(ON_VOLUME_DOWN, "MZ")
COMMAND_NOT_BUILT(ON_MIC_OPEN_CLOSE, "DM")
COMMAND_NOT_BUILT(ON_VOICE_TO_PHONE, "TF")
COMMAND_NOT_BUILT(ON_VOICE_TO_BLUE, "CP")
COMMAND_NOT_BUILT(ON_VOICE_TRANSFER, "DO")
COMMAND_NOT_BUILT(ON_HANG_UP_WAIT_PHONE, "CQ")
COMMAND_NOT_BUILT(ON_HANG_UP_CURRENT_ACCEPT_WAIT, "CF")
COMMAND_NOT_BUILT(ON_HOLD_CURRENT_ACCEPT_WAIT, "CS")
COMMAND_NOT_BUILT(ON_MEETING_PHONE, "CT")
COMMAND_NOT_BUILT(ON_DELETE_PAIR_LIST, "DV")
COMMAND_NOT_BUILT(ON_DIAL, "DW")
COMMAND_NOT_BUILT(ON_DTMF, "DX")
COMMAND_NOT_BUILT(ON_INQUIRY_HFP_STATUS, "DY")
COMMAND_NOT_BUILT(ON_RESET_BLUE, "DZ")
COMMAND_NOT_BUILT(ON_CONNECT_A2DP, "MI")
COMMAND_NOT_BUILT(ON_DISCONNECT_A2DP, "MJ")
COMMAND_NOT_BUILT(ON_PLAY_PAUSE_MUSIC, "MA")
COMMAND_NOT_BUILT(ON_STOP_MUSIC, "MC")
COMMAND_NOT_BUILT(ON_NEXT_SOUND, "MD")
COMMAND_NOT_BUILT(ON_PREV_SOUND, "ME")
COMMAND_NOT_BUILT(ON_INQUIRY_AUTO_CONNECT_ACCETP, "MF")
COMMAND_NOT_BUILT(ON_SET_AUTO_CONNECT_ON_POWER, "MG")
COMMAND_NOT_BUILT(ON_UNSET_AUTO_CONNECT_ON_POWER, "MH")
COMMAND_NOT_BUILT(ON_CONNECT_LAST_AV_DEVICE, "MI")
COMMAND_NOT_BUILT(ON_MODIFY_LOCAL_NAME, "MM")
COMMAND_NOT_BUILT_SECRET(ON_MODIFY_PIN_CODE, "MN")
COMMAND_NOT_BUILT(ON_SET_AUTO_ANSWER, "MP")
COMMAND_NOT_BUILT(ON_UNSET_AUTO_ANSWER, "MQ")
COMMAND_NOT_BUILT(ON_FAST_FORWARD, "")
COMMAND_NOT_BUILT(ON_STOP_FAST_FORWARD, "")
COMMAND_NOT_BUILT(ON_FAST_BACK, "MU0")
COMMAND_NOT_BUILT(ON_STOP_FAST_BACK, "MU1")
COMMAND_NOT_BUILT(ON_INQUIRY_A2DP_STATUS, "MV")
COMMAND_NOT_BUILT(ON_INQUIRY_PAIR_RECORD, "MX")
COMMAND_NOT_BUILT(ON_INQUIRY_VERSION_DATE, "MY")
COMMAND_NOT_BUILT(ON_SET_SIM_PHONE_BOOK, "PA")
COMMAND_NOT_BUILT(ON_SET_PHONE_PHONE_BOOK, "PN")
COMMAND_NOT_BUILT(ON_SET_OUT_GOING_CALLLOG, "PH")
COMMAND_NOT_BUILT(ON_SET_INCOMING_CALLLOG, "PI")
COMMAND_NOT_BUILT(ON_SET_MISSED_CALLLOG, "PJ")
COMMAND_NOT_BUILT(ON_SET_COMBINED_CALLLOG, "PM")
COMMAND_NOT_BUILT(ON_START_DISCOVERY, "PR")
COMMAND_NOT_BUILT(ON_STOP_DISCOVERY, "PS")
COMMAND_NOT_BUILT(ON_MUSIC_MUTE, "VA")
COMMAND_NOT_BUILT(ON_MUSIC_UNMUTE, "VB")
COMMAND_NOT_BUILT(ON_MUSIC_BACKGROUND, "VC")
COMMAND_NOT_BUILT(ON_MUSIC_NORMAL, "VD")
COMMAND_NOT_BUILT(ON_LOCAL_ADDRESS, "VE")
COMMAND_NOT_BUILT(ON_OPP_SEND_FILE, "OS")
COMMAND_NOT_BUILT(ON_CONNECT_SPP_ADDRESS, "SC")
COMMAND_NOT_BUILT(ON_SPP_SEND_DATA, "VG")
COMMAND_NOT_BUILT(ON_SPP_DISCONNECT, "SD")
COMMAND_NOT_BUILT(ON_INQUIRY_PLAY_STATUS, "VI")
COMMAND_NOT_BUILT(ON_CONNECT_HID, "HC")
COMMAND_NOT_BUILT(ON_CONNECT_HID_LAST, "HE")
COMMAND_NOT_BUILT(ON_DISCONNECT_HID, "HD")
COMMAND_NOT_BUILT(ON_SEND_KEY, "HK")
COMMAND_NOT_BUILT(ON_HF_CMD, "HF")
COMMAND_NOT_BUILT(ON_PAIR_DEVICE, "PD")
COMMAND_NOT_BUILT(ON_PAUSE_MUSIC, "MB")
COMMAND_NOT_BUILT(ON_INQUIRY_AVRCP_STATUS, "MO")
COMMAND_NOT_BUILT(ON_INQUIRY_MUSIC_INFO, "MK")
COMMAND_NOT_BUILT(ON_READ_NEXT_PHONEBOOK_COUNT, "PC")
COMMAND_NOT_BUILT(ON_READ_LAST_PHONEBOOK_COUNT, "PD")
COMMAND_NOT_BUILT(ON_READ_ALL_PHONEBOOK, "PX")
COMMAND_NOT_BUILT(ON_STOP_PHONEBOOK_DOWN, "PS")
COMMAND_NOT_BUILT(ON_PAUSE_PHONEBOOK_DOWN, "PQ0")
COMMAND_NOT_BUILT(ON_PLAY_PHONEBOOK_DOWN, "PQ1")
COMMAND_NOT_BUILT(ON_INQUIRY_HID_STATUS, "HY")
COMMAND_NOT_BUILT(ON_SET_TOUCH_RESOLUTION, "HJ")
COMMAND_NOT_BUILT(ON_HID_ADJUST, "HP")
COMMAND_NOT_BUILT(ON_PAN_CONNECT, "NC")
COMMAND_NOT_BUILT(ON_PAN_DISCONNECT, "ND")
COMMAND_NOT_BUILT(ON_INQUIRY_PAN_STATUS, "NY")
COMMAND_NOT_BUILT(ON_OPEN_BT, "PO0")
COMMAND_NOT_BUILT(ON_CLOSE_BT, "PO1")
COMMAND_NOT_BUILT(ON_INQUIRY_CUR_BT_ADDR, "QA")
COMMAND_NOT_BUILT(ON_INQUIRY_CUR_BT_NAME, "QB")
COMMAND_NOT_BUILT(ON_INQUIRY_SPK_MIC_VAL, "QC")
COMMAND_NOT_BUILT(ON_INQUIRY_SIGNEL_BATTERY_VAL, "QD")
COMMAND_NOT_BUILT(ON_INQUIRY_SPP_STATUS, "SY")
COMMAND_NOT_BUILT(ON_MUSIC_VOL_SET, "SW")
COMMAND_NOT_BUILT(ON_UPDATE_PSKEY, "UP")
COMMAND_NOT_BUILT(ON_PLAY_MUSIC, "MR")
COMMAND_NOT_BUILT(ON_CONNECT_SEARCH_RESULT, "PT")
COMMAND_NOT_BUILT(ON_SET_PROFILE_ENABLED, "SZ")
COMMAND_NOT_BUILT(ON_MSG_GET, "YG")
COMMAND_NOT_BUILT(ON_ACCEPT_ONLY, "DT")
COMMAND_NOT_BUILT(ON_INQUIRY_CUR_BT_INFO, "QI")
COMMAND_NOT_BUILT(ON_CARPLAY_CONNECT, "FC")
COMMAND_NOT_BUILT(ON_CARPLAY_DISCONNECT, "FD")
#undef COMMAND_NOT_BUILT
#undef COMMAND_NOT_BUILT_SECRET

