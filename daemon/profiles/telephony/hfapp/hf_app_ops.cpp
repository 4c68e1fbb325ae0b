// Connection and call-control operations of the hands-free application,
// called by the head-unit command handlers on their threads and by the
// application's own timers. Each holds the application's lock.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "av_api.h"
#include "call_audio_api.h"
#include "config_items.h"
#include "config_pair_list.h"
#include "config_text_codec.h"
#include "dm_lib.h"
#include "hci.h"
#include "hf_app.h"
#include "hf_app_quirks.h"
#include "hf_app_threeway.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "platform/root_path.h"
#include "sc_app.h"
#include "service_api.h"
#include "startup.h"
#include "trelk_log.h"

namespace {

// Turns connection and call requests into posts to the hands-free manager or into AT lines, notes
// the expected state in the shared instance and arms timers that check the outcome later. For a
// reconnect, hfp_connect_auto picks a growing delay, hfp_connect_delay arms the slot, and
// hfp_connect_last chooses the address and passes it to hfp_connect. A reconnect asked for during
// a disconnect is kept in connectlast_pending. State is changed before the matching request is
// posted, so that a second call is judged by the new state.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

constexpr uint32_t kSecond = 1000000;

bool addr_eq(const BdAddr &a, const BdAddr &b) { return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap; }

bool has_call(const HfpAppInstance *inst) { return inst->currentConnection != HFP_CONN_NONE && inst->b_talking != 0; }

void connect_last_fired() { hfp_connect_last(); }
void answer_repeat_fired() { hfp_answer_delay_handle(); }
void dial_retry_fired() { hfp_query_DiaiTimeOut_process(); }
// Drops the result code, because a slot callback returns nothing.
void auto_answer_fired() { hfp_AnswerCall(); }

// A dial string never carries AT syntax or control bytes: a ';', '"' or CR
// inside it would end the ATD command early and send the rest as a command.
bool dialable(const char *number, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        // Read as unsigned, a byte such as 0xC3 is 195 and fails the upper bound. A NUL within len
        // fails too, so an accepted number has exactly len characters.
        unsigned char c = static_cast<unsigned char>(number[i]);
        if (c == '\0' || c < 0x20 || c >= 0x7F || c == ';' || c == '"') return false;
    }
    return true;
}

}  // namespace

// "ATD<number>;\r" in at most HFP_DIAL_CMD_BYTES with its NUL; a number too
// long for it is cut so that ";\r" still ends the command.
extern "C" void hfp_format_dial(char out[HFP_DIAL_CMD_BYTES], const char *number) {
    // The sizeof counts five characters and the NUL, which leaves 64 - 6 = 58 for the number. A
    // 70-digit number is cut to 58, and "ATD", the digits, ";\r" and the NUL fill the buffer
    // exactly.
    constexpr size_t kRoom = HFP_DIAL_CMD_BYTES - sizeof("ATD;\r");
    snprintf(out, HFP_DIAL_CMD_BYTES, "ATD%.*s;\r", static_cast<int>(kRoom), number);
}

// ---- connection ----

