// The signalling channel as the peer sees it, the option walker, and a
// sweep of malformed input that must leave nothing behind.
#include <gtest/gtest.h>

#include "l2ca_if.h"
#include "l2ca_lib.h"
#include "l2cap_core.h"
#include "l2cap_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out a signalling command as code, identifier, little-endian length and data. For example,
// command(10, 6, le16(1)) gives 0A 06 02 00 01 00. The length is computed from the data, so frames
// with a false length have to be written out by hand.
Bytes command(uint8_t code, uint8_t id, const Bytes &data) {
    return cat({{code, id}, le16((uint16_t)data.size()), data});
}

TEST(L2capSignalling, peer_commands_are_answered_as_a_table) {
    struct Row {
        const char *name;
        Bytes frame;   // the signalling payload the peer sends
        Bytes answer;  // the one command we send back; empty for none
    } rows[] = {
        {"echo answered ack!", command(8, 5, {'h', 'i'}), command(9, 5, {'a', 'c', 'k', '!'})},
        {"information type 1 answered 670", command(10, 6, le16(1)),
         command(11, 6, cat({le16(1), le16(0), le16(670)}))},
        {"information type 2: no extended features", command(10, 7, le16(2)),
         command(11, 7, cat({le16(2), le16(0), Bytes(4, 0)}))},
        {"information of an unknown type not supported", command(10, 8, le16(9)),
         command(11, 8, cat({le16(9), le16(1)}))},
        {"unknown code rejected, not understood", command(0x20, 9, {1, 2}),
         command(1, 9, le16(0))},
        {"code 0 rejected", command(0, 10, {}), command(1, 10, le16(0))},
        {"49-byte frame rejected with MTU 48 under its first identifier",
         command(8, 11, Bytes(45, 'x')), command(1, 11, cat({le16(1), le16(48)}))},
        {"48-byte frame parsed", command(8, 12, Bytes(44, 'x')), command(9, 12, {'a', 'c', 'k', '!'})},
        {"configuration for an unknown channel: invalid CID", command(4, 13, cat({le16(0x0077), le16(0)})),
         command(1, 13, cat({le16(2), le16(0x0077), le16(0)}))},
        {"disconnection for an unknown channel: invalid CID",
         command(6, 14, cat({le16(0x0077), le16(0x0099)})),
         command(1, 14, cat({le16(2), le16(0x0077), le16(0x0099)}))},
        {"too short for its code ends the parse", command(10, 15, {1}), {}},
        {"connection to an unregistered PSM refused", command(2, 16, cat({le16(0x0777), le16(0x45)})),
         command(3, 16, cat({le16(0), le16(0x45), le16(2), le16(0)}))},
    };
    // A fresh harness for each row keeps identifiers, channels and pending requests of one row
    // from affecting the next.
    for (const Row &r : rows) {
        L2capHarness l;
        l.acl_up(kHandle, kPhoneAddr);
        // Drops whatever was sent while the link came up, so that take_signals below sees only the
        // answer to this row's frame.
        l.take_packets();
        l.peer_frame(0x0001, r.frame);
        auto sent = l.take_signals();
        if (r.answer.empty()) {
            EXPECT_TRUE(sent.empty()) << r.name;
        } else {
            ASSERT_EQ(sent.size(), 1u) << r.name;
            EXPECT_EQ(sent[0], r.answer) << r.name;
        }
    }
}

// The requests are never answered, so their identifiers stay pending. The first takes 1. With
// next_id set to 254 the second takes 255, and the third passes over 0, which is skipped, and 1,
// which is still pending, and lands on 2.
TEST(L2capSignalling, identifiers_skip_0_and_those_still_pending) {
    L2capHarness l;
    l.acl_up(kHandle, kPhoneAddr);
    L2capLink *link = l2cap_link_by_handle(kHandle);
    std::vector<uint8_t> ids;
    for (int i = 0; i < 3; i++) {
        if (i == 1) {
            link->next_id = 254;  // the next ones wrap past 0 onto the pending 1
        }
        auto *g = static_cast<L2CA_GETINFO_REQ_T *>(sched_zalloc(sizeof(L2CA_GETINFO_REQ_T)));
        g->type = L2CA_GETINFO_REQ;
        g->bd_addr = kPhoneAddr;
        g->info_type = 2;
        g->psm = kTestPsm;
        l2ca_put_prim(g);
        l.run();
        // The newest command is the last one, and its identifier is the second byte, after the
        // code.
        ids.push_back(l.take_signals().back()[1]);
    }
    EXPECT_EQ(ids, (std::vector<uint8_t>{1, 255, 2}));
}

