// The four reporting functions: every call, audio and connection state
// change of the hands-free application reaches the head unit through them.
#include <stdio.h>
#include <string.h>

#include "av_api.h"
#include "config_pair_list.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "hf_app.h"
#include "hf_app_quirks.h"
#include "hf_app_threeway.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "service_api.h"
#include "spp_api.h"
#include "startup.h"
#include "trelk_log.h"

namespace {

// Events from the phone become head unit messages here, filtered by shared state so that
// suppressed or repeated events are not passed on. send_hfp_connected checks that the link is up
// and idle, then send_hfp_connect_status announces the phone once per connection; a later
// disconnect first ends a running call through send_hfp_call_status. The call state in b_talking,
// wxflag and the voice dial flags decide what is sent. These functions call one another with
// HfpLock held, so that lock must allow re-entry by the same thread.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Sent as the number when a voice dial or a wxflag call has no real one to show.
constexpr const char *kPlaceholderNumber = "0000";
constexpr const char *kUuidSuffix = "00001000800000805F9B34FB";
constexpr const char *kProjectionUuid = "00000000DECAFADEDECADEAFDECACAFE";

// The service lists the head unit is told, by phone kind.
constexpr const char *kIphoneUuids[] = {
    "0000113200001000800000805F9B34FB", "0000111600001000800000805F9B34FB", "020303021D19415F86F222A2106A0A77",
    kProjectionUuid, "0000110E", "0000110F", "0000110C", "0000110A", "0000112F", "0000111F", "00001203", "00001000",
};
// Eight-digit entries are short forms that send_uuid_row completes; 32-digit entries go out
// unchanged.
constexpr const char *kOtherUuids[] = {"0000110E", "0000110F", "0000110D", "0000110B",
                                       "0000112F", "0000111F", "00001203"};

// Eight digits plus the 24 of the suffix make 32, so "0000110E" becomes
// "0000110E00001000800000805F9B34FB". The buffer holds that and its terminator.
void send_uuid_row(const char *uuid) {
    char text[40];
    if (strlen(uuid) == 8) {
        snprintf(text, sizeof text, "%s%s", uuid, kUuidSuffix);
    } else {
        snprintf(text, sizeof text, "%s", uuid);
    }
    send_uuid(text);
}

template <size_t N>
void send_uuid_list(const char *const (&list)[N]) {
    send_uuid_start();
    for (const char *u : list) send_uuid_row(u);
    send_uuid_end();
}

void send_audio_place() {
    if (getHfpAudio_state() == 1) {
        send_audio_remote();
    } else {
        send_audio_local();
    }
}

// The flag is tested again on firing because test mode may have ended since the timer was armed.
void testmode_hangup_fired() {
    if (test_mode_flag == 0) return;
    a2dp_Disconnect();
    hfp_disconnect();
}

// The link may have dropped or the number been cleared during the wait, so both are checked again
// before dialling.
void testmode_dial_fired() {
    if (test_mode_flag == 0 || test_number[0] == '\0' || !hfp_IsConnected()) return;
    hfp_Dail(test_number, static_cast<uint8_t>(strnlen(test_number, sizeof test_number - 1)));
}

// The id is cleared first, so send_hfp_connected won't try to cancel a timer that has already
// fired. The reconnect itself runs after hfp_unlock.
void music_reconnect_fired(uint16_t, void *) {
    hfp_lock();
    hfp_music_reconnect_tid = 0;
    hfp_unlock();
    a2dp_Connect_Last();
}

// Twelve hexadecimal digits, from a pointer to a BdAddr.
void addr_text(const BdAddr *addr, char out[13]) {
    out[0] = '\0';
    if (addr != nullptr) addr_to_str(out, addr);
}

// In link mode 2 the service list is not sent; an Apple phone gets the projection channel instead.
// If the manufacturer is not known yet, g_phonetype is not the Apple code, and on_manufacturer
// opens the channel once the answer arrives.
void connected_projection() {
    if (trelk_read_link_mode() == 2) {
        if (g_phonetype == HF_PHONE_APPLE) hfp_open_projection_channel("send_hfp_connect_status");
    } else {
        send_hfp_service_list();
    }
    if (g_phonetype != HF_PHONE_APPLE && !spp_IsConnected()) startDeactivateandroidauto();
}

}  // namespace

