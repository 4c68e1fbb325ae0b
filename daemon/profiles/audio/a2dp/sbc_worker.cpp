// The SBC worker's handler: decodes one queued media packet and writes its
// PCM to the head unit's data socket.
#include <string.h>

#include "a2dp_instance.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "hfp_api.h"
#include "local_sockets.h"
#include "trelk_log.h"
#include "watchdog.h"

namespace {

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

constexpr uint32_t kPcmBufferBytes = 24576;
constexpr uint32_t kMediaHeaderBytes = 13;  // RTP header and the SBC payload header
constexpr uint32_t kThroughputWindowUs = 3000000;

// Used by the worker thread only.
uint8_t g_pcm[kPcmBufferBytes];
uint32_t g_pcm_count = 0;
uint32_t g_window_bytes = 0;
uint32_t g_window_start = 0;
bool g_window_open = false;
int16_t g_frame_pcm[16][2][8];

void append_frame(const SBC_CODEC_T *codec) {
    auto *out = reinterpret_cast<int16_t *>(g_pcm + g_pcm_count);
    uint32_t n = 0;
    for (uint32_t b = 0; b < codec->blocks; b++)
        for (uint32_t s = 0; s < codec->subbands; s++)
            for (uint32_t c = 0; c < codec->channels; c++) out[n++] = g_frame_pcm[b][c][s];
    g_pcm_count += n * 2;
}

void count_throughput(uint32_t bytes) {
    const uint32_t now = sched_time_now();
    if (!g_window_open) {
        g_window_open = true;
        g_window_start = now;
    }
    g_window_bytes += bytes;
    if (now - g_window_start < kThroughputWindowUs) {
        return;
    }
    LOGI("A2dpIn %ld-%d byte/s", static_cast<long>(g_window_bytes / 3), static_cast<int>(g_watchdog_counter.load()));
    g_watchdog_counter = 0;
    g_window_bytes = 0;
    g_window_start = now;
    if (!avrcp_track_registered) {
        GetElementAttributescommand();
    }
}

// Decodes the packet's frames into g_pcm; false when a frame was bad (its
// packet yields nothing then). Caller holds the filter's lock.
bool decode_packet(SBC_FILTER_T *f, const uint8_t *packet, uint32_t length) {
    uint32_t offset = kMediaHeaderBytes;
    uint32_t remaining = length - kMediaHeaderBytes;
    uint32_t last = 0;
    do {
        if (get_a2dp_state() == 0) {
            LOGI("%s Because a2dp_state(%d), so free a2dp data(%d)", "sbc_func", 0, static_cast<int>(remaining));
            return false;
        }
        // The parser never reads past the packet: a frame longer than what
        // is left reads as length 0.
        const uint16_t frame = sbc_codec_parse_header(f->codec, packet + offset, remaining);
        if (frame == 0) {
            LOGE("%s error: filter_sbc: unable to decode SBC frame, discarding\n", "sbc_func");
            return false;
        }
        const uint32_t frame_pcm = static_cast<uint32_t>(f->codec->blocks) * f->codec->subbands * f->codec->channels * 2;
        if (g_pcm_count + frame_pcm > kPcmBufferBytes) {
            break;  // the buffer is full: the rest of the packet is not decoded
        }
        if (sbc_codec_decode_frame(f->codec, g_frame_pcm) == 0) {
            LOGE("%s error: filter_sbc: unable to decode SBC frame, discarding\n", "sbc_func");
            return false;
        }
        append_frame(f->codec);
        remaining -= frame;
        offset += frame;
        last = frame;
    } while (remaining >= last && remaining > 0);
    return true;
}

}  // namespace

void sbc_func(TrelkMsgWord filter, TrelkMsgWord length_word, TrelkMsgWord packet_word) {
    auto *f = reinterpret_cast<SBC_FILTER_T *>(filter);
    auto *packet = reinterpret_cast<uint8_t *>(packet_word);
    const auto length = static_cast<uint32_t>(length_word);
    g_pcm_count = 0;
    const uint8_t disconnecting = a2dp_disconnect.load();
    const uint8_t link = get_a2dp_state();
    if (hfp_IsConnected() == 0 || disconnecting != 0 || link == 0) {
        LOGI("%s Because hfp not connect || a2dp_disconnect(%d) || a2dp_state(%d), so free a2dp data(%d)", "sbc_func",
             disconnecting, link, static_cast<int>(length) - static_cast<int>(kMediaHeaderBytes));
        pfree(packet);
        sbc_filter_release(f);
        return;
    }
    bool decoded = false;
    pthread_mutex_lock(&f->lock);
    if (f->retired.load() == 0 && length > kMediaHeaderBytes) {
        decoded = decode_packet(f, packet, length);
    }
    pthread_mutex_unlock(&f->lock);
    pfree(packet);
    if (decoded) {
        count_throughput(g_pcm_count);
        trelk_socket_data_write(g_pcm, g_pcm_count);
    }
    // Last: while a packet is held, its PCM is still on its way out.
    sbc_filter_release(f);
}
