// RFCOMM connections through the connection manager: server channels, the
// outgoing start / PN / establish with multiplexer reuse and cancel, the
// incoming start / PN / establish under the application gate with the
// accept timer on the driven clock, and a sweep of a phone that goes away
// in the middle of a set-up.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_dm_side.h"
#include "cm_rfc.h"
#include "cm_rig.h"
#include "dm_acl.h"
#include "dm_prim.h"
#include "rfcomm_prim.h"
#include "cm_sc_prim.h"
#include "sc_prim.h"

namespace {

// On a little-endian machine with natural alignment these fields lie in memory as 12 34 56 00 78
// 00 BC 9A. open_acl spells out the same bytes in its features answer, so change both together.
const BdAddr kPhone = {0x563412, 0x78, 0x9ABC};
// The number start_cfm gives to an outgoing multiplexer. Tests with a start from the phone use 2
// instead, so a mix-up of the two shows in the checks.
constexpr uint8_t kMux = 1;
constexpr uint8_t kLocal = 2;
constexpr uint8_t kRemote = 5;
constexpr uint8_t kListen = 4;

// Running sum of the deltas reported by the scheduler's allocation hook. It says nothing about
// blocks taken before the hook was set, so only a return to zero has a meaning.
int32_t g_live_blocks = 0;
void count_blocks(int32_t delta) { g_live_blocks += delta; }

// The controller stand-in, plus the parameter-cache answers that end the
// refresh after every connect.
CmRigResponder phone_controller() {
    // Copied into the lambda below, which outlives this function. A reference would dangle by the
    // time the first request is answered.
    CmRigResponder controller = cm_rig_controller(4, 0x0005);
    return [controller](const CmRigMessage &m) {
        if (m.type == DM_HCI_READ_CLOCK_OFFSET) {
            // {status, address, clock offset}: the read failed
            cm_rig_dm_up(0x042C, Bytes(14, 0));
        } else if (m.type == DM_CLEAR_PARAM_CACHE_REQ) {
            cm_rig_dm_status(0x280A, 0);
        } else if (m.type == DM_HCI_WRITE_LINK_POLICY_SETTINGS) {
            // {status, address}
            const BdAddr &a = m.as<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>()->bd_addr;
            // The address begins at offset 4, as it does in the features answer of open_acl, so
            // four zero bytes go in front of it.
            Bytes b = {0, 0, 0, 0};
            const auto *p = reinterpret_cast<const uint8_t *>(&a);
            // The address comes from the request, so the answer fits whichever phone the policy
            // was written for.
            b.insert(b.end(), p, p + sizeof a);
            cm_rig_dm_up(0x0815, b);
        } else {
            // Everything not answered above falls through to the rig's ordinary controller.
            controller(m);
        }
    };
}

// Builds an RFCOMM primitive addressed to the connection manager. Fields the caller leaves alone
// stay zero, and the refused registration below relies on that. The block is meant to be handed on
// through post_rfc.
template <typename T>
T *rfc_up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    p->phandle = CM_QUEUE;
    return p;
}

