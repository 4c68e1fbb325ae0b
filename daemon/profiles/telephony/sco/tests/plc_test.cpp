// Concealment of lost frames: the delay, pitch-period continuation of single
// and burst losses, silence after six lost frames and the fade back in.
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "bringup.h"
#include "plc.h"

uint32_t sco_packet_bytes = 48;

namespace {

// A voiced sound: a period of 80 samples (100 Hz) with harmonics, its
// loudness moving slowly as speech does.
int16_t voiced(size_t t) {
    double x = 2.0 * M_PI * static_cast<double>(t % 80) / 80.0;
    double loud = 1.0 + 0.3 * std::sin(2.0 * M_PI * 3.0 * static_cast<double>(t) / 8000.0);
    return static_cast<int16_t>(loud * (6000 * std::sin(x) + 3000 * std::sin(2 * x + 0.5) + 1500 * std::sin(3 * x + 1.0)));
}

// A steady buzz of period 80 at the given loudness: every sample of a
// period differs from its neighbours, so only the right period continues it.
int16_t buzz(size_t t, int16_t loudness) {
    uint32_t x = static_cast<uint32_t>(t % 80) * 2654435761u;
    return (x >> 15) & 1 ? loudness : static_cast<int16_t>(-loudness);
}

struct Concealed {
    std::vector<int16_t> in, out;
};

// Frames of the voiced sound through the concealment; lost[i] marks frame i.
Concealed conceal(uint32_t payload_bytes, const std::vector<bool> &lost,
                  const std::function<int16_t(size_t)> &sound = voiced) {
    sco_packet_bytes = payload_bytes;
    plc_init();
    const size_t n = payload_bytes / 2;
    Concealed r;
    for (size_t f = 0; f < lost.size(); ++f) {
        std::vector<int16_t> frame(n);
        for (size_t i = 0; i < n; ++i) frame[i] = sound(f * n + i);
        r.in.insert(r.in.end(), frame.begin(), frame.end());
        if (lost[f]) {
            std::fill(frame.begin(), frame.end(), 0);
            plc_lost_frame(frame.data());
        } else {
            plc_good_frame(frame.data());
        }
        r.out.insert(r.out.end(), frame.begin(), frame.end());
    }
    return r;
}

double correlation(const std::vector<int16_t> &a, size_t at_a, const std::vector<int16_t> &b, size_t at_b, size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[at_a + i]) * b[at_b + i];
        aa += static_cast<double>(a[at_a + i]) * a[at_a + i];
        bb += static_cast<double>(b[at_b + i]) * b[at_b + i];
    }
    return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
}

std::vector<bool> losses(size_t frames, size_t first, size_t count) {
    std::vector<bool> v(frames, false);
    for (size_t i = first; i < first + count && i < frames; ++i) v[i] = true;
    return v;
}

TEST(Plc, output_is_the_input_delayed_by_30_samples) {
    for (uint32_t bytes : {48u, 120u}) {
        Concealed r = conceal(bytes, std::vector<bool>(40, false));
        ASSERT_EQ(static_cast<int32_t>(bytes / 2), plc_frame_size());
        for (size_t i = 0; i < 30; ++i) ASSERT_EQ(0, r.out[i]) << bytes;
        for (size_t i = 30; i < r.out.size(); ++i) ASSERT_EQ(r.in[i - 30], r.out[i]) << bytes << " " << i;
    }
}

struct LossRow {
    size_t count;  // consecutive lost frames from frame 30 (24 samples each)
    double min_correlation;
};

TEST(Plc, lost_frames_continue_the_previous_period) {
    const LossRow rows[] = {{1, 0.9}, {2, 0.9}, {3, 0.9}, {6, 0.9}};
    for (const LossRow &row : rows) {
        SCOPED_TRACE(row.count);
        Concealed r = conceal(48, losses(60, 30, row.count));
        // The concealment stands where the lost input would have come out
        // (the first three frames: later ones fade towards silence).
        EXPECT_GT(correlation(r.out, 30 * 24 + 30, r.in, 30 * 24, std::min<size_t>(row.count, 3) * 24),
                  row.min_correlation);
        // Every frame after the first good one is the input again.
        size_t good = (30 + row.count + 1) * 24 + 30;
        for (size_t i = good; i < r.out.size(); ++i) ASSERT_EQ(r.in[i - 30], r.out[i]) << i;
    }
}

TEST(Plc, a_full_scale_buzz_is_continued_by_its_own_period) {
    // At full scale the pitch search's sums pass 32 bits.
    for (int16_t loudness : {int16_t{8000}, int16_t{24000}, int16_t{32767}}) {
        SCOPED_TRACE(loudness);
        Concealed r = conceal(48, losses(60, 30, 1), [=](size_t t) { return buzz(t, loudness); });
        for (size_t i = 0; i < 24; ++i) ASSERT_EQ(r.in[30 * 24 + i], r.out[30 * 24 + 30 + i]) << i;
    }
}

TEST(Plc, single_loss_fades_into_the_next_frame_over_its_overlap) {
    Concealed r = conceal(48, losses(60, 30, 1));
    // The pitch is 80: the overlap is 20 of the next frame's samples, the rest is the input.
    const size_t next = 31 * 24 + 30;
    int differing = 0;
    for (size_t i = 0; i < 24; ++i) differing += r.out[next + i] != r.in[next + i - 30];
    EXPECT_GT(differing, 0);
    for (size_t i = 20; i < 24; ++i) EXPECT_EQ(r.in[next + i - 30], r.out[next + i]) << i;
}

TEST(Plc, seventh_and_later_lost_frames_are_silent_then_the_good_frame_fades_in) {
    Concealed r = conceal(48, losses(60, 30, 10));
    // Lost frames 7 to 10 (frames 36..39) come out as zeros.
    for (size_t i = 36 * 24 + 30; i < 40 * 24 + 30 - 30; ++i) ASSERT_EQ(0, r.out[i]) << i;
    // The first good frame rises from 1/24 to full over its 24 samples.
    const size_t good = 40 * 24 + 30;
    for (size_t k = 0; k < 24; ++k) {
        double want = r.in[good + k - 30] * static_cast<double>(4096 / 24 * (k + 1)) / 4096.0;
        EXPECT_NEAR(want, r.out[good + k], 3.0) << k;
    }
    EXPECT_EQ(r.in[good + 24 - 30], r.out[good + 24]);
}

TEST(Plc, concealment_is_attenuated_frame_by_frame) {
    Concealed r = conceal(48, losses(60, 30, 6));
    auto frame_peak = [&](size_t f) {
        int peak = 0;
        for (size_t i = 0; i < 24; ++i) peak = std::max(peak, std::abs(static_cast<int>(r.out[f * 24 + 30 + i])));
        return peak;
    };
    // Frames 3 to 6 of the burst: each quieter than the one before.
    for (size_t f = 32; f < 35; ++f) EXPECT_LT(frame_peak(f + 1), frame_peak(f)) << f;
}

}  // namespace
