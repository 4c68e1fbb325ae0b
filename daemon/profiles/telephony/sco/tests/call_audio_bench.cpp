// One call's audio work: CPU share of one core for both directions with echo
// cancellation, noise suppression and gain control (goal below 5 %), and the
// latency from an SCO packet arriving to its samples handed to the audio
// output through the playback thread, on devices paced as a sound card.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <cmath>

#include "bringup.h"
#include "call_audio_neighbours.h"
#include "call_audio.h"
#include "fake_audio_devices.h"
#include "hci.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "plc.h"

uint32_t sco_packet_bytes = 48;
extern "C" uint8_t hci_send_sco(uint8_t *packet) {
    pfree(packet);
    return 1;
}

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint8_t *packet_of(const int16_t *samples) {
    auto *p = static_cast<uint8_t *>(sched_alloc(51));
    p[0] = 0x06;
    p[1] = 0x00;
    p[2] = 48;
    memcpy(p + 3, samples, 48);
    return p;
}

int16_t speech_sample(size_t i) {
    double t = static_cast<double>(i) / 8000.0;
    return static_cast<int16_t>(4000 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                                1500 * std::sin(2 * M_PI * 1250 * t));
}

// The work of 60 s of call audio on one thread: 20000 SCO packets through
// the receive path, 6000 captured frames processed and 6000 played.
double cpu_share() {
    APM_HK_T hooks{};
    apm_start(&hooks);
    plc_init();
    std::vector<int16_t> silent(80, 0);
    audio_in(silent.data(), silent.data(), 160);
    const size_t seconds = 60;
    std::vector<int16_t> far(8000 * seconds), near(8000 * seconds);
    for (size_t i = 0; i < far.size(); ++i) {
        far[i] = speech_sample(i);
        near[i] = static_cast<int16_t>(far[i > 64 ? i - 64 : 0] / 2 + speech_sample(i * 3 / 2) / 4);
    }
    double start = thread_cpu_seconds();
    alignas(int16_t) uint8_t frame[160];
    int16_t stereo[160];
    for (size_t f = 0; f < far.size() / 80; ++f) {
        audio_in(near.data() + 80 * f, far.data() + 80 * f, 160);
        audio_out(frame, 160);
        const auto *s = reinterpret_cast<const int16_t *>(frame);
        for (int i = 0; i < 80; ++i) stereo[2 * i] = stereo[2 * i + 1] = s[i];
        for (size_t p = (80 * f + 23) / 24; p < (80 * (f + 1) + 23) / 24 && 24 * p + 24 <= far.size(); ++p)
            inComingScoSound(packet_of(far.data() + 24 * p));
    }
    double cpu = thread_cpu_seconds() - start;
    apm_stop();
    (void)stereo;
    return cpu / static_cast<double>(seconds);
}

struct Latency {
    double median_ms;
    double max_ms;
};

// Packets of a ramp arrive every 3 ms; the fake card takes a 10 ms frame
// every 10 ms. Each ramp value names its packet's arrival.
Latency latency() {
    FakeAudioDevices dev;
    dev.period_us = 10000;
    apm_start(apm_hooks_init(0));
    plc_init();
    const size_t packets = 1500;  // 4.5 s
    std::vector<Clock::time_point> arrival(packets);
    auto next = Clock::now();
    for (size_t p = 0; p < packets; ++p) {
        int16_t s[24];
        for (int i = 0; i < 24; ++i) s[i] = static_cast<int16_t>(1 + (p * 24 + static_cast<size_t>(i)) % 30000);
        std::this_thread::sleep_until(next);
        arrival[p] = Clock::now();
        inComingScoSound(packet_of(s));
        next += std::chrono::microseconds(3000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    apm_stop();
    std::vector<double> ms;
    std::lock_guard<std::mutex> g(dev.lock);
    for (const auto &[when, at] : dev.write_log) {
        if (at >= dev.played.size()) continue;
        int v = dev.played[at];
        if (v <= 0) continue;
        size_t index = static_cast<size_t>(v - 1);
        size_t p = index / 24;
        // The second half only: the volume is up and the pools have settled.
        if (p < packets / 2 || p >= packets) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(when - arrival[p]).count());
    }
    if (ms.empty()) return {-1, -1};
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main() {
    std::string root = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/call_audio_bench_XXXXXX";
    if (mkdtemp(root.data()) == nullptr) return 1;
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    setenv("HEADUNIT_LOG", (root + "/trelk.log").c_str(), 1);
    g_trelk_aecdelay = 10;
    g_neighbours.talking = 1;
    double share = cpu_share();
    printf("call_audio_cpu_share %.4f of one core (goal below 0.05: %.2f of the goal)\n", share, share / 0.05);
    Latency l = latency();
    printf("call_audio_sco_to_output_latency median %.1f ms, max %.1f ms (SCO packet arriving to its samples written "
           "to the audio track)\n",
           l.median_ms, l.max_ms);
    std::string cmd = "rm -rf " + root;
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
