// Link modes asked for by RFCOMM and L2CAP users: the commands written to
// the device manager, the indications, and the link's mode looked at again
// when the peer closes one of the device's connections.
#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "l2cap_prim.h"
#include "cm_rfc_data_fixture.h"

namespace {

using namespace cm_rfc_data_fixture;

// Plays both sides of a link-mode change: a user's request goes in, the command to the device
// manager is read back, and mode_event then reports what the controller did. Indications to the
// RFCOMM and L2CAP users are collected from their queues, and both gates must be free once an
// exchange is over. The link's mode depends on the wishes of all its connections, so many tests
// set wanted_mode or a second connection before they act. Calling mark() makes the collectors
// start afresh.
constexpr uint16_t kCid = 0x0041;
// The two sets differ in each value, so a command shows which of them it was built from.
constexpr CmSniffSettings kLinkSniff = {800, 400, 4, 1};
constexpr CmSniffSettings kOwnSniff = {96, 48, 2, 0};

class CmModes : public CmRfcData {
protected:
    void SetUp() override {
        CmRfcData::SetUp();
        CmAclEntry &e = cmData->aclVar[0];
        // Sniff is bit 0x0004 and park bit 0x0008; both are allowed unless a test narrows this.
        e.allowed_modes = 0x000C;
        e.sniff = kLinkSniff;
    }
    CmAclEntry &link() { return cmData->aclVar[0]; }
    // Fills the record directly, with no channel set-up. The wanted mode is not touched, and on a
    // cleared record that counts as a wish for active, which is enough to hold the link out of
    // sniff.
    CmL2caConnection &channel(uint8_t index = 0) {
        CmL2caConnection &r = cmData->l2caVar.connectVar[index];
        r.state = l2capConnected_s;
        r.bd_addr = kPhone;
        r.cid = kCid;
        r.local_psm = 25;
        r.queue = cm_rig_user_b();
        return r;
    }
    // The device manager's mode-change event for the phone.
    void mode_event(uint8_t mode, uint16_t interval, uint8_t status = 0) {
        // The interval travels low byte first: 0x0320 goes out as 20 03.
        cm_rig_dm_up(0x080F, cm_rig_status_addr(status, kPhone, {mode, 0, uint8_t(interval), uint8_t(interval >> 8)}));
        run();
    }
    // The link-mode commands written to the device manager.
    std::vector<uint16_t> dm_types() {
        std::vector<uint16_t> out;
        for (const CmRigMessage *m : at(DM_QUEUE)) {
            // Keeps only the commands whose type lies between these two, so other traffic to the
            // device manager does not disturb the comparisons.
            if (m->type >= DM_HCI_SNIFF_MODE && m->type <= DM_HCI_EXIT_PARK_STATE) out.push_back(m->type);
        }
        return out;
    }
    std::vector<const CM_MODE_CHANGE_IND_T *> rfc_inds() {
        std::vector<const CM_MODE_CHANGE_IND_T *> out;
        for (const CmRigMessage *m : user()) {
            if (m->type == CM_MODE_CHANGE_IND) out.push_back(m->as<CM_MODE_CHANGE_IND_T>());
        }
        return out;
    }
    std::vector<const CM_L2CA_MODE_CHANGE_IND_T *> l2ca_inds() {
        std::vector<const CM_L2CA_MODE_CHANGE_IND_T *> out;
        for (const CmRigMessage *m : at(cm_rig_user_b())) {
            if (m->type == CM_L2CA_MODE_CHANGE_IND) out.push_back(m->as<CM_L2CA_MODE_CHANGE_IND_T>());
        }
        return out;
    }
    // One gate is held for the user's request and the other for the device manager's work; an
    // exchange that leaves either one busy has not finished.
    bool gates_free() { return !cmData->appGate.busy && !cmData->dmVar.gate_busy; }
};

TEST_F(CmModes, an_rfcomm_user_puts_the_link_into_sniff_and_back_with_indications) {
    CmRfcConnection &r = connected(true, 7);
    request(CmModeChangeReqBuild(kMux, kChannel, CM_MODE_SNIFF));
    ASSERT_EQ(dm_types(), (std::vector<uint16_t>{DM_HCI_SNIFF_MODE}));
    const auto *sniff = at(DM_QUEUE)[0]->as<DM_HCI_SNIFF_MODE_T>();
    EXPECT_TRUE(cmnBdAddrEq(&sniff->bd_addr, &kPhone));
    EXPECT_EQ(sniff->max_interval, kLinkSniff.max_interval);
    EXPECT_EQ(sniff->min_interval, kLinkSniff.min_interval);
    EXPECT_EQ(sniff->attempt, kLinkSniff.attempt);
    EXPECT_EQ(sniff->timeout, kLinkSniff.timeout);
    EXPECT_TRUE(cmData->dmVar.gate_busy);  // until the controller reports the mode
    // The command alone tells the user nothing; the indication waits for the mode-change event.
    EXPECT_TRUE(rfc_inds().empty());

    mode_event(CM_MODE_SNIFF, 0x0320);
    ASSERT_EQ(rfc_inds().size(), 1u);
    EXPECT_EQ(rfc_inds()[0]->mode, CM_MODE_SNIFF);
    EXPECT_EQ(rfc_inds()[0]->result, 0);
    EXPECT_EQ(rfc_inds()[0]->interval, 0x0320);
    EXPECT_EQ(rfc_inds()[0]->mux, kMux);
    EXPECT_EQ(rfc_inds()[0]->server_channel, kChannel);
    EXPECT_EQ(r.current_mode, CM_MODE_SNIFF);
    EXPECT_TRUE(gates_free());

    // Without this the sniff indication would still be counted and the size below would be 2.
    mark();
    request(CmModeChangeReqBuild(kMux, kChannel, CM_MODE_ACTIVE));
    EXPECT_EQ(dm_types(), (std::vector<uint16_t>{DM_HCI_EXIT_SNIFF_MODE}));
    mode_event(CM_MODE_ACTIVE, 0);
    ASSERT_EQ(rfc_inds().size(), 1u);
    EXPECT_EQ(rfc_inds()[0]->mode, CM_MODE_ACTIVE);
    EXPECT_TRUE(gates_free());
}

TEST_F(CmModes, a_connection_with_its_own_sniff_settings_gives_them_to_the_link) {
    CmRfcConnection &r = connected(true, 7);
    r.sniff = kOwnSniff;
    // With this flag set the connection's own values replace the link's. The test above leaves the
    // flag alone and gets 800 and 400; here 96 and 48 must go out.
    r.link_settings_flag = 1;
    request(CmModeChangeReqBuild(kMux, kChannel, CM_MODE_SNIFF));
    ASSERT_EQ(dm_types(), (std::vector<uint16_t>{DM_HCI_SNIFF_MODE}));
    const auto *sniff = at(DM_QUEUE)[0]->as<DM_HCI_SNIFF_MODE_T>();
    EXPECT_EQ(sniff->max_interval, kOwnSniff.max_interval);
    EXPECT_EQ(sniff->min_interval, kOwnSniff.min_interval);
    EXPECT_EQ(sniff->attempt, kOwnSniff.attempt);
}

TEST_F(CmModes, an_l2cap_user_asks_for_sniff_and_every_connection_of_the_phone_hears_of_it) {
    connected(true, 7);
    // The RFCOMM connection has to want sniff already, or its wish for active would keep the link
    // as it is and no command would be written.
    cmData->rfcVar.connectionVar[0].wanted_mode = CM_MODE_SNIFF;
    CmL2caConnection &c = channel();
    request(CmL2caModeChangeReqBuild(kCid, CM_MODE_SNIFF));
    ASSERT_EQ(dm_types(), (std::vector<uint16_t>{DM_HCI_SNIFF_MODE}));
    // A single event must reach both users, each in its own kind of indication.
    mode_event(CM_MODE_SNIFF, 0x0190);
    ASSERT_EQ(l2ca_inds().size(), 1u);
    EXPECT_EQ(l2ca_inds()[0]->cid, kCid);
    EXPECT_EQ(l2ca_inds()[0]->mode, CM_MODE_SNIFF);
    EXPECT_EQ(l2ca_inds()[0]->result, 0);
    ASSERT_EQ(rfc_inds().size(), 1u);
    EXPECT_EQ(rfc_inds()[0]->mode, CM_MODE_SNIFF);
    EXPECT_EQ(c.current_mode, CM_MODE_SNIFF);
    EXPECT_TRUE(gates_free());
}

// Requests answered at once, with no command to the controller.
TEST_F(CmModes, requests_the_link_cannot_or_need_not_follow_are_answered_at_once) {
    // The result is what the indication must carry; the mode in it is active in each case, since
    // the link does not move.
    struct Case {
        const char *what;
        uint8_t mode;
        uint16_t allowed;
        uint16_t sco_handle;
        bool other_wants_active;
        uint8_t result;
    };
    // 0x0008 lacks the sniff bit, which gives 35, and a synchronous handle of 0x0033 rules out
    // park with 20. The last two answer 0: in one the link is already active, in the other the
    // request is accepted but the channel's wish keeps the link active.
    for (const Case c : {Case{"sniff not allowed by the link", CM_MODE_SNIFF, 0x0008, 0xFFFF, false, 35},
                         Case{"park under a synchronous link", CM_MODE_PARK, 0x000C, 0x0033, false, 20},
                         Case{"active on an active link", CM_MODE_ACTIVE, 0x000C, 0xFFFF, false, 0},
                         Case{"sniff while a channel wants active", CM_MODE_SNIFF, 0x000C, 0xFFFF, true, 0}}) {
        SCOPED_TRACE(c.what);
        CmRfcConnection &r = connected(true, 7);
        // 0xFFFF means that the connection carries no synchronous link.
        r.sco_handle = c.sco_handle;
        link().allowed_modes = c.allowed;
        if (c.other_wants_active) channel();
        // Marked after the set-up, so that only the answer to this request is counted.
        mark();
        request(CmModeChangeReqBuild(kMux, kChannel, c.mode));
        EXPECT_TRUE(dm_types().empty());
        ASSERT_EQ(rfc_inds().size(), 1u);
        EXPECT_EQ(rfc_inds()[0]->result, c.result);
        EXPECT_EQ(rfc_inds()[0]->mode, CM_MODE_ACTIVE);
        EXPECT_EQ(rfc_inds()[0]->interval, 0);
        EXPECT_TRUE(gates_free());
        r.sco_handle = 0xFFFF;
        cmRfcClearRecord(cmData, &r);
        // Each round connects again from the start, so both records are emptied, the channel's
        // even when this round did not use it.
        cm_l2ca_clear_record(cmData, &cmData->l2caVar.connectVar[0]);
    }
    // A channel carrying a synchronous link is refused park as well.
    CmL2caConnection &c = channel();
    // The last case left the allowed modes at 0x000C, so park itself is permitted and the refusal
    // can come only from this handle.
    c.sco_handle = 0x0033;
    mark();
    request(CmL2caModeChangeReqBuild(kCid, CM_MODE_PARK));
    EXPECT_TRUE(dm_types().empty());
    ASSERT_EQ(l2ca_inds().size(), 1u);
    EXPECT_EQ(l2ca_inds()[0]->result, 20);
    EXPECT_EQ(l2ca_inds()[0]->mode, CM_MODE_ACTIVE);
    EXPECT_TRUE(gates_free());
    c.sco_handle = 0xFFFF;
}

// The link sniffs but sniff is no longer allowed (the link settings were
// written since): the request is refused and the link leaves sniff.
TEST_F(CmModes, a_refused_mode_brings_a_link_out_of_a_mode_no_longer_allowed) {
    CmRfcConnection &r = connected(true, 7);
    r.wanted_mode = CM_MODE_SNIFF;
    link().mode = CM_MODE_SNIFF;
    // With no mode allowed, the request for sniff is refused with 35 and the sniff the link is
    // already in has to end too.
    link().allowed_modes = 0;
    request(CmModeChangeReqBuild(kMux, kChannel, CM_MODE_SNIFF));
    ASSERT_EQ(rfc_inds().size(), 1u);
    EXPECT_EQ(rfc_inds()[0]->result, 35);
    EXPECT_EQ(dm_types(), (std::vector<uint16_t>{DM_HCI_EXIT_SNIFF_MODE}));
    // The refusal has been counted; the one indication expected next is that of the link becoming
    // active.
    mark();
    mode_event(CM_MODE_ACTIVE, 0);
    ASSERT_EQ(rfc_inds().size(), 1u);
    EXPECT_EQ(rfc_inds()[0]->mode, CM_MODE_ACTIVE);
    EXPECT_TRUE(gates_free());
}

TEST_F(CmModes, a_request_for_a_connection_not_up_gives_the_gate_back_and_answers_nothing) {
    CmRfcConnection &r = connected(true, 7);
    // Three ways to miss: a connection that is not in the connected state, a server channel with
    // no connection, and a cid with no L2CAP record.
    r.state = connect_s;
    request(CmModeChangeReqBuild(kMux, kChannel, CM_MODE_SNIFF));
    request(CmModeChangeReqBuild(kMux, kChannel + 1, CM_MODE_SNIFF));
    request(CmL2caModeChangeReqBuild(kCid, CM_MODE_SNIFF));
    EXPECT_TRUE(dm_types().empty());
    EXPECT_TRUE(user().empty());
    EXPECT_TRUE(gates_free());
}

// The connection that kept the link active goes at the peer's word: the
// one left wants sniff, so the link is put into sniff.
TEST_F(CmModes, the_peer_closing_the_connection_that_kept_the_link_active_lets_it_sniff) {
    // The flag names the connection that goes; the other one survives and is given the wish for
    // sniff on the way in.
    struct Case {
        const char *what;
        bool channel_goes;
    };
    for (const Case c : {Case{"the peer releases the DLC", false}, Case{"the peer closes the channel", true}}) {
        SCOPED_TRACE(c.what);
        CmRfcConnection &r = connected(true, 7);
        CmL2caConnection &ch = channel();
        (c.channel_goes ? r.wanted_mode : ch.wanted_mode) = CM_MODE_SNIFF;
        mark();
        if (c.channel_goes) {
            // This path enters from the L2CAP side with a hand-built indication, while the other
            // case uses the fixture's DLC release.
            auto *ind = static_cast<L2CA_DISCONNECT_IND_T *>(sched_zalloc(sizeof(L2CA_DISCONNECT_IND_T)));
            ind->type = L2CA_DISCONNECT_IND;
            ind->cid = kCid;
            ind->identifier = 5;
            cm_rig_l2ca_up(ind);
            run();
        } else {
            dlc_ind(RFC_DLC_RELEASE_IND, RFC_RELEASED_BY_PEER);
        }
        // No user asked for this command: the closing alone makes the manager weigh the remaining
        // wishes again.
        ASSERT_EQ(dm_types(), (std::vector<uint16_t>{DM_HCI_SNIFF_MODE}));
        mode_event(CM_MODE_SNIFF, 0x0320);
        // Only the surviving connection hears of the new mode, so the queue to look at is the
        // opposite of the one that closed.
        if (c.channel_goes) {
            EXPECT_EQ(rfc_inds().size(), 1u);
        } else {
            EXPECT_EQ(l2ca_inds().size(), 1u);
        }
        EXPECT_TRUE(gates_free());
        // Back to the start for the next case.
        cmRfcClearRecord(cmData, &r);
        cm_l2ca_clear_record(cmData, &ch);
        // The round ended in sniff. The next must begin active, or the survivor's wish would
        // already be met and no command would be due.
        link().mode = CM_MODE_ACTIVE;
    }
}

TEST_F(CmModes, the_peer_closing_one_of_two_active_connections_leaves_the_link_alone) {
    connected(true, 7);
    // The second connection takes record 1 and the next server channel. It still wants active
    // after the first is released, so the link has nothing to change.
    connected(true, 7, 1, kChannel + 1);
    dlc_ind(RFC_DLC_RELEASE_IND, RFC_RELEASED_BY_PEER);
    EXPECT_TRUE(dm_types().empty());
    EXPECT_TRUE(gates_free());
}

}  // namespace
