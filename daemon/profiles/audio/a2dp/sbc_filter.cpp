// The SBC codec filters of the chain: configuration questions, opening with
// the bit pool and packet layout, the decoder's hand-over to the SBC worker
// and the encoder's packets.
#include <stdio.h>
#include <string.h>

#include "a2dp_instance.h"
#include "hfp_api.h"
#include "local_sockets.h"
#include "startup.h"
#include "trelk_log.h"
#include "av_api.h"

namespace {

// Implements SBC encoding and decoding as two filters that share every operation except the
// processing one. A configuration, either chosen from the phone's capabilities or imposed by the
// phone, is turned into codec fields, and opening then derives bit pool, frame length and packet
// layout from them. The PCM format is published in the shared a2dp_instance, from which the socket
// sink is opened. The decoder hands packets to a worker and counts references to keep the filter
// alive, while the encoder builds its packets in place. The filter's lock covers reconfiguration.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// The rate open_locked aims for when it asks for a bit pool; the result is still capped by
// max_bitpool.
constexpr uint32_t kTargetKbitPerSecond = 324;
// Start of a media codec element for audio and SBC. Its length byte 6 counts the two type bytes
// and four SBC bytes, so the whole element takes 8 bytes.
constexpr uint8_t kMediaCodecHeader[4] = {0x07, 0x06, 0x00, 0x00};

// Gives null once sbc_deinit has emptied the slot, so the operations check the result before use.
SBC_FILTER_T *filter_of(void **slot) { return static_cast<SBC_FILTER_T *>(*slot); }

uint8_t sbc_init(void **slot, AV_FILTER_T *descriptor) {
    auto *f = static_cast<SBC_FILTER_T *>(sched_zalloc(sizeof(SBC_FILTER_T)));
    pthread_mutex_init(&f->lock, nullptr);
    // This first reference belongs to the slot and is given back by sbc_deinit; each packet queued
    // for decoding adds another.
    f->references.store(1);
    f->descriptor = descriptor;
    // MTU and PCM format come from the instance when there is one, so a new filter takes over what
    // sbc_setup or an earlier configuration left there.
    A2DP_INSTANCE_T *app = a2dp_instance;
    f->mtu = app != nullptr ? app->media_mtu : A2DP_MEDIA_MTU;
    f->channels = app != nullptr ? app->pcm_channels : 2;
    f->sample_rate = app != nullptr ? app->pcm_rate : 48000;
    f->codec = sbc_codec_create();
    f->allocation = SBC_ALLOC_SNR;
    f->blocks = 16;
    f->subbands = 8;
    f->min_bitpool = 2;
    f->max_bitpool = 32;
    // A provisional figure: 13 bytes are kept for the 12-byte RTP header and the frame count.
    // open_locked replaces it using the real frame length.
    f->frames_per_packet = static_cast<uint16_t>((f->mtu - 13) / 17);
    if (app != nullptr) {
        // 96 is the first of RTP's dynamic payload types.
        app->rtp_payload_type = 96;
    }
    f->channel_mode = f->channels == 2 ? SBC_MODE_STEREO_CH : SBC_MODE_MONO_CH;
    f->frame_length = sbc_codec_configure(f->codec, f->channel_mode, f->allocation, f->sample_rate, f->blocks,
                                          f->subbands, f->bitpool);
    // The unit's own SBC capabilities: all rates, modes, block lengths, subbands and allocations,
    // with bit pools 2 to 32. sbc_config_error and sbc_remote_caps measure the phone against these
    // four bytes.
    f->caps[0] = 0xFF;
    f->caps[1] = 0xFF;
    f->caps[2] = 2;
    f->caps[3] = 32;
    LOGI("%s BIT_POOL(%d-%d)", "sbc_init", 2, 32);
    trelk_sbc_set_handler(sbc_func);
    *slot = f;
    return 1;
}

uint8_t sbc_deinit(void **slot) {
    SBC_FILTER_T *f = filter_of(slot);
    if (f == nullptr) {
        return 1;
    }
    // Packets still queued on the worker hold their own references: they
    // are dropped unread, and the last one frees the instance.
    pthread_mutex_lock(&f->lock);
    // Set under the lock, so it cannot change in the middle of a section that holds the lock.
    f->retired.store(1);
    pthread_mutex_unlock(&f->lock);
    *slot = nullptr;
    // Comes after the unlock and after the slot is emptied, because this may be the last
    // reference, and then both the mutex and the memory go.
    sbc_filter_release(f);
    return 1;
}

// Caller holds the lock.
uint8_t open_locked(SBC_FILTER_T *f) {
    // The decoder's synthesis filter keeps history between frames; clearing it keeps the last
    // stream's samples out of the new one.
    if ((f->descriptor->kind & FILTER_DECODER) != 0) {
        sbc_codec_clear_synthesis(f->codec);
    }
    uint8_t bitpool =
        sbc_codec_bitpool_for_rate(f->channel_mode, f->sample_rate, f->blocks, f->subbands, kTargetKbitPerSecond);
    if (bitpool > f->max_bitpool) {
        bitpool = f->max_bitpool;
    }
    f->bitpool = bitpool;
    // Frame length depends on the bit pool, so the codec is configured again after each change of
    // it.
    const auto configure = [f] {
        return sbc_codec_configure(f->codec, f->channel_mode, f->allocation, f->sample_rate, f->blocks,
                                   f->subbands, f->bitpool);
    };
    f->frame_length = configure();
    if (f->frame_length == 0) {
        LOGE("%s error: filter_sbc: invalid framesize\n", "sbc_open");
        return 0;
    }
    // A packet's unused tail larger than 90 % of a frame costs a lower bit pool.
    while (f->bitpool > f->min_bitpool && f->mtu > 14 &&
           static_cast<double>((f->mtu - 14) % f->frame_length) / f->frame_length > 0.9) {
        // Take an MTU of 609 and 100-byte frames: 595 % 100 leaves 95, which is 0.95 of a frame,
        // so the pool drops by one. If frames then take 98 bytes, the rest is 7, the loop ends,
        // and six frames fit where five did. min_bitpool is the floor.
        f->bitpool--;
        f->frame_length = configure();
        if (f->frame_length == 0) {
            LOGE("%s error: filter_sbc: invalid framesize\n", "sbc_open");
            return 0;
        }
    }
    // An MTU with no room beyond the 13 header bytes gives 0, which sbc_process_encode takes as a
    // reason not to encode.
    f->frames_per_packet = static_cast<uint16_t>(f->mtu > 13 ? (f->mtu - 13) / f->frame_length : 0);
    // The 2 is the size of a 16-bit sample: 8 subbands, 2 channels and 16 blocks make 512 bytes of
    // PCM for each frame.
    f->pcm_bytes_per_frame = static_cast<uint16_t>(f->subbands * f->channels * f->blocks * 2);
    return 1;
}

// Reads the format from the instance, not from the filter, so set_pcm_format has to run first when
// the configuration has changed.
void announce_format() {
    A2DP_INSTANCE_T *app = a2dp_instance;
    if (app != nullptr) {
        socket_sink_open(app->pcm_rate, app->pcm_channels, app->pcm_bits);
    }
}

uint8_t sbc_open(void **slot) {
    SBC_FILTER_T *f = filter_of(slot);
    if (f == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&f->lock);
    const uint8_t ok = open_locked(f);
    pthread_mutex_unlock(&f->lock);
    // The sink is opened only after the lock is released, so the socket call does not hold up
    // other users of the filter.
    if (ok) {
        announce_format();
    }
    return ok;
}

// Fills the operations that need no SBC work and reports success.
uint8_t sbc_pass(void **) { return 1; }

uint8_t sbc_stop(void **) {
    socket_sink_stop();
    return 1;
}

// Caller holds the lock.
void apply_codec_info(SBC_FILTER_T *f, const uint8_t *b) {
    switch (b[0] & 0xF0) {
    case 0x20: f->sample_rate = 44100; break;
    case 0x80: f->sample_rate = 16000; break;
    case 0x40: f->sample_rate = 32000; break;
    // 48000 Hz has the bit 0x10 and is reached through this default.
    default: f->sample_rate = 48000; break;
    }
    switch (b[0] & 0x0F) {
    case 0x01: f->channels = 2; f->channel_mode = SBC_MODE_JOINT_CH; break;
    case 0x02: f->channels = 2; f->channel_mode = SBC_MODE_STEREO_CH; break;
    case 0x04: f->channels = 2; f->channel_mode = SBC_MODE_DUAL_CH; break;
    case 0x08: f->channels = 1; f->channel_mode = SBC_MODE_MONO_CH; break;
    default: break;
    }
    switch (b[1] & 0xF0) {
    case 0x80: f->blocks = 4; break;
    case 0x40: f->blocks = 8; break;
    case 0x20: f->blocks = 12; break;
    case 0x10: f->blocks = 16; break;
    default: break;
    }
    // Inverting the bits gives the count directly: 0x04 set leaves 8, and 0x08 set leaves 4.
    f->subbands = static_cast<uint8_t>(12 & ~b[1]);
    f->allocation = (b[1] & 3) == 1 ? SBC_ALLOC_LOUDNESS : SBC_ALLOC_SNR;
    f->min_bitpool = f->peer_min_bitpool > b[2] ? f->peer_min_bitpool : b[2];
    f->max_bitpool = f->peer_max_bitpool < b[3] ? f->peer_max_bitpool : b[3];
}

// Copies the filter's format to the instance for announce_format and later sbc_init calls. Sample
// size is fixed at 16 bits.
void set_pcm_format(const SBC_FILTER_T *f) {
    A2DP_INSTANCE_T *app = a2dp_instance;
    if (app != nullptr) {
        app->pcm_channels = f->channels;
        app->pcm_bits = 16;
        app->pcm_rate = f->sample_rate;
    }
}

// Builds an 8-byte codec element from the current fields. 44100 Hz, stereo, 16 blocks, 8 subbands
// and SNR give 0x22 0x16, followed by the bit pool range. The block is handed to the caller, and
// length stays 0 if there is no filter.
uint8_t *sbc_get_config(void **slot, uint8_t *length) {
    SBC_FILTER_T *f = filter_of(slot);
    *length = 0;
    if (f == nullptr) {
        return nullptr;
    }
    auto *e = static_cast<uint8_t *>(sched_zalloc(8));
    memcpy(e, kMediaCodecHeader, 4);
    // Stands for 16000 Hz, and is kept for a rate that matches none of the tests below.
    uint8_t frequency = 0x80;
    if (f->sample_rate == 32000) frequency = 0x40;
    else if (f->sample_rate == 48000) frequency = 0x10;
    else if (f->sample_rate == 44100) frequency = 0x20;
    e[4] = static_cast<uint8_t>(frequency | (f->channels < 2 ? 0x08 : 0x02));
    uint8_t b1 = static_cast<uint8_t>((f->allocation == SBC_ALLOC_SNR ? 0x02 : 0x01) | (f->subbands == 8 ? 0x04 : 0x08));
    switch (f->blocks) {
    case 4: b1 |= 0x80; break;
    case 8: b1 |= 0x40; break;
    case 12: b1 |= 0x20; break;
    case 16: b1 |= 0x10; break;
    default: LOGE("%s error: filter_sbc: invalid block count number!\n", "sbc_get_config"); break;
    }
    e[5] = b1;
    e[6] = f->min_bitpool;
    e[7] = f->max_bitpool;
    *length = 8;
    return e;
}

// A media codec element: category, length, media type, codec type, the
// four SBC bytes.
bool is_sbc_element(const uint8_t *element, uint16_t length) {
    // Both lengths are checked, the bytes available and the length the element claims, because
    // callers go on to read up to byte 7. The media type sits in the upper half of byte 2, so
    // below 0x10 means audio.
    return element != nullptr && length >= 8 && element[1] >= 6 && element[2] < 0x10 && element[3] == 0;
}

// The A2DP codec error of one SBC field: not exactly one bit chosen, or a
// bit the unit does not offer.
struct SbcField {
    uint8_t byte, mask, invalid, not_supported;
};
// Checked in this order, so the first failing field decides the error. Block length has a single
// code that serves for both cases.
constexpr SbcField kSbcFields[] = {
    {0, 0xF0, AV_INVALID_SAMPLING_FREQ, AV_NOT_SUPPORTED_SAMPLING_FREQ},
    {0, 0x0F, AV_INVALID_CHANNEL_MODE, AV_NOT_SUPPORTED_CHANNEL_MODE},
    {1, 0xF0, AV_INVALID_BLOCK_LENGTH, AV_INVALID_BLOCK_LENGTH},
    {1, 0x0C, AV_INVALID_SUBBANDS, AV_NOT_SUPPORTED_SUBBANDS},
    {1, 0x03, AV_INVALID_ALLOC_METHOD, AV_NOT_SUPPORTED_ALLOC_METHOD},
};
constexpr uint8_t kSbcBitpoolLimit = 250;

// 0 when the phone's choice lies inside the unit's own capabilities.
uint8_t sbc_config_error(const uint8_t *info, const uint8_t *caps) {
    for (const SbcField &field : kSbcFields) {
        const uint8_t chosen = info[field.byte] & field.mask;
        // Clearing the lowest set bit leaves 0 only if one bit was chosen: 0x20 & 0x1F is 0, but
        // 0x30 & 0x2F is 0x20 and is refused.
        if (chosen == 0 || (chosen & (chosen - 1)) != 0) return field.invalid;
        if ((chosen & caps[field.byte]) == 0) return field.not_supported;
    }
    // Values illegal for SBC are sorted out before those the unit merely lacks. Against
    // capabilities of 2 to 32, a range of 2 to 53 is legal but gets the not-supported code for the
    // maximum.
    if (info[2] < 2 || info[2] > kSbcBitpoolLimit) return AV_INVALID_MIN_BITPOOL;
    if (info[3] < info[2] || info[3] > kSbcBitpoolLimit) return AV_INVALID_MAX_BITPOOL;
    if (info[2] < caps[2] || info[2] > caps[3]) return AV_NOT_SUPPORTED_MIN_BITPOOL;
    if (info[3] > caps[3]) return AV_NOT_SUPPORTED_MAX_BITPOOL;
    return 0;
}

// Applies a configuration chosen by the phone and returns 0 or the error code to answer with. The
// check comes before anything is changed or stopped, so a refused configuration leaves the present
// stream as it is.
uint8_t sbc_set_config(void **slot, const uint8_t *element, uint8_t) {
    SBC_FILTER_T *f = filter_of(slot);
    // A length of at least 2 is needed before the media and codec type bytes can be read below.
    if (f == nullptr || element == nullptr || element[1] < 2) {
        return AV_INVALID_CODEC_TYPE;
    }
    if (element[2] >= 0x10 || element[3] != 0) {
        return AV_UNSUPPORTED_CONFIGURATION;
    }
    // An SBC element cut short has no whole codec information to apply.
    if (!is_sbc_element(element, static_cast<uint16_t>(element[1] + 2))) {
        return AV_INVALID_CODEC_TYPE;
    }
    pthread_mutex_lock(&f->lock);
    const uint8_t refused = sbc_config_error(element + 4, f->caps);
    if (refused != 0) {
        pthread_mutex_unlock(&f->lock);
        LOGE("%s error: configuration outside the sink's capabilities (0x%02x)\n", "sbc_set_config", refused);
        return refused;
    }
    // apply_codec_info narrows the range with these, so they are stored before it runs.
    f->peer_min_bitpool = element[6];
    f->peer_max_bitpool = element[7];
    // The lock is let go around the socket call and taken again to change the fields. The old sink
    // is stopped first, so it does not run on with the new format.
    pthread_mutex_unlock(&f->lock);
    socket_sink_stop();
    pthread_mutex_lock(&f->lock);
    apply_codec_info(f, element + 4);
    set_pcm_format(f);
    const uint8_t ok = open_locked(f);
    pthread_mutex_unlock(&f->lock);
    if (!ok) {
        return AV_BAD_MEDIA_TRANSPORT_FORMAT;
    }
    announce_format();
    return 0;
}

// Returns 10 bytes: the media transport capability, which has no content, then the SBC codec
// element with the unit's own capability bytes. The block goes to the caller.
uint8_t *sbc_get_caps(void **slot, uint8_t *length) {
    SBC_FILTER_T *f = filter_of(slot);
    *length = 0;
    if (f == nullptr) {
        return nullptr;
    }
    auto *caps = static_cast<uint8_t *>(sched_alloc(10));
    caps[0] = 0x01;
    caps[1] = 0x00;
    memcpy(caps + 2, kMediaCodecHeader, 4);
    memcpy(caps + 6, f->caps, 4);
    *length = 10;
    return caps;
}

// Returns the first bit in order that both sides offer, so the order is the preference. Remote
// 0x30 against local 0xFF with 0x10 listed first gives 0x10; with nothing shared the result is 0.
uint8_t first_common(uint8_t remote, uint8_t local, const uint8_t *order, int n) {
    for (int i = 0; i < n; i++) {
        if ((remote & local & order[i]) != 0) {
            return order[i];
        }
    }
    return 0;
}

// Chooses one configuration from the phone's capabilities, stores it in the filter and returns it
// as an 8-byte element for the caller to send and free. The codec is not opened here; that is left
// to the open operation, which get_capabilities_cfm triggers next.
uint8_t *sbc_remote_caps(void **slot, const uint8_t *element, uint16_t element_length, uint8_t *length) {
    SBC_FILTER_T *f = filter_of(slot);
    *length = 0;
    if (f == nullptr || !is_sbc_element(element, element_length)) {
        return nullptr;
    }
    // The tables run from most to least wanted: 48 kHz, joint stereo, 16 blocks, 8 subbands and
    // loudness come first.
    static constexpr uint8_t kFrequencies[] = {0x10, 0x20, 0x40, 0x80};
    static constexpr uint8_t kModes[] = {0x01, 0x02, 0x04, 0x08};
    static constexpr uint8_t kBlocks[] = {0x10, 0x20, 0x40, 0x80};
    static constexpr uint8_t kSubbands[] = {0x04, 0x08};
    static constexpr uint8_t kAllocations[] = {0x01, 0x02};
    pthread_mutex_lock(&f->lock);
    // A phone family offers every rate with bit pool 44 and plays 32 kHz best.
    const uint8_t frequency =
        element[4] == 0x6A && element[7] == 44 ? 0x40 : first_common(element[4], f->caps[0], kFrequencies, 4);
    const uint8_t mode = first_common(element[4], f->caps[0], kModes, 4);
    const uint8_t blocks = first_common(element[5], f->caps[1], kBlocks, 4);
    const uint8_t subbands = first_common(element[5], f->caps[1], kSubbands, 2);
    const uint8_t allocation = first_common(element[5], f->caps[1], kAllocations, 2);
    // Both ends' ranges: the phone's alone would stream bit pools the sink
    // never advertised.
    const uint8_t min_bitpool = element[6] > f->caps[2] ? element[6] : f->caps[2];
    const uint8_t max_bitpool = element[7] < f->caps[3] ? element[7] : f->caps[3];
    // Tested before any field is written, so a failed match leaves the filter unchanged. A phone
    // range of 40 to 53 against 2 to 32 gives 40 to 32 and is refused here.
    if (frequency == 0 || mode == 0 || blocks == 0 || subbands == 0 || allocation == 0 || min_bitpool > max_bitpool) {
        pthread_mutex_unlock(&f->lock);
        LOGE("%s error: nothing in common with the peer's SBC capabilities\n", "sbc_remote_caps");
        return nullptr;
    }
    f->peer_min_bitpool = element[6];
    f->peer_max_bitpool = element[7];
    auto *e = static_cast<uint8_t *>(sched_zalloc(8));
    memcpy(e, kMediaCodecHeader, 4);
    e[4] = static_cast<uint8_t>(frequency | mode);
    e[5] = static_cast<uint8_t>(blocks | subbands | allocation);
    e[6] = min_bitpool;
    e[7] = max_bitpool;
    apply_codec_info(f, e + 4);
    set_pcm_format(f);
    pthread_mutex_unlock(&f->lock);
    *length = 8;
    return e;
}

void sbc_buffer_level(void **, uint16_t) {}
void sbc_spare() {}

// Changes one setting from typed text: option 0 takes four hex capability bytes, 1 to 8 a single
// codec field, 9 the MTU. The codec is not reconfigured here, so derived values such as frame
// length follow at the next open. The text is freed on success and failure alike.
uint8_t sbc_setup(void **slot, uint8_t option, char *text) {
    SBC_FILTER_T *f = filter_of(slot);
    uint8_t read = 0;
    if (f != nullptr && text != nullptr) {
        pthread_mutex_lock(&f->lock);
        if (option == 0) {
            unsigned b[4];
            // All four bytes must parse before the first is stored, so a partly valid line does
            // not leave mixed capabilities.
            if (sscanf(text, "0x%02X 0x%02X 0x%02X 0x%02X", &b[0], &b[1], &b[2], &b[3]) == 4) {
                for (int i = 0; i < 4; i++) f->caps[i] = static_cast<uint8_t>(b[i]);
                read = 1;
            }
        } else if (option <= 9) {
            unsigned v = 0;
            if (sscanf(text, "%u", &v) == 1) {
                read = 1;
                switch (option) {
                case 1: f->channel_mode = static_cast<uint8_t>(v); break;
                case 2: f->allocation = static_cast<uint8_t>(v); break;
                case 3: f->sample_rate = static_cast<uint16_t>(v); break;
                case 4: f->channels = static_cast<uint8_t>(v); break;
                case 5: f->blocks = static_cast<uint8_t>(v); break;
                case 6: f->subbands = static_cast<uint8_t>(v); break;
                case 7: f->min_bitpool = static_cast<uint8_t>(v); break;
                case 8: f->max_bitpool = static_cast<uint8_t>(v); break;
                // Option 9: a larger MTU is cut down to A2DP_MEDIA_MTU.
                default: f->mtu = static_cast<uint16_t>(v > A2DP_MEDIA_MTU ? A2DP_MEDIA_MTU : v); break;
                }
            }
        }
        set_pcm_format(f);
        if (a2dp_instance != nullptr) {
            // Published so that a filter created later starts with the same MTU.
            a2dp_instance->media_mtu = f->mtu;
        }
        pthread_mutex_unlock(&f->lock);
    }
    if (!read) {
        LOGE("%s Wrong selection or invalid format typed.\n", "sbc_setup");
    }
    pfree(text);
    return read;
}

// Entries are matched by position to the fields of AV_FILTER_OPS_T, so their order matters. The
// two tables differ only in the processing function.
const AV_FILTER_OPS_T kDecoderOps = {sbc_init,       sbc_deinit,      sbc_open,         sbc_pass,
                                     sbc_pass,       sbc_stop,        sbc_process_decode,
                                     sbc_get_config, sbc_set_config,  sbc_get_caps,
                                     sbc_remote_caps, sbc_buffer_level, sbc_spare,
                                     sbc_setup};
const AV_FILTER_OPS_T kEncoderOps = {sbc_init,       sbc_deinit,      sbc_open,         sbc_pass,
                                     sbc_pass,       sbc_stop,        sbc_process_encode,
                                     sbc_get_config, sbc_set_config,  sbc_get_caps,
                                     sbc_remote_caps, sbc_buffer_level, sbc_spare,
                                     sbc_setup};

}  // namespace

