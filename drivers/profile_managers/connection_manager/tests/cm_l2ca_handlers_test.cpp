// L2CAP channels through the connection manager: an audio profile's PSM
// registered, a channel opened and accepted, configured both ways, data
// both ways, closed; peers that close mid-set-up or answer out of order.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>

#include "cm_l2ca.h"
#include "cm_dm_side.h"
#include "cm_rig.h"
#include "cm_sc_prim.h"
#include "cm_sco.h"
#include "dm_acl.h"
#include "dm_lib.h"
#include "l2ca_lib.h"
#include "l2cap_user_mock.h"
#include "sc_prim.h"

namespace {

const BdAddr kPhone = {0x563412, 0x78, 0x9ABC};
const BdAddr kOther = {0x111111, 0x22, 0x3333};
constexpr uint16_t kAudioPsm = 25;
constexpr uint16_t kCid = 0x0041;
constexpr uint16_t kOtherCid = 0x0052;

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Type 1, length 2, value with the low byte first: 895 is 0x037F and becomes 01 02 7F 03.
Bytes mtu_opt(uint16_t mtu) { return {0x01, 0x02, uint8_t(mtu), uint8_t(mtu >> 8)}; }

// Type 3, length 22: the two header bytes, flags and service type are followed by 20 filler bytes,
// 24 in all. The filler only has to be present, as the answers here depend on the service type.
Bytes qos_opt(uint8_t service_type) {
    Bytes b = {0x03, 22, 0x00, service_type};
    b.resize(24, 0x11);
    return b;
}

// The device manager of a controller that accepts everything: link
// settings written (0x0815), clock offsets read (0x042C), cached page
// values cleared (0x280A), a phone's features read (0x042A).
CmRigResponder accepting_dm() {
    // The lambda holds its own copy of the base responder, so it stays valid after this function
    // returns. Messages not listed in the switch fall through to the base.
    CmRigResponder base = cm_rig_controller(4, 5);
    return [base](const CmRigMessage &m) {
        switch (m.type) {
        case DM_HCI_WRITE_LINK_POLICY_SETTINGS:
            cm_rig_dm_up(0x0815, cm_rig_status_addr(0, m.as<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>()->bd_addr));
            return;
        case DM_HCI_READ_CLOCK_OFFSET:
            // The offset bytes are little-endian, 0x1234.
            cm_rig_dm_up(0x042C, cm_rig_status_addr(0, m.as<DM_ADDR_T>()->bd_addr, {0x34, 0x12}));
            return;
        case DM_CLEAR_PARAM_CACHE_REQ:
            cm_rig_dm_status(0x280A, 0);
            return;
        case DM_HCI_READ_REMOTE_SUPPORTED_FEATURES:
            cm_rig_dm_up(0x042A, cm_rig_status_addr(0, m.as<DM_ADDR_T>()->bd_addr, Bytes(8, 0xFF)));
            return;
        default:
            base(m);
        }
    };
}

// Drives the connection manager from both sides: the profile's requests come in through request(),
// L2CAP's and the device manager's reports through the helpers named after their messages. Each
// helper runs the scheduler before it returns, so a test can check the state and the log directly
// after the call. The log is one growing record for the whole test, and from marks where the
// current step began.
class CmL2ca : public ::testing::Test {
protected:
    void SetUp() override {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = accepting_dm();
        l2cap_mock_user = &CM_QUEUE;
        l2cap_mock_psm = kAudioPsm;
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        run();
        // Start-up traffic stays behind the mark, so a trace begins with what the test itself
        // causes.
        mark();
    }
    void TearDown() override { cm_rig_stop(s); }
    void run() { cm_rig_run(s); }
    void mark() { from = cm_rig.log.size(); }
    // Returns the traffic since the mark and moves the mark, so a second call in a row returns
    // nothing. Entries read queue and message type in hex: l2ca:0003 is the connect request to
    // L2CAP.
    std::vector<std::string> since() {
        std::vector<std::string> t = cm_rig_trace(from);
        mark();
        return t;
    }
    std::vector<const CmRigMessage *> at(uint16_t queue) const { return cm_rig_at(queue, from); }
    // Searches backwards through the whole log and ignores the mark, so the message found may come
    // from an earlier step. A check that nothing was sent holds only if no earlier step sent that
    // type either.
    const CmRigMessage *last(uint16_t queue, uint16_t type) const {
        for (size_t i = cm_rig.log.size(); i-- > 0;) {
            if (cm_rig.log[i].queue == queue && cm_rig.log[i].type == type) return &cm_rig.log[i];
        }
        return nullptr;
    }
    void request(void *r) {
        cm_rig_post_request(r);
        run();
    }
    void l2(void *r) {
        cm_rig_l2ca_up(r);
        run();
    }

    // ---- what the L2CAP layer reports (the stack's L2CAP stand-in) ----
    void register_cfm(uint16_t psm) {
        // Zeroed memory leaves every field not set here at 0; the tests rely on that to report a
        // successful registration.
        auto *c = static_cast<L2CA_REGISTER_CFM_T *>(sched_zalloc(sizeof(L2CA_REGISTER_CFM_T)));
        c->type = L2CA_REGISTER_CFM;
        c->psm = psm;
        cm_rig_l2ca_up(c);
        run();
    }
    void connect_cfm(const BdAddr &a, uint16_t cid, uint16_t result) {
        peer_connect_cfm(cid, a, result);
        run();
    }
    void connect_ind(const BdAddr &a, uint16_t cid, uint16_t psm, uint16_t identifier = 7) {
        l2cap_mock_psm = psm;
        peer_connect_ind(cid, a, identifier);
        l2cap_mock_psm = kAudioPsm;
        run();
    }
    // A nonzero continuation says that more options follow; the connection manager answers only
    // after a piece with 0.
    void config_ind(uint16_t cid, const Bytes &options, uint8_t continuation = 0) {
        peer_config_ind(cid, options, continuation);
        run();
    }
    void config_cfm(uint16_t cid, uint16_t result = 0) {
        peer_config_cfm(cid, result, 0);
        run();
    }
    void data_ind(uint16_t cid, const std::string &text, bool as_chain = false) {
        peer_data(cid, Bytes(text.begin(), text.end()), as_chain);
        run();
    }
    void write_cfm(uint16_t cid, uint16_t result) {
        peer_write_cfm(cid, result);
        run();
    }
    void disconnect_ind(uint16_t cid, uint16_t identifier = 5) {
        peer_disconnect_ind(cid, identifier);
        run();
    }
    void disconnect_cfm(uint16_t cid) {
        peer_disconnect_cfm(cid);
        run();
    }

