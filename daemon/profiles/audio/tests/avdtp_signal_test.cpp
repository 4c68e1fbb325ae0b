// AVDTP signalling and stream end points between a recording connection
// manager and application: the peer's commands checked and indicated, the
// application's answers on the wire, its commands timed out, aborts, and
// media in and out.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "avdtp_rig.h"
#include "stack_util.h"

namespace {

// Blocks the scheduler's allocator has handed out and not yet got back, kept by its allocation
// hook.
int32_t live_blocks = 0;
void count_blocks(int32_t delta) { live_blocks += delta; }

// Gives each test a fresh rig and checks at the end that every block was freed, including
// requests, logged messages and whatever the manager still held. A test that restarts the rig must
// store the new scheduler in s, which TearDown stops.
class AvdtpSignal : public ::testing::Test {
protected:
    void SetUp() override {
        live_blocks = 0;
        // Hooked in before the rig starts, so the blocks of the start-up are counted as well.
        sched_set_alloc_hook(count_blocks);
        s = avdtp_rig_start();
    }
    void TearDown() override {
        // The logs and the manager's blocks are freed here; the hook has to stay until then, or
        // the count would end above zero.
        avdtp_rig_stop(s);
        sched_set_alloc_hook(nullptr);
        EXPECT_EQ(live_blocks, 0) << "blocks left allocated";
    }
    // Runs to idle before returning, so the indications and answers the bytes cause can be checked
    // right away.
    void peer(const Bytes &b, uint16_t cid = kAvdtpRigSignalCid) {
        avdtp_rig_peer_sends(cid, b);
        avdtp_rig_run(s);
    }
    void request(void *r) {
        avdtp_rig_request(r);
        avdtp_rig_run(s);
    }
    // Looks at the signalling channel alone. avdtp_rig_forget_app leaves the connection manager's
    // log as it is, so with no new answer this still returns an older one; silence has to be
    // checked by counting.
    Bytes last_sent() {
        std::vector<Bytes> sent = avdtp_rig_sent_on(kAvdtpRigSignalCid);
        return sent.empty() ? Bytes{} : sent.back();
    }
    // The peer configures and opens stream 0 (local SEID 2, its SEID 1);
    // the application accepts and the peer's media channel comes up.
    void open_stream_by_peer() {
        // The first byte holds the label in its high nibble and the message type in its low two
        // bits: 0 command, 1 general reject, 2 accept, 3 reject. The second byte is the signal,
        // and a SEID sits shifted left by two, so SEID 2 travels as 0x08.
        peer({0x00, 0x03, 2 << 2, 1 << 2, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20});
        request(AvSetConfigurationResBuild(0, 0));
        peer({0x10, 0x06, 2 << 2});
        // Label 1 answers the 0x10 of the OPEN above; each response has to repeat the label of its
        // command.
        request(AvOpenResBuild(0, 1));
        // The media channel comes last because the manager takes it for a stream only after OPEN
        // was accepted.
        avdtp_rig_media_accepted(kAvdtpRigMediaCid);
        avdtp_rig_run(s);
    }
    Scheduler *s = nullptr;
};

// Runs malformed or badly timed commands against one open stream and expects the manager to answer
// by itself, without asking the application.
TEST_F(AvdtpSignal, peer_commands_are_checked_and_rejected_with_their_codes) {
    open_stream_by_peer();
    ASSERT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPEN);
    // Every answer repeats its command's label. Most rejects end in the error alone, while
    // configuration rejects put a category before it and a suspend reject the SEID: 73 09 08 31
    // refuses label 7 for SEID 2 with 0x31. A signal that is not known gets a general reject, with
    // the top two bits of its byte cleared, so 0xFF comes back as 0x3F.
    struct Case {
        const char *what;
        Bytes command;
        Bytes answer;  // empty: none
    } cases[] = {
        {"get capabilities too long", {0x20, 0x02, 0x08, 0x00}, {0x23, 0x02, 0x11}},
        {"set configuration too short", {0x30, 0x03, 0x08}, {0x33, 0x03, 0x00, 0x11}},
        {"get configuration of an unknown SEID", {0x40, 0x04, 0x0C}, {0x43, 0x04, 0x12}},
        {"reconfigure of an unknown SEID", {0x50, 0x05, 0x0C, 0x07, 0x00}, {0x53, 0x05, 0x00, 0x12}},
        {"open of an open stream", {0x60, 0x06, 0x08}, {0x63, 0x06, 0x31}},
        {"suspend of a stream not streaming", {0x70, 0x09, 0x08}, {0x73, 0x09, 0x08, 0x31}},
        {"close too short", {0x80, 0x08}, {0x83, 0x08, 0x11}},
        {"security control of an unknown SEID", {0x90, 0x0B, 0x0C, 0x01}, {0x93, 0x0B, 0x12}},
        {"signal 0", {0xA0, 0x00}, {0xA1, 0x00}},
        {"signal 12", {0xB0, 0x0C, 0x08}, {0xB1, 0x0C}},
        {"signal 0x3F, bits 7-6 set", {0xB0, 0xFF}, {0xB1, 0x3F}},
        {"abort of an unknown SEID", {0xC0, 0x0A, 0x0C}, {}},
        {"one byte", {0xD0}, {}},
        {"general reject", {0xE1, 0x03}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The logs grow over all cases, so each one compares with the counts taken just before it.
        const size_t apps = avdtp_rig.app.size();
        const size_t sent = avdtp_rig_sent_on(kAvdtpRigSignalCid).size();
        peer(c.command);
        EXPECT_EQ(avdtp_rig.app.size(), apps) << "nothing indicated";
        if (c.answer.empty()) {
            // Compared by count, because last_sent would return the answer of an earlier case.
            EXPECT_EQ(avdtp_rig_sent_on(kAvdtpRigSignalCid).size(), sent);
        } else {
            EXPECT_EQ(last_sent(), c.answer);
        }
    }
    // A start listing an unknown SEID after the known one: handle 4 for it.
    peer({0xF0, 0x07, 0x08, 0x0C});
    ASSERT_EQ(avdtp_rig.app.back().type, AV_START_IND);
    const AV_START_IND_T *start = avdtp_rig.app.back().as<AV_START_IND_T>();
    ASSERT_EQ(start->count, 2);
    EXPECT_EQ(start->list[0], 0);
    EXPECT_EQ(start->list[1], 4);
}

TEST_F(AvdtpSignal, set_configuration_without_a_free_stream_is_refused_for_resources) {
    // The application leaves all four unanswered, yet each takes a stream at once. For i = 1 the
    // peer sends label 1 and SEID 3, which becomes stream 1.
    for (int i = 0; i < 4; i++) peer({(uint8_t)(i << 4), 0x03, (uint8_t)((i + 2) << 2), 1 << 2, 0x01, 0x00});
    EXPECT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>(4, AV_SET_CONFIGURATION_IND));
    EXPECT_EQ(avdtp_rig.app[1].as<AV_SET_CONFIGURATION_IND_T>()->stream_handle, 1);
    EXPECT_EQ(avdtp_rig.app[1].as<AV_SET_CONFIGURATION_IND_T>()->acp_seid, 3);
    // The fifth is refused by the manager alone: reject for label 4, category 0x01, error 0x81.
    peer({0x40, 0x03, 6 << 2, 1 << 2, 0x01, 0x00});
    EXPECT_EQ(last_sent(), (Bytes{0x43, 0x03, 0x01, 0x81}));
    // A rejected configuration frees its stream for the next one.
    request(AvSetConfigurationRejBuild(2, 2, 0x29, 0x07));
    EXPECT_EQ(last_sent(), (Bytes{0x23, 0x03, 0x07, 0x29}));
    EXPECT_EQ(avdtp_rig.av->streams[2].state, AV_STREAM_IDLE);
}

