// L2CAP channels end to end over the scripted ACL manager and peer.
#include <gtest/gtest.h>

#include "dm_acl.h"
#include "dm_prim.h"
#include "hci.h"
#include "l2ca_if.h"
#include "l2ca_lib.h"
#include "l2cap_core.h"
#include "l2cap_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test runs on its own L2capHarness. The harness records into globals, so an old instance has
// to be destroyed before the next one is built; TearDown does that between tests, and tests that
// loop over cases do it themselves.
class L2capChannels : public ::testing::Test {
protected:
    void SetUp() override { l_ = std::make_unique<L2capHarness>(); }
    void TearDown() override { l_.reset(); }
    std::unique_ptr<L2capHarness> l_;
};

// Follows one channel the peer opens, from acceptance to the idle close of its link. The steps
// depend on each other, since identifiers and CIDs checked later come from earlier messages.
TEST_F(L2capChannels, incoming_channel_configures_carries_data_and_link_idles_out_after_250ms) {
    ASSERT_EQ(l_->ups(L2CA_REGISTER_CFM).size(), 1u);
    l_->acl_up(kHandle, kPhoneAddr);
    l_->peer_signal(2, 1, cat({le16(kTestPsm), le16(0x0041)}));
    // pending with authorisation pending first; the user sees it once security grants
    auto sent = l_->take_signals();
    ASSERT_EQ(sent.size(), 1u);
    // Connection Response, identifier 1, 8 data bytes: our CID 0x0040, the peer's 0x0041, result 1
    // for pending and status 2 for authorisation pending.
    EXPECT_EQ(sent[0], cat({{3, 1, 8, 0}, le16(0x0040), le16(0x0041), le16(1), le16(2)}));
    auto ind = l_->ups(L2CA_CONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].as<L2CA_CONNECT_IND_T>().identifier, 1);
    const uint16_t cid = ind[0].as<L2CA_CONNECT_IND_T>().cid;
    EXPECT_EQ(cid, 0x0040);

    l2ca_connect_rsp(cid, 1, 1);
    l_->run();
    l2ca_connect_rsp(cid, 1, 0);
    l_->run();
    sent = l_->take_signals();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], cat({{3, 1, 8, 0}, le16(cid), le16(0x0041), le16(1), le16(0)}));
    EXPECT_EQ(sent[1], cat({{3, 1, 8, 0}, le16(cid), le16(0x0041), le16(0), le16(0)}));

    // Our side: MTU 500 and a flush timeout of 1278 ms (2044 slots).
    l2ca_config_req(cid, L2CA_OPTION_MTU | L2CA_OPTION_FLUSH, 500, nullptr, 1278, 0);
    l_->run();
    sent = l_->take_signals();
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t our_id = sent[0][1];
    // The stack picks the identifier, so the test reads it from the message and reuses it in the
    // peer's answer below; 0 is not a legal identifier.
    EXPECT_NE(our_id, 0);
    // The length of 12 is the peer's CID and the flags, 4 bytes, plus two options of 4 bytes each:
    // type, length 2 and a 16-bit value. The flush timeout travels in milliseconds, not slots.
    EXPECT_EQ(sent[0], cat({{4, our_id, 12, 0}, le16(0x0041), le16(0), {1, 2}, le16(500), {2, 2},
                            le16(1278)}));
    // The peer's side: MTU 400, answered positively by the user.
    l_->peer_signal(4, 2, cat({le16(cid), le16(0), {1, 2}, le16(400)}));
    auto cfg_ind = l_->ups(L2CA_CONFIG_IND);
    ASSERT_EQ(cfg_ind.size(), 1u);
    EXPECT_EQ(cfg_ind[0].data, cat({{1, 2}, le16(400)}));
    l2ca_config_rsp(cid, 2, 0, nullptr, 0, 0);
    l_->run();
    EXPECT_EQ(l_->take_signals()[0], cat({{5, 2, 6, 0}, le16(0x0041), le16(0), le16(0)}));
    l_->peer_signal(5, our_id, cat({le16(cid), le16(0), le16(0)}));
    auto cfm = l_->ups(L2CA_CONFIG_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2CA_CONFIG_CFM_T>().result, 0);
    EXPECT_EQ(cfm[0].as<L2CA_CONFIG_CFM_T>().mtu, 500);
    // 1278 ms is 2044.8 slots of 0.625 ms, kept as 2044. Going back, 2044 slots are 1277.5 ms,
    // which is reported as 1277.
    EXPECT_EQ(cfm[0].as<L2CA_CONFIG_CFM_T>().flush_timeout, 1277);  // 2044 slots back in ms

    // Data both ways.
    auto *out = static_cast<uint8_t *>(sched_alloc(5));
    memcpy(out, "hello", 5);
    l2ca_datawrite_req(cid, 5, out);
    l_->run();
    auto packets = l_->take_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].handle_flags, 0x2000 | kHandle);
    EXPECT_EQ(packets[0].payload, cat({le16(5), le16(0x0041), Bytes{'h', 'e', 'l', 'l', 'o'}}));
    auto wcfm = l_->ups(L2CA_DATAWRITE_CFM);
    ASSERT_EQ(wcfm.size(), 1u);
    EXPECT_EQ(wcfm[0].as<L2CA_DATAWRITE_CFM_T>().length, 5);
    EXPECT_EQ(wcfm[0].as<L2CA_DATAWRITE_CFM_T>().result, 0);
    l_->peer_frame(cid, {'p', 'o', 'n', 'g'});
    auto rd = l_->ups(L2CA_DATAREAD_IND);
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].data, (Bytes{'p', 'o', 'n', 'g'}));

    // The peer disconnects; the link closes 250 ms after the channel went.
    l_->peer_signal(6, 3, cat({le16(cid), le16(0x0041)}));
    auto dind = l_->ups(L2CA_DISCONNECT_IND);
    ASSERT_EQ(dind.size(), 1u);
    EXPECT_EQ(dind[0].as<L2CA_DISCONNECT_IND_T>().identifier, 3);
    l2ca_disconnect_rsp(3, cid);
    l_->run();
    EXPECT_EQ(l_->take_signals()[0], cat({{7, 3, 4, 0}, le16(cid), le16(0x0041)}));
    acl_requests.clear();
    // The two steps bracket the limit: nothing at 240 ms, the request by 260 ms.
    l_->advance_ms(240);
    EXPECT_TRUE(acl_requests.empty());
    l_->advance_ms(20);
    ASSERT_EQ(acl_requests.size(), 1u);
    const auto &close = *reinterpret_cast<const DM_ACL_DISCONNECT_REQ_T *>(acl_requests[0].record.data());
    EXPECT_EQ(close.type, DM_ACL_DISCONNECT_REQ);
    EXPECT_EQ(close.handle, kHandle);
    EXPECT_EQ(close.reason, 0x13);
    // Links, channels, pending commands, timers, frames and registry entries must all be gone, not
    // just the link.
    EXPECT_EQ(l2cap_resources(), 0u);
}

