// The neighbours of the A2DP application as recording stand-ins: the
// hands-free state it reads, the head-unit events, the configuration and
// the music volume.
#include <stdio.h>
#include <string.h>

#include "a2dp_rig.h"
#include "avrcp_app_api.h"
#include "avrcp_prim.h"
#include "call_audio_api.h"
#include "config_items.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "sc_app.h"
#include "startup.h"
#include "watchdog.h"

A2dpRig a2dp_rig;
const BdAddr kA2dpRigPeer = {0x123456, 0x78, 0x9ABC};

// Appends to the one list in call order, so a test can check both which calls were made and their
// sequence.
void a2dp_rig_call(const std::string &what) { a2dp_rig.calls.push_back(what); }

namespace {
void call(const std::string &what) { a2dp_rig_call(what); }
}  // namespace

// ---- the neighbours the application calls ----

void send_av_connected(void) { call("MA"); }
void send_av_disconnected(void) { call("MY"); }
void send_music_playing(void) { call("MB"); }
// The longer text keeps this apart from the plain MA of send_av_connected.
void send_music_paused(void) { call("MA paused"); }
void send_av_state(void) { call("MU"); }
void send_avrcp_connected(void) { call("ML"); }
void send_music_info(const MusicInfo *record) {
    // Keeps a copy, so the test can read the contents after the caller's record is gone.
    a2dp_rig.music_info.push_back(*record);
    call("MI");
}
void send_play_status(const PlayStatus *record) {
    // Values 1, 2 and 3 are recorded as MP1,2,3.
    call("MP" + std::to_string(record->values[0]) + "," + std::to_string(record->values[1]) + "," +
         std::to_string(record->values[2]));
}


extern "C" {
uint8_t hfp_IsConnected(void) { return a2dp_rig.hf_connected.load(); }
uint8_t hfp_IsTalking(void) { return a2dp_rig.talking.load(); }
void hfp_cancel_tid(uint32_t slot) { call("hfp_cancel_tid " + std::to_string(slot)); }
void hfp_connect_delay(uint32_t seconds) { call("hfp_connect_delay " + std::to_string(seconds)); }
TimerId hfp_music_reconnect_tid = 0;



void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    // The second argument packs two parts: 0x9ABC0078 gives a uap of 0x78 and a nap of 0x9ABC.
    a2dp_rig.current_addr = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}
void get_current_addr(BdAddr *out) { *out = a2dp_rig.current_addr; }
void on_stack_init_complete(uint16_t, void *) { call("stack ready"); }

// Any index other than PROFILE_HF gets the A2DP answer.
uint32_t get_has_profile(uint32_t index) { return index == PROFILE_HF ? a2dp_rig.has_hf : a2dp_rig.has_a2dp; }
uint8_t trelk_read_configure(ConfigItem, void *out, uint32_t size) {
    // Whatever item is asked for, the stored address is copied, cut to the caller's size. Bytes of
    // a larger buffer beyond the address stay untouched.
    memcpy(out, &a2dp_rig.stored_last_addr, size < sizeof(BdAddr) ? size : sizeof(BdAddr));
    return CONFIG_ITEM_OK;
}
uint8_t trelk_write_configure(ConfigItem item, const void *in, int32_t length) {
    // Only the last device's address at its exact length is stored. Other writes are dropped but
    // still answered as successful.
    if (item == e_lastdev_addr && length == sizeof(BdAddr)) memcpy(&a2dp_rig.stored_last_addr, in, sizeof(BdAddr));
    return CONFIG_ITEM_OK;
}

void handleScSecLevelPrim(const void *) {}

uint32_t g_phonetype = 0;
// The factor is recorded as a whole percentage with the fraction cut off, so 0.5 becomes 50.
void a2dp_player_setvol(const float *factor) { call("a2dp_player_setvol " + std::to_string(static_cast<int>(*factor * 100))); }
}

std::atomic<uint32_t> g_watchdog_counter{0};

