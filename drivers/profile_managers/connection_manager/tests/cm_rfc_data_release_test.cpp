// RFCOMM releases through the connection manager: ours, the peer's with
// the multiplexer's linger second, link loss and a multiplexer close that
// sweeps every connection on it.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cm_rfc_data_fixture.h"

namespace {

using namespace cm_rfc_data_fixture;

// Follows a release from the profile's request to the end. The DLC is closed first, and RFCOMM's
// release indication then frees the record, reports to the profile and, as no other connection
// uses the multiplexer, releases that too.
TEST_F(CmRfcData, our_release_reports_a_normal_release_and_drops_the_multiplexer_at_once) {
    CmRfcConnection &r = connected(true, 7);
    request(CmDisconnectReqBuild(kMux, kChannel));
    // The link is active: the DLC is closed at once.
    EXPECT_EQ(r.state, static_cast<uint32_t>(release_s));
    // While the release runs, the current pointer names this record and the application gate is
    // held. The DM gate is already free, because an active link needs no mode change first.
    EXPECT_EQ(cmData->rfcVar.current, &r);
    const auto *close = rfc().empty() ? nullptr : rfc().back();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->type, RFC_DLC_RELEASE_REQ);
    EXPECT_EQ(close->as<RFC_DLC_REQ_T>()->server_channel, kChannel);
    EXPECT_TRUE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    mark();
    dlc_ind(RFC_DLC_RELEASE_IND, 0);
    const auto *ind = disconnect_ind();
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 16);
    EXPECT_EQ(ind->reason, 0);
    EXPECT_EQ(ind->layer, 4);
    EXPECT_TRUE(all_records_free());
    EXPECT_FALSE(cmData->appGate.busy);
    ASSERT_EQ(count(rfc(), RFC_RELEASE_REQ), 1u);
    // The multiplexer is forgotten as soon as its release is requested. Only a release by the peer
    // gives it the extra second.
    EXPECT_EQ(cmData->aclVar[0].rfc_mux, CM_RFC_NO_MUX);
    // The outgoing connection's security registration is withdrawn.
    ASSERT_EQ(count(at(DM_QUEUE), DM_SM_UNREGISTER_OUTGOING_REQ), 1u);
}

// Whatever reason RFCOMM gives for the DLC going during our release, the
// DLC is gone: the connection ends and no record stays connected.
TEST_F(CmRfcData, every_dlc_release_during_our_release_ends_the_connection) {
    struct Case {
        uint8_t reason;
        uint8_t result;
    };
    // During our own release, success and a release by the peer both count as normal and give 16.
    // A lost link gives 23, and the timeout and credit error give 15, while the reason is passed
    // on unchanged.
    for (const Case c : {Case{RFC_SUCCESS, 16}, Case{RFC_RELEASED_BY_PEER, 16}, Case{RFC_LINK_LOST, 23},
                         Case{RFC_TIMEOUT, 15}, Case{RFC_CREDIT_ERROR, 15}}) {
        SCOPED_TRACE(int(c.reason));
        CmRfcConnection &r = connected(true, 7);
        // The round before released the multiplexer and cleared it from the ACL entry, so it has
        // to be put back for this one.
        cmData->aclVar[0].rfc_mux = kMux;
        r.state = release_s;
        // Starts at the closing of the DLC, with the state set by hand, so each round tests only
        // how the release indication is handled.
        cmRfcCloseDlc(cmData, kMux, kChannel);
        run();
        mark();
        dlc_ind(RFC_DLC_RELEASE_IND, c.reason);
        const auto *ind = disconnect_ind();
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->result, c.result);
        EXPECT_EQ(ind->reason, c.reason);
        EXPECT_TRUE(all_records_free());
        EXPECT_EQ(count(rfc(), RFC_RELEASE_REQ), 1u);
    }
}

// The request is answered at once with 20 and reason 0xFF. The connecting record keeps its state
// and the application gate is not left busy, so the set-up in progress can go on.
TEST_F(CmRfcData, a_disconnect_before_the_connection_is_up_answers_20_and_touches_nothing) {
    CmRfcConnection &r = connected(true, 7);
    r.state = connect_s;
    request(CmDisconnectReqBuild(kMux, kChannel));
    const auto *ind = disconnect_ind();
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 20);
    EXPECT_EQ(ind->reason, 0xFF);
    EXPECT_EQ(r.state, static_cast<uint32_t>(connect_s));
    EXPECT_FALSE(cmData->appGate.busy);
}

TEST_F(CmRfcData, the_peers_release_keeps_the_multiplexer_for_one_second) {
    connected(true, 7);
    dlc_ind(RFC_DLC_RELEASE_IND, RFC_RELEASED_BY_PEER);
    const auto *ind = disconnect_ind();
    ASSERT_NE(ind, nullptr);
    // The same reason gives 16 when it arrives during our own release. Here the peer began it, so
    // the profile sees 15.
    EXPECT_EQ(ind->result, 15);
    EXPECT_EQ(ind->reason, RFC_RELEASED_BY_PEER);
    EXPECT_TRUE(all_records_free());
    EXPECT_NE(cmData->aclVar[0].release_timer, 0u);
    // The two steps straddle the second: at 990000 microseconds the multiplexer is still up, and
    // at 1010000 it has been released. In between, only the timer on the ACL entry is left, as the
    // connection record is already free.
    cm_rig_advance(s, 990000);
    EXPECT_EQ(count(rfc(), RFC_RELEASE_REQ), 0u);
    cm_rig_advance(s, 20000);
    EXPECT_EQ(count(rfc(), RFC_RELEASE_REQ), 1u);
    EXPECT_EQ(cmData->aclVar[0].release_timer, 0u);
    EXPECT_EQ(cmData->aclVar[0].rfc_mux, CM_RFC_NO_MUX);
}