extern "C" void send_hfp_call_status(uint32_t status, const char *number) {
    HfpLock lock;
    char num[HFP_NUMBER_BYTES] = {0};
    // The copy matters: callers pass inst->current_number, which the hangup case wipes before it
    // sends the number. A null number becomes an empty string.
    if (number != nullptr) snprintf(num, sizeof num, "%s", number);
    LOGI("%s callstatus(%d) number(%s)", "send_hfp_call_status", static_cast<int>(status), num);
    // While the hangup timer is pending, late outgoing, talking or incoming reports are dropped,
    // so an ending call can't reappear on the head unit. The hangup case cancels that timer, which
    // lets reports through again.
    if (get_hfp_tid(HFP_TID_HANGUP) != 0 && status != TRELK_HANGUP) {
        LOGI("%s Because Cur hanguping, so %d != TRELK_HANGUP return", "send_hfp_call_status",
             static_cast<int>(status));
        return;
    }
    HfpAppInstance *inst = g_instData_hfp;
    switch (status) {
    case TRELK_OUTGOING:
        hfp_cancel_tid(HFP_TID_DIAL);
        if (inst != nullptr) inst->b_talking = HFP_TALK_OUTGOING;
        // The call state is recorded above, but the head unit is not told about the outgoing stage
        // of such a call.
        if (wxflag != 0 || hfp_voice_dial_active != 0) {
            LOGI("%s TRELK_TALKING WX(%d) || VOICECALL(%d) PROCESS", "send_hfp_call_status", wxflag,
                 hfp_voice_dial_active);
            return;
        }
        send_outgoing_call(num);
        send_outgoing_number(num);
        send_audio_place();
        return;
    case TRELK_TALKING:
        if (inst != nullptr) inst->b_talking = HFP_TALK_TALKING;
        if (wxflag != 0 || hfp_voice_dial_active != 0) {
            LOGI("%s TRELK_TALKING WX(%d) || VOICECALL(%d) PROCESS", "send_hfp_call_status", wxflag,
                 hfp_voice_dial_active);
            // The outgoing stage sent no number for this kind of call, so a fixed text goes out
            // just before the talking report.
            send_outgoing_number("++++");
            send_talking(num);
            return;
        }
        send_talking(num);
        send_audio_place();
        return;
    case TRELK_HANGUP:
        // Everything belonging to the ended call is reset here, timers included, so that none of
        // it fires into or colours the next call.
        FirstSendOtherCallNumber = 0;
        hfp_mic_muted = 0;
        hfp_ringstop();
        hfp_cancel_tid(HFP_TID_CLIP);
        hfp_cancel_tid(HFP_TID_CLCC);
        hfp_cancel_tid(HFP_TID_HANGUP);
        hfp_cancel_tid(HFP_TID_HANGUP_REPEAT);
        hfp_cancel_tid(HFP_TID_HANGUP_OTHER);
        if (inst != nullptr) {
            if (test_mode_flag != 0) {
                // This test must come before b_talking is set to idle below, or the test-mode
                // disconnect would never be armed.
                if (inst->b_talking != 0) {
                    hfp_after(2000000, testmode_hangup_fired);
                } else {
                    LOGI("%s Because cur not talking, so testmode process invali", "send_hfp_call_status");
                }
            }
            // An empty current_number is also what lets on_clip announce the next incoming call;
            // left filled, that call would be taken as already reported.
            memset(inst->current_number, 0, sizeof inst->current_number);
            inst->b_rehuangup_call = 0;
            inst->b_talking = HFP_TALK_IDLE;
            hfp_cancel_otherCall_timers();
            inst->b_call_another = 0;
            clcc_process = 0;
            g_cOtherCallWaitOrHangup = 0;
            g_cOtherCallAccOffOnFlag = 0;
            memset(inst->other_number, 0, sizeof inst->other_number);
            inst->other_number_len = 0;
        }
        // One hangup uses up the flag, so the next call is reported with its own number.
        if (wxflag == 1) {
            wxflag = 0;
            send_hangup(kPlaceholderNumber);
            LOGI("%s TRELK_HANGUP WX PROCESS", "send_hfp_call_status");
        } else {
            send_hangup(num);
        }
        return;
    case TRELK_INCOMING:
        if (inst != nullptr) inst->b_talking = HFP_TALK_INCOMING;
        hfp_cancel_tid(HFP_TID_CLIP);
        send_incoming_call(num);
        return;
    default:
        LOGE("%s error: callstatus(%d)", "send_hfp_call_status", static_cast<int>(status));
        return;
    }
}

