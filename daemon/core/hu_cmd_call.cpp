// Head-unit commands of calls: answering, dialling, voice dial, call audio
// and the speaker and microphone levels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trelk_log.h"

#include "call_audio_api.h"
#include "command_table.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "hu_events.h"

namespace {

// Turns head-unit call commands into calls of the hfp_ layer or AT commands, and answers through
// send_ind; the two level commands send no reply. Voice dial runs across several handlers:
// g_voice_dial_requested is claimed atomically so one AT command goes out per request, and a guard
// timer gives the flag back if voice dial does not start. The microphone and transfer commands end
// an active voice dial instead of doing their usual work. ON_DIAL stores the number that ON_REDIAL
// uses first.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Two different argument values that select the same level.
struct LevelRow {
    long first;
    long second;
    uint32_t level;
};
// Either column matches: "5" and "18" both give speaker level 2. The second columns differ between
// the tables, so 15 is speaker level 1 but is refused for the microphone.
constexpr LevelRow kSpeakerLevels[] = {{1, 12, 0}, {3, 15, 1}, {5, 18, 2}, {7, 22, 3}};
constexpr LevelRow kMicLevels[] = {{1, 13, 0}, {3, 17, 1}, {5, 19, 2}, {7, 22, 3}};
// Codec mixer value of controls 191 and 192 per microphone level.
constexpr uint32_t kMicMixerValue[] = {5, 6, 7, 7};

// Level of the decimal argument in table, or -1.
template <size_t N>
int level_of(const LevelRow (&table)[N], const char *arg, long *value) {
    // end shows where parsing stopped: at arg when there was no number, before the terminator when
    // text follows, as in "7x". Both give -1. The parsed number is stored in any case, so callers
    // can log what was refused.
    char *end = nullptr;
    *value = strtol(arg, &end, 10);
    if (end == arg || *end != '\0') return -1;
    for (const LevelRow &row : table) {
        if (*value == row.first || *value == row.second) return static_cast<int>(row.level);
    }
    return -1;
}

// Clears the timer id first, because this timer has already fired and must not be cancelled later.
// If voice dial is still not active, the request flag goes back to 0; otherwise the next
// ON_VOICE_DIAL would lose its exchange and send nothing.
void voice_dial_guard_fired(uint16_t, void *) {
    g_voice_dial_guard = 0;
    if (hfp_voice_dial_active == 0) {
        LOGI("because voice dial error, so reset flag");
        g_voice_dial_requested = 0;
    }
}

// The exchange takes the id and leaves 0 in one step, so two callers cannot both cancel the same
// timer.
void cancel_voice_dial_guard() {
    TimerId guard = g_voice_dial_guard.exchange(0);
    if (guard != 0) sched_timer_cancel(guard, nullptr, nullptr);
}

}  // namespace

// Stores 0 without looking at the old value, so the AT command goes out even when the head unit
// had not requested voice dial itself.
void hu_cancel_voice_dial(void) {
    LOGI("%s because cur voice_dial, so cancel voice_dial", "hu_cancel_voice_dial");
    cancel_voice_dial_guard();
    g_voice_dial_requested = 0;
    at_send_cmd("AT+BVRA=0\r");
}

void ON_ACCEPT_INCOMMING(const char *) {
    hfp_AcceptIncoming();
    send_ind("OK");
}

void ON_REJECT_INCOMMMING(const char *) {
    hfp_HangUp();
    send_ind("OK");
}

void ON_FINISH_PHONE(const char *) {
    hfp_HangUp();
    send_ind("OK");
}

void ON_REDIAL(const char *) {
    // strnlen keeps the read inside the buffer. With no stored number the redial is left to
    // hfp_ReDail.
    size_t len = strnlen(g_last_phone_number, sizeof g_last_phone_number);
    if (len > 0) {
        LOGI("%s last_phone_number[%s]", "ON_REDIAL", g_last_phone_number);
        hfp_Dail(g_last_phone_number, static_cast<uint8_t>(len));
    } else {
        hfp_ReDail();
    }
    send_ind("OK");
}

void ON_VOICE_DIAL(const char *) {
    uint8_t expected = 0;
    // Only the caller that changes the flag from 0 to 1 sends the command. A repeat while it is 1
    // is just logged, yet still answered with OK.
    if (g_voice_dial_requested.compare_exchange_strong(expected, 1)) {
        at_send_cmd("AT+BVRA=1\r");
        // An older guard must go before its id is overwritten; left running, it could clear the
        // flag of this new request too early.
        cancel_voice_dial_guard();
        g_voice_dial_guard = sched_timer_add(HU_VOICE_DIAL_GUARD_US, voice_dial_guard_fired, 0, nullptr);
    } else {
        LOGI("already Voice Dailed");
    }
    send_ind("OK");
}

void ON_CANCEL_VOICE_DIAL(const char *) {
    cancel_voice_dial_guard();
    uint8_t expected = 1;
    // The stop command is sent only if the flag was still 1, while the guard is cancelled either
    // way.
    if (g_voice_dial_requested.compare_exchange_strong(expected, 0)) {
        at_send_cmd("AT+BVRA=0\r");
    } else {
        LOGI("already Cancel Voice Dailed");
    }
    send_ind("OK");
}

void ON_MIC_OPEN_CLOSE(const char *) {
    // During voice dial this command ends it and leaves the mute flag as it was; otherwise it
    // toggles the flag.
    if (hfp_voice_dial_active != 0) {
        hu_cancel_voice_dial();
    } else {
        g_sco_mute = g_sco_mute != 0 ? 0 : 1;
    }
    send_ind("OK");
}