    // The device manager reports the phone's ACL link up.
    void acl_opened(const BdAddr &a) {
        // The incoming field stays 0, which makes the link one we opened ourselves; the role
        // switch test builds its own message to set it.
        auto *ind = static_cast<DM_ACL_OPENED_IND_T *>(sched_zalloc(sizeof(DM_ACL_OPENED_IND_T)));
        ind->type = DM_ACL_OPENED_IND;
        ind->phandle = CM_QUEUE;
        ind->bd_addr = a;
        cm_rig_post(DM_PRIM, ind);
        run();
    }

    // ---- what the profile asks ----
    void connect(const BdAddr &a, uint16_t flush = 0xFFFF) {
        auto *r = CmL2caConnectReqBuild(cm_rig_user_b(), &a, kAudioPsm, kAudioPsm, 672, 0x0003);
        r->flush_timeout = flush;
        request(r);
    }
    void accept(uint16_t psm = kAudioPsm) {
        request(CmL2caConnectAcceptReqBuild(cm_rig_user_b(), psm, 0x240404, 0x0003, 672, 0x110D));
    }
    // An outgoing channel to a up to connected, the peer's MTU 895.
    void open_channel(const BdAddr &a, uint16_t cid) {
        connect(a);
        connect_cfm(a, cid, 0);
        config_ind(cid, mtu_opt(895));
        config_cfm(cid);
    }

    // An unknown cid yields a zeroed record, which is static so that the reference outlives the
    // call. Checking a field expected to be nonzero also proves that the record exists.
    const CmL2caConnection &record(uint16_t cid) const {
        for (const CmL2caConnection &r : cmData->l2caVar.connectVar) {
            if (r.cid == cid) return r;
        }
        static CmL2caConnection none{};
        return none;
    }
    // Every record free, nothing saved, no gate held, no timer running.
    void expect_back_at_start() const {
        const CmL2caVar &v = cmData->l2caVar;
        for (const CmL2caConnection &r : v.connectVar) {
            EXPECT_EQ(r.cid, CM_L2CA_FREE_CID);
            EXPECT_EQ(r.state, uint32_t(idle_s));
            EXPECT_EQ(r.config_block, nullptr);
        }
        // The saved indications and their counter are kept apart, so both are checked; they must
        // reach empty together or the limit on early data would drift.
        EXPECT_EQ(v.save_queue, nullptr);
        EXPECT_EQ(v.save_count, 0u);
        EXPECT_EQ(v.current, nullptr);
        EXPECT_EQ(v.lp_waiting, nullptr);
        EXPECT_EQ(v.connectState, uint32_t(CM_L2CA_IDLE));
        // A gate left busy would not fail the current channel but would hold up the next request,
        // so both gates are part of the starting state.
        EXPECT_FALSE(cmData->appGate.busy);
        EXPECT_EQ(cmData->appGate.save_queue, nullptr);
        EXPECT_FALSE(cmData->dmVar.gate_busy);
        EXPECT_EQ(cmData->dmVar.ssp_repair_timer, 0u);
    }

