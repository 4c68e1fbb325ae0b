// The hands-free test user through the whole stack: the connection manager
// over RFCOMM, L2CAP, the SDP client, the device manager and HCI against the
// simulator's controller and its scripted phone, on the driven clock.
#include <gtest/gtest.h>

#include "cm_data.h"
#include "cm_hf_user.h"
#include "cm_hf_user_phone.h"
#include "dm_acl_priv.h"
#include "dm_sync.h"
#include "rfcomm_core.h"

namespace {

TEST(HfUserPhone, finds_the_gateway_channel_connects_exchanges_at_lines_opens_and_releases_sco_and_releases) {
    HfUserPhone rig;
    ASSERT_TRUE(rig.up());
    const uint32_t timers = hf_user_phone_timers(rig);
    ASSERT_EQ(acl_state.time_base_timer, 0u);
    hf_user.at_lines = {"AT+BRSF=0", "AT+CIND=?"};
    const std::vector<AtExchange> lines = {{"AT+BRSF=0\r", "\r\n+BRSF: 871\r\n\r\nOK\r\n"},
                                           {"AT+CIND=?\r", "\r\n+CIND: (\"call\",(0,1))\r\n\r\nOK\r\n"}};
    rig.play(hf_phone_walk(lines));
    hf_user_start();
    EXPECT_TRUE(rig.run_until_played(200)) << rig.wire->phone->summary() << rig.wire->host_frames_text();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    EXPECT_EQ(hf_user.walk, (std::vector<std::string>{
                                "register_cfm 0 channel 1",
                                "search 111F",
                                "search_ind 111F 00010003",
                                "search_cfm",
                                "close_ind 0",
                                "connect_cfm 0 mux 1 channel 1 frame 125",
                                "release_resources_cfm",
                                "sco_connect_cfm 0 handle 0101",
                                "sco_disconnect_ind 16",
                                "disconnect_ind 16",
                            }));
    ASSERT_EQ(hf_user.answers.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(hf_user.answers[i], lines[i].second);

    // Every record and timer of the walk is given back but the ACL
    // manager's clock keeper, which the first link starts for good.
    rig.wire->phone->play({{sim::Step::expect, "disconnect", {{"reason", 0x13}}, {}}});
    EXPECT_TRUE(rig.run_until_played(100)) << rig.wire->phone->summary();  // the idle link closes
    EXPECT_NE(acl_state.time_base_timer, 0u);
    EXPECT_EQ(hf_user_phone_timers(rig), timers + 1);
    EXPECT_EQ(rfc_state.mux_count, 0);
    EXPECT_EQ(dm_sync_record_count(), 0u);
    for (uint16_t slot : cmData->sco_slot_table) EXPECT_EQ(slot, CM_SCO_NONE);
    for (const CmRfcConnection &r : cmData->rfcVar.connectionVar) EXPECT_EQ(r.mux, CM_RFC_NO_MUX);
    EXPECT_FALSE(cmData->appGate.busy);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    // What stays on the heap is what the CM keeps until it stops: the
    // phone's paging values in the parameter cache and the table of the
    // server channel the user still holds.
    ASSERT_NE(cmData->rfcVar.server_channels, nullptr);
    EXPECT_EQ(hf_user_phone_live_blocks(), long(cmData->dmVar.cache_blocks) + 1) << "heap blocks the walk left behind";
}

}  // namespace