AV_FILTER_T sbc_encoder_filter = {"ZRT SBC encoder", FILTER_ANY | FILTER_ENCODER, {0, 0}, 0, nullptr, &kEncoderOps};
// The FILTER_DECODER bit in a descriptor's kind is what open_locked tests before clearing the
// synthesis history.
AV_FILTER_T sbc_decoder_filter = {"zrt_sbc_decoder", FILTER_ANY | FILTER_DECODER, {0, 0}, 0, nullptr, &kDecoderOps};

// Counts packets turned away by the conditions in sbc_process_decode; a packet the worker's queue
// refuses is not added.
std::atomic<uint32_t> sbc_dropped_packets{0};

// Gives back one reference. fetch_sub returns the count before the subtraction, so 1 means this
// was the last one and the filter is freed. The caller must not hold the lock or use the filter
// afterwards.
void sbc_filter_release(SBC_FILTER_T *filter) {
    if (filter->references.fetch_sub(1) != 1) {
        return;
    }
    sbc_codec_destroy(filter->codec);
    pthread_mutex_destroy(&filter->lock);
    pfree(filter);
}

// Queues an SBC packet for the worker instead of decoding it here. Packets are dropped while
// muted, in a call, disconnecting, or without an A2DP or hands-free connection.
uint8_t sbc_process_decode(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data,
                           uint16_t length) {
    if (data != nullptr) {
        auto *f = static_cast<SBC_FILTER_T *>(chain->slots[index]);
        // Each condition is read once, so the log shows the same values the decision was based on.
        const uint8_t mute = a2dp_mute_state;
        const uint8_t call = hfp_IsTalking();
        const uint8_t link = get_a2dp_state();
        const uint8_t hf = hfp_IsConnected();
        const uint8_t disconnecting = a2dp_disconnect.load();
        bool queued = false;
        if (f != nullptr && mute == 0 && call == 0 && link != 0 && hf != 0 && disconnecting == 0) {
            // Taken before the message is queued, because the worker could finish with the packet
            // before the put returns. If queuing fails, the reference is given back.
            f->references.fetch_add(1);
            queued = trelk_sbc_put_message(reinterpret_cast<TrelkMsgWord>(f), length,
                                           reinterpret_cast<TrelkMsgWord>(data)) == 0;
            if (!queued) {
                sbc_filter_release(f);
            }
        } else {
            const uint32_t dropped = sbc_dropped_packets.fetch_add(1);
            // fetch_add returns the old count, so the first drop is logged and then every
            // hundredth.
            if (dropped % 100 == 0) {
                LOGI("sbc_process_decode mute(%d) hfpcall(%d) a2dpstatus(%d hfpConnect(%d) a2dpdisconnect(%d)", mute,
                     call, link, hf, disconnecting);
            }
        }
        // A queued packet must not be freed here, as the worker still has its address.
        if (!queued && owns_data) {
            pfree(data);
        }
    }
    // The next filter gets no data, only the call itself, since the decoded sound does not travel
    // along this chain.
    return filterPassOn(index, chain, 1, nullptr, 0);
}

