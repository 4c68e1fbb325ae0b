// The hands-free manager's upstream primitives: connection and call state,
// call audio, ring, indicators and current-call entries.
#include <stdio.h>
#include <string.h>

#include "av_api.h"
#include "call_audio_api.h"
#include "config_items.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "dm_lib.h"
#include "hf_app.h"
#include "hf_app_quirks.h"
#include "hf_app_results.h"
#include "hf_app_threeway.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "phonebook_at.h"
#include "plc.h"
#include "sc_app.h"
#include "sco_hook.h"
#include "service_api.h"
#include "spp_api.h"
#include "startup.h"
#include "trelk_log.h"

namespace {

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Checked by disconnection(): this reason starts an automatic reconnect there. A disconnect seen
// through status_ind() arrives with reason 0 and therefore takes the other branch.
constexpr uint8_t kReasonLinkLost = 0x17;
// The connect result on which service_connect_ind() deletes the pairing instead of trying again.
constexpr uint8_t kResultPairRejected = 0x31;
// Sent as the number of an incoming call by ring_ind() where the link itself gives none.
constexpr const char *kPlaceholderNumber = "0000";

// HFP_CONN_NONE doubles as the upper bound of the table: that value and anything above it give
// nullptr, so a selector from a primitive must go through here and the result be tested before
// use.
HfpConnSlot *slot_of(HfpAppInstance *inst, uint8_t index) {
    return index < HFP_CONN_NONE ? &inst->connections[index] : nullptr;
}

// Plain void functions without arguments, in the form hfp_after() takes as its callback, so that
// the steps below can be put off without carrying state along.
void disconnect_fired() { hfp_disconnect(); }
void disconnect_lastaddr_fired() { disconnect_lastaddr_handle(); }
void connect_last_fired() { hfp_connect_last(); }
void test_reset_fired() { test_reset_bt(); }
void reject_fired() { hfp_reject_process(); }
void audio_on_report_fired() { hfp_audio_on_report(); }

// Reads the handle from the slot, so it has to run before the caller sets sco_handle to
// HF_SCO_HANDLE_NONE. The tap is removed before the call audio is stopped.
void stop_call_audio(HfpConnSlot *slot) {
    hci_clear_event_tap(slot != nullptr ? slot->sco_handle : g_hfp_sco_handle);
    hfp_stop_call_audio();
}

// ---- service connection ----

void service_connect_ind(HfpAppInstance *inst, const HF_SERVICE_CONNECT_IND_T *ind) {
    // This indication is the outcome of a connect attempt, good or bad, so the timers still
    // pending for connecting or disconnecting are dropped before any state changes.
    hfp_cancel_tid(HFP_TID_DISCONNECT);
    hfp_cancel_tid(HFP_TID_CONNECT);
    hfp_cancel_tid(HFP_TID_CONNECT_LAST);
    // Done for failed results too. disconnection() makes the opposite change from CRASH to RESET
    // for a disconnect other than a link loss.
    if (get_reboot() == TRELK_RESTART_RESET) set_reboot(TRELK_RESTART_CRASH);
    const BdAddr addr = ind->bd_addr;
    const uint8_t index = ind->selector;
    HfpConnSlot *slot = slot_of(inst, index);
    // Success counts only with a usable selector; a successful result whose selector has no slot
    // falls through to the failure path below.
    if (ind->result == HF_RESULT_SUCCESS && slot != nullptr) {
        if (get_search_state()) searchStop();
        // Zero or a negative answer from the lookup is stored as 0, so a negative code never turns
        // into a huge unsigned class. ring_ind() later derives the device type from this value.
        int32_t cod = get_remote_device_cod_fromfile(addr.lap, hfp_uap_nap(addr));
        inst->remote_cod = cod > 0 ? static_cast<uint32_t>(cod) : 0;
        char text[13];
        addr_to_str(text, &addr);
        if (index == HFP_CONN_HF) {
            LOGI("%s Service level Connection esatblished to: %s(%d)", "handleHfPrim", text, index);
        } else {
            LOGI("%s Headset connected to %s(%d)(%d)", "handleHfPrim", text, index,
                 static_cast<int>(cod_to_device_type(inst->remote_cod)));
        }
        // A feature mask of 0 leaves the stored one in place, as does a headset connection.
        if (index == HFP_CONN_HF && ind->ag_features != 0) inst->ag_features = ind->ag_features;
        connectlast_pending = 0;
        hfp_link_supervision = 0;
        LostFlag = 0;
        ack_flag = 0;
        clcc_process = 0;
        // The interval after a good connection; disconnection() raises it to 6 when the link is
        // lost.
        auto_connect_interval = 3;
        slot->connected = 1;
        slot->addr = addr;
        inst->currentConnection = index;
        inst->b_connect = HFP_CONNECTED;
        inst->b_call_another = 0;
        // A number left from an earlier call would make callsetup() and call_indicator() treat the
        // next call's number as known and report it under the wrong one.
        memset(inst->remote_name, 0, sizeof inst->remote_name);
        memset(inst->current_number, 0, sizeof inst->current_number);
        g_cOtherCallFlag = 0;
        hfp_cancel_othercall_timer();
        OtherCallFunc();
        // The link is already recorded as connected at this point, so the later disconnect finds
        // consistent state. Returning here skips the set-up commands, the saving of the last
        // device and the delayed connected report.
        if (bluetooth_isActive() != 1 || is_switch_whitelist(text) == 1) {
            LOGI("%s Because BT is Close(%d) || whitelist, SO hfp Must Disconnect", "handleHfPrim",
                 bluetooth_isActive());
            hfp_after(100000, disconnect_fired);
            return;
        }
        hfp_cancel_tid(HFP_TID_CONNECTED);
        request_remote_name(addr.lap, hfp_uap_nap(addr));
        phonebook_at_reset();
        autoaddr = BdAddr{};
        set_current_addr(addr.lap, hfp_uap_nap(addr));
        // Placed after the check above, so a device that is about to be disconnected again does
        // not replace the stored last device.
        trelk_write_configure(e_lastdev_addr, &addr, sizeof addr);
        at_send_cmd("AT+CGMI\r");
        at_send_cmd("AT+CGMM\r");
        PhoneBook_Query_Setting();
        // NREC=0 asks the phone to switch off its own echo cancelling and noise reduction; this
        // side starts its own audio processing in audio_ind(). CLIP=1 below asks for the caller's
        // number along with the ring.
        at_send_cmd("AT+NREC=0\r");
        at_send_cmd("AT+CSCS=?\r");
        at_send_cmd("AT+CLIP=1\r");
        // The connected report is delayed. If a call turns out to be active first,
        // call_indicator() cancels this timer and sends the connected status itself, so the
        // application learns of the link before the call.
        hfp_arm_tid(HFP_TID_CONNECTED, HFP_CONNECTED_DELAY_US, send_hfp_connected);
        return;
    }
    LOGE("%s error: failed result code: 0x%x(%d) switch(%d) ack_flag(%d)", "handleHfPrim", ind->result,
         ind->result, index, ack_flag);
    hfp_link_supervision = 0;
    // Interval and window count in slots of 0.625 ms: 256 slots are 160 ms and 18 slots are 11.25
    // ms. With no link up, the unit thus listens for a paging phone for 11.25 ms out of every 160
    // ms. disconnection() sets the same values.
    dm_hci_write_pagescan_activity(256, 18, nullptr);
    inst->b_connect = HFP_DISCONNECTED;
    // Another address is waiting, so this failure is not reported and that address is tried at
    // once. Clearing ack_flag before the new attempt keeps a second failure from coming back into
    // this branch.
    if (ack_flag == 1 && !hfp_addr_zero(autoaddr)) {
        set_current_addr(autoaddr.lap, hfp_uap_nap(autoaddr));
        ack_flag = 0;
        hfp_connect_last();
        return;
    }
    autoaddr = BdAddr{};
    set_current_addr(addr.lap, hfp_uap_nap(addr));
    send_hfp_connect_status(&addr, nullptr, TRELK_HF_DISCONNECTED);
    // The application has been told of the failure by now; what differs is the follow-up. A
    // rejected pairing is removed and not retried, other failures go to the automatic connect, and
    // a running search suppresses that.
    if (ind->result == kResultPairRejected) {
        LOGI("%s because the phone reject paired, so delete pair and cancel auto connect hfp", "handleHfPrim");
        unpairBt(&addr);
        hfp_after(200000, disconnect_lastaddr_fired);
    } else if (!get_search_state()) {
        hfp_connect_auto();
    } else {
        LOGI("%s because cur searching, so cancel connect auto", "handleHfPrim");
    }
}

// ---- disconnection ----

void disconnection(HfpAppInstance *inst, uint8_t index, uint8_t reason) {
    // Takes down the state of a link, called for HF_DISCONNECT_IND and by status_ind(). Setting
    // b_connect to HFP_DISCONNECTED early is what stops a later disconnected status from running
    // all of this again.
    LOGI("%s result(0x%02X)(%d)", "handleHfPrim", reason, index);
    HfpConnSlot *slot = slot_of(inst, index);
    if (slot != nullptr) slot->connected = 0;
    hfp_link_supervision = 0;
    inst->b_rehuangup_call = 0;
    inst->b_dail_fail = 0;
    inst->b_connect = HFP_DISCONNECTED;
    inst->currentConnection = HFP_CONN_NONE;
    g_phonetype = 0;
    hfp_mic_muted = 0;
    ack_flag = 0;
    talking_without_number = 0;
    hfp_cancel_tid(HFP_TID_CONNECTED);
    hfp_cancel_tid(HFP_TID_DISCONNECT);
    hfp_cancel_tid(HFP_TID_CONNECT);
    hfp_cancel_tid(HFP_TID_DIAL);
    // The id is zeroed after the cancel because 0 stands for no timer; a stale id would be
    // cancelled again at the next disconnect.
    if (hfp_music_reconnect_tid != 0) {
        sched_timer_cancel(hfp_music_reconnect_tid, nullptr, nullptr);
        hfp_music_reconnect_tid = 0;
    }
    at_sender_cancel();
    hfp_ringstop();
    dm_hci_write_pagescan_activity(256, 18, nullptr);
    LOGI("%s #%d ABNORMAL_LINK_DISCONNECT", "handleHfPrim", 1669);
    char text[13] = {0};
    if (slot != nullptr) addr_to_str(text, &slot->addr);
    // A lost link is recorded as CRASH and reconnected automatically with the longer interval.
    // With another reason FRESH or CRASH becomes RESET, which the next connect result turns back
    // into CRASH.
    if (reason == kReasonLinkLost) {
        LOGI("%s Link lost to %s", "handleHfPrim", text);
        auto_connect_interval = 6;
        LostFlag = 1;
        set_reboot(TRELK_RESTART_CRASH);
        hfp_connect_auto();
    } else {
        if (get_reboot() == TRELK_RESTART_FRESH || get_reboot() == TRELK_RESTART_CRASH)
            set_reboot(TRELK_RESTART_RESET);
        LOGI("%s Disconnect ind received from: %s reboot(%d)", "handleHfPrim",
             index == HFP_CONN_HF ? "Handsfree Gateway" : "Audio Gateway", get_reboot());
    }
    memset(inst->current_number, 0, sizeof inst->current_number);
    pbap_disconnect();
    // Reached with a handle when the link went down before an audio-off indication arrived;
    // audio_ind() clears the handle otherwise and there is nothing left to stop.
    if (slot != nullptr && slot->sco_handle != HF_SCO_HANDLE_NONE) {
        // Must come before the next line, since the helper takes the handle to untap from this
        // slot.
        stop_call_audio(slot);
        slot->sco_handle = HF_SCO_HANDLE_NONE;
        slot->audio_on = 0;
        g_hfp_sco_handle = HF_SCO_HANDLE_NONE;
    }
    // Read before the clear below, because the reconnect branch has to put this address back.
    BdAddr last{};
    get_current_addr(&last);
    clear_current_addr();
    autoaddr = BdAddr{};
    // A connect request that came in while the old link was still being taken down is carried out
    // now, after a delay. Without one, the last address is disconnected instead.
    if (connectlast_pending) {
        connectlast_pending = 0;
        LOGI("%s Becase disconnecting recive connectedlast", "handleHfPrim");
        // hfp_connect set the address to reconnect to before the address was cleared.
        set_current_addr(last.lap, hfp_uap_nap(last));
        hfp_after(1000000, connect_last_fired);
    } else {
        uint32_t mode = trelk_read_link_mode();
        // In mode 2 any nonzero channel qualifies, in other modes just channel 2. Channel 1
        // therefore passes in mode 2 but not in mode 1, while channel 2 passes in both. The
        // deactivation follows only if disconnect_lastspp() returns 0.
        if ((mode == 2 && hfp_projection_channel != 0) || (mode != 2 && hfp_projection_channel == 2)) {
            if (disconnect_lastspp() == 0) startDeactivateandroidauto();
        }
        hfp_after(500000, disconnect_lastaddr_fired);
    }
    // In test mode the application gets no disconnected status from here; the delayed test reset
    // takes its place.
    if (test_mode_flag == 0) {
        BdAddr current{};
        get_current_addr(&current);
        send_hfp_connect_status(&current, inst->remote_name, TRELK_HF_DISCONNECTED);
    } else {
        hfp_after(1000000, test_reset_fired);
    }
}

// ---- call audio ----

void audio_ind(HfpAppInstance *inst, const HF_AUDIO_EXT_IND_T *ind) {
    // Switching off is handled and reported at once. Switching on prepares the audio processing,
    // taps the link's data and reports after a delay.
    LOGI("%s %s Audio is %s linktype(%i) rehuangup(%i) handle(%02x)\n", "handleHfPrim", hfp_conn_name(ind->selector),
         ind->audio_on ? "ON" : "OFF", ind->link_type, inst->b_rehuangup_call, ind->handle);
    HfpConnSlot *slot = slot_of(inst, ind->selector);
    // Saved before the slot is overwritten: on switch-off the slot's handle becomes
    // HF_SCO_HANDLE_NONE, yet the tap has to be removed from the handle that was in use.
    const uint16_t old_handle = slot != nullptr ? slot->sco_handle : g_hfp_sco_handle;
    if (slot != nullptr) {
        slot->audio_on = ind->audio_on ? 1 : 0;
        // Keeps the rule that a slot holds a real handle exactly while its audio is on;
        // disconnection() relies on it to decide whether audio needs stopping.
        slot->sco_handle = ind->audio_on ? ind->handle : HF_SCO_HANDLE_NONE;
    }
    if (!ind->audio_on) {
        inst->b_rehuangup_call = 0;
        g_hfp_sco_handle = HF_SCO_HANDLE_NONE;
        send_hfp_audio_status(TRELK_AUDIO_LOCAL);
        hci_clear_event_tap(old_handle);
        hfp_stop_call_audio();
        return;
    }
    g_hfp_sco_handle = ind->handle;
    hfp_ringstop();
    // A hang-up still owed is carried out once audio is up. The flag is cleared first, so one
    // request leads to one reject, and switching audio off drops the request.
    if (inst->b_rehuangup_call) {
        inst->b_rehuangup_call = 0;
        hfp_after(1000000, reject_fired);
    }
    // The tap goes in last: from then on inComingScoSound() can be handed data, and by that time
    // both the loss concealment and the audio processing are set up.
    plc_init();
    apm_start(apm_hooks_init(0));
    hci_set_event_tap(ind->handle, inComingScoSound);
    hfp_after(500000, audio_on_report_fired);
}

// ---- ring ----

void ring_ind(HfpAppInstance *inst, uint8_t selector) {
    // The phone repeats its ring indication, so ring_started lets the tone and the incoming status
    // start once per call. Repeats go straight to the automatic answer.
    LOGI("%s ringtid %d", "handleHfPrim", ring_started);
    if (ring_started == 0) {
        if (selector == HFP_CONN_HS) {
            // A headset link has no call indicators: its ring is the
            // incoming call itself, its number unknown.
            LOGI("%s current is headset\n", "handleHfPrim");
            send_hfp_call_status(TRELK_INCOMING, kPlaceholderNumber);
            hfp_ring();
        } else {
            hfp_ring();
            // A device of this type gets its incoming status from the ring, under the placeholder
            // number. For other hands-free links the status comes from callsetup().
            if (cod_to_device_type(inst->remote_cod) == 1) {
                LOGI("%s current is pc\n", "handleHfPrim");
                send_hfp_call_status(TRELK_INCOMING, kPlaceholderNumber);
            }
        }
        ring_started = 1;
    }
    // Outside the check above, so repeated rings reach it too; an auto_answer of 0 turns the
    // feature off.
    if (inst->auto_answer != 0) hfp_arm_auto_answer(inst->auto_answer);
}

// ---- indicators ----

void wx_check() {
    // Used for an outgoing call whose number is unknown. wxflag and the timer together tell
    // callsetup() value 3 that the check has already been started, and call_indicator() cancels
    // the timer once the call is active.
    wxflag = 1;
    LOGI("%s CHECK WX TIME(%d)", "handleHfPrim", 200);
    hfp_arm_tid(HFP_TID_WX, HFP_WX_CHECK_US, wx_callsetup_process);
    hfp_query_clcc_delay(HFP_CLCC_DELAY_S);
}

// Values follow the hands-free profile: 0 no set-up, 1 incoming, 2 dialling, 3 ringing at the far
// end. With a number stored, the status goes up at once. Without one, the state is kept in
// b_talking and the current calls are queried; single_call_entry() then reports the call when its
// number arrives, choosing the status by b_talking.
void callsetup(HfpAppInstance *inst, uint8_t value) {
    hfp_cancel_tid(HFP_TID_CLIP);
    const bool known = inst->current_number[0] != '\0';
    switch (value) {
    case 0:
        if (inst->b_call_another != HFP_OTHER_CALL_ACTIVE) {
            // Set-up ending while still OUTGOING or INCOMING means the call was not answered,
            // hence the hang-up. Once call_indicator() has set TALKING, the same 0 merely marks
            // the end of dialling or ringing and must not end the call.
            if (inst->b_talking == HFP_TALK_OUTGOING || inst->b_talking == HFP_TALK_INCOMING) {
                if (inst->currentConnection != HFP_CONN_NONE && talking_without_number == 0) {
                    send_hfp_call_status(TRELK_HANGUP, inst->current_number);
                } else {
                    LOGI("%s Because send_talking(%d), so return", "handleHfPrim", talking_without_number);
                }
            } else {
                LOGI("%s Because %s, so return", "handleHfPrim", inst->b_talking == 0 ? "Idle" : "Talking");
            }
        } else if (inst->b_talking == 0) {
            send_hfp_call_status(TRELK_HANGUP, inst->current_number);
        } else {
            hfp_otherCall_callsetup0(inst);
        }
        return;
    case 1:
        if (inst->b_call_another != 0 || inst->b_talking != 0) {
            // A caller arriving during a call: unless another call is already tracked, the number
            // is asked for, and the state of the first call stays untouched.
            if (inst->b_call_another == 0) hfp_query_clip_delay(HFP_CLIP_DELAY_S);
            LOGI("%s Incomming call(%d)", "handleHfPrim", inst->b_talking);
        } else if (known) {
            send_hfp_call_status(TRELK_INCOMING, inst->current_number);
        } else {
            inst->b_talking = HFP_TALK_INCOMING;
            // Both queries are armed and whichever leads to an answer will do; clcc_ind() cancels
            // both timers when an entry arrives.
            hfp_query_clcc_delay(HFP_CLCC_DELAY_S);
            hfp_cancel_otherCall_clcc_timer();
            hfp_query_clip_delay(HFP_CLIP_DELAY_S);
            LOGI("%s Incomming call(%d)", "handleHfPrim", inst->b_talking);
        }
        return;
    case 2:
        // Dialling while already talking is a second call. Marking it here sends the following 0
        // values of callsetup and call to the three-way handling instead of ending the first call.
        if (inst->b_talking == HFP_TALK_TALKING) {
            if (inst->b_call_another == 0) inst->b_call_another = HFP_OTHER_CALL_ACTIVE;
            LOGI("%s The Othercall calling", "handleHfPrim");
            return;
        }
        // The phone has taken up the dialling, so the timer watching for a failed dial is no
        // longer needed.
        inst->b_dail_fail = 0;
        hfp_cancel_tid(HFP_TID_DIAL);
        if (hfp_audio_on(inst)) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
        if (known) {
            send_hfp_call_status(TRELK_OUTGOING, inst->current_number);
        } else {
            inst->b_talking = HFP_TALK_OUTGOING;
            wx_check();
        }
        return;
    case 3:
        inst->b_dail_fail = 0;
        hfp_cancel_tid(HFP_TID_DIAL);
        // With b_talking still 0 no earlier set-up step was recorded, for example when value 2 did
        // not come, so the outgoing call is started from here. Otherwise it is already known and
        // is not reported twice.
        if (inst->b_talking == 0) {
            if (known) {
                send_hfp_call_status(TRELK_OUTGOING, inst->current_number);
            } else {
                inst->b_talking = HFP_TALK_OUTGOING;
                if (wxflag == 0 && get_hfp_tid(HFP_TID_WX) == 0) {
                    wx_check();
                } else {
                    hfp_query_clcc_delay(HFP_CLCC_DELAY_S);
                }
            }
        } else {
            hfp_cancel_otherCall_clcc_timer();
        }
        return;
    default:
        return;
    }
}

// Value 1 makes the call active and 0 ends it. An unknown number is handled as in callsetup():
// note the state, query, and let single_call_entry() report.
void call_indicator(HfpAppInstance *inst, uint8_t value) {
    if (inst->currentConnection == HFP_CONN_NONE) return;
    const bool known = inst->current_number[0] != '\0';
    switch (value) {
    case 1:
        if (get_hfp_tid(HFP_TID_WX) != 0) {
            LOGI("%s Because cur wx enable, so skip cur talking", "handleHfPrim");
            hfp_cancel_tid(HFP_TID_WX);
        }
        hfp_ringstop();
        // A repeated 1 during a call stops here, so TALKING is not sent again.
        if (inst->b_talking == HFP_TALK_TALKING) return;
        if (hfp_connected_sent && known) {
            LOGI("%s Talking number=%s,%s", "handleHfPrim", inst->current_number, inst->current_number);
            send_hfp_call_status(TRELK_TALKING, inst->current_number);
            return;
        }
        // Reached when the number is unknown or the connected report is still waiting. In the
        // second case that report is sent now, ahead of the call status.
        hfp_cancel_tid(HFP_TID_CONNECTED);
        if (!hfp_connected_sent) {
            BdAddr addr{};
            get_current_addr(&addr);
            send_hfp_connect_status(&addr, inst->remote_name, TRELK_HF_CONNECTED);
            uuid_list_owed = 1;
        }
        if (known) {
            send_hfp_call_status(TRELK_TALKING, inst->current_number);
        } else {
            inst->b_talking = HFP_TALK_TALKING;
            // Marks an active call the application has not heard of yet. It holds back a hang-up
            // in callsetup() and makes the next entry with a number supply the missing steps.
            talking_without_number = 1;
            hfp_query_clcc_delay(HFP_CLCC_DELAY_S);
        }
        hfp_cancel_otherCall_clcc_timer();
        return;
    case 2:
        LOGI("%s call == 2(Calling)", "handleHfPrim");
        if (known) {
            send_hfp_call_status(TRELK_OUTGOING, inst->current_number);
        } else {
            inst->b_talking = HFP_TALK_OUTGOING;
            hfp_query_clcc_delay(HFP_CLCC_DELAY_S);
        }
        return;
    case 0:
        LOGI("%s call == 0 is instData->b_call_another[%d]", "handleHfPrim", inst->b_call_another);
        if (inst->b_call_another == HFP_OTHER_CALL_ACTIVE) {
            // With a second call tracked, 0 need not mean that the application's call is over, so
            // the three-way code decides.
            hfp_otherCall_call0(inst);
        } else if (!hfp_connected_sent || inst->b_talking == 0) {
            // Nothing was reported to the application, so the state is cleared without a hang-up
            // status.
            inst->b_talking = 0;
            inst->b_rehuangup_call = 0;
        } else {
            send_hfp_audio_status(TRELK_AUDIO_LOCAL);
            send_hfp_call_status(TRELK_HANGUP, inst->current_number);
        }
        return;
    default:
        return;
    }
}

// Sorts an indicator by its name. The names exclude each other, so at most one of the comparisons
// below acts; an unknown name does no more than reset the link supervision.
void ciev_ind(HfpAppInstance *inst, const HF_CIEV_IND_T *ind) {
    char name[HF_INDICATOR_NAME_MAX + 1];
    memcpy(name, ind->name, sizeof name);
    // Forces an end on the copied name, so the comparisons and the log cannot run past it even if
    // the field was filled completely.
    name[HF_INDICATOR_NAME_MAX] = '\0';
    LOGI("CIEV----%s = %d ,connect(%d) CurCall(%d) OtherCall(%d)--(%d)--", name, ind->value, inst->b_connect,
         inst->b_talking, inst->b_call_another, g_cOtherCallFlag);
    hfp_link_supervision = 0;
    if (strcmp(name, "signal") == 0) {
        g_signal_level = ind->value;
        send_signal_battery();
    }
    if (strcmp(name, "battchg") == 0) {
        // Other phones' levels are raised by one with 5 as the top: 0 becomes 1, 3 becomes 4, and
        // 4 and 5 both give 5. For HF_PHONE_APPLE the value is taken as it is, so 3 stays 3.
        uint8_t level = ind->value == 5 || g_phonetype == HF_PHONE_APPLE ? ind->value : static_cast<uint8_t>(ind->value + 1);
        g_battery_level = level;
        send_signal_battery();
    }
    if (strcmp(name, "callheld") == 0) hfp_otherCall_callheld(inst, ind->value);
    if (strcmp(name, "callsetup") == 0) callsetup(inst, ind->value);
    if (strcmp(name, "call") == 0) call_indicator(inst, ind->value);
}

// ---- current-call entries ----

void single_call_entry(HfpAppInstance *inst, const char *number) {
    // Stored before anything is sent, so later indicators find the number known and report
    // directly. A number longer than the field is cut to fit.
    snprintf(inst->current_number, sizeof inst->current_number, "%s", number);
    switch (inst->b_talking) {
    case HFP_TALK_TALKING:
        LOGI("%s HF_CALLSTATUS_TALKING (%s)", "handleHfPrim", number);
        // The call became active before its number was known, so OUTGOING goes out first and
        // TALKING follows; the application then sees a call begin before it is active.
        if (talking_without_number) {
            send_hfp_call_status(TRELK_OUTGOING, inst->current_number);
            talking_without_number = 0;
        }
        if (hfp_audio_on(inst)) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
        send_hfp_call_status(TRELK_TALKING, inst->current_number);
        break;
    case HFP_TALK_INCOMING:
        LOGI("%s  HF_CALLSTATUS_INCOMMING (%s)", "handleHfPrim", number);
        if (hfp_audio_on(inst)) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
        send_hfp_call_status(TRELK_INCOMING, inst->current_number);
        break;
    case HFP_TALK_OUTGOING:
        LOGI("%s HF_CALLSTATUS_CALLING (%s)", "handleHfPrim", number);
        if (hfp_audio_on(inst)) send_hfp_audio_status(TRELK_AUDIO_REMOTE);
        send_hfp_call_status(TRELK_OUTGOING, inst->current_number);
        break;
    default:
        // No call is in progress: the number stays stored but no status is sent.
        talking_without_number = 0;
        break;
    }
}

// Handles one entry of the current-call list. The three-way code sees it first, and its verdict
// decides whether the entry also describes the single call that is reported through
// single_call_entry().
void clcc_ind(HfpAppInstance *inst, const HF_CLCC_IND_T *ind) {
    hfp_cancel_tid(HFP_TID_CLIP);
    hfp_cancel_tid(HFP_TID_CLCC);
    char number[HFP_NUMBER_BYTES];
    // An entry of size 0 is passed as nullptr, so its number pointer is not used.
    hfp_number_from_entry(ind->number_size != 0 ? ind->number : nullptr, number, sizeof number);
    uint8_t verdict = hfp_otherCall_clcc(inst, ind, number);
    bool single;
    if (verdict == HFP_CLCC_AS_SINGLE) {
        single = true;
    } else if (verdict == HFP_CLCC_HANDLED) {
        single = talking_without_number != 0;
    } else {
        // Entry 2 belongs to a second call and is normally left out here. Index 1 passes; index 2
        // passes only while the active call still lacks its number.
        single = ind->index != 2 || talking_without_number != 0;
    }
    if (single && number[0] != '\0') single_call_entry(inst, number);
    // Cleared even if the entry had no number, so the wait ends with the first entry and
    // callsetup() may report hang-ups again.
    if (talking_without_number) talking_without_number = 0;
}

// The result is used directly as a log format with two string arguments, so a new entry needs
// exactly two %s. An unlisted status gives nullptr and is not logged.
const char *link_status_text(uint8_t status) {
    switch (status) {
    case 0: return "%s %s Link status: LINK_STATUS_CONNECTED\n";
    case 1: return "%s %s Link status: LINK_STATUS_HOLD\n";
    case 2: return "%s %s Link status: LINK_STATUS_SNIFF\n";
    case 3: return "%s %s Link status: LINK_STATUS_PARK\n";
    case 0xCA: return "%s %s Link status: LINK_STATUS_MAX_RECONNECT_TIME\n";
    default: return nullptr;
    }
}

void status_ind(HfpAppInstance *inst, const HF_STATUS_IND_T *ind) {
    if (ind->status == HF_STATUS_DISCONNECTED) {
        LOGI("%s HF_STATUS_IND %s Link status: LINK_STATUS_DISCONNECTED", "handleHfPrim", hfp_conn_name(ind->selector));
        HfpConnSlot *slot = slot_of(inst, ind->selector);
        if (slot != nullptr) slot->connected = 0;
        // Skipped when HF_DISCONNECT_IND has already done the work. The slot is marked unconnected
        // either way.
        if (inst->b_connect != HFP_DISCONNECTED) disconnection(inst, ind->selector, 0);
        return;
    }
    const char *text = link_status_text(ind->status);
    if (text != nullptr) LOGI(text, "handleHfPrim", hfp_conn_name(ind->selector));
}

// Logs the state and changes nothing. The value is a character, so it is compared with '0' to '2'
// and not with numbers.
void response_and_hold(const HF_VALUE_IND_T *ind) {
    LOGI("%s \nResponse and hold status: %c\n", "handleHfPrim", ind->value);
    switch (ind->value) {
    case '0': LOGI("%s  - Incoming call on hold\n", "handleHfPrim"); break;
    case '1': LOGI("%s  - Held incoming call accepted\n", "handleHfPrim"); break;
    case '2': LOGI("%s  - Held incoming call rejected\n", "handleHfPrim"); break;
    default: LOGI("%s ... error in btrh indication - unspecified value received\n", "handleHfPrim"); break;
    }
}

}  // namespace