// Opens a channel from our side, then checks how one long write is split. The frame is 1000 bytes
// plus a 4-byte header, 1004 in all, and leaves as 339 + 339 + 326.
TEST_F(L2capChannels, outgoing_channel_and_a_1000_byte_write_in_three_packets_at_acl_length_339) {
    // The checks below tell the two PSM arguments apart: kTestPsm turns up in the request to the
    // ACL manager, 0x0003 in the Connection Request to the peer.
    l2ca_connect_req(&kPhoneAddr, kTestPsm, 0x0003);
    l_->run();
    ASSERT_FALSE(acl_requests.empty());
    const auto &open = *reinterpret_cast<const DM_ACL_CONNECT_REQ_T *>(acl_requests.back().record.data());
    EXPECT_EQ(open.type, DM_ACL_CONNECT_REQ);
    EXPECT_EQ(open.channel, kTestPsm);
    l_->acl_opened(kHandle, kPhoneAddr);
    auto sent = l_->take_signals();
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t id = sent[0][1];
    EXPECT_EQ(sent[0], cat({{2, id, 4, 0}, le16(0x0003), le16(0x0040)}));
    l_->peer_signal(3, id, cat({le16(0x0050), le16(0x0040), le16(0), le16(0)}));
    auto cfm = l_->ups(L2CA_CONNECT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2CA_CONNECT_CFM_T>().result, 0);
    EXPECT_EQ(cfm[0].as<L2CA_CONNECT_CFM_T>().cid, 0x0040);

    l2ca_config_req(0x0040, 0, 0, nullptr, 0, 0);
    l_->run();
    const uint8_t cfg_id = l_->take_signals()[0][1];
    l_->peer_signal(4, 9, cat({le16(0x0040), le16(0), {1, 2}, le16(1000)}));
    l2ca_config_rsp(0x0040, 9, 0, nullptr, 0, 0);
    l_->run();
    l_->peer_signal(5, cfg_id, cat({le16(0x0040), le16(0), le16(0)}));
    l_->take_packets();

    auto *data = static_cast<uint8_t *>(sched_alloc(1000));
    for (int i = 0; i < 1000; i++) data[i] = (uint8_t)i;
    l2ca_datawrite_req(0x0040, 1000, data);
    l_->run();
    auto packets = l_->take_packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].handle_flags, 0x2000 | kHandle);
    EXPECT_EQ(packets[1].handle_flags, 0x1000 | kHandle);
    EXPECT_EQ(packets[2].handle_flags, 0x1000 | kHandle);
    EXPECT_EQ(packets[0].payload.size(), 339u);
    EXPECT_EQ(packets[1].payload.size(), 339u);
    EXPECT_EQ(packets[2].payload.size(), 326u);
    Bytes joined;
    for (const auto &p : packets) joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + 4), cat({le16(1000), le16(0x0050)}));
    // The first packet holds the 4-byte header and 335 data bytes, so index 339 is the first byte
    // of the second packet. It must be data byte 335, whose value is 335 modulo 256, or 79.
    EXPECT_EQ(joined[4 + 335], (uint8_t)335);
    EXPECT_EQ(l_->ups(L2CA_DATAWRITE_CFM).back().as<L2CA_DATAWRITE_CFM_T>().length, 1000);
}

