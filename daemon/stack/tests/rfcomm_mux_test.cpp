/*
 * Drives the RFCOMM multiplexer from both sides at once: user requests enter from above, L2CAP
 * events and raw phone frames from below, and RfcHarness collects what comes out in each
 * direction. A typical test feeds one stimulus, runs the scheduler when a request was queued, then
 * takes the user primitives or the sent frames and compares them. Taking empties the list, so a
 * check covers what happened since the previous take, and an unread leftover would show up in a
 * later comparison. The drive functions build on one another to bring a multiplexer to a given
 * point, and tables run them case by case on a fresh harness. The final test replaces the RFCOMM
 * task by a recorder that fills file-level variables.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "l2ca_lib.h"
#include "rfc_if.h"
#include "rfcomm_core.h"
#include "rfcomm_harness.h"

namespace {

// The copy has no terminating zero, so the request that takes it must carry the length itself:
// heap_copy("hi") goes with length 2. The block is handed on with the request, and the tests
// neither touch nor free it afterwards.
uint8_t *heap_copy(const char *text) {
    const size_t n = strlen(text);
    auto *b = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(n)));
    memcpy(b, text, n);
    return b;
}

// Relies on a primitive starting with its 16-bit type, which is read before the cast to T; the
// caller has to pair T with the right type. Of several matches the earliest wins, and none gives
// nullptr, hence the ASSERT_NE that follows the calls. The list is passed by value, but the result
// points at the primitive itself, so that has to outlive the list.
template <typename T>
T *first_of(std::vector<void *> prims, uint16_t type) {
    for (void *p : prims) {
        if (*static_cast<uint16_t *>(p) == type) {
            return static_cast<T *>(p);
        }
    }
    return nullptr;
}

// The eight values of a PN message. The frame size is fixed at 127 and goes low octet first as
// 0x7F, 0. In these tests cl is 0xF0 where credit flow is requested and 0xE0 where it is granted,
// and k is the number of initial credits.
Bytes pn_values(uint8_t dlci, uint8_t cl, uint8_t k) { return {dlci, cl, 0, 0, 0x7F, 0, 0, k}; }

// Walks one incoming connection through its whole set-up: L2CAP connection, configuration, SABM on
// DLCI 0, PN, SABM on the DLC, modem signals, then data with credits in both directions. Each step
// depends on the state left by the one before, so the blocks cannot be reordered.
TEST(RfcommMux, incoming_multiplexer_and_dlc_carry_credit_data_both_ways) {
    RfcHarness h;
    h.start_user();
    h.connect_ind(7);
    auto *first = first_of<RFC_START_IND_T>(h.take_user(), RFC_START_IND);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->baud_code, RFC_NO_BAUD);
    EXPECT_EQ(first->frame_size, 0);
    // The user answers twice while the multiplexer is set up. This response accepts the L2CAP
    // connection; the same call after the second indication accepts the configuration. The first
    // indication reports frame size 0 because the peer's MTU has not arrived yet.
    rfc_if_start_rsp(first->mux, 1, nullptr);
    h.run();
    ASSERT_EQ(h.l2cap.back().type, L2CA_CONNECT_RSP);
    EXPECT_EQ(h.l2cap.back().identifier, 7);
    EXPECT_EQ(h.l2cap.back().result, 0);

    // The peer's configuration is reported with its frame size before any answer.
    h.config_ind(2, {0x01, 0x02, 0x84, 0x00});
    auto *second = first_of<RFC_START_IND_T>(h.take_user(), RFC_START_IND);
    ASSERT_NE(second, nullptr);
    // The option bytes are type 1, length 2 and the value 0x0084, low octet first, so the MTU is
    // 132. Taking off 5 octets for RFCOMM framing leaves 127.
    EXPECT_EQ(second->frame_size, 127);
    EXPECT_EQ(h.l2cap.back().type, L2CA_CONNECT_RSP);
    rfc_if_start_rsp(first->mux, 1, nullptr);
    h.run();
    // One user response produces two L2CAP messages: our answer to the peer's options, then our
    // own request. They are read from the end of the list, and this guard keeps the index size() -
    // 2 in range.
    ASSERT_GE(h.l2cap.size(), 3u);
    EXPECT_EQ(h.l2cap[h.l2cap.size() - 2].type, L2CA_CONFIG_RSP);
    EXPECT_EQ(h.l2cap[h.l2cap.size() - 2].result, 0);
    EXPECT_EQ(h.l2cap.back().type, L2CA_CONFIG_REQ);
    EXPECT_EQ(h.l2cap.back().mtu, 132);
    h.config_cfm(0, 132);

    // SABM on DLCI 0 written out byte by byte: address 0x03, control 0x3F, length octet 0x01 for
    // no data, then the FCS. The UA has the same address and length with control 0x73, and its FCS
    // differs because it covers the control octet.
    h.frame({0x03, 0x3F, 0x01, 0x1C});
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{{0x03, 0x73, 0x01, 0xD7}}));
    auto *done = first_of<RFC_START_COMPLETE_IND_T>(h.take_user(), RFC_START_COMPLETE_IND);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->result, 0);
    EXPECT_EQ(done->frame_size, 127);

    // DLCI 2 is server channel 1 shifted left by one with direction bit 0. The phone opened the
    // multiplexer, so its commands carry C/R 1 and our UIH frames C/R 0. The message inside has a
    // C/R bit of its own: 0x83 is the PN command, 0x81 the response.
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x83, pn_values(2, 0xF0, 7))));
    auto *pn = first_of<RFC_PARNEG_IND_T>(h.take_user(), RFC_PARNEG_IND);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->server_channel, 1);
    EXPECT_EQ(pn->params.credit_flow, 1);
    EXPECT_EQ(pn->params.credits, 7);
    RfcPnParams answer{127, 1, 7};
    rfc_parneg_rsp(1, 1, &answer);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0x81, pn_values(2, 0xE0, 7)))}));

    // The SABM is passed up and not answered at once; the UA waits for the user's
    // rfc_establish_rsp. The UA repeats the C/R value of the SABM it answers, here 1, unlike our
    // UIH frames on this multiplexer.
    h.frame(peer_frame(2, 1, 0x3F, {}));
    EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_ESTABLISH_IND}));
    rfc_establish_rsp(1, 1, 1);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(2, 1, 0x73, {})}));

    // MSC from the phone: RTC, RTR and DV; answered with the same signals.
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0xE3, {0x0B, 0x8D})));
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0xE1, {0x0B, 0x8D}))}));
    auto *msc = first_of<RFC_SIGNAL_IND_T>(h.take_user(), RFC_CONTROL_IND);
    ASSERT_NE(msc, nullptr);
    // The value 0x0B has two meanings here. In the MSC message it is the DLC address, 2 << 2 | 3;
    // in value1 it is the user's form of the signal octet 0x8D.
    EXPECT_EQ(msc->value1, 0x0B);

    // Control 0xFF is UIH with the P/F bit set, which under credit flow means that a credit octet
    // follows the length. Without credits the control octet is 0xEF.
    h.frame(peer_frame(2, 1, 0xFF, {'h', 'e', 'l', 'l', 'o'}, 5));
    auto *data = first_of<RFC_DATAREAD_IND_T>(h.take_user(), RFC_DATAREAD_IND);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->credits, 5);
    ASSERT_EQ(data->length, 5);
    EXPECT_EQ(memcmp(data->buffer, "hello", 5), 0);
    // The payload has been copied behind the primitive into buffer, so the block chain must be
    // gone by the time the user sees it.
    EXPECT_EQ(data->data, nullptr);

    // The third argument is the credits granted to the peer and the fourth the length. Credits of
    // 3 turn the frame into 0xFF with a credit octet of 3 ahead of "hi".
    rfc_if_datawrite_req(1, 1, 3, 2, heap_copy("hi"));
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(2, 0, 0xFF, {'h', 'i'}, 3)}));
}

// The mirror image of the incoming case: here our side asks for the L2CAP channel, sends the SABM
// and opens the DLC. As the initiator it sends its commands and data with C/R 1, and the phone's
// UIH replies carry 0.
TEST(RfcommMux, outgoing_multiplexer_negotiates_and_opens_a_dlc) {
    RfcHarness h;
    h.start_user();
    RfcStartParams params{RFC_NO_BAUD, 127};
    rfc_if_start_req(&RfcHarness::kPhone, 3, &params);
    h.run();
    ASSERT_EQ(h.l2cap.back().type, L2CA_CONNECT_REQ);
    h.connect_cfm(0);
    EXPECT_EQ(h.l2cap.back().type, L2CA_CONFIG_REQ);
    EXPECT_EQ(h.l2cap.back().mtu, 132);
    h.config_ind(1, {0x01, 0x02, 0x84, 0x00});
    EXPECT_EQ(h.l2cap.back().type, L2CA_CONFIG_RSP);
    // SABM has to wait until both directions of the L2CAP channel are configured. The peer's
    // options have been answered, but our own request is still unconfirmed, so no frame may have
    // gone out yet.
    EXPECT_TRUE(h.take_frames().empty());
    h.config_cfm(0, 132);
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{{0x03, 0x3F, 0x01, 0x1C}}));
    h.frame({0x03, 0x73, 0x01, 0xD7});
    auto *cfm = first_of<RFC_START_CFM_T>(h.take_user(), RFC_START_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->mux, 1);

    RfcPnParams pn{127, 1, 7};
    // The third argument, 3, is the phone's server channel and gives DLCI 6 (3 << 1, direction bit
    // 0). Later requests for control and data name the same DLC by the second argument, 1, and
    // still come out on DLCI 6.
    rfc_parneg_req(1, 1, 3, &pn);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 1, 0xEF, peer_command(0x83, pn_values(6, 0xF0, 7)))}));
    h.frame(peer_frame(0, 0, 0xEF, peer_command(0x81, pn_values(6, 0xE0, 4))));
    auto *pn_cfm = first_of<RFC_PARNEG_IND_T>(h.take_user(), RFC_PARNEG_CFM);
    ASSERT_NE(pn_cfm, nullptr);
    EXPECT_EQ(pn_cfm->params.credit_flow, 1);
    // The phone grants 4 credits although 7 were offered to it; the user has to be told the peer's
    // figure, not its own.
    EXPECT_EQ(pn_cfm->params.credits, 4);

    rfc_establish_req(1, 1, 3);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(6, 1, 0x3F, {})}));
    h.frame(peer_frame(6, 1, 0x73, {}));
    auto *est = first_of<RFC_DLC_IND_T>(h.take_user(), RFC_ESTABLISH_CFM);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->result, 0);

    rfc_control_req(1, 1, 0x0B, 0);
    h.run();
    // The signal value 0x0B becomes 0x8D on the wire, the reverse of the incoming case. The
    // address octet is now 0x1B, which is 6 << 2 | 3.
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 1, 0xEF, peer_command(0xE3, {0x1B, 0x8D}))}));
    rfc_if_datasend_req(1, 1, 0, 2, heap_copy("ok"));
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(6, 1, 0xEF, {'o', 'k'})}));
    // The list must hold this one confirmation and nothing else, so it also shows that sending the
    // MSC command raised no primitive before the phone answered it.
    EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_DATAWRITE_CFM}));
}

// One row of the failure table. The drive function brings a new harness to the failure and leaves
// in it just what the row compares, so set-up primitives and frames have to be taken out before it
// returns.
struct Failure {
    const char *what;
    void (*drive)(RfcHarness &h);
    std::vector<uint16_t> user;   // upstream types expected, in order
    bool l2cap_closed;
    std::vector<Bytes> sent;      // frames expected
};

// Repeats the incoming set-up up to the point where a SABM is awaited. The set-up primitives are
// dropped before the bad frame, so an empty expected list means that the frame itself caused
// nothing.
void sabm_with_bad_fcs(RfcHarness &h) {
    h.start_user();
    h.connect_ind();
    rfc_if_start_rsp(1, 1, nullptr);
    h.run();
    h.config_ind(2, {0x01, 0x02, 0x84, 0x00});
    rfc_if_start_rsp(1, 1, nullptr);
    h.run();
    h.config_cfm(0, 132);
    h.take_user();
    // The correct FCS for this SABM is 0x1C; a last octet of 0x1D is wrong by one bit.
    h.frame({0x03, 0x3F, 0x01, 0x1D});
}

// An outgoing multiplexer whose SABM on DLCI 0 went out.
void outgoing_until_sabm(RfcHarness &h) {
    h.start_user();
    RfcStartParams params{RFC_NO_BAUD, 127};
    rfc_if_start_req(&RfcHarness::kPhone, 3, &params);
    h.run();
    h.connect_cfm(0);
    h.config_ind(1, {0x01, 0x02, 0x84, 0x00});
    h.config_cfm(0, 132);
    // Drops our own SABM, so the rows built on this function can expect an empty list of sent
    // frames.
    h.take_frames();
}

// A DM in place of the UA ends the attempt at once. The user gets RFC_START_CFM with
// RFC_DM_RECEIVED, and the L2CAP channel is closed without waiting for a timer.
void dm_answers_sabm(RfcHarness &h) {
    outgoing_until_sabm(h);
    h.frame(peer_frame(0, 1, 0x1F, {}));
}

// Brackets the 60 s limit: nothing may reach the user after 59.9 s, and the timeout must have
// struck by 60.1 s.
void sabm_unanswered(RfcHarness &h) {
    outgoing_until_sabm(h);
    h.advance_ms(59900);
    EXPECT_TRUE(h.user.empty());
    h.advance_ms(200);
}

// The phone's DISC is answered with UA, but the L2CAP channel is kept for another 5 s. After 4.9 s
// the newest L2CAP message is still the data write that carried the UA; by 5.1 s it has to be the
// disconnect request.
void peer_disc_with_open_dlc(RfcHarness &h) {
    h.open_incoming_mux();
    h.open_incoming_dlc();
    h.take_user();
    h.frame(peer_frame(0, 1, 0x53, {}));
    h.advance_ms(4900);
    EXPECT_EQ(h.l2cap.back().type, L2CA_DATAWRITE_REQ);
    h.advance_ms(200);
}

// Unlike the DISC case there is no waiting time: no clock is advanced, yet the table expects the
// L2CAP disconnect request.
void dm_on_open_mux(RfcHarness &h) {
    h.open_incoming_mux();
    h.frame(peer_frame(0, 1, 0x1F, {}));
}

TEST(RfcommMux, failures_end_the_multiplexer_as_the_peer_caused) {
    const Failure cases[] = {
        {"a SABM with a wrong FCS is dropped without answer", sabm_with_bad_fcs, {}, false, {}},
        {"DM on DLCI 0 refuses the multiplexer", dm_answers_sabm, {RFC_START_CFM}, true, {}},
        {"60 s without UA times the multiplexer out", sabm_unanswered, {RFC_START_CFM, RFC_RELEASE_IND}, true, {}},
        {"the peer's DISC releases the DLC, and L2CAP closes 5 s later", peer_disc_with_open_dlc,
         {RFC_DLC_RELEASE_IND, RFC_RELEASE_IND}, true, {{0x03, 0x73, 0x01, 0xD7}}},
        {"DM on DLCI 0 of an open multiplexer ends it with its L2CAP channel", dm_on_open_mux, {RFC_RELEASE_IND},
         true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RfcHarness h;
        c.drive(h);
        // The list is taken once and kept, because it is searched again below for the result codes
        // after the order of types has been compared.
        auto prims = h.take_user();
        std::vector<uint16_t> types;
        for (void *p : prims) {
            types.push_back(*static_cast<uint16_t *>(p));
        }
        EXPECT_EQ(types, c.user);
        EXPECT_EQ(h.take_frames(), c.sent);
        // Looks at the newest L2CAP message alone, so a disconnect request followed by more
        // traffic would count as not closed.
        EXPECT_EQ(!h.l2cap.empty() && h.l2cap.back().type == L2CA_DISCONNECT_REQ, c.l2cap_closed);
        if (c.l2cap_closed) {
            EXPECT_EQ(rfc_state.mux_count, 0);
        }
        if (auto *cfm = first_of<RFC_START_CFM_T>(prims, RFC_START_CFM)) {
            // Two rows produce this confirmation, and the drive pointer tells them apart: a DM
            // gives RFC_DM_RECEIVED, silence gives RFC_TIMEOUT. A new row that yields
            // RFC_START_CFM with another result needs this choice extended.
            EXPECT_EQ(cfm->result, c.drive == dm_answers_sabm ? RFC_DM_RECEIVED : RFC_TIMEOUT);
        }
        if (auto *rel = first_of<RFC_DLC_IND_T>(prims, RFC_DLC_RELEASE_IND)) {
            EXPECT_EQ(rel->result, RFC_LINK_LOST);
        }
    }
}

// Credits must not wait behind data, or a peer that has run out of them could stay blocked. The
// grant of 2 is requested last, yet goes out between "a" and "b".
TEST(RfcommMux, credit_only_frame_goes_ahead_of_queued_data) {
    RfcHarness h;
    h.open_incoming_mux();
    h.open_incoming_dlc();
    // With write confirmations held back, "a" stays outstanding at L2CAP and "b" waits in the
    // queue. Confirmed at once, both would be gone before the credit request and there would be
    // nothing to overtake.
    h.confirm_writes = false;
    rfc_if_datawrite_req(1, 1, 0, 1, heap_copy("a"));
    rfc_if_datawrite_req(1, 1, 0, 1, heap_copy("b"));
    h.run();
    rfc_if_datawrite_req(1, 1, 2, 0, nullptr);
    h.run();
    // Each confirmation lets the next frame go; three of them cover "a", the credit frame and "b".
    h.confirm_write();
    h.confirm_write();
    h.confirm_write();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(2, 0, 0xEF, {'a'}), peer_frame(2, 0, 0xFF, {}, 2),
                                                   peer_frame(2, 0, 0xEF, {'b'})}));
}

// Three separate situations, each in its own block with a new harness, so no state carries over
// from one to the next.
TEST(RfcommMux, mended_faults_stay_mended) {
    {
        SCOPED_TRACE("a send longer than the frame size is answered with a failure");
        RfcHarness h;
        h.open_incoming_mux();
        h.open_incoming_dlc();
        RfcPnParams small{30, 1, 0};
        rfc_parneg_req(1, 1, 0, &small);  // renegotiation of an open DLC keeps its size
        h.run();
        h.take_user();
        // 128 octets is one more than the frame size of 127. The refusal comes back as
        // RFC_DATAWRITE_CFM with a nonzero result, and no part of the data may be sent.
        std::string big(128, 'x');
        rfc_if_datasend_req(1, 1, 0, static_cast<uint16_t>(big.size()), heap_copy(big.c_str()));
        h.run();
        auto *cfm = first_of<RFC_DLC_IND_T>(h.take_user(), RFC_DATAWRITE_CFM);
        ASSERT_NE(cfm, nullptr);
        EXPECT_NE(cfm->result, 0);
        EXPECT_TRUE(h.take_frames().empty());
    }
    {
        SCOPED_TRACE("a SABM before the user's PN answer completes once the user accepts");
        RfcHarness h;
        h.open_incoming_mux();
        h.frame(peer_frame(0, 1, 0xEF, peer_command(0x83, pn_values(2, 0xF0, 7))));
        h.frame(peer_frame(2, 1, 0x3F, {}));
        // Both indications go up in the order the frames came in, although the PN has not been
        // answered yet.
        EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_PARNEG_IND, RFC_ESTABLISH_IND}));
        RfcPnParams answer{127, 1, 7};
        rfc_parneg_rsp(1, 1, &answer);
        rfc_establish_rsp(1, 1, 1);
        h.run();
        auto frames = h.take_frames();
        // Two frames are due, the PN response and then the UA. The size is asserted first so that
        // frames[1] exists.
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1], peer_frame(2, 1, 0x73, {}));
        h.frame(peer_frame(2, 1, 0xFF, {'z'}, 1));
        EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_DATAREAD_IND}));
    }
    {
        SCOPED_TRACE("a frame whose length field disagrees with its block is dropped");
        RfcHarness h;
        h.open_incoming_mux();
        h.open_incoming_dlc();
        Bytes f = peer_frame(2, 1, 0xEF, {'a', 'b', 'c'});
        // The length octet holds the count shifted left with the extension bit set: 40 << 1 | 1 is
        // 0x51, against 3 octets really present. The FCS of a UIH frame covers address and control
        // but not the length, so it still matches and the frame has to be dropped for its length.
        f[2] = static_cast<uint8_t>(40 << 1 | 1);
        h.frame(f);
        EXPECT_TRUE(h.user.empty());
    }
}

TEST(RfcommMux, control_channel_answers_what_it_does_not_support) {
    RfcHarness h;
    h.open_incoming_mux();
    h.open_incoming_dlc();
    // Under credit flow FCoff is not supported; an unknown type neither; Test is echoed.
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x63, {})));
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0xFF, {})));
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x23, {1, 2, 3})));
    // The refusal, type 0x11, carries the refused type octet as its value, so the peer can tell
    // which command was meant: 0x63 and 0xFF come back unchanged. The Test reply 0x21 returns the
    // three octets it was sent.
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0x11, {0x63})),
                                                   peer_frame(0, 0, 0xEF, peer_command(0x11, {0xFF})),
                                                   peer_frame(0, 0, 0xEF, peer_command(0x21, {1, 2, 3}))}));
    // A command for a DLC that does not exist is answered with DM.
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0xE3, {0x13, 0x8D})));
    // Address 0x13 is 4 << 2 | 3, so the command names DLCI 4 while DLCI 2 alone is open. The DM
    // goes out on DLCI 4 itself, not on the control channel.
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(4, 1, 0x1F, {})}));
}

// Exchanges port settings and line status in both directions on a live DLC, then configures L2CAP
// anew. The commands we send here are answered by the phone, which the long wait at the end
// depends on.
TEST(RfcommMux, port_negotiation_line_status_and_reconfiguration_on_an_open_dlc) {
    RfcHarness h;
    h.open_incoming_mux();
    h.open_incoming_dlc();
    h.take_user();
    const uint8_t dlci2 = 0x0B;
    // 115200 bit/s, 8 data bits, 1 stop bit, no parity, no flow control, XON/XOFF, every parameter.
    const Bytes port = {dlci2, 0x07, 0x03, 0x00, 0x11, 0x13, 0xFF, 0x3F};

    // The peer's query: the user answers, the response carries the answer.
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x93, {dlci2})));
    auto *query = first_of<RFC_PORTNEG_IND_T>(h.take_user(), RFC_PORTNEG_IND);
    ASSERT_NE(query, nullptr);
    // A PN-style message with the address octet alone and no settings is a query; with the seven
    // setting octets after it the same command sets values, and query is 0.
    EXPECT_EQ(query->query, 1);
    EXPECT_EQ(query->server_channel, 1);
    RfcPortParams answer{0x07, 3, 0, 0, 0, 0, 0x11, 0x13, 0x3FFF};
    rfc_portneg_rsp(1, 1, &answer);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0x91, port))}));

    // The peer's settings reach the user decoded.
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x93, {dlci2, 0x03, 0x2B, 0x02, 0x11, 0x13, 0x7F, 0x00})));
    auto *set = first_of<RFC_PORTNEG_IND_T>(h.take_user(), RFC_PORTNEG_IND);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->query, 0);
    EXPECT_EQ(set->params.baud_rate, 0x03);
    // The octet 0x2B is 10 1011 in binary: the low two bits give data bits 3, bit 2 gives stop
    // bits 0, bit 3 gives parity 1, and the two bits above give parity type 2.
    EXPECT_EQ(set->params.data_bits, 3);
    EXPECT_EQ(set->params.stop_bits, 0);
    EXPECT_EQ(set->params.parity, 1);
    EXPECT_EQ(set->params.parity_type, 2);
    EXPECT_EQ(set->params.flow_control, 0x02);
    EXPECT_EQ(set->params.parameter_mask, 0x007F);

    // Ours: a command (C/R 0 from the responder), the peer's answer confirms it and stops the timer.
    rfc_portneg_req(1, 1, 0, 0, &answer);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0x93, port))}));
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x91, port)));
    auto *cfm = first_of<RFC_PORTNEG_IND_T>(h.take_user(), RFC_PORTNEG_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->params.baud_rate, 0x07);
    EXPECT_EQ(cfm->params.parameter_mask, 0x3FFF);

    // Line status: ours goes out as a command and its answer stops the timer;
    // the peer's is reported and echoed back as the response.
    rfc_linestatus_req(1, 1, 1, 2);
    h.run();
    // The two arguments share one octet, the first in bit 0 and the second above it: 1 | 2 << 1 is
    // 0x05. The peer's 0x09 splits the same way into 1 and 4.
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0x53, {dlci2, 0x05}))}));
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x51, {dlci2, 0x05})));
    h.frame(peer_frame(0, 1, 0xEF, peer_command(0x53, {dlci2, 0x09})));
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(0, 0, 0xEF, peer_command(0x51, {dlci2, 0x09}))}));
    auto *rls = first_of<RFC_SIGNAL_IND_T>(h.take_user(), RFC_LINESTATUS_IND);
    ASSERT_NE(rls, nullptr);
    EXPECT_EQ(rls->value1, 1);
    EXPECT_EQ(rls->value2, 4);

    // The peer configures the open channel again: the same frame size is
    // accepted (and our side configured again), another one refused.
    const size_t before = h.l2cap.size();
    h.config_ind(9, {0x01, 0x02, 0x84, 0x00});
    ASSERT_EQ(h.l2cap.size(), before + 2);
    EXPECT_EQ(h.l2cap[before].type, L2CA_CONFIG_RSP);
    EXPECT_EQ(h.l2cap[before].identifier, 9);
    EXPECT_EQ(h.l2cap[before].result, 0);
    EXPECT_EQ(h.l2cap[before + 1].type, L2CA_CONFIG_REQ);
    // The value 0x0040 offers an MTU of 64 where 132 was agreed. The list grows by one message
    // this time: a refusal, with no configuration request of ours after it.
    h.config_ind(10, {0x01, 0x02, 0x40, 0x00});
    ASSERT_EQ(h.l2cap.size(), before + 3);
    EXPECT_EQ(h.l2cap.back().type, L2CA_CONFIG_RSP);
    EXPECT_NE(h.l2cap.back().result, 0);

    // Nothing left waiting for an answer: the channel stays open.
    h.advance_ms(70000);
    // 70 s is longer than the 60 s after which an unanswered SABM ends the multiplexer, so a timer
    // left running by one of the exchanges above would be likely to show here.
    EXPECT_TRUE(h.take_user().empty());
    EXPECT_NE(h.l2cap.back().type, L2CA_DISCONNECT_REQ);
    h.frame(peer_frame(2, 1, 0xFF, {'k'}, 1));
    EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_DATAREAD_IND}));
}

// Posts an indication straight to the interface queue, as RFCOMM would, with its payload split
// over two blocks. The user must get a single run of 3 + 4 = 7 octets in buffer.
TEST(RfcommInterface, flattens_data_and_sends_credit_only_writes) {
    RfcHarness h;
    h.open_incoming_mux();
    h.open_incoming_dlc();
    // Zeroed memory matters here: data has to start out null, since mblk_append builds the chain
    // from it.
    auto *ind = static_cast<RFC_DATAREAD_IND_T *>(sched_zalloc(sizeof(RFC_DATAREAD_IND_T)));
    ind->type = RFC_DATAREAD_IND;
    for (const char *part : {"abc", "defg"}) {
        MBLK_T *b = mblk_create(static_cast<uint16_t>(strlen(part)));
        memcpy(b->buffer, part, strlen(part));
        mblk_append(&ind->data, b);
    }
    sched_post(RFC_IF_QUEUE, RFCOMM_PRIM, ind);
    h.run();
    auto *flat = first_of<RFC_DATAREAD_IND_T>(h.take_user(), RFC_DATAREAD_IND);
    ASSERT_NE(flat, nullptr);
    ASSERT_EQ(flat->length, 7);
    EXPECT_EQ(memcmp(flat->buffer, "abcdefg", 7), 0);

    // Length 0 with a null buffer is a valid request as long as it grants credits; it gives a
    // frame with a credit octet of 2 and no data.
    rfc_if_datawrite_req(1, 1, 2, 0, nullptr);
    h.run();
    EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(2, 0, 0xFF, {}, 2)}));
}

} // namespace

namespace {

// Gathers the result of each connect response for one channel, so the caller can check both the
// value and that there was exactly one. An unanswered channel gives an empty list.
std::vector<uint16_t> connect_answers(const RfcHarness &h, uint16_t cid) {
    std::vector<uint16_t> results;
    for (const auto &r : h.l2cap) {
        if (r.type == L2CA_CONNECT_RSP && r.cid == cid) {
            results.push_back(r.result);
        }
    }
    return results;
}

// Steps that leave the phone's multiplexer in one state of its set-up.
struct MuxStage {
    const char *what;
    void (*drive)(RfcHarness &h);
    uint8_t state;
};

void incoming_waiting_for_user(RfcHarness &h) {
    h.start_user();
    h.connect_ind(7);
}

void incoming_configuring(RfcHarness &h) {
    incoming_waiting_for_user(h);
    rfc_if_start_rsp(1, 1, nullptr);
    h.run();
}

// Stops just before the phone's SABM: both directions are configured and the user has given its
// second response.
void incoming_waiting_for_sabm(RfcHarness &h) {
    incoming_configuring(h);
    h.config_ind(2, {0x01, 0x02, 0x84, 0x00});
    rfc_if_start_rsp(1, 1, nullptr);
    h.run();
    h.config_cfm(0, 132);
}

// The SABM is left in the frame list, as the test that uses this stage does not compare frames.
void outgoing_sabm_sent(RfcHarness &h) {
    h.start_user();
    RfcStartParams params{RFC_NO_BAUD, 127};
    rfc_if_start_req(&RfcHarness::kPhone, 3, &params);
    h.run();
    h.connect_cfm(0);
    h.config_ind(1, {0x01, 0x02, 0x84, 0x00});
    h.config_cfm(0, 132);
}

void open_with_dlc(RfcHarness &h) {
    h.open_incoming_mux();
    h.open_incoming_dlc();
}

// One phone gets one multiplexer. A further channel must be refused with result 4 whatever the
// set-up has reached, without the user hearing of it and without the existing multiplexer changing
// state or L2CAP channel.
TEST(RfcommMux, further_l2cap_channel_from_the_phone_is_answered_in_every_state) {
    const MuxStage stages[] = {
        {"incoming, waiting for the user", incoming_waiting_for_user, 2},
        {"incoming, configuring", incoming_configuring, 3},
        {"outgoing, SABM sent", outgoing_sabm_sent, 4},
        {"incoming, waiting for SABM", incoming_waiting_for_sabm, 5},
        {"open with a DLC", open_with_dlc, 6},
    };
    for (const auto &stage : stages) {
        SCOPED_TRACE(stage.what);
        RfcHarness h;
        stage.drive(h);
        RfcMux *m = rfc_mux_by_id(1);
        ASSERT_NE(m, nullptr);
        // The record is looked up once and read again after the refusal, so the checks below look
        // at the same multiplexer.
        ASSERT_EQ(m->state, stage.state);
        h.take_user();
        h.connect_ind(9, 0x0050);
        EXPECT_EQ(connect_answers(h, 0x0050), (std::vector<uint16_t>{4}));
        EXPECT_TRUE(h.take_user().empty());
        EXPECT_EQ(m->state, stage.state);
        EXPECT_EQ(m->l2cap_cid, RfcHarness::kCid);
    }
}

// The channel numbers run from 0x0100 to 0x02F3 without repeating, so answers can be counted by
// channel even though the identifiers wrap after 255: i = 254 uses 255 and i = 255 uses 1 again.
TEST(RfcommMux, flood_of_l2cap_channels_on_an_open_multiplexer_gets_one_answer_each) {
    RfcHarness h;
    open_with_dlc(h);
    constexpr uint16_t kFlood = 500;
    for (uint16_t i = 0; i < kFlood; ++i) {
        // Identifiers run through 1..255, so some equal the multiplexer's own.
        h.connect_ind(static_cast<uint8_t>(1 + i % 255), static_cast<uint16_t>(0x0100 + i));
    }
    size_t answered = 0;
    for (uint16_t i = 0; i < kFlood; ++i) {
        answered += connect_answers(h, static_cast<uint16_t>(0x0100 + i)).size();
    }
    EXPECT_EQ(answered, kFlood);
    // The DLC opened before the flood still has to deliver data.
    h.frame(peer_frame(2, 1, 0xFF, {'k'}, 1));
    EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_DATAREAD_IND}));
}

// During the guard time the multiplexer can still be found by its number but is in state 0.
// Requests then have to be answered with an error so the user is not left waiting.
TEST(RfcommMux, request_on_a_multiplexer_the_peer_closed_is_refused) {
    RfcHarness h;
    h.open_incoming_mux();
    h.frame(peer_frame(0, 1, 0x53, {}));  // DISC on DLCI 0: closed, guard timer running
    ASSERT_EQ(rfc_mux_by_id(1)->state, 0);
    h.take_user();
    rfc_establish_req(1, 1, 3);
    RfcPnParams pn{127, 1, 7};
    rfc_parneg_req(1, 1, 3, &pn);
    h.run();
    auto up = h.take_user();
    auto *est = first_of<RFC_DLC_IND_T>(up, RFC_ESTABLISH_CFM);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->result, RFC_WRONG_STATE);
    // The two requests fail in different ways: a refused establish comes back as its own
    // confirmation, a refused parameter negotiation as a release of the DLC. Both carry
    // RFC_WRONG_STATE.
    auto *pn_refused = first_of<RFC_DLC_IND_T>(up, RFC_DLC_RELEASE_IND);
    ASSERT_NE(pn_refused, nullptr);
    EXPECT_EQ(pn_refused->result, RFC_WRONG_STATE);
}

// A second DLC from the phone on a multiplexer that already carries one,
// for either side having opened the multiplexer.
struct SecondDlc {
    const char *what;
    void (*open_first)(RfcHarness &h);
    uint8_t dlci;  // the unit's server channel 2 as the phone addresses it
    uint8_t cr;    // C/R of the phone's commands
};

// The phone is the responder here, so its PN reply travels in a UIH frame with C/R 0, while its UA
// carries C/R 1 because it answers a command of ours.
void outgoing_mux_with_dlc(RfcHarness &h) {
    h.open_outgoing_mux();
    RfcPnParams pn{127, 1, 7};
    rfc_parneg_req(1, 1, 3, &pn);
    h.run();
    h.frame(peer_frame(0, 0, 0xEF, peer_command(0x81, pn_values(6, 0xE0, 4))));
    rfc_establish_req(1, 1, 3);
    h.run();
    h.frame(peer_frame(6, 1, 0x73, {}));
}

TEST(RfcommMux, second_dlc_from_the_phone_opens_on_an_open_multiplexer) {
    const SecondDlc cases[] = {
        {"the phone opened the multiplexer", open_with_dlc, 4, 1},
        {"the unit opened the multiplexer", outgoing_mux_with_dlc, 5, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RfcHarness h;
        c.open_first(h);
        // A further registration is made before the phone addresses server channel 2. What it and
        // the set-up left behind is taken out next, so the exact comparisons start from empty
        // lists.
        rfc_if_register_req();
        h.run();
        h.take_user();
        h.take_frames();
        h.frame(peer_frame(0, c.cr, 0xEF, peer_command(0x83, pn_values(c.dlci, 0xF0, 7))));
        EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_PARNEG_IND}));
        RfcPnParams answer{127, 1, 7};
        rfc_parneg_rsp(1, 2, &answer);
        h.run();
        h.take_frames();
        h.frame(peer_frame(c.dlci, c.cr, 0x3F, {}));
        EXPECT_EQ(h.user_types(), (std::vector<uint16_t>{RFC_ESTABLISH_IND}));
        rfc_establish_rsp(1, 2, 1);
        h.run();
        // The UA carries the same C/R as the SABM it answers, which is why c.cr serves for both
        // directions.
        EXPECT_EQ(h.take_frames(), (std::vector<Bytes>{peer_frame(c.dlci, c.cr, 0x73, {})}));
        h.frame(peer_frame(c.dlci, c.cr, 0xFF, {'z'}, 1));
        auto *data = first_of<RFC_DATAREAD_IND_T>(h.take_user(), RFC_DATAREAD_IND);
        ASSERT_NE(data, nullptr);
        // DLCI 4 and DLCI 5 both have to reach the user as server channel 2; the direction bit
        // must not leak into the number.
        EXPECT_EQ(data->server_channel, 2);
    }
}

} // namespace

namespace {

// What reached RFCOMM's queue: each request's class and bytes.
struct Queued {
    uint16_t cls;
    Bytes bytes;
};
std::vector<Queued> rfc_queue_seen;
// Has to be set to the size of the primitive before the scheduler runs, since the recorder copies
// this many octets from each block. A size larger than the block would read past its end.
size_t rfc_queue_record_size = 0;

// Stands in for the RFCOMM task, so requests are recorded and not carried out. The bytes are
// copied before the primitive is freed, and the queue is emptied in one go.
void rfc_queue_recorder(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(RFC_QUEUE, &cls, &p)) {
        auto *b = static_cast<uint8_t *>(p);
        rfc_queue_seen.push_back({cls, Bytes(b, b + rfc_queue_record_size)});
        rfc_free_prim(p);
    }
}

void register_rfc_queue_recorder(Scheduler *s) {
    sched_register_task(&RFC_QUEUE, nullptr, nullptr, rfc_queue_recorder, s, 0);
}

// The two functions must make the same call with the same arguments, one through rfc_if_ and one
// through the rfc_ builder. The size is that of the primitive both of them build.
struct Forwarding {
    const char *wrapper;
    void (*through_wrapper)();
    void (*through_builder)();
    size_t size;
};

// These live at namespace scope because the lambdas in the table have to convert to plain function
// pointers and so cannot capture anything.
const RfcPnParams kPn{121, 1, 5};
const RfcPortParams kPort{3, 3, 0, 1, 2, 0x01, 0x11, 0x13, 0x3F7F};

TEST(RfcommInterface, wrappers_put_the_builders_requests_on_rfcomm_queue_unchanged) {
    const Forwarding cases[] = {
        {"rfc_if_release_req", [] { rfc_if_release_req(3); }, [] { rfc_release_req(3); }, sizeof(RFC_MUX_REQ_T)},
        {"rfc_if_establish_req", [] { rfc_if_establish_req(3, 4, 5); }, [] { rfc_establish_req(3, 4, 5); },
         sizeof(RFC_ESTABLISH_REQ_T)},
        {"rfc_if_establish_rsp", [] { rfc_if_establish_rsp(3, 4, 1); }, [] { rfc_establish_rsp(3, 4, 1); },
         sizeof(RFC_ESTABLISH_RSP_T)},
        {"rfc_if_dlc_release_req", [] { rfc_if_dlc_release_req(3, 4); }, [] { rfc_dlc_release_req(3, 4); },
         sizeof(RFC_DLC_REQ_T)},
        {"rfc_if_fcon_req", [] { rfc_if_fcon_req(3); }, [] { rfc_fcon_req(3); }, sizeof(RFC_MUX_REQ_T)},
        {"rfc_if_fcoff_req", [] { rfc_if_fcoff_req(3); }, [] { rfc_fcoff_req(3); }, sizeof(RFC_MUX_REQ_T)},
        {"rfc_if_control_req", [] { rfc_if_control_req(3, 4, 0x0B, 2); }, [] { rfc_control_req(3, 4, 0x0B, 2); },
         sizeof(RFC_CONTROL_REQ_T)},
        {"rfc_if_parneg_req", [] { rfc_if_parneg_req(3, 4, 5, &kPn); }, [] { rfc_parneg_req(3, 4, 5, &kPn); },
         sizeof(RFC_PARNEG_REQ_T)},
        {"rfc_if_parneg_rsp", [] { rfc_if_parneg_rsp(3, 4, &kPn); }, [] { rfc_parneg_rsp(3, 4, &kPn); },
         sizeof(RFC_PARNEG_RSP_T)},
        {"rfc_if_portneg_req", [] { rfc_if_portneg_req(3, 4, 5, 0, &kPort); },
         [] { rfc_portneg_req(3, 4, 5, 0, &kPort); }, sizeof(RFC_PORTNEG_REQ_T)},
        {"rfc_if_portneg_rsp", [] { rfc_if_portneg_rsp(3, 4, &kPort); }, [] { rfc_portneg_rsp(3, 4, &kPort); },
         sizeof(RFC_PORTNEG_RSP_T)},
    };
    Scheduler *sched = sched_init_with_tasks(0, register_rfc_queue_recorder);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wrapper);
        rfc_queue_seen.clear();
        rfc_queue_record_size = c.size;
        // The builder goes first, so entry 0 is the reference and entry 1 the wrapper's request.
        c.through_builder();
        c.through_wrapper();
        sched_run_until_idle(sched, 100);
        ASSERT_EQ(rfc_queue_seen.size(), 2u);
        EXPECT_EQ(rfc_queue_seen[1].cls, RFCOMM_PRIM);
        // Whole records are compared, so a wrapper that swapped or lost an argument would be
        // caught without naming the fields.
        EXPECT_EQ(rfc_queue_seen[1].bytes, rfc_queue_seen[0].bytes);
    }
    deinit_sched(sched);
    free_sched(sched);
}

} // namespace