    Scheduler *s = nullptr;
    size_t from = 0;
};

// Takes one outgoing channel through its normal life, and checks after each step both what was
// sent and that nothing else was.
TEST_F(CmL2ca, audio_channel_registers_connects_configures_both_ways_carries_data_and_closes) {
    acl_opened(kPhone);
    mark();
    const uint32_t services[] = {0x110A, 0x110D};
    request(CmL2caRegisterReqBuild(cm_rig_user_b(), kAudioPsm, services, 2));
    EXPECT_EQ(since(), (std::vector<std::string>{"l2ca:0001", "sd:8047"}));
    register_cfm(kAudioPsm);
    EXPECT_EQ(since(), (std::vector<std::string>{"b:8017"}));
    // Registration holds the gate only until L2CAP's confirm; the connect that follows needs it
    // free.
    EXPECT_FALSE(cmData->appGate.busy);

    connect(kPhone);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2C04", "l2ca:0003"}));
    const auto *creq = last(L2CA_IF_QUEUE, L2CA_CONNECT_REQ)->as<L2CA_CONNECT_REQ_T>();
    EXPECT_EQ(creq->local_psm, kAudioPsm);
    EXPECT_EQ(creq->remote_psm, kAudioPsm);
    // Result 1 means pending: the connect goes on waiting and nothing is configured yet. The
    // single configuration request in the next trace covers both confirms, so it was sent for the
    // final one only.
    connect_cfm(kPhone, kCid, 1);
    EXPECT_EQ(cmData->l2caVar.connectState, uint32_t(CM_L2CA_CONNECT_PENDING));
    connect_cfm(kPhone, kCid, 0);
    ASSERT_EQ(since(), (std::vector<std::string>{"l2ca:0007"}));
    const auto *ours = last(L2CA_IF_QUEUE, L2CA_CONFIG_REQ)->as<L2CA_CONFIG_REQ_T>();
    EXPECT_EQ(ours->cid, kCid);
    EXPECT_EQ(ours->options, L2CA_OPTION_MTU);  // no flush timeout, no QoS
    EXPECT_EQ(ours->mtu, 672);

    config_ind(kCid, mtu_opt(895));
    ASSERT_EQ(since(), (std::vector<std::string>{"l2ca:0008"}));
    const auto *rsp = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
    EXPECT_EQ(rsp->result, 0);
    EXPECT_EQ(Bytes(rsp->options, rsp->options + rsp->options_length), mtu_opt(895));
    data_ind(kCid, "early");  // before our side is configured: kept
    EXPECT_TRUE(since().empty());
    config_cfm(kCid);
    // The channel's confirm comes before the data kept from earlier, because the profile learns
    // the cid from the confirm and could not place the data without it.
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:080D", "b:8018", "b:801C", "dm:041F", "dm:2803"}));
    const auto *cfm = last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM)->as<CM_L2CA_CONNECT_CFM_T>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->cid, kCid);
    EXPECT_EQ(cfm->local_psm, kAudioPsm);
    // The confirm carries the peer's 895, the limit for what we may send, and not the 672 we
    // offered for receiving.
    EXPECT_EQ(cfm->mtu, 895);
    EXPECT_TRUE(cmnBdAddrEq(&cfm->bd_addr, &kPhone));
    EXPECT_FALSE(cmData->appGate.busy);

    // The four bytes have no terminator, so the received text is always built from pointer and
    // length.
    auto *payload = static_cast<uint8_t *>(sched_alloc(4));
    memcpy(payload, "ping", 4);
    request(CmL2caDataReqBuild(kCid, 4, payload));
    ASSERT_EQ(since(), (std::vector<std::string>{"l2ca:000B"}));
    const auto *w = last(L2CA_IF_QUEUE, L2CA_DATAWRITE_REQ)->as<L2CA_DATAWRITE_REQ_T>();
    EXPECT_EQ(std::string(static_cast<const char *>(w->data), w->length), "ping");
    write_cfm(kCid, 0);
    data_ind(kCid, "pong", true);  // a chain from L2CAP reaches the profile as one buffer
    EXPECT_EQ(since(), (std::vector<std::string>{"b:801B", "b:801C"}));
    const auto *d = last(cm_rig_user_b(), CM_L2CA_DATA_IND)->as<CM_L2CA_DATA_IND_T>();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->payload), d->length), "pong");

    request(CmL2caDisconnectReqBuild(kCid));
    // The link policy is written before L2CAP is asked to close, and the profile hears nothing
    // until L2CAP confirms the close.
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:080D", "l2ca:000E"}));
    disconnect_cfm(kCid);
    EXPECT_EQ(since(), (std::vector<std::string>{"dm:2C05", "b:801D"}));
    // The result tells the profile who ended the channel: 16 for its own request, 15 for the peer
    // and 23 for a lost link.
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_DISCONNECT_IND)->as<CM_L2CA_CID_RESULT_T>()->result, 16);
    expect_back_at_start();
}