// Each test plays RFCOMM by hand: a helper posts one primitive, runs the scheduler, and the test
// then reads the rig's log for what the connection manager sent in reply. The log queries see only
// messages after the last mark(), so a test that repeats a step has to mark first or it finds the
// older message.
class CmRfc : public ::testing::Test {
protected:
    // The responder is in place before the start so that requests made while coming up are
    // answered too. The pairing repair test also calls this directly, after stopping the rig, to
    // get a fresh one for each row.
    void SetUp() override {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = phone_controller();
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        ASSERT_FALSE(cmData->appGate.busy);
        // Hides the messages of the start-up from the first checks of a test.
        from = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    void run() { cm_rig_run(s); }
    void mark() { from = cm_rig.log.size(); }
    // The pointers lead into the log itself, so read them before more messages are run or the log
    // is cleared.
    std::vector<const CmRigMessage *> at(uint16_t queue) const {
        std::vector<const CmRigMessage *> out;
        for (size_t i = from; i < cm_rig.log.size(); i++) {
            if (cm_rig.log[i].queue == queue) out.push_back(&cm_rig.log[i]);
        }
        return out;
    }
    // Returns the newest match since the mark, or null when there is none.
    const CmRigMessage *last(uint16_t queue, uint16_t type) const {
        const CmRigMessage *found = nullptr;
        for (const CmRigMessage *m : at(queue)) {
            if (m->type == type) found = m;
        }
        return found;
    }
    size_t count(uint16_t queue, uint16_t type) const {
        size_t n = 0;
        for (const CmRigMessage *m : at(queue)) n += m->type == type;
        return n;
    }
    // Posts and runs in one go, so the reaction is in the log when this returns.
    void post_rfc(void *p) {
        cm_rig_post(RFCOMM_PRIM, p);
        run();
    }
    // Brings up the phone's link, which a connect or an incoming start needs first. The features
    // answer may only follow the first run, because the connection manager asks for the features
    // while it handles the opening. The closing mark() hides this traffic from the test.
    void open_acl() {
        auto *ind = static_cast<DM_ACL_OPENED_IND_T *>(sched_zalloc(sizeof(DM_ACL_OPENED_IND_T)));
        ind->type = DM_ACL_OPENED_IND;
        ind->bd_addr = kPhone;
        cm_rig_post(DM_PRIM, ind);
        run();
        // the features read the opening asked for: {status, address, 8 bytes}
        cm_rig_dm_up(0x042A, {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x00, 0x78, 0, 0xBC, 0x9A, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
        run();
        // A failed ASSERT here leaves only this helper, not the test that called it, and the
        // mark() below is then skipped.
        ASSERT_FALSE(cmData->dmVar.gate_busy);
        mark();
    }

    // Asks for a connect with the phone's server channel given outright. If another connect holds
    // the gate the request is saved, and nothing goes to RFCOMM for it yet.
    void connect_ext(uint8_t local, uint8_t remote, uint16_t max_frame) {
        auto *r = static_cast<CM_CONNECT_EXT_REQ_T *>(sched_zalloc(sizeof(CM_CONNECT_EXT_REQ_T)));
        r->connect.type = CM_CONNECT_EXT_REQ;
        r->connect.queue = cm_rig_user_a();
        r->connect.local_server_channel = local;
        r->connect.max_frame_size = max_frame;
        r->connect.security_level = 0x0300;
        r->connect.bd_addr = kPhone;
        cmnPortParDefault(&r->connect.port_params);
        r->remote_server_channel = remote;
        cm_rig_post_request(r);
        run();
    }
    // Answers an outgoing RFC_START_REQ. The frame size is that of the whole multiplexer and caps
    // the PN of every DLC on it: 1013 allows an offer of at most 1012.
    void start_cfm(uint8_t result, uint16_t frame_size = 1013) {
        auto *c = rfc_up<RFC_START_CFM_T>(RFC_START_CFM);
        c->bd_addr = kPhone;
        c->mux = kMux;
        c->result = result;
        c->frame_size = frame_size;
        post_rfc(c);
    }
    // Serves both the indication and the confirm, which go up in the same layout; only the type
    // tells them apart.
    void parneg(uint16_t type, uint8_t mux, uint8_t channel, uint16_t frame_size, uint8_t credit_flow,
                uint16_t credits) {
        auto *c = rfc_up<RFC_PARNEG_IND_T>(type);
        c->mux = mux;
        c->server_channel = channel;
        c->params = RfcPnParams{frame_size, credit_flow, credits};
        post_rfc(c);
    }
    // Serves the establish confirm, the establish indication and the release indication, all in
    // one layout.
    void dlc(uint16_t type, uint8_t mux, uint8_t channel, uint8_t result) {
        auto *c = rfc_up<RFC_DLC_IND_T>(type);
        c->mux = mux;
        c->server_channel = channel;
        c->result = result;
        post_rfc(c);
    }
    // An outgoing connect all the way to its confirm.
    void connected(uint8_t local, uint8_t remote) {
        // A maximum of 127 is offered as 128 in the PN, so the 128 in the answer below is accepted
        // as it stands.
        connect_ext(local, remote, 127);
        start_cfm(RFC_SUCCESS);
        parneg(RFC_PARNEG_CFM, kMux, local, 128, 1, 9);
        dlc(RFC_ESTABLISH_CFM, kMux, local, RFC_SUCCESS);
        ASSERT_EQ(last(cm_rig_user_a(), CM_CONNECT_CFM)->as<CM_CONNECT_CFM_T>()->result, 0);
    }

    // Starts listening on a channel. The time-out is in seconds, while cm_rig_advance counts
    // microseconds; 0 means no timer at all.
    void accept(uint8_t channel, uint16_t timeout_s) {
        cm_rig_post_request(CmConnectAcceptReqBuild(cm_rig_user_a(), 0x200404, timeout_s, 127, channel, 0x0300,
                                                    0x111E));
        run();
    }
    // First half of a start made by the phone. The connection manager answers with RFC_START_RSP,
    // and start_complete then tells it how the start ended.
    void start_ind(uint8_t mux) {
        auto *c = rfc_up<RFC_START_IND_T>(RFC_START_IND);
        c->bd_addr = kPhone;
        c->mux = mux;
        c->baud_code = RFC_NO_BAUD;
        c->frame_size = 1013;
        post_rfc(c);
    }
    void start_complete(uint8_t mux, uint8_t result) {
        auto *c = rfc_up<RFC_START_COMPLETE_IND_T>(RFC_START_COMPLETE_IND);
        c->mux = mux;
        c->result = result;
        // A start that failed has no frame size to report.
        c->frame_size = result == RFC_SUCCESS ? 1013 : 0;
        post_rfc(c);
    }

    // A record counts as free only if its channel and its accept timer are both gone. A timer left
    // on a freed record would fire on whoever takes the record next.
    bool records_free() const {
        for (const CmRfcConnection &r : cmData->rfcVar.connectionVar) {
            if (r.server_channel != CM_RFC_NO_CHANNEL || r.accept_timer != 0) return false;
        }
        return true;
    }

    Scheduler *s = nullptr;
    // An index into the log, not a pointer. After cm_rig_clear_log it needs a new mark(), or at()
    // would begin past the end and miss the next messages.
    size_t from = 0;
};

// Each answer of RFCOMM must bring exactly the next request, and the application gate stays held
// from the start until the confirm is out.
TEST_F(CmRfc, outgoing_connect_starts_negotiates_establishes_writes_the_policy_and_confirms) {
    open_acl();
    connect_ext(kLocal, kRemote, 127);
    const auto *reg = last(DM_QUEUE, DM_SM_REGISTER_OUTGOING_REQ)->as<DM_SM_REGISTER_OUTGOING_REQ_T>();
    EXPECT_EQ(reg->protocol_id, 1u);
    EXPECT_EQ(reg->remote_channel, kRemote);
    EXPECT_EQ(reg->security_level, 0x0300);
    const auto *start = last(RFC_QUEUE, RFC_START_REQ)->as<RFC_START_REQ_T>();
    EXPECT_TRUE(cmnBdAddrEq(&start->bd_addr, &kPhone));
    // 3 is the L2CAP PSM assigned to RFCOMM.
    EXPECT_EQ(start->remote_psm, 3);
    EXPECT_EQ(start->baud_code, RFC_NO_BAUD);
    EXPECT_EQ(start->max_frame, 1013);
    EXPECT_TRUE(cmData->appGate.busy);

    start_cfm(RFC_SUCCESS);
    const auto *pn = last(RFC_QUEUE, RFC_PARNEG_REQ)->as<RFC_PARNEG_REQ_T>();
    EXPECT_EQ(pn->mux, kMux);
    EXPECT_EQ(pn->server_channel, kLocal);
    EXPECT_EQ(pn->remote_channel, kRemote);
    EXPECT_EQ(pn->params.frame_size, 128);  // the requested maximum plus one
    EXPECT_EQ(pn->params.credit_flow, 1);
    // The PN has room for no more than 7 initial credits, so the rest has to follow once the DLC
    // is up.
    EXPECT_EQ(pn->params.credits, 7);

    parneg(RFC_PARNEG_CFM, kMux, kLocal, 128, 1, 9);
    const auto *est = last(RFC_QUEUE, RFC_ESTABLISH_REQ)->as<RFC_ESTABLISH_REQ_T>();
    EXPECT_EQ(est->mux, kMux);
    EXPECT_EQ(est->server_channel, kLocal);
    EXPECT_EQ(est->remote_channel, kRemote);
    // The PN answer alone must not confirm the connect, since the phone can still refuse the DLC.
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_CFM), 0u);

    // From here on a policy write can only come from the establish, not from an earlier step.
    mark();
    dlc(RFC_ESTABLISH_CFM, kMux, kLocal, RFC_SUCCESS);
    // The link policy of the phone is written before the confirm goes up.
    const auto *policy = last(DM_QUEUE, DM_HCI_WRITE_LINK_POLICY_SETTINGS);
    ASSERT_NE(policy, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&policy->as<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>()->bd_addr, &kPhone));
    const CmRigMessage *cfm_msg = last(cm_rig_user_a(), CM_CONNECT_CFM);
    ASSERT_NE(cfm_msg, nullptr);
    // Both pointers lead into the same log, so the lower one is the earlier message.
    EXPECT_LT(policy, cfm_msg);
    const auto *cfm = cfm_msg->as<CM_CONNECT_CFM_T>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->mux, kMux);
    EXPECT_EQ(cfm->local_server_channel, kLocal);
    // The one added for the PN is taken off again: 128 agreed, 127 for the application.
    EXPECT_EQ(cfm->max_frame_size, 127);
    EXPECT_EQ(cfm->reason, 0);
    EXPECT_EQ(cfm->layer, 4);
    EXPECT_TRUE(cmnBdAddrEq(&cfm->bd_addr, &kPhone));
    // The credits owed since the PN go with one write without data.
    const auto *credit = last(RFC_QUEUE, RFC_DATAWRITE_REQ)->as<RFC_DATAWRITE_REQ_T>();
    // 7 credits went with the PN and 18 follow here, 25 together. A DLC opened without a PN gets
    // the same 25 in one write, as a later test shows.
    EXPECT_EQ(credit->credits, 18);
    EXPECT_EQ(credit->length, 0);
    const CmRfcConnection &r = cmData->rfcVar.connectionVar[0];
    EXPECT_EQ(r.state, static_cast<uint32_t>(connected_s));
    // The 9 credits the phone granted in its PN answer.
    EXPECT_EQ(r.send_credits, 9);
    EXPECT_EQ(r.credits_owed, 0);
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmRfc, a_second_connect_to_the_phone_reuses_the_multiplexer_and_a_larger_pn_answer_closes_the_dlc) {
    open_acl();
    connected(kLocal, kRemote);
    mark();
    // The 2000 asked for is more than the multiplexer carries, so the offer becomes 1013 - 1 =
    // 1012.
    connect_ext(3, 6, 2000);
    EXPECT_EQ(count(RFC_QUEUE, RFC_START_REQ), 0u);
    const auto *pn = last(RFC_QUEUE, RFC_PARNEG_REQ)->as<RFC_PARNEG_REQ_T>();
    EXPECT_EQ(pn->mux, kMux);
    EXPECT_EQ(pn->server_channel, 3);
    EXPECT_EQ(pn->remote_channel, 6);
    EXPECT_EQ(pn->params.frame_size, 1012);  // the multiplexer's, smaller than asked
    // 1013 is one more than the 1012 offered. An answer may lower the frame size but not raise it,
    // so this DLC is given up.
    parneg(RFC_PARNEG_CFM, kMux, 3, 1013, 1, 9);
    const auto *release = last(RFC_QUEUE, RFC_DLC_RELEASE_REQ);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->as<RFC_DLC_REQ_T>()->mux, kMux);
    EXPECT_EQ(release->as<RFC_DLC_REQ_T>()->server_channel, 3);
    EXPECT_EQ(count(RFC_QUEUE, RFC_ESTABLISH_REQ), 0u);
    // Only the new DLC is closed. Releasing the multiplexer would take down the first connection,
    // which still runs on it.
    EXPECT_EQ(count(RFC_QUEUE, RFC_RELEASE_REQ), 0u);
}