// Each command of the application that the peer leaves unanswered for 3 s
// gets its confirm with 0xC0; nothing before.
TEST_F(AvdtpSignal, unanswered_commands_confirm_signal_timeout_after_3_s) {
    open_stream_by_peer();
    // The command is a function and not a finished request, because posting hands the request over
    // and each one should be made only when its case runs.
    struct Case {
        const char *what;
        std::function<void *()> command;
        uint16_t confirm;
    } cases[] = {
        {"discover", [] { auto *r = new_prim<AV_DISCOVER_REQ_T>(AV_DISCOVER_REQ); r->label = 3; return (void *)r; },
         AV_DISCOVER_CFM},
        {"get capabilities", [] { return (void *)AvGetCapabilitiesReqBuild(0, 1, 3); }, AV_GET_CAPABILITIES_CFM},
        {"get configuration",
         [] {
             auto *r = new_prim<AV_GET_CONFIGURATION_REQ_T>(AV_GET_CONFIGURATION_REQ);
             r->label = 3;
             return (void *)r;
         },
         AV_GET_CONFIGURATION_CFM},
        {"suspend",
         [] {
             auto *r = new_prim<AV_SUSPEND_REQ_T>(AV_SUSPEND_REQ);
             r->label = 3;
             r->count = 1;
             // One zero byte is the list, naming stream 0.
             r->list = static_cast<uint8_t *>(sched_zalloc(1));
             return (void *)r;
         },
         AV_SUSPEND_CFM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        avdtp_rig_forget_app();
        request(c.command());
        EXPECT_EQ(last_sent()[0], 0x30) << "label 3, command";
        // Ends 10 ms short of the 3 s; the 20 ms that follow cross the limit.
        avdtp_rig_advance(s, 2990000);
        EXPECT_TRUE(avdtp_rig.app.empty());
        avdtp_rig_advance(s, 20000);
        ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{c.confirm});
        // Read as raw bytes because the four confirms are different structs. The type fills bytes
        // 0 and 1, then come the id at 2, the label at 3 and the result at 4; without an id, the
        // label and result move down by one.
        const uint8_t *fields = static_cast<const uint8_t *>(avdtp_rig.app[0].payload);
        // connection id or stream handle, label, result; get configuration has no id
        const uint8_t *label = c.confirm == AV_GET_CONFIGURATION_CFM ? fields + 2 : fields + 3;
        EXPECT_EQ(label[0], 3);
        EXPECT_EQ(label[1], AV_SIGNAL_TIMEOUT);
        avdtp_rig_forget_app();
    }
    // An answer after the time-out finds no command and is dropped.
    peer({0x32, 0x04, 0x01, 0x00});
    EXPECT_TRUE(avdtp_rig.app.empty());
}

