// The SBC decoder filter and the worker: media packets from a streaming
// phone become the PCM libsbc decodes from the same frames, one data-socket
// write per packet, only while the gate is open; bad frames yield nothing;
// a teardown with packets queued on the worker frees nothing under it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "a2dp_media.h"
#include "a2dp_rig.h"
#include "avrcp_app_api.h"
#include "startup.h"

namespace {

constexpr double kMinSnrDb = 60.0;  // the codec's own decode threshold against libsbc

class SbcWorker : public ::testing::Test {
protected:
    void SetUp() override {
        s = a2dp_rig_start();
        a2dp_rig_phone_streams(s);
    }
    void TearDown() override {
        a2dp_rig_stop(s);
    }
    std::string log() const { return log_file.text(); }
    Bytes pcm() {
        std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
        return a2dp_rig.pcm;
    }
    uint32_t writes() {
        std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
        return a2dp_rig.data_writes;
    }
    Scheduler *s = nullptr;
    A2dpRigLog log_file{"a2dp_worker_test"};
};

TEST_F(SbcWorker, media_becomes_the_pcm_libsbc_decodes_one_write_per_packet) {
    SbcSource phone;
    for (int i = 0; i < 40; i++) a2dp_rig_media(s, phone.packet(4));
    ASSERT_TRUE(a2dp_rig_worker_idle());
    const Bytes reference = sbc_reference_decode(phone.frames);
    const Bytes got = pcm();
    ASSERT_EQ(got.size(), reference.size());
    EXPECT_EQ(writes(), 40u);
    const double snr = pcm_snr_db(reference, got);
    printf("PCM %zu bytes, SNR against libsbc %.1f dB\n", got.size(), snr);
    EXPECT_GE(snr, kMinSnrDb);
}

struct GateCase {
    const char *name;
    uint8_t mute, talking, hf_connected, disconnecting;
};

TEST_F(SbcWorker, media_is_dropped_while_muted_in_a_call_without_hands_free_or_disconnecting) {
    const GateCase cases[] = {
        {"muted", 1, 0, 1, 0},
        {"call active", 0, 1, 1, 0},
        {"hands-free down", 0, 0, 0, 0},
        {"disconnecting", 0, 0, 1, 1},
    };
    SbcSource phone;
    sbc_dropped_packets = 0;
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        a2dp_mute_state = c.mute;
        a2dp_rig.talking = c.talking;
        a2dp_rig.hf_connected = c.hf_connected;
        a2dp_disconnect = c.disconnecting;
        const long before = a2dp_rig_live_blocks();
        for (int i = 0; i < 3; i++) a2dp_rig_media(s, phone.packet(4));
        ASSERT_TRUE(a2dp_rig_worker_idle());
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(a2dp_rig_live_blocks(), before) << "every dropped packet freed";
    }
    EXPECT_EQ(sbc_dropped_packets.load(), 12u);
    // One line per hundred drops, the first of them at once.
    const std::string text = log();
    EXPECT_NE(text.find("sbc_process_decode mute(1) hfpcall(0) a2dpstatus(1 hfpConnect(1) a2dpdisconnect(0)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hfpcall(1)"), std::string::npos);
    for (int i = 0; i < 89; i++) a2dp_rig_media(s, phone.packet(1));
    EXPECT_NE(log().find("hfpcall(0) a2dpstatus(1 hfpConnect(1) a2dpdisconnect(1)"), std::string::npos);

    // The call is over: music resumes without a new configuration.
    a2dp_mute_state = 0;
    a2dp_rig.talking = 0;
    a2dp_rig.hf_connected = 1;
    a2dp_disconnect = 0;
    SbcSource resumed;
    a2dp_rig_media(s, resumed.packet(4));
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 1u);
}

TEST_F(SbcWorker, a_bad_frame_in_a_packet_yields_no_pcm_at_all) {
    SbcSource phone;
    Bytes packet = phone.packet(3);
    packet[13 + phone.frame_length() + 3] ^= 0x01;  // the second frame's CRC byte
    a2dp_rig_media(s, packet);
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 0u);
    EXPECT_NE(log().find("unable to decode SBC frame, discarding"), std::string::npos);
}

TEST_F(SbcWorker, a_frame_longer_than_the_packet_is_dropped_unread) {
    SbcSource phone;
    SbcSource richer(40);
    Bytes packet = phone.packet(1);
    packet[12] = 2;
    // The second frame's header asks for more bytes than the packet has
    // left (the packet buffer ends exactly there).
    const Bytes longer = richer.packet(1);
    ASSERT_GT(richer.frame_length(), phone.frame_length());
    packet.insert(packet.end(), longer.begin() + 13, longer.begin() + 13 + phone.frame_length());
    a2dp_rig_media(s, packet);
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 0u);
    const Bytes header_only(packet.begin(), packet.begin() + 13);
    a2dp_rig_media(s, header_only);
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 0u);
    const Bytes cut_header(packet.begin(), packet.begin() + 5);
    a2dp_rig_media(s, cut_header);
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 0u);
}