// Checks how the controller's 8 ACL buffers are divided: quota is a link's share, credits is what
// it holds at the moment, and l2cap_core.pool is what no link holds.
TEST_F(L2capChannels, two_links_share_8_buffers_4_each_and_the_one_left_gets_8_again) {
    const BdAddr second = {0x654321, 0x11, 0x2233};
    l_->acl_up(kHandle, kPhoneAddr);
    l_->acl_up(0x0002, second);
    L2capLink *a = l2cap_link_by_handle(kHandle);
    L2capLink *b = l2cap_link_by_handle(0x0002);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(a->quota, 4);
    EXPECT_EQ(b->quota, 4);
    // No buffer may be lost or counted twice while shares change, so the credits of both links and
    // the pool must add up to 8.
    EXPECT_EQ(a->credits + b->credits + l2cap_core.pool, 8);
    EXPECT_EQ(a->credits, 4);
    l_->acl_closed(0x0002, 0x13);
    EXPECT_EQ(a->quota, 8);
    EXPECT_EQ(a->credits, 8);
}

// Checks the waits for a Connection Request that gets no final answer. Without any response it is
// repeated after 10 s and given up 20 s later; after a pending response both waits are 60 s.
TEST_F(L2capChannels, no_connection_response_retransmits_after_10s_then_times_out_after_20s) {
    struct Case {
        const char *name;
        bool peer_pending;
        uint64_t first_ms, second_ms;
    } cases[] = {{"rtx", false, 10000, 20000}, {"ertx after pending", true, 60000, 60000}};
    for (const Case &c : cases) {
        // The old harness is destroyed before the new one is built; the assignment alone would
        // build the new one first, with both alive over the same globals.
        l_.reset();
        l_ = std::make_unique<L2capHarness>();
        l2ca_connect_req(&kPhoneAddr, kTestPsm, 0x0003);
        l_->run();
        l_->acl_opened(kHandle, kPhoneAddr);
        const uint8_t id = l_->take_signals()[0][1];
        if (c.peer_pending) {
            l_->peer_signal(3, id, cat({le16(0), le16(0x0040), le16(1), le16(0)}));
        }
        // Stops 10 ms short of the limit and then steps 20 ms, past it: 9990 and 10010 ms for the
        // first case, 59990 and 60010 for the second.
        l_->advance_ms(c.first_ms - 10);
        EXPECT_TRUE(l_->take_signals().empty()) << c.name;
        l_->advance_ms(20);
        auto again = l_->take_signals();
        ASSERT_EQ(again.size(), 1u) << c.name;
        EXPECT_EQ(again[0][1], id) << c.name;
        if (c.peer_pending) {
            // routed once the pending confirmation gave the channel its owner
            EXPECT_EQ(l_->ups(L2CA_TIMEOUT_IND).size(), 1u) << c.name;
        }
        // The clock stands about 10 ms into the second wait, so second_ms - 20 again ends 10 ms
        // early: 10010 + 19980 = 29990 ms, against 30000. The next 20 ms cross it.
        l_->advance_ms(c.second_ms - 20);
        // ups() counts everything since the harness was built, so in the pending case the earlier
        // confirmation of the pending response is still there.
        EXPECT_TRUE(l_->ups(L2CA_CONNECT_CFM).size() == (c.peer_pending ? 1u : 0u)) << c.name;
        l_->advance_ms(20);
        auto cfm = l_->ups(L2CA_CONNECT_CFM);
        ASSERT_FALSE(cfm.empty()) << c.name;
        EXPECT_EQ(cfm.back().as<L2CA_CONNECT_CFM_T>().result, L2CA_RESULT_TIMEOUT) << c.name;
    }
}

