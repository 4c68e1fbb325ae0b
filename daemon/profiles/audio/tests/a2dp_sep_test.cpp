// The head unit's stream end point: every indication the phone's commands
// raise and every confirm of the application's own commands, with the
// answers that go back to the AV manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "a2dp_media.h"
#include "a2dp_rig.h"
#include "av_api.h"
#include "avrcp_app_api.h"

namespace {

// Matches the whole string anywhere in the log and says nothing about order or count; cases that
// care compare the vector itself.
bool called(const std::string &what) {
    return std::find(a2dp_rig.calls.begin(), a2dp_rig.calls.end(), what) != a2dp_rig.calls.end();
}

// The newest answer since the last a2dp_rig_forget, or null when there is none. It points into a
// payload the log owns, so it must not be used after a forget.
template <typename T>
const T *last_sent(uint16_t type) {
    auto sent = a2dp_rig_sent(type);
    return sent.empty() ? nullptr : sent.back()->as<T>();
}

// Each case runs on a scheduler and instance of its own. The instance pointer is taken after the
// start, and record() is connection slot 0, the one the first connecting phone fills.
class StreamEndPoint : public ::testing::Test {
protected:
    void SetUp() override {
        s = a2dp_rig_start();
        inst = a2dp_instance;
    }
    void TearDown() override { a2dp_rig_stop(s); }
    A2DP_CONN_T &record() { return inst->conns[0]; }
    Scheduler *s = nullptr;
    A2DP_INSTANCE_T *inst = nullptr;
};

TEST_F(StreamEndPoint, phone_connecting_before_hands_free_is_stored_and_hands_free_follows_3s_later) {
    // Has to follow SetUp, because a2dp_rig_start puts hf_connected back to 1.
    a2dp_rig.hf_connected = 0;
    a2dp_rig_connect_ind(s);
    EXPECT_EQ(record().in_use, 1);
    EXPECT_EQ(record().state, A2DP_ST_CONNECTED);
    EXPECT_EQ(get_a2dp_state(), 1);
    EXPECT_EQ(inst->chain[0]->state, FILTER_INITIALISED);
    // The whole vector is compared, so an extra event or a different order fails as well.
    EXPECT_EQ(a2dp_rig.calls, (std::vector<std::string>{"hfp_cancel_tid 6", "hfp_cancel_tid 7", "MA",
                                                        "hfp_connect_delay 3"}));
    EXPECT_NE(avrcp_connect_tid, 0u) << "the AVRCP connect is armed";
    EXPECT_TRUE(cmnBdAddrEq(&a2dp_rig.current_addr, &kA2dpRigPeer));
    EXPECT_TRUE(cmnBdAddrEq(&a2dp_rig.stored_last_addr, &kA2dpRigPeer));
}

// Connections 0 and 1 take the two records. The calls are cleared before the third, so the single
// "MY" can only come from the refusal, and the ids checked at the end show that neither record was
// overwritten.
TEST_F(StreamEndPoint, a_third_connection_is_not_taken) {
    a2dp_rig_connect_ind(s);
    auto *second = a2dp_rig_prim<AV_CONNECT_IND_T>(AV_CONNECT_IND);
    second->connection_id = 1;
    a2dp_rig_up(second);
    a2dp_rig_run(s);
    a2dp_rig.calls.clear();
    auto *third = a2dp_rig_prim<AV_CONNECT_IND_T>(AV_CONNECT_IND);
    third->connection_id = 2;
    a2dp_rig_up(third);
    a2dp_rig_run(s);
    EXPECT_EQ(a2dp_rig.calls, std::vector<std::string>{"MY"});
    EXPECT_EQ(get_a2dp_state(), 0);
    EXPECT_EQ(inst->conns[0].connection_id, 0);
    EXPECT_EQ(inst->conns[1].connection_id, 1);
}

TEST_F(StreamEndPoint, discovery_reports_the_first_end_point_not_in_use) {
    a2dp_rig_connect_ind(s);
    // Marks an entry as taken without configuring a stream. The answer must then describe an end
    // point that is free, and must repeat label 5 so that it can be matched to its request.
    inst->local_in_use[0] = 1;
    auto *ind = a2dp_rig_prim<AV_DISCOVER_IND_T>(AV_DISCOVER_IND);
    ind->label = 5;
    a2dp_rig_up(ind);
    a2dp_rig_run(s);
    const auto *res = last_sent<AV_DISCOVER_RES_T>(AV_DISCOVER_RES);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->label, 5);
    ASSERT_EQ(res->count, 1);
    EXPECT_EQ(res->list[0].seid, 2);
    EXPECT_EQ(res->list[0].in_use, 0) << "the second end point";
    EXPECT_EQ(res->list[0].media_type, 0);
    EXPECT_EQ(res->list[0].sep_type, 1);
}