TEST_F(AvdtpSignal, set_configuration_time_out_releases_its_stream) {
    const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
    // Connection 0, label 5, the peer's SEID 1 and our SEID 2. The command names the peer's SEID
    // first, then ours.
    request(AvSetConfigurationReqBuild(0, 5, 1, 2, sizeof caps, caps));
    // The media transport element leads.
    EXPECT_EQ(last_sent(), (Bytes{0x50, 0x03, 1 << 2, 2 << 2, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15,
                                  0x02, 0x20}));
    // The stream is taken when the command leaves, not when it is accepted, so a time-out has to
    // give it back.
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_CONFIGURING);
    // 300 steps of 10 ms land exactly on the limit, which is enough for the timer to run out.
    avdtp_rig_advance(s, 3000000);
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_SET_CONFIGURATION_CFM});
    EXPECT_EQ(avdtp_rig.app[0].as<AV_SET_CONFIGURATION_CFM_T>()->result, AV_SIGNAL_TIMEOUT);
    // A category comes from the peer's reject, and none arrived.
    EXPECT_EQ(avdtp_rig.app[0].as<AV_SET_CONFIGURATION_CFM_T>()->category, 0);
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_IDLE);
}

// Both cases use the same stream in turn, which works because an abort ends with the stream idle
// and free for the next configuration.
TEST_F(AvdtpSignal, abort_with_a_media_channel_closes_it_before_confirming) {
    struct Case {
        const char *what;
        bool answered;  // the peer accepts; otherwise the abort times out
    } cases[] = {{"accepted", true}, {"timed out", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_stream_by_peer();
        ASSERT_EQ(avdtp_rig.av->streams[0].media_cid, kAvdtpRigMediaCid);
        avdtp_rig_forget_app();
        // Together with the check below this shows that the abort caused a new request and the
        // last logged one is not left over.
        const size_t cm_before = avdtp_rig.cm.size();
        auto *abort = new_prim<AV_ABORT_REQ_T>(AV_ABORT_REQ);
        abort->stream_handle = 0;
        abort->label = 9;
        request(abort);
        EXPECT_EQ(last_sent(), (Bytes{0x90, 0x0A, 1 << 2}));
        if (c.answered) {
            peer({0x93, 0x0A, 0x31});  // a reject of ABORT is not an answer
            peer({0x92, 0x0A});
        }
        else
            avdtp_rig_advance(s, 3000000);
        EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_ABORTING);
        EXPECT_TRUE(avdtp_rig.app.empty()) << "no confirm before the channel is gone";
        ASSERT_GT(avdtp_rig.cm.size(), cm_before);
        const AvRigMessage &close = avdtp_rig.cm.back();
        ASSERT_EQ(close.type, CM_L2CA_DISCONNECT_REQ);
        EXPECT_EQ(close.as<CM_CID_T>()->cid, kAvdtpRigMediaCid);
        // The rig's connection manager does not answer a disconnect request. The test reports the
        // channel's end itself, which lets it look at the stream while it is still aborting.
        auto *gone = static_cast<CM_L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(CM_L2CA_CID_RESULT_T)));
        gone->type = CM_L2CA_DISCONNECT_IND;
        gone->cid = kAvdtpRigMediaCid;
        avdtp_rig_cm_up(gone);
        avdtp_rig_run(s);
        ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_ABORT_CFM});
        EXPECT_EQ(avdtp_rig.app[0].as<AV_ABORT_CFM_T>()->label, 9);
        EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_IDLE);
        avdtp_rig_forget_app();
    }
}

// Restarts the rig with an MTU of 48 to force fragments. The first packet has 3 header bytes and
// the later ones 1, so 45 + 20 * 47 = 985 bytes fit into 21 packets and the last 13 of the 998
// need a 22nd.
TEST_F(AvdtpSignal, long_answers_leave_in_as_many_packets_as_they_announce) {
    avdtp_rig_stop(s);
    s = avdtp_rig_start(48);
    peer({0x70, 0x02, 2 << 2});
    Bytes caps(998);
    for (size_t i = 0; i < caps.size(); i++) caps[i] = static_cast<uint8_t>(i);
    request(AvGetCapabilitiesResBuild(0, 7, static_cast<uint16_t>(caps.size()), caps.data()));
    const std::vector<Bytes> sent = avdtp_rig_sent_on(kAvdtpRigSignalCid);
    ASSERT_EQ(sent.size(), 22u);
    // Label 7 with the accept type, marked as a start packet; the byte after it announces the
    // number of packets. The last one, 0x7E, carries the end mark.
    EXPECT_EQ(sent[0][0], 0x76);
    EXPECT_EQ(sent[0][1], 22);
    EXPECT_EQ(sent[21][0], 0x7E);
    // One data request at a time: each left after the last was confirmed.
    avdtp_rig.cm_confirms_data = false;
    request(AvGetCapabilitiesResBuild(0, 7, static_cast<uint16_t>(caps.size()), caps.data()));
    // The 22 from before and just the first of the second answer. The 21 that still wait are left
    // for TearDown, whose block count shows that they are freed.
    EXPECT_EQ(avdtp_rig_sent_on(kAvdtpRigSignalCid).size(), 23u);
}