// Encodes 16-bit PCM into packets of up to frames_per_packet SBC frames and passes each one on.
// Only whole frames are used: at 512 bytes a frame, 1300 bytes give two frames and the last 276
// bytes are not kept for the next call.
uint8_t sbc_process_encode(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data,
                           uint16_t length) {
    auto *f = static_cast<SBC_FILTER_T *>(chain->slots[index]);
    if (data == nullptr) {
        return filterPassOn(index, chain, 1, nullptr, 0);
    }
    uint8_t answer = 1;
    // These stay 0 until an open has succeeded, and a zero frame size would keep the loops from
    // advancing. The input is then dropped and the answer is still 1.
    if (f != nullptr && f->frame_length != 0 && f->frames_per_packet != 0 && f->pcm_bytes_per_frame != 0) {
        uint32_t offset = 0;
        while (offset + f->pcm_bytes_per_frame <= length) {
            const uint32_t capacity = static_cast<uint32_t>(f->frame_length) * f->frames_per_packet;
            // Sized for a full packet plus 13 bytes in front: 12 left zeroed for the RTP header
            // and one for the frame count.
            auto *packet = static_cast<uint8_t *>(sched_zalloc(capacity + 13));
            uint16_t frames = 0;
            uint32_t written = 13;
            while (frames < f->frames_per_packet && offset + f->pcm_bytes_per_frame <= length) {
                const uint16_t n = sbc_codec_encode_frame(f->codec, reinterpret_cast<const int16_t *>(data + offset),
                                                          packet + written, capacity + 13 - written, f->bitpool);
                // Moves on even if the encoder returned nothing, so a frame that fails is skipped
                // and not tried again.
                offset += f->pcm_bytes_per_frame;
                if (n == 0) {
                    break;
                }
                written += n;
                frames++;
            }
            // Without a single encoded frame there is nothing to send, and the rest of the input
            // is given up too.
            if (frames == 0) {
                pfree(packet);
                break;
            }
            packet[12] = static_cast<uint8_t>(frames);
            // Counts samples per channel, the unit of the RTP timestamp: five frames of 16 blocks
            // and 8 subbands add 640.
            f->sample_counter += static_cast<uint32_t>(frames) * f->blocks * f->subbands;
            chain->rtp_timestamp = f->sample_counter;
            // The packet is passed with ownership, so it is not freed here. The plain & evaluates
            // both sides, so later packets are still sent after a failure, while a single 0 keeps
            // the final answer at 0.
            answer = static_cast<uint8_t>(filterPassOn(index, chain, 1, packet, static_cast<uint16_t>(written)) & answer);
        }
    }
    if (owns_data) {
        pfree(data);
    }
    return answer;
}