// The phone drops the last DLC: a connect made within the multiplexer's
// linger second waits for it and goes on with a PN on the same multiplexer.
TEST_F(CmRfc, a_connect_within_the_multiplexer_linger_goes_on_with_a_pn_on_it) {
    open_acl();
    connected(kLocal, kRemote);
    dlc(RFC_DLC_RELEASE_IND, kMux, kLocal, RFC_RELEASED_BY_PEER);
    ASSERT_NE(last(cm_rig_user_a(), CM_DISCONNECT_IND), nullptr);
    EXPECT_EQ(last(cm_rig_user_a(), CM_DISCONNECT_IND)->as<CM_DISCONNECT_IND_T>()->result, 15);
    // Half of the linger second passes before the new connect, so the multiplexer is still there
    // but already on its way out.
    cm_rig_advance(s, 500000);
    mark();
    connect_ext(3, 6, 127);
    EXPECT_EQ(cmData->rfcVar.connectState, static_cast<uint32_t>(CM_RFC_CLOSE_PENDING));
    // Neither a new start nor a PN may go out while the fate of the old multiplexer is open.
    EXPECT_EQ(count(RFC_QUEUE, RFC_START_REQ), 0u);
    EXPECT_EQ(count(RFC_QUEUE, RFC_PARNEG_REQ), 0u);
    // Now 1.1 s have passed since the DLC went, which is beyond the linger second.
    cm_rig_advance(s, 600000);
    // The waiting connect takes the multiplexer over, so the release that would end the linger is
    // not sent.
    EXPECT_EQ(count(RFC_QUEUE, RFC_RELEASE_REQ), 0u);
    EXPECT_EQ(count(RFC_QUEUE, RFC_START_REQ), 0u);
    const CmRigMessage *pn = last(RFC_QUEUE, RFC_PARNEG_REQ);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->as<RFC_PARNEG_REQ_T>()->mux, kMux);
    EXPECT_EQ(pn->as<RFC_PARNEG_REQ_T>()->server_channel, 3);
    EXPECT_EQ(pn->as<RFC_PARNEG_REQ_T>()->remote_channel, 6);
    parneg(RFC_PARNEG_CFM, kMux, 3, 128, 1, 9);
    dlc(RFC_ESTABLISH_CFM, kMux, 3, RFC_SUCCESS);
    const CmRigMessage *cfm = last(cm_rig_user_a(), CM_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->as<CM_CONNECT_CFM_T>()->result, 0);
    EXPECT_EQ(cfm->as<CM_CONNECT_CFM_T>()->mux, kMux);
}

