// The security controller's requests on their way to the device manager:
// operations that page first and their cancels, the authorisation that the
// connection manager answers itself.
#include <gtest/gtest.h>

#include <string.h>

#include "bnep_lib.h"
#include "cm_dm_sc.h"
#include "cm_dm_side.h"
#include "cm_param_cache.h"
#include "cm_rig.h"
#include "cm_sc_prim.h"
#include "dm_prim.h"
#include "dm_sm.h"

namespace {

const BdAddr kPhone{0x0A0B0C, 0x0D, 0x0E0F};
const BdAddr kOther{0x123456, 0x78, 0x9ABC};
constexpr uint16_t kPsm = 0x19;

// SetUp brings the connection manager up with a scripted controller and then takes the script
// away. From there a test plays the device manager itself: it sends a request, looks at the trace
// and state, and feeds the answer in by hand.
class CmDmSc : public ::testing::Test {
protected:
    void SetUp() override {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 5);
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        // With no responder, requests to the device manager stay unanswered, which keeps an
        // operation in its middle state long enough to inspect or cancel it.
        cm_rig.dm_responder = nullptr;
        // Start-up's own messages lie before the mark, so the first since() shows nothing but what
        // the test caused.
        mark = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    // Returns the trace from the mark on and moves the mark to the end, so an entry is reported
    // once and a second call in a row gives an empty list. The log itself is kept, which is why
    // tests can still read cm_rig.log.back() afterwards.
    std::vector<std::string> since() {
        auto t = cm_rig_trace(mark);
        mark = cm_rig.log.size();
        return t;
    }
    // Builds the body as the raw address followed directly by one status byte, then runs the
    // scheduler so that the effects are in the log on return.
    void dm_addr_status(uint16_t type, const BdAddr &a, uint8_t status) {
        Bytes f(sizeof(BdAddr));
        memcpy(f.data(), &a, sizeof a);
        f.push_back(status);
        cm_rig_dm_up(type, f);
        cm_rig_run(s);
    }
    // The body is the address, protocol and channel as 32-bit values with the low byte first, and
    // one direction byte. kPsm 0x19 thus becomes 19 00 00 00.
    void authorise_ind(const BdAddr &a, uint32_t protocol, uint32_t channel, uint8_t incoming) {
        Bytes f(sizeof(BdAddr));
        memcpy(f.data(), &a, sizeof a);
        for (uint32_t v : {protocol, channel}) {
            for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        f.push_back(incoming);
        cm_rig_dm_up(0x2C19, f);
        cm_rig_run(s);
    }
    // Fills a slot of the connection table directly instead of opening a channel. The reference
    // points into the live table, so a test can read back what the authorisation code changes
    // there later; fields not set here keep their values.
    CmL2caConnection &l2ca(int i, uint32_t state, const BdAddr &a, uint8_t authorised) {
        CmL2caConnection &r = cmData->l2caVar.connectVar[i];
        r.state = state;
        r.bd_addr = a;
        r.local_psm = kPsm;
        r.authorised = authorised;
        return r;
    }
    // A BNEP connect to kPhone whose L2CAP channel failed for a missing key
    // waits for the repair; its timer tells the security controller.
    uint32_t bnep_connect_waiting_for_repair() {
        cmData->bnepVar.user_queue = cm_rig_user_a();
        auto *r = static_cast<CM_BNEP_CONNECT_REQ_T *>(sched_zalloc(sizeof(CM_BNEP_CONNECT_REQ_T)));
        r->type = CM_BNEP_CONNECT_REQ;
        r->queue = cm_rig_user_a();
        r->flags = BNEP_FLAG_LOCAL_PANU;
        cmnBdAddrToWords(r->rem_addr, &kPhone);
        cm_rig_post_request(r);
        auto *cfm = static_cast<BNEP_CONNECT_REQ_CFM_T *>(sched_zalloc(sizeof(BNEP_CONNECT_REQ_CFM_T)));
        cfm->type = BNEP_CONNECT_REQ_CFM;
        cm_rig_post(BNEP_PRIM, cfm);
        cm_rig_run(s);
        // The repair state is set by hand before the failed indication comes in, because the
        // failure is handled as a wait for repair only while that state stands.
        cmData->ssp_repair_pending = 1;
        cmData->dmVar.ssp_repair_state = 4;
        auto *ind = static_cast<BNEP_CONNECT_IND_T *>(sched_zalloc(sizeof(BNEP_CONNECT_IND_T)));
        ind->type = BNEP_CONNECT_IND;
        ind->status = 3;
        cmnBdAddrToWords(ind->rem_addr, &kPhone);
        cm_rig_post(BNEP_PRIM, ind);
        cm_rig_run(s);
        mark = cm_rig.log.size();
        cm_rig_advance(s, CM_SSP_REPAIR_US);
        const std::vector<const CmRigMessage *> at_sc = cm_rig_at(SC_QUEUE);
        // Zero reports that the timer brought no repair indication to the security controller. The
        // caller asserts a nonzero generation, so a broken set-up stops the test there.
        if (at_sc.empty() || at_sc.back()->type != CM_SSP_REPAIR_IND) return 0;
        mark = cm_rig.log.size();
        return at_sc.back()->as<CM_SSP_REPAIR_IND_T>()->generation;
    }
    Scheduler *s = nullptr;
    size_t mark = 0;
};

// Without cached page values the bond goes to the device manager at once, so a cancel has to be
// sent after it. The state returns to scNull_s only when the device manager reports the end, and
// the ACL open that follows needs it there.
TEST_F(CmDmSc, uncached_bond_and_acl_open_can_be_cancelled_while_the_dm_pages) {
    CmSmBondReqSend(&kPhone);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2E12"}));
    EXPECT_EQ(cmData->dmVar.state, scConnect_s);
    CmSmBondingCancelReqSend(&kOther, 1);  // not the operation's device
    // Of the two cancels just this one matches the address of the running operation, so the trace
    // holds a single 2E13, carrying the 1 passed here.
    CmSmBondingCancelReqSend(&kPhone, 1);
    cm_rig_run(s);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2E13"}));
    EXPECT_EQ(cm_rig.log.back().as<DM_ADDR_U8_T>()->value, 1);
    dm_addr_status(0x2C29, kPhone, 0x16);
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C29"}));
    EXPECT_EQ(cmData->dmVar.state, scNull_s);

    CmSmAclOpenReqSend(SC_QUEUE, &kPhone);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2805"}));
    CmSmCancelAclOpenReqSend(&kPhone);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:7000"}));
    dm_addr_status(0x280C, kPhone, 0);
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:280C"}));
    // The 280C above ended the operation, so there is nothing left for this cancel to match and no
    // message goes out.
    CmSmCancelAclOpenReqSend(&kPhone);  // the operation is over
    cm_rig_run(s);
    EXPECT_TRUE(since().empty());
}

TEST_F(CmDmSc, cached_bond_writes_the_page_values_first_and_a_cancel_meanwhile_ends_it_there) {
    // This entry selects the longer path. With it the bond first sends 2802 and 2801, each waiting
    // for its confirm, and 2E12 follows only after both; without it 2E12 would come first, as in
    // the test above.
    cm_param_cache_store(&cmData->dmVar, &kPhone, 0x1234, 0, 1);
    CmSmBondReqSend(&kPhone);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2802"}));
    EXPECT_EQ(cmData->dmVar.state, scConnectInit_s);
    cm_rig_dm_up(0x2809);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2801"}));
    cm_rig_dm_up(0x2808);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2E12"}));
    EXPECT_EQ(cmData->dmVar.state, scConnect_s);
    dm_addr_status(0x2C29, kPhone, 0);
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C29"}));

    CmSmBondReqSend(&kPhone);
    cm_rig_run(s);
    CmSmBondingCancelReqSend(&kPhone, 0);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2802"}));  // the cancel only marks it
    // Both confirms are queued before the run. The first still lets the second write go out; the
    // mark left by the cancel is acted on after the second, where 2E12 would otherwise be sent.
    cm_rig_dm_up(0x2809);
    cm_rig_dm_up(0x2808);
    cm_rig_run(s);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2801", "sc:2C29"}));
    // No 2C29 was fed in, so this one is the connection manager's own. It carries 0x16, the status
    // the test above feeds in for a bond cancelled during paging.
    EXPECT_EQ(cm_rig.log.back().as<DM_SM_UP_ADDR_U8_T>()->value, 0x16);
    EXPECT_EQ(cmData->dmVar.state, scNull_s);
    // A gate left busy here would hold back the requests that come after the cancelled bond.
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

// A grant is remembered in the connection's slot. A later request for the same address and PSM
// finds it there and is answered directly, while a different address has to be asked about again.
TEST_F(CmDmSc, second_channel_on_a_granted_psm_is_granted_without_the_security_controller) {
    l2ca(0, l2capConnectAccept_s, kPhone, 0);
    authorise_ind(kPhone, 0, kPsm, 1);
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));  // the first channel asks the user

