// A short call's audio on real ALSA through its file plugin: the phone's
// downlink (speech-like, a few packets flagged lost) goes through the SCO
// receive path and the engine to the playback file; the microphone file
// holds the car's echo of that downlink plus a passenger's voice in the
// second half, and the uplink sent back carries it echo-cancelled.
// Usage: call_audio_demo ROOT (files go to ROOT/call_audio/).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bringup.h"
#include "call_audio.h"
#include "call_audio_neighbours.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "hci.h"
#include "hu_commands.h"
#include "plc.h"

uint32_t sco_packet_bytes = 48;

namespace {

std::mutex g_up_lock;
std::vector<int16_t> g_uplink;
size_t g_up_packets = 0;

constexpr size_t kPackets = 1000;  // 3 s of 48-byte packets
constexpr size_t kRate = 8000;

double speech_like(size_t i, double f0, double syllables) {
    double t = static_cast<double>(i) / kRate;
    double env = std::max(0.0, std::sin(2 * M_PI * syllables * t));
    return env * (std::sin(2 * M_PI * f0 * t) + 0.5 * std::sin(2 * M_PI * 2.1 * f0 * t) +
                  0.25 * std::sin(2 * M_PI * 3.3 * f0 * t));
}

double rms(const std::vector<int16_t> &v, size_t from, size_t to, size_t step = 1) {
    double e = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < v.size(); i += step, ++n) e += static_cast<double>(v[i]) * v[i];
    return n == 0 ? 0 : std::sqrt(e / static_cast<double>(n));
}

double db(double a, double b) { return 20.0 * std::log10(std::max(a, 1e-9) / std::max(b, 1e-9)); }

}  // namespace

extern "C" uint8_t hci_send_sco(uint8_t *packet) {
    std::lock_guard<std::mutex> g(g_up_lock);
    std::vector<int16_t> s(packet[2] / 2);
    memcpy(s.data(), packet + 3, s.size() * 2);
    g_uplink.insert(g_uplink.end(), s.begin(), s.end());
    ++g_up_packets;
    pfree(packet);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/call_audio";
    mkdir(dir.c_str(), 0755);
    setenv("HEADUNIT_ROOT", argv[1], 1);
    setenv("HEADUNIT_LOG", (std::string(argv[1]) + "/call_audio_trelk.log").c_str(), 1);

    // The downlink the phone sends, and what the microphone hears of it.
    const size_t samples = kPackets * 24;
    std::vector<int16_t> down(samples);
    for (size_t i = 0; i < samples; ++i) down[i] = static_cast<int16_t>(6000 * speech_like(i, 140, 2.0));
    const size_t echo_delay = 80;  // 10 ms from speaker to microphone
    // The capture starts with the call: the file covers it with room to spare.
    const size_t capture = samples + 16000;
    std::vector<int16_t> mic(2 * capture, 0);
    for (size_t i = 0; i < capture; ++i) {
        double echo = i >= echo_delay && i - echo_delay < samples ? 0.4 * down[i - echo_delay] : 0.0;
        double passenger = i >= samples / 2 && i < samples ? 3000 * speech_like(i, 210, 1.3) : 0.0;
        mic[2 * i] = static_cast<int16_t>(echo + passenger);
        mic[2 * i + 1] = i < samples ? down[i] : 0;  // the codec's loopback of the speaker
    }
    std::ofstream(dir + "/mic.raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(mic.data()), static_cast<std::streamsize>(mic.size() * 2));
    std::ofstream rc(dir + "/asoundrc");
    // The file plugin writes what passes it to its file: the capture side's goes nowhere.
    rc << "pcm.trelk_call_play {\n  type file\n  slave.pcm \"null\"\n  file \"" << dir << "/play.raw\"\n  format \"raw\"\n}\n"
       << "pcm.trelk_call_rec {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" << dir
       << "/mic.raw\"\n  format \"raw\"\n}\n"
       << "pcm.trelk_call {\n  type asym\n  playback.pcm \"trelk_call_play\"\n  capture.pcm \"trelk_call_rec\"\n}\n";
    rc.close();
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + dir + "/asoundrc").c_str(), 1);
    setenv("HEADUNIT_AUDIO_DEVICE", "trelk_call", 1);

    g_trelk_aecdelay = 10;
    g_neighbours.talking = 1;
    trelk_apply_gains(1, 1);
    plc_init();
    apm_start(apm_hooks_init(0));
    size_t lost = 0;
    auto next = std::chrono::steady_clock::now();
    for (size_t p = 0; p < kPackets; ++p) {
        auto *packet = static_cast<uint8_t *>(sched_alloc(51));
        bool flagged = p % 97 == 50;
        lost += flagged;
        packet[0] = 0x06;
        packet[1] = flagged ? 0x10 : 0x00;
        packet[2] = 48;
        memcpy(packet + 3, down.data() + 24 * p, 48);
        std::this_thread::sleep_until(next);
        inComingScoSound(packet);
        next += std::chrono::microseconds(3000);
    }
    apm_stop();

    std::ifstream f(dir + "/play.raw", std::ios::binary | std::ios::ate);
    size_t bytes = static_cast<size_t>(f.tellg());
    std::vector<int16_t> played(bytes / 2);
    f.seekg(0);
    f.read(reinterpret_cast<char *>(played.data()), static_cast<std::streamsize>(bytes));
    std::vector<int16_t> up;
    size_t up_packets = 0;
    {
        std::lock_guard<std::mutex> g(g_up_lock);
        up = g_uplink;
        up_packets = g_up_packets;
    }
    printf("downlink: %zu SCO packets in (%zu flagged lost and concealed), %zu stereo frames written to %s/play.raw\n",
           kPackets, lost, played.size() / 2, dir.c_str());
    printf("downlink level: sent %.0f rms, played %.0f rms (left channel, second half, after the unmute)\n",
           rms(down, samples / 2, samples), rms(played, played.size() / 2, played.size(), 2));
    const size_t half = up.size() / 2;
    printf("uplink: %zu SCO packets out for %zu in, %zu samples\n", up_packets, kPackets, up.size());
    printf("uplink level: microphone echo alone %.0f rms -> sent %.0f rms (%.1f dB less), with the passenger "
           "%.0f rms\n",
           rms(mic, 2 * (samples / 4), 2 * half, 2), rms(up, samples / 4, half), db(rms(mic, 2 * (samples / 4), 2 * half, 2), rms(up, samples / 4, half)),
           rms(up, half + half / 4, up.size()));
    return 0;
}