TEST_F(CmRfc, connects_that_cannot_take_a_record_or_a_channel_are_refused_at_once) {
    struct Case {
        const char *name;
        bool fill_records;
        uint8_t result;
    };
    const Case cases[] = {
        {"service record handle unknown", false, CM_RESULT_NOT_POSSIBLE},
        {"all sixteen records in use", true, CM_RESULT_NO_FREE_RECORD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        if (c.fill_records) {
            // A server channel is enough to mark a record as taken. The values 10 to 25 differ
            // from every channel this test asks for.
            for (uint8_t i = 0; i < CM_RFC_RECORDS; i++) cmData->rfcVar.connectionVar[i].server_channel = 10 + i;
        }
        RfcPortParams params;
        cmnPortParDefault(&params);
        // The record handle is unknown in both cases, yet with full records the answer is
        // CM_RESULT_NO_FREE_RECORD: the lack of a record outranks the unknown handle.
        cm_rig_post_request(CmConnectReqBuild(cm_rig_user_a(), kLocal, 0x10002, 127, 0, 0, &params, 0, 0, &kPhone));
        run();
        const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, c.result);
        EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->mux, CM_RFC_NO_MUX);
        EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->reason, 0xFF);
        // The refusal comes before RFCOMM is involved, so there is nothing to release afterwards.
        EXPECT_TRUE(at(RFC_QUEUE).empty());
        EXPECT_FALSE(cmData->appGate.busy);
    }
    // No connection stands behind these channels, so nothing else would free them.
    for (CmRfcConnection &r : cmData->rfcVar.connectionVar) r.server_channel = CM_RFC_NO_CHANNEL;
}

TEST_F(CmRfc, a_failed_multiplexer_start_follows_the_reconnect_decision) {
    struct Case {
        uint8_t rfc_result;
        uint8_t cm_result;
        bool key_missing;
    };
    // RFCOMM results 3 and 64 point to a lost pairing: they become 49 and the security controller
    // is told that the key is missing. 0x30 is a plain failure and tells it nothing. The original
    // RFCOMM result stays readable in the reason either way.
    const Case cases[] = {{0x30, CM_RESULT_CONNECT_FAILED, false}, {3, 49, true}, {64, 49, true}};
    open_acl();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rfc_result);
        // All rows share one link and one log, so without this mark a row could pass on the
        // messages of the row before.
        mark();
        connect_ext(kLocal, kRemote, 127);
        start_cfm(c.rfc_result);
        // The multiplexer is released even though its start failed.
        EXPECT_NE(last(RFC_QUEUE, RFC_RELEASE_REQ), nullptr);
        const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, c.cm_result);
        EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->reason, c.rfc_result);
        EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->layer, 4);
        EXPECT_EQ(count(SC_QUEUE, CM_SM_KEY_MISSING_IND), c.key_missing ? 1u : 0u);
        EXPECT_NE(last(DM_QUEUE, DM_SM_UNREGISTER_OUTGOING_REQ), nullptr);
        // The next row connects on the same channel, which needs the record and the gate back.
        EXPECT_TRUE(records_free());
        EXPECT_FALSE(cmData->appGate.busy);
    }
}

TEST_F(CmRfc, cancel_of_a_saved_connect_answers_60_without_touching_rfcomm) {
    open_acl();
    connect_ext(kLocal, kRemote, 127);  // holds the gate in its start
    connect_ext(3, 6, 127);             // saved behind it
    mark();
    // The cancel names the right channel and address but the wrong request type, so it must not
    // match the saved request.
    cm_rig_post_request(CmCancelConnectReqBuild(cm_rig_user_a(), 3, &kPhone));
    run();
    // The builder names CM_CONNECT_REQ; the saved request was 81: nothing.
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_CFM), 0u);
    auto *req = CmCancelConnectReqBuild(cm_rig_user_a(), 3, &kPhone);
    // A cancel finds a saved request by its type as well, so the type is set to that of the
    // request connect_ext sends.
    req->cancel_type = CM_CONNECT_EXT_REQ;
    cm_rig_post_request(req);
    run();
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, CM_RESULT_CANCELLED);
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->local_server_channel, 3);
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->mux, CM_RFC_NO_MUX);
    // The saved connect never reached RFCOMM, so its cancel has nothing to undo there.
    EXPECT_TRUE(at(RFC_QUEUE).empty());
    // The running connect is untouched and, once done, nothing else runs.
    start_cfm(RFC_SUCCESS);
    // Exactly one PN: the cancelled connect must not come out of the queue once the gate is handed
    // on.
    EXPECT_EQ(count(RFC_QUEUE, RFC_PARNEG_REQ), 1u);
    EXPECT_EQ(last(RFC_QUEUE, RFC_PARNEG_REQ)->as<RFC_PARNEG_REQ_T>()->server_channel, kLocal);
}

// A start that is under way cannot be answered as cancelled at once. The cancel is noted, and
// acted upon only when the start confirm brings the multiplexer number needed for the release.
TEST_F(CmRfc, cancel_during_the_start_releases_the_multiplexer_when_it_comes_up) {
    open_acl();
    connect_ext(kLocal, kRemote, 127);
    auto *req = CmCancelConnectReqBuild(cm_rig_user_a(), kLocal, &kPhone);
    req->cancel_type = CM_CONNECT_EXT_REQ;
    cm_rig_post_request(req);
    run();
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_CFM), 0u);
    mark();
    start_cfm(RFC_SUCCESS);
    EXPECT_EQ(count(RFC_QUEUE, RFC_PARNEG_REQ), 0u);
    const CmRigMessage *release = last(RFC_QUEUE, RFC_RELEASE_REQ);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->as<RFC_MUX_REQ_T>()->mux, kMux);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, CM_RESULT_CANCELLED);
    // The cancel came from above and not from a failing layer, hence 0 where a failed start
    // reports 4.
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->layer, 0);
    EXPECT_TRUE(records_free());
    EXPECT_FALSE(cmData->appGate.busy);
    // The note must not outlast its connect, or it would hit the next one.
    EXPECT_EQ(cmData->rfcVar.cancel, 0);
}

