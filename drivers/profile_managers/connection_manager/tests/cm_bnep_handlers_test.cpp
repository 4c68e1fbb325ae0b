// BNEP through the connection manager: connects with and without a link,
// what the BNEP task answers, disconnects it reports and data both ways.
#include <gtest/gtest.h>

#include <string.h>

#include "bnep_lib.h"
#include "cm_dm_side.h"
#include "cm_rig.h"
#include "dm_acl.h"
#include "dm_prim.h"
#include "mblk.h"

namespace {

// The raw events further down spell this address out in memory order: LAP 0x563412 as 12 34 56 00,
// UAP 78 with a pad byte, NAP 0x9ABC as BC 9A. A change here has to be made in those byte lists
// too.
const BdAddr kPeer = {0x563412, 0x78, 0x9ABC};
const BdAddr kOther = {0x111111, 0x22, 0x3333};

// Each test plays both neighbours of the connection manager: connect() is the user's request,
// connect_cfm() and connect_ind() are the BNEP task's two answers. Every helper that posts also
// runs the scheduler, so its effects are in the log when it returns, and at() shows what one queue
// received since from.
class CmBnep : public ::testing::Test {
protected:
    void SetUp() override {
        // The echo and the controller answers have to be in place before cm_rig_start, because the
        // start-up exchange runs inside that call.
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 0x0005);
        s = cm_rig_start();
        // The received-data test makes no connect and still expects its frame at user A, so the
        // recipient is set here by hand.
        cmData->bnepVar.user_queue = cm_rig_user_a();
        from = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    void run() { cm_rig_run(s); }
    std::vector<const CmRigMessage *> at(uint16_t queue) { return cm_rig_at(queue, from); }
    void connect(const BdAddr &a) {
        auto *r = static_cast<CM_BNEP_CONNECT_REQ_T *>(sched_zalloc(sizeof(CM_BNEP_CONNECT_REQ_T)));
        r->type = CM_BNEP_CONNECT_REQ;
        r->queue = cm_rig_user_a();
        r->flags = BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP;
        cmnBdAddrToWords(r->rem_addr, &a);
        cm_rig_post_request(r);
        run();
    }
    void bnep_up(void *p) {
        cm_rig_post(BNEP_PRIM, p);
        run();
    }
    // Acceptance only means that the BNEP task took the request. The outcome follows in
    // connect_ind, which is why the failure test sends an accepting confirm first and still
    // expects an error.
    void connect_cfm(uint32_t result) {
        auto *c = static_cast<BNEP_CONNECT_REQ_CFM_T *>(sched_zalloc(sizeof(BNEP_CONNECT_REQ_CFM_T)));
        c->type = BNEP_CONNECT_REQ_CFM;
        c->result = result;
        bnep_up(c);
    }
    // The status decides what the user hears: BNEP_STATUS_OUTGOING_UP becomes result 0 with the id
    // passed on, BNEP_STATUS_SETUP_REFUSED becomes result 53.
    void connect_ind(uint16_t status, uint16_t id, const BdAddr &a) {
        auto *c = static_cast<BNEP_CONNECT_IND_T *>(sched_zalloc(sizeof(BNEP_CONNECT_IND_T)));
        c->type = BNEP_CONNECT_IND;
        c->status = status;
        c->id = id;
        cmnBdAddrToWords(c->rem_addr, &a);
        bnep_up(c);
    }
    Scheduler *s = nullptr;
    size_t from = 0;
};

TEST_F(CmBnep, a_connect_without_a_link_goes_to_the_bnep_task_and_its_success_frees_the_gate) {
    connect(kPeer);
    auto bnep = at(BNEP_QUEUE);
    ASSERT_EQ(bnep.size(), 1u);
    const auto *req = bnep[0]->as<BNEP_CONNECT_REQ_T>();
    EXPECT_EQ(req->type, BNEP_CONNECT_REQ);
    EXPECT_EQ(req->flags, uint32_t(BNEP_FLAG_LOCAL_PANU | BNEP_FLAG_REMOTE_NAP));
    uint16_t words[3];
    cmnBdAddrToWords(words, &kPeer);
    EXPECT_EQ(memcmp(req->rem_addr, words, sizeof words), 0);
    // The gate is taken with the request and has to stay taken until the connect indication; a
    // connect that ended without freeing it would block later application requests.
    EXPECT_TRUE(cmData->appGate.busy);
    connect_cfm(BNEP_CONNECT_ACCEPTED);
    connect_ind(BNEP_STATUS_OUTGOING_UP, 0x42, kPeer);
    auto user = at(cm_rig_user_a());
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0]->type, CM_BNEP_CONNECT_IND);
    EXPECT_EQ(user[0]->as<CM_BNEP_CONNECT_IND_T>()->id, 0x42);
    EXPECT_EQ(user[0]->as<CM_BNEP_CONNECT_IND_T>()->result, 0);
    EXPECT_FALSE(cmData->appGate.busy);
    // A second connect to the same peer is refused as in use.
    connect(kPeer);
    // The list from at() is a snapshot, so it is fetched again. It still counts from the start of
    // the test, hence 2 answers: the success and the refusal.
    user = at(cm_rig_user_a());
    ASSERT_EQ(user.size(), 2u);
    EXPECT_EQ(user[1]->as<CM_BNEP_CONNECT_IND_T>()->result, 50);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmBnep, a_failed_setup_reports_its_status_and_frees_the_record_and_the_gate) {
    connect(kPeer);
    connect_cfm(BNEP_CONNECT_ACCEPTED);
    connect_ind(BNEP_STATUS_SETUP_REFUSED, 0, kPeer);
    auto user = at(cm_rig_user_a());
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0]->as<CM_BNEP_CONNECT_IND_T>()->result, 53);
    EXPECT_FALSE(cmData->appGate.busy);
    // The records are searched whole, since a failed setup that left its state or id behind would
    // use up a slot for later connects.
    for (const CmBnepConnection &r : cmData->bnepVar.connectVar) {
        EXPECT_EQ(r.state, static_cast<uint32_t>(idle_s));
        EXPECT_EQ(r.id, CM_BNEP_FREE_ID);
    }
}

