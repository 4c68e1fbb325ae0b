// Call checks and timer callbacks: they repair what phones report late or
// never (the caller's number, the state after a dial or a hang-up) and end
// connection attempts that hang.
#include <string.h>

#include "config_items.h"
#include "hf_app.h"
#include "hf_app_threeway.h"
#include "service_api.h"
#include "startup.h"
#include "trelk_log.h"

namespace {

// Arms delayed checks on calls and connections and holds the callbacks that run when they expire.
// The query functions put a callback into a timer slot, and an occupied slot makes them return, so
// the first deadline stands. Callbacks look at the instance again when they fire, since the call
// may have moved on, and then repeat a request, send a substitute event or correct the state. The
// two link supervision callbacks can end the whole process after storing a restart reason.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Timer delays are in microseconds. The product with seconds is 32 bits wide, so arguments up to
// 4294 fit.
constexpr uint32_t kSecond = 1000000;

void clcc_fired() { hfp_clcc(); }

// Makes sure the connected event precedes the call event, and frees its timer slot so that it is
// not sent a second time.
void report_unknown_outgoing() {
    if (!hfp_connected_sent) {
        hfp_cancel_tid(HFP_TID_CONNECTED);
        send_hfp_connected();
    }
    send_hfp_call_status(TRELK_OUTGOING, "unknown");
}

}  // namespace

extern "C" void hfp_query_clcc_delay(uint32_t seconds) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    LOGI("%s time[%d] talking[%d]", "hfp_query_clcc_delay", static_cast<int>(seconds), inst->b_talking);
    // An occupied slot means a query round is already running; the two early requests are skipped
    // as well.
    if (get_hfp_tid(HFP_TID_CLCC) != 0) {
        LOGE("%s error: already send clcc", "hfp_query_clcc_delay");
        return;
    }
    // Two early tries at 0.2 s and 0.5 s. Their ids are not kept, so they cannot be cancelled;
    // hfp_clcc checks the state when they fire.
    hfp_after(200000, clcc_fired);
    hfp_after(500000, clcc_fired);
    // The slot is the fallback if no number turns up: 10 seconds gives 10000000 µs. In other call
    // states just the early tries run and the slot stays free.
    if (inst->b_talking == HFP_TALK_TALKING) {
        hfp_arm_tid(HFP_TID_CLCC, seconds * kSecond, hfp_Query_clcc_delay_talking);
    } else if (inst->b_talking == HFP_TALK_OUTGOING) {
        hfp_arm_tid(HFP_TID_CLCC, seconds * kSecond, hfp_Query_clcc_delay_calling);
    }
}

extern "C" void hfp_clcc(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // Asks for the call list while a call exists, its number is unknown and there is a connection.
    // Once a number is stored, later tries end in the log line below.
    if (inst->b_talking != 0 && inst->current_number[0] == '\0' && inst->currentConnection != HFP_CONN_NONE) {
        // The request posted here returns the same list, so the second-call timer need not ask
        // again.
        hfp_cancel_otherCall_clcc_timer();
        hfp_post(HfClccReqBuild(inst->currentConnection));
        return;
    }
    LOGE("%s error: becaiuse cur not talking(%d) || number is not null(%d), so return", "hfp_clcc", inst->b_talking,
         static_cast<int>(strlen(inst->current_number)));
}

extern "C" void hfp_Query_clcc_delay_talking(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    LOGI("%s b_talking : %d", "hfp_Query_clcc_delay_talking", inst->b_talking);
    // The audio state is reported first, whatever the call state turns out to be.
    if (hfp_audio_on(inst)) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
    if (inst->b_talking == HFP_TALK_TALKING) {
        report_unknown_outgoing();
        return;
    }
    LOGE("%s error: because 10s Delay clcc erro .so set talking HF_CALLSTATUS_IDLE", "hfp_Query_clcc_delay_talking");
    // The state changed since the timer was armed, so it is put back to idle. The calling variant
    // below leaves it as it is.
    inst->b_talking = HFP_TALK_IDLE;
}

extern "C" void hfp_Query_clcc_delay_calling(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    LOGI("%s b_talking : %d", "hfp_Query_clcc_delay_calling", inst->b_talking);
    if (hfp_audio_on(inst)) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
    // Still dialling after the full delay: the call is reported as outgoing with a placeholder
    // number, so that the head unit can show it.
    if (inst->b_talking == HFP_TALK_OUTGOING) {
        report_unknown_outgoing();
        return;
    }
    LOGE("%s error: because 10s Delay clcc erro", "hfp_Query_clcc_delay_calling");
}

