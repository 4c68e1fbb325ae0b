// Music streaming cost: the process's CPU share while 44.1 kHz stereo
// arrives at its real pace (4 SBC frames a packet, one every 11.6 ms) and
// goes through the AV manager, the A2DP application and the SBC worker to
// the data socket, as a ratio to the goal of 2 % of one core; then the time
// from a media packet arriving from the link to its PCM read from the data
// socket, median and 99th percentile.
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "a2dp_media.h"
#include "a2dp_phone.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kFramesPerPacket = 4;
constexpr double kPacketSeconds = kFramesPerPacket * 128 / 44100.0;
constexpr double kStreamSeconds = 10.0;
constexpr unsigned kLatencyPackets = 400;
constexpr double kGoalShare = 0.02;
constexpr size_t kPcmPerPacket = kFramesPerPacket * 128 * 2 * 2;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main() {
    A2dpPhone rig;
    if (!rig.up("/tmp/a2dp_stream_bench_root")) {
        fprintf(stderr, "the audio sockets could not be reached\n");
        return 1;
    }
    rig.play(A2dpPhone::streaming_script(0.05));  // configured, opened and started
    SbcSource phone;
    const unsigned stream_packets = static_cast<unsigned>(kStreamSeconds / kPacketSeconds);
    std::vector<Bytes> packets;
    for (unsigned i = 0; i < stream_packets + kLatencyPackets; i++) packets.push_back(phone.packet(kFramesPerPacket));
    rig.client.wait_for_pcm(rig.media_sent.size() * kPcmPerPacket, 5000);
    size_t expected = rig.client.pcm_bytes();

    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    for (unsigned i = 0; i < stream_packets; i++) {
        avdtp_rig_peer_sends(kAvdtpRigMediaCid, packets[i]);
        avdtp_rig_run(rig.s);
        std::this_thread::sleep_until(start + std::chrono::duration<double>(kPacketSeconds * (i + 1)));
    }
    expected += stream_packets * kPcmPerPacket;
    rig.client.wait_for_pcm(expected, 5000);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double share = (cpu_seconds() - cpu_before) / wall;
    printf("CPU share while streaming 44.1 kHz stereo: %.2f %% of one core over %.1f s "
           "(ratio to the 2 %% goal: %.2f)\n",
           share * 100, wall, share / kGoalShare);

    std::vector<double> latency_us;
    for (unsigned i = stream_packets; i < packets.size(); i++) {
        const auto sent = Clock::now();
        avdtp_rig_peer_sends(kAvdtpRigMediaCid, packets[i]);
        avdtp_rig_run(rig.s);
        expected += kPcmPerPacket;
        while (rig.client.pcm_bytes() < expected) std::this_thread::yield();
        latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::sort(latency_us.begin(), latency_us.end());
    printf("media packet from the link to its PCM on the data socket (%zu packets): median %.0f us, "
           "99th percentile %.0f us (ratio of the median to one packet's %.1f ms of music: %.3f)\n",
           latency_us.size(), latency_us[latency_us.size() / 2], latency_us[latency_us.size() * 99 / 100],
           kPacketSeconds * 1000, latency_us[latency_us.size() / 2] / (kPacketSeconds * 1e6));
    return 0;
}