// Both requests are answered: SEID 2 with the element block, SEID 3 with error 0x12. The
// advertised 0xFF 0xFF sets every bit of the two SBC choice bytes, where a configuration such as
// 0x21 0x15 picks one bit per group.
TEST_F(StreamEndPoint, capabilities_are_the_codec_filters_for_the_local_end_point_only) {
    a2dp_rig_connect_ind(s);
    for (uint8_t seid : {2, 3}) {
        auto *ind = a2dp_rig_prim<AV_GET_CAPABILITIES_IND_T>(AV_GET_CAPABILITIES_IND);
        ind->acp_seid = seid;
        a2dp_rig_up(ind);
        a2dp_rig_run(s);
    }
    auto sent = a2dp_rig_sent(AV_GET_CAPABILITIES_RES);
    ASSERT_EQ(sent.size(), 2u);
    const auto *ok = sent[0]->as<AV_GET_CAPABILITIES_RES_T>();
    EXPECT_EQ(ok->result, 0);
    EXPECT_EQ(Bytes(ok->caps, ok->caps + ok->length), (Bytes{1, 0, 7, 6, 0, 0, 0xFF, 0xFF, 2, 32}));
    EXPECT_EQ(sent[1]->as<AV_GET_CAPABILITIES_RES_T>()->result, 0x12);
}

// One configuration attempt: in_use is written into the instance beforehand, error and category
// are what the answer must carry. An accepted one answers 0 and 0; a refusal over the end point
// itself names category 1.
struct ConfigCase {
    const char *name;
    Bytes caps;
    bool in_use;
    uint8_t acp_seid;
    uint8_t error;
    uint8_t category;
};

