// Stand-ins of the AT-result and three-way calling halves of the
// application until they arrive: they log, release the AT sender on the
// phone's answer and leave the second-call state empty.
#include <string.h>

#include "hf_app_results.h"
#include "hf_app_threeway.h"
#include "trelk_log.h"

// An AT line is handled here by its first word: handleHfAtCmdInd passes OK or ERROR to the AT
// sender and drops other text. The remaining functions log their name, return a fixed code or do
// nothing, so no call changes the second-call variables defined here. Those start at zero, and a
// timer id of 0 stands for no timer.
uint8_t g_cOtherCallFlag = 0;
uint8_t g_cOtherCallWaitOrHangup = 0;
uint8_t g_cOtherCallAccOffOnFlag = 0;
uint8_t SendOtherCallNumber = 0;
uint8_t FirstSendOtherCallNumber = 0;
uint8_t g_ctransferwait = 0;
uint8_t clcc_process = 0;
TimerId othercall_timer = 0;
TimerId othercall_clcc_timer = 0;
TimerId transferwait_timer = 0;

namespace {
void pending(const char *function) {
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s not built yet", function);
}
}  // namespace

extern "C" void handleHfAtCmdInd(HfpAppInstance *, HF_AT_CMD_IND_T *ind) {
    pending("handleHfAtCmdInd");
    if (ind == nullptr || ind->text == nullptr) return;
    // A phone's line can arrive wrapped in line breaks: for "\r\nOK\r\n" the skip leaves p at the
    // O. The comparison below is by prefix, so text after the word doesn't matter.
    const char *p = ind->text;
    while (*p == '\r' || *p == '\n' || *p == ' ') p++;
    if (strncmp(p, "OK", 2) == 0) {
        at_sender_ok();
    } else if (strncmp(p, "ERROR", 5) == 0) {
        at_sender_error();
    }
}
extern "C" uint8_t HfGetAtToken(const char *, const char **, uint32_t *) {
    pending("HfGetAtToken");
    // Neither out parameter is written, so a caller must preset both before the call.
    return 255;
}
extern "C" void sendAudioCodec(uint8_t) { pending("sendAudioCodec"); }

extern "C" void OtherCallFunc(void) { pending("OtherCallFunc"); }
extern "C" void handle_otherCall_clcc(void) { pending("handle_otherCall_clcc"); }
extern "C" void hfp_hangupother_delay_handle(void) { pending("hfp_hangupother_delay_handle"); }
extern "C" void hfp_Phone_Transfer_current_wait_delay_handle(void) {
    pending("hfp_Phone_Transfer_current_wait_delay_handle");
}
extern "C" void hfp_otherCall_callheld(HfpAppInstance *, uint8_t) { pending("hfp_otherCall_callheld"); }
extern "C" void hfp_otherCall_callsetup0(HfpAppInstance *) { pending("hfp_otherCall_callsetup0"); }
extern "C" void hfp_otherCall_call0(HfpAppInstance *) { pending("hfp_otherCall_call0"); }
extern "C" uint8_t hfp_otherCall_clcc(HfpAppInstance *, const HF_CLCC_IND_T *, char *) {
    // The call entry is not looked at; each one is reported as not belonging to a second call.
    return HFP_CLCC_NOT_OTHER;
}
// Nothing in these bodies arms a timer, so the three cancels have nothing to undo.
extern "C" void hfp_cancel_otherCall_clcc_timer(void) {}
extern "C" void hfp_cancel_othercall_timer(void) {}
extern "C" void hfp_cancel_otherCall_timers(void) {}
extern "C" void hfp_arm_transferwait_timer(void) { pending("hfp_arm_transferwait_timer"); }