// The stream is open but was never started, and valid media is passed up all the same.
TEST_F(AvdtpSignal, media_packets_become_stream_data_and_broken_headers_are_dropped) {
    open_stream_by_peer();
    avdtp_rig_forget_app();
    const Bytes good = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x9C, 0xBD, 0x20};
    // Each broken packet fails a different length or version check. The 0x83 claims three
    // contributing sources, so 24 header bytes in a packet of 13; the padding byte 0x40 asks for
    // 64 bytes out of 14; the extension claims 9 words after byte 16, where its packet ends.
    struct Case {
        const char *what;
        Bytes packet;
        bool indicated;
    } cases[] = {
        {"RTP with one SBC frame header", good, true},
        {"shorter than its header", {0x80, 0x60, 0x00, 0x01}, false},
        {"version 1", {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x01}, false},
        {"contributing sources past the end", {0x83, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x01}, false},
        {"padding longer than the packet", {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x40}, false},
        {"extension past the end", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = avdtp_rig.app.size();
        peer(c.packet, kAvdtpRigMediaCid);
        ASSERT_EQ(avdtp_rig.app.size(), before + (c.indicated ? 1 : 0));
        if (!c.indicated) continue;
        const AV_STREAM_DATA_IND_T *ind = avdtp_rig.app.back().as<AV_STREAM_DATA_IND_T>();
        EXPECT_EQ(ind->type, AV_STREAM_DATA_IND);
        // The indication carries the whole packet with its RTP header, not the payload alone.
        EXPECT_EQ(Bytes(ind->packet, ind->packet + ind->length), c.packet);
    }
    EXPECT_EQ(avdtp_rig.av->streams[0].packet_counter, 6) << "every received packet counts";
}

// Media the application sends: numbered, one data request outstanding, the
// ring of 100 keeping the newest, link mode 0 asked for once.
TEST_F(AvdtpSignal, media_sent_while_unconfirmed_fills_the_ring_and_replaces_the_oldest) {
    open_stream_by_peer();
    peer({0x20, 0x07, 2 << 2});
    // The temporary vector lives until request returns, so the list can be read during the whole
    // run.
    request(AvStartResBuild(2, 1, std::vector<uint8_t>{0}.data()));
    ASSERT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STREAMING);
    // At 0 no regular level report comes, so every level indication below is due to the overflow
    // or the draining.
    avdtp_rig.av->report_interval = 0;
    avdtp_rig_forget_app();
    avdtp_rig.cm_confirms_data = false;
    // Opening the stream already left messages in this log, and they are cut off before comparing.
    const size_t cm_before = avdtp_rig.cm.size();
    // Packet 0 leaves at once and stays unconfirmed, 1 to 100 fill the ring, and 101 pushes out
    // packet 1.
    for (uint32_t n = 0; n < 102; n++) {
        uint8_t *packet = static_cast<uint8_t *>(sched_alloc(13));
        // Byte 12 is the first one after the RTP header and marks the packet, so the order can be
        // read back from the wire.
        packet[12] = static_cast<uint8_t>(n);
        avdtp_rig_request(AvStreamDataReqBuild(0, 0, 0, 96, n * 128, 13, packet));
    }
    avdtp_rig_run(s);
    std::vector<uint16_t> cm_types = avdtp_rig_cm_types();
    cm_types.erase(cm_types.begin(), cm_types.begin() + static_cast<long>(cm_before));
    ASSERT_EQ(cm_types, (std::vector<uint16_t>{CM_L2CA_MODE_CHANGE_REQ, CM_L2CA_DATA_REQ})) << "one request out";
    EXPECT_EQ(avdtp_rig.cm[cm_before].as<CM_ID_MODE_T>()->mode, 0);
    EXPECT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_BUFFER_LEVEL_IND}) << "overflow reported once";
    // Each confirm lets the oldest kept packet go: 1 was replaced by 101.
    std::vector<uint8_t> order;
    // 100 confirms release the 100 packets in the ring, one each, and the last one confirms packet
    // 101 and leaves nothing outstanding. With packet 0 that makes 101 sent.
    for (int n = 0; n < 101; n++) {
        auto *cfm = static_cast<CM_L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(CM_L2CA_CID_RESULT_T)));
        cfm->type = CM_L2CA_DATA_CFM;
        cfm->cid = kAvdtpRigMediaCid;
        avdtp_rig_cm_up(cfm);
        avdtp_rig_run(s);
    }
    const std::vector<Bytes> sent = avdtp_rig_sent_on(kAvdtpRigMediaCid);
    ASSERT_EQ(sent.size(), 101u);
    for (const Bytes &p : sent) order.push_back(p[12]);
    EXPECT_EQ(order[0], 0);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(order[100], 101);
    // The second packet sent is number 2. The replaced packet keeps its number, so the receiver
    // sees a gap where it was lost.
    EXPECT_EQ(sent[1][2] << 8 | sent[1][3], 2) << "sequence numbers count every packet";
    EXPECT_EQ(avdtp_rig_app_types().back(), AV_BUFFER_LEVEL_IND);
    EXPECT_EQ(avdtp_rig.app.back().as<AV_BUFFER_LEVEL_IND_T>()->value, 0) << "drained";
}