TEST_F(StreamEndPoint, set_configuration_checks_each_element_in_order) {
    const Bytes sbc = a2dp_rig_sbc_configuration();
    // The SBC rows change the accepted bytes 0x21 0x15 a little at a time. 0x31 adds a second
    // frequency bit to 0x21 and 0x20 drops the channel mode bit; 0x35 adds a second block length
    // to 0x15, 0x1D the other subband count, and 0x14 drops the allocation method.
    const ConfigCase cases[] = {
        {"accepted", sbc, false, 2, 0, 0},
        {"end point in use", sbc, true, 2, 0x13, 1},
        {"another end point", sbc, false, 3, 0x12, 1},
        {"reporting asked", {1, 0, 2, 0, 7, 6, 0, 0, 0x21, 0x15, 2, 32}, false, 2, 0x29, 2},
        {"video codec", {1, 0, 7, 6, 0x10, 0, 0x21, 0x15, 2, 32}, false, 2, 0x29, 7},
        {"media transport with content", {1, 1, 0, 7, 6, 0, 0, 0x21, 0x15, 2, 32}, false, 2, 0x23, 1},
        {"unknown category", {9, 0, 7, 6, 0, 0, 0x21, 0x15, 2, 32}, false, 2, 0x17, 9},
        {"codec element running past the block is not read", {1, 0, 7, 6, 0, 0, 0x21, 0x15}, false, 2, 0xC1, 7},
        {"no codec element", {1, 0}, false, 2, 0xC1, 7},
        {"codec element cut to two SBC bytes", {1, 0, 7, 4, 0, 0, 0x21, 0x15}, false, 2, 0xC1, 7},
        // The phone's choice must lie inside what the sink advertised (2..32).
        {"bit pool 53 beyond the sink's", {1, 0, 7, 6, 0, 0, 0x21, 0x15, 2, 53}, false, 2, 0xCE, 7},
        {"minimum bit pool beyond the sink's", {1, 0, 7, 6, 0, 0, 0x21, 0x15, 40, 50}, false, 2, 0xCC, 7},
        {"minimum bit pool 1", {1, 0, 7, 6, 0, 0, 0x21, 0x15, 1, 32}, false, 2, 0xCB, 7},
        {"maximum below minimum", {1, 0, 7, 6, 0, 0, 0x21, 0x15, 20, 10}, false, 2, 0xCD, 7},
        {"two sampling frequencies", {1, 0, 7, 6, 0, 0, 0x31, 0x15, 2, 32}, false, 2, 0xC3, 7},
        {"no channel mode", {1, 0, 7, 6, 0, 0, 0x20, 0x15, 2, 32}, false, 2, 0xC5, 7},
        {"two block lengths", {1, 0, 7, 6, 0, 0, 0x21, 0x35, 2, 32}, false, 2, 0xDD, 7},
        {"both subband counts", {1, 0, 7, 6, 0, 0, 0x21, 0x1D, 2, 32}, false, 2, 0xC7, 7},
        {"no allocation method", {1, 0, 7, 6, 0, 0, 0x21, 0x14, 2, 32}, false, 2, 0xC9, 7},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        a2dp_rig_connect_ind(s);
        // Written directly for each row, so the value an earlier row left behind does not matter.
        inst->local_in_use[0] = c.in_use;
        auto *ind = a2dp_rig_prim<AV_SET_CONFIGURATION_IND_T>(AV_SET_CONFIGURATION_IND);
        ind->stream_handle = kA2dpRigStream;
        ind->label = 4;
        ind->acp_seid = c.acp_seid;
        ind->length = static_cast<uint16_t>(c.caps.size());
        // Sized to the exact bytes, with no spare one: in the row whose codec element claims 6
        // bytes and has 4, reading on would leave the block.
        ind->caps = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(c.caps.size())));
        memcpy(ind->caps, c.caps.data(), c.caps.size());
        a2dp_rig_up(ind);
        a2dp_rig_run(s);
        const auto *res = last_sent<AV_SET_CONFIGURATION_RES_T>(AV_SET_CONFIGURATION_RES);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->stream_handle, kA2dpRigStream);
        EXPECT_EQ(res->label, 4);
        EXPECT_EQ(res->result, c.error);
        EXPECT_EQ(res->category, c.category);
        // 0xFF is the handle of a record without a stream; a refused configuration must not bind
        // one.
        EXPECT_EQ(record().stream_handle, c.error == 0 ? kA2dpRigStream : 0xFF);
        if (c.error == 0) {
            EXPECT_EQ(inst->local_in_use[0], 1);
            EXPECT_EQ(inst->chain[0]->state, FILTER_OPENED);
        }
        // The phone goes and comes back for the next case.
        auto *gone = a2dp_rig_prim<AV_DISCONNECT_IND_T>(AV_DISCONNECT_IND);
        a2dp_rig_up(gone);
        a2dp_rig_run(s);
        // Without this, a row that got no answer would find the previous row's in last_sent and
        // could pass on it.
        a2dp_rig_forget();
    }
}

// No connection is made first, so connection 2 matches no record. The refusal still has to carry
// the handle 3 and label 7 of the request, because the manager needs them to tell which stream to
// release.
TEST_F(StreamEndPoint, set_configuration_for_an_unknown_connection_is_rejected_so_its_stream_is_released) {
    auto *ind = a2dp_rig_prim<AV_SET_CONFIGURATION_IND_T>(AV_SET_CONFIGURATION_IND);
    ind->connection_id = 2;
    ind->stream_handle = 3;
    ind->label = 7;
    ind->acp_seid = 2;
    const Bytes sbc = a2dp_rig_sbc_configuration();
    ind->length = static_cast<uint16_t>(sbc.size());
    ind->caps = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(sbc.size())));
    memcpy(ind->caps, sbc.data(), sbc.size());
    a2dp_rig_up(ind);
    a2dp_rig_run(s);
    const auto *res = last_sent<AV_SET_CONFIGURATION_RES_T>(AV_SET_CONFIGURATION_RES);
    ASSERT_NE(res, nullptr) << "an unanswered request keeps one of the four stream records";
    EXPECT_EQ(res->stream_handle, 3);
    EXPECT_EQ(res->label, 7);
    EXPECT_EQ(res->result, 0x31);
    EXPECT_EQ(res->category, 1);
}