    CmSmAuthoriseResSend(&kPhone, 0, kPsm, 1, 1);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2C0C"}));
    // Called directly in place of an incoming connect indication. It moves the grant kept in
    // l2ca_auth_psm into the slot and clears the PSM, so the grant cannot be used up twice.
    cmScL2caConnectIndAuthorise(cmData, &cmData->l2caVar.connectVar[0]);
    EXPECT_EQ(cmData->l2caVar.connectVar[0].authorised, 1);
    EXPECT_EQ(cmData->l2ca_auth_psm, 0u);

    CmL2caConnection &second = l2ca(1, l2capConnectAccept_s, kPhone, 0);
    authorise_ind(kPhone, 0, kPsm, 1);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2C0C"}));
    EXPECT_EQ(cm_rig.log.back().as<DM_SM_AUTHORISE_RSP_T>()->authorised, 1);
    // The second slot is marked by the answer itself; no cmScL2caConnectIndAuthorise call is
    // needed for it.
    EXPECT_EQ(second.authorised, 1);

    l2ca(2, l2capConnectAccept_s, kOther, 0);
    authorise_ind(kOther, 0, kPsm, 1);  // another phone is asked about
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));
}

// The direction byte decides between the two halves: with the same address, protocol and channel
// 5, incoming is refused without the security controller and outgoing is passed on to it.
TEST_F(CmDmSc, incoming_access_to_a_channel_nobody_serves_is_refused_at_once) {
    authorise_ind(kPhone, 1, 5, 1);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2C0C"}));
    EXPECT_EQ(cm_rig.log.back().as<DM_SM_AUTHORISE_RSP_T>()->authorised, 0);
    authorise_ind(kPhone, 1, 5, 0);  // outgoing: the user decides
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));
}