extern "C" uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t is_new) {
    // The reverse of hfp_uap_nap: 0x12340056 gives uap 0x56 and nap 0x1234.
    const BdAddr addr = {lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
    {
        // Checked in a scope of its own, so that a direct call does not hold the lock through the
        // one-second wait after a search is stopped.
        HfpLock lock;
        if (g_instData_hfp == nullptr) return 255;
    }
    if (get_search_state()) {
        LOGI("%s current searching , so stop", "hfp_connect");
        searchStop();
        hfp_sleep(1);
    }
    HfpLock lock;
    // Read again, because the instance may have been freed while the lock was open.
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return 255;
    if (g_bt_closed != 0) {
        LOGE("%s error: bt_closed", "hfp_connect");
        return 255;
    }
    char name[PBAP_NAME_BYTES] = {0};
    get_search_name(&addr, name);
    // An OBD adapter is not a phone: it is paired and flagged for the caller, and no hands-free
    // connection is started.
    if (is_obd_name(name)) {
        hfp_obd_found = 1;
        pairBt(&addr, nullptr);
        LOGE("%s error: Cur find obd, so return", "hfp_connect");
        return 255;
    }
    // A new attempt starts only from the fully idle state. A call that arrives during
    // HFP_CONNECTING falls through to the error path and returns 255.
    if (inst->currentConnection == HFP_CONN_NONE && !hfp_addr_zero(addr) && inst->b_connect == HFP_DISCONNECTED) {
        // A reconnect still waiting in its slot would otherwise fire in the middle of this
        // attempt.
        hfp_cancel_tid(HFP_TID_CONNECT_LAST);
        hfp_query_connect_delay(HFP_CONNECT_SUPERVISION_S);
        inst->b_connect = HFP_CONNECTING;
        send_hfp_connect_status(&addr, nullptr, TRELK_HF_CONNECTING);
        if (is_new) {
            // A device picked anew starts the back-off of hfp_connect_auto from the beginning.
            auto_connect_interval = 3;
            LOGI("because cur connect new addr, so set 3s auto connecttime");
        }
        LOGI("%s addr(%04X:%02X:%06X): time(%d)", "hfp_connect", addr.nap, addr.uap, addr.lap,
             static_cast<int>(auto_connect_interval));
        connect_requested = 1;
        if (get_reboot() == TRELK_RESTART_RESET) set_reboot(TRELK_RESTART_CRASH);
        autoaddr = addr;
        hfp_post(HfServiceConnectReqBuild(lap, uap_nap));
        return 1;
    }
    LOGE("%s error: b_connect(%d) || theAddr=0 || currentConnection(%d)", "hfp_connect", inst->b_connect,
         inst->currentConnection);
    // The request is refused but not lost: its address becomes the current one, which is where
    // hfp_connect_last looks first outside test mode.
    if (inst->b_connect == HFP_DISCONNECTING && !hfp_addr_zero(addr)) {
        set_current_addr(lap, uap_nap);
        connectlast_pending = 1;
        LOGI("%s Because Cur Disconnecting, so wait disconnected and connectlast", "hfp_connect");
    }
    BdAddr current{};
    get_current_addr(&current);
    // Another device was chosen while an attempt is under way. Nothing is posted for it; its
    // address is only noted in autoaddr, and the call still returns 255.
    if (is_new && inst->b_connect == HFP_CONNECTING && !addr_eq(current, addr)) {
        autoaddr = addr;
        ack_flag = 1;
        auto_connect_interval = 3;
        LOGI("because cur connect addr is not autoconnect addr, so copy curaddr to autoaddr");
    }
    return 255;
}

extern "C" void hfp_connect_last(void) {
    HfpLock lock;
    hfp_cancel_tid(HFP_TID_CONNECT_LAST);
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    BdAddr addr{};
    // The address comes from the test setting in test mode, otherwise from the current device. If
    // that is all zero, the stored last device is read and made current.
    if (test_mode_flag != 0) {
        addr = test_addr;
    } else {
        get_current_addr(&addr);
    }
    if (hfp_addr_zero(addr)) {
        trelk_read_configure(e_lastdev_addr, &addr, sizeof addr);
        set_current_addr(addr.lap, hfp_uap_nap(addr));
    }
    if (inst->currentConnection == HFP_CONN_NONE && !hfp_addr_zero(addr)) {
        LOGI("%s addr(%04X:%02X:%06X)", "hfp_connect_last", addr.nap, addr.uap, addr.lap);
        // Passing 0 for is_new keeps auto_connect_interval as it is, so the back-off carries on
        // over repeated attempts.
        hfp_connect(addr.lap, hfp_uap_nap(addr), 0);
        return;
    }
    LOGE("%s error: currentConnection(%d) || addr(%04X:%02X:%06X)", "hfp_connect_last", inst->currentConnection,
         addr.nap, addr.uap, addr.lap);
    // Covers the case where a connection is still current. With none current, hfp_connect makes
    // the same note itself.
    if (inst->b_connect == HFP_DISCONNECTING) {
        connectlast_pending = 1;
        LOGI("%s Because Cur Disconnecting, so wait disconnected and connectlast", "hfp_connect_last");
    }
}

extern "C" void hfp_connect_delay(uint32_t seconds) {
    HfpLock lock;
    LOGI("%s time_second:%d", "hfp_connect_delay", static_cast<int>(seconds));
    // Comes before the closed check, so that a closed Bluetooth leaves no earlier reconnect
    // pending.
    hfp_cancel_tid(HFP_TID_CONNECT_LAST);
    if (g_bt_closed != 0) {
        LOGE("%s error: bt_closed", "hfp_connect_delay");
        return;
    }
    // The product is 32 bits wide, so the delay must stay below 4295 s; the back-off goes no
    // higher than 120 s.
    hfp_arm_tid(HFP_TID_CONNECT_LAST, seconds * kSecond, connect_last_fired);
}

extern "C" void hfp_query_connect_delay(uint32_t seconds) {
    HfpLock lock;
    // A running supervision keeps its deadline. hfp_arm_tid alone would cancel it and start the
    // time afresh with each call.
    if (get_hfp_tid(HFP_TID_CONNECT) != 0) return;
    hfp_arm_tid(HFP_TID_CONNECT, seconds * kSecond, hfp_query_connect_delay_handle);
}

extern "C" uint8_t hfp_connect_auto(void) {
    HfpLock lock;
    if (g_instData_hfp == nullptr) return 255;
    uint8_t autoconnect = pbap_getAutoConnect();
    // A lost link is retried even when automatic connection is switched off.
    if (autoconnect == 0 && LostFlag == 0) {
        LOGE("%s error: auto(%d) LostFlag(%d)", "hfp_connect_auto", autoconnect, LostFlag);
        return 255;
    }
    uint8_t a2dp = get_a2dp_state();
    if (a2dp != 0 || test_mode_flag != 0) {
        // While music is connected or a test runs, the interval does not grow: it is set back to 3
        // s unless it is 6.
        if (auto_connect_interval != 6) auto_connect_interval = 3;
        LOGI("%s because cur a2dp(%d) || test_mode(%d), so delay %d s connect hfp", "hfp_connect_auto", a2dp,
             test_mode_flag, static_cast<int>(auto_connect_interval));
        hfp_connect_delay(auto_connect_interval);
        return 1;
    }
    // Arms with the present interval and only then raises it for the next round. Starting at 3 the
    // delays are 3, 12, 48 and then 120 s, as 48 * 4 = 192 is cut to the limit. Starting at 6 they
    // are 6, 12, 48 and 120 s.
    hfp_connect_delay(auto_connect_interval);
    if (auto_connect_interval == 6) {
        auto_connect_interval = 12;
    } else if (auto_connect_interval < 120) {
        auto_connect_interval *= 4;
    }
    if (auto_connect_interval > 120) auto_connect_interval = 120;
    return 1;
}

// Returns 1 when a disconnect was posted and 0 when it was refused, unlike hfp_connect, which
// refuses with 255.
extern "C" uint8_t hfp_disconnect(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return 0;
    LOGI("%s b_connect(%d)", "hfp_disconnect", inst->b_connect);
    if (inst->currentConnection != HFP_CONN_NONE && inst->b_connect != HFP_DISCONNECTING) {
        // Neither a waiting reconnect nor the delayed connected step may run once the link is
        // being taken down.
        hfp_cancel_tid(HFP_TID_CONNECT_LAST);
        hfp_cancel_tid(HFP_TID_CONNECTED);
        if (get_hfp_tid(HFP_TID_DISCONNECT) == 0)
            hfp_arm_tid(HFP_TID_DISCONNECT, HFP_DISCONNECT_SUPERVISION_S * kSecond,
                        hfp_query_disconnect_delay_handle);
        connect_requested = 0;
        inst->b_connect = HFP_DISCONNECTING;
        hfp_post(HfDisconnectReqBuild(inst->currentConnection));
        return 1;
    }
    LOGE("%s error: currentConnection(%d) b_connect(%d)", "hfp_disconnect", inst->currentConnection,
         inst->b_connect);
    return 0;
}

extern "C" void disconnect_lastaddr_handle(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // Any other state means that a hands-free link exists or is changing, and dropping all
    // connections would cut it.
    if (inst->b_connect != HFP_DISCONNECTED) {
        LOGI("%s disconnected_s != g_instData_hfp->b_connect(%d)", "disconnect_lastaddr_handle", inst->b_connect);
        return;
    }
    BdAddr addr{};
    get_current_addr(&addr);
    // The address found here feeds only the log line; the disconnect itself takes none.
    if (hfp_addr_zero(addr)) trelk_read_configure(e_lastdev_addr, &addr, sizeof addr);
    hciDisconnectAllConnection();
    dm_hci_write_pagescan_activity(256, 18, nullptr);
    LOGI("%s : %04X:%02X:%06lX", "disconnect_lastaddr_handle", addr.nap, addr.uap,
         static_cast<unsigned long>(addr.lap));
}

// ---- calls ----

extern "C" uint8_t hfp_AnswerCall(void) {
    HfpLock lock;
    // Done first, so that an answer by hand also removes the waiting automatic one.
    hfp_cancel_tid(HFP_TID_AUTO_ANSWER);
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr || inst->currentConnection == HFP_CONN_NONE) return 255;
    // Besides a ringing call, an outgoing one and a waiting second call are accepted.
    if (!(inst->b_talking == HFP_TALK_OUTGOING || inst->b_talking == HFP_TALK_INCOMING ||
          inst->b_call_another == HFP_OTHER_CALL_ACTIVE))
        return 255;
    hfp_ringstop();
    hfp_post(HfAnswerReqBuild(inst->currentConnection));
    // This one-shot lies outside the slots, so hfp_cancel_tid cannot stop it.
    hfp_after(HFP_ANSWER_REPEAT_US, answer_repeat_fired);
    return 1;
}