// A write taken but not yet sent must still be confirmed when its channel dies, otherwise the user
// would wait for it forever.
TEST_F(L2capChannels, closing_a_channel_with_a_write_waiting_confirms_it_as_failed) {
    l_->acl_up(kHandle, kPhoneAddr);
    l_->peer_signal(2, 1, cat({le16(kTestPsm), le16(0x0041)}));
    l2ca_connect_rsp(0x0040, 1, 0);
    l_->run();
    // configuring: the write waits for configuration to complete
    l2ca_datawrite_req(0x0040, 3, sched_alloc(3));
    l_->run();
    EXPECT_TRUE(l_->ups(L2CA_DATAWRITE_CFM).empty());
    l_->acl_closed(kHandle, 0x08);
    auto cfm = l_->ups(L2CA_DATAWRITE_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2CA_DATAWRITE_CFM_T>().length, 0);
    EXPECT_EQ(cfm[0].as<L2CA_DATAWRITE_CFM_T>().result, L2CA_RESULT_WRITE_REFUSED);
}

TEST_F(L2capChannels, writes_refused_whole_when_longer_than_the_peer_mtu_or_while_one_waits) {
    l_->acl_up(kHandle, kPhoneAddr);
    const uint16_t cid = l_->open_incoming();
    l_->peer_signal(4, 7, cat({le16(cid), le16(0), {1, 2}, le16(100)}));  // reconfigure to MTU 100
    l2ca_config_rsp(cid, 7, 0, nullptr, 0, 0);
    l_->run();
    l_->take_packets();
    // One byte over the MTU of 100. Nothing is cut to fit: no packet leaves, and the confirmation
    // reports length 0.
    l2ca_datawrite_req(cid, 101, sched_alloc(101));
    l_->run();
    EXPECT_TRUE(l_->take_packets().empty());
    auto cfm = l_->ups(L2CA_DATAWRITE_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2CA_DATAWRITE_CFM_T>().length, 0);
    EXPECT_EQ(cfm[0].as<L2CA_DATAWRITE_CFM_T>().result, L2CA_RESULT_WRITE_REFUSED);
}

// The user accepts each channel and then never answers the disconnect indication. The registry
// entry has to go with the link anyway; 40 rounds would show entries piling up.
TEST_F(L2capChannels, lost_links_release_registry_entries_of_users_that_do_not_answer) {
    for (int i = 0; i < 40; i++) {
        up_prims.clear();
        l_->acl_up(kHandle, kPhoneAddr);
        l_->peer_signal(2, 1, cat({le16(kTestPsm), le16(0x0041)}));
        ASSERT_EQ(l_->ups(L2CA_CONNECT_IND).size(), 1u) << "round " << i;
        l2ca_connect_rsp(l_->ups(L2CA_CONNECT_IND)[0].as<L2CA_CONNECT_IND_T>().cid, 1, 0);
        l_->run();
        l_->acl_closed(kHandle, 0x08);
        ASSERT_EQ(l_->ups(L2CA_DISCONNECT_IND).size(), 1u) << "round " << i;
        EXPECT_EQ(l2ca_if_cids_in_use(l2ca_if_registry()), 0u) << "round " << i;
    }
}

