// Link establishment, the reliable window, acknowledgements and recovery.

#include "h5_fixture.h"

namespace {

const std::vector<uint8_t> SYNC = {0x01, 0x7E}, SYNC_RESP = {0x02, 0x7D};
const std::vector<uint8_t> CONFIG = {0x03, 0xFC, 0x14}, CONFIG_RESP = {0x04, 0x7B};

// Checks while it extracts: any frame that is not an intact, unreliable one on channel 15 fails
// the calling test, so callers compare payloads only.
std::vector<std::vector<uint8_t>> link_payloads(const std::vector<WireFrame> &frames)
{
    std::vector<std::vector<uint8_t>> out;
    for (const WireFrame &f : frames) {
        EXPECT_TRUE(f.crc_ok);
        EXPECT_EQ(f.channel, 15);
        EXPECT_FALSE(f.reliable);
        out.push_back(f.payload);
    }
    return out;
}

TEST_F(H5Link, establishes_link_with_sync_and_config_then_starts_bringup)
{
    // SetUp() has already initialised the link and run the scheduler, so the first SYNC is waiting
    // on the wire.
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{SYNC});
    // Ten milliseconds bring exactly one repeat; the same period is checked for CONFIG below.
    link_sched_advance(10000);
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{SYNC});
    // The controller's own SYNC is answered in every state before active.
    feed_link_msg(SYNC);
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{SYNC_RESP});

    feed_link_msg(SYNC_RESP);
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{CONFIG});
    link_sched_advance(10000);
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{CONFIG});
    feed_link_msg(CONFIG);
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{CONFIG_RESP});
    // Answering the controller's CONFIG is not enough: bring-up waits for the response to the
    // daemon's own CONFIG.
    EXPECT_EQ(fake_bringup_starts, 0);

    feed_link_msg(CONFIG_RESP);
    EXPECT_EQ(h5_link.le_state, (uint32_t)H5_LE_ACTIVE);
    EXPECT_EQ(fake_bringup_starts, 1);
    // Five repeat periods, long enough for a repeat timer left running to show up.
    link_sched_advance(50000);
    EXPECT_TRUE(take_wire().empty()) << "SYNC and CONFIG stop once the link is active";
    feed_link_msg(CONFIG);
    EXPECT_EQ(link_payloads(take_wire()), std::vector<std::vector<uint8_t>>{CONFIG_RESP});
}

TEST_F(H5Link, data_sent_before_link_is_active_waits_and_goes_out_after)
{
    // Despite the word discard in the event's name the message is kept, as the end of this test
    // shows.
    send(1, true, {0x03, 0x0C, 0x00});
    EXPECT_TRUE(saw(H5_EVT_TX_CHOKE_DISCARD));
    take_wire();
    feed_link_msg(SYNC_RESP);
    feed_link_msg(CONFIG_RESP);
    auto frames = take_wire();
    ASSERT_FALSE(frames.empty());
    // The last frame is examined because the CONFIG sent after SYNC_RESP comes out ahead of the
    // data.
    EXPECT_EQ(frames.back().channel, 1);
    EXPECT_EQ(frames.back().payload, (std::vector<uint8_t>{0x03, 0x0C, 0x00}));
}

TEST_F(H5Link, fifth_reliable_packet_waits_for_the_window)
{
    make_active();
    for (uint8_t i = 0; i < 5; i++)
        send(2, true, {i});
    auto frames = take_wire();
    // Sequence numbers have three bits, but only four reliable frames may be unacknowledged at a
    // time.
    ASSERT_EQ(frames.size(), 4u);
    for (uint8_t i = 0; i < 4; i++)
        EXPECT_EQ(frames[i].seq, i);
    EXPECT_TRUE(saw(H5_EVT_TX_WINDOW_FULL));
    // An ack for the first frame opens one place.
    feed(test_frame(false, 0, 1, 0, {}));
    frames = take_wire();
    ASSERT_EQ(frames.size(), 1u);
    // The fifth frame continues the count at 4; numbering does not wrap at the window size.
    EXPECT_EQ(frames[0].seq, 4);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{4}));
}

