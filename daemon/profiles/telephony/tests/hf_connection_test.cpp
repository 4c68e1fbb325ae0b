// The hands-free connection between a stand-in manager and recording
// queues: the record read after an incoming link, the service-level set-up
// with the exact commands and what the application hears, audio by the
// gateway's profile version, the peer's (e)SCO request in extended mode,
// and links that end mid-way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hf_at_link.h"
#include "hf_conn_rig.h"
#include "hf_connection.h"

namespace {

using Lines = std::vector<std::string>;

// Gives each test a fresh instance. A test may stop and restart the rig itself, but must leave a
// started scheduler in s for TearDown.
struct Rig : ::testing::Test {
    void SetUp() override { s = hf_rig_start(); }
    void TearDown() override { hf_rig_stop(s); }
    Scheduler *s = nullptr;
};

// Returns the payload and not the log entry, so the pointer survives later growth of the log. Null
// when no accept was armed.
const CM_SCO_ACCEPT_CONNECT_REQ_T *last_accept() {
    auto all = hf_rig_at(CM_QUEUE, CM_SCO_ACCEPT_CONNECT_REQ);
    return all.empty() ? nullptr : all.back()->as<CM_SCO_ACCEPT_CONNECT_REQ_T>();
}

TEST_F(Rig, incoming_link_reads_the_record_and_sets_up_the_service_level_link) {
    hf_rig_incoming_link(s);
    ASSERT_EQ(hf_rig_trace(), (Lines{"cm:005F", "cm:007E"}));  // the record search, the modem status
    hf_rig_search(s, 1);
    std::vector<uint16_t> asked;
    // One answer for each attribute, in the order the connection asks. The next request appears
    // only after the previous answer, so the loop notes which request each answer meets.
    const Bytes answers[] = {
        {0x09, 0x03, 0x11, 0x09, 0x00, 0x1F},
        {0x09, 0x03, 0x01, 0x08, 0x01},
        {0x09, 0x01, 0x00, 0x25, 0x0D, 'V', 'o', 'i', 'c', 'e', ' ', 'g', 'a', 't', 'e', 'w', 'a', 'y'},
        {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x06},
    };
    for (const Bytes &a : answers) {
        // Fetched anew in each turn, because the last answer made the log grow and old entry
        // pointers may be stale.
        auto reqs = hf_rig_at(CM_QUEUE, CM_SDC_ATTRIBUTE_REQ);
        // Stops the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(reqs.empty());
        asked.push_back(reqs.back()->as<CM_SDC_ATTRIBUTE_REQ_T>()->attribute);
        EXPECT_EQ(reqs.back()->as<CM_SDC_ATTRIBUTE_REQ_T>()->max_bytes, 75u);
        hf_rig_attribute(s, a);
    }
    EXPECT_EQ(asked, (std::vector<uint16_t>{0x0311, 0x0301, 0x0100, 0x0009}));
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SDC_CLOSE_REQ).size(), 1u);
    // Taken from the last two bytes of the fourth answer, 0x01 and 0x06.
    EXPECT_EQ(hf_rig.hf.ag_version, 0x0106u);
    // The mark is set before the close because the close is what brings out AT+BRSF, the first
    // command expected below.
    const size_t mark = hf_rig.log.size();
    hf_rig_close(s, 0);
    // The phone's answers, each to the command before it.
    hf_rig_answer(s, "\r\n+BRSF: 871\r\n\r\nOK\r\n");
    hf_rig_answer(s,
                  "\r\n+CIND: (\"service\",(0,1)), (\"call\",(0,1)), (\"callsetup\",(0-3)), "
                  "(\"callheld\",(0-2)), (\"signal\",(0-5))\r\n\r\nOK\r\n");
    hf_rig_answer(s, "\r\n+CIND: 1,0,0,0,4\r\n\r\nOK\r\n");
    hf_rig_answer(s, "\r\nOK\r\n");
    hf_rig_answer(s, "\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n\r\nOK\r\n");
    // Five commands for five answers: each reply releases the next command. Commands end in a bare
    // carriage return, while replies are framed by full line ends.
    EXPECT_EQ(hf_rig_sent(mark),
              (Lines{"AT+BRSF=127\r", "AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r", "AT+CHLD=?\r"}));
    // The features of the record stand until +BRSF answers; every indicator
    // keeps its name though the phone writes spaces between them.
    EXPECT_EQ(hf_rig_upstream(mark),
              (Lines{"connect 0 871 \"Voice gateway\" 0", "ciev service=1", "ciev call=0", "ciev callsetup=0",
                     "ciev callheld=0", "ciev signal=4", "chld (0,1,1x,2,2x,3,4)"}));
    EXPECT_EQ(hf_rig.hf.state, HF_CONN_CONNECTED);
    EXPECT_EQ(hf_rig.hf.slc_step, HF_SLC_ESTABLISHED);
    const CM_SCO_ACCEPT_CONNECT_REQ_T *accept = last_accept();
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->packet_types, 0x038Fu);
    EXPECT_EQ(accept->tx_bandwidth, 8000u);
    EXPECT_EQ(accept->rx_bandwidth, 8000u);
    EXPECT_EQ(accept->max_latency, 0xFFFFu);
    EXPECT_EQ(accept->voice_settings, 0x0060u);
    EXPECT_EQ(accept->retx_effort, 0xFFu);
    // Saved messages are taken up once, at the end of the set-up, and no registration step was
    // called for.
    EXPECT_EQ(hf_rig.manager_calls, (Lines{"restore"}));
}

