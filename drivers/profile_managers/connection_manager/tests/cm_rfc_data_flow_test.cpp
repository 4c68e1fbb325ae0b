// RFCOMM data through the connection manager: AT lines out under credit and
// legacy flow control, indications paced by CM_DATA_RES, credit return,
// modem status, port negotiation and a peer that floods.
#include "cm_rfc_data_fixture.h"

namespace {

using namespace cm_rfc_data_fixture;

// The first line carries all 3 owed credits and the second carries 0, so no credit is returned
// twice. Each line also uses up one of the peer's 2 credits, which leaves send_credits at 0.
TEST_F(CmRfcData, at_lines_go_out_with_the_owed_credits_while_the_peer_grants_them) {
    CmRfcConnection &r = connected(true, 2);
    r.credits_owed = 3;
    send_line("AT+BRSF=127\r");
    send_line("AT+CIND=?\r");
    ASSERT_EQ(sent(), (std::vector<std::string>{"AT+BRSF=127\r", "AT+CIND=?\r"}));
    EXPECT_EQ(rfc()[0]->as<RFC_DATAWRITE_REQ_T>()->credits, 3);
    EXPECT_EQ(rfc()[1]->as<RFC_DATAWRITE_REQ_T>()->credits, 0);
    EXPECT_EQ(r.send_credits, 0);
    write_cfm();
    write_cfm();
    EXPECT_EQ(count(user(), CM_DATA_CFM), 2u);
}

// A profile that sends before its confirm while no credit is left: each
// request waits its turn and each gets its confirm.
TEST_F(CmRfcData, requests_waiting_for_credits_are_all_sent_and_confirmed_in_order) {
    connected(true, 0);
    send_line("AT+CIND?\r");
    send_line("AT+CMER=3,0,0,1\r");
    send_line("AT+CHLD=?\r");
    EXPECT_TRUE(sent().empty());
    // Two credits free exactly two of the three waiting lines, oldest first. The third stays until
    // the next single credit arrives.
    peer_data("", 2);
    EXPECT_EQ(sent(), (std::vector<std::string>{"AT+CIND?\r", "AT+CMER=3,0,0,1\r"}));
    peer_data("", 1);
    EXPECT_EQ(sent(), (std::vector<std::string>{"AT+CIND?\r", "AT+CMER=3,0,0,1\r", "AT+CHLD=?\r"}));
    for (int i = 0; i < 3; i++) write_cfm();
    EXPECT_EQ(count(user(), CM_DATA_CFM), 3u);
}

// Without credit flow, send_credits is 0 throughout and does not block anything; only the peer's
// flow-off holds the lines. One flow-on releases both of them, in the order they were requested.
TEST_F(CmRfcData, legacy_flow_holds_requests_while_the_peer_stops_us_and_sends_them_when_it_lets_us_go) {
    connected(false, 0);
    mux_ind(RFC_FCOFF_IND);
    send_line("AT+CLCC\r");
    send_line("AT+COPS?\r");
    EXPECT_TRUE(sent().empty());
    mux_ind(RFC_FCON_IND);
    EXPECT_EQ(sent(), (std::vector<std::string>{"AT+CLCC\r", "AT+COPS?\r"}));
    // Legacy flow has no credits to return, so the credit field must stay 0 on every write.
    for (const CmRigMessage *m : rfc()) EXPECT_EQ(m->as<RFC_DATAWRITE_REQ_T>()->credits, 0);
    write_cfm();
    write_cfm();
    EXPECT_EQ(count(user(), CM_DATA_CFM), 2u);
}

// Two ways to miss: channel 9 has no record, and kChannel has one that is still connecting. In
// both cases the 5 credits must be untouched, since a credit spent on a line that is not sent
// would be lost to the connection.
TEST_F(CmRfcData, a_request_on_an_unknown_or_unconnected_connection_sends_nothing) {
    CmRfcConnection &r = connected(true, 5);
    send_line("AT\r", 9);
    r.state = connect_s;
    send_line("AT\r");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(r.send_credits, 5);
}

// The first line goes up at once and the profile then owes a CM_DATA_RES. Until that arrives,
// later lines wait in the ring, and each response lets one more through.
TEST_F(CmRfcData, three_indications_reach_the_profile_one_per_data_res) {
    connected(true, 7);
    peer_data("\r\nOK\r\n");
    peer_data("\r\n+CIEV: 1,1\r\n");
    peer_data("\r\nRING\r\n");
    EXPECT_EQ(delivered(), (std::vector<std::string>{"\r\nOK\r\n"}));
    data_res();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+CIEV: 1,1\r\n"}));
    data_res();
    // This response answers the last line and finds nothing waiting. It still matters, because it
    // clears the debt and lets the next line pass without a wait.
    data_res();
    EXPECT_EQ(delivered(), (std::vector<std::string>{"\r\nOK\r\n", "\r\n+CIEV: 1,1\r\n", "\r\nRING\r\n"}));
    // The profile owes nothing now: the next line goes straight up.
    peer_data("\r\n+CLIP: \"123\",129\r\n");
    EXPECT_EQ(delivered().size(), 4u);
}

// Eleven answered lines send nothing down. The twelfth brings the owed credits to 12, and they go
// back together in one write, which spares a message for each line.
TEST_F(CmRfcData, twelve_responses_give_one_credit_return_without_data) {
    connected(true, 7);
    for (int i = 0; i < 12; i++) {
        peer_data("\r\n+CIEV: 2,0\r\n");
        if (i < 11) {
            data_res();
            EXPECT_TRUE(rfc().empty()) << i;
        }
    }
    data_res();
    auto down = rfc();
    ASSERT_EQ(down.size(), 1u);
    const auto *w = down[0]->as<RFC_DATAWRITE_REQ_T>();
    EXPECT_EQ(w->type, RFC_DATAWRITE_REQ);
    // With no outgoing line to carry them, the credits travel in a write of their own with null
    // data, and the owed count starts again from 0.
    EXPECT_EQ(w->credits, 12);
    EXPECT_EQ(w->data, nullptr);
    EXPECT_EQ(cmData->rfcVar.connectionVar[0].credits_owed, 0);
}

// 0xFFF0 + 0x20 is 0x10010, which would wrap to 0x10 in sixteen bits and make a generous peer look
// almost out of credits. The sum is held at 0xFFFF instead.
TEST_F(CmRfcData, peer_credits_stop_at_the_top_of_sixteen_bits) {
    CmRfcConnection &r = connected(true, 0xFFF0);
    peer_data("", 0x20);
    EXPECT_EQ(r.send_credits, 0xFFFF);
}

// A peer that ignores the credits and floods: the ring keeps 25, the rest is
// dropped; with legacy flow our receive flow goes off at 12 waiting.
TEST_F(CmRfcData, a_flooding_peer_is_bounded_by_the_ring) {
    CmRfcConnection &r = connected(false, 0);
    // Of the 40 lines, number 0 is delivered, 1 to 25 fill the ring and the last 14 are dropped.
    // The profile sends no response in this loop, so nothing leaves the ring.
    for (int i = 0; i < 40; i++) peer_data("+CIEV: " + std::to_string(i) + "\r\n");
    EXPECT_EQ(delivered().size(), 1u);
    size_t waiting = 0;
    for (const RFC_DATAREAD_IND_T *slot : r.ring) waiting += slot != nullptr;
    EXPECT_EQ(waiting, CM_RFC_RING_SLOTS);
    ASSERT_GE(count(rfc(), RFC_FCOFF_REQ), 1u);
    // The receive flow is checked as off only once RFCOMM has confirmed the request.
    mux_ind(RFC_FCOFF_CFM);
    EXPECT_EQ(r.rx_flow_on, 0);
    mark();
    // One response for each kept line drains the ring. The peer is let go again exactly once on
    // the way down, not once for each slot that empties.
    for (int i = 0; i < 25; i++) data_res();
    // The first 25 after the one delivered are kept, in order.
    auto got = delivered();
    ASSERT_EQ(got.size(), 25u);
    EXPECT_EQ(got.front(), "+CIEV: 1\r\n");
    EXPECT_EQ(got.back(), "+CIEV: 25\r\n");
    EXPECT_EQ(count(rfc(), RFC_FCON_REQ), 1u);
}

TEST_F(CmRfcData, data_and_modem_status_before_the_confirm_wait_and_follow_it) {
    CmRfcConnection &r = connected(true, 7);
    // Puts the record back to connecting, so what the peer sends now arrives before the profile
    // has had its connect confirm.
    r.state = connect_s;
    r.credits_owed = 18;
    auto *msc = up<RFC_SIGNAL_IND_T>(RFC_CONTROL_IND);
    msc->mux = kMux;
    msc->server_channel = kChannel;
    msc->value1 = 0x8C;
    rfc_up(msc);
    peer_data("\r\n+BRSF: 871\r\n");
    peer_data("\r\nOK\r\n");
    EXPECT_TRUE(user().empty());
    r.state = connected_s;
    // Called directly, in place of the set-up step that would finish the connection. The state has
    // to be connected first, as it would be at that point.
    cmRfcDeliverHeld(cmData, &r);
    run();
    auto u = user();
    // Two messages and not three: the modem status, then the first line. The second line still
    // waits for a CM_DATA_RES like any other.
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0]->type, CM_CONTROL_IND);
    EXPECT_EQ(u[0]->as<CM_CONTROL_IND_T>()->modem_status, 0x8C);
    EXPECT_EQ(delivered(), (std::vector<std::string>{"\r\n+BRSF: 871\r\n"}));
    // The credit-only write returns the credits owed since the PN.
    auto down = rfc();
    ASSERT_EQ(down.size(), 1u);
    // The count is the 18 set above. The line just delivered adds nothing to it, as the profile
    // has not answered it yet.
    EXPECT_EQ(down[0]->as<RFC_DATAWRITE_REQ_T>()->credits, 18);
    EXPECT_EQ(down[0]->as<RFC_DATAWRITE_REQ_T>()->data, nullptr);
    data_res();
    EXPECT_EQ(delivered().size(), 2u);
}