extern "C" void hfp_AcceptIncoming(void) {
    HfpLock lock;
    if (g_instData_hfp == nullptr) return;
    // With a second call waiting, a plain answer is not enough, as the current call has to give
    // way to it.
    if (g_instData_hfp->b_call_another == HFP_OTHER_CALL_ACTIVE) {
        hfp_HangUpCurrentAcceptWait();
    } else {
        hfp_AnswerCall();
    }
}

extern "C" void hfp_HangUp(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // Voice dialling comes before any call exists, so hanging up then cancels the dialling and
    // leaves the call state alone.
    if (hfp_voice_dial_active != 0) {
        hu_cancel_voice_dial();
        return;
    }
    // A pending hang-up slot means that an earlier hang-up is still being supervised, and another
    // is refused until then.
    if (inst->currentConnection != HFP_CONN_NONE && (inst->b_talking != 0 || inst->b_call_another != 0) &&
        get_hfp_tid(HFP_TID_HANGUP) == 0) {
        if (inst->b_call_another == HFP_OTHER_CALL_ACTIVE) {
            LOGI("%s: 3 == g_pInstData->b_call_another, g_cOtherCallFlag(%d)\n", "[OTHERCALL]", g_cOtherCallFlag);
            hfp_arm_tid(HFP_TID_HANGUP_OTHER, HFP_HANGUP_OTHER_US, hfp_hangupother_delay_handle);
            hfp_HangUpCurrentAcceptWait();
            return;
        }
        hfp_hangup_query_delay(HFP_HANGUP_SUPERVISION_S);
        hfp_ringstop();
        uint32_t now = sched_time_now();
        // Unsigned subtraction keeps the guard right when the counter wraps: from 0xFFFFFF00 to
        // 0x100 it gives 0x200, or 512 us, and the second press is ignored.
        if (last_hangup_time != 0 && now - last_hangup_time <= HFP_HANGUP_GUARD_US) {
            LOGE("%s error: hfp_HangUpTimeOut", "hfp_HangUp");
            return;
        }
        // Zero stands for "no hang-up yet", so a clock reading of exactly 0 is stored as 1.
        last_hangup_time = now != 0 ? now : 1;
        // Phones of this kind are sent the end request twice, here and again below.
        if (g_phonetype == HF_PHONE_TWO_CALL_ENDS) hfp_post(HfCallEndReqBuild());
        inst->b_rehuangup_call = 1;
        hfp_post(HfCallEndReqBuild());
        return;
    }
    LOGE("%s error: Connection(%d) talking(%d) call_anther(%d) hangupId(%d) fail", "hfp_HangUp",
         inst->currentConnection, inst->b_talking, inst->b_call_another,
         static_cast<int>(get_hfp_tid(HFP_TID_HANGUP)));
}