TEST_F(Rig, a_gateway_that_never_answers_brsf_is_taken_as_ok_after_two_seconds) {
    hf_rig_incoming_link(s);
    hf_rig_search(s, 0);  // no record: features 9, straight to the set-up
    hf_rig_close(s, 0);
    // AT+BRSF went out during the close, before this mark, so an empty list below means that
    // nothing followed it.
    const size_t mark = hf_rig.log.size();
    // The clock starts at 0 and now stands at 1.99 s, just short of the limit. The 20 ms further
    // down take it to 2.01 s.
    hf_rig_advance(s, 1990000);
    EXPECT_EQ(hf_rig_sent(mark), (Lines{}));
    // The sending of AT+BRSF is confirmed, so only the gateway's reply is missing when the time
    // runs out.
    hf_rig_data_cfm();
    hf_rig_advance(s, 20000);
    EXPECT_EQ(hf_rig_sent(mark), (Lines{"AT+CIND=?\r"}));
    // The 9 is the value used when there is no record, and the name is empty for the same reason.
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"connect 0 9 \"\" 0"}));
}

TEST_F(Rig, without_three_way_calling_on_both_sides_call_hold_is_not_asked) {
    // 0x08 has bit 0 clear while the unit's 127 has it set, so one side lacking it is enough. The
    // search below covers the log from its start.
    hf_rig_connected(s, 0x08);
    EXPECT_EQ(hf_rig.hf.state, HF_CONN_CONNECTED);
    for (const std::string &t : hf_rig_sent()) EXPECT_EQ(t.find("CHLD"), std::string::npos) << t;
}

// The parameter sets of an audio request by the gateway's profile version.
std::vector<CmScoParamEntry> offered(const CM_SCO_CONNECT_REQ_T *r) {
    std::vector<CmScoParamEntry> out;
    // Walks the list in steps of one entry and ignores a remainder too short for another. Copying
    // each entry out avoids reading a struct from a byte address that may not be aligned for it.
    for (uint16_t at = 0; at + CM_SCO_PARAM_ENTRY_BYTES <= r->param_list_size; at += CM_SCO_PARAM_ENTRY_BYTES) {
        CmScoParamEntry e;
        memcpy(&e, r->param_list + at, sizeof e);
        out.push_back(e);
    }
    return out;
}