TEST_F(CmRfc, server_channels_come_from_rfcomm_once_and_are_reused_after_an_unregister) {
    const uint32_t services[] = {0x111E};
    cm_rig_post_request(CmRegisterReqBuild(cm_rig_user_a(), services, 1));
    run();
    ASSERT_EQ(count(RFC_QUEUE, RFC_REGISTER_REQ), 1u);
    // The service discovery side hears of the services while the channel is still being asked for;
    // the confirm from RFCOMM comes only below.
    const CmRigMessage *sd = last(SD_QUEUE, CM_SERVICE_REGISTERED_IND);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->as<CM_SERVICE_REGISTERED_IND_T>()->count, 1);
    EXPECT_EQ(sd->as<CM_SERVICE_REGISTERED_IND_T>()->services[0], 0x111Eu);
    auto *cfm = rfc_up<RFC_REGISTER_CFM_T>(RFC_REGISTER_CFM);
    cfm->server_channel = 7;
    cfm->accept = 1;
    post_rfc(cfm);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_REGISTER_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_REGISTER_CFM_T>()->server_channel, 7);
    EXPECT_EQ(m->as<CM_REGISTER_CFM_T>()->result, 0);
    EXPECT_FALSE(cmData->appGate.busy);

    // The unregister gives up the user's claim, but the connection manager keeps channel 7 for the
    // next one who registers.
    auto *un = static_cast<CM_SERVER_CHANNEL_REQ_T *>(sched_zalloc(sizeof(CM_SERVER_CHANNEL_REQ_T)));
    un->type = CM_UNREGISTER_REQ;
    un->server_channel = 7;
    cm_rig_post_request(un);
    run();
    mark();
    // Another user registers, which shows that the kept channel is not bound to its former owner.
    cm_rig_post_request(CmRegisterReqBuild(cm_rig_user_b(), services, 1));
    run();
    EXPECT_EQ(count(RFC_QUEUE, RFC_REGISTER_REQ), 0u);
    m = last(cm_rig_user_b(), CM_REGISTER_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_REGISTER_CFM_T>()->server_channel, 7);
    EXPECT_FALSE(cmData->appGate.busy);

    // A refusal of RFCOMM answers channel 255, result 19.
    cm_rig_post_request(CmRegisterReqBuild(cm_rig_user_a(), services, 1));
    // Channel 7 is taken again by now, so this registration has to wait for RFCOMM.
    run();
    // The accept field is left at zero, which is the refusal.
    auto *no = rfc_up<RFC_REGISTER_CFM_T>(RFC_REGISTER_CFM);
    post_rfc(no);
    m = last(cm_rig_user_a(), CM_REGISTER_CFM);
    EXPECT_EQ(m->as<CM_REGISTER_CFM_T>()->server_channel, CM_RFC_NO_CHANNEL);
    EXPECT_EQ(m->as<CM_REGISTER_CFM_T>()->result, CM_RESULT_REGISTRATION_REFUSED);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfc, incoming_connect_under_the_gate_start_pn_establish_and_confirm) {
    open_acl();
    // Listening alone needs no gate. The record waits with the listening mux value until the phone
    // opens the channel.
    accept(kListen, 0);
    const CmRigMessage *sc = last(SC_QUEUE, SC_REGISTER_REQ);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->as<SC_REGISTER_REQ_T>()->channel, kListen);
    EXPECT_EQ(sc->as<SC_REGISTER_REQ_T>()->protocol, 1u);
    EXPECT_EQ(sc->as<SC_REGISTER_REQ_T>()->service_id, 0x111E);
    EXPECT_EQ(sc->as<SC_REGISTER_REQ_T>()->value_b, 0x0300u);
    // A reference, not a copy: the checks below follow the same record from listening through
    // connectAccept_s to connected_s.
    const CmRfcConnection &r = cmData->rfcVar.connectionVar[0];
    EXPECT_EQ(r.mux, CM_RFC_LISTENING_MUX);
    EXPECT_EQ(r.state, static_cast<uint32_t>(idle_s));
    EXPECT_FALSE(cmData->appGate.busy);

    mark();
    // The gate is taken with the phone's start and kept until the DLC is established, so no
    // outgoing connect can run in between.
    start_ind(2);
    const CmRigMessage *rsp = last(RFC_QUEUE, RFC_START_RSP);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->as<RFC_START_RSP_T>()->accept, 1);
    EXPECT_EQ(rsp->as<RFC_START_RSP_T>()->frame_size, 1013);
    EXPECT_TRUE(cmData->appGate.busy);
    start_complete(2, RFC_SUCCESS);
    // The phone offers 1000, but the accept allowed only 127, so the answer comes down to 127 + 1
    // = 128.
    parneg(RFC_PARNEG_IND, 2, kListen, 1000, 1, 9);
    const CmRigMessage *pn = last(RFC_QUEUE, RFC_PARNEG_RSP);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->as<RFC_PARNEG_RSP_T>()->params.frame_size, 128);
    EXPECT_EQ(pn->as<RFC_PARNEG_RSP_T>()->params.credit_flow, 1);
    EXPECT_EQ(pn->as<RFC_PARNEG_RSP_T>()->params.credits, 7);
    EXPECT_EQ(r.state, static_cast<uint32_t>(connectAccept_s));

    dlc(RFC_ESTABLISH_IND, 2, kListen, 0);
    const CmRigMessage *est = last(RFC_QUEUE, RFC_ESTABLISH_RSP);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->as<RFC_ESTABLISH_RSP_T>()->accept, 1);
    EXPECT_NE(last(DM_QUEUE, DM_HCI_WRITE_LINK_POLICY_SETTINGS), nullptr);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM);
    ASSERT_NE(m, nullptr);
    const auto *cfm = m->as<CM_CONNECT_ACCEPT_CFM_T>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->mux, 2);
    EXPECT_EQ(cfm->local_server_channel, kListen);
    EXPECT_EQ(cfm->max_frame_size, 127);
    EXPECT_TRUE(cmnBdAddrEq(&cfm->bd_addr, &kPhone));
    EXPECT_EQ(last(RFC_QUEUE, RFC_DATAWRITE_REQ)->as<RFC_DATAWRITE_REQ_T>()->credits, 18);
    EXPECT_EQ(r.state, static_cast<uint32_t>(connected_s));
    EXPECT_FALSE(cmData->appGate.busy);
    // The start was counted when it came in, and the count has to be back at zero once the
    // connection stands.
    EXPECT_EQ(cmData->rfcVar.unfinished_starts, 0);
}