TEST_F(SbcWorker, a_packet_with_more_pcm_than_the_buffer_holds_yields_the_frames_that_fit) {
    SbcSource phone;
    const size_t fit = 24576 / (16 * 8 * 2 * 2);  // the PCM buffer over a frame's PCM
    a2dp_rig_media(s, phone.packet(static_cast<unsigned>(fit + 2)));
    ASSERT_TRUE(a2dp_rig_worker_idle());
    const Bytes reference =
        sbc_reference_decode(std::vector<Bytes>(phone.frames.begin(), phone.frames.begin() + fit));
    const Bytes got = pcm();
    EXPECT_EQ(writes(), 1u);
    ASSERT_EQ(got.size(), reference.size());
    EXPECT_GE(pcm_snr_db(reference, got), kMinSnrDb);
}

TEST_F(SbcWorker, teardown_with_packets_queued_on_the_worker_frees_nothing_under_it) {
    SbcSource phone;
    const long before = a2dp_rig_live_blocks();
    {
        // The worker blocks on its first write while more packets queue up.
        std::unique_lock<std::mutex> hold(a2dp_rig.data_gate);
        for (int i = 0; i < 20; i++) a2dp_rig_media(s, phone.packet(4));
        auto *gone = a2dp_rig_prim<AV_DISCONNECT_IND_T>(AV_DISCONNECT_IND);
        a2dp_rig_up(gone);
        a2dp_rig_run(s);
        EXPECT_EQ(a2dp_instance->slots[0], nullptr) << "the chain let go of the filter";
    }
    // The queued packets, the filter instance and its codec state.
    EXPECT_TRUE(a2dp_rig_wait_live_blocks(before - 2)) << "freed by the worker, after the chain let go";
    EXPECT_LE(writes(), 1u);
}

TEST_F(SbcWorker, a_reconfiguration_while_packets_are_queued_changes_the_layout_between_packets) {
    SbcSource phone;
    {
        std::unique_lock<std::mutex> hold(a2dp_rig.data_gate);
        for (int i = 0; i < 10; i++) a2dp_rig_media(s, phone.packet(4));
        a2dp_rig_list_ind(s, AV_SUSPEND_IND, 12, {kA2dpRigStream});
        auto *ind = a2dp_rig_prim<AV_RECONFIGURE_IND_T>(AV_RECONFIGURE_IND);
        ind->stream_handle = kA2dpRigStream;
        const Bytes caps = {7, 6, 0, 0, 0x12, 0x15, 2, 32};
        ind->length = static_cast<uint16_t>(caps.size());
        ind->data = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(caps.size())));
        memcpy(ind->data, caps.data(), caps.size());
        a2dp_rig_up(ind);
        a2dp_rig_run(s);
    }
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 10u) << "the frames carry their own layout";
}

TEST_F(SbcWorker, the_track_query_after_three_seconds_of_media_runs_on_the_scheduler_thread) {
    // A delayed connect has fired without bringing the channel up, so the
    // query connects again; the start's own timers are out of the way.
    a2dp_rig.current_addr = kA2dpRigPeer;
    for (TimerId *armed : {&avrcp_connect_tid, &track_info_tid}) {
        sched_timer_cancel(*armed, nullptr, nullptr);
        *armed = 0;
    }
    avrcp_connect_tried = 1;
    a2dp_rig_forget();
    SbcSource phone;
    a2dp_rig_media(s, phone.packet(4));
    ASSERT_TRUE(a2dp_rig_worker_idle());
    a2dp_rig.now_us += 3000000;
    // One pass hands the packet to the worker; the scheduler stays still
    // until the worker is done with it. The worker waits for the filter's
    // lock until that pass is over, so what it posts cannot run in it.
    auto *filter = static_cast<SBC_FILTER_T *>(a2dp_instance->slots[0]);
    ASSERT_NE(filter, nullptr);
    pthread_mutex_lock(&filter->lock);
    a2dp_rig_post_media(phone.packet(4));
    sched_step(s);
    pthread_mutex_unlock(&filter->lock);
    ASSERT_TRUE(a2dp_rig_worker_idle());
    ASSERT_NE(log().find("A2dpIn "), std::string::npos) << "the worker's throughput line";
    EXPECT_EQ(a2dp_instance->avrcp_slots[0].state, static_cast<uint32_t>(AVRCP_SLOT_IDLE))
        << "the worker started the connect itself";
    a2dp_rig_run(s);
    EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).size(), 1u);
    EXPECT_EQ(a2dp_instance->avrcp_slots[0].state, static_cast<uint32_t>(AVRCP_SLOT_CONNECTING));
}

TEST_F(SbcWorker, a_flood_of_media_is_decoded_in_order_and_leaves_nothing_behind) {
    SbcSource phone;
    const long before = a2dp_rig_live_blocks();
    for (int i = 0; i < 2000; i++) a2dp_rig_media(s, phone.packet(7));
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(writes(), 2000u);
    EXPECT_GE(pcm_snr_db(sbc_reference_decode(phone.frames), pcm()), kMinSnrDb);
    EXPECT_EQ(a2dp_rig_live_blocks(), before);
}

}  // namespace
