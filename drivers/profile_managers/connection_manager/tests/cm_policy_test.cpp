// Roles and link settings through the connection manager: role switches
// that first leave sniff mode, refusals, role discovery, the master switch
// before an SCO set-up, sniff subrating over a device's connections, the
// device link policy and the supervision timeout.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_dm_side.h"
#include "cm_policy.h"
#include "cm_rig.h"
#include "cm_sco.h"
#include "dm_prim.h"

namespace {

// Walks role and link-policy requests through the connection manager by message. A test seeds the
// link and connection tables in cmData, posts a request, runs the scheduler and looks in the rig's
// log for the command that came out. It then plays the controller by sending up the matching
// event, which lets the next step go on or brings the user's confirmation. The gates are checked
// along the way, since a request holds its gate until the last event it waits for.
const BdAddr kPeer = {0x563412, 0x78, 0x9ABC};
const BdAddr kOther = {0x111111, 0x22, 0x3333};

class CmPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        cm_rig.relay_echoes = true;
        // The echo setting and the controller's responder are in place before the start, so the
        // start-up exchange already meets them.
        cm_rig.dm_responder = cm_rig_controller(4, 0x0005);
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        cmData->bnepVar.user_queue = cm_rig_user_b();
        link(0, kPeer);
        // Taken last, so the start-up traffic stays out of what the tests look at.
        from = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    CmAclEntry &link(uint8_t i, const BdAddr &a) {
        CmAclEntry &e = cmData->aclVar[i];
        e.bd_addr = a;
        e.allowed_modes = 12;
        // Role 1 is slave and 0 is master, so links start as slave and a switch to 0 is a real
        // change.
        e.role = 1;
        return e;
    }
    void run() { cm_rig_run(s); }
    std::vector<std::string> dm_trace() {
        std::vector<std::string> out;
        for (const std::string &t : cm_rig_trace(from)) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (t.rfind("dm:", 0) == 0) out.push_back(t);
        }
        return out;
    }
    template <typename T>
    std::vector<const T *> at(uint16_t queue, uint16_t type) {
        std::vector<const T *> out;
        for (const CmRigMessage *m : cm_rig_at(queue, from)) {
            if (m->type == type) out.push_back(m->as<T>());
        }
        return out;
    }
    template <typename T>
    const T *last_dm(uint16_t type) {
        auto all = at<T>(DM_QUEUE, type);
        // Gives the newest command of the type, or null when none was written since the mark in
        // from.
        return all.empty() ? nullptr : all.back();
    }
    void post_switch(uint32_t role) {
        // Zeroed memory gives the fields not set here a known value of 0.
        auto *r = static_cast<CM_ADDR_ROLE_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_ROLE_REQ_T)));
        r->type = CM_SWITCH_ROLE_REQ;
        r->bd_addr = kPeer;
        r->role = role;
        cm_rig_post_request(r);
        run();
    }
    void mode_change(uint8_t status, uint8_t mode) {
        cm_rig_dm_up(0x080F, cm_rig_status_addr(status, kPeer, {mode, 0, 0, 0}));
        run();
    }
    void role_change(uint8_t status, uint8_t role) {
        cm_rig_dm_up(0x0813, cm_rig_status_addr(status, kPeer, {role}));
        run();
    }
    // The slot and the id are separate: requests name the id, and the manager has to find the slot
    // from it.
    CmBnepConnection &bnep(uint8_t i, uint16_t id) {
        CmBnepConnection &r = cmData->bnepVar.connectVar[i];
        r.state = bnepConnected_s;
        r.bd_addr = kPeer;
        r.id = id;
        return r;
    }
    void bnep_role(uint16_t id, uint8_t role) {
        auto *r = static_cast<CM_BNEP_ROLE_REQ_T *>(sched_zalloc(sizeof(CM_BNEP_ROLE_REQ_T)));
        r->type = CM_ROLE_SWITCH_CONFIG_REQ;
        r->id = id;
        r->role = role;
        cm_rig_post_request(r);
        run();
    }
    Scheduler *s = nullptr;
    size_t from = 0;
};

