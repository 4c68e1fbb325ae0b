// The application whole, between a recorder on the manager's queue and
// recording head-unit events, on a driven clock: what the phone's AT text,
// its manufacturer and model and a second call change in the calls.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hf_app_rig.h"
#include "hf_app_threeway.h"

namespace {

using Strings = std::vector<std::string>;

// Runs the application against a recording rig and checks how AT text from the phone, its reported
// maker and model, and a second call change what is sent and reported. The helper line feeds in
// raw AT text as the manager would deliver it, and talking brings up an outgoing call and then
// clears the recordings, so a test sees only what follows. Time moves only when a test advances
// it, which lets the delays be checked from both sides. The rig is global, so it is started and
// stopped around each test.
class HfAppPhone : public ::testing::Test {
protected:
    void SetUp() override { hf_app_rig_start(); }
    void TearDown() override { hf_app_rig_stop(); }

    HfAppRig &rig = hf_app_rig;
    Strings events(const char *prefix = "") { return hf_app_rig_select(rig.events, prefix); }
    Strings requests(const char *type) { return hf_app_rig_select(rig.hf, std::string("req:") + type); }
    Strings at() { return hf_app_rig_select(rig.hf, "at:"); }
    void line(const char *text) {
        auto *ind = static_cast<HF_AT_CMD_IND_T *>(HfUpstreamAlloc(HF_AT_CMD_IND, sizeof(HF_AT_CMD_IND_T)));
        const size_t n = strlen(text);
        // The extra zeroed byte terminates the text, while length counts only the characters. The
        // buffer travels with the indication and is not freed here.
        ind->text = static_cast<char *>(sched_zalloc(static_cast<uint32_t>(n + 1)));
        memcpy(ind->text, text, n);
        ind->length = static_cast<uint16_t>(n);
        ind->selector = HF_SELECTOR_HF;
        hf_app_rig_post(ind);
    }
    void talking(const char *number) {
        hf_app_rig_connect();
        hfp_Dail(number, static_cast<uint8_t>(strlen(number)));
        hf_app_rig_run();
        hf_app_rig_ok();
        // Set-up 2, call 1, set-up 0 is the order of an outgoing call being answered.
        hf_app_rig_ciev("callsetup", 2);
        hf_app_rig_ciev("call", 1);
        hf_app_rig_ciev("callsetup", 0);
        hf_app_rig_clear();
    }
};

TEST_F(HfAppPhone, caller_identity_during_an_incoming_call_gives_the_number_line_once) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_ring();
    line("\r\n+CLIP: \"5551234\",129\r\n");
    line("\r\n+CLIP: \"5551234\",129\r\n");
    // The second ring and the repeated identity must add no second line, even over the 13 s that
    // follow.
    hf_app_rig_ring();
    hf_app_rig_advance_ms(13000);
    EXPECT_EQ(events("ID"), Strings{"ID[5551234]"});
}

TEST_F(HfAppPhone, call_waiting_during_a_call_gives_the_waiting_call_line_after_1_s) {
    talking("5550001");
    line("\r\n+CCWA: \"5550002\",129,1\r\n");
    // 990 ms and then 1010 ms enclose the 1 s delay of the announcement.
    hf_app_rig_advance_ms(990);
    EXPECT_TRUE(events("IE").empty());
    hf_app_rig_advance_ms(20);
    EXPECT_EQ(events("IE"), Strings{"IE[5550002]"});
}

TEST_F(HfAppPhone, hang_up_with_two_calls_releases_the_active_call_first_then_the_other) {
    talking("5550001");
    line("\r\n+CCWA: \"5550002\",129,1\r\n");
    // No time has passed since the waiting call arrived, so it is not announced yet and the active
    // call goes first, with value 1.
    hfp_HangUp();
    hf_app_rig_run();
    EXPECT_EQ(requests("0009"), Strings{"req:0009:1"});
    EXPECT_TRUE(requests("000D").empty());  // no call end while two calls exist
    hfp_HangUp();
    hf_app_rig_run();
    // The recordings are not cleared in between, so the list holds both requests in order.
    EXPECT_EQ(requests("0009"), (Strings{"req:0009:1", "req:0009:0"}));
}

TEST_F(HfAppPhone, hang_up_after_the_waiting_call_was_announced_releases_the_waiting_call) {
    talking("5550001");
    line("\r\n+CCWA: \"5550002\",129,1\r\n");
    // Letting the announcement happen is the only difference from the test above, and it turns the
    // first request from value 1 into 0.
    hf_app_rig_advance_ms(1000);
    ASSERT_EQ(events("IE"), Strings{"IE[5550002]"});
    hfp_HangUp();
    hf_app_rig_run();
    EXPECT_EQ(requests("0009"), Strings{"req:0009:0"});
}

TEST_F(HfAppPhone, a_lenovo_a628t_gets_no_dial_retry) {
    hf_app_rig_connect();
    line("+CGMI: lenovo\r");
    line("+CGMM: Lenovo A628t\r");
    // The kind must come from the two text lines; were it not recognised, the dial check below
    // would prove nothing.
    ASSERT_EQ(g_phonetype, 203u);
    hf_app_rig_clear();
    hfp_Dail("555", 3);
    // Long enough for a retry to show; exactly one dial command may be recorded.
    hf_app_rig_advance_ms(3500);
    EXPECT_EQ(at(), Strings{"at:ATD555;\r"});
}

TEST_F(HfAppPhone, phone_code_102_sends_two_call_end_requests) {
    talking("5550001");
    // Set after the call is up, so only the hang-up runs with this kind.
    g_phonetype = 102;
    hfp_HangUp();
    hf_app_rig_run();
    EXPECT_EQ(requests("000D").size(), 2u);
}

TEST_F(HfAppPhone, an_apple_phone_gets_the_twelve_entry_service_list) {
    const struct {
        const char *maker;
        size_t uuids;
    } cases[] = {{"+CGMI: Apple\r", 12}, {"+CGMI: SAMSUNG\r", 7}};
    for (const auto &c : cases) {
        hf_app_rig_service_connected();
        // The maker has to be known before the 300 ms pass, as the list is chosen when it is sent.
        line(c.maker);
        hf_app_rig_clear();
        hf_app_rig_advance_ms(300);
        EXPECT_EQ(events("UU").size(), c.uuids) << c.maker;
        // A restart gives the second maker a fresh connection, and the last start leaves a running
        // rig for TearDown to stop.
        hf_app_rig_stop();
        hf_app_rig_start();
    }
}

}  // namespace
