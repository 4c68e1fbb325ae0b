// Frame-source copy of a 1280x720 frame into its slot, against a memcpy of
// the same bytes.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <string.h>

#include <vector>

#include "FrameConsumer.h"
#include "qmt_share_memory.h"

namespace {

constexpr int kW = 1280, kH = 720, kBytes = kW * kH * 3 / 2;

void BM_FrameSourcePut(benchmark::State& state) {
    unshare(CLONE_NEWNET);
    std::vector<uint8_t> frame(kBytes, 0x40);
    NativePutdataToShareMemory(7, 17, kW, kH, frame.data(), kBytes);
    FrameConsumer consumer;
    if (!consumer.Connect(7)) {
        state.SkipWithError("no consumer");
        return;
    }
    std::vector<uint8_t> got;
    int format;
    consumer.Read(&got, &format);
    for (auto _ : state) {
        NativePutdataToShareMemory(7, 17, kW, kH, frame.data(), kBytes);
        state.PauseTiming();
        consumer.Read(&got, &format);
        state.ResumeTiming();
    }
    NativePutdataToShareMemory(7, 0, 0, 0, nullptr, 0);
}
BENCHMARK(BM_FrameSourcePut)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> frame(kBytes, 0x40), slot(kBytes);
    for (auto _ : state) {
        memcpy(slot.data(), frame.data(), kBytes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