// START accepted before the peer's media channel is up: streaming follows
// the channel.
TEST_F(AvdtpSignal, start_accepted_before_the_media_channel_streams_once_it_comes_up) {
    peer({0x00, 0x03, 2 << 2, 1 << 2, 0x01, 0x00});
    request(AvSetConfigurationResBuild(0, 0));
    peer({0x10, 0x06, 2 << 2});
    request(AvOpenResBuild(0, 1));
    // OPEN is accepted but no media channel exists yet.
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPEN_ACCEPTED);
    peer({0x20, 0x07, 2 << 2});
    request(AvStartResBuild(2, 1, std::vector<uint8_t>{0}.data()));
    // The peer gets its accept at once; only the stream's own state waits for the channel.
    EXPECT_EQ(last_sent(), (Bytes{0x22, 0x07}));
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STARTED_EARLY);
    avdtp_rig_media_accepted(kAvdtpRigMediaCid);
    avdtp_rig_run(s);
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STREAMING);
    EXPECT_EQ(avdtp_rig.av->streams[0].media_mtu, 672);
}

// This side opens the media channel after the peer accepts OPEN; a stream
// released meanwhile (its signalling channel closed) waits for the confirm,
// closes the channel it brings and only then becomes idle.
TEST_F(AvdtpSignal, media_channel_this_side_opens_is_closed_when_its_stream_was_released) {
    struct Case {
        const char *what;
        bool released;
    } cases[] = {{"stream still wanted", false}, {"stream released first", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.released) {
            // The first case leaves its stream open, so the second needs a fresh rig to get stream
            // 0 again.
            avdtp_rig_stop(s);
            s = avdtp_rig_start();
        }
        const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
        request(AvSetConfigurationReqBuild(0, 1, 1, 2, sizeof caps, caps));
        peer({0x12, 0x03});
        request(AvOpenReqBuild(0, 2));
        EXPECT_EQ(last_sent(), (Bytes{0x20, 0x06, 1 << 2}));
        // The accept of OPEN makes this side ask for the media channel.
        peer({0x22, 0x06});
        ASSERT_EQ(avdtp_rig_cm_types().back(), CM_L2CA_CONNECT_REQ);
        EXPECT_EQ(avdtp_rig.cm.back().as<CM_L2CA_CONNECT_REQ_T>()->remote_psm, AV_PSM);
        EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPENING);
        avdtp_rig_forget_app();
        if (c.released) {
            auto *gone = static_cast<CM_L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(CM_L2CA_CID_RESULT_T)));
            // Losing the signalling channel releases the stream, but a connect request is still
            // out. Were the stream idle at once, the late confirm would bring a channel that
            // belongs to nobody.
            gone->type = CM_L2CA_DISCONNECT_IND;
            gone->cid = kAvdtpRigSignalCid;
            avdtp_rig_cm_up(gone);
            avdtp_rig_run(s);
            EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_RELEASED_OPENING);
            avdtp_rig_forget_app();
        }
        auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(sched_zalloc(sizeof(CM_L2CA_CONNECT_CFM_T)));
        cfm->type = CM_L2CA_CONNECT_CFM;
        cfm->cid = 0x0042;
        // Larger than the 672 that is expected later, to show the limit.
        cfm->mtu = 1000;
        cfm->bd_addr = kAvdtpRigPeer;
        avdtp_rig_cm_up(cfm);
        avdtp_rig_run(s);
        if (c.released) {
            EXPECT_EQ(avdtp_rig_cm_types().back(), CM_L2CA_DISCONNECT_REQ);
            EXPECT_EQ(avdtp_rig.cm.back().as<CM_CID_T>()->cid, 0x0042);
            // Idle follows as soon as the disconnect is asked for; its completion is not awaited.
            EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_IDLE);
            EXPECT_TRUE(avdtp_rig.app.empty());
        } else {
            EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPEN);
            EXPECT_EQ(avdtp_rig.av->streams[0].media_mtu, 672) << "cut to 672";
            // The confirm comes first, so the application knows the stream is open before it
            // learns the MTU.
            ASSERT_EQ(avdtp_rig_app_types(), (std::vector<uint16_t>{AV_OPEN_CFM, AV_MTU_SIZE_IND}));
            EXPECT_EQ(avdtp_rig.app[0].as<AV_OPEN_CFM_T>()->label, 2);
            EXPECT_EQ(avdtp_rig.app[0].as<AV_OPEN_CFM_T>()->result, 0);
        }
    }
}