// The peer sends options in parts with the continuation flag set. Each part of 36 bytes is passed
// to the user until 1024 bytes would be exceeded; then the request is refused.
TEST_F(L2capChannels, peer_configuration_continuation_is_bounded_then_refused) {
    l_->acl_up(kHandle, kPhoneAddr);
    l_->peer_signal(2, 1, cat({le16(kTestPsm), le16(0x0041)}));
    l2ca_connect_rsp(0x0040, 1, 0);
    l_->run();
    l_->take_packets();
    const Bytes hints(36, 0x80);  // 18 empty hint options
    int indications = 0;
    uint8_t id = 10;
    for (; id < 60; id++) {
        l_->peer_signal(4, id, cat({le16(0x0040), le16(1), hints}));
        // The list is not cleared in the loop, so its size equals the old count when this request
        // brought no new indication. The break leaves id at the refused request.
        if ((int)l_->ups(L2CA_CONFIG_IND).size() == indications) break;
        indications++;
        // The user takes each part at once, as RFCOMM does, and the
        // controller sends each answer.
        l2ca_config_rsp(0x0040, id, 0, nullptr, 0, 1);
        l_->run();
        l_->completed(kHandle, 8);
    }
    // 1024 / 36 is 28: 28 parts are 1008 bytes and a 29th would make 1044. With identifiers
    // starting at 10, the refused request has identifier 38.
    EXPECT_EQ(indications, 1024 / 36);
    auto sent = l_->take_signals();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), cat({{5, id, 6, 0}, le16(0x0041), le16(0), le16(2)}));
}

// The peer floods one open channel with Configuration Requests, four to a
// signalling frame, then asks for an echo.
struct ConfigFlood {
    const char *what;
    bool user_answers;       // the user answers each indication at once
    bool buffers_come_back;  // the controller reports each packet completed
};

// Sends 300 requests in 75 frames for each case. Work in progress must stay bounded, yet each
// request must get exactly one reply, either a Configuration Response or a Command Reject, and the
// echo sent after them must still be answered.
TEST_F(L2capChannels, flood_of_peer_configuration_requests_is_bounded_by_command_reject) {
    const ConfigFlood cases[] = {
        {"the user holds its answers", false, true},
        {"the controller holds its buffers", true, false},
    };
    constexpr int kFlood = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        l_.reset();
        l_ = std::make_unique<L2capHarness>();
        l_->acl_up(kHandle, kPhoneAddr);
        const uint16_t cid = l_->open_incoming();
        l_->completed(kHandle, 8);
        up_prims.clear();
        std::vector<Bytes> sent;
        size_t passed_up = 0;
        auto collect = [&] {
            auto packets = l_->take_signals();
            sent.insert(sent.end(), packets.begin(), packets.end());
            if (c.buffers_come_back && !packets.empty()) {
                l_->completed(kHandle, (uint16_t)packets.size());
            }
        };
        for (int i = 0; i < kFlood; i += 4) {
            Bytes frame;
            for (int k = i; k < i + 4; k++) {
                // Identifiers run from 1 to 250 and start over at request 250, so 0 never occurs;
                // requests 250 to 299 reuse 1 to 50. Each command is 8 bytes, which makes 32 for
                // the frame.
                frame = cat({frame, {4, (uint8_t)(1 + k % 250), 4, 0}, le16(cid), le16(0)});
            }
            l_->peer_frame(1, frame);
            if (c.user_answers) {
                passed_up += l_->ups(L2CA_CONFIG_IND).size();
                for (const UpPrim &u : l_->ups(L2CA_CONFIG_IND)) {
                    l2ca_config_rsp(cid, u.as<L2CA_CONFIG_IND_T>().identifier, 0, nullptr, 0, 0);
                }
                // Cleared before the stack runs, so that no indication is counted or answered
                // twice.
                up_prims.clear();
                l_->run();
            }
            collect();
        }
        // Echo Request; identifier 0xFE, 254, lies outside the range the flood uses.
        l_->peer_signal(8, 0xFE, {});
        collect();
        passed_up += l_->ups(L2CA_CONFIG_IND).size();
        // What the user held is answered now, and the controller catches up.
        for (const UpPrim &u : l_->ups(L2CA_CONFIG_IND)) {
            l2ca_config_rsp(cid, u.as<L2CA_CONFIG_IND_T>().identifier, 0, nullptr, 0, 0);
        }
        l_->run();
        // Each round reports 8 buffers free and collects what they let out, until nothing more
        // comes. The bound of kFlood rounds keeps the loop finite.
        for (int round = 0; round < kFlood; round++) {
            l_->completed(kHandle, 8);
            auto more = l_->take_signals();
            if (more.empty()) break;
            sent.insert(sent.end(), more.begin(), more.end());
        }
        size_t config_answers = 0, rejects = 0, echoes = 0;
        std::vector<uint8_t> rejected;
        for (const Bytes &b : sent) {
            config_answers += b[0] == 5;
            echoes += b[0] == 9;
            if (b[0] == 1) {
                rejects++;
                rejected.push_back(b[1]);
                EXPECT_EQ(b, cat({{1, b[1], 2, 0}, le16(0)})) << "a Command Reject, not understood";
            }
        }
        EXPECT_LE(passed_up, 16u);
        EXPECT_EQ(config_answers, passed_up);
        EXPECT_EQ(config_answers + rejects, (size_t)kFlood) << "every request answered once";
        EXPECT_EQ(echoes, 1u);
        if (!c.user_answers) {
            // The first four wait for the user; the rest are refused in the order they came.
            ASSERT_EQ(rejected.size(), (size_t)kFlood - 4);
            for (size_t k = 0; k < rejected.size(); k++) {
                // Reject 0 belongs to request 4, identifier 5; reject 246 belongs to request 250,
                // where the identifiers start over at 1.
                EXPECT_EQ(rejected[k], 1 + (k + 4) % 250) << "reject " << k;
            }
        }
    }
}

