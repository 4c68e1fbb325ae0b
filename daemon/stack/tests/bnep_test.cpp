/*
 * Drives the BNEP task as both its user and its peers, and checks the exact bytes it writes and
 * the primitives it sends up. A test usually registers with nap(), joins one or more phones,
 * clears the logs, injects one event and then compares. Requests go in through bnep_rig_post,
 * which runs the scheduler itself, while the peer_* calls need a run() before their effect shows.
 * L2CAP traffic collects in the mock's log until it is taken, and primitives collect in bnep_rig
 * until bnep_rig_clear.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "bnep_lib.h"
#include "bnep_rig.h"
#include "dm_prim.h"
#include "mblk.h"

namespace {

const BdAddr kLocal = {0x445566, 0x33, 0x0222};
const BdAddr kPhoneA = {0x0000A1, 0x01, 0x00A0};
const BdAddr kPhoneB = {0x0000B2, 0x02, 0x00B0};
const BdAddr kPhoneC = {0x0000C3, 0x03, 0x00C0};
constexpr uint16_t kCidA = 0x0041, kCidB = 0x0042, kCidC = 0x0043;
// The usual accept flags: we serve as NAP and let PANUs in.
constexpr uint32_t kNapForPanu = BNEP_FLAG_LOCAL_NAP | BNEP_FLAG_REMOTE_PANU;
const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// BNEP sends its 16-bit fields high byte first, so 0x0806 becomes 08 06.
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// Packs six wire bytes into the three host-order words that the primitives carry. kPhoneA, 00 A0
// 01 00 00 A1 on the wire, becomes 0x00A0, 0x0100, 0x00A1. The input must hold at least six bytes.
std::vector<uint16_t> eth(const Bytes &mac) {
    return {uint16_t(mac[0] << 8 | mac[1]), uint16_t(mac[2] << 8 | mac[3]), uint16_t(mac[4] << 8 | mac[5])};
}

std::vector<uint16_t> eth(const BdAddr &a) { return eth(bnep_mac(a)); }

// Copies the bytes out and leaves the chain with the primitive that holds it, which is still freed
// by bnep_rig_clear.
Bytes chain_bytes(MBLK_T *chain) {
    Bytes out(mblk_length(chain));
    mblk_copy_out(chain, 0, out.data(), uint16_t(out.size()));
    return out;
}

MBLK_T *chain_of(const Bytes &b) {
    MBLK_T *m = mblk_create(uint16_t(b.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) memcpy(mblk_data_ptr(m), b.data(), b.size());
    return m;
}

// The result borrows the recorder's pointers. They dangle after bnep_rig_clear or bnep_rig_stop,
// so take a fresh list after either.
template <typename T>
std::vector<T *> prims_of(const std::vector<void *> &all, uint16_t type) {
    std::vector<T *> out;
    for (void *p : all) {
        if (static_cast<Primitive *>(p)->type == type) out.push_back(static_cast<T *>(p));
    }
    return out;
}

// Returns copies, so a filtered list stays usable after the mock's log is taken or cleared.
std::vector<L2capSent> of_type(const std::vector<L2capSent> &sent, uint16_t type) {
    std::vector<L2capSent> out;
    for (const L2capSent &s : sent) {
        if (s.type == type) out.push_back(s);
    }
    return out;
}

// Gives each test its own scheduler and empty recorders. Tests that loop over cases stop and
// restart the rig inside the loop and store the new scheduler in s_, so that TearDown stops the
// one that is current.
class Bnep : public ::testing::Test {
protected:
    void SetUp() override { s_ = bnep_rig_start(); }
    void TearDown() override { bnep_rig_stop(s_); }

    void run() { bnep_rig_run(s_); }

    void nap(uint16_t reg_flags = 0, uint32_t accept = kNapForPanu) {
        bnep_rig_register(s_, kLocal, reg_flags, accept);
    }

    // A PANU opens a channel and sets up destination NAP, source PANU.
    void panu_joins(uint16_t cid, const BdAddr &phone) {
        // Opens and configures the channel, which must happen before the setup request can be
        // answered. The answer is then confirmed so that the channel is free to write again. The
        // user's connect indication and the role switch request stay in the recorders, so many
        // tests clear them next.
        bnep_rig_incoming(s_, cid, phone);
        peer_data(cid, bnep_setup_request(BNEP_ROLE_NAP, BNEP_ROLE_PANU), true);
        run();
        confirm_writes(cid);
    }

    // Confirms every write the channel has outstanding.
    void confirm_writes(uint16_t cid) {
        // Each round takes the mock's whole log, other channels' entries included, so read
        // anything of interest before calling this. One confirmation per round is enough because a
        // channel has one write in flight; confirming it may release a queued one, which the next
        // round finds. The limit of 16 ends the loop if writes never stop.
        for (int i = 0; i < 16; i++) {
            std::vector<L2capSent> sent = l2cap_mock_take();
            bool wrote = false;
            for (const L2capSent &w : sent) {
                if (w.type == L2CA_DATAWRITE_REQ && w.cid == cid) wrote = true;
            }
            if (!wrote) return;
            peer_write_cfm(cid, 0);
            run();
        }
    }

    // What the task has written on the channel since the last take.
    std::vector<Bytes> writes_to(uint16_t cid) {
        std::vector<Bytes> out;
        // Reads the log without taking it, so a second call returns the same writes again until
        // something takes or clears them.
        for (const L2capSent &w : of_type(l2cap_mock_sent, L2CA_DATAWRITE_REQ)) {
            if (w.cid == cid) out.push_back(w.data);
        }
        return out;
    }

    Scheduler *s_ = nullptr;
};

TEST_F(Bnep, nap_accepts_a_panu_and_reports_the_roles) {
    nap();
    bnep_rig_incoming(s_, kCidA, kPhoneA);
    std::vector<L2capSent> sent = l2cap_mock_take();
    ASSERT_EQ(of_type(sent, L2CA_CONNECT_RSP).size(), 1u);
    EXPECT_EQ(of_type(sent, L2CA_CONNECT_RSP)[0].result, 0);
    // The peer offered 1691 in its options, which is the size the task insists on, so the answer
    // is 0.
    EXPECT_EQ(of_type(sent, L2CA_CONFIG_RSP)[0].result, 0);
    ASSERT_EQ(of_type(sent, L2CA_CONFIG_REQ).size(), 1u);
    EXPECT_EQ(of_type(sent, L2CA_CONFIG_REQ)[0].mtu, 1691);

    peer_data(kCidA, bnep_setup_request(BNEP_ROLE_NAP, BNEP_ROLE_PANU), true);
    run();
    // A control packet (01) with a setup response (02) and the code 0x0000 for success.
    EXPECT_EQ(writes_to(kCidA), (std::vector<Bytes>{{0x01, 0x02, 0x00, 0x00}}));
    auto up = prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]->status, BNEP_STATUS_INCOMING_UP);
    EXPECT_EQ(up[0]->id, kCidA);
    EXPECT_EQ(up[0]->rem_uuid, BNEP_ROLE_PANU);
    EXPECT_EQ(up[0]->loc_uuid, BNEP_ROLE_NAP);
    // The address arrives as three words, so it is compared with the packed form of the phone's
    // address.
    EXPECT_EQ(std::vector<uint16_t>(up[0]->rem_addr, up[0]->rem_addr + 3), eth(kPhoneA));
    // A NAP asks to be master of the PANU's link.
    EXPECT_EQ(bnep_rig.dm, (std::vector<uint16_t>{DM_HCI_SWITCH_ROLE}));
}

TEST_F(Bnep, refuses_an_incoming_channel_unless_accepting) {
    // Registers without the accepting connect request that nap() would add. That is the one
    // difference from the test above, and it turns the channel away with a nonzero result.
    bnep_rig_post(s_, bnep_register_req(0, 0, 0, CM_QUEUE, &kLocal));
    peer_connect_ind(kCidA, kPhoneA, 1);
    run();
    std::vector<L2capSent> rsp = of_type(l2cap_mock_take(), L2CA_CONNECT_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(rsp[0].result, 4);
}

// One setup request, the flags in force when it arrives and the full control packet expected in
// return.
struct SetupCase {
    const char *name;
    uint32_t accept;
    Bytes request;
    Bytes answer;  // empty: dropped without an answer
};

TEST_F(Bnep, setup_requests_get_the_code_their_roles_and_sizes_deserve) {
    // The last twelve bytes of the Bluetooth base UUID. A 128-bit UUID is the 32-bit value
    // followed by these, so 00 00 11 16 plus kBase is the long form of 0x1116.
    const Bytes kBase = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    // The last byte of an answer tells the refusals apart: 1 for the destination, 2 for the
    // source, 3 for the UUID size and 4 for a role pair that is not allowed. GN to GN gets 4 even
    // with both roles flagged, until BNEP_FLAG_NO_PANU_ALLOWED is set. Requests too short to hold
    // what their size byte promises get no answer at all.
    const SetupCase cases[] = {
        {"uuid size 3", kNapForPanu, {0x01, 0x01, 0x03, 0, 0, 0x16, 0, 0, 0x15}, {0x01, 0x02, 0x00, 0x03}},
        {"gn to gn", BNEP_FLAG_LOCAL_GN | BNEP_FLAG_REMOTE_GN | BNEP_FLAG_REMOTE_PANU,
         bnep_setup_request(0x1117, 0x1117),
         {0x01, 0x02, 0x00, 0x04}},
        {"gn to gn allowed", BNEP_FLAG_LOCAL_GN | BNEP_FLAG_REMOTE_GN | BNEP_FLAG_NO_PANU_ALLOWED,
         bnep_setup_request(0x1117, 0x1117), {0x01, 0x02, 0x00, 0x00}},
        {"bad destination", kNapForPanu, bnep_setup_request(0x1101, 0x1115), {0x01, 0x02, 0x00, 0x01}},
        {"bad source", kNapForPanu, bnep_setup_request(0x1116, 0x1101), {0x01, 0x02, 0x00, 0x02}},
        {"role not accepted", kNapForPanu, bnep_setup_request(0x1117, 0x1115), {0x01, 0x02, 0x00, 0x04}},
        {"128-bit uuids", kNapForPanu,
         cat(cat(cat({0x01, 0x01, 0x10, 0x00, 0x00, 0x11, 0x16}, kBase), {0x00, 0x00, 0x11, 0x15}), kBase),
         {0x01, 0x02, 0x00, 0x00}},
        {"32-bit uuids", kNapForPanu, {0x01, 0x01, 0x04, 0, 0, 0x11, 0x16, 0, 0, 0x11, 0x15}, {0x01, 0x02, 0x00, 0x00}},
        {"uuids cut short", kNapForPanu, {0x01, 0x01, 0x10, 0x00, 0x00, 0x11, 0x16}, {}},
        {"size byte missing", kNapForPanu, {0x01, 0x01}, {}},
    };
    for (const SetupCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, because the accept flags are set at registration and a
        // channel connected by one case would affect the next.
        bnep_rig_stop(s_);
        s_ = bnep_rig_start();
        nap(0, c.accept);
        bnep_rig_incoming(s_, kCidA, kPhoneA);
        // Discards the connect and configuration traffic, so the log then holds only what the
        // request causes.
        l2cap_mock_take();
        peer_data(kCidA, c.request, true);
        run();
        std::vector<Bytes> answers = writes_to(kCidA);
        if (c.answer.empty()) {
            EXPECT_TRUE(answers.empty());
        } else {
            EXPECT_EQ(answers, std::vector<Bytes>{c.answer});
        }
        // Only a success code may reach the user; a refused or dropped request must leave no
        // connect indication.
        bool connected = c.answer == Bytes{0x01, 0x02, 0x00, 0x00};
        EXPECT_EQ(prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND).size(), connected ? 1u : 0u);
    }
}

TEST_F(Bnep, configuration_insists_on_an_mtu_of_1691) {
    // The cases run in order on one channel and depend on it. An empty list is refused at first,
    // because no MTU is known, yet accepted at the end, because the MTU from an earlier case is
    // remembered. Values are little-endian: A0 02 is 672 and 00 08 is 2048. In an option's type
    // the top bit marks a hint, so 0x85 may be ignored while 0x05 must be refused.
    struct {
        Bytes options;
        uint16_t result;
    } const cases[] = {
        {{}, 2},                                                 // no MTU yet
        {{0x01, 0x02, 0xA0, 0x02}, 1},                           // 672
        {{0x01, 0x02, 0x9B}, 2},                                 // cut short
        {cat({0x03, 0x16}, Bytes(22, 0x00)), 2},                 // quality of service
        {{0x05, 0x01, 0x00}, 2},                                 // unknown, not a hint
        {{0x01, 0x02, 0x9B, 0x06}, 0},                           // 1691
        {cat({0x01, 0x02, 0x00, 0x08}, {0x85, 0x01, 0x00}), 0},  // 2048 and an unknown hint
        {{}, 0},                                                 // the MTU seen before stands
    };
    nap();
    peer_connect_ind(kCidA, kPhoneA, 1);
    for (const auto &c : cases) {
        peer_config_ind(kCidA, c.options, 0);
        run();
        std::vector<L2capSent> rsp = of_type(l2cap_mock_take(), L2CA_CONFIG_RSP);
        ASSERT_EQ(rsp.size(), 1u);
        EXPECT_EQ(rsp[0].result, c.result) << "options of " << c.options.size() << " bytes";
        // Even a refusal carries no options back, so the peer is not offered a value to use
        // instead.
        EXPECT_TRUE(rsp[0].data.empty());
    }
}

// Three phones are joined so that the order of forwarding can be seen: C, then B, and the user
// last. A is the sender and must not get its own frame back.
TEST_F(Bnep, broadcast_from_one_panu_goes_to_every_other_panu_in_turn_then_once_to_the_user) {
    nap();
    panu_joins(kCidA, kPhoneA);
    panu_joins(kCidB, kPhoneB);
    panu_joins(kCidC, kPhoneC);
    l2cap_mock_take();
    bnep_rig_clear();

    Bytes payload = {'a', 'r', 'p', '!'};
    // The general layout: type 0, destination, source, EtherType and payload. It is forwarded
    // unchanged, because neither address can be left out for the receiving phones.
    Bytes frame = cat(cat(cat({0x00}, kBroadcast), cat(bnep_mac(kPhoneA), u16(0x0806))), payload);
    peer_data(kCidA, frame, true);
    run();
    // One connection at a time: the newest first.
    std::vector<L2capSent> sent = of_type(l2cap_mock_take(), L2CA_DATAWRITE_REQ);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cid, kCidC);
    EXPECT_EQ(sent[0].data, frame);
    EXPECT_TRUE(bnep_rig.user.empty());

    // The confirmation of C's write is what moves the broadcast on to B. Without it the frame
    // would stay where it is and the user would not see it.
    peer_write_cfm(kCidC, 0);
    run();
    sent = of_type(l2cap_mock_take(), L2CA_DATAWRITE_REQ);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cid, kCidB);
    EXPECT_EQ(sent[0].data, frame);
    EXPECT_TRUE(bnep_rig.user.empty());

    peer_write_cfm(kCidB, 0);
    run();
    EXPECT_TRUE(of_type(l2cap_mock_take(), L2CA_DATAWRITE_REQ).empty());
    auto ind = prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND);
    ASSERT_EQ(ind.size(), 1u);
    // The user sees the channel the frame came in on, not the last one it was written to, and the
    // payload without its BNEP header.
    EXPECT_EQ(ind[0]->id, kCidA);
    EXPECT_EQ(ind[0]->ether_type, 0x0806);
    EXPECT_EQ(chain_bytes(ind[0]->frame), payload);
    EXPECT_EQ(std::vector<uint16_t>(ind[0]->dst_addr, ind[0]->dst_addr + 3), eth(kBroadcast));
    EXPECT_EQ(std::vector<uint16_t>(ind[0]->src_addr, ind[0]->src_addr + 3), eth(kPhoneA));
}

TEST_F(Bnep, a_broadcast_goes_on_when_the_connection_writing_it_closes) {
    nap();
    panu_joins(kCidA, kPhoneA);
    panu_joins(kCidB, kPhoneB);
    panu_joins(kCidC, kPhoneC);
    l2cap_mock_take();
    bnep_rig_clear();
    Bytes frame = cat(cat(cat({0x00}, kBroadcast), cat(bnep_mac(kPhoneA), u16(0x0806))), {'z'});
    peer_data(kCidA, frame, true);
    run();
    EXPECT_EQ(writes_to(kCidC), std::vector<Bytes>{frame});
    // Empties the log so that the next look at B shows only what C's departure caused.
    l2cap_mock_take();
    // C leaves with the frame in flight: B still gets it, then the user.
    peer_disconnect_ind(kCidC, 5);
    run();
    // The lost channel has to count as the end of its write. If the task waited for a confirmation
    // that can no longer come, B and the user would never get the frame.
    EXPECT_EQ(writes_to(kCidB), std::vector<Bytes>{frame});
    EXPECT_TRUE(prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND).empty());
    peer_write_cfm(kCidB, 0);
    run();
    EXPECT_EQ(prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND).size(), 1u);
}

TEST_F(Bnep, unicast_between_panus_goes_straight_to_the_other_connection) {
    nap();
    panu_joins(kCidA, kPhoneA);
    panu_joins(kCidB, kPhoneB);
    l2cap_mock_take();
    bnep_rig_clear();
    Bytes payload = {1, 2, 3};
    // Arrives with both addresses named. On the way to B the type changes from 0x00 to 0x03 and
    // the six destination bytes are dropped, so the forwarded frame is shorter than the one
    // received.
    peer_data(kCidA, cat(cat(cat({0x00}, bnep_mac(kPhoneB)), cat(bnep_mac(kPhoneA), u16(0x0800))), payload), true);
    run();
    // The destination is B's peer itself: only the source is named.
    EXPECT_EQ(writes_to(kCidB), std::vector<Bytes>{cat(cat({0x03}, cat(bnep_mac(kPhoneA), u16(0x0800))), payload)});
    EXPECT_TRUE(bnep_rig.user.empty());
}

// A header type and the addresses it spells out. An empty address is not an error: the test fills
// in the one that the layout implies for the direction it is checking.
struct LayoutCase {
    const char *name;
    uint8_t type;
    Bytes dst, src;  // as the frame names them (empty: implied)
};

// Each of the four Ethernet layouts: what the task writes for a user's frame
// decodes back to the user's addresses, and what a peer sends in that layout
// reaches the user with the addresses it implies.
TEST_F(Bnep, every_ethernet_layout_round_trips) {
    nap();
    panu_joins(kCidA, kPhoneA);
    l2cap_mock_take();
    bnep_rig_clear();
    // Neither address belongs to us or to the phone, so a layout that names them cannot be
    // shortened.
    const Bytes kOther = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes kThird = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    const LayoutCase cases[] = {
        {"compressed", 0x02, {}, {}},
        {"source only", 0x03, {}, kOther},
        {"destination only", 0x04, kOther, {}},
        {"general", 0x00, kOther, kThird},
    };
    Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Sending: the destination is the peer unless named, the source us.
        Bytes to = c.dst.empty() ? bnep_mac(kPhoneA) : c.dst;
        Bytes from = c.src.empty() ? bnep_mac(kLocal) : c.src;
        // Names no connection, so the task has to find one by the destination. That works when the
        // destination is the phone itself, as in the first two cases.
        bnep_rig_post(s_, bnep_data_req(0x0800, BNEP_ID_BY_DESTINATION, 4, chain_of(payload), eth(to).data(),
                                        eth(from).data()));
        if (!c.dst.empty()) {
            // A NAP sends a destination that is no peer only on a connection named.
            bnep_rig_post(s_, bnep_data_req(0x0800, kCidA, 4, chain_of(payload), eth(to).data(), eth(from).data()));
        }
        std::vector<Bytes> w = writes_to(kCidA);
        ASSERT_FALSE(w.empty());
        // For the source-only case this gives 03, the six bytes of kOther, 08 00 and then the
        // payload.
        Bytes expect = cat(cat(cat({c.type}, c.dst), cat(c.src, u16(0x0800))), payload);
        EXPECT_EQ(w.back(), expect);
        // Frees the channel for the next case; with a write still in flight, the next frame would
        // be queued and not show in the log.
        confirm_writes(kCidA);

        // Receiving the same layout from the peer: the destination is us
        // unless named, the source the peer.
        peer_data(kCidA, expect, false);
        run();
        auto ind = prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND);
        // The implied addresses swap sides here. A compressed frame we send runs from kLocal to
        // kPhoneA, while the same bytes received run from kPhoneA to kLocal.
        Bytes got_dst = c.dst.empty() ? bnep_mac(kLocal) : c.dst;
        Bytes got_src = c.src.empty() ? bnep_mac(kPhoneA) : c.src;
        ASSERT_EQ(ind.size(), 1u);
        EXPECT_EQ(ind[0]->ether_type, 0x0800);
        EXPECT_EQ(std::vector<uint16_t>(ind[0]->dst_addr, ind[0]->dst_addr + 3), eth(got_dst));
        EXPECT_EQ(std::vector<uint16_t>(ind[0]->src_addr, ind[0]->src_addr + 3), eth(got_src));
        EXPECT_EQ(chain_bytes(ind[0]->frame), payload);
        bnep_rig_clear();
    }
}

TEST_F(Bnep, filter_sets_are_answered_unsupported_on_a_connected_channel) {
    nap();
    bnep_rig_incoming(s_, kCidA, kPhoneA);
    l2cap_mock_take();
    // Not connected yet: taken without an answer.
    peer_data(kCidA, {0x01, 0x03, 0x00, 0x04, 0x08, 0x00, 0x08, 0x06}, true);
    run();
    EXPECT_TRUE(writes_to(kCidA).empty());

    peer_data(kCidA, bnep_setup_request(BNEP_ROLE_NAP, BNEP_ROLE_PANU), true);
    run();
    confirm_writes(kCidA);
    // The same packet as before, now that setup is complete. It holds a list length of 4 and one
    // range, 0x0800 to 0x0806. The answer's type is the request's plus one, 03 to 04, and its code
    // 1 says unsupported.
    peer_data(kCidA, {0x01, 0x03, 0x00, 0x04, 0x08, 0x00, 0x08, 0x06}, true);
    run();
    EXPECT_EQ(writes_to(kCidA), (std::vector<Bytes>{{0x01, 0x04, 0x00, 0x01}}));
    confirm_writes(kCidA);
    // The address filter follows the same pattern, 05 answered by 06. Its length of 0x0C covers
    // twelve bytes, or one pair of six-byte addresses.
    peer_data(kCidA, cat({0x01, 0x05, 0x00, 0x0C}, Bytes(12, 0x01)), true);
    run();
    EXPECT_EQ(writes_to(kCidA), (std::vector<Bytes>{{0x01, 0x06, 0x00, 0x01}}));
}

// A packet and its two separate effects: an answer to the peer and a frame to the user. An
// extension can cause both at once.
struct BadInputCase {
    const char *name;
    Bytes packet;
    Bytes answer;     // what the task writes back (empty: nothing)
    bool delivered;   // the user gets a frame
};

TEST_F(Bnep, malformed_packets_get_the_answer_or_are_dropped) {
    nap();
    panu_joins(kCidA, kPhoneA);
    l2cap_mock_take();
    bnep_rig_clear();
    const Bytes kIp = u16(0x0800);
    const Bytes kGeneral = cat(cat({0x00}, bnep_mac(kLocal)), cat(bnep_mac(kPhoneA), kIp));
    // The smallest headers are 15 bytes for general (1 + 6 + 6 + 2), 9 for source only and 3 for
    // compressed, so the first three cases are each one byte short. The bit 0x80 in a type says
    // that an extension follows: 0x82 is a compressed frame with one. An extension is a type, a
    // length and that many bytes. A broken chain drops the whole frame, but an extension that is
    // unknown, or whose control message is cut short, is only skipped and the frame behind it
    // still arrives.
    const BadInputCase cases[] = {
        {"general header of 14 bytes", Bytes(kGeneral.begin(), kGeneral.end() - 1), {}, false},
        {"compressed header of 2 bytes", {0x02, 0x08}, {}, false},
        {"source only of 8 bytes", {0x03, 1, 2, 3, 4, 5, 6, 0x08}, {}, false},
        {"packet type 5", {0x05, 0, 0, 0, 0}, {}, false},
        {"empty", {}, {}, false},
        {"extension header longer than the packet", {0x82, 0x08, 0x00, 0x00, 0x10, 1, 2}, {}, false},
        {"extension chain cut after a header", {0x82, 0x08, 0x00, 0x80, 0x01, 0xAA}, {}, false},
        {"extension header of one byte", {0x82, 0x08, 0x00, 0x00}, {}, false},
        {"unknown extension kept out of the user's frame", {0x82, 0x08, 0x00, 0x05, 0x01, 0xAA, 'x'}, {}, true},
        {"extension control answered", {0x82, 0x08, 0x00, 0x00, 0x07, 0x03, 0x00, 0x04, 0x08, 0x00, 0x86, 0xDD, 'x'},
         {0x01, 0x04, 0x00, 0x01}, true},
        {"extension control cut short", {0x82, 0x08, 0x00, 0x00, 0x03, 0x03, 0x00, 0x04, 'x'}, {}, true},
        {"filter list longer than the packet", {0x01, 0x03, 0x00, 0x10, 0x08, 0x00}, {}, false},
        {"setup response without its code", {0x01, 0x02, 0x00}, {}, false},
        {"control type byte missing", {0x01}, {}, false},
        {"unknown control type", {0x01, 0x09, 0x01}, {0x01, 0x00, 0x09}, false},
        {"802.1Q frame without its tag", {0x02, 0x81, 0x00, 0x00, 0x05}, {}, false},
    };
    // All cases share one connected channel, so a bad packet must also leave the connection able
    // to handle those after it.
    for (const BadInputCase &c : cases) {
        SCOPED_TRACE(c.name);
        peer_data(kCidA, c.packet, true);
        run();
        std::vector<Bytes> w = writes_to(kCidA);
        if (c.answer.empty()) {
            EXPECT_TRUE(w.empty());
        } else {
            EXPECT_EQ(w, std::vector<Bytes>{c.answer});
        }
        confirm_writes(kCidA);
        auto ind = prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND);
        ASSERT_EQ(ind.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            // Just the payload is left, which shows that the extension bytes were removed and not
            // passed on.
            EXPECT_EQ(chain_bytes(ind[0]->frame), Bytes{'x'});
        }
        bnep_rig_clear();
    }
}

TEST_F(Bnep, a_tagged_frame_reaches_the_user_with_its_inner_type_when_not_bridging) {
    nap(BNEP_REG_NO_BRIDGING);
    panu_joins(kCidA, kPhoneA);
    bnep_rig_clear();
    // A compressed frame of type 0x8100 with the tag 20 05, then the inner type 86 DD. The user
    // must get 0x86DD and a payload that starts after both, so the four bytes of tag and inner
    // type are gone.
    peer_data(kCidA, {0x02, 0x81, 0x00, 0x20, 0x05, 0x86, 0xDD, 'v', '6'}, true);
    run();
    auto ind = prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0]->ether_type, 0x86DD);
    EXPECT_EQ(chain_bytes(ind[0]->frame), (Bytes{'v', '6'}));
}

TEST_F(Bnep, outgoing_setup_is_sent_three_times_then_given_up) {
    // Registration alone is enough here, as the accepting request that nap() adds concerns
    // incoming channels.
    bnep_rig_post(s_, bnep_register_req(0, 0, 0, CM_QUEUE, &kLocal));
    bnep_rig_post(s_, bnep_connect_req(BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP, eth(kPhoneA).data()));
    auto cfm = prims_of<BNEP_CONNECT_REQ_CFM_T>(bnep_rig.user, BNEP_CONNECT_REQ_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->result, BNEP_CONNECT_ACCEPTED);
    std::vector<L2capSent> sent = l2cap_mock_take();
    ASSERT_EQ(of_type(sent, L2CA_CONNECT_REQ).size(), 1u);
    EXPECT_EQ(of_type(sent, L2CA_CONNECT_REQ)[0].result, 15);  // remote PSM

    peer_connect_cfm(kCidA, kPhoneA, 0);
    // Both directions have to be configured before the setup request goes out. Here the
    // confirmation comes before the peer's own request, while the test for answered setups uses
    // the opposite order, so both orders are covered.
    peer_config_cfm(kCidA, 0, 0);
    peer_config_ind(kCidA, {0x01, 0x02, 0x9B, 0x06}, 0);
    run();
    // Destination first, then source: 0x1116 for the peer's NAP role and 0x1115 for our PANU role.
    const Bytes kSetup = {0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15};
    EXPECT_EQ(writes_to(kCidA), std::vector<Bytes>{kSetup});
    // Two resends after the first request make three in all. Stopping 1 us short of 10 s and then
    // adding that microsecond pins each resend to exactly 10,000,000 us after the one before.
    for (int resend = 0; resend < 2; resend++) {
        confirm_writes(kCidA);
        bnep_rig_advance(s_, 9999999);
        EXPECT_TRUE(writes_to(kCidA).empty());
        bnep_rig_advance(s_, 1);
        EXPECT_EQ(writes_to(kCidA), std::vector<Bytes>{kSetup});
    }
    confirm_writes(kCidA);
    // The third wait ends in a disconnect, not a fourth request, so an unanswered setup lasts 30 s
    // in total.
    bnep_rig_advance(s_, 10000000);
    EXPECT_EQ(of_type(l2cap_mock_take(), L2CA_DISCONNECT_REQ).size(), 1u);
    auto ind = prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0]->status, BNEP_STATUS_SETUP_TIMEOUT);
    // The channel's end reports nothing more.
    peer_disconnect_cfm(kCidA);
    run();
    EXPECT_EQ(prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND).size(), 1u);
}

// Covers the incoming side, where the task has nothing to resend and just waits. The two steps of
// 29,999,999 us and 1 us fix the limit at exactly 30 s.
TEST_F(Bnep, a_peer_that_never_sets_up_is_closed_after_30_s) {
    nap();
    bnep_rig_incoming(s_, kCidA, kPhoneA);
    l2cap_mock_take();
    bnep_rig_advance(s_, 29999999);
    EXPECT_TRUE(of_type(l2cap_mock_take(), L2CA_DISCONNECT_REQ).empty());
    bnep_rig_advance(s_, 1);
    EXPECT_EQ(of_type(l2cap_mock_take(), L2CA_DISCONNECT_REQ).size(), 1u);
    peer_disconnect_cfm(kCidA);
    run();
    // The user never heard of the channel.
    EXPECT_TRUE(bnep_rig.user.empty());
}

TEST_F(Bnep, outgoing_setup_answered_connects_or_closes) {
    // One success and one refusal, each on a new rig, because the first case leaves a connected
    // channel behind.
    for (uint16_t code : {0x0000, 0x0004}) {
        SCOPED_TRACE(code);
        bnep_rig_stop(s_);
        s_ = bnep_rig_start();
        bnep_rig_post(s_, bnep_register_req(0, 0, 0, CM_QUEUE, &kLocal));
        bnep_rig_post(s_, bnep_connect_req(BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP, eth(kPhoneA).data()));
        peer_connect_cfm(kCidA, kPhoneA, 0);
        peer_config_ind(kCidA, {0x01, 0x02, 0x9B, 0x06}, 0);
        peer_config_cfm(kCidA, 0, 0);
        run();
        // Confirms our setup request and empties the log, so a disconnect found later can only
        // come from the answer.
        confirm_writes(kCidA);
        peer_data(kCidA, cat({0x01, 0x02}, u16(code)), true);
        run();
        auto ind = prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND);
        ASSERT_EQ(ind.size(), 1u);
        EXPECT_EQ(ind[0]->status, code == 0 ? BNEP_STATUS_OUTGOING_UP : BNEP_STATUS_SETUP_REFUSED);
        // A refusal closes the channel from our side, while a success must leave it open.
        EXPECT_EQ(of_type(l2cap_mock_take(), L2CA_DISCONNECT_REQ).size(), code == 0 ? 0u : 1u);
        // A PANU does not ask for the master role.
        EXPECT_TRUE(bnep_rig.dm.empty());
    }
}

TEST_F(Bnep, connect_requests_with_bad_roles_are_refused) {
    // We must hold exactly one local role in these requests: two, or none, are refused. GN to NAP
    // has one on each side but neither is PANU, so it passes only with BNEP_FLAG_NO_PANU_ALLOWED.
    struct {
        uint32_t flags;
        uint32_t result;
    } const cases[] = {
        {BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP, BNEP_CONNECT_ACCEPTED},
        {BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_LOCAL_NAP | BNEP_FLAG_REMOTE_NAP, BNEP_CONNECT_INVALID_ROLES},
        {BNEP_FLAG_LOCAL_GN | BNEP_FLAG_REMOTE_NAP, BNEP_CONNECT_INVALID_ROLES},
        {BNEP_FLAG_LOCAL_GN | BNEP_FLAG_REMOTE_NAP | BNEP_FLAG_NO_PANU_ALLOWED, BNEP_CONNECT_ACCEPTED},
        {BNEP_FLAG_REMOTE_NAP, BNEP_CONNECT_INVALID_ROLES},
    };
    for (const auto &c : cases) {
        bnep_rig_stop(s_);
        s_ = bnep_rig_start();
        bnep_rig_post(s_, bnep_register_req(0, 0, 0, CM_QUEUE, &kLocal));
        bnep_rig_post(s_, bnep_connect_req(c.flags, eth(kPhoneA).data()));
        auto cfm = prims_of<BNEP_CONNECT_REQ_CFM_T>(bnep_rig.user, BNEP_CONNECT_REQ_CFM);
        ASSERT_EQ(cfm.size(), 1u);
        EXPECT_EQ(cfm[0]->result, c.result) << std::hex << c.flags;
        // A second one while the first channel opens waits its turn.
        if (c.result == BNEP_CONNECT_ACCEPTED) {
            bnep_rig_post(s_, bnep_connect_req(c.flags, eth(kPhoneB).data()));
            cfm = prims_of<BNEP_CONNECT_REQ_CFM_T>(bnep_rig.user, BNEP_CONNECT_REQ_CFM);
            // The first confirmation is still in the recorder, so the new one is at index 1.
            ASSERT_EQ(cfm.size(), 2u);
            EXPECT_EQ(cfm[1]->result, BNEP_CONNECT_SETUP_IN_PROGRESS);
        }
    }
}

TEST_F(Bnep, disconnects_report_who_closed) {
    nap();
    panu_joins(kCidA, kPhoneA);
    panu_joins(kCidB, kPhoneB);
    l2cap_mock_take();
    bnep_rig_clear();
    // A is closed by our own request and B by its peer, which gives the two reasons checked below.
    // Only the peer's close needs a response from us.
    bnep_rig_post(s_, bnep_disconnect_req(0, kCidA));
    std::vector<L2capSent> req = of_type(l2cap_mock_take(), L2CA_DISCONNECT_REQ);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].cid, kCidA);
    peer_disconnect_cfm(kCidA);
    peer_disconnect_ind(kCidB, 9);
    run();
    auto ind = prims_of<BNEP_DISCONNECT_IND_T>(bnep_rig.user, BNEP_DISCONNECT_IND);
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[0]->id, kCidA);
    EXPECT_EQ(ind[0]->reason, BNEP_REASON_USER);
    EXPECT_EQ(ind[1]->id, kCidB);
    EXPECT_EQ(ind[1]->reason, BNEP_REASON_PEER);
    std::vector<L2capSent> rsp = of_type(l2cap_mock_take(), L2CA_DISCONNECT_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    // The response must return the identifier of the peer's indication, 9, so that L2CAP can match
    // the two.
    EXPECT_EQ(rsp[0].identifier, 9);
}

TEST_F(Bnep, a_nap_closes_a_panu_only_when_forced) {
    nap();
    panu_joins(kCidA, kPhoneA);
    l2cap_mock_take();
    bnep_rig_clear();
    // The unforced request comes first and must leave the connection in place, since the forced
    // one then needs it to still be there.
    for (uint8_t force : {0, 1}) {
        // Built by hand, so the type has to be filled in; the zeroed allocation covers the fields
        // not set here.
        auto *req = static_cast<BNEP_DISCONNECT_PANU_REQ_T *>(sched_zalloc(sizeof(BNEP_DISCONNECT_PANU_REQ_T)));
        req->type = BNEP_DISCONNECT_PANU_REQ;
        req->rem_addr = kPhoneA;
        req->force = force;
        bnep_rig_post(s_, req);
        EXPECT_EQ(of_type(l2cap_mock_take(), L2CA_DISCONNECT_REQ).size(), force ? 1u : 0u);
    }
    peer_disconnect_cfm(kCidA);
    run();
    auto ind = prims_of<BNEP_DISCONNECT_IND_T>(bnep_rig.user, BNEP_DISCONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    // The reason is not BNEP_REASON_USER, although the request came from the user's side, so this
    // path can be told from an ordinary disconnect request.
    EXPECT_EQ(ind[0]->reason, BNEP_REASON_OTHER);
}

TEST_F(Bnep, our_channel_closed_during_setup_is_reported) {
    bnep_rig_post(s_, bnep_register_req(0, 0, 0, CM_QUEUE, &kLocal));
    bnep_rig_post(s_, bnep_connect_req(BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP, eth(kPhoneA).data()));
    peer_connect_cfm(kCidA, kPhoneA, 0);
    peer_config_ind(kCidA, {0x01, 0x02, 0x9B, 0x06}, 0);
    peer_config_cfm(kCidA, 0, 0);
    // Arrives before the run, so the task handles the opening, the configuration and the close in
    // one go.
    peer_disconnect_ind(kCidA, 2);
    run();
    auto ind = prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0]->status, BNEP_STATUS_CLOSED_IN_SETUP);
    // The connection was never reported as up, so its end is a failed connect and must not appear
    // as a disconnect as well.
    EXPECT_TRUE(prims_of<BNEP_DISCONNECT_IND_T>(bnep_rig.user, BNEP_DISCONNECT_IND).empty());
    // A failed channel is reported with the L2CAP result it got.
    bnep_rig_post(s_, bnep_connect_req(BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP, eth(kPhoneA).data()));
    peer_connect_cfm(kCidB, kPhoneA, L2CA_RESULT_SECURITY_REFUSED);
    run();
    ind = prims_of<BNEP_CONNECT_IND_T>(bnep_rig.user, BNEP_CONNECT_IND);
    ASSERT_EQ(ind.size(), 2u);
    EXPECT_EQ(ind[1]->status, 3);
}

// A listener claims one EtherType at one address. It hears when links come and go, and a frame it
// takes is withheld from the user.
TEST_F(Bnep, listeners_hear_links_and_take_their_frames) {
    nap();
    auto *listen = static_cast<BNEP_LISTEN_REQ_T *>(sched_zalloc(sizeof(BNEP_LISTEN_REQ_T)));
    listen->type = BNEP_LISTEN_REQ;
    listen->queue = SD_QUEUE;
    listen->ether_type = 0x0806;
    std::vector<uint16_t> local = eth(kLocal);
    memcpy(listen->addr, local.data(), sizeof listen->addr);
    bnep_rig_post(s_, listen);
    // The phone joins after the listener has registered, so the listener is told of the new link.
    panu_joins(kCidA, kPhoneA);
    auto link = prims_of<BNEP_LINK_UP_IND_T>(bnep_rig.listener, BNEP_LINK_UP_IND);
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]->queue, SD_QUEUE);
    EXPECT_EQ(link[0]->loc_uuid, BNEP_ROLE_NAP);

    // Both frames are compressed, so their destination is implied to be kLocal, the address that
    // the listener gave. Only the EtherType differs: 0x0806 goes to the listener and 0x0800 to the
    // user.
    peer_data(kCidA, {0x02, 0x08, 0x06, 'a', 'r', 'p'}, true);
    peer_data(kCidA, {0x02, 0x08, 0x00, 'i', 'p'}, true);
    run();
    auto taken = prims_of<BNEP_LISTENER_DATA_IND_T>(bnep_rig.listener, BNEP_LISTENER_DATA_IND);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(chain_bytes(taken[0]->frame), (Bytes{'a', 'r', 'p'}));
    auto user = prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND);
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0]->ether_type, 0x0800);

    peer_disconnect_ind(kCidA, 3);
    run();
    EXPECT_EQ(prims_of<BNEP_LINK_DOWN_IND_T>(bnep_rig.listener, BNEP_LINK_DOWN_IND).size(), 1u);
}

TEST_F(Bnep, a_user_frame_for_every_connection_skips_its_source_and_reaches_listeners) {
    nap();
    auto *listen = static_cast<BNEP_LISTEN_REQ_T *>(sched_zalloc(sizeof(BNEP_LISTEN_REQ_T)));
    listen->type = BNEP_LISTEN_REQ;
    listen->queue = SD_QUEUE;
    listen->ether_type = 0x0800;
    // This listener registers the broadcast address, so it hears group traffic and gets it as
    // BNEP_LISTENER_GROUP_DATA_IND, not as the plain data indication.
    std::vector<uint16_t> group = eth(kBroadcast);
    memcpy(listen->addr, group.data(), sizeof listen->addr);
    bnep_rig_post(s_, listen);
    panu_joins(kCidA, kPhoneA);
    panu_joins(kCidB, kPhoneB);
    l2cap_mock_take();
    bnep_rig_clear();
    Bytes payload = {'b', 'c'};
    std::vector<uint16_t> from = eth(kPhoneA);
    // The id marks where the frame came from, not where it should go, so kCidA is the one
    // connection left out.
    bnep_rig_post(s_, bnep_extended_data_req(0x0800, kCidA, 2, chain_of(payload), group.data(), from.data()));
    // Not back to A; to B with both addresses named.
    std::vector<L2capSent> sent = of_type(l2cap_mock_take(), L2CA_DATAWRITE_REQ);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cid, kCidB);
    // The source is A's address and not ours, so it has to be named, and so does the broadcast
    // destination. That leaves only the general layout.
    EXPECT_EQ(sent[0].data, cat(cat(cat({0x00}, kBroadcast), cat(bnep_mac(kPhoneA), u16(0x0800))), payload));
    peer_write_cfm(kCidB, 0);
    run();
    auto heard = prims_of<BNEP_LISTENER_DATA_IND_T>(bnep_rig.listener, BNEP_LISTENER_GROUP_DATA_IND);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(chain_bytes(heard[0]->frame), payload);
    // One that no listener takes does not come back to the user.
    bnep_rig_post(s_, bnep_extended_data_req(0x86DD, kCidA, 2, chain_of(payload), group.data(), from.data()));
    // Confirms B's copy so that the broadcast runs to its end; only then does an empty user
    // recorder prove anything.
    confirm_writes(kCidB);
    EXPECT_TRUE(bnep_rig.user.empty());
}

TEST_F(Bnep, a_listeners_broadcast_goes_to_every_connection_then_the_user) {
    nap();
    panu_joins(kCidA, kPhoneA);
    panu_joins(kCidB, kPhoneB);
    l2cap_mock_take();
    bnep_rig_clear();
    // No source address is filled in, and the task sends the frame as our own.
    auto *send = static_cast<BNEP_SEND_REQ_T *>(sched_zalloc(sizeof(BNEP_SEND_REQ_T)));
    send->type = BNEP_SEND_REQ;
    send->ether_type = 0x0806;
    std::vector<uint16_t> group = eth(kBroadcast);
    memcpy(send->dst_addr, group.data(), sizeof send->dst_addr);
    send->frame = chain_of({'q'});
    bnep_rig_post(s_, send);
    // From us: only the destination is named.
    Bytes expect = cat(cat({0x04}, kBroadcast), {0x08, 0x06, 'q'});
    // The newest connection is served first, as with a phone's broadcast, and A has to wait for
    // B's confirmation.
    EXPECT_EQ(writes_to(kCidB), std::vector<Bytes>{expect});
    l2cap_mock_take();
    peer_write_cfm(kCidB, 0);
    run();
    EXPECT_EQ(writes_to(kCidA), std::vector<Bytes>{expect});
    EXPECT_TRUE(bnep_rig.user.empty());
    peer_write_cfm(kCidA, 0);
    run();
    auto ind = prims_of<BNEP_DATA_IND_T>(bnep_rig.user, BNEP_DATA_IND);
    ASSERT_EQ(ind.size(), 1u);
    // The frame came from a listener and not from a channel, so there is no connection to name and
    // the id is 0.
    EXPECT_EQ(ind[0]->id, 0);
    EXPECT_TRUE(bnep_rig.listener.empty());
}

TEST_F(Bnep, a_role_change_on_the_only_connection_is_reported) {
    // The accept flags allow both role pairs. With only NAP for PANU, the reversed request below
    // would fall outside them.
    nap(0, kNapForPanu | BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP);
    panu_joins(kCidA, kPhoneA);
    bnep_rig_clear();
    // The only connection may turn round within the accept flags.
    peer_data(kCidA, bnep_setup_request(BNEP_ROLE_PANU, BNEP_ROLE_NAP), true);
    run();
    EXPECT_EQ(writes_to(kCidA), (std::vector<Bytes>{{0x01, 0x02, 0x00, 0x00}}));
    auto change = prims_of<BNEP_ROLE_CHANGE_IND_T>(bnep_rig.user, BNEP_ROLE_CHANGE_IND);
    ASSERT_EQ(change.size(), 1u);
    EXPECT_EQ(change[0]->loc_uuid, BNEP_ROLE_PANU);
    EXPECT_EQ(change[0]->rem_uuid, BNEP_ROLE_NAP);
}

TEST_F(Bnep, a_channel_holds_one_write_and_a_bounded_queue) {
    nap();
    panu_joins(kCidA, kPhoneA);
    l2cap_mock_take();
    std::vector<uint16_t> to = eth(kPhoneA), from = eth(kLocal);
    // Twelve frames are posted without a confirmation: one goes out, eight wait and the last three
    // find the queue full.
    for (int i = 0; i < 12; i++) {
        bnep_rig_post(s_, bnep_data_req(0x0800, kCidA, 1, chain_of({uint8_t(i)}), to.data(), from.data()));
    }
    EXPECT_EQ(writes_to(kCidA).size(), 1u);
    int written = 0;
    // Each confirmation releases the next queued frame. The loop stops at the first round with no
    // write; its limit of 16 exceeds the twelve frames posted, so it cannot hide a queue that grew
    // too long.
    for (int i = 0; i < 16; i++) {
        size_t now = of_type(l2cap_mock_take(), L2CA_DATAWRITE_REQ).size();
        if (now == 0) break;
        written += int(now);
        peer_write_cfm(kCidA, 0);
        run();
    }
    // The one in flight and eight queued; the rest were dropped.
    EXPECT_EQ(written, 9);
}

}  // namespace