// Either side may start an open stream: the peer's START that arrives
// while this side still opens the media channel is answered once the
// channel is up (the application sees the stream open first), and a START
// crossing ours starts the stream once, whatever the peer answers to ours.
TEST_F(AvdtpSignal, peer_start_on_a_stream_this_side_opens_is_taken_and_starts_it_once) {
    // The media channel's confirm, with any result but 0 meaning that the channel was refused.
    const auto connect_cfm = [](uint16_t result) {
        auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(sched_zalloc(sizeof(CM_L2CA_CONNECT_CFM_T)));
        cfm->type = CM_L2CA_CONNECT_CFM;
        cfm->result = result;
        cfm->cid = 0x0042;
        cfm->mtu = 672;
        cfm->bd_addr = kAvdtpRigPeer;
        return cfm;
    };
    // Our own START for stream 0, which the zeroed one-byte list names.
    const auto start_req = [](uint8_t label) {
        auto *r = new_prim<AV_STREAM_LIST_T>(AV_START_REQ);
        r->label = label;
        r->count = 1;
        r->list = static_cast<uint8_t *>(sched_zalloc(1));
        return r;
    };
    const uint8_t stream0[] = {0};
    // In the early cases the peer's START meets a stream that is still opening; in the others it
    // crosses our own START, whose answer arrives last.
    struct Case {
        const char *what;
        bool early;          // the peer starts before our media channel is up
        uint16_t channel;    // the media channel's result
        Bytes our_answer;    // the peer's answer to our START; empty: we send none
        Bytes peer_answer;   // our answer to the peer's START (label 5)
        uint32_t state;
    } cases[] = {
        {"right after its OPEN accept", true, 0, {}, {0x52, 0x07}, AV_STREAM_STREAMING},
        {"right after its OPEN accept, channel refused", true, 2, {}, {0x53, 0x07, 2 << 2, 0x31}, AV_STREAM_CONFIGURED},
        {"crossing ours, ours accepted", false, 0, {0x42, 0x07}, {0x52, 0x07}, AV_STREAM_STREAMING},
        {"crossing ours, ours refused", false, 0, {0x43, 0x07, 1 << 2, 0x31}, {0x52, 0x07}, AV_STREAM_STREAMING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases end in different states, so each begins with a new rig.
        avdtp_rig_stop(s);
        s = avdtp_rig_start();
        const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
        request(AvSetConfigurationReqBuild(0, 1, 1, 2, sizeof caps, caps));
        peer({0x12, 0x03});
        request(AvOpenReqBuild(0, 2));
        peer({0x22, 0x06});
        ASSERT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPENING);
        avdtp_rig_forget_app();
        const size_t sent = avdtp_rig_sent_on(kAvdtpRigSignalCid).size();
        if (c.early) {
            // Label 5 for our SEID 2. The manager must hold this back, since an indication now
            // would reach the application before its open confirm.
            peer({0x50, 0x07, 2 << 2});
            EXPECT_TRUE(avdtp_rig.app.empty()) << "nothing before the channel";
            EXPECT_EQ(avdtp_rig_sent_on(kAvdtpRigSignalCid).size(), sent) << "no answer before the channel";
            avdtp_rig_cm_up(connect_cfm(c.channel));
            avdtp_rig_run(s);
        } else {
            avdtp_rig_cm_up(connect_cfm(0));
            avdtp_rig_run(s);
            // Our START goes to the peer's SEID 1 with label 4. The peer's START, label 5, then
            // finds the stream starting.
            request(start_req(4));
            EXPECT_EQ(last_sent(), (Bytes{0x40, 0x07, 1 << 2}));
            ASSERT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STARTING);
            peer({0x50, 0x07, 2 << 2});
        }
        std::vector<uint16_t> types = avdtp_rig_app_types();
        // Without a channel the stream falls back to configured, and the manager refuses the
        // waiting START itself with 0x31. The application sees just the failed open, so there is
        // no start to accept.
        if (c.channel != 0) {
            EXPECT_EQ(types, std::vector<uint16_t>{AV_OPEN_CFM});
            EXPECT_EQ(last_sent(), c.peer_answer);
            EXPECT_EQ(avdtp_rig.av->streams[0].state, c.state);
            continue;
        }
        ASSERT_FALSE(types.empty());
        ASSERT_EQ(types.back(), AV_START_IND);
        if (c.early) {
            EXPECT_EQ(types.front(), AV_OPEN_CFM) << "the stream is open before it starts";
        }
        EXPECT_EQ(avdtp_rig.app.back().as<AV_START_IND_T>()->label, 5);
        // Accepting the peer's START is enough to stream, although ours is still unanswered.
        request(AvStartResBuild(5, 1, stream0));
        EXPECT_EQ(last_sent(), c.peer_answer);
        EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STREAMING);
        if (!c.our_answer.empty()) {
            avdtp_rig_forget_app();
            // The late answer still yields its confirm, but even a refusal does not take the
            // stream out of streaming.
            peer(c.our_answer);
            ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_START_CFM});
            EXPECT_EQ(avdtp_rig.app[0].as<AV_START_CFM_T>()->stream_handle, 0);
        }
        EXPECT_EQ(avdtp_rig.av->streams[0].state, c.state);
    }
    // A stream released while the early START waits drops it unanswered.
    avdtp_rig_stop(s);
    s = avdtp_rig_start();
    const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
    request(AvSetConfigurationReqBuild(0, 1, 1, 2, sizeof caps, caps));
    peer({0x12, 0x03});
    request(AvOpenReqBuild(0, 2));
    peer({0x22, 0x06});
    // Held back as in the early cases, with the signalling channel then closed under it.
    peer({0x50, 0x07, 2 << 2});
    const size_t sent = avdtp_rig_sent_on(kAvdtpRigSignalCid).size();
    auto *gone = static_cast<CM_L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(CM_L2CA_CID_RESULT_T)));
    gone->type = CM_L2CA_DISCONNECT_IND;
    gone->cid = kAvdtpRigSignalCid;
    avdtp_rig_cm_up(gone);
    avdtp_rig_run(s);
    // The channel comes up after all; the stream goes idle without answering the START. TearDown's
    // block count covers the command that was held.
    avdtp_rig_cm_up(connect_cfm(0));
    avdtp_rig_run(s);
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_IDLE);
    EXPECT_EQ(avdtp_rig_sent_on(kAvdtpRigSignalCid).size(), sent);
}