TEST_F(StreamEndPoint, phone_configures_opens_and_starts_then_play_goes_out_once) {
    a2dp_rig_phone_streams(s);
    // The types are compared as a list, which fixes the order of the answers and rules out any
    // further message to the manager.
    EXPECT_EQ(a2dp_rig_sent_types(),
              (std::vector<uint16_t>{AV_SET_CONFIGURATION_RES, AV_OPEN_RES, AV_START_RES}));
    for (uint16_t type : {AV_SET_CONFIGURATION_RES, AV_OPEN_RES}) {
        EXPECT_EQ(last_sent<AV_STREAM_RESULT_T>(type)->result, 0);
    }
    EXPECT_EQ(last_sent<AV_START_RES_T>(AV_START_RES)->result, 0);
    EXPECT_EQ(record().state, A2DP_ST_STREAMING);
    EXPECT_EQ(record().opened_by_peer, 1);
    EXPECT_EQ(inst->chain[0]->state, FILTER_STARTED);
    EXPECT_EQ(a2dp_rig.control.back(), "play");
    EXPECT_TRUE(called("MB"));
    // The stream already plays, so saying so again must not write a second "play" line; the count
    // covers the whole control log, from the start of the rig.
    send_streaming(1);
    EXPECT_EQ(std::count(a2dp_rig.control.begin(), a2dp_rig.control.end(), "play"), 1);
}

// The stream is configured but not opened, so the record still counts as connected and the start
// is refused, naming the stream that failed. A handle the record does not hold gets 0x12 instead.
// The open at the end shows that refused starts leave the configuration usable.
TEST_F(StreamEndPoint, start_while_only_connected_is_rejected_with_bad_state) {
    a2dp_rig_connect_ind(s);
    a2dp_rig_set_configuration_ind(s, 1, a2dp_rig_sbc_configuration());
    a2dp_rig_list_ind(s, AV_START_IND, 3, {kA2dpRigStream});
    const auto *res = last_sent<AV_START_RES_T>(AV_START_RES);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->result, 0x31);
    EXPECT_EQ(res->failing_stream, kA2dpRigStream);
    a2dp_rig_list_ind(s, AV_START_IND, 4, {3});
    EXPECT_EQ(last_sent<AV_START_RES_T>(AV_START_RES)->result, 0x12) << "not our stream";
    a2dp_rig_stream_ind(s, AV_OPEN_IND, 5);
    EXPECT_EQ(last_sent<AV_OPEN_RES_T>(AV_OPEN_RES)->result, 0);
}