TEST_F(H5Link, retransmits_unacked_frames_after_250ms_with_same_sequence)
{
    make_active();
    send(1, true, {0xA0});
    send(1, true, {0xA1});
    send(1, true, {0xA2});
    ASSERT_EQ(take_wire().size(), 3u);
    // An ack field names the next number expected, so 1 confirms sequence 0 only.
    feed(test_frame(false, 0, 1, 0, {}));  // first one acknowledged
    // Stops at 240 ms, just short of the timeout; the next step reaches 260 ms and passes it.
    link_sched_advance(240000);
    EXPECT_TRUE(take_wire().empty());
    link_sched_advance(20000);
    auto frames = take_wire();
    // Both outstanding frames are resent, oldest first, not just the one that timed out.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].seq, 1);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0xA1}));
    EXPECT_EQ(frames[1].seq, 2);
    // Ack 3 confirms 1 and 2 together. The second that follows spans four timeouts.
    feed(test_frame(false, 0, 3, 0, {}));
    link_sched_advance(1000000);
    EXPECT_TRUE(take_wire().empty()) << "nothing left to resend";
}

TEST_F(H5Link, acknowledges_received_reliable_packets_and_reacks_missequenced_ones)
{
    make_active();
    // Accepting sequence 0 moves the expected number to 1, which goes back in an empty frame on
    // channel 0 since no data is waiting.
    feed(test_frame(true, 0, 0, 4, {0x0E, 0x00}));
    auto frames = take_wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel, 0);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[0].ack, 1);
    ASSERT_EQ(fake_hci_rx.size(), 1u);

    // Sequence 3 arrives while 1 is expected, so the packet is not handed up.
    feed(test_frame(true, 3, 0, 4, {0x0E, 0x01}));
    EXPECT_TRUE(saw(H5_EVT_MISSEQ_DISCARD));
    EXPECT_EQ(fake_hci_rx.size(), 1u);
    frames = take_wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ack, 1) << "the expected number is acknowledged again";

    // Data going out carries the acknowledgement instead of a pure ack.
    feed(test_frame(true, 1, 0, 4, {0x0E, 0x02}));
    EXPECT_EQ(fake_hci_rx.size(), 2u);
    // Drops the pure ack for sequence 1, so the next frame seen can only be the data sent below.
    take_wire();
    send(1, true, {0x01});
    frames = take_wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ack, 2);
}

TEST_F(H5Link, drops_packets_on_link_or_unknown_channels_without_panic)
{
    make_active();
    const struct {
        bool reliable;
        uint8_t channel;
    } cases[] = {{true, 15}, {false, 1}, {true, 5}, {false, 7}, {true, 14}};
    // Counts reliable frames only, since unreliable ones do not move the receiver's expected
    // number. Three of the five cases are reliable, so the last ack must be 3.
    uint8_t seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        h5_seen_events.clear();
        // The payload is that of a SYNC, so the reliable frame on channel 15 would restart the
        // link if it were taken for a link message.
        feed(test_frame(c.reliable, seq, 0, c.channel, {0x01, 0x7E}));
        EXPECT_TRUE(fake_hci_rx.empty());
        EXPECT_TRUE(saw(H5_EVT_UNKNOWN_CHANNEL));
        if (c.reliable)
            seq = (uint8_t)((seq + 1) & 7);
    }
    // Reliable ones are still acknowledged, so the controller does not resend them.
    auto frames = take_wire();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().ack, seq);
    EXPECT_EQ(h5_link.le_state, (uint32_t)H5_LE_ACTIVE) << "a reliable SYNC is no link message";
}