// No link is opened here: an accept and its timer work without a phone.
TEST_F(CmRfc, an_accept_ends_when_its_timer_runs_out_on_the_driven_clock) {
    // The rig has timers of its own, so the checks compare against this number and not against
    // zero.
    const uint32_t timers = cm_rig_timers(s);
    accept(kListen, 5);
    EXPECT_EQ(cm_rig_timers(s), timers + 1);
    cm_rig_advance(s, 4900000);
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM), 0u);
    // 4.9 s and 0.2 s make 5.1 s, so the 5 s timer fires inside this step and not before it.
    cm_rig_advance(s, 200000);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_CONNECT_ACCEPT_CFM_T>()->result, 1);
    EXPECT_EQ(m->as<CM_CONNECT_ACCEPT_CFM_T>()->local_server_channel, kListen);
    // The security registration made for the listening channel has to go together with the record.
    const CmRigMessage *un = last(SC_QUEUE, SC_UNREGISTER_REQ);
    ASSERT_NE(un, nullptr);
    EXPECT_EQ(un->as<SC_UNREGISTER_REQ_T>()->channel, kListen);
    EXPECT_TRUE(records_free());
    EXPECT_EQ(cm_rig_timers(s), timers);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfc, an_accept_timeout_during_an_unfinished_incoming_start_waits_for_it) {
    open_acl();
    accept(kListen, 5);
    start_ind(2);
    // 6 s is past the 5 s of the accept, while the phone's start is still open.
    cm_rig_advance(s, 6000000);
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM), 0u);
    // The record only remembers that its time is up. Clearing it now would pull it from under the
    // start in progress.
    EXPECT_EQ(cmData->rfcVar.connectionVar[0].state, static_cast<uint32_t>(timeOut));
    // Any end of the start, here a failure, lets the time-out be reported as result 1.
    start_complete(2, 0x30);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_CONNECT_ACCEPT_CFM_T>()->result, 1);
    EXPECT_TRUE(records_free());
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfc, a_cleared_record_takes_its_accept_timer_with_it) {
    const uint32_t timers = cm_rig_timers(s);
    accept(kListen, 5);
    cm_rig_post_request(CmCancelConnectAcceptReqBuild(cm_rig_user_a(), kListen));
    run();
    ASSERT_NE(last(cm_rig_user_a(), CM_CANCEL_CONNECT_ACCEPT_CFM), nullptr);
    EXPECT_EQ(cm_rig_timers(s), timers);
    // The record is taken again by an accept without a time-out: the old
    // timer must not end it.
    accept(kListen, 0);
    // Long enough for the 5 s timer of the first accept to fire, had it survived the cancel.
    cm_rig_advance(s, 6000000);
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM), 0u);
    EXPECT_EQ(cmData->rfcVar.connectionVar[0].mux, CM_RFC_LISTENING_MUX);
}

TEST_F(CmRfc, a_second_accept_on_a_listened_channel_answers_12_and_the_first_keeps_listening) {
    accept(kListen, 0);
    accept(kListen, 0);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_CONNECT_ACCEPT_CFM_T>()->result, CM_RESULT_ALREADY_ACCEPTING);
    EXPECT_EQ(cmData->rfcVar.connectionVar[0].mux, CM_RFC_LISTENING_MUX);
    // The refused accept must not leave a second record behind for the same channel.
    EXPECT_EQ(cmData->rfcVar.connectionVar[1].server_channel, CM_RFC_NO_CHANNEL);
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfc, a_start_from_a_phone_without_a_link_is_refused_and_leaves_the_gate_free) {
    // There is no open_acl before this, so the phone's address belongs to no known link.
    start_ind(2);
    const CmRigMessage *rsp = last(RFC_QUEUE, RFC_START_RSP);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->as<RFC_START_RSP_T>()->accept, 0);
    EXPECT_FALSE(cmData->appGate.busy);
    // A refused start gets no completion, so counting it would leave the number too high for good.
    EXPECT_EQ(cmData->rfcVar.unfinished_starts, 0);
}

// The multiplexer already runs, so the phone needs no start, and it may skip the PN as well. The
// DLC then has no credits from a negotiation to build on.
TEST_F(CmRfc, a_dlc_added_to_a_running_multiplexer_without_a_pn_gets_25_credits_at_once) {
    open_acl();
    connected(kLocal, kRemote);
    accept(kListen, 0);
    mark();
    // The establish is the first thing heard of this DLC, and the listening record has to be
    // matched by channel alone.
    dlc(RFC_ESTABLISH_IND, kMux, kListen, 0);
    const CmRigMessage *est = last(RFC_QUEUE, RFC_ESTABLISH_RSP);
    ASSERT_NE(est, nullptr);
    EXPECT_EQ(est->as<RFC_ESTABLISH_RSP_T>()->accept, 1);
    const CmRigMessage *credit = last(RFC_QUEUE, RFC_DATAWRITE_REQ);
    ASSERT_NE(credit, nullptr);
    EXPECT_EQ(credit->as<RFC_DATAWRITE_REQ_T>()->credits, 25);
    EXPECT_EQ(credit->as<RFC_DATAWRITE_REQ_T>()->server_channel, kListen);
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_ACCEPT_CFM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->as<CM_CONNECT_ACCEPT_CFM_T>()->result, 0);
    EXPECT_EQ(m->as<CM_CONNECT_ACCEPT_CFM_T>()->mux, kMux);
    EXPECT_TRUE(cmnBdAddrEq(&m->as<CM_CONNECT_ACCEPT_CFM_T>()->bd_addr, &kPhone));
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfc, a_start_refused_for_a_broken_pairing_waits_for_the_repair_and_its_cancel_answers_49) {
    open_acl();
    connect_ext(kLocal, kRemote, 127);
    // The security side marked the pairing as repairable during the start.
    cmData->ssp_repair_pending = 1;
    cmData->dmVar.ssp_repair_state = 4;
    // The same result 3 that ended the connect at once in the reconnect test. With the two marks
    // set above, the connect stays alive and waits for the repair.
    start_cfm(3);
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_CFM), 0u);
    EXPECT_EQ(cmData->rfcVar.connectState, static_cast<uint32_t>(CM_RFC_SSP_REPAIR_START));
    // The repair indication is looked for after 0.3 s on the driven clock.
    cm_rig_advance(s, 300000);
    const CmRigMessage *repair = last(SC_QUEUE, CM_SSP_REPAIR_IND);
    ASSERT_NE(repair, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&repair->as<CM_SSP_REPAIR_IND_T>()->bd_addr, &kPhone));
    auto *req = CmCancelConnectReqBuild(cm_rig_user_a(), kLocal, &kPhone);
    req->cancel_type = CM_CONNECT_EXT_REQ;
    cm_rig_post_request(req);
    run();
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
    ASSERT_NE(m, nullptr);
    // The cancel reports the pairing problem that held the connect up, not CM_RESULT_CANCELLED.
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, 49);
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->layer, 4);
    EXPECT_TRUE(records_free());
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfc, a_phone_start_while_a_connect_holds_the_gate_waits_and_is_answered_after_it) {
    open_acl();
    accept(kListen, 0);
    connect_ext(kLocal, kRemote, 127);
    mark();
    // The outgoing connect holds the gate, so the phone's start is put aside without a response.
    start_ind(2);
    EXPECT_EQ(count(RFC_QUEUE, RFC_START_RSP), 0u);
    // Counted on arrival. The start is handled a second time when the gate becomes free, and must
    // not be counted again then.
    EXPECT_EQ(cmData->rfcVar.unfinished_starts, 1);
    start_cfm(0x30);  // the connect fails and gives the gate back
    ASSERT_NE(last(cm_rig_user_a(), CM_CONNECT_CFM), nullptr);
    const CmRigMessage *rsp = last(RFC_QUEUE, RFC_START_RSP);
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->as<RFC_START_RSP_T>()->mux, 2);
    EXPECT_EQ(rsp->as<RFC_START_RSP_T>()->accept, 1);
    EXPECT_TRUE(cmData->appGate.busy);
    // The gate has passed from the failed connect straight to the phone's multiplexer.
    EXPECT_EQ(cmData->rfcVar.serving_mux, 2);
    EXPECT_EQ(cmData->rfcVar.unfinished_starts, 1);  // counted once
}