TEST_F(CmPolicy, a_switch_while_the_link_sniffs_leaves_sniff_then_switches) {
    cmData->aclVar[0].mode = CM_MODE_SNIFF;
    post_switch(0);
    // Only the command to leave sniff may go out; the switch is remembered in linkPolicyState
    // until the mode event arrives.
    EXPECT_EQ(dm_trace(), (std::vector<std::string>{"dm:0804"}));
    EXPECT_EQ(cmData->dmVar.linkPolicyState, (uint32_t)LINK_POLICY_ROLE_SWITCH_STATE);
    cmData->aclVar[0].mode = CM_MODE_ACTIVE;
    mode_change(0, CM_MODE_ACTIVE);
    const auto *lp = last_dm<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>(DM_HCI_WRITE_LINK_POLICY_SETTINGS);
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(lp->link_policy_settings & 1, 1) << "the role switch is allowed before it is asked for";
    // The switch must still be held back here. It follows only when event 0x0815 reports that the
    // policy has been written.
    EXPECT_EQ(last_dm<DM_HCI_SWITCH_ROLE_T>(DM_HCI_SWITCH_ROLE), nullptr);
    cm_rig_dm_up(0x0815, cm_rig_status_addr(0, kPeer));
    run();
    const auto *sw = last_dm<DM_HCI_SWITCH_ROLE_T>(DM_HCI_SWITCH_ROLE);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->value, 0);
    // The command being written does not end the request; the gate opens with the role change.
    EXPECT_TRUE(cmData->dmVar.gate_busy);
    role_change(0, 0);
    EXPECT_EQ(cmData->aclVar[0].role, 0);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmPolicy, a_slave_role_with_two_links_is_refused_with_20) {
    link(1, kOther);
    bnep(0, 0x42);
    // The phone's link starts as master, so the wish for slave is a real change, and the second
    // link is what forbids it.
    cmData->aclVar[0].role = 0;
    bnep_role(0x42, 1);
    auto cfm = at<CM_ROLE_SWITCH_CONFIG_CFM_T>(cm_rig_user_b(), CM_ROLE_SWITCH_CONFIG_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->role, 1);
    EXPECT_EQ(cfm[0]->result, 20);
    EXPECT_TRUE(dm_trace().empty());
    EXPECT_FALSE(cmData->appGate.busy);

    // The same through the switch request itself.
    cmData->bnep_role_waiting = 0;
    // This request carries an address and a role but no id. With bnep_role_waiting set by hand,
    // the refusal still reaches the BNEP user as a second confirmation.
    post_switch(1);
    cfm = at<CM_ROLE_SWITCH_CONFIG_CFM_T>(cm_rig_user_b(), CM_ROLE_SWITCH_CONFIG_CFM);
    ASSERT_EQ(cfm.size(), 2u);
    EXPECT_EQ(cfm[1]->result, 20);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmPolicy, a_bnep_role_wish_is_answered_by_the_role_change) {
    bnep(2, 0x42);
    // With a single link the same kind of wish is allowed, and it takes the policy write first,
    // then the switch.
    bnep_role(0x42, 0);
    ASSERT_NE(last_dm<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>(DM_HCI_WRITE_LINK_POLICY_SETTINGS), nullptr);
    cm_rig_dm_up(0x0815, cm_rig_status_addr(0, kPeer));
    run();
    ASSERT_NE(last_dm<DM_HCI_SWITCH_ROLE_T>(DM_HCI_SWITCH_ROLE), nullptr);
    // The user's gate stays held across both commands, because the answer is not known before the
    // role change.
    EXPECT_TRUE(cmData->appGate.busy);
    // The controller reports failure 0x22 with the role still slave. The user gets result 1, not
    // the controller's own code.
    role_change(0x22, 1);
    auto cfm = at<CM_ROLE_SWITCH_CONFIG_CFM_T>(cm_rig_user_b(), CM_ROLE_SWITCH_CONFIG_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->id, 0x42);
    EXPECT_EQ(cfm[0]->result, 1);
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmPolicy, role_discovery_for_a_profile_answers_from_the_link_table) {
    cm_rig_post_request(CmRoleDiscoveryReqBuild(cm_rig_user_a(), &kPeer));
    // There is no link to this device, so the answer is role 2, neither master nor slave, and
    // still nothing is asked of the controller.
    cm_rig_post_request(CmRoleDiscoveryReqBuild(cm_rig_user_a(), &kOther));
    run();
    auto cfm = at<CM_ROLE_DISCOVERY_CFM_T>(cm_rig_user_a(), CM_ROLE_DISCOVERY_CFM);
    ASSERT_EQ(cfm.size(), 2u);
    EXPECT_EQ(cfm[0]->role, 1);
    EXPECT_EQ(cfm[1]->role, 2);
    EXPECT_TRUE(dm_trace().empty());
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmPolicy, an_sco_set_up_on_a_sniffing_slave_link_asks_for_master_first) {
    // Record 2 has to agree with the index 2 given to cmScoRoleSwitchFirst below.
    CmRfcConnection &r = cmData->rfcVar.connectionVar[2];
    r.state = connected_s;
    r.bd_addr = kPeer;
    r.queue = cm_rig_user_a();
    cmData->aclVar[0].mode = CM_MODE_SNIFF;
    // The function is called directly, so the gate is set as a running SCO set-up would hold it.
    cmData->dmVar.gate_busy = TRUE;
    cmData->dmVar.gate_holder_type = CM_SCO_CONNECT_REQ;
    // True means that the set-up has to wait while the link is changed first.
    ASSERT_TRUE(cmScoRoleSwitchFirst(cmData, CM_SCO_OWNER_RFCOMM, 2, &kPeer));
    run();
    EXPECT_EQ(dm_trace(), (std::vector<std::string>{"dm:0804"}));
    mode_change(0, CM_MODE_ACTIVE);
    // Unlike the plain switch request above, the switch follows the mode event with no policy
    // event in between.
    const auto *sw = last_dm<DM_HCI_SWITCH_ROLE_T>(DM_HCI_SWITCH_ROLE);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->value, 0);
    role_change(0, 0);
    // The set-up goes on with its vendor step.
    bool vendor = false;
    // The vendor step may stand anywhere in the trace, so the results are gathered over all
    // entries.
    for (const std::string &t : cm_rig_trace(from)) vendor |= t.rfind("relay10:02 00 05 00 02 00 1C 48", 0) == 0;
    EXPECT_TRUE(vendor);
    cmData->aclVar[0].mode = CM_MODE_PARK;
    // On a parked link no switch is started, and false lets the caller know.
    EXPECT_FALSE(cmScoRoleSwitchFirst(cmData, CM_SCO_OWNER_RFCOMM, 2, &kPeer));
}

