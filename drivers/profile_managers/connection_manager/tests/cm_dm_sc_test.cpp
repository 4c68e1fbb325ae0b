// The security controller's requests on their way to the device manager:
// operations that page first and their cancels, the authorisation that the
// connection manager answers itself.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_dm_sc.h"
#include "cm_param_cache.h"
#include "cm_rig.h"
#include "cm_sc_prim.h"
#include "dm_prim.h"
#include "dm_sm.h"

namespace {

const BdAddr kPhone{0x0A0B0C, 0x0D, 0x0E0F};
const BdAddr kOther{0x123456, 0x78, 0x9ABC};
constexpr uint16_t kPsm = 0x19;

class CmDmSc : public ::testing::Test {
protected:
    void SetUp() override {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 5);
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        cm_rig.dm_responder = nullptr;
        mark = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    std::vector<std::string> since() {
        auto t = cm_rig_trace(mark);
        mark = cm_rig.log.size();
        return t;
    }
    void dm_addr_status(uint16_t type, const BdAddr &a, uint8_t status) {
        Bytes f(sizeof(BdAddr));
        memcpy(f.data(), &a, sizeof a);
        f.push_back(status);
        cm_rig_dm_up(type, f);
        cm_rig_run(s);
    }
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
    CmL2caConnection &l2ca(int i, uint32_t state, const BdAddr &a, uint8_t authorised) {
        CmL2caConnection &r = cmData->l2caVar.connectVar[i];
        r.state = state;
        r.bd_addr = a;
        r.local_psm = kPsm;
        r.authorised = authorised;
        return r;
    }
    Scheduler *s = nullptr;
    size_t mark = 0;
};

TEST_F(CmDmSc, uncached_bond_and_acl_open_can_be_cancelled_while_the_dm_pages) {
    CmSmBondReqSend(&kPhone);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2E12"}));
    EXPECT_EQ(cmData->dmVar.state, scConnect_s);
    CmSmBondingCancelReqSend(&kOther, 1);  // not the operation's device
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
    CmSmCancelAclOpenReqSend(&kPhone);  // the operation is over
    cm_rig_run(s);
    EXPECT_TRUE(since().empty());
}

TEST_F(CmDmSc, cached_bond_writes_the_page_values_first_and_a_cancel_meanwhile_ends_it_there) {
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
    cm_rig_dm_up(0x2809);
    cm_rig_dm_up(0x2808);
    cm_rig_run(s);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2801", "sc:2C29"}));
    EXPECT_EQ(cm_rig.log.back().as<DM_SM_UP_ADDR_U8_T>()->value, 0x16);
    EXPECT_EQ(cmData->dmVar.state, scNull_s);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmDmSc, second_channel_on_a_granted_psm_is_granted_without_the_security_controller) {
    l2ca(0, l2capConnectAccept_s, kPhone, 0);
    authorise_ind(kPhone, 0, kPsm, 1);
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));  // the first channel asks the user

    CmSmAuthoriseResSend(&kPhone, 0, kPsm, 1, 1);
    cm_rig_run(s);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2C0C"}));
    cmScL2caConnectIndAuthorise(cmData, &cmData->l2caVar.connectVar[0]);
    EXPECT_EQ(cmData->l2caVar.connectVar[0].authorised, 1);
    EXPECT_EQ(cmData->l2ca_auth_psm, 0u);

    CmL2caConnection &second = l2ca(1, l2capConnectAccept_s, kPhone, 0);
    authorise_ind(kPhone, 0, kPsm, 1);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2C0C"}));
    EXPECT_EQ(cm_rig.log.back().as<DM_SM_AUTHORISE_RSP_T>()->authorised, 1);
    EXPECT_EQ(second.authorised, 1);

    l2ca(2, l2capConnectAccept_s, kOther, 0);
    authorise_ind(kOther, 0, kPsm, 1);  // another phone is asked about
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));
}

TEST_F(CmDmSc, incoming_access_to_a_channel_nobody_serves_is_refused_at_once) {
    authorise_ind(kPhone, 1, 5, 1);
    ASSERT_EQ(since(), (std::vector<std::string>{"dm:2C0C"}));
    EXPECT_EQ(cm_rig.log.back().as<DM_SM_AUTHORISE_RSP_T>()->authorised, 0);
    authorise_ind(kPhone, 1, 5, 0);  // outgoing: the user decides
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));
}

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