// The peer's answers to the application's commands become their confirms.
TEST_F(AvdtpSignal, peer_answers_become_confirms_with_their_fields) {
    // DISCOVER: one information entry per two bytes.
    auto *discover = new_prim<AV_DISCOVER_REQ_T>(AV_DISCOVER_REQ);
    discover->label = 4;
    request(discover);
    // The first byte of an entry holds the SEID shifted by 2 and the in-use bit at 1, the second
    // the type of the end point at bit 3. The second entry begins with 0x0E: SEID 3, in use.
    peer({0x42, 0x01, 1 << 2, 0 << 4 | 0 << 3, 3 << 2 | 1 << 1, 0 << 4 | 1 << 3});
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_DISCOVER_CFM});
    const AV_DISCOVER_CFM_T *d = avdtp_rig.app[0].as<AV_DISCOVER_CFM_T>();
    ASSERT_EQ(d->count, 2);
    EXPECT_EQ(d->list[0].seid, 1);
    EXPECT_EQ(d->list[0].sep_type, 0);
    EXPECT_EQ(d->list[1].seid, 3);
    EXPECT_EQ(d->list[1].in_use, 1);
    EXPECT_EQ(d->list[1].sep_type, 1);
    avdtp_rig_forget_app();
    // GET_CAPABILITIES rejected: the error, no block.
    request(AvGetCapabilitiesReqBuild(0, 1, 5));
    EXPECT_EQ(last_sent(), (Bytes{0x50, 0x02, 1 << 2}));
    // A reject for label 5 with error 0x12, which reaches the application unchanged as the result.
    peer({0x53, 0x02, 0x12});
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_GET_CAPABILITIES_CFM});
    EXPECT_EQ(avdtp_rig.app[0].as<AV_GET_CAPABILITIES_CFM_T>()->result, 0x12);
    EXPECT_EQ(avdtp_rig.app[0].as<AV_GET_CAPABILITIES_CFM_T>()->caps, nullptr);
    avdtp_rig_forget_app();
    // SET_CONFIGURATION rejected: error and category, the stream freed.
    const uint8_t caps[] = {0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
    request(AvSetConfigurationReqBuild(0, 6, 1, 2, sizeof caps, caps));
    // The category 0x07 stands before the error 0xC2 here, and the confirm keeps both apart.
    peer({0x63, 0x03, 0x07, 0xC2});
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_SET_CONFIGURATION_CFM});
    EXPECT_EQ(avdtp_rig.app[0].as<AV_SET_CONFIGURATION_CFM_T>()->result, 0xC2);
    EXPECT_EQ(avdtp_rig.app[0].as<AV_SET_CONFIGURATION_CFM_T>()->category, 0x07);
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_IDLE);
    // An answer with another label is dropped.
    avdtp_rig_forget_app();
    // An OPEN accept with label 7; by now no command is outstanding that it could belong to.
    peer({0x72, 0x06});
    EXPECT_TRUE(avdtp_rig.app.empty());
}