struct SubrateCase {
    const char *what;
    CmSubrateWish rfc, bnep;
    std::vector<uint16_t> expected;  // latency, remote, local
};

TEST_F(CmPolicy, sniff_subrating_takes_the_tightest_wish_of_every_sniffing_connection) {
    CmRfcConnection &r = cmData->rfcVar.connectionVar[0];
    r.state = connected_s;
    r.bd_addr = kPeer;
    // Both connections are put in sniff, as only sniffing ones have a say in the subrating.
    r.current_mode = CM_MODE_SNIFF;
    CmBnepConnection &b = bnep(1, 0x42);
    b.current_mode = CM_MODE_SNIFF;
    // The lowest latency and the highest timeouts win: 800 and 400 give 400, 2 and 1 give 2, 3 and
    // 6 give 6. In the second case 0xFFFF would win as the highest, so it has to be left out and 5
    // and 6 remain. A connection with no wish turns all three to 0.
    const SubrateCase cases[] = {
        {"both wish", {1, 800, 2, 3}, {1, 400, 1, 6}, {400, 2, 6}},
        {"RFCOMM 0xFFFF timeouts are ignored", {1, 800, 0xFFFF, 0xFFFF}, {1, 900, 5, 6}, {800, 5, 6}},
        {"one without a wish turns it off", {1, 800, 2, 3}, {0, 0, 0, 0}, {0, 0, 0}},
    };
    for (const SubrateCase &k : cases) {
        r.subrate = k.rfc;
        b.subrate = k.bnep;
        // Moved on each round, or the command of the round before would hide one that was never
        // written.
        from = cm_rig.log.size();
        auto *req = static_cast<CM_ADDR_REQ_T *>(sched_zalloc(sizeof(CM_ADDR_REQ_T)));
        req->type = CM_SNIFF_SUBRATING_REQ;
        req->bd_addr = kPeer;
        cm_rig_post_request(req);
        run();
        const auto *sr = last_dm<DM_HCI_SNIFF_SUBRATING_T>(DM_HCI_SNIFF_SUBRATING);
        ASSERT_NE(sr, nullptr) << k.what;
        EXPECT_EQ((std::vector<uint16_t>{sr->max_latency, sr->min_remote_timeout, sr->min_local_timeout}), k.expected)
            << k.what;
        EXPECT_TRUE(cmData->dmVar.gate_busy) << k.what;
        // The values are low byte first; the second pair, 20 00, is the one that ends up as the
        // local latency of 0x20.
        cm_rig_dm_up(0x7840, cm_rig_status_addr(0, kPeer, {0x10, 0, 0x20, 0, 0, 0, 0, 0}));
        run();
        EXPECT_FALSE(cmData->dmVar.gate_busy) << k.what;
    }
    EXPECT_EQ(cmData->aclVar[0].sniff_subrating, 1);
    EXPECT_EQ(cmData->aclVar[0].subrate_latency_local, 0x20);
}