TEST_F(CmL2ca, accepted_channel_delivers_its_early_data_after_the_accept_confirm_and_drops_the_21st) {
    accept();
    const auto *reg = last(SC_QUEUE, SC_REGISTER_REQ)->as<SC_REGISTER_REQ_T>();
    EXPECT_EQ(reg->channel, kAudioPsm);
    EXPECT_EQ(reg->protocol, 0u);
    EXPECT_EQ(reg->service_id, 0x110D);
    // A listener is an ordinary record under the reserved listen cid; an incoming channel takes it
    // over and gives it its real cid.
    EXPECT_EQ(record(CM_L2CA_LISTEN_CID).local_psm, kAudioPsm);
    // Listening does not hold the gate, so a profile waiting for a peer does not block other
    // connects.
    EXPECT_FALSE(cmData->appGate.busy);
    mark();

    connect_ind(kPhone, kCid, kAudioPsm);
    ASSERT_EQ(since(), (std::vector<std::string>{"l2ca:0004", "l2ca:0007"}));
    // The response is second from the end because our configuration request was logged right after
    // it.
    EXPECT_EQ(cm_rig.log[cm_rig.log.size() - 2].as<L2CA_CONNECT_RSP_T>()->result, 0);
    config_ind(kCid, {});  // no MTU option: 672 in use
    const auto *rsp = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
    EXPECT_EQ(rsp->result, 0);
    EXPECT_EQ(Bytes(rsp->options, rsp->options + rsp->options_length), mtu_opt(672));
    // Sends d0 to d20 while our own side is still unconfirmed; the first 20 are kept and d20 is
    // dropped.
    for (int i = 0; i < 21; i++) data_ind(kCid, "d" + std::to_string(i));
    EXPECT_EQ(cmData->l2caVar.save_count, CM_L2CA_EARLY_DATA_MAX);
    mark();
    config_cfm(kCid);
    std::vector<std::string> users = cm_rig_user_trace(from);
    // One accept confirm and the 20 kept indications make 21 messages.
    ASSERT_EQ(users.size(), 21u);
    EXPECT_EQ(users[0], "b:8019");
    const auto *cfm = last(cm_rig_user_b(), CM_L2CA_CONNECT_ACCEPT_CFM)->as<CM_L2CA_CONNECT_CFM_T>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->mtu, 672);
    EXPECT_EQ(cfm->cid, kCid);
    // Index 0 is the confirm, so data starts at index 1 and index 20 holds d19; the order of
    // arrival is kept.
    const auto *first = at(cm_rig_user_b())[1]->as<CM_L2CA_DATA_IND_T>();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first->payload), first->length), "d0");
    const auto *twentieth = at(cm_rig_user_b())[20]->as<CM_L2CA_DATA_IND_T>();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(twentieth->payload), twentieth->length), "d19");
    EXPECT_EQ(cmData->l2caVar.save_count, 0u);
    EXPECT_EQ(record(kCid).state, uint32_t(l2capConnected_s));
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmL2ca, peer_configurations_are_answered_by_their_options) {
    struct Row {
        const char *what;
        Bytes options;
        uint16_t result;
        Bytes answer;
    };
    // The counter-proposal in the option's layout: the header, flags and service type 1, zeros up
    // to byte 16 for the token rate, bucket size and peak bandwidth, then 0xFF up to byte 24 for
    // the latency and delay variation.
    Bytes best_effort = {0x03, 22, 0x00, 0x01};
    best_effort.resize(16, 0x00);
    best_effort.resize(24, 0xFF);
    // Result 0 accepts and names the MTU in use, which is 672 when the peer gave none. Result 1
    // refuses the value and offers another; result 3 names the unknown option's type with length
    // 0. In the last row the tail promises two bytes and has one, so it is ignored and 480 stands.
    const Row rows[] = {
        {"no MTU", {}, 0, mtu_opt(672)},
        {"MTU 500", mtu_opt(500), 0, mtu_opt(500)},
        {"flush timeout", {0x02, 0x02, 0x64, 0x00}, 0, mtu_opt(672)},
        {"best effort with MTU 300", cat(qos_opt(1), mtu_opt(300)), 0, mtu_opt(300)},
        {"guaranteed QoS", qos_opt(2), 1, best_effort},
        {"unknown option", cat(mtu_opt(400), {0x09, 0x01, 0x00}), 3, {0x09, 0x00}},
        {"truncated tail", cat(mtu_opt(480), {0x01, 0x02, 0x10}), 0, mtu_opt(480)},
    };
    // One accept serves every row, because a peer that closes before the set-up is complete puts
    // the record back to listening.
    accept();
    uint16_t cid = 0x0060;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        connect_ind(kPhone, cid, kAudioPsm);
        config_ind(cid, row.options);
        const auto *rsp = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
        EXPECT_EQ(rsp->result, row.result);
        EXPECT_EQ(Bytes(rsp->options, rsp->options + rsp->options_length), row.answer);
        disconnect_ind(cid);  // back to listening for the next row
        EXPECT_EQ(record(CM_L2CA_LISTEN_CID).local_psm, kAudioPsm);
        cid++;
    }

    // On an open channel the MTU in use may grow but not shrink.
    open_channel(kOther, kOtherCid);
    // 600 is below the 895 in use, so it is refused and the answer repeats 895. The 1000 that
    // follows is accepted, and the channel stays connected instead of going through set-up again.
    config_ind(kOtherCid, mtu_opt(600));
    const auto *lower = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
    EXPECT_EQ(lower->result, 1);
    EXPECT_EQ(Bytes(lower->options, lower->options + lower->options_length), mtu_opt(895));
    config_ind(kOtherCid, mtu_opt(1000));
    const auto *higher = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
    EXPECT_EQ(higher->result, 0);
    EXPECT_EQ(record(kOtherCid).state, uint32_t(l2capConnected_s));
}

TEST_F(CmL2ca, our_configuration_names_flush_timeout_and_qos_only_when_given) {
    struct Row {
        const char *what;
        uint16_t flush;
        uint32_t token_rate;  // 0: no QoS block
        bool block;
        uint16_t mask;
    };
    // A row's mask is the exact set of options expected. The last row has a QoS block whose token
    // rate is 0, which counts as asking for nothing and leaves the option out.
    const Row rows[] = {
        {"MTU alone", 0xFFFF, 0, false, L2CA_OPTION_MTU},
        {"flush timeout", 200, 0, false, L2CA_OPTION_MTU | L2CA_OPTION_FLUSH},
        {"QoS asking a rate", 0xFFFF, 8000, true, L2CA_OPTION_MTU | L2CA_OPTION_QOS},
        {"QoS without a rate", 0xFFFF, 0, true, L2CA_OPTION_MTU},
    };
    uint16_t cid = 0x0070;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto *r = CmL2caConnectReqBuild(cm_rig_user_b(), &kPhone, kAudioPsm, kAudioPsm, 672, 0x0003);
        r->flush_timeout = row.flush;
        if (row.block) {
            // The block is allocated on the scheduler's heap because it travels with the request;
            // a local variable would be gone when the request is handled.
            r->qos = static_cast<L2capFlowSpec *>(sched_zalloc(sizeof(L2capFlowSpec)));
            r->qos->service_type = 2;
            r->qos->token_rate = row.token_rate;
        }
        request(r);
        connect_cfm(kPhone, cid, 0);
        const auto *req = last(L2CA_IF_QUEUE, L2CA_CONFIG_REQ)->as<L2CA_CONFIG_REQ_T>();
        EXPECT_EQ(req->options, row.mask);
        if (row.mask & L2CA_OPTION_FLUSH) EXPECT_EQ(req->flush_timeout, row.flush);
        if (row.mask & L2CA_OPTION_QOS) EXPECT_EQ(req->flow.token_rate, row.token_rate);
        // Closing in the middle of set-up fails the connect with 7 and frees the gate, without
        // which the next row's request would only be saved.
        disconnect_ind(cid);
        EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM)->as<CM_L2CA_CONNECT_CFM_T>()->result, 7);
        cid++;
    }
    expect_back_at_start();
}