TEST_F(CmBnep, a_connect_to_a_peer_with_a_sniffing_link_waits_for_the_link_to_be_active) {
    auto *ind = static_cast<DM_ACL_OPENED_IND_T *>(sched_zalloc(sizeof(DM_ACL_OPENED_IND_T)));
    ind->type = DM_ACL_OPENED_IND;
    ind->bd_addr = kPeer;
    cm_rig_post(DM_PRIM, ind);
    run();
    // the features read the opening asked for: {status, address, 8 bytes}
    cm_rig_dm_up(0x042A, {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x00, 0x78, 0, 0xBC, 0x9A, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
    run();
    // The features answer has to have freed the gate by now. Otherwise the connect below could be
    // held back by the gate and the test would not show that it waits for sniff mode to end.
    ASSERT_FALSE(cmData->dmVar.gate_busy);
    // The mode is written straight into the link's entry, which spares a mode change event and
    // whatever that would add to the log.
    cm_acl_find(cmData, &kPeer)->mode = CM_MODE_SNIFF;
    // Moves the start past the opening, so that the features read is not counted and the single DM
    // message expected below is the sniff exit.
    from = cm_rig.log.size();
    connect(kPeer);
    EXPECT_TRUE(at(BNEP_QUEUE).empty());
    auto dm = at(DM_QUEUE);
    ASSERT_EQ(dm.size(), 1u);
    EXPECT_EQ(dm[0]->type, DM_HCI_EXIT_SNIFF_MODE);
    // The link becomes active: {status, address, mode, interval}.
    Bytes mode = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x00, 0x78, 0, 0xBC, 0x9A, CM_MODE_ACTIVE, 0, 0, 0};
    cm_rig_dm_up(0x080F, mode);
    run();
    auto bnep = at(BNEP_QUEUE);
    ASSERT_EQ(bnep.size(), 1u);
    EXPECT_EQ(bnep[0]->type, BNEP_CONNECT_REQ);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

// No connect was made, so no record has id 0x77. The BNEP task still gets its disconnect request
// with the same id, while the user, who never knew the connection, hears nothing.
TEST_F(CmBnep, a_disconnect_of_an_unknown_id_is_answered_to_the_bnep_task_not_the_user) {
    auto *d = static_cast<BNEP_DISCONNECT_IND_T *>(sched_zalloc(sizeof(BNEP_DISCONNECT_IND_T)));
    d->type = BNEP_DISCONNECT_IND;
    d->id = 0x77;
    d->reason = BNEP_REASON_PEER;
    bnep_up(d);
    auto bnep = at(BNEP_QUEUE);
    ASSERT_EQ(bnep.size(), 1u);
    EXPECT_EQ(bnep[0]->type, BNEP_DISCONNECT_REQ);
    EXPECT_EQ(bnep[0]->as<BNEP_DISCONNECT_REQ_T>()->id, 0x77);
    EXPECT_TRUE(at(cm_rig_user_a()).empty());
}

TEST_F(CmBnep, received_data_reaches_the_user_flat_and_an_empty_frame_is_only_freed) {
    const uint8_t payload[] = {0x45, 0x00, 0x00, 0x1C, 0xAB};
    MBLK_T *frame = mblk_create(sizeof payload);
    memcpy(mblk_data_ptr(frame), payload, sizeof payload);
    auto *d = static_cast<BNEP_DATA_IND_T *>(sched_zalloc(sizeof(BNEP_DATA_IND_T)));
    d->type = BNEP_DATA_IND;
    d->id = 0x42;
    d->ether_type = 0x0800;
    // The frame goes up with the primitive and the test does not free it afterwards.
    d->frame = frame;
    bnep_up(d);
    auto *empty = static_cast<BNEP_DATA_IND_T *>(sched_zalloc(sizeof(BNEP_DATA_IND_T)));
    // The zeroed allocation leaves frame null, which is the empty case. It must add no message, so
    // the user's count stays at 1.
    empty->type = BNEP_DATA_IND;
    bnep_up(empty);
    auto user = at(cm_rig_user_a());
    ASSERT_EQ(user.size(), 1u);
    const auto *up = user[0]->as<CM_BNEP_EXTENDED_DATA_IND_T>();
    EXPECT_EQ(up->type, CM_BNEP_EXTENDED_DATA_IND);
    EXPECT_EQ(up->ether_type, 0x0800);
    // Checked with ASSERT because the memcmp below would read past the data if the length were
    // short.
    ASSERT_EQ(up->length, sizeof payload);
    EXPECT_EQ(memcmp(up->data, payload, sizeof payload), 0);
}

}  // namespace
