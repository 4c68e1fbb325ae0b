// Synchronous-link requests on an RFCOMM connection: the checks before the
// set-up, a second request while a link exists, slots, arming and
// disarming an incoming link, closing and renegotiating.
#include "cm_dm_side.h"
#include "cm_rfc_data_fixture.h"
#include "cm_sco.h"

namespace {

using namespace cm_rfc_data_fixture;

constexpr uint16_t kHandle = 0x0101;

class CmRfcSco : public CmRfcData {
protected:
    // Turns on every feature bit on both sides, so a refusal in these tests comes from the state a
    // case arranges and not from a missing feature.
    void SetUp() override {
        CmRfcData::SetUp();
        memset(cmData->dmVar.local_features, 0xFF, CM_FEATURE_BYTES);
        memset(cmData->aclVar[0].remote_features, 0xFF, CM_FEATURE_BYTES);
    }
    // One eSCO parameter set; packet types 0 leaves no type to try.
    void sco_connect(uint8_t channel, uint8_t slot, uint8_t flag, uint16_t packet_types = 0x0388) {
        // The list has room for one set. The add call advances the used count, and that count, not
        // the allocated size, is the length given to the request.
        uint8_t *list = nullptr;
        uint16_t used = 0, size = 0;
        CmScoParamListAlloc(&list, &used, &size, 1);
        CmScoParamListAdd(list, &used, packet_types, 8000, 8000, 10, 0x0060, 2);
        request(CmScoConnectReqBuild(cm_rig_user_a(), slot, flag, list, used, kMux, channel));
    }
    // Also reads the answer to an accept request, which the tests view through the same structure.
    // Null means that no such message has reached the queue since the last mark.
    const CM_SCO_CONNECT_CFM_T *cfm(uint16_t type, uint16_t queue) {
        for (const CmRigMessage *m : at(queue)) {
            if (m->type == type) return m->as<CM_SCO_CONNECT_CFM_T>();
        }
        return nullptr;
    }
    // Uses the second user's queue, while the connection itself belongs to the first. The tests
    // can then tell who was answered.
    void arm(uint8_t channel) {
        request(CmScoAcceptConnectReqBuild(cm_rig_user_b(), kMux, channel, 0x0388, 8000, 8000, 10, 0x0060, 2));
    }
};

// With no record there is no owner to tell, so the answer goes to the queue named in the request,
// with mux 0 and origin 0. Refusals on a known connection go to the connection's own queue with
// origin 1.
TEST_F(CmRfcSco, a_request_for_an_unknown_connection_answers_its_own_queue_with_20) {
    request(CmScoConnectReqBuild(cm_rig_user_b(), 0, 0, nullptr, 0, kMux, 9));
    const auto *c = cfm(CM_SCO_CONNECT_CFM, cm_rig_user_b());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->result, 20);
    EXPECT_EQ(c->mux, 0);
    EXPECT_EQ(c->detail, 255);
    EXPECT_EQ(c->origin, 0);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

// Each refusal answers the connection's queue with its result and detail
// code, gives the DM gate back and keeps no slot.
TEST_F(CmRfcSco, refusals_carry_their_detail_and_give_back_gate_and_slot) {
    struct Case {
        const char *what;
        // Receives the requested connection first and then a second one on the same multiplexer.
        // It changes just what makes its case fail, starting from the clean state that the loop
        // restores.
        std::function<void(CmRfcConnection &, CmRfcConnection &)> arrange;
        uint8_t slot, flag;
        uint16_t packet_types;
        uint8_t result;
        uint16_t detail;
    };
    // The result and detail are checked together, because several cases share result 20 and differ
    // only in the detail: 6 for the connection or its packet types, 3 for a taken slot, 2 for no
    // free slot and 5 for the role switch. A link on another connection is the one case with
    // result 10.
    const Case cases[] = {
        {"the connection already has a link", [](CmRfcConnection &r, CmRfcConnection &) { r.sco_handle = kHandle; },
         0, 0, 0x0388, 20, 6},
        {"an incoming link is armed", [](CmRfcConnection &r, CmRfcConnection &) { r.sco_handle = CM_SCO_RESERVED; },
         0, 0, 0x0388, 20, 6},
        {"no packet type both sides can use", [](CmRfcConnection &, CmRfcConnection &) {}, 0, 0, 0x03C0, 20, 6},
        {"the link is parked", [](CmRfcConnection &r, CmRfcConnection &) { r.current_mode = CM_MODE_PARK; }, 0, 0,
         0x0388, 20, 6},
        {"another connection has a link",
         [](CmRfcConnection &, CmRfcConnection &other) { other.sco_handle = kHandle; }, 0, 0, 0x0388, 10, 4},
        {"the requested slot is taken",
         [](CmRfcConnection &, CmRfcConnection &) { cmData->sco_slot_table[1] = CM_SCO_RESERVED; }, 2, 0, 0x0388,
         20, 3},
        {"no slot is free",
         [](CmRfcConnection &, CmRfcConnection &) {
             // Fills the whole table, as the request's slot 255 accepts any free one; a single
             // empty entry would let the request through.
             for (uint16_t &s : cmData->sco_slot_table) s = CM_SCO_RESERVED;
         },
         255, 0, 0x0388, 20, 2},
        {"a slave link the switch before the set-up cannot leave",
         [](CmRfcConnection &, CmRfcConnection &) {
             // All three settings are needed: the role calls for a switch, the policy asks for it
             // before the set-up, and the parked link prevents it.
             cmData->aclVar[0].role = 1;
             cmData->aclVar[0].mode = CM_MODE_PARK;
             cmData->role_policy = 1;
         },
         1, 0, 0x0388, 20, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each round builds both records again and resets handles, modes, role, policy and slots,
        // so a case cannot fail because of what an earlier one arranged.
        CmRfcConnection &r = connected(true, 7, 0, kChannel);
        CmRfcConnection &other = connected(true, 7, 1, 4);
        r.sco_handle = CM_SCO_NONE;
        other.sco_handle = CM_SCO_NONE;
        r.current_mode = CM_MODE_ACTIVE;
        for (uint16_t &s : cmData->sco_slot_table) s = CM_SCO_NONE;
        cmData->aclVar[0].role = 0;
        cmData->aclVar[0].mode = CM_MODE_ACTIVE;
        cmData->role_policy = 0;
        c.arrange(r, other);
        // The copy is taken after the case has changed the table, since some cases fill slots on
        // purpose. Comparing with it later shows that the refused request neither kept a slot nor
        // freed one it did not own.
        const std::vector<uint16_t> slots(std::begin(cmData->sco_slot_table), std::end(cmData->sco_slot_table));
        mark();
        sco_connect(kChannel, c.slot, c.flag, c.packet_types);
        const auto *got = cfm(CM_SCO_CONNECT_CFM, cm_rig_user_a());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->result, c.result);
        EXPECT_EQ(got->detail, c.detail);
        EXPECT_EQ(got->origin, 1);
        EXPECT_EQ(got->mux, kMux);
        EXPECT_EQ(got->server_channel, kChannel);
        EXPECT_EQ(got->sco_handle, 0xFFFF);
        EXPECT_FALSE(cmData->dmVar.gate_busy);
        EXPECT_EQ(std::vector<uint16_t>(std::begin(cmData->sco_slot_table), std::end(cmData->sco_slot_table)),
                  slots);
        // The record must be clean as well as the table: no slot number and no parameter list left
        // from the refused attempt.
        EXPECT_EQ(r.sco_slot, 0);
        EXPECT_EQ(r.esco.entries, nullptr);
        cmRfcClearRecord(cmData, &r);
        cmRfcClearRecord(cmData, &other);
    }
}

// When the checks pass there is no answer yet. The request stays open with the DM gate held and
// the parameter list kept in the record for the set-up to use.
TEST_F(CmRfcSco, a_checked_request_reserves_its_slot_and_hands_the_set_up_on) {
    CmRfcConnection &r = connected(true, 7);
    sco_connect(kChannel, 255, 0);
    EXPECT_EQ(cfm(CM_SCO_CONNECT_CFM, cm_rig_user_a()), nullptr);
    // Slot 255 takes the first free one, which is slot 1 and therefore entry 0 of the table. The
    // entry is marked reserved until there is a real handle to put there.
    EXPECT_EQ(r.sco_slot, 1);
    EXPECT_EQ(cmData->sco_slot_table[0], CM_SCO_RESERVED);
    EXPECT_EQ(cmData->sco_op_index, 0);
    EXPECT_EQ(cmData->sco_op_kind, CM_SCO_OWNER_RFCOMM);
    EXPECT_NE(r.esco.entries, nullptr);
    EXPECT_TRUE(cmData->dmVar.gate_busy);
}

// An accept armed twice, or on a connection with a link, is refused, so an
// incoming link can never replace the one in use.
TEST_F(CmRfcSco, an_accept_is_armed_once_and_never_over_a_link) {
    CmRfcConnection &r = connected(true, 7, 0, kChannel);
    CmRfcConnection &busy = connected(true, 7, 1, 4);
    busy.sco_handle = kHandle;
    arm(kChannel);
    EXPECT_EQ(r.sco_handle, CM_SCO_RESERVED);
    // The stored packet types have the top six bits set as well: 0x0388 | 0xFC00 is 0xFF88.
    EXPECT_EQ(r.sco_packet_types, 0xFF88);
    EXPECT_EQ(r.sco_tx_bandwidth, 8000u);
    // Arming is silent when it succeeds; only a refusal is answered straight away.
    EXPECT_TRUE(at(cm_rig_user_b()).empty());
    // Three refusals with one answer: kChannel is already armed, channel 4 has a link and channel
    // 9 has no record. All of them get result 0x45 with mux 0 and origin 0.
    for (uint8_t channel : {kChannel, uint8_t(4), uint8_t(9)}) {
        mark();
        arm(channel);
        const auto *got = cfm(CM_SCO_ACCEPT_CONNECT_CFM, cm_rig_user_b());
        ASSERT_NE(got, nullptr) << int(channel);
        EXPECT_EQ(got->result, 0x45);
        EXPECT_EQ(got->mux, 0);
        EXPECT_EQ(got->origin, 0);
    }
    EXPECT_EQ(busy.sco_handle, kHandle);
    request(CmScoCancelAcceptConnectReqBuild(cm_rig_user_b(), kMux, kChannel));
    EXPECT_EQ(r.sco_handle, CM_SCO_NONE);
    // A cancel clears only the reserved mark. On a connection with a real link it changes nothing,
    // so it cannot be used to drop the handle of a running link.
    request(CmScoCancelAcceptConnectReqBuild(cm_rig_user_b(), kMux, 4));
    EXPECT_EQ(busy.sco_handle, kHandle);
}

TEST_F(CmRfcSco, closing_and_renegotiating_need_a_link) {
    CmRfcConnection &r = connected(true, 7);
    // The connection exists but has no link, so the close is answered with result 24. The
    // renegotiation names channel 9, which has no record, and gets 20; neither request reaches the
    // DM or leaves its gate busy.
    request(CmScoDisconnectReqBuild(cm_rig_user_b(), kMux, kChannel));
    request(CmScoRenegotiateReqBuild(cm_rig_user_b(), kMux, 9, 0x0388, 10, 2));
    auto b = at(cm_rig_user_b());
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]->type, CM_SCO_DISCONNECT_IND);
    EXPECT_EQ(b[0]->as<CM_SCO_DISCONNECT_IND_T>()->result, 24);
    EXPECT_EQ(b[1]->type, CM_SCO_RENEGOTIATE_CFM);
    EXPECT_EQ(b[1]->as<CM_SCO_RENEGOTIATE_CFM_T>()->result, 20);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    EXPECT_TRUE(at(DM_QUEUE).empty());
    // Setting a handle is enough to make the same close request valid. It now goes to the DM with
    // that handle and reason 0x13.
    r.sco_handle = kHandle;
    mark();
    request(CmScoDisconnectReqBuild(cm_rig_user_b(), kMux, kChannel));
    auto dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0]->type, DM_SYNC_DISCONNECT_REQ);
    EXPECT_EQ(dm[0]->as<DM_SYNC_DISCONNECT_REQ_T>()->handle, kHandle);
    EXPECT_EQ(dm[0]->as<DM_SYNC_DISCONNECT_REQ_T>()->reason, 0x13);
    // The handle is remembered while the close is under way, and the requester hears nothing at
    // this stage.
    EXPECT_EQ(cmData->sco_closing_handle, kHandle);
    EXPECT_TRUE(at(cm_rig_user_b()).empty());
}

}  // namespace
