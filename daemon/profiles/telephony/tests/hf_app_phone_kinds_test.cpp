// How the hands-free application reads indicators and rings by phone kind,
// and the refusals of its call operations.
#include <gtest/gtest.h>

#include <string.h>

#include "hf_app_rig.h"

namespace {

using Strings = std::vector<std::string>;

// Checks how the application's reports depend on the kind of phone and on the state of the call,
// and that refused operations send nothing. Each test drives the shared global rig with
// indicators, rings and time, then compares what it recorded: events for the head unit, requests
// and AT text in hf, and other calls. SetUp and TearDown start and stop the rig around each test.
// Clearing the recordings after the preparation matters, since many checks compare the complete
// list.
class HfAppKinds : public ::testing::Test {
protected:
    void SetUp() override { hf_app_rig_start(); }
    void TearDown() override { hf_app_rig_stop(); }

    HfAppRig &rig = hf_app_rig;
    Strings select(const std::vector<std::string> &list, const char *prefix) { return hf_app_rig_select(list, prefix); }
};

// Kind 0 has its level raised by one with a ceiling of 5, so 3 gives 4, 0 gives 1 and 5 stays 5.
// Kind 16 is passed on unchanged.
TEST_F(HfAppKinds, battery_levels_by_phone_kind) {
    struct Row {
        uint32_t phonetype;
        uint8_t battchg;
        const char *reported;
    };
    const Row rows[] = {
        {0, 3, "PS[0][4]"},
        {0, 5, "PS[0][5]"},
        {0, 0, "PS[0][1]"},
        {16, 3, "PS[0][3]"},
        {16, 5, "PS[0][5]"},
    };
    hf_app_rig_connect();
    for (const Row &row : rows) {
        g_phonetype = row.phonetype;
        // Without this the second row would also find the first row's report and the one-entry
        // comparison would fail.
        hf_app_rig_clear();
        hf_app_rig_ciev("battchg", row.battchg);
        EXPECT_EQ(select(rig.events, "PS"), (Strings{row.reported})) << row.phonetype << " " << int(row.battchg);
    }
}

TEST_F(HfAppKinds, an_iphone_gets_the_twelve_service_list) {
    hf_app_rig_hfp_connect();
    hf_app_rig_service_connect();
    // The kind is set before the 300 ms run out, because the list is sent only after that delay
    // and depends on the kind at that time.
    g_phonetype = 16;
    hf_app_rig_advance_ms(300);
    Strings uuids = select(rig.events, "UU");
    // A fatal check, since the lines below index into the list.
    ASSERT_EQ(uuids.size(), 12u);
    EXPECT_EQ(uuids[3], "UU[00000000DECAFADEDECADEAFDECACAFE]");
    EXPECT_EQ(uuids[4], "UU[0000110E00001000800000805F9B34FB]");
}

TEST_F(HfAppKinds, an_active_call_before_the_connected_report_reports_connected_first) {
    hf_app_rig_hfp_connect();
    hf_app_rig_service_connect();
    hf_app_rig_clear();
    // The call arrives before any time has passed, so the delayed connected report is still
    // outstanding and has to be brought forward.
    hf_app_rig_ciev("call", 1);
    Strings ev = hf_app_rig_select(rig.events, "");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), "IB");
    // The delayed connected report does not come a second time.
    hf_app_rig_advance_ms(300);
    EXPECT_EQ(select(rig.events, "IB").size(), 1u);
    // Without the number the talking check reports it unknown after 6 s.
    hf_app_rig_advance_ms(5800);
    EXPECT_EQ(select(rig.events, "IR"), (Strings{"IR[unknown]"}));
}

TEST_F(HfAppKinds, a_second_outgoing_set_up_while_talking_marks_a_second_call_and_reports_nothing) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hf_app_rig_ciev("call", 1);
    hf_app_rig_clear();
    // Value 2 is an outgoing set-up, arriving while the first call is active. It shows only in
    // what hfp_call_another returns, not in an event.
    hf_app_rig_ciev("callsetup", 2);
    EXPECT_TRUE(hf_app_rig_select(rig.events, "").empty());
    EXPECT_EQ(hfp_call_another(), HFP_OTHER_CALL_ACTIVE);
}