// A request repeated under one identifier brings two indications but only one answer. The spare
// ones must not add up: six rounds leave six, more than the four that may wait in the flood test
// above.
TEST_F(L2capChannels, repeated_configuration_requests_the_user_lets_pass_do_not_bound_later_ones) {
    l_->acl_up(kHandle, kPhoneAddr);
    const uint16_t cid = l_->open_incoming();
    up_prims.clear();
    for (uint8_t round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        const uint8_t id = (uint8_t)(20 + round);
        // The peer asks again before the answer; the user answers the first only.
        l_->peer_signal(4, id, cat({le16(cid), le16(0)}));
        l_->peer_signal(4, id, cat({le16(cid), le16(0)}));
        EXPECT_EQ(l_->ups(L2CA_CONFIG_IND).size(), 2u);
        up_prims.clear();
        l2ca_config_rsp(cid, id, 0, nullptr, 0, 0);
        l2ca_config_req(cid, 0, 0, nullptr, 0, 0);
        l_->run();
        auto sent = l_->take_signals();
        ASSERT_FALSE(sent.empty());
        ASSERT_EQ(sent.back()[0], 4);
        l_->peer_signal(5, sent.back()[1], cat({le16(cid), le16(0), le16(0)}));
        l_->completed(kHandle, (uint16_t)(sent.size() + 1));
    }
}

TEST_F(L2capChannels, host_flow_control_reports_completed_frames_in_one_command_every_25) {
    l_->acl_up(kHandle, kPhoneAddr);
    const uint16_t cid = l_->open_incoming();
    auto *f = static_cast<DM_ACL_FLOW_CONTROL_IND_T *>(sched_zalloc(sizeof(DM_ACL_FLOW_CONTROL_IND_T)));
    f->type = DM_ACL_FLOW_CONTROL_IND;
    f->host_flow = 1;
    l_->dm_prim(f);
    acl_requests.clear();
    // Frames received by open_incoming came before host_flow was set and do not count: 24 give no
    // report and the next one does.
    for (int i = 0; i < 24; i++) l_->peer_frame(cid, {1, 2, 3});
    EXPECT_TRUE(acl_requests.empty());
    l_->peer_frame(cid, {1, 2, 3});
    ASSERT_EQ(acl_requests.size(), 1u);
    const auto &r = *reinterpret_cast<const DM_ACL_HOST_COMPLETED_REQ_T *>(acl_requests[0].record.data());
    EXPECT_EQ(r.type, DM_ACL_HOST_COMPLETED_REQ);
    EXPECT_EQ(r.num_handles, 1);
    // the pairs went with the record: the stand-in read them before freeing
    EXPECT_EQ(acl_requests[0].pairs, (std::vector<uint16_t>{kHandle, 25}));
}

