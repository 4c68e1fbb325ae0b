// Head-unit commands of music: A2DP connections, playing and the volume.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trelk_log.h"

#include "av_api.h"
#include "command_table.h"
#include "config_pair_list.h"
#include "config_text_codec.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "startup.h"

namespace {

// Maps music commands to a2dp_ calls and event reports, with get_streaming_state deciding whether
// play or pause is needed. g_music_toggle remembers that the last toggle was a pause, and starting
// playback from here clears it. Inquiries answer with a state event plus OK, in an order that
// differs by command.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Without a stream no pause is sent, so stopping twice does no harm; the callers reply OK either
// way.
void pause_when_streaming() {
    if (get_streaming_state() != 0) a2dp_Pause();
}

}  // namespace

void ON_CONNECT_A2DP(const char *arg) {
    // Only a single digit from 1 to 9 is a position; "0", "12" and an empty text all become -1 and
    // end in ER below.
    int index = strlen(arg) == 1 && arg[0] >= '1' && arg[0] <= '9' ? arg[0] - '0' : -1;
    char name[PAIR_NAME_OUT_SIZE] = "";
    char addr_text[PAIR_ADDR_OUT_SIZE] = "";
    // The negative test comes first, so the list is never asked for a bad position. "1" reads
    // entry 0.
    if (index < 0 || !get_name_addr_by_index(index - 1, name, addr_text)) {
        LOGE("%s error: get addr by index:%d", "ON_CONNECT_A2DP", index);
        send_ind("ER");
        return;
    }
    LOGI("%s index[%d] addr[%s]", "ON_CONNECT_A2DP", index, addr_text);
    if (strlen(addr_text) != 12) {
        LOGE("%s error: bad addr:%s", "ON_CONNECT_A2DP", addr_text);
        send_ind("ER");
        return;
    }
    BdAddr addr{};
    if (!str_to_addr(&addr, addr_text)) {
        LOGE("%s error: convert %s to addr", "ON_CONNECT_A2DP", addr_text);
        send_ind("ER");
        return;
    }
    // The reply tells whether the connection attempt was accepted by a2dp_Connect.
    send_ind(a2dp_Connect(&addr) ? "OK" : "ER");
}

void ON_DISCONNECT_A2DP(const char *) { send_ind(a2dp_Disconnect() == 1 ? "OK" : "ER"); }

void ON_CONNECT_LAST_AV_DEVICE(const char *) {
    a2dp_Connect_Last();
    send_ind("OK");
}

void ON_PLAY_PAUSE_MUSIC(const char *) {
    // The stream state can stay set for a while after a pause, so the flag is checked too. First
    // press while streaming: pause, flag 1. Second press: play, flag 0, even if the state still
    // says streaming.
    if (get_streaming_state() != 0 && g_music_toggle != 1) {
        a2dp_Pause();
        g_music_toggle = 1;
    } else {
        a2dp_Play();
        g_music_toggle = 0;
    }
    send_ind("OK");
}

void ON_STOP_MUSIC(const char *) {
    pause_when_streaming();
    send_ind("OK");
}

void ON_PAUSE_MUSIC(const char *) {
    pause_when_streaming();
    send_ind("OK");
}

void ON_PLAY_MUSIC(const char *) {
    // Already streaming means nothing to start, and the toggle flag then stays as it is.
    if (get_streaming_state() == 0) {
        a2dp_Play();
        g_music_toggle = 0;
    }
    send_ind("OK");
}

void ON_NEXT_SOUND(const char *) {
    a2dp_Next();
    send_ind("OK");
}

void ON_PREV_SOUND(const char *) {
    a2dp_Last();
    send_ind("OK");
}

void ON_INQUIRY_A2DP_STATUS(const char *) {
    // The connection state goes out first, then the stored volume as decimal text, then OK.
    send_av_state();
    char volume[8];
    snprintf(volume, sizeof volume, "%d", static_cast<int>(g_a2dp_volume.load()));
    send_a2dp_vol(volume);
    send_ind("OK");
}

void ON_MUSIC_MUTE(const char *) {
    a2dp_mute_on();
    send_ind("OK");
}

void ON_MUSIC_UNMUTE(const char *) {
    a2dp_mute_off();
    send_ind("OK");
}

void ON_MUSIC_BACKGROUND(const char *) {
    a2dp_music_background();
    send_ind("OK");
}

void ON_MUSIC_NORMAL(const char *) {
    a2dp_music_normal();
    send_ind("OK");
}

void ON_INQUIRY_PLAY_STATUS(const char *) {
    send_music_state();
    send_ind("OK");
}

void ON_INQUIRY_AVRCP_STATUS(const char *) {
    // OK goes out before the state event; the head unit sees them in this order.
    send_ind("OK");
    send_avrcp_state();
}

void ON_INQUIRY_MUSIC_INFO(const char *) {
    send_ind("OK");
    a2dp_GetInfo();
}

void ON_MUSIC_VOL_SET(const char *arg) {
    char *end = nullptr;
    long volume = strtol(arg, &end, 10);
    // A volume is one byte: anything else would wrap to a different one.
    if (end == arg || *end != '\0' || volume < 0 || volume > 255) {
        LOGE("%s error: volume(%s) invalid", "ON_MUSIC_VOL_SET", arg);
    } else {
        g_a2dp_volume = static_cast<uint8_t>(volume);
        a2dp_set_volume(static_cast<uint8_t>(volume));
    }
    // Sent for a refused volume as well, so OK does not prove that the volume changed.
    send_ind("OK");
}