// Walks the record down from streaming to open to connected, with the chain going from started to
// opened to initialised. The second suspend finds the stream already open and is refused.
TEST_F(StreamEndPoint, suspend_close_and_abort_move_the_record_and_the_chain) {
    a2dp_rig_phone_streams(s);
    a2dp_rig_list_ind(s, AV_SUSPEND_IND, 6, {kA2dpRigStream});
    EXPECT_EQ(last_sent<AV_SUSPEND_RES_T>(AV_SUSPEND_RES)->result, 0);
    EXPECT_EQ(record().state, A2DP_ST_OPEN);
    EXPECT_EQ(inst->chain[0]->state, FILTER_OPENED);
    EXPECT_TRUE(called("MA paused"));
    a2dp_rig_list_ind(s, AV_SUSPEND_IND, 7, {kA2dpRigStream});
    EXPECT_EQ(last_sent<AV_SUSPEND_RES_T>(AV_SUSPEND_RES)->result, 0x31) << "not streaming";
    a2dp_rig_stream_ind(s, AV_CLOSE_IND, 8);
    EXPECT_EQ(last_sent<AV_CLOSE_RES_T>(AV_CLOSE_RES)->result, 0);
    EXPECT_EQ(record().state, A2DP_ST_CONNECTED);
    // The close has to release the end point, or the configuration that follows would be refused
    // as in use (0x13).
    EXPECT_EQ(inst->local_in_use[0], 0);
    EXPECT_EQ(inst->chain[0]->state, FILTER_INITIALISED);
    a2dp_rig_set_configuration_ind(s, 9, a2dp_rig_sbc_configuration());
    a2dp_rig_stream_ind(s, AV_OPEN_IND, 10);
    // An abort from the open state ends where a close does.
    a2dp_rig_stream_ind(s, AV_ABORT_IND, 11);
    EXPECT_EQ(a2dp_rig_sent(AV_ABORT_RES).size(), 1u);
    EXPECT_EQ(record().state, A2DP_ST_CONNECTED);
    EXPECT_EQ(inst->chain[0]->state, FILTER_INITIALISED);
}

TEST_F(StreamEndPoint, reconfiguration_checks_the_end_point_and_each_element) {
    a2dp_rig_connect_ind(s);
    a2dp_rig_set_configuration_ind(s, 1, a2dp_rig_sbc_configuration());
    // Returns a copy of the answer, so that one result can be kept while later calls add more to
    // the log.
    const auto reconfigure = [&](const Bytes &caps) {
        auto *ind = a2dp_rig_prim<AV_RECONFIGURE_IND_T>(AV_RECONFIGURE_IND);
        ind->stream_handle = kA2dpRigStream;
        ind->length = static_cast<uint16_t>(caps.size());
        ind->data = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(caps.size())));
        memcpy(ind->data, caps.data(), caps.size());
        a2dp_rig_up(ind);
        a2dp_rig_run(s);
        return *last_sent<AV_RECONFIGURE_RES_T>(AV_RECONFIGURE_RES);
    };
    // These three are refused: the full block of a first configuration, because it also holds the
    // media transport element, then category 3, then a codec element with another media type.
    EXPECT_EQ(reconfigure({1, 0, 7, 6, 0, 0, 0x21, 0x15, 2, 32}).result, 0x1A);
    EXPECT_EQ(reconfigure({3, 0}).result, 0x29);
    EXPECT_EQ(reconfigure({7, 6, 0x10, 0, 0x21, 0x15, 2, 32}).result, 0x29);
    // Cleared so that the line checked below can only come from this reconfiguration. 0x12 in
    // place of 0x21 selects 48 kHz, and 48000 is 0xbb80 in the "open" line.
    a2dp_rig.control.clear();
    const AV_RECONFIGURE_RES_T ok = reconfigure({7, 6, 0, 0, 0x12, 0x15, 2, 32});
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(a2dp_rig.control.back(), "open0000bb800000000200000010\n") << "48 kHz from now on";
    // With the end point no longer marked in use, an element that is valid by itself is refused
    // with 0x14.
    inst->local_in_use[0] = 0;
    EXPECT_EQ(reconfigure({7, 6, 0, 0, 0x21, 0x15, 2, 32}).result, 0x14);
}

TEST_F(StreamEndPoint, media_sizes_above_the_channel_mtu_are_stored_as_672) {
    // 600 is kept and 673 is the first value over the limit. 1345 and 1346 lie just above 2 x 672
    // = 1344, so a value that would take three packets is cut to 672 as well.
    for (uint16_t value : {600, 673, 1345, 1346, 4000}) {
        auto *ind = a2dp_rig_prim<AV_MTU_SIZE_IND_T>(AV_MTU_SIZE_IND);
        ind->value = value;
        a2dp_rig_up(ind);
        a2dp_rig_run(s);
        EXPECT_EQ(inst->media_mtu, value > 672 ? 672 : value) << value;
    }
}