// The linger timer starts only when the last connection on the multiplexer goes. Here channel 4 is
// still connected, so no timer runs and two full seconds pass without a release.
TEST_F(CmRfcData, a_second_connection_on_the_multiplexer_keeps_it_when_the_first_goes) {
    connected(true, 7, 0, kChannel);
    connected(true, 7, 1, 4);
    dlc_ind(RFC_DLC_RELEASE_IND, RFC_RELEASED_BY_PEER);
    EXPECT_EQ(cmData->aclVar[0].release_timer, 0u);
    cm_rig_advance(s, 2000000);
    EXPECT_EQ(count(rfc(), RFC_RELEASE_REQ), 0u);
    EXPECT_EQ(cmData->rfcVar.connectionVar[1].state, static_cast<uint32_t>(connected_s));
}

// The link drops (controller reason 0x08, connection timeout): RFCOMM ends
// the DLC and the multiplexer with "link lost".
TEST_F(CmRfcData, link_loss_reports_an_abnormal_disconnect_and_logs_it) {
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cm_rfc_data_XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // buffer. The log path can be built only after this call.
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    const std::string log = dir + "/trelk.log";
    setenv("HEADUNIT_LOG", log.c_str(), 1);
    CmRfcConnection &r = connected(true, 7);
    // Slots count from 1, so slot 2 is entry 1 of the table. The release has to empty that entry,
    // or the slot would stay taken after the connection is gone.
    r.sco_slot = 2;
    cmData->sco_slot_table[1] = 0x0101;
    dlc_ind(RFC_DLC_RELEASE_IND, RFC_LINK_LOST);
    mux_ind(RFC_RELEASE_IND, RFC_LINK_LOST);
    // The variable, the file and the directory are cleaned up before the first check on the
    // result. A failing ASSERT leaves the test at once and would otherwise carry the log setting
    // into later tests.
    unsetenv("HEADUNIT_LOG");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    unlink(log.c_str());
    rmdir(dir.c_str());
    const auto *ind = disconnect_ind();
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 23);
    EXPECT_EQ(ind->reason, RFC_LINK_LOST);
    EXPECT_EQ(ind->layer, 4);
    // The DLC and the multiplexer both report the loss, but the profile must hear of it once. The
    // first message frees the record, so the second finds no connection to report.
    EXPECT_EQ(count(user(), CM_DISCONNECT_IND), 1u);
    EXPECT_NE(text.str().find("cmRfcReleaseWhileConnected #"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("ABNORMAL_LINK_DISCONNECT"), std::string::npos);
    // Everything the connection held is back at its start.
    EXPECT_TRUE(all_records_free());
    EXPECT_EQ(cmData->sco_slot_table[1], 0xFFFF);
    EXPECT_EQ(cmData->aclVar[0].rfc_mux, CM_RFC_NO_MUX);
    EXPECT_EQ(cmData->aclVar[0].release_timer, 0u);
    EXPECT_EQ(cm_rig_timers(s), timers_at_start);
}

// A multiplexer close with connections in every stage of their life ends
// each of them and leaves no record, data or timer behind.
TEST_F(CmRfcData, a_multiplexer_close_sweeps_every_connection_on_it) {
    // Three different stages on one multiplexer: a uses legacy flow, b has credit flow with no
    // credits left, and c has begun its release. The sweep has to reach all of them.
    CmRfcConnection &a = connected(false, 0, 0, kChannel);
    CmRfcConnection &b = connected(true, 0, 1, 4);
    CmRfcConnection &c = connected(true, 0, 2, 6);
    c.state = releaseInit_s;
    // Thirty lines on each channel are more than the one delivered and the 25 that the ring keeps,
    // so both rings are full when the multiplexer goes.
    for (int i = 0; i < 30; i++) {
        peer_data("+CIEV: 3,1\r\n", 0, kChannel);
        peer_data("+CIEV: 3,1\r\n", 0, 4);
    }
    // The flow-off holds back a, which has no credits to run out of, while b is held by its empty
    // credit count. The second line on b is there to fill the queue behind the held one.
    mux_ind(RFC_FCOFF_IND);
    send_line("AT+CHUP\r", kChannel);
    send_line("AT+CHUP\r", 4);
    send_line("AT+BLDN\r", 4);
    EXPECT_NE(a.held_data_req, nullptr);
    EXPECT_NE(b.queued_data_reqs, nullptr);
    mux_ind(RFC_RELEASE_IND, RFC_RELEASED_BY_PEER);
    // One indication for each connection, including c, whose own release had not finished. All
    // three give 15, as the peer closed the multiplexer.
    EXPECT_EQ(count(user(), CM_DISCONNECT_IND), 3u);
    for (const CmRigMessage *m : user()) {
        if (m->type == CM_DISCONNECT_IND) {
            EXPECT_EQ(m->as<CM_DISCONNECT_IND_T>()->result, 15);
        }
    }
    EXPECT_TRUE(all_records_free());
    EXPECT_EQ(cmData->aclVar[0].rfc_mux, CM_RFC_NO_MUX);
    // Equal to the baseline from set-up, so neither the connections nor the multiplexer has left a
    // timer running.
    EXPECT_EQ(cm_rig_timers(s), timers_at_start);
}

}  // namespace