// Takes one stream through its life from this side: a refused start, a second attempt, suspend and
// close, with a new label each time.
TEST_F(AvdtpSignal, start_rejected_falls_back_and_suspend_and_close_follow_their_channel) {
    open_stream_by_peer();
    avdtp_rig_forget_app();
    // START and SUSPEND requests share this layout, so one helper builds both; the zeroed list
    // names stream 0.
    auto list = [](uint16_t type, uint8_t label) {
        auto *r = new_prim<AV_STREAM_LIST_T>(type);
        r->label = label;
        r->count = 1;
        r->list = static_cast<uint8_t *>(sched_zalloc(1));
        return r;
    };
    request(list(AV_START_REQ, 7));
    EXPECT_EQ(last_sent(), (Bytes{0x70, 0x07, 1 << 2}));
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STARTING);
    // The reject names the peer's SEID 1, which the manager turns back into stream handle 0 for
    // the confirm.
    peer({0x73, 0x07, 1 << 2, 0x31});
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_START_CFM});
    EXPECT_EQ(avdtp_rig.app[0].as<AV_START_CFM_T>()->result, 0x31);
    EXPECT_EQ(avdtp_rig.app[0].as<AV_START_CFM_T>()->stream_handle, 0);
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPEN);
    avdtp_rig_forget_app();
    // The stream fell back to open and not to idle, so it can be started again without a new
    // configuration.
    request(list(AV_START_REQ, 8));
    peer({0x82, 0x07});
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STREAMING);
    avdtp_rig_forget_app();
    // SUSPEND accepted: open again, the media channel back to sniff mode.
    request(list(AV_SUSPEND_REQ, 9));
    peer({0x92, 0x09});
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_OPEN);
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_SUSPEND_CFM});
    EXPECT_EQ(avdtp_rig_cm_types().back(), CM_L2CA_MODE_CHANGE_REQ);
    EXPECT_EQ(avdtp_rig.cm.back().as<CM_ID_MODE_T>()->id, kAvdtpRigMediaCid);
    EXPECT_EQ(avdtp_rig.cm.back().as<CM_ID_MODE_T>()->mode, 2);
    avdtp_rig_forget_app();
    // CLOSE accepted: the confirm waits for the media channel to go.
    auto *close = new_prim<AV_CLOSE_REQ_T>(AV_CLOSE_REQ);
    close->label = 10;
    request(close);
    peer({0xA2, 0x08});
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_CLOSING);
    EXPECT_TRUE(avdtp_rig.app.empty());
    EXPECT_EQ(avdtp_rig_cm_types().back(), CM_L2CA_DISCONNECT_REQ);
    // The end of the channel has to be reported by hand, and the confirm and the idle state depend
    // on it.
    auto *gone = static_cast<CM_L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(CM_L2CA_CID_RESULT_T)));
    gone->type = CM_L2CA_DISCONNECT_IND;
    gone->cid = kAvdtpRigMediaCid;
    avdtp_rig_cm_up(gone);
    avdtp_rig_run(s);
    ASSERT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_CLOSE_CFM});
    EXPECT_EQ(avdtp_rig.app[0].as<AV_CLOSE_CFM_T>()->label, 10);
    EXPECT_EQ(avdtp_rig.app[0].as<AV_CLOSE_CFM_T>()->result, 0);
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_IDLE);
}

// A command asked for while the link sniffs waits until the link is
// reported active, then leaves with its answer timer.
TEST_F(AvdtpSignal, command_on_a_sniffing_link_leaves_once_the_link_is_active) {
    // Reports the link's power mode for the signalling channel as the connection manager would: 2
    // while it sniffs, 0 when it is active.
    auto mode = [&](uint8_t m) {
        auto *ind = static_cast<CM_L2CA_MODE_CHANGE_IND_T *>(sched_zalloc(sizeof(CM_L2CA_MODE_CHANGE_IND_T)));
        ind->type = CM_L2CA_MODE_CHANGE_IND;
        ind->cid = kAvdtpRigSignalCid;
        ind->mode = m;
        avdtp_rig_cm_up(ind);
        avdtp_rig_run(s);
    };
    mode(2);
    request(AvGetCapabilitiesReqBuild(0, 1, 6));
    EXPECT_TRUE(avdtp_rig_sent_on(kAvdtpRigSignalCid).empty());
    // The held command makes the manager ask for a mode change.
    EXPECT_EQ(avdtp_rig_cm_types().back(), CM_L2CA_MODE_CHANGE_REQ);
    mode(0);
    EXPECT_EQ(last_sent(), (Bytes{0x60, 0x02, 1 << 2}));
    // The confirm after 3 s shows that the command got its timer although it did not leave at
    // once.
    avdtp_rig_advance(s, 3000000);
    EXPECT_EQ(avdtp_rig_app_types(), std::vector<uint16_t>{AV_GET_CAPABILITIES_CFM});
}

// With a report interval of N, every N + 1 sent packets report the fill
// of the transmit ring in tenths.
TEST_F(AvdtpSignal, buffer_level_is_reported_every_interval_plus_one_packets) {
    open_stream_by_peer();
    peer({0x20, 0x07, 2 << 2});
    request(AvStartResBuild(2, 1, std::vector<uint8_t>{0}.data()));
    avdtp_rig.av->report_interval = 20;
    // Unconfirmed, the first packet blocks the others, so the ring fills by one with each further
    // packet.
    avdtp_rig.cm_confirms_data = false;
    avdtp_rig_forget_app();
    std::vector<std::pair<int, uint16_t>> reports;  // after packet n, level
    for (int n = 1; n <= 45; n++) {
        uint8_t *packet = static_cast<uint8_t *>(sched_zalloc(12));
        avdtp_rig_request(AvStreamDataReqBuild(0, 0, 0, 96, 0, 12, packet));
        // Run after every packet, so a report can be tied to the packet that caused it.
        avdtp_rig_run(s);
        for (const AvRigMessage &m : avdtp_rig.app) reports.push_back({n, m.as<AV_BUFFER_LEVEL_IND_T>()->value});
        avdtp_rig_forget_app();
    }
    // The first packet leaves at once; the ring holds the rest.
    EXPECT_EQ(reports, (std::vector<std::pair<int, uint16_t>>{{21, 2}, {42, 4}}));
}

}  // namespace