TEST_F(StreamEndPoint, media_of_an_open_stream_that_is_not_streaming_is_freed) {
    a2dp_rig_connect_ind(s);
    a2dp_rig_set_configuration_ind(s, 1, a2dp_rig_sbc_configuration());
    a2dp_rig_stream_ind(s, AV_OPEN_IND, 2);
    SbcSource phone;
    // Taken once the stream is open, so only the blocks of the one media packet can make a
    // difference.
    const long before = a2dp_rig_live_blocks();
    a2dp_rig_media(s, phone.packet(4));
    // The worker frees on its own thread, so the count is compared only after it is idle. An equal
    // count means both the indication and its packet buffer are gone.
    ASSERT_TRUE(a2dp_rig_worker_idle());
    EXPECT_EQ(a2dp_rig_live_blocks(), before);
    EXPECT_EQ(a2dp_rig.data_writes, 0u);
}

TEST_F(StreamEndPoint, disconnect_frees_the_record_and_takes_the_chain_down) {
    a2dp_rig_phone_streams(s);
    a2dp_rig.calls.clear();
    // Sets up an AVRCP link by hand, on the same connection 0, so that the disconnect has one to
    // take down afterwards.
    avrcpOpen = 1;
    inst->avrcp_slots[0].connection = 0;
    auto *gone = a2dp_rig_prim<AV_DISCONNECT_IND_T>(AV_DISCONNECT_IND);
    gone->reason = 0x13;
    a2dp_rig_up(gone);
    a2dp_rig_run(s);
    EXPECT_EQ(record().in_use, 0);
    EXPECT_EQ(record().state, A2DP_ST_IDLE);
    EXPECT_EQ(inst->local_in_use[0], 0);
    EXPECT_EQ(get_a2dp_state(), 0);
    // Further down than after a close, which leaves the filter initialised: here the chain goes
    // idle and its slot is emptied.
    EXPECT_EQ(inst->chain[0]->state, FILTER_IDLE);
    EXPECT_EQ(inst->slots[0], nullptr);
    EXPECT_EQ(a2dp_rig.calls, (std::vector<std::string>{"MA paused", "MU", "MY"}));
    // 1000000 us are 100 steps of 10 ms, enough for the delayed AVRCP disconnect to fire exactly
    // once.
    a2dp_rig_advance(s, 1000000);
    EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_DISCONNECT_REQ).size(), 1u) << "a second after the signalling channel";
}