extern "C" void hfp_query_clip_delay(uint32_t seconds) {
    HfpLock lock;
    LOGI("%s time_second = %d\n", "hfp_query_clip_delay", static_cast<int>(seconds));
    // A pending check keeps its deadline; a repeated ring does not postpone it.
    if (get_hfp_tid(HFP_TID_CLIP) != 0) return;
    hfp_arm_tid(HFP_TID_CLIP, seconds * kSecond, hfp_Query_clip_delay_handle);
}

extern "C" void hfp_Query_clip_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    LOGI("%s b_talking(%d)", "hfp_Query_clip_delay_handle", inst != nullptr ? inst->b_talking : 0);
    // Sent whatever the call state is, even without an instance, which serves just the log line.
    // To prevent the event, the slot has to be cancelled before it fires.
    send_hfp_call_status(TRELK_INCOMING, "Unknown");
}

extern "C" void hfp_query_dail_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    if (hfp_IsConnected()) {
        LOGI("%s g_instData_hfp->b_dail_fail(%d)", "hfp_query_dail_handle", inst->b_dail_fail);
        // A flag still at 1 means the dial attempt failed, and the head unit is told of a hang-up.
        // Both paths leave the flag at 0, after which hfp_query_DiaiTimeOut_process no longer
        // dials again.
        if (inst->b_dail_fail == 1) {
            hfp_TransferBack();
            inst->b_dail_fail = 0;
            send_hfp_call_status(TRELK_HANGUP, inst->current_number);
        }
        return;
    }
    inst->b_dail_fail = 0;
    LOGI("%s Because Cur Is not Connected, so set b_dail_fail(%d)", "hfp_query_dail_handle", inst->b_dail_fail);
}

extern "C" void hfp_query_DiaiTimeOut_process(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    if (inst->b_dail_fail != 1 || inst->currentConnection != HFP_CONN_HF) return;
    // The sender is reset before the dial command is handed over again.
    at_sender_cancel();
    char cmd[HFP_DIAL_CMD_BYTES];
    // The command is rebuilt from current_number, which must still hold the dialled number.
    // b_dail_fail stays 1, so hfp_query_dail_handle can still report the failure.
    hfp_format_dial(cmd, inst->current_number);
    at_send_cmd(cmd);
    LOGI("%s because Dail Err, So ReSend ATCmd(%s)", "hfp_query_DiaiTimeOut_process", cmd);
}

extern "C" void hfp_answer_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr || inst->currentConnection == HFP_CONN_NONE) return;
    // Answers while a call is being set up in either direction or a second call is recorded. A
    // plain talking call gets no answer request.
    if (inst->b_connect == HFP_CONNECTED &&
        (inst->b_talking == HFP_TALK_OUTGOING || inst->b_talking == HFP_TALK_INCOMING ||
         inst->b_call_another == HFP_OTHER_CALL_ACTIVE)) {
        LOGE("%s error: b_connect(%d) && b_talking(%d)", "hfp_answer_delay_handle", inst->b_connect, inst->b_talking);
        hfp_post(HfAnswerReqBuild(inst->currentConnection));
    }
}

extern "C" void hfp_hangup_query_delay(uint32_t seconds) {
    HfpLock lock;
    if (get_hfp_tid(HFP_TID_HANGUP) != 0) return;
    LOGI("%s times = %d,%d \n", "hfp_hangup_query_delay", static_cast<int>(seconds / 4), static_cast<int>(seconds));
    // Multiplying before dividing keeps the fraction: 10 seconds gives a first check at 2.5 s,
    // though the log line shows 2, and the final one at 10 s.
    hfp_arm_tid(HFP_TID_HANGUP_REPEAT, seconds * kSecond / 4, hfp_hangupdelay_delay_handle);
    hfp_arm_tid(HFP_TID_HANGUP, seconds * kSecond, hfp_hangup_delay_handle);
}

extern "C" void hfp_hangupdelay_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // First of two steps: if the call still exists, the end request is posted again, without an
    // event to the head unit.
    if (inst->b_connect == HFP_CONNECTED && inst->b_talking != 0) {
        LOGE("%s error: b_connect(%d) && b_talking(%d)", "hfp_hangupdelay_delay_handle", inst->b_connect,
             inst->b_talking);
        hfp_post(HfCallEndReqBuild());
    }
}