TEST_F(H5Link, newer_unreliable_packet_replaces_the_waiting_one)
{
    make_active();
    // Calls h5_sendmsg() directly because send() would run the scheduler and put the first message
    // on the wire before the second arrives.
    h5_sendmsg(&h5_link, message({0x01}), 3, 0);
    h5_sendmsg(&h5_link, message({0x02}), 3, 0);
    link_sched_run();
    auto frames = take_wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{0x02}));
    EXPECT_FALSE(frames[0].reliable);
}

TEST_F(H5Link, sync_on_active_link_restarts_establishment_and_both_sequences)
{
    make_active();
    // Two received packets move the expected number to 2, so the ack of 0 checked later proves
    // that the receive side was reset too.
    feed(test_frame(true, 0, 0, 4, {0x0E}));
    feed(test_frame(true, 1, 0, 4, {0x0E}));
    send(1, true, {0xB0});
    send(1, true, {0xB1});
    send(1, true, {0xB2});
    feed(test_frame(false, 0, 1, 0, {}));  // B0 acknowledged, B1 and B2 not
    take_wire();

    feed_link_msg(SYNC);  // controller restarted
    EXPECT_EQ(h5_link.le_state, (uint32_t)H5_LE_UNINITIALISED);
    auto frames = take_wire();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].payload, SYNC);
    // Longer than the 250 ms retransmission timeout, so B1 and B2 would show up here if their
    // timer still had effect.
    link_sched_advance(300000);
    for (const WireFrame &f : take_wire())
        EXPECT_EQ(f.channel, 15) << "no data while establishing";

    feed_link_msg(SYNC_RESP);
    feed_link_msg(CONFIG_RESP);
    EXPECT_EQ(fake_bringup_starts, 2);
    frames = take_wire();
    std::vector<WireFrame> data;
    // Keeps channel 1 only, as the CONFIG frame is in the same output.
    for (const WireFrame &f : frames)
        if (f.channel == 1)
            data.push_back(f);
    ASSERT_EQ(data.size(), 2u);
    // B1 first went out as sequence 1. Unacknowledged packets survive the restart but are numbered
    // afresh, so B1 becomes 0 and B2 becomes 1.
    EXPECT_EQ(data[0].seq, 0);
    EXPECT_EQ(data[0].ack, 0);
    EXPECT_EQ(data[0].payload, (std::vector<uint8_t>{0xB1}));
    EXPECT_EQ(data[1].seq, 1);
    // The controller's numbering starts again at 0 as well.
    fake_hci_rx.clear();
    // Sequence 0 is accepted a second time, and ack 2 confirms the renumbered B1 and B2.
    feed(test_frame(true, 0, 2, 4, {0x0E}));
    EXPECT_EQ(fake_hci_rx.size(), 1u);
}

TEST_F(H5Link, noise_and_floods_leave_the_link_working)
{
    make_active();
    // A fixed seed makes the noise identical on each run, so a failure can be repeated.
    uint32_t x = 12345;
    std::vector<uint8_t> noise(200000);
    for (uint8_t &b : noise) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
        // Folding DC into C0 doubles the delimiters to about one byte in 128, so the noise breaks
        // into many short frames.
        if (b == 0xDC)
            b = 0xC0;  // plenty of delimiters
    }
    feed(noise);
    std::vector<uint8_t> flood(5000, 0xC0);
    // Back-to-back delimiters enclose nothing and must not count as packets.
    feed(flood);
    feed(std::vector<uint8_t>(5000, 0x55));  // a frame that never ends
    uint8_t seq = (uint8_t)((h5_link.link_flags & H5_FLAG_RX_SEQ_MASK) >> H5_FLAG_RX_SEQ_SHIFT);
    if (h5_link.le_state != H5_LE_ACTIVE)
        make_active();
    fake_hci_rx.clear();
    feed(test_frame(true, seq, 0, 4, {0x0E, 0x04}));
    ASSERT_EQ(fake_hci_rx.size(), 1u);
    EXPECT_EQ(fake_hci_rx[0].payload, (std::vector<uint8_t>{0x0E, 0x04}));
}

}  // namespace
