// libFuzzer target: the SBC frame parser and decoder on one received
// packet (first byte even), or the encoder on PCM with a layout from the
// first bytes (odd), whose frame the parser must take back whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sbc_codec.h"

namespace {

void decode_packet(SBC_CODEC_T *codec, const uint8_t *data, size_t size) {
    // The packet in a block of its own size, so that a read past it shows.
    uint8_t *packet = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(packet, data, size);
    uint32_t at = 0;
    while (at < size) {
        const uint16_t length = sbc_codec_parse_header(codec, packet + at, static_cast<uint32_t>(size - at));
        if (length == 0) break;
        if (length > size - at) abort();
        int16_t out[16][2][8];
        if (sbc_codec_decode_frame(codec, out) != length) abort();
        at += length;
    }
    free(packet);
}

void encode_pcm(SBC_CODEC_T *codec, const uint8_t *data, size_t size) {
    static const uint32_t rates[4] = {16000, 32000, 44100, 48000};
    if (size < 3) return;
    const uint8_t mode = data[1] & 3, allocation = (data[1] >> 2) & 1, subbands = (data[1] & 0x10) ? 8 : 4;
    const uint8_t blocks = static_cast<uint8_t>(4 + 4 * ((data[1] >> 5) & 3));
    const uint8_t bitpool = data[2];
    if (sbc_codec_configure(codec, mode, allocation, rates[data[1] >> 7 << 1 | (data[0] >> 1 & 1)], blocks,
                            subbands, bitpool) == 0)
        return;
    int16_t pcm[16 * 8 * 2] = {};
    memcpy(pcm, data + 3, size - 3 < sizeof(pcm) ? size - 3 : sizeof(pcm));
    uint8_t frame[SBC_MAX_FRAME_LENGTH];
    const uint16_t length = sbc_codec_encode_frame(codec, pcm, frame, sizeof(frame), bitpool);
    if (length == 0) abort();
    if (sbc_codec_parse_header(codec, frame, length) != length) abort();
    int16_t out[16][2][8];
    if (sbc_codec_decode_frame(codec, out) != length) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    SBC_CODEC_T *codec = sbc_codec_create();
    if (data[0] & 1) encode_pcm(codec, data, size);
    else decode_packet(codec, data + 1, size - 1);
    sbc_codec_destroy(codec);
    return 0;
}