// The walker's return value counts the bytes it could not use, whether skipped or left at the end.
// In the second row 1,2,0x40,0 gives an MTU of 0x0040 = 64, and the flush timeout declares two
// bytes but has one, so its 3 bytes are counted. In the fourth row the unknown option's 3 bytes
// are counted too, yet the walk goes on and finds the MTU of 48 behind it.
TEST(L2capOptions, walk_stops_at_truncated_options_and_counts_them_not_understood) {
    struct Row {
        const char *name;
        Bytes options;
        uint16_t present, mtu, not_understood;
    } rows[] = {
        {"mtu", {1, 2, 0xF4, 0x01}, L2CA_OPTION_MTU, 500, 0},
        {"mtu then truncated flush timeout", {1, 2, 0x40, 0, 2, 2, 0x10}, L2CA_OPTION_MTU, 64, 3},
        {"declared length past the end", {1, 9, 0x40, 0}, 0, 0, 4},
        {"unknown option skipped", {0x05, 1, 7, 1, 2, 0x30, 0}, L2CA_OPTION_MTU, 48, 3},
        {"one byte left over", {1, 2, 0x30, 0, 9}, L2CA_OPTION_MTU, 48, 1},
        {"mtu option too short", {1, 1, 0x30}, 0, 0, 3},
    };
    for (const Row &r : rows) {
        uint16_t present = 0, mtu = 0, flush = 0;
        L2capFlowSpec qos{};
        uint16_t left = l2ca_parse_config_options(r.options.data(), (uint16_t)r.options.size(),
                                                  &present, &mtu, &qos, &flush);
        EXPECT_EQ(present, r.present) << r.name;
        EXPECT_EQ(left, r.not_understood) << r.name;
        // Without the option the MTU means nothing, so rows that expect no MTU option carry 0
        // there and are not compared.
        if (present & L2CA_OPTION_MTU) {
            EXPECT_EQ(mtu, r.mtu) << r.name;
        }
    }
}

TEST(L2capBadInput, sweep_of_malformed_frames_leaves_no_channel_signal_timer_or_registry_entry) {
    L2capHarness l;
    l.acl_up(kHandle, kPhoneAddr);
    // Taken with the link already up, so the link's own resources are part of this baseline.
    const uint32_t start = l2cap_resources();
    // Order matters: the first request creates the channel that later frames aim at through CID
    // 0x0040. The configuration request declares a 9-byte option but carries 1 byte. The last
    // three entries break the command header itself: a length of 65535 with no data, a single
    // byte, and nothing.
    const Bytes frames[] = {
        command(2, 1, cat({le16(kTestPsm), le16(0x0041)})),  // a channel the peer abandons
        command(2, 2, cat({le16(kTestPsm), le16(0x0041)})),  // repeated request
        command(4, 3, cat({le16(0x0040), le16(1), {1, 9, 1}})),
        command(5, 200, cat({le16(0x0040), le16(0), le16(0)})),
        command(3, 201, cat({le16(0x0060), le16(0x0040), le16(0), le16(0)})),
        command(1, 202, cat({le16(2), le16(1)})),
        command(7, 203, cat({le16(0x40), le16(0x41)})),
        command(11, 204, cat({le16(1), le16(0)})),
        {8, 1, 0xFF, 0xFF},
        {0xFF},
        {},
    };
    for (const Bytes &f : frames) {
        l.peer_frame(0x0001, f);
    }
    l.peer_frame(0x0040, Bytes(700, 1));  // beyond the channel's MTU
    l.peer_frame(0x0099, {1, 2, 3});      // no such channel
    l.peer_frame(0x0002, {1, 2, 3});
    // Sent as a raw ACL packet because peer_frame delivers whole frames. Handle 1 with flag byte
    // 0x10 marks a continuation fragment, followed by the length 2 and two data bytes.
    l.h->acl({(uint8_t)kHandle, 0x10, 2, 0, 9, 9});  // continuation without a start
    // Shows that the sweep really did allocate something, without which the zero expected below
    // would prove nothing.
    EXPECT_GT(l2cap_resources(), start);
    l.acl_closed(kHandle, 0x08);
    // This is driven time, so 130 seconds pass without a real wait and timers due within them can
    // expire.
    l.advance_ms(130000);
    EXPECT_EQ(l2cap_resources(), 0u);
    // 8 is the harness's default ACL packet count, so the pool must be full again after the link
    // has gone.
    EXPECT_EQ(l2cap_core.pool, 8);
}

}  // namespace