extern "C" void send_hfp_audio_status(uint32_t status) {
    HfpLock lock;
    LOGI("%s %s", "send_hfp_audio_status", status == TRELK_AUDIO_LOCAL ? "TRELK_AUDIO_LOCAL" : "TRELK_AUDIO_REMOTE");
    if (status == TRELK_AUDIO_REMOTE) {
        // For a requested voice dial, phone audio coming up is the sign that it has started. It is
        // then shown as a talking call, since no number is available.
        if (g_voice_dial_requested != 0) {
            // Taking the id by exchange leaves 0 behind, so another path that reads the guard
            // won't cancel the same timer twice.
            TimerId guard = g_voice_dial_guard.exchange(0);
            if (guard != 0) sched_timer_cancel(guard, nullptr, nullptr);
            hfp_voice_dial_active = 1;
            if (g_instData_hfp != nullptr) g_instData_hfp->b_talking = HFP_TALK_TALKING;
            send_talking(kPlaceholderNumber);
        }
        send_audio_remote();
    } else if (status == TRELK_AUDIO_LOCAL) {
        // Audio going local ends the voice dial, and the hangup is sent before the audio report.
        // It is sent directly rather than through send_hfp_call_status, so that function's timers
        // and stored numbers are left alone.
        if (hfp_voice_dial_active != 0) {
            TimerId guard = g_voice_dial_guard.exchange(0);
            if (guard != 0) sched_timer_cancel(guard, nullptr, nullptr);
            hfp_voice_dial_active = 0;
            g_voice_dial_requested = 0;
            if (g_instData_hfp != nullptr) g_instData_hfp->b_talking = HFP_TALK_IDLE;
            send_hangup(kPlaceholderNumber);
            if (wxflag == 1) {
                LOGI("%s voice close check wxprocess reset", "send_hfp_audio_status");
                wxflag = 0;
            }
        }
        send_audio_local();
    } else {
        LOGE("%s error: audio status(%d)", "send_hfp_audio_status", static_cast<int>(status));
    }
}