extern "C" void hfp_hangup_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    if (inst->b_connect == HFP_CONNECTED && inst->b_talking != 0) {
        LOGE("%s error: b_connect(%d) && b_talking(%d)", "hfp_hangup_delay_handle", inst->b_connect,
             inst->b_talking);
        hfp_post(HfCallEndReqBuild());
        // Final step: the head unit is told the call is over without waiting for the phone to
        // confirm.
        send_hfp_call_status(TRELK_HANGUP, inst->current_number);
    }
}

extern "C" void hfp_reject_process(void) {
    LOGI("%s b_rehuangup_call", "hfp_reject_process");
    hfp_post(HfCallEndReqBuild());
}

extern "C" void hfp_audio_on_report(void) {
    HfpAppInstance *inst = g_instData_hfp;
    // Audio may have dropped since the timer was armed, so the state is read again before
    // reporting.
    if (inst != nullptr && hfp_audio_on(inst)) {
        send_hfp_audio_status(TRELK_AUDIO_REMOTE);
        return;
    }
    LOGI("Cur Sco disconnect, so return");
}

extern "C" void wx_callsetup_process(void) {
    HfpAppInstance *inst = g_instData_hfp;
    // Cleared ahead of the checks, so the flag does not stay set when there is no number to
    // report.
    wxflag = 0;
    if (inst == nullptr || inst->current_number[0] == '\0') {
        LOGI("%s clcc err, so set wxflag", "wx_callsetup_process");
        return;
    }
    LOGI("%s cur wx disnable, so send calling", "wx_callsetup_process");
    send_hfp_call_status(TRELK_OUTGOING, inst->current_number);
}

extern "C" void hfp_query_connect_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    LOGI("%s connected(%d)(%d)", "hfp_query_connect_delay_handle", inst->b_connect, inst->currentConnection);
    hfp_link_supervision = 0;
    // The supervision matters while the attempt is still under way. Otherwise just the state is
    // set and the process goes on.
    if (inst->b_connect != HFP_CONNECTING) {
        inst->b_connect = HFP_DISCONNECTED;
        return;
    }
    uint8_t reboot = get_reboot();
    // Two restart reasons, Bluetooth closed and test mode, are kept; others are replaced by the
    // crash reason.
    if (reboot != TRELK_RESTART_BT_CLOSED && reboot != TRELK_RESTART_TEST_MODE) set_reboot(TRELK_RESTART_CRASH);
    if (!hfp_addr_zero(autoaddr)) {
        // A paired device is stored as the last one despite the timeout. For an unpaired one a
        // zero address is written, which drops the stored device. With autoaddr zero the stored
        // value is not touched.
        if (curAddrIsPair(&autoaddr)) {
            LOGI("%s Because Cur Addr pair success link timeout, so set lastaddr", "hfp_query_connect_delay_handle");
            trelk_write_configure(e_lastdev_addr, &autoaddr, sizeof autoaddr);
        } else {
            LOGI("%s Because Cur Addr pair error link timeout, so clear lastaddr", "hfp_query_connect_delay_handle");
            BdAddr zero{};
            trelk_write_configure(e_lastdev_addr, &zero, sizeof zero);
        }
        hfp_sleep(1);
    }
    trelk_exit_process("hfp_query_connect_delay_handle");
}

extern "C" void hfp_query_disconnect_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    LOGI("%s connect(%d)(%d)", "hfp_query_disconnect_delay_handle", inst->b_connect, inst->currentConnection);
    hfp_link_supervision = 0;
    if (inst->b_connect != HFP_DISCONNECTING) {
        inst->b_connect = HFP_DISCONNECTED;
        return;
    }
    // Sent before the process ends, as the head unit would otherwise get no disconnected event
    // from here.
    send_hfp_connect_status(nullptr, nullptr, TRELK_HF_DISCONNECTED);
    uint8_t reboot = get_reboot();
    // As in the connect case two reasons are kept. Otherwise connect_requested 1 gives the crash
    // reason and other values the reset reason.
    if (reboot != TRELK_RESTART_BT_CLOSED && reboot != TRELK_RESTART_TEST_MODE)
        set_reboot(connect_requested != 1 ? TRELK_RESTART_RESET : TRELK_RESTART_CRASH);
    trelk_exit_process("hfp_query_disconnect_delay_handle");
}
