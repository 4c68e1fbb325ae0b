// Frame-source copy of a 1280x720 frame into its slot, against a memcpy of
// the same bytes (ratio).
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "FrameConsumer.h"
#include "qmt_share_memory.h"

namespace {

constexpr int kW = 1280, kH = 720, kBytes = kW * kH * 3 / 2, kRounds = 300;
using Steady = std::chrono::steady_clock;

double Us(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
    unshare(CLONE_NEWNET);
    std::vector<uint8_t> frame(kBytes, 0x40), slot(kBytes), got;
    if (NativePutdataToShareMemory(7, 17, kW, kH, frame.data(), kBytes) != 0) {
        std::printf("no region\n");
        return 1;
    }
    FrameConsumer consumer;
    if (!consumer.Connect(7)) {
        std::printf("no consumer\n");
        return 1;
    }
    int format;
    consumer.Read(&got, &format);
    // The best of several rounds of each, so a busy machine counts less.
    double put = 1e30, copy = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = Steady::now();
        NativePutdataToShareMemory(7, 17, kW, kH, frame.data(), kBytes);
        put = std::min(put, Us(Steady::now() - t0));
        consumer.Read(&got, &format);
        frame[r % kBytes] ^= 1;
        t0 = Steady::now();
        memcpy(slot.data(), frame.data(), kBytes);
        asm volatile("" : : "r"(slot.data()) : "memory");
        copy = std::min(copy, Us(Steady::now() - t0));
    }
    NativePutdataToShareMemory(7, 0, 0, 0, nullptr, 0);
    std::printf("frame source put of a %dx%d frame: %.1f us; memcpy of the same bytes: %.1f us; ratio %.2f\n", kW, kH,
                put, copy, copy > 0 ? put / copy : 0.0);
    return 0;
}