extern "C" void hfp_HangUpWaitCall(void) {
    HfpLock lock;
    if (g_instData_hfp == nullptr || !has_call(g_instData_hfp)) return;
    hfp_post(HfCallHandlingReqBuild(0, 0));
}

extern "C" void hfp_HangUpCurrentAcceptWait(void) {
    HfpLock lock;
    if (g_instData_hfp == nullptr || !has_call(g_instData_hfp)) return;
    LOGI("FirstSendOtherCallNumber : %d", FirstSendOtherCallNumber);
    // The flag works as a latch: the first press posts request 1, and while the flag stays set a
    // further press goes to hfp_HangUpWaitCall, which posts request 0.
    if (FirstSendOtherCallNumber == 0) {
        FirstSendOtherCallNumber = 1;
        g_cOtherCallWaitOrHangup = 1;
        hfp_post(HfCallHandlingReqBuild(1, 0));
    } else {
        hfp_HangUpWaitCall();
    }
}

extern "C" void hfp_HoldCurrentAcceptWait(void) {
    HfpLock lock;
    LOGI("%s\n", "[OTHERCALL]");
    if (g_instData_hfp == nullptr || !has_call(g_instData_hfp)) return;
    // Set before the request goes out, so that the flag is in place when the phone's answer is
    // handled.
    g_ctransferwait = 1;
    hfp_post(HfCallHandlingReqBuild(3, 0));
    hfp_arm_transferwait_timer();
}