TEST_F(HfAppKinds, a_ring_from_a_computer_reports_an_incoming_call_with_the_placeholder_number) {
    rig.remote_cod = 0x000104;  // major class 1: computer
    hf_app_rig_connect();
    // No caller number is supplied, so the report has to carry 0000.
    hf_app_rig_ring();
    EXPECT_EQ(select(rig.events, "ID"), (Strings{"ID[0000]"}));
}

TEST_F(HfAppKinds, a_device_in_the_switch_list_is_disconnected_100_ms_after_its_connection) {
    rig.whitelisted = 1;
    hf_app_rig_hfp_connect();
    hf_app_rig_service_connect();
    // The set-up dialogue must not even begin: no AT text goes to a listed device.
    EXPECT_TRUE(hf_app_rig_select(rig.hf, "at:").empty());
    // 90 ms and then 110 ms enclose the 100 ms limit: no disconnect request (0002) before it,
    // exactly one after it.
    hf_app_rig_advance_ms(90);
    EXPECT_TRUE(hf_app_rig_select(rig.hf, "req:0002").empty());
    hf_app_rig_advance_ms(20);
    EXPECT_EQ(hf_app_rig_select(rig.hf, "req:0002").size(), 1u);
}

TEST_F(HfAppKinds, operations_refused_outside_their_state_send_nothing) {
    hf_app_rig_connect();
    // No call: DTMF, transfer and answer are refused.
    hfp_TransmitDTMFCode('5');
    // 255 is the refusal value of hfp_AnswerCall.
    EXPECT_EQ(hfp_AnswerCall(), 255);
    hfp_HangUp();
    hf_app_rig_run();
    // Compares everything sent to the manager, so one stray request from any of the calls above
    // fails the test.
    EXPECT_TRUE(rig.hf.empty());
    // The same value again does not rewrite the configuration.
    EXPECT_EQ(hfp_SetAutoAnswer(0), 1);
    EXPECT_TRUE(select(rig.calls, "config8").empty());
    // A transfer while the call audio is already in the car.
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hf_app_rig_ciev("call", 1);
    // Puts the call audio in the car first, so that the transfer has nothing to set up: T0 is
    // reported and no synchronous connection is requested.
    hf_app_rig_audio(true, 0x0101);
    hf_app_rig_clear();
    hfp_Transfer();
    EXPECT_EQ(hf_app_rig_select(rig.events, ""), (Strings{"T0"}));
    EXPECT_TRUE(select(rig.calls, "sync_connect").empty());
}

TEST_F(HfAppKinds, a_dtmf_digit_goes_out_only_as_one_printable_character) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hf_app_rig_ciev("call", 1);
    hf_app_rig_clear();
    // A carriage return inside the code would end the AT command early and let further text follow
    // as a command. The semicolon is refused although it is printable; of the six codes only #
    // gets through.
    for (char code : {'\r', '\n', ';', ' ', '\x7f', '#'}) {
        hfp_TransmitDTMFCode(code);
        hf_app_rig_run();
    }
    EXPECT_EQ(hf_app_rig_select(rig.hf, "at:"), (Strings{"at:AT+VTS=#\r"}));
}

TEST_F(HfAppKinds, a_remote_name_filling_its_whole_buffer_is_kept_terminated) {
    hf_app_rig_service_connected();
    const std::string full(HFP_REMOTE_NAME_BYTES, 'N');
    char name[HFP_REMOTE_NAME_BYTES + 8];
    // The source is 49 bytes of N, 8 more than the field, so a copy that looks for the terminator
    // would run past the field. The expected name is 40 characters, leaving the last of the 41
    // bytes for the NUL.
    memset(name, 'N', sizeof name);  // no terminator within the 41 bytes
    setCurConnectedHfpRemoteName(name);
    hf_app_rig_advance_ms(300);
    EXPECT_EQ(select(rig.events, "SA"), (Strings{"SA[" + full.substr(0, HFP_REMOTE_NAME_BYTES - 1) + "]"}));
}

TEST_F(HfAppKinds, redial_is_refused_on_the_headset_connection) {
    hf_app_rig_hfp_connect();
    hf_app_rig_service_connect(HF_SELECTOR_HS);
    // Any AT text these answers bring out is recorded before the clear, so the final check sees
    // only what the redial causes.
    for (int i = 0; i < 6; i++) hf_app_rig_ok();
    hf_app_rig_clear();
    hfp_ReDail();
    hf_app_rig_run();
    EXPECT_TRUE(hf_app_rig_select(rig.hf, "at:").empty());
}

}  // namespace