// Clearing one record used to free every saved indication.
TEST_F(CmL2ca, a_channel_closing_elsewhere_keeps_the_early_data_of_one_being_set_up) {
    // The other channel has to be open before the connect to the phone starts, since that connect
    // holds the gate until it ends.
    open_channel(kOther, kOtherCid);
    connect(kPhone);
    connect_cfm(kPhone, kCid, 0);
    data_ind(kCid, "early");
    disconnect_ind(kOtherCid);  // the other phone's channel goes meanwhile
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_DISCONNECT_IND)->as<CM_L2CA_CID_RESULT_T>()->result, 15);
    mark();
    // Completing the set-up is what delivers the saved data, so this shows that the other
    // channel's close left it in place.
    config_ind(kCid, mtu_opt(672));
    config_cfm(kCid);
    ASSERT_EQ(cm_rig_user_trace(from), (std::vector<std::string>{"b:8018", "b:801C"}));
    const auto *d = last(cm_rig_user_b(), CM_L2CA_DATA_IND)->as<CM_L2CA_DATA_IND_T>();
    EXPECT_EQ(d->cid, kCid);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->payload), d->length), "early");
}

// The peer's options gathered across continuations are bounded.
TEST_F(CmL2ca, configuration_continuations_are_gathered_and_bounded) {
    accept();
    connect_ind(kPhone, kCid, kAudioPsm);
    // Two pieces of four bytes are gathered, and the empty piece without the continuation flag
    // closes the list. The answer is formed once, from all eight bytes.
    config_ind(kCid, mtu_opt(500), 1);
    config_ind(kCid, {0x02, 0x02, 0x64, 0x00}, 1);
    EXPECT_EQ(last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP), nullptr);  // nothing answered yet
    config_ind(kCid, {});
    const auto *rsp = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
    EXPECT_EQ(rsp->result, 0);
    EXPECT_EQ(Bytes(rsp->options, rsp->options + rsp->options_length), mtu_opt(500));

    // Each filler is 60 bytes, two of header and 58 of content, so eight of them offer 480 bytes.
    // The gathered length must stay within its limit after each piece, not just at the end.
    Bytes filler = {0x05, 58};
    filler.resize(60, 0xAB);
    for (int i = 0; i < 8; i++) {
        config_ind(kCid, filler, 1);
        EXPECT_LE(record(kCid).config_length, CM_L2CA_CONFIG_BYTES_MAX);
    }
    config_ind(kCid, mtu_opt(400));
    const auto *refused = last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>();
    // A list that outgrew the limit is refused whole: the closing MTU of 400 is not applied, the
    // gathered block is released and the earlier 500 remains.
    EXPECT_EQ(refused->result, 2);
    EXPECT_EQ(refused->options_length, 0);
    EXPECT_EQ(record(kCid).config_block, nullptr);
    EXPECT_EQ(record(kCid).mtu, 500);
}

TEST_F(CmL2ca, a_peer_closing_at_any_step_of_an_outgoing_channel_leaves_nothing_behind) {
    // Each pass plays the first k steps and then lets the peer go. The options in the fourth step
    // keep their continuation flag set, so even after all six steps the set-up is incomplete and
    // the close still ends a connect, not an open channel.
    const std::vector<std::function<void()>> steps = {
        [this] { connect(kPhone); },
        [this] { connect_cfm(kPhone, kCid, 1); },
        [this] { connect_cfm(kPhone, kCid, 0); },
        [this] { config_ind(kCid, mtu_opt(700), 1); },
        [this] { data_ind(kCid, "early"); },
        [this] { config_cfm(kCid); },
    };
    for (size_t k = 1; k <= steps.size(); k++) {
        SCOPED_TRACE(k);
        mark();
        for (size_t i = 0; i < k; i++) steps[i]();
        // During the first two steps the channel is not confirmed, so the failure arrives as a
        // connect confirm with cid 0. From the third step on the cid is in use and the peer closes
        // it with a disconnect indication.
        if (k < 3) {
            connect_cfm(kPhone, 0, L2CA_RESULT_LINK_FAILED);
        } else {
            disconnect_ind(kCid);
        }
        const CmRigMessage *cfm = last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM);
        ASSERT_NE(cfm, nullptr);
        EXPECT_EQ(cfm->as<CM_L2CA_CONNECT_CFM_T>()->result, 7);
        // The profile gets exactly one message, the failed confirm: neither the early data nor a
        // disconnect indication may reach it for a channel it was never given.
        EXPECT_EQ(cm_rig_user_trace(from), (std::vector<std::string>{"b:8018"}));
        expect_back_at_start();
    }
}

TEST_F(CmL2ca, a_peer_closing_at_any_step_of_an_incoming_channel_leaves_the_psm_listening) {
    accept();
    const std::vector<std::function<void()>> steps = {
        [this] { connect_ind(kPhone, kCid, kAudioPsm); },
        [this] { data_ind(kCid, "early"); },
        [this] { config_ind(kCid, mtu_opt(700)); },
    };
    for (size_t k = 1; k <= steps.size(); k++) {
        SCOPED_TRACE(k);
        mark();
        for (size_t i = 0; i < k; i++) steps[i]();
        disconnect_ind(kCid);
        // The profile is told nothing, because its accept is still outstanding and will be
        // answered by the next peer that completes the set-up.
        EXPECT_TRUE(cm_rig_user_trace(from).empty());
        const CmL2caConnection &r = record(CM_L2CA_LISTEN_CID);
        EXPECT_EQ(r.local_psm, kAudioPsm);
        // A listening record rests in the idle state; the listen cid and the PSM are what set it
        // apart from a free one.
        EXPECT_EQ(r.state, uint32_t(idle_s));
        EXPECT_EQ(cmData->l2caVar.save_count, 0u);
        EXPECT_FALSE(cmData->appGate.busy);
    }
    mark();
    // Cancelling answers the profile and also withdraws the PSM from the security controller,
    // where the accept had registered it; only then is the record free.
    request(CmL2caCancelConnectAcceptReqBuild(cm_rig_user_b(), kAudioPsm));
    EXPECT_EQ(cm_rig_user_trace(from), (std::vector<std::string>{"b:801A"}));
    EXPECT_EQ(last(SC_QUEUE, SC_UNREGISTER_REQ)->as<SC_UNREGISTER_REQ_T>()->channel, kAudioPsm);
    expect_back_at_start();
}