// In the Hands-Free Profile, CHLD=3 joins the held call to the active one. It needs no lock here,
// as it touches no instance state.
extern "C" void hfp_MergeCalls(void) { at_send_cmd("AT+CHLD=3\r"); }

extern "C" void hfp_Dail(const char *number, uint8_t len) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // A b_dail_fail of 1 marks a dial attempt still open and blocks a second one. The null and
    // length tests stand before dialable, which reads the bytes.
    if (inst->currentConnection == HFP_CONN_NONE || number == nullptr || len == 0 || inst->b_talking != 0 ||
        inst->b_dail_fail == 1 || !dialable(number, len)) {
        LOGE("%s b_talking(%d) b_dail_fail(%d) hfpstatus(%d)So return", "hfp_Dail", inst->b_talking,
             inst->b_dail_fail, inst->b_connect);
        return;
    }
    char dialled[HFP_NUMBER_BYTES] = {0};
    // The source need not be terminated: at most 127 bytes are copied into a zeroed buffer, so a
    // NUL follows.
    memcpy(dialled, number, len < HFP_NUMBER_BYTES - 1 ? len : HFP_NUMBER_BYTES - 1);
    LOGI("%s number(%s)", "hfp_Dail", dialled);
    inst->b_dail_fail = 1;
    hfp_arm_tid(HFP_TID_DIAL, HFP_DIAL_SUPERVISION_S * kSecond, hfp_query_dail_handle);
    if (g_phonetype != HF_PHONE_NO_DIAL_RETRY) {
        // This check comes after 3 s, ahead of the 6 s supervision armed above.
        hfp_after(HFP_DIAL_RETRY_US, dial_retry_fired);
    } else {
        LOGI("%s find Lenovo A628t so return", "hfp_query_DailTimeOut");
    }
    char cmd[HFP_DIAL_CMD_BYTES];
    hfp_format_dial(cmd, dialled);
    // Keeps up to 127 characters, though the command itself carries no more than 58 of them.
    memcpy(inst->current_number, dialled, sizeof inst->current_number);
    at_send_cmd(cmd);
}

