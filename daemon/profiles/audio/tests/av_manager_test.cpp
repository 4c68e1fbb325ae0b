// The AV manager between recording stand-ins on a driven clock: start-up
// and the save queue, service records and activations, accepts, connects,
// the link power policy, routing of media packets, and the clean-up.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "av_rig.h"

namespace {

using Trace = std::vector<std::string>;

// Each test gets a fresh rig and drives the manager from outside: it posts requests, plays the
// answers of the other side, moves the clock, and then compares what the manager sent. The rig
// logs outgoing messages as they leave, and av_rig_trace turns them into "destination:type"
// strings, so one comparison checks receiver, message type and order together. Messages handed to
// the signalling half show up in av_rig.halves instead. Since the log keeps growing, a test takes
// mark() just before a step and looks at the entries from there on.
class AvManager : public ::testing::Test {
  protected:
    Scheduler *s = nullptr;
    void SetUp() override { s = av_rig_start(); }
    void TearDown() override { av_rig_stop(s); }

    // The request comes from a Build function or sched_zalloc and is handed over here, so a test
    // must not touch it afterwards. The scheduler runs before the return, which means the
    // manager's immediate reaction is already in the log.
    void post(void *request) {
        av_rig_post(AV_PRIM, request);
        av_rig_run(s);
    }
    void cm(void (*answer)()) {
        answer();
        av_rig_run(s);
    }
    // Ready, with the audio sink activated under record handle 0x10001.
    void ready_sink() {
        // The order matters: until the channel number is registered an activation is merely saved,
        // and the record confirm needs a registration to answer. The messages of this set-up stay
        // in the log, so callers take their mark afterwards.
        av_rig_psm_registered(s);
        post(AvActivateReqBuild(av_rig_app(), AV_ROLE_AUDIO_SINK));
        av_rig_record_cfm(CM_SDS_REGISTER_CFM, 0x10001, 0);
        av_rig_run(s);
    }
    // An outgoing signalling connection to peer n, up on channel cid.
    uint8_t connected(uint32_t n, uint16_t cid) {
        // The builder takes two address parts in one word, uap in the low half and nap from bit 16
        // up; uap 0x5B with nap 0x0002 gives 0x0002005B.
        post(AvConnectReqBuild(av_rig_app(), av_rig_addr(n).lap, av_rig_addr(n).uap | av_rig_addr(n).nap << 16,
                               AV_ROLE_AUDIO_SINK));
        av_rig_channel_cfm(CM_L2CA_CONNECT_CFM, cid, 0, av_rig_addr(n));
        av_rig_run(s);
        const AvRigMessage *cfm = av_rig_last(av_rig_app(), AV_CONNECT_CFM);
        // The id is read from the newest confirm without a look at its result. 0xFF stands for no
        // confirm in the log, so a caller's comparison with 0, 1 or 2 fails instead of a null
        // pointer being followed.
        return cfm ? cfm->as<AV_CONNECT_CFM_T>()->connection_id : 0xFF;
    }
    // The index the next logged message will get, valid both for av_rig_trace and for av_rig.log.
    size_t mark() const { return av_rig.log.size(); }
};

TEST_F(AvManager, registers_psm_25_at_start_and_replays_earlier_requests_in_order_once_registered) {
    // This registration is log entry 0 in every test, which is why tests that look at the time
    // before start-up ends begin at entry 1.
    ASSERT_EQ(av_rig_trace(), (Trace{"cm:0052"}));
    auto *reg = av_rig.log[0].as<CM_L2CA_REGISTER_REQ_T>();
    EXPECT_EQ(reg->queue, AV_QUEUE);
    EXPECT_EQ(reg->psm, 25);
    ASSERT_EQ(reg->count, 2);
    EXPECT_EQ(reg->options[0], 0x110Bu);
    EXPECT_EQ(reg->options[1], 0x110Au);

    BdAddr peer = av_rig_addr(1);
    post(AvActivateReqBuild(av_rig_app(), AV_ROLE_AUDIO_SINK));
    post(AvConnectReqBuild(av_rig_app(), peer.lap, peer.uap | peer.nap << 16, AV_ROLE_AUDIO_SINK));
    // Connection 2 is free even after the replay, because the single saved connect takes record 0.
    // The disconnect therefore needs no channel traffic and is answered at once with AV_BAD_STATE.
    post(AvDisconnectReqBuild(2));
    EXPECT_EQ(av_rig_trace(1), Trace{}) << "nothing goes out before the channel number is registered";

    av_rig_psm_registered(s);
    // The register, the connect, then the disconnect's answer for a free connection.
    EXPECT_EQ(av_rig_trace(1), (Trace{"cm:0067", "cm:0053", "app:8001"}));
    EXPECT_EQ(av_rig_last(av_rig_app(), AV_DISCONNECT_IND)->as<AV_DISCONNECT_IND_T>()->reason, AV_BAD_STATE);
}

TEST_F(AvManager, cancel_before_start_up_drops_only_the_saved_connects) {
    BdAddr peer = av_rig_addr(4);
    post(AvConnectReqBuild(av_rig_app(), peer.lap, peer.uap | peer.nap << 16, AV_ROLE_AUDIO_SINK));
    // Saved behind the connect, so the cancel has to take an entry out from in front of another
    // and leave the later one in place.
    post(AvActivateReqBuild(av_rig_app(), AV_ROLE_AUDIO_SINK));
    auto *cancel = static_cast<AV_CANCEL_CONNECT_REQ_T *>(sched_zalloc(sizeof(AV_CANCEL_CONNECT_REQ_T)));
    cancel->type = AV_CANCEL_CONNECT_REQ;
    cancel->queue = av_rig_app();
    cancel->bd_addr = peer;
    post(cancel);
    // The cancelled connect is answered with an ordinary connect confirm, sent while start-up is
    // still waiting for the channel number.
    ASSERT_EQ(av_rig_trace(1), (Trace{"app:8014"}));
    auto *cfm = av_rig.log[1].as<AV_CONNECT_CFM_T>();
    EXPECT_EQ(cfm->result, AV_RESULT_CANCELLED);
    EXPECT_TRUE(cmnBdAddrEq(&cfm->bd_addr, &peer));
    av_rig_psm_registered(s);
    EXPECT_EQ(av_rig_trace(2), (Trace{"cm:0067"})) << "the activation stays, the connect is gone";
}

TEST_F(AvManager, sink_record_is_registered_once_and_each_activation_confirms) {
    av_rig_psm_registered(s);
    // With a stream queue set, a successful activation is also reported there as a status message,
    // in addition to the application's confirm.
    post(AvStreamQueueReqBuild(av_rig_stream()));
    size_t from = mark();
    post(AvActivateReqBuild(av_rig_app(), AV_ROLE_AUDIO_SINK));
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0067"}));
    auto *reg = av_rig.log[from].as<CM_SDS_REGISTER_REQ_T>();
    const Bytes want = {
        0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B,                                      //
        0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,        //
        0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02,                                      //
        0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x02,        //
        0x09, 0x03, 0x11, 0x09, 0x00, 0x00,                                                  //
        0x09, 0x01, 0x02, 0x25, 0x05, 't', 'r', 'e', 'l', 'k',                               //
        0x09, 0x01, 0x00, 0x25, 0x13, 'A', 'u', 'd', 'i', 'o', '/', 'V', 'i', 'd', 'e', 'o', ' ',
        'S', 'e', 'r', 'v', 'i', 'c', 'e'};
    // Copying by pointer and length makes the comparison cover the record's size as well as its
    // bytes.
    EXPECT_EQ(Bytes(reg->record, reg->record + reg->length), want);

    from = mark();
    av_rig_record_cfm(CM_SDS_REGISTER_CFM, 0x10001, 0);
    av_rig_run(s);
    // One successful record confirm sets off three messages, and the checks below rely on this
    // order: the accept at from, the application's result at from + 1, the stream queue's status
    // at from + 2.
    EXPECT_EQ(av_rig_trace(from), (Trace{"cm:0054", "app:8012", "stream:8010"}));
    auto *accept = av_rig.log[from].as<CM_L2CA_CONNECT_ACCEPT_REQ_T>();
    EXPECT_EQ(accept->psm, 25);
    EXPECT_EQ(accept->class_of_device, 0x40000u);
    EXPECT_EQ(accept->mtu, 672);
    EXPECT_EQ(accept->service_id, 0x110D);
    EXPECT_EQ(accept->security_level, av_rig.av->security_in);
    EXPECT_EQ(av_rig.log[from + 1].as<AV_RESULT_CFM_T>()->result, 0);
    auto *status = av_rig.log[from + 2].as<AV_STATUS_IND_T>();
    EXPECT_EQ(status->prim_type, AV_ACTIVATE_CFM);
    EXPECT_EQ(status->role, AV_ROLE_AUDIO_SINK);
    EXPECT_EQ(status->app_queue, av_rig_app());

    from = mark();
    post(AvActivateReqBuild(av_rig_app(), AV_ROLE_AUDIO_SINK));
    EXPECT_EQ(av_rig_trace(from), (Trace{"app:8012", "stream:8010"})) << "no second record, no second accept";
    from = mark();
    // An invalid role is refused to the application alone; the stream queue hears nothing.
    post(AvActivateReqBuild(av_rig_app(), 4));
    EXPECT_EQ(av_rig_trace(from), (Trace{"app:8012"}));
    EXPECT_EQ(av_rig.log[from].as<AV_RESULT_CFM_T>()->result, AV_INVALID_ROLE);
}

TEST_F(AvManager, refused_registration_is_retried_every_500ms_ten_times_then_reported) {
    av_rig_psm_registered(s);
    post(AvActivateReqBuild(av_rig_app(), AV_ROLE_AUDIO_SINK));
    // Each pass refuses the registration that is outstanding, so the first pass answers the
    // original request and the later ones answer retries. Ten passes give eleven registrations in
    // all.
    for (int attempt = 1; attempt <= 10; attempt++) {
        av_rig_record_cfm(CM_SDS_REGISTER_CFM, 0, 1);
        av_rig_run(s);
        size_t from = mark();
        // The clock counts microseconds: 490000 is 490 ms, and the 10000 that follow complete the
        // 500 ms at which the retry is due.
        av_rig_advance(s, 490000);
        EXPECT_EQ(av_rig_trace(from), Trace{}) << "retry " << attempt << " too early";
        av_rig_advance(s, 10000);
        EXPECT_EQ(av_rig_trace(from), (Trace{"cm:0067"})) << "retry " << attempt;
    }
    size_t from = mark();
    av_rig_record_cfm(CM_SDS_REGISTER_CFM, 0, 1);
    av_rig_run(s);
    // A whole second is twice the retry interval, so an eleventh retry would appear in the trace
    // next to the confirm.
    av_rig_advance(s, 1000000);
    ASSERT_EQ(av_rig_trace(from), (Trace{"app:8012"}));
    EXPECT_EQ(av_rig.log[from].as<AV_RESULT_CFM_T>()->result, AV_RESULT_RECORD_NOT_REGISTERED);
}

TEST_F(AvManager, deactivating_the_last_activation_waits_for_the_accept_to_be_cancelled) {
    ready_sink();
    size_t from = mark();
    auto *req = static_cast<AV_DEACTIVATE_REQ_T *>(sched_zalloc(sizeof(AV_DEACTIVATE_REQ_T)));
    req->type = AV_DEACTIVATE_REQ;
    req->role = AV_ROLE_AUDIO_SINK;
    post(req);
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0055", "cm:0068"})) << "cancel, then the record's removal";
    EXPECT_EQ(av_rig.log[from + 1].as<CM_SDS_UNREGISTER_REQ_T>()->handle, 0x10001u);
    from = mark();
    av_rig_cancel_accept_cfm(0);
    av_rig_run(s);
    // The cancelled accept is what releases the answer. The record's removal has not been
    // confirmed at this point, so the application does not wait for that.
    ASSERT_EQ(av_rig_trace(from), (Trace{"app:8013"}));
    EXPECT_EQ(av_rig.log[from].as<AV_RESULT_CFM_T>()->result, 0);

    from = mark();
    auto *again = static_cast<AV_DEACTIVATE_REQ_T *>(sched_zalloc(sizeof(AV_DEACTIVATE_REQ_T)));
    again->type = AV_DEACTIVATE_REQ;
    again->role = AV_ROLE_AUDIO_SINK;
    // No activation is left for the role, so the request is refused at once, with no message to
    // the connection manager.
    post(again);
    ASSERT_EQ(av_rig_trace(from), (Trace{"app:8013"}));
    EXPECT_EQ(av_rig.log[from].as<AV_RESULT_CFM_T>()->result, AV_INVALID_ROLE);
}

TEST_F(AvManager, outgoing_connects_report_their_channel_or_the_folded_refusal) {
    ready_sink();
    post(AvStreamQueueReqBuild(av_rig_stream()));
    size_t from = mark();
    EXPECT_EQ(connected(1, 0x41), 0);
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0053", "app:8014", "stream:8010"}));
    auto *req = av_rig.log[from].as<CM_L2CA_CONNECT_REQ_T>();
    EXPECT_EQ(req->local_psm, 25);
    EXPECT_EQ(req->remote_psm, 25);
    EXPECT_EQ(req->mtu, 672);
    EXPECT_EQ(req->security_level, av_rig.av->security_out);
    EXPECT_EQ(av_rig.log[from + 1].as<AV_CONNECT_CFM_T>()->result, 0);

    const struct {
        uint8_t cm_result, reported;
    } refusals[] = {{8, 3}, {7, 0x97}, {31, 0x97}};
    // Results 7 and 31 both reach the application as 0x97, while 8 becomes 3. Peer 2 is used in
    // each round, and the mark is taken after the connect is posted so that the trace holds the
    // confirm alone.
    for (const auto &r : refusals) {
        BdAddr peer = av_rig_addr(2);
        post(AvConnectReqBuild(av_rig_app(), peer.lap, peer.uap | peer.nap << 16, AV_ROLE_AUDIO_SINK));
        from = mark();
        av_rig_channel_cfm(CM_L2CA_CONNECT_CFM, 0, r.cm_result, peer);
        av_rig_run(s);
        ASSERT_EQ(av_rig_trace(from), (Trace{"app:8014"}));
        EXPECT_EQ(av_rig.log[from].as<AV_CONNECT_CFM_T>()->result, r.reported) << int(r.cm_result);
    }
    // Record 0 still belongs to peer 1. Had a refusal kept its record, this connect would get a
    // higher id than 1.
    EXPECT_EQ(connected(2, 0x42), 1) << "a refused connect leaves its record free";
    EXPECT_EQ(connected(3, 0x43), 2);
    from = mark();
    BdAddr fourth = av_rig_addr(4);
    post(AvConnectReqBuild(av_rig_app(), fourth.lap, fourth.uap | fourth.nap << 16, AV_ROLE_AUDIO_SINK));
    // Records 0, 1 and 2 are taken, so the fourth connect fails before any request goes to the
    // connection manager.
    ASSERT_EQ(av_rig_trace(from), (Trace{"app:8014"}));
    EXPECT_EQ(av_rig.log[from].as<AV_CONNECT_CFM_T>()->result, AV_RESULT_NO_RESOURCES);
}

TEST_F(AvManager, accepted_channel_is_indicated_asked_for_sniff_and_a_new_accept_follows_its_end) {
    ready_sink();
    size_t from = mark();
    // The last argument is the peer's MTU. Of 1000 and the manager's own 672 the smaller is kept
    // for the connection.
    av_rig_channel_cfm(CM_L2CA_CONNECT_ACCEPT_CFM, 0x40, 0, av_rig_addr(7), 1000);
    av_rig_run(s);
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0057", "app:8000"}));
    auto *ind = av_rig.log[from + 1].as<AV_CONNECT_IND_T>();
    BdAddr peer = av_rig_addr(7);
    EXPECT_TRUE(cmnBdAddrEq(&ind->bd_addr, &peer));
    auto *mode = av_rig.log[from].as<CM_ID_MODE_T>();
    EXPECT_EQ(mode->mode, AV_MODE_SNIFF);
    EXPECT_EQ(av_rig.av->connections[ind->connection_id].mtu, 672) << "a larger peer MTU is cut";

    from = mark();
    // The activation outlives the channel, so the manager offers a new accept before it tells the
    // application about the end. The reason 0x13 is passed on unchanged.
    av_rig_disconnect_ind(0x40, 0x13);
    av_rig_run(s);
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0054", "app:8001"})) << "one activation wants one accept again";
    EXPECT_EQ(av_rig.log[from + 1].as<AV_DISCONNECT_IND_T>()->reason, 0x13);
}

// A command for a link in sniff goes out only once the link is active, and
// exactly once.
TEST_F(AvManager, command_on_a_sniffing_link_waits_until_the_link_is_reported_active) {
    ready_sink();
    uint8_t id = connected(1, 0x41);
    av_rig_mode_ind(0x41, AV_MODE_SNIFF);
    av_rig_run(s);
    // Stands in for a signalling half that finds the link asleep and defers what it is given. Both
    // requests below are read through the discover type, which relies on connection_id lying at
    // the same place in each.
    av_rig.on_command = [](AV_INSTANCE_T *av, void *request) {
        auto *discover = static_cast<AV_DISCOVER_REQ_T *>(request);
        avDeferCommand(av, discover->connection_id, request);
    };
    size_t from = mark();
    auto *discover = static_cast<AV_DISCOVER_REQ_T *>(sched_zalloc(sizeof(AV_DISCOVER_REQ_T)));
    discover->type = AV_DISCOVER_REQ;
    discover->connection_id = id;
    post(discover);
    post(AvGetCapabilitiesReqBuild(id, 1, 2));
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0057"})) << "one request for the active mode";
    EXPECT_EQ(av_rig.log[from].as<CM_ID_MODE_T>()->mode, AV_MODE_ACTIVE);
    EXPECT_EQ(av_rig.halves, (Trace{"command:0005", "command:0006"}));

    // Must come before the mode report: with the hook still set, the replayed commands would be
    // deferred a second time.
    av_rig.on_command = nullptr;  // the link is active now: the half sends
    av_rig_mode_ind(0x41, AV_MODE_ACTIVE);
    av_rig_run(s);
    EXPECT_EQ(av_rig.halves, (Trace{"command:0005", "command:0006", "command:0005", "command:0006"}));
    av_rig_mode_ind(0x41, AV_MODE_ACTIVE);
    av_rig_run(s);
    EXPECT_EQ(av_rig.halves.size(), 4u) << "replayed once";
}

TEST_F(AvManager, idle_signalling_link_is_asked_for_sniff_after_5_seconds) {
    ready_sink();
    connected(1, 0x41);
    size_t from = mark();
    // 4990000 and 10000 microseconds add up to the 5 seconds, so the request may come neither
    // early nor late.
    av_rig_advance(s, 4990000);
    EXPECT_EQ(av_rig_trace(from), Trace{});
    av_rig_advance(s, 10000);
    ASSERT_EQ(av_rig_trace(from), (Trace{"cm:0057"}));
    EXPECT_EQ(av_rig.log[from].as<CM_ID_MODE_T>()->mode, AV_MODE_SNIFF);
    EXPECT_EQ(av_rig.log[from].as<CM_ID_MODE_T>()->id, 0x41);
}

TEST_F(AvManager, media_packets_become_stream_data_for_the_stream_queue_or_else_the_application) {
    ready_sink();
    uint8_t id = connected(1, 0x41);
    // The stream is filled in by hand, without any signalling. Its index, 2, is the handle the
    // application sees, and media_cid is what ties an arriving packet to it.
    AV_STREAM_T &stream = av_rig.av->streams[2];
    stream.state = AV_STREAM_OPEN;  // suspended: packets are indicated all the same
    stream.connection_id = id;
    stream.media_cid = 0x51;
    const Bytes packet = {0x80, 0x60, 0x00, 0x07, 0, 0, 0, 1, 0, 0, 0, 0, 0x9C, 0xFD};
    size_t from = mark();
    av_rig_data_ind(0x51, packet);
    av_rig_run(s);
    ASSERT_EQ(av_rig_trace(from), (Trace{"app:800D"}));
    auto *data = av_rig.log[from].as<AV_STREAM_DATA_IND_T>();
    EXPECT_EQ(data->stream_handle, 2);
    EXPECT_EQ(Bytes(data->packet, data->packet + data->length), packet);
    EXPECT_EQ(stream.packet_counter, 1);

    post(AvStreamQueueReqBuild(av_rig_stream()));
    from = mark();
    av_rig_data_ind(0x51, packet);
    // This arrives on the signalling channel 0x41, so it produces no stream data and leaves the
    // packet counter at 2.
    av_rig_data_ind(0x41, {0x10, 0x01});
    av_rig_run(s);
    EXPECT_EQ(av_rig_trace(from), (Trace{"stream:800D"}));
    EXPECT_EQ(av_rig.halves, (Trace{"signal-in:0000"})) << "the signalling channel's data goes to the signalling half";
    EXPECT_EQ(stream.packet_counter, 2);
}

TEST_F(AvManager, environment_clean_up_closes_and_removes_everything_then_is_ready_again) {
    ready_sink();
    uint8_t id = connected(1, 0x41);
    av_rig.av->streams[0].state = AV_STREAM_STREAMING;
    av_rig.av->streams[0].connection_id = id;
    size_t from = mark();
    struct {
        uint16_t type, queue;
    } *gone = static_cast<decltype(gone)>(sched_zalloc(4));
    // Four bytes hold the two 16-bit fields of the notice; queue names the application that has
    // gone.
    gone->type = 0;
    gone->queue = av_rig_app();
    av_rig_post(0xFFFF, gone);
    av_rig_run(s);
    EXPECT_EQ(av_rig.halves, (Trace{"release:0000"}));
    // The channel is closed, the accept cancelled and the record removed, all at once and without
    // waiting for answers in between.
    EXPECT_EQ(av_rig_trace(from), (Trace{"cm:0056", "cm:0055", "cm:0068"}));
    EXPECT_EQ(av_rig.av->state, AV_ST_CLEANUP);

    from = mark();
    post(AvConnectReqBuild(av_rig_app(), 1, 2, AV_ROLE_AUDIO_SINK));
    EXPECT_EQ(av_rig_trace(from), Trace{}) << "requests are dropped during clean-up";
    // Clean-up ends when the record is confirmed gone and the channel has closed. The accept's
    // cancellation is never confirmed in this test, so it does not hold up the return to ready.
    av_rig_record_cfm(CM_SDS_UNREGISTER_CFM, 0x10001, 0);
    av_rig_run(s);
    EXPECT_EQ(av_rig.av->state, AV_ST_CLEANUP) << "the channel is still open";
    av_rig_disconnect_ind(0x41, 0x16);
    av_rig_run(s);
    EXPECT_EQ(av_rig.av->state, AV_ST_READY);
}

// A connect still being set up when the environment goes must not hold
// the clean-up for ever: its confirm closes the channel and frees it.
TEST_F(AvManager, clean_up_ends_after_a_connect_that_was_still_being_set_up) {
    ready_sink();
    BdAddr peer = av_rig_addr(5);
    post(AvConnectReqBuild(av_rig_app(), peer.lap, peer.uap | peer.nap << 16, AV_ROLE_AUDIO_SINK));
    auto *gone = static_cast<uint16_t *>(sched_zalloc(4));
    // The queue is the second 16-bit field; the first, the type, stays 0 from the zeroed
    // allocation.
    gone[1] = av_rig_app();
    av_rig_post(0xFFFF, gone);
    av_rig_run(s);
    av_rig_record_cfm(CM_SDS_UNREGISTER_CFM, 0x10001, 0);
    av_rig_run(s);
    ASSERT_EQ(av_rig.av->state, AV_ST_CLEANUP);
    size_t from = mark();
    // The connect succeeds after its application has gone. Closing the channel frees the record
    // immediately: the manager is ready again without a disconnect indication for 0x44.
    av_rig_channel_cfm(CM_L2CA_CONNECT_CFM, 0x44, 0, peer);
    av_rig_run(s);
    EXPECT_EQ(av_rig_trace(from), (Trace{"cm:0056"})) << "the late channel is closed";
    EXPECT_EQ(av_rig.av->state, AV_ST_READY);
    EXPECT_EQ(av_rig.av->connections[0].state, AV_CONN_FREE);
}

TEST_F(AvManager, security_settings_answer_their_queue) {
    auto *req = static_cast<AV_SECURITY_REQ_T *>(sched_zalloc(sizeof(AV_SECURITY_REQ_T)));
    req->type = AV_SECURITY_IN_REQ;
    // The stream queue asks here, so the answer shows that the reply follows the queue in the
    // request and not the application. Unlike an activation, the setting is not saved until the
    // channel number is registered.
    req->queue = av_rig_stream();
    req->setting = 1;
    post(req);
    ASSERT_EQ(av_rig_trace(1), (Trace{"stream:8025"})) << "settings apply before start-up ends";
    EXPECT_EQ(av_rig.log[1].as<AV_RESULT_CFM_T>()->result, 0);
}

}  // namespace
