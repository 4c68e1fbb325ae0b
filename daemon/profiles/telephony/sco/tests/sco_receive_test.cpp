// The SCO data hook of a call: gating by the call state, concealment of
// flagged packets, the engine between downlink and uplink, and a thousand
// packets of a tone through the audio threads to the playback device.
#include <string.h>

#include <mutex>

#include "bringup.h"
#include "call_audio_rig.h"
#include "fake_audio_devices.h"
#include "hci.h"
#include "hfp_api.h"
#include "plc.h"

uint32_t sco_packet_bytes = 48;

namespace {

std::mutex g_sent_lock;
std::vector<std::vector<uint8_t>> g_sent;

}  // namespace

extern "C" uint8_t hci_send_sco(uint8_t *packet) {
    std::lock_guard<std::mutex> g(g_sent_lock);
    g_sent.emplace_back(packet, packet + 3 + packet[2]);
    pfree(packet);
    return 1;
}

namespace {

uint8_t *sco_packet(uint16_t handle, uint8_t status, const uint8_t *payload, uint8_t len) {
    auto *p = static_cast<uint8_t *>(sched_alloc(3u + len));
    uint16_t word = static_cast<uint16_t>(handle | (status << 12));
    p[0] = static_cast<uint8_t>(word);
    p[1] = static_cast<uint8_t>(word >> 8);
    p[2] = len;
    if (len > 0) memcpy(p + 3, payload, len);
    return p;
}

class ScoReceive : public CallAudioRig {
protected:
    RecordingHooks hooks;
    void SetUp() override {
        CallAudioRig::SetUp();
        std::lock_guard<std::mutex> g(g_sent_lock);
        g_sent.clear();
        sco_packet_bytes = 48;
        hfp_mic_muted = 0;
        plc_init();
    }
    void TearDown() override {
        hfp_mic_muted = 0;
        CallAudioRig::TearDown();
    }
    void receive(uint8_t status, const std::vector<uint8_t> &payload) {
        inComingScoSound(sco_packet(0x0006, status, payload.data(), static_cast<uint8_t>(payload.size())));
    }
    std::vector<uint8_t> last_sent() {
        std::lock_guard<std::mutex> g(g_sent_lock);
        return g_sent.back();
    }
    size_t sent_count() {
        std::lock_guard<std::mutex> g(g_sent_lock);
        return g_sent.size();
    }
    // Starts the session and opens both ways (the capture thread's first frame).
    void open_call() {
        apm_start(&hooks.table);
        receive(0, std::vector<uint8_t>(48, 0));
        std::vector<int16_t> silent(80, 0);
        audio_in(silent.data(), silent.data(), 160);
    }
};

struct GateRow {
    uint8_t talking;
    uint8_t another;
    bool muted;
};

TEST_F(ScoReceive, no_call_or_a_lone_ringing_call_sends_ff_and_feeds_nothing) {
    const GateRow rows[] = {{0, 0, true}, {3, 0, true}, {3, 3, false}, {1, 0, false}, {2, 0, false}};
    for (const GateRow &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.talking) * 10 + row.another);
        g_neighbours.talking = row.talking;
        g_neighbours.call_another = row.another;
        RecordingHooks::starts = 0;
        apm_start(&hooks.table);
        std::vector<int16_t> silent(80, 0);
        audio_in(silent.data(), silent.data(), 160);
        receive(0, std::vector<uint8_t>(48, 0x10));
        std::vector<uint8_t> sent = last_sent();
        ASSERT_EQ(51u, sent.size());
        EXPECT_EQ(row.muted, std::all_of(sent.begin() + 3, sent.end(), [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(row.muted ? 0 : 1, RecordingHooks::starts);
        apm_stop();
    }
    EXPECT_EQ(1, log_count("inComingScoSound Because Cur(0) and othercall(0) so mute playing"));
}

TEST_F(ScoReceive, muted_microphone_sends_zeros) {
    open_call();
    hfp_mic_muted = 1;
    for (int i = 0; i < 3; ++i) {
        receive(0, std::vector<uint8_t>(48, 0x10));
        std::vector<uint8_t> sent = last_sent();
        EXPECT_TRUE(std::all_of(sent.begin() + 3, sent.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(1, log_count("inComingScoSound Cur Mic Is mute"));
}

TEST_F(ScoReceive, flagged_packet_is_concealed_and_sent_with_clear_status) {
    open_call();
    receive(1, std::vector<uint8_t>(48, 0x10));
    EXPECT_EQ(1, log_count("plc0 process Lost hfAudio result=1 len(48)"));
    std::vector<uint8_t> sent = last_sent();
    EXPECT_EQ(0x0006, sent[0] | (sent[1] << 8));
    EXPECT_EQ(48, sent[2]);
}

TEST_F(ScoReceive, bad_packets_pass_unconcealed_and_the_call_goes_on) {
    open_call();
    // Short and odd lengths, a flagged one of a strange length, a duplicate and
    // packets out of their order: one uplink packet of the same length each.
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets = {
        {0, std::vector<uint8_t>(10, 1)}, {1, std::vector<uint8_t>(30, 2)}, {0, std::vector<uint8_t>(1, 3)},
        {0, std::vector<uint8_t>(0)},     {0, std::vector<uint8_t>(48, 4)}, {0, std::vector<uint8_t>(48, 4)},
        {0, std::vector<uint8_t>(48, 6)}, {0, std::vector<uint8_t>(48, 5)}, {3, std::vector<uint8_t>(255, 7)},
    };
    size_t before = sent_count();
    for (const auto &[status, payload] : packets) {
        receive(status, payload);
        EXPECT_EQ(3u + payload.size(), last_sent().size());
    }
    EXPECT_EQ(before + packets.size(), sent_count());
    EXPECT_EQ(1, log_count("plc error Lost hfAudio result=1 len(30)"));
    EXPECT_EQ(1, log_count("plc error Lost hfAudio result=3 len(255)"));
}

class ScoCall : public ScoReceive {
protected:
    FakeAudioDevices dev;
    bool wait_log(const std::string &needle) {
        for (int i = 0; i < 5000 && log_count(needle) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return log_count(needle) > 0;
    }
};

TEST_F(ScoCall, thousand_packets_of_a_tone_come_out_delayed_on_both_channels_at_full_volume_after_the_unmute) {
    set_property("persist.hn.noaec", "1");
    apm_start(apm_hooks_init(0));
    // The first packet starts the threads; the downlink flows once capture has.
    const std::vector<uint8_t> dc = [] {
        std::vector<int16_t> s(24, 1000);
        return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(s.data()), reinterpret_cast<uint8_t *>(s.data()) + 48);
    }();
    receive(0, dc);
    ASSERT_TRUE(wait_log("playThread audioTrack g_sco_mute 1 s"));
    ASSERT_TRUE(dev.wait_for([&] { return dev.capture.starts > 0 && dev.played.size() > 2000; }));
    ASSERT_TRUE(wait_log("recordThread start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // While muted the played frames are silent, though the pool has audio.
    for (int i = 0; i < 40; ++i) receive(0, dc);
    ASSERT_TRUE(dev.wait_for([&] { return dev.played.size() > 6000; }));
    {
        std::lock_guard<std::mutex> g(dev.lock);
        EXPECT_TRUE(std::none_of(dev.played.begin(), dev.played.end(), [](int16_t s) { return s == 1000; }));
    }
    // A second of downlink later the engine lifts the volume.
    advance_clock_us(1000000);
    receive(0, dc);
    EXPECT_EQ(1, log_count("hfp_audio_vol : 1.000000"));
    // The pool hands out whole frames, and how many muted packets it took
    // depends on when capture started: DC goes on until a frame is full.
    const auto heard = [&] { return std::find(dev.played.begin(), dev.played.end(), 1000) != dev.played.end(); };
    bool loud = dev.wait_for(heard, 50);
    for (int i = 0; i < 400 && !loud; ++i) {
        receive(0, dc);
        loud = dev.wait_for(heard, 20);
    }
    ASSERT_TRUE(loud);

    // Hold playback while the tone goes in, so no frame underflows in between.
    {
        std::lock_guard<std::mutex> g(dev.lock);
        dev.play.stall = true;
    }
    const size_t sent_before = sent_count();
    auto t = tone(24 * 1000, 1000, 10000);
    for (size_t p = 0; p < 1000; ++p)
        receive(0, std::vector<uint8_t>(reinterpret_cast<uint8_t *>(t.data() + 24 * p),
                                        reinterpret_cast<uint8_t *>(t.data() + 24 * p + 24)));
    for (int p = 0; p < 10; ++p) receive(0, std::vector<uint8_t>(48, 0));
    EXPECT_EQ(sent_before + 1010, sent_count());
    size_t mark = 0;
    {
        std::lock_guard<std::mutex> g(dev.lock);
        mark = dev.played.size();
        dev.play.stall = false;
        dev.changed.notify_all();
    }
    ASSERT_TRUE(dev.wait_for([&] { return dev.played.size() > mark + 2 * 24 * 1000 + 2000; }, 10000));
    apm_stop();

    std::vector<int16_t> left, right;
    {
        std::lock_guard<std::mutex> g(dev.lock);
        for (size_t i = 0; i + 1 < dev.played.size(); i += 2) {
            left.push_back(dev.played[i]);
            right.push_back(dev.played[i + 1]);
        }
    }
    EXPECT_EQ(left, right);
    // The tone follows the DC run: its 30-sample delay holds 30 DC samples
    // after the last DC packet came out, then the tone sample for sample.
    auto start = std::search(left.begin(), left.end(), t.begin() + 1, t.begin() + 200);
    ASSERT_NE(left.end(), start);
    --start;
    ASSERT_EQ(0, *start);
    ASSERT_GE(static_cast<size_t>(left.end() - start), t.size());
    EXPECT_TRUE(std::equal(t.begin(), t.end(), start));
    EXPECT_EQ(1000, *(start - 1));
}

}  // namespace
