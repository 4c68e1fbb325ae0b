/*
 * Makes a continuous SBC media stream and judges decoded PCM against a reference. An SbcSource
 * owns one libsbc encoder for its whole life, and its sequence, timestamp and tone phase run on
 * between packets. The frames it keeps can go to sbc_reference_decode, and pcm_snr_db then
 * compares that PCM with what the code under test produced.
 */
#include "a2dp_media.h"

#include <math.h>
#include <sbc/sbc.h>

SbcSource::SbcSource(uint8_t bitpool) {
    auto *s = new sbc_t;
    sbc_init(s, 0);
    s->frequency = SBC_FREQ_44100;
    s->mode = SBC_MODE_JOINT_STEREO;
    s->blocks = SBC_BLK_16;
    s->subbands = SBC_SB_8;
    s->allocation = SBC_AM_LOUDNESS;
    s->bitpool = bitpool;
    s->endian = SBC_LE;
    sbc = s;
}

SbcSource::~SbcSource() {
    sbc_finish(static_cast<sbc_t *>(sbc));
    delete static_cast<sbc_t *>(sbc);
}

size_t SbcSource::frame_length() const { return sbc_get_frame_length(static_cast<sbc_t *>(sbc)); }

Bytes SbcSource::packet(unsigned count) {
    sbc_t *s = static_cast<sbc_t *>(sbc);
    const size_t pcm_bytes = sbc_get_codesize(s);
    // The low four bits of the last header byte carry the frame count, so a packet can announce at
    // most 15 frames.
    Bytes p = {0x80, 96, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
               static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
               static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp), 0, 0, 0, 1,
               static_cast<uint8_t>(count & 0x0F)};
    for (unsigned f = 0; f < count; f++) {
        std::vector<int16_t> pcm(pcm_bytes / 2);
        for (size_t i = 0; i < pcm.size(); i += 2) {
            const double v = 12000 * sin(phase * 2 * M_PI * 440 / 44100) + 3000 * sin(phase * 2 * M_PI * 3000 / 44100);
            phase++;
            pcm[i] = static_cast<int16_t>(v);
            pcm[i + 1] = static_cast<int16_t>(v / 2);
        }
        Bytes frame(frame_length());
        ssize_t written = 0;
        sbc_encode(s, pcm.data(), pcm_bytes, frame.data(), frame.size(), &written);
        frame.resize(written > 0 ? static_cast<size_t>(written) : 0);
        frames.push_back(frame);
        p.insert(p.end(), frame.begin(), frame.end());
    }
    sequence++;
    // The timestamp counts stereo samples of four bytes: 512 bytes of PCM per frame make 128, so
    // four frames advance it by 512.
    timestamp += count * static_cast<uint32_t>(pcm_bytes / 4);
    return p;
}

Bytes sbc_reference_decode(const std::vector<Bytes> &frames) {
    sbc_t s;
    sbc_init(&s, 0);
    s.endian = SBC_LE;
    Bytes out;
    uint8_t pcm[4096];
    for (const Bytes &f : frames) {
        size_t written = 0;
        // The first frame that fails to decode ends the output; the PCM before it is kept.
        if (sbc_decode(&s, f.data(), f.size(), pcm, sizeof pcm, &written) <= 0) break;
        out.insert(out.end(), pcm, pcm + written);
    }
    sbc_finish(&s);
    return out;
}

double pcm_snr_db(const Bytes &want, const Bytes &got) {
    double signal = 0, noise = 0;
    // Only the length both have in common is compared.
    for (size_t i = 0; i + 1 < want.size() && i + 1 < got.size(); i += 2) {
        const double w = static_cast<int16_t>(want[i] | want[i + 1] << 8);
        const double g = static_cast<int16_t>(got[i] | got[i + 1] << 8);
        signal += w * w;
        noise += (w - g) * (w - g);
    }
    // Avoids dividing by zero when the samples are identical or there are none.
    if (noise == 0) return 200;
    return 10 * log10(signal / noise);
}
