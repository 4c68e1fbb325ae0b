// The SCO data hook of a call: each received packet is concealed where it
// was lost, handed to the call-audio engine, refilled with the uplink and
// sent back, so one packet of the same length leaves for each that came in.
#include <string.h>

#include "bringup.h"
#include "call_audio_api.h"
#include "hci.h"
#include "hfp_api.h"
#include "plc.h"
#include "trelk_log.h"

namespace {

constexpr uint8_t kTalkingIdle = 0;
constexpr uint8_t kTalkingIncoming = 3;
constexpr uint32_t kEveryNth = 100;
constexpr uint16_t kStatusMask = 0x3000;

uint32_t g_muted_playback_count = 0;
uint32_t g_muted_mic_count = 0;

}  // namespace

extern "C" void inComingScoSound(uint8_t *packet) {
    if (packet == nullptr) return;
    const uint16_t handle_flags = static_cast<uint16_t>(packet[0] | (packet[1] << 8));
    const uint32_t len = packet[2];
    uint8_t *payload = packet + 3;

    const uint8_t talking = hfp_IsTalking();
    const uint8_t another = hfp_call_another();
    if (talking == kTalkingIdle || (talking == kTalkingIncoming && another == 0)) {
        memset(payload, 0xFF, len);
        if (g_muted_playback_count++ % kEveryNth == 0)
            __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s Because Cur(%d) and othercall(%d) so mute playing",
                                "inComingScoSound", talking, another);
        hci_send_sco(packet);
        return;
    }

    const int status = (handle_flags & kStatusMask) >> 12;
    if (plc_frame_size() == 0) plc_init();
    if (len == sco_packet_bytes && len / 2 == static_cast<uint32_t>(plc_frame_size())) {
        // The payload follows a 3-byte header: its samples are not aligned.
        int16_t frame[PLC_FRAME_MAX];
        if (status == 0) {
            memcpy(frame, payload, len);
            plc_good_frame(frame);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "plc0 process Lost hfAudio result=%d len(%d)", status,
                                static_cast<int>(len));
            memset(frame, 0, len);
            plc_lost_frame(frame);
            packet[1] = static_cast<uint8_t>(packet[1] & ~(kStatusMask >> 8));
        }
        memcpy(payload, frame, len);
    } else if (status != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "plc error Lost hfAudio result=%d len(%d)", status,
                            static_cast<int>(len));
    }

    apm_farend(payload, len);
    uint32_t n = apm_nearend(payload, len);
    if (n < 1) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s nlen=%d", "inComingScoSound", static_cast<int>(n));
        memset(payload, 0, len);
    } else if (n != len) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s apm_nearend nlen(%d) sco->length(%d)",
                            "inComingScoSound", static_cast<int>(n), static_cast<int>(len));
        // The buffer holds len bytes: a longer uplink cannot be sent from it.
        if (n < len) packet[2] = static_cast<uint8_t>(n);
    }
    if (hfp_mic_muted) {
        memset(payload, 0, len);
        if (g_muted_mic_count++ % kEveryNth == 0)
            __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s Cur Mic Is mute", "inComingScoSound");
    }
    hci_send_sco(packet);
}