extern "C" void hfp_ReDail(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // AT+BLDN belongs to the Hands-Free Profile, so a headset connection is turned down.
    if (inst->currentConnection == HFP_CONN_HF && inst->b_talking == 0) {
        at_send_cmd("AT+BLDN\r");
        return;
    }
    LOGE("%s error: b_talking(%d)", "hfp_ReDail", inst->b_talking);
}

extern "C" void hfp_TransmitDTMFCode(char code) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    unsigned char c = static_cast<unsigned char>(code);
    // Only a printable digit goes into the command: a CR would end it early.
    if (inst->currentConnection != HFP_CONN_NONE && inst->b_talking == HFP_TALK_TALKING && c > 0x20 && c < 0x7F &&
        c != ';') {
        // "AT+VTS=", one digit, the CR and the NUL take 10 of the 16 bytes.
        char cmd[16];
        snprintf(cmd, sizeof cmd, "AT+VTS=%c\r", code);
        at_send_cmd(cmd);
        return;
    }
    LOGE("%s error: b_talking(%d)", "hfp_TransmitDTMFCode", inst->b_talking);
}

namespace {
void report_audio_place() {
    // A real link handle lies below HF_SCO_HANDLE_NONE, so the handle alone tells where the audio
    // is.
    if (g_hfp_sco_handle < HF_SCO_HANDLE_NONE) {
        send_audio_remote();
    } else {
        send_audio_local();
    }
}
}  // namespace

extern "C" void hfp_Transfer(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // Audio can be moved only during an active call. Otherwise the head unit is just told the
    // present place, so that its display matches.
    if (inst->b_talking != HFP_TALK_TALKING) {
        report_audio_place();
        LOGI("%s g_instData_hfp->b_talking(%d) So Return", "hfp_Transfer", inst->b_talking);
        return;
    }
    // Only a missing link is opened. If one is already up, the place is reported again and nothing
    // is requested.
    if (g_hfp_sco_handle == HF_SCO_HANDLE_NONE) {
        BdAddr addr{};
        get_current_addr(&addr);
        dm_sync_connect(inst->queue, 0, &addr, 8000, 8000, 10, 0x60, 255, 0x38F);
        return;
    }
    LOGE("%s error: error g_hfp_sco_handle=0x%x", "hfp_Transfer", g_hfp_sco_handle);
    send_audio_remote();
}

extern "C" void hfp_TransferBack(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    if (inst->b_talking == HFP_TALK_TALKING) {
        // The mirror of hfp_Transfer: with no link the audio is already on the phone, so only the
        // report goes out; otherwise the link is closed.
        if (g_hfp_sco_handle == HF_SCO_HANDLE_NONE) {
            send_audio_local();
            LOGE("%s error: error g_hfp_sco_handle = 0xFFFF", "hfp_TransferBack");
        } else {
            dm_sync_disconnect(g_hfp_sco_handle, 0x13);
        }
        return;
    }
    LOGI("%s  g_instData_hfp->b_talking(%d) So Return", "hfp_TransferBack", inst->b_talking);
    report_audio_place();
}