TEST_F(CmRfc, a_pn_for_a_channel_nobody_accepts_closes_the_dlc_and_tells_the_connectable_requester) {
    open_acl();
    // Set by hand in place of a connectable request, so that there is someone to tell about the
    // unmatched channel.
    cmData->dmVar.connectable_queue = cm_rig_user_b();
    start_ind(2);
    start_complete(2, RFC_SUCCESS);
    // Nobody listens on channel 9, so no record can carry this PN, and the DLC is closed in place
    // of a PN response.
    parneg(RFC_PARNEG_IND, 2, 9, 127, 1, 9);
    const CmRigMessage *close = last(RFC_QUEUE, RFC_DLC_RELEASE_REQ);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->as<RFC_DLC_REQ_T>()->server_channel, 9);
    const CmRigMessage *ind = last(cm_rig_user_b(), CM_CONNECT_ACCEPT_NO_CHANNEL_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&ind->as<CM_CONNECT_ACCEPT_NO_CHANNEL_IND_T>()->bd_addr, &kPhone));
    EXPECT_EQ(count(RFC_QUEUE, RFC_PARNEG_RSP), 0u);
    // The phone's start is over with its only DLC, so the gate and the count must not wait for an
    // establish that will not come.
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_EQ(cmData->rfcVar.unfinished_starts, 0);
    cmData->dmVar.connectable_queue = CM_NO_QUEUE;
}

TEST_F(CmRfc, a_lost_link_restarts_a_connect_waiting_for_its_multiplexer_and_fails_one_waiting_for_a_repair) {
    open_acl();
    connected(kLocal, kRemote);
    // The phone's last DLC went: the record is gone, the multiplexer lingers.
    cmRfcClearRecord(cmData, &cmData->rfcVar.connectionVar[0]);
    mark();
    connect_ext(3, 6, 127);
    // The multiplexer is known but has no DLC left, so the connect waits for its end or its reuse.
    EXPECT_EQ(cmData->rfcVar.connectState, static_cast<uint32_t>(CM_RFC_CLOSE_PENDING));
    EXPECT_EQ(count(RFC_QUEUE, RFC_START_REQ), 0u);
    // The multiplexer goes with the link. The waiting connect has nothing to wait for any more and
    // begins again with a start of its own.
    auto *closed = static_cast<DM_ACL_CLOSED_IND_T *>(sched_zalloc(sizeof(DM_ACL_CLOSED_IND_T)));
    closed->type = DM_ACL_CLOSED_IND;
    closed->bd_addr = kPhone;
    closed->reason = 0x13;
    cm_rig_post(DM_PRIM, closed);
    run();
    EXPECT_EQ(count(RFC_QUEUE, RFC_START_REQ), 1u);
    EXPECT_EQ(cmData->rfcVar.connectState, static_cast<uint32_t>(CM_RFC_START));
    EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_CFM), 0u);
    // Ends the first connect so that the second half begins with a free gate.
    start_cfm(0x30);
    ASSERT_NE(last(cm_rig_user_a(), CM_CONNECT_CFM), nullptr);

    // A new link is needed after the loss, and the mark in here hides the confirm of the first
    // half.
    open_acl();
    connect_ext(kLocal, kRemote, 127);
    start_cfm(RFC_SUCCESS);
    parneg(RFC_PARNEG_CFM, kMux, kLocal, 128, 1, 9);
    cmData->ssp_repair_pending = 1;
    cmData->dmVar.ssp_repair_state = 5;
    // The establish fails with a pairing result while a repair is marked as possible, so the
    // connect waits in the establish step.
    dlc(RFC_ESTABLISH_CFM, kMux, kLocal, 64);
    EXPECT_EQ(cmData->rfcVar.connectState, static_cast<uint32_t>(CM_RFC_SSP_REPAIR_ESTABLISH));
    closed = static_cast<DM_ACL_CLOSED_IND_T *>(sched_zalloc(sizeof(DM_ACL_CLOSED_IND_T)));
    closed->type = DM_ACL_CLOSED_IND;
    closed->bd_addr = kPhone;
    closed->reason = 0x08;
    cm_rig_post(DM_PRIM, closed);
    run();
    const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
    ASSERT_NE(m, nullptr);
    // Without a link the repair cannot go on, so this connect ends where the one above was
    // restarted.
    EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, CM_RESULT_CANCELLED);
    // A repair timer left running would fire for a connect that no longer exists.
    EXPECT_EQ(cmData->dmVar.ssp_repair_timer, 0u);
    EXPECT_TRUE(records_free());
    EXPECT_FALSE(cmData->appGate.busy);
}