// The test plays the AV manager: it checks each request, then posts the confirm that makes the
// application send the next one. The order of the blocks is therefore the order of the connection,
// and a confirm left out would stop the sequence there.
TEST_F(StreamEndPoint, outgoing_connect_discovers_configures_from_the_phones_capabilities_opens_and_starts) {
    const BdAddr phone = kA2dpRigPeer;
    EXPECT_EQ(a2dp_Connect(&phone), 1);
    a2dp_rig_run(s);
    const auto *connect = last_sent<AV_CONNECT_REQ_T>(AV_CONNECT_REQ);
    ASSERT_NE(connect, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&connect->bd_addr, &phone));
    EXPECT_EQ(connect->local_role, AV_ROLE_AUDIO_SINK);

    auto *connected = a2dp_rig_prim<AV_CONNECT_CFM_T>(AV_CONNECT_CFM);
    connected->connection_id = kA2dpRigConnection;
    connected->bd_addr = phone;
    a2dp_rig_up(connected);
    a2dp_rig_run(s);
    ASSERT_NE(last_sent<AV_DISCOVER_REQ_T>(AV_DISCOVER_REQ), nullptr);
    EXPECT_EQ(get_a2dp_state(), 1);

    // A sink in use, a video source, then the audio source (SEID 5).
    auto *found = a2dp_rig_prim<AV_DISCOVER_CFM_T>(AV_DISCOVER_CFM);
    found->count = 3;
    found->list = static_cast<AV_SEP_INFO_T *>(sched_alloc(3 * sizeof(AV_SEP_INFO_T)));
    // The fields are SEID, in use, media type and end point type. The first entry is taken and a
    // sink, the second is video (media type 1), so only the third fits and its SEID 5 must turn up
    // in the next request.
    found->list[0] = {1, 1, 0, 1};
    found->list[1] = {3, 0, 1, 0};
    found->list[2] = {5, 0, 0, 0};
    a2dp_rig_up(found);
    a2dp_rig_run(s);
    const auto *caps_req = last_sent<AV_GET_CAPABILITIES_REQ_T>(AV_GET_CAPABILITIES_REQ);
    ASSERT_NE(caps_req, nullptr);
    EXPECT_EQ(caps_req->acp_seid, 5);

    const Bytes remote = {1, 0, 7, 6, 0, 0, 0x2F, 0xFF, 2, 53};  // 44.1 kHz only, every mode
    auto *caps = a2dp_rig_prim<AV_GET_CAPABILITIES_CFM_T>(AV_GET_CAPABILITIES_CFM);
    caps->length = static_cast<uint16_t>(remote.size());
    caps->caps = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(remote.size())));
    memcpy(caps->caps, remote.data(), remote.size());
    a2dp_rig_up(caps);
    a2dp_rig_run(s);
    // One bit is chosen from each group the phone offers: 0x2F, one frequency with all four
    // channel modes, becomes 0x21, and 0xFF becomes 0x15. The codec element goes out alone,
    // without the media transport element.
    const auto *config = last_sent<AV_SET_CONFIGURATION_REQ_T>(AV_SET_CONFIGURATION_REQ);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->acp_seid, 5);
    EXPECT_EQ(config->int_seid, 2);
    // The phone's bit pools 2..53 meet the sink's own 2..32.
    EXPECT_EQ(Bytes(config->caps, config->caps + config->length), (Bytes{7, 6, 0, 0, 0x21, 0x15, 2, 32}));
    // The socket is opened with the chosen format (0xac44 = 44100) as the configuration is
    // requested, before the phone has confirmed it.
    EXPECT_EQ(a2dp_rig.control.back(), "open0000ac440000000200000010\n");

    auto *configured = a2dp_rig_prim<AV_SET_CONFIGURATION_CFM_T>(AV_SET_CONFIGURATION_CFM);
    configured->stream_handle = kA2dpRigStream;
    a2dp_rig_up(configured);
    a2dp_rig_run(s);
    const auto *open = last_sent<AV_OPEN_REQ_T>(AV_OPEN_REQ);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->stream_handle, kA2dpRigStream);

    auto *opened = a2dp_rig_prim<AV_OPEN_CFM_T>(AV_OPEN_CFM);
    opened->stream_handle = kA2dpRigStream;
    a2dp_rig_up(opened);
    a2dp_rig_run(s);
    EXPECT_EQ(record().state, A2DP_ST_OPEN);
    // The start follows from the open confirm alone; nobody asks for it.
    const auto *start = last_sent<AV_START_REQ_T>(AV_START_REQ);
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(start->count, 1);
    EXPECT_EQ(start->list[0], kA2dpRigStream);

    auto *started = a2dp_rig_prim<AV_START_CFM_T>(AV_START_CFM);
    started->stream_handle = kA2dpRigStream;
    a2dp_rig_up(started);
    a2dp_rig_run(s);
    EXPECT_EQ(record().state, A2DP_ST_STREAMING);
    EXPECT_EQ(inst->chain[0]->state, FILTER_STARTED);
    // Our own start counts as playing before any status of the phone.
    EXPECT_EQ(a2dp_rig.control.back(), "play");
    EXPECT_EQ(get_streaming_state(), 1);
    // The complete list shows that each step was asked for once and that nothing else reached the
    // manager.
    EXPECT_EQ(a2dp_rig_sent_types(),
              (std::vector<uint16_t>{AV_CONNECT_REQ, AV_DISCOVER_REQ, AV_GET_CAPABILITIES_REQ,
                                     AV_SET_CONFIGURATION_REQ, AV_OPEN_REQ, AV_START_REQ}));
    // Labels are new for each command.
    EXPECT_NE(caps_req->label, config->label);

    // Cleared so that the "MA paused" looked for below comes from this suspend.
    a2dp_rig.calls.clear();
    a2dp_rig_up(a2dp_rig_prim<AV_SUSPEND_CFM_T>(AV_SUSPEND_CFM));
    a2dp_rig_run(s);
    EXPECT_EQ(record().state, A2DP_ST_OPEN);
    EXPECT_EQ(get_streaming_state(), 0) << "suspended is paused";
    EXPECT_TRUE(called("MA paused"));
}

