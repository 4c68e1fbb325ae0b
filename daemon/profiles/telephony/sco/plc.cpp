// The concealment of lost SCO frames after ITU-T G.711 Appendix I, in fixed
// point: weights in units of 1/4096, pitch search on samples shifted by 3.
#include "plc.h"

#include <string.h>

#include "bringup.h"

namespace {

// Holds the longest repeat buffer plus its overlap: three periods of the longest pitch, 3 * 120,
// and the 30 samples before them, so start - poverlap in plc_lost_frame never goes below
// pitchbuf[0].
constexpr int32_t HISTORYLEN = 390;
constexpr int32_t POVERLAPMAX = PLC_POVERLAPMAX;
constexpr int32_t PITCH_MIN = 40;
constexpr int32_t PITCH_MAX = 120;
constexpr int32_t PITCHDIFF = PITCH_MAX - PITCH_MIN;
constexpr int32_t NDEC = 2;
constexpr int32_t CORRLEN = 160;
constexpr int32_t CORRBUFLEN = CORRLEN + PITCH_MAX;
constexpr int32_t EOVERLAPINCR = 32;
constexpr int32_t ATTENFAC = 819;  // 0.2
constexpr int32_t ONE = 4096;
constexpr int32_t MAX_ERASE = 6;

// State carried between frames. history takes in each frame, good or concealed, while pitchbuf is
// copied from it only at the first loss of a burst and stays the source until the burst ends.
// erasecnt counts the losses in a row and selects the stage of concealment; FRAMESZ of 0 means
// plc_init has not run yet.
struct PlcState {
    int16_t history[HISTORYLEN];
    int32_t pitchbuf[HISTORYLEN];
    int32_t lastq[POVERLAPMAX];
    int32_t pitch;
    int32_t poverlap;
    int32_t pitchblen;
    int32_t poffset;
    int32_t erasecnt;
    int32_t FRAMESZ;
};

PlcState g_plc = {};

int32_t *pitchbufstart() { return &g_plc.pitchbuf[HISTORYLEN - g_plc.pitchblen]; }

int16_t clamp16(int32_t v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<int16_t>(v);
}

// Integer square root of a 32-bit value, two bits a round.
uint32_t isqrt(uint32_t v) {
    uint32_t root = 0;
    uint32_t bit = 1u << 30;
    for (int round = 0; round < 16; ++round) {
        if (v >= root + bit) {
            v -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

// Sums of 160 products of full-scale samples pass 2^31: they are 64-bit,
// and an energy stays below 2^32 for the square root.
int32_t score(int64_t corr, int64_t energy) {
    // Only the lagged window's energy divides, since the reference window is the same for each lag
    // and cannot change the ranking. The floor of 31 gives a root of 5, so silence does not divide
    // by zero.
    return static_cast<int32_t>(corr / static_cast<int64_t>(isqrt(static_cast<uint32_t>(energy < 31 ? 31 : energy))));
}

// Slides a 160-sample window over the older history and compares it with the newest 160 samples;
// offset j stands for a lag of 120 - j, so a best match at 40 returns a pitch of 80.
int32_t findpitch() {
    const int32_t *l = &g_plc.pitchbuf[HISTORYLEN - CORRLEN];
    const int32_t *r = &g_plc.pitchbuf[HISTORYLEN - CORRBUFLEN];
    auto s3 = [](int32_t v) { return static_cast<int64_t>(v >> 3); };

    // Coarse search over every second lag and sample.
    const int32_t *rp = r;
    int64_t energy = 0;
    int64_t corr = 0;
    for (int32_t i = 0; i < CORRLEN; i += NDEC) {
        energy += s3(rp[i]) * s3(rp[i]);
        corr += s3(rp[i]) * s3(l[i]);
    }
    int32_t bestcorr = score(corr, energy);
    int32_t bestmatch = 0;
    for (int32_t j = NDEC; j <= PITCHDIFF; j += NDEC) {
        // The energy is updated by dropping the sample that leaves and adding the one that enters,
        // while the correlation has to be summed anew for each lag.
        energy -= s3(rp[0]) * s3(rp[0]);
        energy += s3(rp[CORRLEN]) * s3(rp[CORRLEN]);
        rp += NDEC;
        corr = 0;
        for (int32_t i = 0; i < CORRLEN; i += NDEC) corr += s3(rp[i]) * s3(l[i]);
        int32_t c = score(corr, energy);
        // A tie moves on to the shorter lag here, but the fine search keeps the first one. On
        // all-zero history the coarse search ends at 80, the fine one stays at 79, and the pitch
        // is 41.
        if (c >= bestcorr) {
            bestcorr = c;
            bestmatch = j;
        }
    }

    // Fine search around the best lag, every sample.
    int32_t j = bestmatch - (NDEC - 1);
    if (j < 0) j = 0;
    int32_t k = bestmatch + (NDEC - 1);
    if (k > PITCHDIFF) k = PITCHDIFF;
    rp = &r[j];
    energy = 0;
    corr = 0;
    for (int32_t i = 0; i < CORRLEN; ++i) {
        energy += s3(rp[i]) * s3(rp[i]);
        corr += s3(rp[i]) * s3(l[i]);
    }
    bestcorr = score(corr, energy);
    bestmatch = j;
    for (++j; j <= k; ++j) {
        energy -= s3(rp[0]) * s3(rp[0]);
        energy += s3(rp[CORRLEN]) * s3(rp[CORRLEN]);
        ++rp;
        corr = 0;
        for (int32_t i = 0; i < CORRLEN; ++i) corr += s3(rp[i]) * s3(l[i]);
        int32_t c = score(corr, energy);
        if (c > bestcorr) {
            bestcorr = c;
            bestmatch = j;
        }
    }
    return PITCH_MAX - bestmatch;
}

// l fading out into r over cnt values, on 32-bit or 16-bit sequences.
template <typename T>
void overlapadd(const T *l, const T *r, T *o, int32_t cnt) {
    if (cnt <= 0) return;
    // The two weights add up to 4096 at each step, so the sum fits 32 bits. For cnt 20 incr is
    // 204: the weights run from 3892/204 to 16/4080. o may be the same array as r, as each index
    // is read before it is written.
    int32_t incr = ONE / cnt;
    int32_t lw = ONE - incr;
    int32_t rw = incr;
    for (int32_t i = 0; i < cnt; ++i) {
        o[i] = clamp16((lw * l[i] + rw * r[i]) / ONE);
        lw -= incr;
        rw += incr;
    }
}

// Reads the last pitchblen samples of pitchbuf as a ring and leaves poffset where the next call
// goes on. With pitchblen 80 and poffset 72, 24 samples are 8 from the end and 16 from the start.
void getfespeech(int16_t *out, int32_t sz) {
    const int32_t *buf = pitchbufstart();
    while (sz > 0) {
        int32_t cnt = g_plc.pitchblen - g_plc.poffset;
        if (cnt > sz) cnt = sz;
        for (int32_t i = 0; i < cnt; ++i) out[i] = clamp16(buf[g_plc.poffset + i]);
        g_plc.poffset += cnt;
        if (g_plc.poffset == g_plc.pitchblen) g_plc.poffset = 0;
        out += cnt;
        sz -= cnt;
    }
}

void scalespeech(int16_t *out) {
    // The gain is 4096 at erasecnt 1 and falls by about a fifth per frame, so this must run before
    // erasecnt is raised. With 24 samples the step is 34, and the frame at erasecnt 5 goes from
    // 820 down to 38.
    int32_t g = 4915 - ATTENFAC * g_plc.erasecnt;
    const int32_t step = ATTENFAC / g_plc.FRAMESZ;
    for (int32_t i = 0; i < g_plc.FRAMESZ; ++i) {
        out[i] = static_cast<int16_t>(out[i] * g / ONE);
        g -= step;
    }
}

// Appends the frame to history and hands back the samples ending 30 before its end. Those
// held-back 30 are what lets a first loss still reshape the tail of the speech before it.
void savespeech(int16_t *s) {
    const int32_t n = g_plc.FRAMESZ;
    memmove(g_plc.history, g_plc.history + n, sizeof(int16_t) * (HISTORYLEN - n));
    memcpy(g_plc.history + HISTORYLEN - n, s, sizeof(int16_t) * n);
    memcpy(s, g_plc.history + HISTORYLEN - n - POVERLAPMAX, sizeof(int16_t) * n);
}

// Concealment into the good frame's start, weighted by the erasure's gain.
void overlapaddatend(int16_t *s, const int16_t *f, int32_t cnt) {
    if (cnt <= 0) return;
    int32_t g = 4915 - ATTENFAC * g_plc.erasecnt;
    if (g < 0) g = 0;
    const int32_t incr = ONE / cnt;
    for (int32_t k = 0; k < cnt; ++k) {
        int32_t lw = g * (ONE - incr - k * incr) / ONE;
        int32_t rw = incr + k * incr;
        s[k] = clamp16((lw * f[k] + rw * s[k]) / ONE);
    }
}

}  // namespace

extern "C" void plc_init(void) {
    g_plc = PlcState{};
    int32_t frame = static_cast<int32_t>(sco_packet_bytes / 2);
    // Only 48 and 120 bytes are configured; anything else must still fit.
    if (frame < 1) frame = 1;
    // The bound keeps overlapbuf large enough and the history offsets in savespeech from going
    // negative.
    if (frame > PLC_FRAME_MAX) frame = PLC_FRAME_MAX;
    g_plc.FRAMESZ = frame;
}

extern "C" int32_t plc_frame_size(void) { return g_plc.FRAMESZ; }

extern "C" void plc_good_frame(int16_t *frame) {
    if (g_plc.FRAMESZ == 0) plc_init();
    if (g_plc.erasecnt != 0) {
        int16_t overlapbuf[PLC_FRAME_MAX];
        // The longer the burst, the longer the fade: at pitch 80 one loss gives 20 samples, two
        // give 52, cut to the frame's 24.
        int32_t olen = g_plc.poverlap + (g_plc.erasecnt - 1) * EOVERLAPINCR;
        if (olen > g_plc.FRAMESZ) olen = g_plc.FRAMESZ;
        getfespeech(overlapbuf, olen);
        overlapaddatend(frame, overlapbuf, olen);
        // Cleared only after the fade, whose gain depends on the count.
        g_plc.erasecnt = 0;
    }
    savespeech(frame);
}

extern "C" void plc_lost_frame(int16_t *frame) {
    if (g_plc.FRAMESZ == 0) plc_init();
    const int32_t n = g_plc.FRAMESZ;
    if (g_plc.erasecnt == 0) {
        for (int32_t i = 0; i < HISTORYLEN; ++i) g_plc.pitchbuf[i] = g_plc.history[i];
        g_plc.pitch = findpitch();
        // A quarter period, 10 to 30 samples, limited to the frame because the later stages blend
        // that many samples inside it.
        g_plc.poverlap = g_plc.pitch >> 2;
        if (g_plc.poverlap > n) g_plc.poverlap = n;
        // The untouched tail is kept because the overlap-add below overwrites it in pitchbuf, and
        // longer repeat buffers need to blend from it again.
        memcpy(g_plc.lastq, &g_plc.pitchbuf[HISTORYLEN - g_plc.poverlap], sizeof(int32_t) * g_plc.poverlap);
        g_plc.poffset = 0;
        g_plc.pitchblen = g_plc.pitch;
        int32_t *start = pitchbufstart();
        // Blends the tail into the samples just before the repeat buffer's start, so that wrapping
        // from its end to its start makes no jump.
        overlapadd(g_plc.lastq, start - g_plc.poverlap, start + g_plc.pitchblen - g_plc.poverlap, g_plc.poverlap);
        // The blended tail has not been output yet, so it goes back into history for savespeech to
        // deliver.
        for (int32_t i = HISTORYLEN - g_plc.poverlap; i < HISTORYLEN; ++i)
            g_plc.history[i] = clamp16(g_plc.pitchbuf[i]);
        getfespeech(frame, n);
    } else if (g_plc.erasecnt == 1 || g_plc.erasecnt == 2) {
        int16_t tmp[POVERLAPMAX];
        int32_t saveoffset = g_plc.poffset;
        // Takes what the old, shorter buffer would have played next, to fade it into the longer
        // one; the offset is then restored and reduced by whole periods to keep the phase.
        getfespeech(tmp, g_plc.poverlap);
        g_plc.poffset = saveoffset;
        while (g_plc.poffset > g_plc.pitch) g_plc.poffset -= g_plc.pitch;
        // The second and third losses each add a period, up to three, so that a long burst repeats
        // less audibly.
        g_plc.pitchblen += g_plc.pitch;
        int32_t *start = pitchbufstart();
        overlapadd(g_plc.lastq, start - g_plc.poverlap, start + g_plc.pitchblen - g_plc.poverlap, g_plc.poverlap);
        getfespeech(frame, n);
        overlapadd<int16_t>(tmp, frame, frame, g_plc.poverlap);
        scalespeech(frame);
    } else if (g_plc.erasecnt >= MAX_ERASE) {
        memset(frame, 0, sizeof(int16_t) * n);
    } else {
        getfespeech(frame, n);
        scalespeech(frame);
    }
    // Stopping at 6 keeps the silent stage selected and the gain in overlapaddatend at 4915 - 4914
    // = 1, so a good frame after it rises from near silence.
    if (g_plc.erasecnt < MAX_ERASE) ++g_plc.erasecnt;
    savespeech(frame);
}