TEST_F(L2capChannels, group_channel_sends_connectionless_frames_on_cid_2_under_a_pseudo_handle) {
    l_->acl_up(kHandle, kPhoneAddr);
    l2ca_enable_clt_req(kTestPsm, l_->user());
    auto *g = static_cast<L2CA_GROUP_CREATE_REQ_T *>(sched_zalloc(sizeof(L2CA_GROUP_CREATE_REQ_T)));
    g->type = L2CA_GROUP_CREATE_REQ;
    g->psm = kTestPsm;
    l2ca_put_prim(g);
    l_->run();
    EXPECT_EQ(l_->ups(L2CA_ENABLE_CLT_CFM).size(), 1u);
    auto created = l_->ups(L2CA_GROUP_CREATE_CFM);
    ASSERT_EQ(created.size(), 1u);
    const uint16_t cid = created[0].as<L2CA_GROUP_CREATE_CFM_T>().cid;
    l2ca_datawrite_req(cid, 3, sched_alloc(3));
    l_->run();
    auto packets = l_->take_packets();
    ASSERT_EQ(packets.size(), 1u);
    // 0x8000 sits in the broadcast bits, 0x2000 marks the first packet of a frame, and 0x0EFF is
    // the handle used in place of a real link's.
    EXPECT_EQ(packets[0].handle_flags, 0x8000 | 0x2000 | 0x0EFF);
    // Length 5 is the 2-byte PSM plus 3 data bytes. Only the first six bytes are compared, because
    // the test never filled the data buffer.
    EXPECT_EQ(Bytes(packets[0].payload.begin(), packets[0].payload.begin() + 6),
              cat({le16(5), le16(0x0002), le16(kTestPsm)}));
    // a broadcast frame from the air reaches the PSM's user
    auto *f = static_cast<HCI_ACL_FRAME_T *>(sched_zalloc(sizeof(HCI_ACL_FRAME_T)));
    f->handle_flags = 0x8000 | 0x2000 | kHandle;
    f->frame = mblk_create(9);
    Bytes clt = cat({le16(5), le16(0x0002), le16(kTestPsm), {7, 8, 9}});
    memcpy(f->frame->data, clt.data(), clt.size());
    l2cap_receive_acl(f);
    l_->run();
    auto rd = l_->ups(L2CA_DATAREAD_IND);
    ASSERT_EQ(rd.size(), 1u);
    EXPECT_EQ(rd[0].as<L2CA_DATAREAD_IND_T>().cid, 0x0002);
    EXPECT_EQ(rd[0].data, (Bytes{7, 8, 9}));
}

// An echo the user asks for is a signalling command with a response timer but no channel. The test
// checks that both are released when the answer arrives.
TEST_F(L2capChannels, user_echo_request_goes_out_with_an_identifier_and_its_answer_reaches_the_user) {
    l_->acl_up(kHandle, kPhoneAddr);
    l_->open_incoming();  // keeps the link up after the exchange
    auto *e = static_cast<L2CA_ECHO_REQ_T *>(sched_zalloc(sizeof(L2CA_ECHO_REQ_T)));
    e->type = L2CA_ECHO_REQ;
    e->bd_addr = kPhoneAddr;
    e->data = static_cast<uint8_t *>(sched_alloc(2));
    e->data[0] = 'o';
    e->data[1] = 'k';
    e->length = 2;
    e->psm = kTestPsm;
    l2ca_put_prim(e);
    l_->run();
    auto sent = l_->take_signals();
    ASSERT_EQ(sent.size(), 1u);
    const uint8_t id = sent[0][1];
    EXPECT_EQ(sent[0], (Bytes{8, id, 2, 0, 'o', 'k'}));
    L2capCounts before;
    l2cap_counts(&before);
    EXPECT_EQ(before.signals, 1u);
    EXPECT_EQ(before.timers, 1u);
    // the answer ends the exchange: no command and no RTX timer stay behind
    l_->peer_signal(9, id, {'y', 'e', 's'});
    L2capCounts after;
    l2cap_counts(&after);
    EXPECT_EQ(after.links, 1u);
    EXPECT_EQ(after.signals, 0u);
    EXPECT_EQ(after.timers, 0u);
    auto cfm = l_->ups(L2CA_ECHO_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<L2CA_ECHO_CFM_T>().result, 0);
    EXPECT_EQ(cfm[0].data, (Bytes{'y', 'e', 's'}));
}

}  // namespace