TEST_F(CmL2ca, answers_that_belong_to_no_channel_are_dropped) {
    config_cfm(0x0099);
    disconnect_cfm(0x0099);
    data_ind(0x0099, "stray");
    write_cfm(0x0099, 0);
    // Unlike the confirms above, a configuration request expects an answer, so an unknown cid gets
    // result 3 instead of silence.
    config_ind(0x0099, mtu_opt(672));
    EXPECT_EQ(last(L2CA_IF_QUEUE, L2CA_CONFIG_RSP)->as<L2CA_CONFIG_RSP_T>()->result, 3);
    connect_cfm(kPhone, 0x0098, 0);  // a channel nobody asked for is closed again
    EXPECT_EQ(last(L2CA_IF_QUEUE, L2CA_DISCONNECT_REQ)->as<L2CA_DISCONNECT_REQ_T>()->cid, 0x0098);
    // The channel is refused with result 4 and no record is taken for it.
    connect_ind(kPhone, kCid, 0x1001);  // no listener on the PSM
    EXPECT_EQ(last(L2CA_IF_QUEUE, L2CA_CONNECT_RSP)->as<L2CA_CONNECT_RSP_T>()->result, 4);
    EXPECT_TRUE(cm_rig_user_trace(from).empty());
    expect_back_at_start();
}

TEST_F(CmL2ca, connect_failures_answer_the_profile_by_cause) {
    struct Row {
        const char *what;
        uint16_t result;
        uint8_t expected;
        const char *to_sc;
    };
    // The profile sees 49 for both security causes and 7 for other failures. A null to_sc means
    // that nothing at all may go to the security controller.
    const Row rows[] = {
        {"no resources", 4, 7, nullptr},
        {"security refused, no repair", 3, 49, "sc:804C"},
        {"security block", L2CA_RESULT_SECURITY_REFUSED, 49, "sc:804C"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        connect(kPhone);
        mark();
        connect_cfm(kPhone, 0, row.result);
        EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM)->as<CM_L2CA_CONNECT_CFM_T>()->result, row.expected);
        std::vector<std::string> sc;
        for (const std::string &e : cm_rig_trace(from)) {
            if (e.rfind("sc:", 0) == 0) sc.push_back(e);
        }
        EXPECT_EQ(sc, row.to_sc ? std::vector<std::string>{row.to_sc} : std::vector<std::string>{});
        expect_back_at_start();
    }
}

// The security controller's repair answer: a repaired pairing asks L2CAP
// for the channel again, a broken one ends the connect with 49.
TEST_F(CmL2ca, pairing_repair_answer_connects_again_or_fails_the_connect) {
    // The repaired case has to run first: it checks that no connect confirm was logged, and that
    // search covers the whole log of the test.
    for (uint8_t repaired : {1, 0}) {
        SCOPED_TRACE(repaired ? "repaired" : "not repaired");
        connect(kPhone);
        // These two values make a repair possible. Without them the same result 3 ends the connect
        // with 49 at once.
        cmData->ssp_repair_pending = 1;
        cmData->dmVar.ssp_repair_state = 4;
        connect_cfm(kPhone, 0, 3);
        ASSERT_EQ(cmData->l2caVar.connectState, uint32_t(CM_L2CA_SSP_REPAIR));
        // The security controller is asked only when the repair timer has run out, so the clock is
        // moved by exactly that time.
        cm_rig_advance(s, CM_SSP_REPAIR_US);
        const CmRigMessage *ind = last(SC_QUEUE, CM_SSP_REPAIR_IND);
        ASSERT_NE(ind, nullptr);
        mark();
        // The answer returns the generation number from the indication, which ties it to this
        // repair and not to an earlier one.
        CmSmRepairResSend(&kPhone, ind->as<CM_SSP_REPAIR_IND_T>()->generation, repaired);
        run();
        if (repaired) {
            ASSERT_NE(last(L2CA_IF_QUEUE, L2CA_CONNECT_REQ), nullptr);
            EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM), nullptr);
            connect_cfm(kPhone, 0, 4);  // no resources this time: the connect ends
        } else {
            const CmRigMessage *cfm = last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM);
            ASSERT_NE(cfm, nullptr);
            EXPECT_EQ(cfm->as<CM_L2CA_CONNECT_CFM_T>()->result, 49);
        }
        expect_back_at_start();
    }
}

TEST_F(CmL2ca, cancelled_connects_answer_60_whether_saved_or_running) {
    connect(kPhone);
    connect(kOther);  // saved behind the first
    // The second connect has not reached L2CAP yet, so cancelling takes it out of the saved queue
    // and answers at once, while the first goes on.
    request(CmL2caCancelConnectReqBuild(cm_rig_user_b(), &kOther, kAudioPsm));
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM)->as<CM_L2CA_CONNECT_CFM_T>()->result, 60);
    EXPECT_EQ(cmData->appGate.save_queue, nullptr);

    // A connect already handed to L2CAP cannot be taken back, so the cancel waits for the outcome;
    // the profile gets its 60 after the unwanted channel is closed.
    request(CmL2caCancelConnectReqBuild(cm_rig_user_b(), &kPhone, kAudioPsm));
    connect_cfm(kPhone, kCid, 0);  // the channel came up anyway: closed at once
    EXPECT_EQ(last(L2CA_IF_QUEUE, L2CA_DISCONNECT_REQ)->as<L2CA_DISCONNECT_REQ_T>()->cid, kCid);
    disconnect_cfm(kCid);
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_CONNECT_CFM)->as<CM_L2CA_CONNECT_CFM_T>()->result, 60);
    expect_back_at_start();
}

