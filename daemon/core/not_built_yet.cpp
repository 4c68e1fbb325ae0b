// Stand-ins for the layers that are not written yet, one section per layer.
// Task handlers log and free what they receive; operations log and report
// "nothing there". Each layer deletes its own section when it arrives.
#include "not_built_yet.h"

#include "trelk_log.h"

#include "av_api.h"
#include "avrcp_app_api.h"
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
// Telephony: hands-free, phone-book server and client
// ===========================================================================

NOT_BUILT_TASK_FN(QuevHfpInit)
NOT_BUILT_TASK_FN(QuevHfpDeinit)
NOT_BUILT_HANDLER(QuevHfpHandler)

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
extern "C" uint8_t hfp_call_another(void) { return 0; }
uint8_t hfp_mic_muted = 0;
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
extern "C" void hfp_connect_delay(uint32_t) { not_built("hfp_connect_delay"); }
TimerId hfp_music_reconnect_tid = 0;


// ===========================================================================
// Audio: AVRCP, call audio
// ===========================================================================