TEST_F(Rig, audio_request_offers_five_sets_to_1_05_gateways_and_one_to_older_ones) {
    struct Case {
        uint16_t version;
        std::vector<uint16_t> packet_types;
    } cases[] = {
        {0x0105, {0x0388, 0x038F, 0x038F, 0x03C8, 0x03C7}},
        {0x0100, {0x03C7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // SetUp has already started a rig, and each case needs an empty log, or the single request
        // expected below would be counted together with those of earlier cases.
        hf_rig_stop(s);
        s = hf_rig_start();
        hf_rig_connected(s, 871, c.version);
        auto *r = hf_rig_cm<HF_AUDIO_EXT_REQ_T>(HF_AUDIO_EXT_REQ);
        r->on = 1;
        // Two different values, so that a swap on the way to sco_slot and flag would show.
        r->answer1 = 0x11;
        r->answer2 = 0x22;
        hf_rig_post(HF_PRIM, r);
        hf_rig_run(s);
        auto reqs = hf_rig_at(CM_QUEUE, CM_SCO_CONNECT_REQ);
        ASSERT_EQ(reqs.size(), 1u);
        const auto *req = reqs[0]->as<CM_SCO_CONNECT_REQ_T>();
        EXPECT_EQ(req->sco_slot, 0x11);
        EXPECT_EQ(req->flag, 0x22);
        std::vector<uint16_t> types;
        for (const CmScoParamEntry &e : offered(req)) types.push_back(e.packet_types);
        EXPECT_EQ(types, c.packet_types);
        // Both lists end with the same set, 0x03C7 with latency 5: it is the fifth for 1.05 and
        // the only one for 1.00.
        EXPECT_EQ(offered(req).back().max_latency, 5u);
        // The armed accept was withdrawn first.
        EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SCO_CANCEL_ACCEPT_CONNECT_REQ).size(), 1u);
    }
}

TEST_F(Rig, peer_esco_request_in_extended_mode_asks_the_application_and_takes_its_answer) {
    hf_rig_connected(s);
    const size_t mark = hf_rig.log.size();
    auto *ind = hf_rig_cm<CM_CONN_IND_T>(CM_SCO_CONNECT_IND);
    ind->mux = kRigMux;
    ind->server_channel = kRigChannel;
    hf_rig_post(CM_PRIM, ind);
    hf_rig_run(s);
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"accept 0"}));
    // The peer's request stays unanswered until the application has decided.
    EXPECT_TRUE(hf_rig_at(CM_QUEUE, CM_SCO_CONNECT_RES, mark).empty());
    // Both values must come out unchanged in the response: 0xFF as the slot and 1 as the accept
    // flag.
    hf_rig_post(HF_PRIM, HfAudioAcceptResBuild(HF_SELECTOR_HF, 0xFF, 1));
    hf_rig_run(s);
    auto res = hf_rig_at(CM_QUEUE, CM_SCO_CONNECT_RES, mark);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->as<CM_SCO_CONNECT_RES_T>()->sco_slot, 0xFF);
    EXPECT_EQ(res[0]->as<CM_SCO_CONNECT_RES_T>()->accept_flag, 1);
    // The link the controller accepted is reported with its air mode.
    auto *cfm = hf_rig_cm<CM_SCO_CONNECT_CFM_T>(CM_SCO_ACCEPT_CONNECT_CFM);
    cfm->link.link_type = 2;
    cfm->link.air_mode = 2;
    cfm->sco_handle = 0x0101;
    hf_rig_post(CM_PRIM, cfm);
    hf_rig_run(s);
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"accept 0", "audio 1 0101 2 2"}));
    // Its end re-arms the accept.
    auto *down = hf_rig_cm<CM_SCO_DISCONNECT_IND_T>(CM_SCO_DISCONNECT_IND);
    down->sco_handle = 0x0101;
    down->reason = 0x13;
    // Counted just before the loss, because the set-up has armed accepts too; only the one added
    // afterwards matters.
    const size_t accepts = hf_rig_at(CM_QUEUE, CM_SCO_ACCEPT_CONNECT_REQ).size();
    hf_rig_post(CM_PRIM, down);
    hf_rig_run(s);
    // The report of the end carries handle 0000, not the 0101 of the link that went down.
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"accept 0", "audio 1 0101 2 2", "audio 0 0000 0 0"}));
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SCO_ACCEPT_CONNECT_REQ).size(), accepts + 1);
}