extern "C" void hfp_ring(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    LOGI("%s b_talking = %d", "hfp_ring", inst->b_talking);
    // A late ring event finds the call answered or gone and must not start the ringer again.
    if (inst->b_talking == HFP_TALK_INCOMING) {
        send_ring_on();
        ring_start();
    } else {
        ring_started = 0;
    }
}

// Does not look at the call state, so the answer and hang-up paths can call it whether or not a
// ring is sounding.
extern "C" void hfp_ringstop(void) {
    HfpLock lock;
    send_ring_off();
    ring_stop();
    ring_started = 0;
}

// ---- queries and settings ----

extern "C" uint8_t hfp_IsAutoAnswer(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) {
        LOGE("%s g_instData_hfp == NULL", "hfp_IsAutoAnswer");
        return 0;
    }
    uint32_t value = 0;
    // A failed read or a stored value above 10 leaves the last good setting in force.
    if (trelk_read_configure(e_autoanswer, &value, sizeof value) == CONFIG_ITEM_OK && value <= 10)
        inst->auto_answer = static_cast<uint8_t>(value);
    LOGI("%s autoanswer :%d", "hfp_IsAutoAnswer", inst->auto_answer);
    return inst->auto_answer;
}

extern "C" uint8_t hfp_SetAutoAnswer(uint8_t mode) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr || mode > 10) return 255;
    if (mode != inst->auto_answer) {
        inst->auto_answer = mode;
        // Widened to 32 bits because hfp_IsAutoAnswer reads the item back at that size.
        uint32_t value = mode;
        trelk_write_configure(e_autoanswer, &value, sizeof value);
    }
    return 1;
}

extern "C" void cind_sender(void) {
    HfpLock lock;
    HfpAppInstance *inst = g_instData_hfp;
    uint8_t talking = inst != nullptr ? inst->b_talking : 0;
    uint8_t playing = get_streaming_state();
    // The indicator query goes out only when the phone is reported as connected and neither a call
    // nor music is running.
    if (inst != nullptr && hfp_connected_sent == 1 && talking == 0 && playing == 0) {
        at_send_cmd("AT+CIND?\r");
        LOGI("%s send cind start, sync hfp state", "cind_sender");
        return;
    }
    LOGI("%s cur hfp disconnect(%d) || talking(%d) || a2dp play(%d), so return", "cind_sender", hfp_connected_sent,
         talking, playing);
}

extern "C" void test_reset_bt(void) {
    HfpLock lock;
    LOGI("%s Test Over, unlink Data And Reset", "test_reset_bt");
    send_hfp_connect_status(nullptr, nullptr, TRELK_HF_DISCONNECTED);
    test_mode_flag = 0;
    // When the restart state is test mode, the stored pairing data is kept and the process goes
    // on.
    if (get_reboot() == TRELK_RESTART_TEST_MODE) return;
    unlink(root_path("/data/kvt/bt_conf.ini").c_str());
    unlink(root_path("/data/kvt/sc_db.db").c_str());
    // Pushes the deletions to storage before the process ends.
    sync();
    usleep(50000);
    trelk_exit_process("test_reset_bt");
}

// The slot-9 auto-answer, armed on a ring.
extern "C" void hfp_arm_auto_answer(uint8_t seconds) {
    HfpLock lock;
    // The first ring sets the deadline and later rings leave it alone. With a 5 s delay and a ring
    // every 3 s, restarting the timer would put the answer off for as long as the phone rings.
    if (get_hfp_tid(HFP_TID_AUTO_ANSWER) != 0) return;
    hfp_arm_tid(HFP_TID_AUTO_ANSWER, seconds * kSecond, auto_answer_fired);
}
