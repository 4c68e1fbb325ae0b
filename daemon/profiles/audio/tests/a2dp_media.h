#pragma once
// Media packets as a phone sends them: SBC frames of a tone encoded by
// libsbc behind the RTP and payload headers, and libsbc's decode of the same
// frames as the reference PCM.

#include <stddef.h>
#include <stdint.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

struct SbcSource {
    // 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness.
    explicit SbcSource(uint8_t bitpool = 32);
    ~SbcSource();
    SbcSource(const SbcSource &) = delete;
    SbcSource &operator=(const SbcSource &) = delete;
    // One media packet of the given number of frames; its frames are kept.
    Bytes packet(unsigned frames);
    size_t frame_length() const;
    std::vector<Bytes> frames;  // every frame sent, in order
    void *sbc;
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    uint32_t phase = 0;
};

// libsbc's interleaved 16-bit PCM of frames (little-endian bytes).
Bytes sbc_reference_decode(const std::vector<Bytes> &frames);
// Signal to noise of got against want, both little-endian 16-bit PCM.
double pcm_snr_db(const Bytes &want, const Bytes &got);