TEST_F(CmL2ca, a_disconnect_during_the_accepts_final_step_is_answered_after_the_accept) {
    acl_opened(kPhone);
    accept();
    // The link settings stay unwritten until the test answers them.
    cm_rig.dm_responder = cm_rig_controller(4, 5);
    connect_ind(kPhone, kCid, kAudioPsm);
    config_ind(kCid, mtu_opt(672));
    config_cfm(kCid);
    // Both sides are configured, but the accept is confirmed only when the link settings are
    // written, and that answer is being held back.
    EXPECT_EQ(record(kCid).state, uint32_t(l2capConnectAcceptFinal_s));
    mark();
    disconnect_ind(kCid);
    // The peer's disconnect is saved and not yet answered; handling it now would give the profile
    // a disconnect for a channel it has not been told about.
    EXPECT_EQ(last(L2CA_IF_QUEUE, L2CA_DISCONNECT_RSP), nullptr);
    EXPECT_EQ(record(kCid).state, uint32_t(l2capSaveDisconnect_s));
    cm_rig.dm_responder = accepting_dm();
    // Supplies the withheld answer by hand, which finishes the accept and then lets the saved
    // disconnect run.
    cm_rig_dm_up(0x0815, cm_rig_status_addr(0, kPhone));
    run();
    EXPECT_EQ(cm_rig_user_trace(from), (std::vector<std::string>{"b:8019", "b:801D"}));
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_CONNECT_ACCEPT_CFM)->as<CM_L2CA_CONNECT_CFM_T>()->result, 0);
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_DISCONNECT_IND)->as<CM_L2CA_CID_RESULT_T>()->result, 15);
    ASSERT_NE(last(L2CA_IF_QUEUE, L2CA_DISCONNECT_RSP), nullptr);
    EXPECT_EQ(cm_l2ca_listening(cmData, kAudioPsm), nullptr);  // the accept was used up
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmL2ca, a_lost_link_ends_its_open_channels_as_abnormal) {
    // The connection manager needs its own entry for the link, as the closing indication names a
    // device address and no channel.
    acl_opened(kPhone);
    open_channel(kPhone, kCid);
    auto *ind = static_cast<DM_ACL_CLOSED_IND_T *>(sched_zalloc(sizeof(DM_ACL_CLOSED_IND_T)));
    ind->type = DM_ACL_CLOSED_IND;
    ind->phandle = CM_QUEUE;
    ind->bd_addr = kPhone;
    // Reason 0x08 is the HCI code for a connection timeout: the link was lost and not closed by
    // either side.
    ind->reason = 0x08;
    mark();
    cm_rig_post(DM_PRIM, ind);
    run();
    EXPECT_EQ(cm_rig_user_trace(from), (std::vector<std::string>{"b:801D"}));
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_DISCONNECT_IND)->as<CM_L2CA_CID_RESULT_T>()->result, 23);
    disconnect_ind(kCid);  // L2CAP's own word of it finds nothing left
    EXPECT_EQ(cm_rig_user_trace(from).size(), 1u);
    expect_back_at_start();
}

TEST_F(CmL2ca, an_incoming_channel_to_a_listening_psm_reaches_the_security_controller) {
    accept();
    Bytes f(sizeof(BdAddr));
    memcpy(f.data(), &kPhone, sizeof kPhone);
    for (uint32_t v : {0u, uint32_t(kAudioPsm)}) {
        // Each word goes in with its low byte first: PSM 25 becomes 19 00 00 00, after four zero
        // bytes for the word before it.
        for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    f.push_back(1);  // incoming
    mark();
    cm_rig_dm_up(0x2C19, f);
    run();
    EXPECT_EQ(since(), (std::vector<std::string>{"sc:2C19"}));  // not refused at once
}

TEST_F(CmL2ca, sco_accept_is_armed_once_and_never_over_a_live_link) {
    open_channel(kPhone, kCid);
    // Sends the same accept request each time, so any difference in the outcome comes from the
    // state of the record.
    auto arm = [this] {
        auto *r = static_cast<CM_L2CA_SCO_ACCEPT_CONNECT_REQ_T *>(sched_zalloc(sizeof(CM_L2CA_SCO_ACCEPT_CONNECT_REQ_T)));
        r->type = CM_L2CA_SCO_ACCEPT_CONNECT_REQ;
        r->queue = cm_rig_user_b();
        r->cid = kCid;
        r->packet_types = 0x0007;
        r->tx_bandwidth = r->rx_bandwidth = 8000;
        r->max_latency = 10;
        request(r);
    };
    arm();
    // The handle field also holds the state: 0xFFFE is an armed accept, 0xFFFF no SCO at all, and
    // other values the handle of a live link.
    EXPECT_EQ(record(kCid).sco_handle, 0xFFFE);
    // The requested 0x0007 is kept and the upper six bits are set on top of it, giving 0xFC07.
    EXPECT_EQ(record(kCid).sco_accept.packet_types, 0xFC07);
    mark();
    arm();
    // The second request is refused with 0x45 and answered at once, while the first one gets its
    // answer when a link arrives.
    ASSERT_EQ(cm_rig_user_trace(from), (std::vector<std::string>{"b:801F"}));
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_SCO_ACCEPT_CONNECT_CFM)->as<CM_L2CA_SCO_CONNECT_CFM_T>()->result, 0x45);

    CmL2caConnection *r = cm_l2ca_by_cid(cmData, kCid);
    r->sco_handle = 0x0101;  // the peer's link came up on the armed accept
    mark();
    arm();
    EXPECT_EQ(last(cm_rig_user_b(), CM_L2CA_SCO_ACCEPT_CONNECT_CFM)->as<CM_L2CA_SCO_CONNECT_CFM_T>()->result, 0x45);
    EXPECT_EQ(r->sco_handle, 0x0101);  // the live link keeps its handle
    auto *cancel = static_cast<CM_QUEUE_CID_T *>(sched_zalloc(sizeof(CM_QUEUE_CID_T)));
    // Cancelling applies to an armed accept only. Clearing the field here would lose the handle of
    // a link that is still up.
    cancel->type = CM_L2CA_SCO_CANCEL_ACCEPT_CONNECT_REQ;
    cancel->cid = kCid;
    request(cancel);
    EXPECT_EQ(r->sco_handle, 0x0101);
}