// The connection manager refuses a release with result 21: the link is
// still up and its release is asked for again.
TEST_F(Rig, a_refused_release_is_asked_for_again) {
    hf_rig_incoming_link(s);
    const size_t mark = hf_rig.log.size();
    auto *ind = hf_rig_cm<CM_DISCONNECT_IND_T>(CM_DISCONNECT_IND);
    ind->mux = kRigMux;
    ind->server_channel = kRigChannel;
    ind->result = 21;
    hf_rig_post(CM_PRIM, ind);
    hf_rig_run(s);
    auto again = hf_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, mark);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->as<CM_CONN_T>()->server_channel, kRigChannel);
    // The application hears nothing, because for it the link has not ended.
    EXPECT_EQ(hf_rig_upstream(mark), Lines{});
}

// Each case loses the link at a different depth and must come back to the same idle state. The
// expected lines differ: a disconnect is reported only where a connection was reported before.
TEST_F(Rig, a_link_that_closes_mid_set_up_returns_to_listening_with_nothing_left) {
    struct Case {
        const char *name;
        int answers;      // set-up answers before the link goes
        Lines upstream;   // from the loss on
    } cases[] = {
        {"while the record is read", -1, {"status 171", "status 171"}},
        {"before the gateway's features", 0, {"status 171"}},
        {"after the connection was reported", 2, {"disconnect 0 15", "status 171"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hf_rig_stop(s);
        s = hf_rig_start();
        // Read after the restart, so that both readings belong to the same count.
        const long before = hf_rig_live_blocks();
        hf_rig_incoming_link(s);
        // With -1 the record search is still open when the link goes. With 0 the search ended
        // without a record and the reply to AT+BRSF is awaited.
        if (c.answers >= 0) {
            hf_rig_search(s, 0);
            hf_rig_close(s, 0);
        }
        // Two replies, so a case can ask for at most 2.
        const char *answers[] = {"\r\n+BRSF: 871\r\n\r\nOK\r\n", "\r\n+CIND: (\"service\",(0,1))\r\n\r\nOK\r\n"};
        for (int i = 0; i < c.answers; i++) hf_rig_answer(s, answers[i]);
        // Only posted, not run: it is handled in the same run as the loss, directly ahead of it,
        // so the receive buffer holds an unfinished line at that moment.
        hf_rig_data_ind("\r\n+CIND: 1");  // a response cut off by the loss
        const size_t mark = hf_rig.log.size();
        auto *ind = hf_rig_cm<CM_DISCONNECT_IND_T>(CM_DISCONNECT_IND);
        ind->mux = kRigMux;
        ind->server_channel = kRigChannel;
        ind->reason = 0x13;
        hf_rig_post(CM_PRIM, ind);
        hf_rig_run(s);
        // The search left open in the first case is closed only after the link has gone, and that
        // late message has to be handled too.
        if (c.answers < 0) hf_rig_close(s, 0);
        Lines up = hf_rig_upstream(mark);
        // The cut-off line may still be passed on as text. It is taken out, so the comparison
        // covers only the reports of the loss.
        up.erase(std::remove_if(up.begin(), up.end(), [](const std::string &l) { return l == "text +CIND: 1 0"; }), up.end());
        EXPECT_EQ(up, c.upstream);
        EXPECT_EQ(hf_rig.hf.state, HF_CONN_IDLE);
        EXPECT_EQ(hf_rig.hf.link_id, HF_LINK_NONE);
        EXPECT_EQ(hf_rig.hf.cind_description, nullptr);
        EXPECT_EQ(hf_rig.hf_at.rx_buffer, nullptr);
        EXPECT_EQ(hf_rig.hf.slc_timer, 0u);
        // Listening again.
        auto offers = hf_rig_at(CM_QUEUE, CM_CONNECT_ACCEPT_REQ, mark);
        // Exactly one offer: the channel is open again and was not offered twice.
        EXPECT_EQ(offers.size(), 1u);
        // Logged payloads count as live blocks, so they are freed before the balance is taken.
        // What remains would be something the connection kept from the lost link.
        hf_rig_clear();
        EXPECT_EQ(hf_rig_live_blocks() - before, 0) << "blocks left";
    }
}

}  // namespace