extern "C" void send_hfp_connect_status(const BdAddr *addr, const char *name, uint32_t state) {
    HfpLock lock;
    char text[13];
    addr_text(addr, text);
    char dev_name[128] = {0};
    if (name != nullptr) {
        snprintf(dev_name, sizeof dev_name, "%s", name);
        // An empty name is looked up here for any state, but a null name is looked up only in the
        // connected branch.
        if (dev_name[0] == '\0' && addr != nullptr) get_name_by_addr(addr, dev_name);
    }
    if (state == TRELK_HF_CONNECTING) {
        LOGI("%s Cur hfp(%s): connecting", "send_hfp_connect_status", text);
        send_hf_connecting(text);
    } else if (state == TRELK_HF_CONNECTED) {
        LOGI("%s Cur hfp(%s): connected", "send_hfp_connect_status", text);
        // A repeated connected report returns before the pair list, the name and even
        // send_hf_state are touched. The flag is cleared by the disconnected branch.
        if (hfp_connected_sent == 1) {
            LOGI("%s Already Send Connected", "send_hfp_connect_status");
            return;
        }
        if (dev_name[0] == '\0' && addr != nullptr) {
            if (get_name_by_addr(addr, dev_name)) {
                LOGI("%s Get name succeed:%s\n", "send_hfp_connect_status", dev_name);
            } else {
                LOGE("%s error: Get name error\n", "send_hfp_connect_status");
            }
        }
        if (addr != nullptr) {
            // Forty characters and a terminator: a longer name is cut for the pair list, while the
            // head unit gets dev_name as held above.
            char kept[41] = {0};
            snprintf(kept, sizeof kept, "%.40s", dev_name);
            PairEntry entry{0, *addr, kept};
            pbap_addPairList(&entry, 0);
            // The second argument packs the upper address parts: uap 0x5B with nap 0x0002 gives
            // 0x0002005B.
            move_addr_to_first(addr->lap, static_cast<uint32_t>(addr->uap) | static_cast<uint32_t>(addr->nap) << 16);
        }
        send_hf_connected();
        send_pair_addr(text);
        send_pair_name(dev_name);
        hfp_connected_sent = 1;
        connected_projection();
    } else {
        // Any state other than connecting or connected lands here, unknown values included.
        LOGI("%s Cur hfp(%s): disconnected", "send_hfp_connect_status", text);
        // A call still running is closed first, so the head unit sees the hangup before the link
        // goes away.
        if (g_instData_hfp != nullptr && g_instData_hfp->b_talking != 0) send_hfp_call_status(TRELK_HANGUP, nullptr);
        send_hf_disconnected();
        uuid_list_owed = 0;
        hfp_connected_sent = 0;
    }
    send_hf_state();
    LOGI("%s connect(%d) addr(%s) name(%s)", "send_hfp_connect_status", static_cast<int>(state), text, dev_name);
}

// The list follows g_phonetype at the moment of the call, so a phone not yet identified gets the
// general one.
extern "C" void send_hfp_service_list(void) {
    if (g_phonetype == HF_PHONE_APPLE) {
        send_uuid_list(kIphoneUuids);
    } else {
        send_uuid_list(kOtherUuids);
    }
}

extern "C" void send_hfp_connected(void) {
    HfpLock lock;
    hfp_cancel_tid(HFP_TID_CONNECTED);
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr || !hfp_IsConnected()) {
        LOGE("connect(%d) call(%d)", inst != nullptr ? inst->b_connect : 0, inst != nullptr ? inst->b_talking : 0);
        return;
    }
    // During a call nothing is announced from here, and the timer cancelled above is not armed
    // again.
    if (inst->b_talking != 0) {
        LOGE("connect(%d) call(%d)", inst->b_connect, inst->b_talking);
        return;
    }
    LOGI("%s g_phonetype(%d)", "send_hfp_connected", static_cast<int>(g_phonetype));
    BdAddr addr{};
    get_current_addr(&addr);
    send_hfp_connect_status(&addr, inst->remote_name, TRELK_HF_CONNECTED);
    // Test mode with a number set dials instead of reconnecting music; the two are not armed
    // together. A phone with code 6 gets no music reconnect.
    if (test_mode_flag != 0 && test_number[0] != '\0') {
        hfp_after(2000000, testmode_dial_fired);
    } else if (g_phonetype != 6) {
        // An earlier pending reconnect is cancelled first, since overwriting its id would leave it
        // running with no way to stop it.
        if (hfp_music_reconnect_tid != 0) sched_timer_cancel(hfp_music_reconnect_tid, nullptr, nullptr);
        hfp_music_reconnect_tid = sched_timer_add(2000000, music_reconnect_fired, 0, nullptr);
    }
}