TEST_F(CmPolicy, link_settings_of_a_connection_keep_a_wish_only_from_version_4_on) {
    CmBnepConnection &b = bnep(1, 0x42);
    // Both rounds use the same record, so version 3 goes first: its zeros prove that nothing was
    // stored, which could not be told after version 4 had filled the fields.
    for (uint8_t version : {3, 4}) {
        cmData->dmVar.hci_version = version;
        auto *req = static_cast<CM_LINK_SETTINGS_REQ_T *>(sched_zalloc(sizeof(CM_LINK_SETTINGS_REQ_T)));
        req->type = CM_BNEP_SNIFF_SETTINGS_REQ;
        req->id = 0x42;
        // Eight bytes hold four 16-bit values; the ones after the maximum interval stay 0.
        req->sniff = static_cast<uint16_t *>(sched_zalloc(8));
        req->sniff[0] = 0x0320;
        req->subrate = static_cast<CmSubrateRequest *>(sched_zalloc(sizeof(CmSubrateRequest)));
        *req->subrate = CmSubrateRequest{100, 200, 300};
        req->flag = 1;
        cm_rig_post_request(req);
        run();
        EXPECT_EQ(b.subrate.enabled, version >= 4 ? 1 : 0);
        EXPECT_EQ(b.subrate.max_latency, version >= 4 ? 100 : 0);
        EXPECT_EQ(b.sniff.max_interval, 0x0320);
        EXPECT_EQ(b.link_settings_flag, 1);
        EXPECT_FALSE(cmData->dmVar.gate_busy) << "an active link needs no subrating";
    }
}

TEST_F(CmPolicy, device_link_policy_is_kept_and_read_back) {
    auto *set = static_cast<CM_SET_DEVICE_LINK_POLICY_REQ_T *>(sched_zalloc(sizeof(CM_SET_DEVICE_LINK_POLICY_REQ_T)));
    set->type = CM_SET_DEVICE_LINK_POLICY_REQ;
    set->queue = cm_rig_user_a();
    set->bd_addr = kPeer;
    set->policy_given = 1;
    // 0x0007 also has two low bits that are not modes; masked with 0x000C it leaves 0x0004, which
    // is sniff alone.
    set->link_policy = 0x0007;
    set->park = static_cast<uint16_t *>(sched_zalloc(8));
    set->park[0] = 0x0190;
    cm_rig_post_request(set);
    auto *read = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    read->type = CM_READ_LINK_POLICY_REQ;
    read->queue = cm_rig_user_a();
    read->bd_addr = kPeer;
    cm_rig_post_request(read);
    auto *other = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    *other = *read;
    // No link exists to this device, so the read reports 0x1C and falls back to the default modes.
    other->bd_addr = kOther;
    cm_rig_post_request(other);
    // All three requests are queued before anything runs. The setting is first in line, so the
    // read after it must already see the new policy.
    run();
    auto done = at<CM_SET_DEVICE_LINK_POLICY_CFM_T>(cm_rig_user_a(), CM_SET_DEVICE_LINK_POLICY_CFM);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->result, 0);
    auto got = at<CM_READ_LINK_POLICY_CFM_T>(cm_rig_user_a(), CM_READ_LINK_POLICY_CFM);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->result, 0);
    EXPECT_EQ(got[0]->link_policy, 0x0004) << "only the sniff and park bits are taken";
    EXPECT_EQ(got[0]->park[0], 0x0190);
    EXPECT_EQ(got[1]->result, 0x1C);
    EXPECT_EQ(got[1]->link_policy, cmData->dmVar.default_allowed_modes);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmPolicy, supervision_timeout_from_an_application_answers_and_frees_both_gates) {
    auto *req = static_cast<CM_SUPERV_TIMEOUT_REQ_T *>(sched_zalloc(sizeof(CM_SUPERV_TIMEOUT_REQ_T)));
    req->type = CM_WRITE_LINK_SUPERV_TIMEOUT_APP_REQ;
    req->queue = cm_rig_user_a();
    req->timeout = 0x1F40;
    req->bd_addr = kPeer;
    cm_rig_post_request(req);
    run();
    const auto *w = last_dm<DM_HANDLE_ADDR_U16_T>(DM_HCI_WRITE_LINK_SUPERV_TIMEOUT);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->value, 0x1F40);
    // The link table takes the new timeout when the command is written, before the controller has
    // answered.
    EXPECT_EQ(cmData->aclVar[0].link_superv_timeout, 0x1F40);
    // The application's gate is held until the event, as the confirmation depends on its status.
    EXPECT_TRUE(cmData->appGate.busy);
    cm_rig_dm_up(0x0C66, cm_rig_status_addr(0x0C, kPeer));
    run();
    auto cfm = at<CM_RESULT_ADDR_CFM_T>(cm_rig_user_a(), CM_WRITE_LINK_SUPERV_TIMEOUT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    // The controller's status 0x0C is turned into the manager's own result 20, and a failure has
    // to free both gates just as a success would.
    EXPECT_EQ(cfm[0]->result, 20);
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

}  // namespace