// The security controller's repair answer: a repaired pairing starts the
// multiplexer or the DLC again, a broken one ends the connect with 49 and
// the reason of the step that waited; an answer to an older repair does
// nothing.
TEST_F(CmRfc, pairing_repair_answer_restarts_the_waiting_step_or_fails_the_connect) {
    struct Row {
        const char *what;
        bool at_establish;
        // Added to the generation of the repair indication: 0 answers the current repair, -1 an
        // older one.
        int generation_step;
        uint8_t repaired;
        // 0xFFFF stands for no reaction at all, with the connect still waiting.
        uint16_t request_again;  // 0: the connect fails
        uint8_t reason, layer;
    };
    const Row rows[] = {
        {"start repaired", false, 0, 1, RFC_START_REQ, 0, 0},
        {"start not repaired", false, 0, 0, 0, 64, 4},
        {"establish repaired", true, 0, 1, RFC_ESTABLISH_REQ, 0, 0},
        {"establish not repaired", true, 0, 0, 0, 255, 0},
        {"stale answer", true, -1, 1, 0xFFFF, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        open_acl();
        connect_ext(kLocal, kRemote, 127);
        if (row.at_establish) {
            start_cfm(RFC_SUCCESS);
            parneg(RFC_PARNEG_CFM, kMux, kLocal, 128, 1, 9);
        }
        // The security side marked the pairing as repairable meanwhile.
        cmData->ssp_repair_pending = 1;
        cmData->dmVar.ssp_repair_state = 4;
        if (row.at_establish) {
            dlc(RFC_ESTABLISH_CFM, kMux, kLocal, 3);
        } else {
            start_cfm(3);
        }
        const uint32_t waiting = row.at_establish ? CM_RFC_SSP_REPAIR_ESTABLISH : CM_RFC_SSP_REPAIR_START;
        ASSERT_EQ(cmData->rfcVar.connectState, waiting);
        cm_rig_advance(s, 300000);
        const CmRigMessage *repair = last(SC_QUEUE, CM_SSP_REPAIR_IND);
        ASSERT_NE(repair, nullptr);
        const uint32_t generation = repair->as<CM_SSP_REPAIR_IND_T>()->generation;
        // The first start or establish request is already in the log. After this mark only a
        // repeated one can satisfy the check.
        mark();
        // The cast wraps, so a generation of 0 with step -1 becomes 65535 and still differs from
        // the current one.
        CmSmRepairResSend(&kPhone, static_cast<uint16_t>(generation + row.generation_step), row.repaired);
        run();
        if (row.request_again == 0xFFFF) {
            EXPECT_TRUE(at(RFC_QUEUE).empty());
            EXPECT_EQ(cmData->rfcVar.connectState, waiting);
        } else if (row.request_again != 0) {
            ASSERT_NE(last(RFC_QUEUE, row.request_again), nullptr);
            EXPECT_EQ(count(cm_rig_user_a(), CM_CONNECT_CFM), 0u);
            EXPECT_TRUE(cmData->appGate.busy);
        } else {
            const CmRigMessage *m = last(cm_rig_user_a(), CM_CONNECT_CFM);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->result, 49);
            // The reason is not the 3 that stopped the step: a waiting start gives 64 with layer
            // 4, a waiting establish 255 with layer 0.
            EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->reason, row.reason);
            EXPECT_EQ(m->as<CM_CONNECT_CFM_T>()->layer, row.layer);
            EXPECT_FALSE(cmData->appGate.busy);
        }
        // Some rows end in the middle of a set-up with the gate held, so each row gets a new rig.
        // The SetUp after the last row gives TearDown a running scheduler to stop.
        cm_rig_stop(s);
        SetUp();
    }
}

// A phone that goes away at each step of a set-up: every record, timer and
// heap block is back where it started, and the gate is free.
TEST_F(CmRfc, a_phone_closing_mid_setup_leaves_no_record_timer_or_block_behind) {
    enum Step { kOutStart, kOutPn, kOutEstablish, kInStart, kInListening };
    struct Case {
        const char *name;
        Step step;
    };
    const Case cases[] = {
        {"outgoing: the multiplexer start fails", kOutStart},
        {"outgoing: the establish fails after the PN", kOutPn},
        {"outgoing: the establish fails with the link gone", kOutEstablish},
        {"incoming: the multiplexer start does not complete", kInStart},
        {"incoming: nothing comes before the accept timer", kInListening},
    };
    // The link comes up before the baselines are taken, so its own timers and blocks are not
    // mistaken for leftovers of a case.
    open_acl();
    // Emptied here and again before each round of checks, so that nothing the log keeps enters the
    // block balance.
    cm_rig_clear_log();
    mark();
    const uint32_t timers = cm_rig_timers(s);
    sched_set_alloc_hook(count_blocks);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case at zero, so a block lost in one case is not reported again in the next.
        g_live_blocks = 0;
        switch (c.step) {
        case kOutStart:
            connect_ext(kLocal, kRemote, 127);
            start_cfm(RFC_LINK_LOST);
            break;
        case kOutPn:
            connect_ext(kLocal, kRemote, 127);
            start_cfm(RFC_SUCCESS);
            parneg(RFC_PARNEG_CFM, kMux, kLocal, 128, 1, 9);
            dlc(RFC_ESTABLISH_CFM, kMux, kLocal, RFC_TIMEOUT);
            break;
        case kOutEstablish:
            connect_ext(kLocal, kRemote, 127);
            start_cfm(RFC_SUCCESS);
            // Here the phone answers without credit flow, so this path is cleaned up without any
            // credits agreed.
            parneg(RFC_PARNEG_CFM, kMux, kLocal, 128, 0, 0);
            dlc(RFC_ESTABLISH_CFM, kMux, kLocal, RFC_LINK_LOST);
            break;
        case kInStart:
            accept(kListen, 2);
            start_ind(2);
            start_complete(2, RFC_LINK_LOST);
            // 2.1 s is past the 2 s of the accept, so its record has to be free by the checks even
            // if the failed start left it listening.
            cm_rig_advance(s, 2100000);
            break;
        case kInListening:
            accept(kListen, 2);
            cm_rig_advance(s, 2100000);
            break;
        }
        // The mark has to follow the clearing, because the old index would point beyond the
        // emptied log.
        cm_rig_clear_log();
        mark();
        EXPECT_TRUE(records_free());
        EXPECT_EQ(cm_rig_timers(s), timers);
        EXPECT_EQ(g_live_blocks, 0);
        EXPECT_FALSE(cmData->appGate.busy);
        EXPECT_FALSE(cmData->dmVar.gate_busy);
        EXPECT_EQ(cmData->rfcVar.unfinished_starts, 0);
        EXPECT_EQ(cmData->rfcVar.serving_mux, CM_RFC_NO_MUX);
        // the multiplexer of the phone's link is forgotten
        EXPECT_EQ(cm_acl_find(cmData, &kPhone)->rfc_mux, CM_RFC_NO_MUX);
    }
    // Taken out before TearDown, so that stopping the rig no longer reports to this test's
    // counter.
    sched_set_alloc_hook(nullptr);
}

}  // namespace