// Entry point for the manager's primitives: takes the one in inst->current_prim, picks the record
// type by its type field and hands it to a helper above. Cases end in break, not return, so that
// the buffers are released at the bottom. Texts reached through a primitive are gone after that,
// and whatever must last has to be copied, as single_call_entry() does with the number.
extern "C" void handleHfPrim(HfpAppInstance *inst) {
    void *prim = inst->current_prim;
    if (prim == nullptr) return;
    const uint16_t type = static_cast<Primitive *>(prim)->type;
    switch (type) {
    case HF_DEACTIVATE_CFM:
        hfp_reset_instance(inst);
        break;
    case HF_DISCONNECT_IND: {
        auto *ind = static_cast<HF_DISCONNECT_IND_T *>(prim);
        disconnection(inst, ind->selector, ind->reason);
        break;
    }
    case HF_SERVICE_CONNECT_IND:
        service_connect_ind(inst, static_cast<HF_SERVICE_CONNECT_IND_T *>(prim));
        break;
    // The plain audio indication belongs to the manager's non-extended mode. This handler works
    // with HF_AUDIO_EXT_IND, which audio_ind() processes, so the plain form is logged as an error.
    case HF_AUDIO_IND:
        LOGE("%s error: RECEIVED HF_AUDIO_IND\n", "handleHfPrim");
        break;
    case HF_SPEAKER_GAIN_IND: {
        auto *ind = static_cast<HF_GAIN_IND_T *>(prim);
        LOGI("%s %s Speaker vol change to: %i\n", "handleHfPrim", hfp_conn_name(ind->selector), ind->gain);
        // A selector without a slot is logged, but its gain is not kept.
        if (HfpConnSlot *slot = slot_of(inst, ind->selector)) slot->speaker_gain = ind->gain;
        break;
    }
    case HF_MIC_GAIN_IND: {
        auto *ind = static_cast<HF_GAIN_IND_T *>(prim);
        LOGI("%s %s Mic vol change to: %i\n", "handleHfPrim", hfp_conn_name(ind->selector), ind->gain);
        LOGE("%s %s Mic vol change to: %i\n", "handleHfPrim", hfp_conn_name(ind->selector), ind->gain);
        if (HfpConnSlot *slot = slot_of(inst, ind->selector)) slot->mic_gain = ind->gain;
        break;
    }
    case HF_RING_IND:
        ring_ind(inst, static_cast<HF_SELECTOR_IND_T *>(prim)->selector);
        break;
    case HF_AT_CMD_IND:
        handleHfAtCmdInd(inst, static_cast<HF_AT_CMD_IND_T *>(prim));
        break;
    case HF_STATUS_IND:
        status_ind(inst, static_cast<HF_STATUS_IND_T *>(prim));
        break;
    case HF_CIEV_IND:
        ciev_ind(inst, static_cast<HF_CIEV_IND_T *>(prim));
        break;
    case HF_CALL_HANDLING_IND: {
        auto *ind = static_cast<HF_CALL_HANDLING_IND_T *>(prim);
        char text[HF_CALL_HANDLING_TEXT_MAX + 1];
        memcpy(text, ind->text, sizeof text);
        text[HF_CALL_HANDLING_TEXT_MAX] = '\0';
        LOGI("%s CHLD Support: %s\n", "handleHfPrim", text);
        if (inst->currentConnection == HFP_CONN_HF) {
            // Call-waiting notices are switched on only if this connection's feature mask includes
            // three-way calling; otherwise the phone is told to leave them off.
            at_send_cmd(inst->connections[HFP_CONN_HF].features & HF_FEATURE_THREE_WAY_CALLING ? "AT+CCWA=1\r"
                                                                                              : "AT+CCWA=0\r");
        }
        break;
    }
    case HF_CLCC_IND:
        clcc_ind(inst, static_cast<HF_CLCC_IND_T *>(prim));
        break;
    case HF_SUBSCRIBER_NUMBER_IND: {
        auto *ind = static_cast<HF_SUBSCRIBER_NUMBER_IND_T *>(prim);
        LOGI("%s \tNumber: %s\n", "handleHfPrim", ind->number_size != 0 && ind->number ? ind->number : "");
        // The printed length is limited by type_size, so the text needs no terminator; a missing
        // text prints as empty with length 0.
        LOGI("%s \tnumber-Type: %.*s\n", "handleHfPrim", static_cast<int>(ind->type_text ? ind->type_size : 0),
             ind->type_text ? ind->type_text : "");
        LOGI("%s \tservice: %c\n", "handleHfPrim", ind->service);
        break;
    }
    case HF_RESPONSE_AND_HOLD_IND:
        response_and_hold(static_cast<HF_VALUE_IND_T *>(prim));
        break;
    case HF_COPS_IND: {
        auto *ind = static_cast<HF_COPS_IND_T *>(prim);
        if (ind->success == 1 && ind->name != nullptr) {
            LOGI("%s Network operator name: %s\n", "handleHfPrim", ind->name);
        } else {
            LOGI("%s Error retrieving network operator name\n", "handleHfPrim");
        }
        break;
    }
    case HF_AUDIO_EXT_IND:
        audio_ind(inst, static_cast<HF_AUDIO_EXT_IND_T *>(prim));
        break;
    case HF_AUDIO_ACCEPT_IND: {
        auto *ind = static_cast<HF_SELECTOR_IND_T *>(prim);
        // Answered at once without asking the application. The audio link itself is dealt with
        // when HF_AUDIO_EXT_IND reports it.
        hfp_post(HfAudioAcceptResBuild(ind->selector, 0xFF, 0));
        break;
    }
    case HF_SET_C2C_AUDIO_CODEC_IND: {
        auto *ind = static_cast<HF_SET_C2C_AUDIO_CODEC_IND_T *>(prim);
        if (ind->set == 0) {
            LOGI("%s AudioCodec could not be set correctly in the chip\n", "handleHfPrim");
        } else {
            LOGI("%s AudioCodec correctly set in the chip\n", "handleHfPrim");
        }
        break;
    }
    case HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND:
        if (static_cast<HF_VALUE_IND_T *>(prim)->value != 0)
            LOGE("%s error: ADPCM supported by chip\n", "handleHfPrim");
        break;
    case HF_INBAND_RING_IND: {
        auto *ind = static_cast<HF_INBAND_RING_IND_T *>(prim);
        LOGI("%s %s Inband Ringing in HFG changed to: %s\n", "handleHfPrim", hfp_conn_name(ind->selector),
             ind->value ? "ON" : "OFF");
        if (HfpConnSlot *slot = slot_of(inst, ind->selector)) slot->inband_ring = ind->value;
        break;
    }
    // An unknown type is only logged, but it still reaches the release of its buffers below.
    default:
        LOGI("%s ####### default in hf prim handler 0x%04x,\n", "handleHfPrim", type);
        break;
    }
    // The texts upstream primitives carry are freed here; the handler frees the record.
    HfFreePrimitiveBuffers(prim);
}
