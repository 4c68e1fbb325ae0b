// The hands-free connection through the whole stack against the scripted
// phone as a hands-free audio gateway: the unit finds and reads the
// gateway's record, connects to its channel, runs the service-level set-up
// with the exact commands, hears every indicator by name and the call-hold
// list, hears of the gateway's eSCO (the device manager accepts it and
// reports it to the application's queue) and passes on an incoming call;
// tshark decodes the AT dialogue with nothing malformed.
#include <gtest/gtest.h>

#include <algorithm>

#include "hf_conn_rig.h"
#include "hf_connection.h"
#include "hf_gateway_phone.h"
#include "sim_run_command.h"

namespace {

using Lines = std::vector<std::string>;

TEST(HfGatewayPhone, unit_connects_sets_up_the_service_level_link_and_hears_of_the_gateways_esco) {
    const std::string capture = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/hf_gateway.cap";
    HfGatewayPhone rig;
    ASSERT_TRUE(rig.up(capture));
    rig.stack.play(sim::hfp_ag_outgoing(sim::AgSetup{}));
    rig.connect();
    EXPECT_TRUE(rig.stack.run_until_played(100)) << rig.stack.wire->phone->summary();
    EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
    EXPECT_EQ(sim::ag_sdp_attributes_asked(*rig.stack.wire->phone),
              (std::vector<uint16_t>{0x0001, 0x0004, 0x0311, 0x0301, 0x0100, 0x0009}));
    EXPECT_EQ(hf_rig_upstream(),
              (Lines{"connect 0 871 \"Voice gateway\" 0", "ciev service=1", "ciev call=0", "ciev callsetup=0",
                     "ciev callheld=0", "ciev signal=4", "ciev roam=0", "ciev battchg=3",
                     "chld (0,1,1x,2,2x,3,4)", "audio 1 0101 2 0", "ciev callsetup=1", "ring 0",
                     "text +CLIP: \"5551234\",129 0", "ciev callsetup=0", "audio 0 0000 0 0"}));
    EXPECT_EQ(hf_rig.hf.state, HF_CONN_CONNECTED);
    // The AT dialogue as tshark's hands-free dissector reads it on the DLC:
    // the indicator description comes in two frames of the DLC's size.
    const std::string decoded = capture + " -d btrfcomm.dlci==6,bthfp";
    const std::string dialogue = tshark_matching(decoded, "bthfp");
    EXPECT_EQ(line_count(dialogue), 14u) << dialogue;
    for (const char *command : {"AT+BRSF=127", "AT+CIND=?", "AT+CIND?", "AT+CMER=3,0,0,1", "AT+CHLD=?"})
        EXPECT_NE(dialogue.find(command), std::string::npos) << command << "\n" << dialogue;
    EXPECT_EQ(tshark_matching(decoded, "_ws.malformed || _ws.expert.severity == error"), "");
}

// The gateway connects to the unit's channel: the unit reads the record
// over the link, sets up, hears the call, and when the gateway drops the
// link reports it and listens again with nothing of the link left.
TEST(HfGatewayPhone, gateway_connects_the_unit_reads_its_record_sets_up_and_listens_again_after_the_loss) {
    HfGatewayPhone rig;
    ASSERT_TRUE(rig.up());
    sim::AgSetup g;
    g.dlci = 2u * hf_rig.hf.server_channel;
    g.cr = 1;
    rig.stack.play(sim::hfp_ag_incoming(g));
    EXPECT_TRUE(rig.stack.run_until_played(100)) << rig.stack.wire->phone->summary();
    rig.stack.h->advance_us(100000);
    rig.stack.wire->pump();
    EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
    // The search over the link reads the class list, then the connection its four attributes.
    EXPECT_EQ(sim::ag_sdp_attributes_asked(*rig.stack.wire->phone),
              (std::vector<uint16_t>{0x0001, 0x0311, 0x0301, 0x0100, 0x0009}));
    Lines up = hf_rig_upstream();
    ASSERT_GE(up.size(), 3u);
    EXPECT_EQ(up[0], "connect 0 871 \"Voice gateway\" 0");
    EXPECT_EQ(std::count(up.begin(), up.end(), "ring 0"), 1);
    EXPECT_EQ(up[up.size() - 2].rfind("disconnect 0 ", 0), 0u) << up[up.size() - 2];
    EXPECT_EQ(up.back(), "status 171");
    EXPECT_EQ(hf_rig.hf.state, HF_CONN_IDLE);
    EXPECT_EQ(hf_rig.hf.link_id, HF_LINK_NONE);
    EXPECT_EQ(hf_rig.hf.cind_description, nullptr);
}

// The application asks for audio on a set-up link: the unit offers the
// gateway (1.06) the five eSCO parameter sets, the phone's controller sets
// the link up with the first, and the application hears of it from the
// connection.
TEST(HfGatewayPhone, audio_request_sets_up_esco_with_the_first_of_the_five_sets) {
    HfGatewayPhone rig;
    ASSERT_TRUE(rig.up());
    sim::AgSetup g;
    g.dlci = 2u * hf_rig.hf.server_channel;
    g.cr = 1;
    sim::Script s = sim::phone_script("incoming");
    for (const sim::Script &part : {sim::ag_rfcomm_open(g), sim::ag_sdp_serve(1, g),
                                    sim::Script{{sim::Step::send, "ag_rfcomm_channel", {}, {}}}, sim::ag_slc(g)})
        s.insert(s.end(), part.begin(), part.end());
    rig.stack.play(s);
    ASSERT_TRUE(rig.stack.run_until_played(100)) << rig.stack.wire->phone->summary();
    rig.stack.h->advance_us(100000);
    rig.stack.wire->pump();
    ASSERT_EQ(hf_rig.hf.state, HF_CONN_CONNECTED);
    const size_t mark = hf_rig.log.size();
    // The first set's latency and effort; its packet types the connection
    // manager fits to the controller.
    rig.stack.play({{sim::Step::expect, "setup_sync_connection",
                     {{"tx_bandwidth", 8000}, {"rx_bandwidth", 8000}, {"latency", 10}, {"voice", 0x0060},
                      {"effort", 255}},
                     {}}});
    auto *r = static_cast<HF_AUDIO_REQ_T *>(HfUpstreamAlloc(HF_AUDIO_REQ, sizeof(HF_AUDIO_REQ_T)));
    r->on = 1;
    sched_post(HF_QUEUE, HF_PRIM, r);
    EXPECT_TRUE(rig.stack.run_until_played(20)) << rig.stack.wire->phone->summary();
    rig.stack.h->advance_us(100000);
    rig.stack.wire->pump();
    EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
    EXPECT_NE(hf_rig.hf.sco_handle, HF_SCO_HANDLE_NONE);
    const Lines up = hf_rig_upstream(mark);
    EXPECT_NE(std::find(up.begin(), up.end(), "audio 1 0101 2"), up.end()) << ::testing::PrintToString(up);
}

}  // namespace