TEST_F(CmL2ca, sco_on_a_channel_needs_an_open_channel_on_a_link_without_sco) {
    auto sco_connect = [this](uint16_t cid) {
        auto *r = static_cast<CM_L2CA_SCO_CONNECT_REQ_T *>(sched_zalloc(sizeof(CM_L2CA_SCO_CONNECT_REQ_T)));
        r->type = CM_L2CA_SCO_CONNECT_REQ;
        r->queue = cm_rig_user_b();
        r->cid = cid;
        r->param_list_size = 20;
        r->param_list = static_cast<uint8_t *>(sched_zalloc(20));
        r->param_list[0] = 0x08;  // EV3
        request(r);
    };
    // Takes the newest confirm of the whole log, or -1 if none was ever sent.
    auto result = [this] {
        const CmRigMessage *m = last(cm_rig_user_b(), CM_L2CA_SCO_CONNECT_CFM);
        return m != nullptr ? int(m->as<CM_L2CA_SCO_CONNECT_CFM_T>()->result) : -1;
    };
    sco_connect(kCid);  // no such channel
    EXPECT_EQ(result(), 20);
    open_channel(kPhone, kCid);
    sco_connect(kCid);  // no ACL entry for the phone
    EXPECT_EQ(result(), 20);
    // A refused request must leave the device manager gate free, or the later set-up could not
    // start.
    EXPECT_FALSE(cmData->dmVar.gate_busy);

    // Sets every local feature bit, so that missing controller support is not what decides the
    // cases below.
    memset(cmData->dmVar.local_features, 0xFF, CM_FEATURE_BYTES);
    acl_opened(kOther);
    open_channel(kOther, kOtherCid);
    // The refusal with 10 comes from another channel's SCO link, as the channel asking has none of
    // its own.
    cm_l2ca_by_cid(cmData, kCid)->sco_handle = 0x0102;  // the phone's channel has SCO
    mark();
    sco_connect(kOtherCid);
    EXPECT_EQ(result(), 10);
    cm_l2ca_by_cid(cmData, kCid)->sco_handle = 0xFFFF;
    mark();
    sco_connect(kOtherCid);
    // Handed to the synchronous-link set-up, which holds the DM gate.
    EXPECT_EQ(cmData->sco_op_kind, uint8_t(CM_SCO_OWNER_L2CAP));
    // The running operation remembers the record by its index in the table, not by its cid.
    EXPECT_EQ(cmData->sco_op_index, cm_l2ca_index(cmData, cm_l2ca_by_cid(cmData, kOtherCid)));
    EXPECT_TRUE(cmData->dmVar.gate_busy);
}

// With a second phone linked the head unit wants to be master of both
// links: the first channel that comes up asks for it once.
TEST_F(CmL2ca, the_first_channel_up_with_two_links_asks_for_the_master_role_once) {
    auto *in = static_cast<DM_ACL_OPENED_IND_T *>(sched_zalloc(sizeof(DM_ACL_OPENED_IND_T)));
    in->type = DM_ACL_OPENED_IND;
    in->phandle = CM_QUEUE;
    in->bd_addr = kPhone;
    in->incoming = 1;  // the phone paged us: we are its slave
    cm_rig_post(DM_PRIM, in);
    run();
    acl_opened(kOther);
    // Role 1 is slave and 0 is master; the entry took its role from who opened the link.
    ASSERT_EQ(cm_acl_find(cmData, &kPhone)->role, 1);
    mark();
    open_channel(kPhone, kCid);
    const auto *sw = last(DM_QUEUE, DM_HCI_SWITCH_ROLE);
    ASSERT_NE(sw, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&sw->as<DM_HCI_SWITCH_ROLE_T>()->bd_addr, &kPhone));
    EXPECT_EQ(sw->as<DM_HCI_SWITCH_ROLE_T>()->value, 0);  // master
    // After the channel's confirm the link is allowed to switch, then the switch.
    const std::vector<std::string> t = cm_rig_trace(from);
    // The two device manager messages are searched for from the confirm onwards and must stand
    // next to each other, so a policy write made before the confirm does not count.
    const auto confirm = std::find(t.begin(), t.end(), "b:8018");
    ASSERT_NE(confirm, t.end());
    const std::vector<std::string> tail = {"dm:080D", "dm:080B"};
    EXPECT_NE(std::search(confirm, t.end(), tail.begin(), tail.end()), t.end());
    const auto *lp = last(DM_QUEUE, DM_HCI_WRITE_LINK_POLICY_SETTINGS)->as<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>();
    // Bit 0 of the link policy permits role switches; the switch request goes out only after it is
    // set.
    EXPECT_EQ(lp->link_policy_settings & 0x0001, 0x0001);
    EXPECT_TRUE(cmData->appGate.busy);  // until the controller reports the role
    // Reports the new role, 0 for master, in the byte after the status and address. This is what
    // updates the link's entry and releases the gate.
    cm_rig_dm_up(0x0813, cm_rig_status_addr(0, kPhone, {0}));
    run();
    EXPECT_EQ(cm_acl_find(cmData, &kPhone)->role, 0);
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    mark();
    open_channel(kPhone, kOtherCid);
    // Compares log entries by address: the same entry as before means that no further switch was
    // requested, since we are already master of this link.
    EXPECT_EQ(last(DM_QUEUE, DM_HCI_SWITCH_ROLE), sw);  // asked once
    EXPECT_FALSE(cmData->appGate.busy);
}

}  // namespace