TEST_F(CmRfcData, port_negotiation_goes_to_the_profile_or_is_answered_with_the_peers_values) {
    connected(true, 7);
    // The same indication runs twice: on a channel with a record it goes to the profile, and on
    // channel 9, which has none, the connection manager answers RFCOMM itself. The mark at the top
    // of each round keeps the first answer out of the second check.
    for (uint8_t channel : {kChannel, uint8_t(9)}) {
        mark();
        auto *ind = up<RFC_PORTNEG_IND_T>(RFC_PORTNEG_IND);
        ind->mux = kMux;
        ind->server_channel = channel;
        ind->query = 1;
        ind->params.baud_rate = 7;
        ind->params.parameter_mask = 0x3F7F;
        rfc_up(ind);
        if (channel == kChannel) {
            ASSERT_EQ(user().size(), 1u);
            const auto *p = user()[0]->as<CM_PORTNEG_IND_T>();
            EXPECT_EQ(p->request, 1);
            EXPECT_EQ(p->port_params.baud_rate, 7);
            EXPECT_TRUE(rfc().empty());
        } else {
            EXPECT_TRUE(user().empty());
            ASSERT_EQ(rfc().size(), 1u);
            const auto *rsp = rfc()[0]->as<RFC_PORTNEG_RSP_T>();
            EXPECT_EQ(rsp->server_channel, 9);
            EXPECT_EQ(rsp->params.parameter_mask, 0x3F7F);
        }
    }
}

}  // namespace