// The return value does not tell whether a connect goes out: a zero address and a running call
// both return 1, and only the missing profile returns 0. The empty log at the end is what shows
// that none of the three sent a request.
TEST_F(StreamEndPoint, outgoing_connect_needs_the_profile_and_an_address) {
    const BdAddr zero = {};
    EXPECT_EQ(a2dp_Connect(&zero), 1);
    a2dp_rig.has_a2dp = 0;
    EXPECT_EQ(a2dp_Connect(&kA2dpRigPeer), 0);
    a2dp_rig.has_a2dp = 1;
    a2dp_rig.talking = 1;
    EXPECT_EQ(a2dp_Connect(&kA2dpRigPeer), 1);
    a2dp_rig_run(s);
    EXPECT_TRUE(a2dp_rig_sent(AV_CONNECT_REQ).empty()) << "no connect during a call";
}

// Without a hands-free profile the key is accepted and arms a delayed connect. The address is
// filled in only after the key press, so it has to be looked up when the delay ends. With the
// profile present, its missing connection refuses the key at once.
TEST_F(StreamEndPoint, music_keys_without_the_link_connect_after_a_second) {
    a2dp_rig.has_hf = 0;
    EXPECT_EQ(a2dp_Next(), 1);
    a2dp_rig.current_addr = kA2dpRigPeer;
    a2dp_rig_advance(s, 1000000);
    EXPECT_EQ(a2dp_rig_sent(AV_CONNECT_REQ).size(), 1u);
    a2dp_rig.has_hf = 1;
    a2dp_rig.hf_connected = 0;
    EXPECT_EQ(a2dp_Play(), 0) << "hands-free not connected";
}

TEST_F(StreamEndPoint, disconnect_asks_the_manager_and_holds_media_back_meanwhile) {
    EXPECT_EQ(a2dp_Disconnect(), 0) << "nothing to disconnect";
    a2dp_rig_phone_streams(s);
    a2dp_rig_forget();
    // No confirm is posted afterwards, so a2dp_disconnect stays 1 and the record still has its
    // stream while the packet below arrives.
    EXPECT_EQ(a2dp_Disconnect(), 1);
    a2dp_rig_run(s);
    const auto *req = last_sent<AV_DISCONNECT_REQ_T>(AV_DISCONNECT_REQ);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->connection_id, kA2dpRigConnection);
    EXPECT_EQ(a2dp_disconnect.load(), 1);
    SbcSource phone;
    a2dp_rig_media(s, phone.packet(4));
    ASSERT_TRUE(a2dp_rig_worker_idle());
    // data_writes belongs to the worker's side, so it is read under the lock the data socket
    // takes.
    std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
    EXPECT_EQ(a2dp_rig.data_writes, 0u) << "dropped while the disconnect is under way";
}

TEST_F(StreamEndPoint, keys_go_to_the_phone_as_pass_through_once_avrcp_is_up) {
    a2dp_rig_phone_streams(s);
    // Set by hand in place of a real AVRCP connection; from here the keys become commands instead
    // of being kept.
    avrcpOpen = 1;
    EXPECT_EQ(a2dp_Pause(), 1);
    EXPECT_EQ(a2dp_Play(), 1);
    a2dp_rig_run(s);
    EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_COMMAND_REQ).size(), 4u) << "pause and play, each pressed and released";
    EXPECT_NE(avrcp_key_info_tid, 0u) << "element attributes a second after play";
    avrcpOpen = 0;
    // Only the id is cleared, so that the timer armed by the play above leaves no trace for the
    // next key.
    avrcp_key_info_tid = 0;
    EXPECT_EQ(a2dp_Next(), 0) << "AVRCP down: kept for when it comes up";
    // The key that could not be sent is remembered as a number, 3 for next.
    EXPECT_EQ(avrcp_first_play, 3u);
    avrcp_first_play = 0;
}

}  // namespace