void ON_VOICE_TO_PHONE(const char *) {
    hfp_TransferBack();
    send_ind("OK");
}

void ON_VOICE_TO_BLUE(const char *) {
    hfp_Transfer();
    send_ind("OK");
}

void ON_VOICE_TRANSFER(const char *) {
    if (hfp_voice_dial_active != 0) {
        hu_cancel_voice_dial();
    } else {
        bool on_head_unit = getHfpAudio_state() == 1;
        LOGI("%s CurAudioState [%s] flag[%d]", "ON_VOICE_TRANSFER", on_head_unit ? "LOCAL" : "REMOTE",
             static_cast<int>(hfp_audio_transfer_allowed));
        if (hfp_audio_transfer_allowed == 1) {
            // Cleared before the transfer is requested, so a repeated command starts no second one
            // until the flag is 1 again.
            hfp_audio_transfer_allowed = 0;
            if (on_head_unit) {
                hfp_TransferBack();
            } else {
                hfp_Transfer();
            }
        }
        hu_sleep(1);
    }
    send_ind("OK");
}

void ON_HANG_UP_WAIT_PHONE(const char *) {
    hfp_HangUpWaitCall();
    send_ind("OK");
}

void ON_HANG_UP_CURRENT_ACCEPT_WAIT(const char *) {
    hfp_HangUpCurrentAcceptWait();
    send_ind("OK");
}

void ON_HOLD_CURRENT_ACCEPT_WAIT(const char *) {
    hfp_HoldCurrentAcceptWait();
    send_ind("OK");
}

void ON_MEETING_PHONE(const char *) {
    hfp_MergeCalls();
    send_ind("OK");
}

void ON_DIAL(const char *arg) {
    LOGI("%s number: [%s]", "ON_DIAL", arg);
    // The reply comes before the checks, so OK confirms receipt and not a started call. A refused
    // number shows only in the log.
    send_ind("OK");
    const char *aec = strstr(arg, "#**#");
    if (aec != nullptr) {
        // Service code of the echo canceller: "#**#" and the delay.
        g_trelk_aecdelay = static_cast<int32_t>(strtol(arg + (strlen(arg) >= 4 ? 4 : 0), nullptr, 10));
        LOGI("%s g_trelk_aecdelay = %d", "ON_DIAL", static_cast<int>(g_trelk_aecdelay));
        return;
    }
    size_t len = strlen(arg);
    // Checked before the copy below, so a refused number leaves the stored redial number
    // unchanged.
    if (!hu_dialable(arg, len)) {
        LOGE("%s error: number refused, length %d", "ON_DIAL", static_cast<int>(len));
        return;
    }
    snprintf(g_last_phone_number, sizeof g_last_phone_number, "%s", arg);
    hfp_Dail(g_last_phone_number, static_cast<uint8_t>(len));
}

void ON_DTMF(const char *arg) {
    if (arg[0] == '\0') {
        LOGE("%s error: GET DTMF EMPTY", "ON_DTMF");
        send_ind("ER");
        return;
    }
    // One tone per command: of "12" only '1' is sent.
    hfp_TransmitDTMFCode(arg[0]);
    send_ind("OK");
}

// The argument names an absolute level, not a step up: "18" sets level 2. An empty or unknown
// value changes nothing.
void ON_VOLUME_UP(const char *arg) {
    if (arg[0] == '\0') {
        LOGE("%s error: cur spk set error, becuse NULL", "ON_VOLUME_UP");
        return;
    }
    long value = 0;
    int level = level_of(kSpeakerLevels, arg, &value);
    if (level < 0) {
        LOGE("%s error: cur spk set error, becuse %d unknown", "ON_VOLUME_UP", static_cast<int>(value));
        return;
    }
    g_spk_gain_level = static_cast<uint32_t>(level);
    trelk_write_spkgain(level);
    LOGI("%s cur spk set %f(%d)", "ON_VOLUME_UP", static_cast<double>(g_spk_gain_factor), level);
}

// An empty or unknown argument does not end the command: the current level is applied and written
// again. For "19" the level is 2, the factor 1.0 and the mixer value 7.
void ON_VOLUME_DOWN(const char *arg) {
    if (arg[0] == '\0') {
        LOGE("%s error: cur mic set error, becuse NULL", "ON_VOLUME_DOWN");
    } else {
        long value = 0;
        int level = level_of(kMicLevels, arg, &value);
        if (level < 0) {
            LOGE("%s error: cur mic set error, becuse %d unknown", "ON_VOLUME_DOWN", static_cast<int>(value));
        } else {
            g_mic_gain_level = static_cast<uint32_t>(level);
        }
    }
    // A stored level beyond 3 falls back to 0, which keeps the index inside the four entries of
    // kMicMixerValue.
    uint32_t level = g_mic_gain_level < 4 ? g_mic_gain_level : 0;
    // Levels 2 and 3 share mixer value 7, so the factor 2.2 is what sets level 3 apart.
    g_mic_gain_factor = level == 3 ? 2.2f : 1.0f;
    // The mixer controls are written only during a call; outside one the new level is just kept
    // and written below.
    if (hfp_IsTalking()) {
        mixerSetValue(0, 191, kMicMixerValue[level]);
        mixerSetValue(0, 192, kMicMixerValue[level]);
    }
    LOGI("%s cur mic set %f(%d)", "ON_VOLUME_DOWN", static_cast<double>(g_mic_gain_factor), static_cast<int>(level));
    trelk_write_micgain(static_cast<int32_t>(level));
}