// The security controller's answer resumes the connect that waited for it,
// or ends it; an answer to an older repair, one that comes with no repair
// pending or while no connect holds the application gate does nothing.
TEST_F(CmDmSc, pairing_repair_answer_resumes_or_fails_only_the_waiting_connect) {
    enum Outcome { RESUMED, FAILED, NOTHING };
    // generation_step is added to the true generation, and pending and gate_held overwrite the
    // state just before the answer is sent, so a row can spoil one condition and leave the others
    // intact.
    struct Row {
        const char *what;
        int generation_step;
        bool pending;
        bool gate_held;
        uint8_t repaired;
        Outcome outcome;
    };
    // The last row answers "not repaired" on purpose: if it were wrongly accepted, the connect
    // would fail with a visible message and a changed state.
    const Row rows[] = {
        {"repaired", 0, true, true, 1, RESUMED},
        {"not repaired", 0, true, true, 0, FAILED},
        {"stale generation", -1, true, true, 1, NOTHING},
        {"no repair pending", 0, false, true, 1, NOTHING},
        {"gate held by another request", 0, true, false, 0, NOTHING},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t generation = bnep_connect_waiting_for_repair();
        ASSERT_NE(generation, 0u);
        ASSERT_EQ(cmData->bnepVar.connectState, static_cast<uint32_t>(CM_BNEP_SSP_REPAIR));
        cmData->ssp_repair_pending = row.pending;
        // Only the holder's type changes while the gate stays busy, so the answer has to compare
        // the type and not just look at the busy flag.
        if (!row.gate_held) cmData->appGate.holder_type = CM_BNEP_CONNECT_ACCEPT_REQ;
        // The generation travels as 16 bits, and the cast also makes the step of -1 work on the
        // unsigned sum: 1 becomes 0.
        CmSmRepairResSend(&kPhone, static_cast<uint16_t>(generation + row.generation_step), row.repaired);
        cm_rig_run(s);
        const std::vector<std::string> t = since();
        switch (row.outcome) {
        case RESUMED:
            EXPECT_EQ(t, (std::vector<std::string>{"bnep:0103"}));
            EXPECT_EQ(cmData->bnepVar.connectState, static_cast<uint32_t>(CM_BNEP_CONNECT));
            // The resumed connect is still running, so it must keep the application gate until its
            // own result arrives.
            EXPECT_TRUE(cmData->appGate.busy);
            break;
        // A refused repair ends the connect completely: the user gets result 0x31, and the state,
        // the gate and the pending flag are all reset.
        case FAILED: {
            ASSERT_EQ(t, (std::vector<std::string>{"a:8023"}));
            const CmRigMessage *ind = cm_rig_at(cm_rig_user_a()).back();
            EXPECT_EQ(ind->as<CM_BNEP_CONNECT_IND_T>()->result, 0x31);
            EXPECT_EQ(cmData->bnepVar.connectState, static_cast<uint32_t>(CM_BNEP_IDLE));
            EXPECT_FALSE(cmData->appGate.busy);
            EXPECT_EQ(cmData->ssp_repair_pending, 0);
            break;
        }
        case NOTHING:
            EXPECT_TRUE(t.empty());
            EXPECT_EQ(cmData->bnepVar.connectState, static_cast<uint32_t>(CM_BNEP_SSP_REPAIR));
            break;
        }
        // Rows leave the connect in different states, so each starts on a fresh rig. TearDown
        // stops the one started after the last row, or the current one if an assertion ends the
        // test early.
        cm_rig_stop(s);
        SetUp();
    }
}

// Six requests are posted before the scheduler runs. The first gated one leaves, the three answers
// overtake the two still saved, and those follow. No device manager confirm is fed in, so the gate
// must come free without one.
TEST_F(CmDmSc, security_requests_reach_the_dm_and_free_the_gate) {
    CmSmRegisterReqSend(1, 3, 1, 0x0123, 0);
    CmSmUnregisterReqSend(1, 3);
    CmSmSetDefaultSecurityReqSend(0);
    uint8_t key[16] = {1, 2, 3};
    CmSmLinkKeyRequestResSend(&kPhone, key);
    CmSmLinkKeyReplySend(&kPhone, 5, key);
    CmSmPinRequestNegResSend(&kPhone);
    cm_rig_run(s);
    // Answers go straight through; the gated requests follow one per release.
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2C02", "dm:2C0A", "dm:2C00", "dm:2C0B", "dm:2C03", "dm:2C01"}));
    EXPECT_EQ(cmData->sm_link_key_type, 5);
}

}  // namespace
