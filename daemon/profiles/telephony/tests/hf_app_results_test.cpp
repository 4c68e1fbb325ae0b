// The phone's AT results in the application, between recording stand-ins.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hf_app_results.h"
#include "hf_results_rig.h"

namespace {

using Calls = std::vector<std::string>;

// Each test feeds answer lines to the application with hf_results_line and compares what its
// neighbours recorded. hf_results_take hands over the record and empties it, so a later take shows
// what happened since the previous one. Tests set the call and audio state through inst before a
// line and read the changed fields after it.
class HfResults : public ::testing::Test {
protected:
    void SetUp() override {
        hf_results_start();
        inst = &hf_results.inst;
    }
    void TearDown() override { hf_results_stop(); }
    HfpAppInstance *inst = nullptr;
};

TEST_F(HfResults, ok_and_error_in_any_case_release_the_sender_and_feed_the_phone_book) {
    // The result is recognised with its line framing and without it, and each one reaches the AT
    // sender before the phone book.
    hf_results_line("\r\nOK\r\n");
    hf_results_line("ok");
    hf_results_line("\r\nERROR\r\n");
    EXPECT_EQ(hf_results_take(), (Calls{"at-ok", "pb-ok", "at-ok", "pb-ok", "at-error", "pb-error"}));
    // Lines the application leaves to the manager, or does not know.
    hf_results_line("RING");
    hf_results_line("+CIEV: 2,1");
    hf_results_line("+CHLD: (0,1,2)");
    // Without the colon this is no caller identity: not even the "cancel:1" of a real one is
    // recorded.
    hf_results_line("+CLIP \"5551234\"");
    hf_results_line("+XYZ: 1");
    EXPECT_EQ(hf_results_take(), Calls{});
}

TEST_F(HfResults, caller_identity_reports_the_incoming_number_once) {
    inst->b_talking = HFP_TALK_INCOMING;
    hf_results_line("\r\n+CLIP: \"5551234\",129\r\n");
    EXPECT_EQ(hf_results_take(), (Calls{"cancel:1", "status:4:5551234"}));
    EXPECT_STREQ(inst->current_number, "5551234");
    // The number now equals current_number, so the repeat still cancels the pending check but
    // sends no second status.
    hf_results_line("\r\n+CLIP: \"5551234\",129\r\n");
    EXPECT_EQ(hf_results_take(), (Calls{"cancel:1"}));
}

TEST_F(HfResults, caller_identity_without_a_usable_number_reports_unknown) {
    // The last line holds byte 0x01 followed by the digit 5. The digit is written as \x35 because
    // a plain 5 after \x01 would be read as part of the same hex escape.
    for (const char *line : {"+CLIP: \"\",128", "+CLIP: \"Anna\",129", "+CLIP:", "+CLIP: \"\x01\x35\""}) {
        // A number already stored can suppress the status, so it is wiped to make each line a
        // first report.
        memset(inst->current_number, 0, sizeof inst->current_number);
        hf_results_line(line);
        EXPECT_EQ(hf_results_take(), (Calls{"cancel:1", "status:4:unknown"})) << line;
    }
    // The call becomes incoming, unless it is a second one.
    EXPECT_EQ(inst->b_talking, HFP_TALK_INCOMING);
}

// The number keeps what stands before the first unusable byte, be it a control byte, 0xFF or a
// line end; plus, star and hash belong to it. Overlong numbers are cut: 200 sevens come out as
// 127.
TEST_F(HfResults, a_phones_control_bytes_end_the_callers_number) {
    const std::string cases[][2] = {
        {"+CLIP: \"+4930\x01\x39\",145", "+4930"},
        {"+CLIP: \"0301\xFF\x32\"", "0301"},
        {"+CLIP: 0302\r\n99", "0302"},
        {"+CLIP: *31#\x1b[2J", "*31#"},
        {"+CLIP: \"" + std::string(200, '7') + "\"", std::string(127, '7')},
    };
    for (const auto &c : cases) {
        memset(inst->current_number, 0, sizeof inst->current_number);
        hf_results_line(c[0]);
        EXPECT_EQ(hf_results_take(), (Calls{"cancel:1", "status:4:" + c[1]})) << c[0];
    }
}

// Call audio on connection 0 adds "audio:6" between the cancel and the status; the number itself
// is reported as without audio.
TEST_F(HfResults, caller_identity_with_call_audio_in_the_car_reports_the_audio_first) {
    inst->connections[0].audio_on = 1;
    hf_results_line("+CLIP: \"5551234\",129");
    EXPECT_EQ(hf_results_take(), (Calls{"cancel:1", "audio:6", "status:4:5551234"}));
}

TEST_F(HfResults, manufacturer_and_model_answers_set_the_phone_code) {
    const struct {
        const char *maker;
        const char *model;
        uint32_t code;
    } cases[] = {
        {"\r\n+CGMI: SAMSUNG\r\n", "\r\n+CGMM: GT-I9000\r\n", 101},
        {"+CGMI: HTC", "+CGMM: GT-I9000", 3},
        {"+CGMI: motorola", "+CGMM: XT910", 801},
        {"+CGMI: lenovo", "+CGMM: Lenovo A628t", 203},
        {"+CGMI: Nokia", "+CGMM: C5-00", 1802},
    };
    // The rows share one started rig, so a maker answer has to replace the code left by the row
    // before: after 101, HTC sets 3, and GT-I9000 then leaves it at 3.
    for (const auto &c : cases) {
        hf_results_line(c.maker);
        hf_results_line(c.model);
        EXPECT_EQ(g_phonetype, c.code) << c.maker << c.model;
    }
}

TEST_F(HfResults, an_apple_phone_gets_the_service_list_owed_or_its_projection_channel) {
    hf_results_line("+CGMI: Apple");
    EXPECT_EQ(g_phonetype, 16u);
    EXPECT_EQ(hf_results_take(), Calls{});  // nothing owed
    // The debt is paid once: the answer sends the list and sets the flag back to 0.
    uuid_list_owed = 1;
    hf_results_line("+CGMI: Apple");
    EXPECT_EQ(hf_results_take(), Calls{"uuid-list"});
    EXPECT_EQ(uuid_list_owed, 0);

    // In link mode 2 the same answer asks for a serial port connection instead. Once
    // hfp_projection_channel is 1, a further answer asks for nothing.
    hf_results.link_mode = 2;
    hf_results_line("+CGMI: Apple");
    EXPECT_EQ(hf_results_take(), Calls{"spp:00000000DECAFADEDECADEAFDECACAFE"});
    EXPECT_EQ(hfp_projection_channel, 1);
    hf_results_line("+CGMI: Apple");
    EXPECT_EQ(hf_results_take(), Calls{});
}

TEST_F(HfResults, battery_request_and_codec_exchange_are_answered) {
    hf_results_line("+ZRTBATT?");
    EXPECT_EQ(hf_results_take(), Calls{"at:AT+ZRTBATT=5\r"});

    // The second number of the pair is the codec. It is posted and stored, and the phone gets the
    // same pair back: (6,2) gives codec 2 and the reply (6,2).
    hf_results_line("+ZRTFN: (6,2)\r");
    EXPECT_EQ(hf_results_take(), (Calls{"post:codec:0:2", "at:AT+ZRTFN=(6,2)\r"}));
    EXPECT_EQ(inst->audio_codec, 2);
    // During call audio the phone is told codec 0 and nothing changes here.
    inst->connections[0].sco_handle = 0x0006;
    hf_results_line("+ZRTFN: (6,3)\r");
    EXPECT_EQ(hf_results_take(), Calls{"at:AT+ZRTFN=(6,0)\r"});
    EXPECT_EQ(inst->audio_codec, 2);
    // Without the pair, no answer.
    inst->connections[0].sco_handle = 0xFFFF;
    // With the handle back at 0xFFFF there is no call audio, so the silence comes from the pairs:
    // a first number other than 6, a codec that is no digit, and a pair cut off after the comma.
    for (const char *line : {"+ZRTFN: (7,2)", "+ZRTFN: (6,x)", "+ZRTFN: (6,"}) hf_results_line(line);
    EXPECT_EQ(hf_results_take(), Calls{});
}

TEST_F(HfResults, a_line_on_a_connection_index_beyond_the_two_reads_no_connection_of_its_own) {
    // 2 is the first index past the two connections, 7 one well beyond it.
    for (uint8_t selector : {2, 7}) {
        // The codec exchange is left unanswered.
        hf_results_line("+ZRTFN: (6,2)\r", selector);
        EXPECT_EQ(hf_results_take(), Calls{}) << int(selector);
        // 1 is the codec the rig starts with, so the refused exchange has not touched it.
        EXPECT_EQ(inst->audio_codec, 1) << int(selector);
        // The caller identity looks at the hands-free connection's call audio.
        inst->connections[0].audio_on = 1;
        memset(inst->current_number, 0, sizeof inst->current_number);
        hf_results_line("+CLIP: \"5551234\",129", selector);
        EXPECT_EQ(hf_results_take(), (Calls{"cancel:1", "audio:6", "status:4:5551234"})) << int(selector);
        // Audio is switched off again so that the second selector starts from the same state as
        // the first.
        inst->connections[0].audio_on = 0;
    }
}

TEST_F(HfResults, supported_features_are_the_digits_of_the_answer) {
    // Characters that are no digits are skipped and the line end stops the reading: 8, 71 make
    // 871, and the 99 behind the line end does not count.
    hf_results_line("+BRSF: 8x71\r\n99");
    EXPECT_EQ(inst->ag_features, 871u);
}

TEST_F(HfResults, phone_book_answers_go_to_the_phone_book_service) {
    hf_results_line("+CPBR: 1,\"5551\",129,\"A\"");
    hf_results_line("+CSCS: (\"UTF-8\")");
    EXPECT_EQ(hf_results_take(), (Calls{"pb-cpbr", "pb-cscs"}));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The log file is expected to hold the texts and numbers here; what keeps them out of the default
// log is the D mark, which the loop at the end demands on each line written.
TEST_F(HfResults, sms_texts_and_numbers_stay_out_of_the_default_log) {
    // The process id in the name keeps test processes running side by side out of each other's
    // log.
    const std::string dir = std::filesystem::temp_directory_path() / ("hf_results_log_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/trelk.log";
    setenv("HEADUNIT_LOG", path.c_str(), 1);
    hf_results_line("\r\n+ZRTSMS: 3,\"5559876\",\"Secret Name\"\r\n");
    hf_results_line("\r\n+BINP: \"5554321\"\r\n");
    hf_results_line("\r\n+ZRTGETSMS: meet at five\r\n");
    hf_results_line("\r\n+ZRTTXT: running late\r\n");
    // The variable is process-wide, so it is removed before the checks: a failing assertion leaves
    // the test early and would otherwise leave later tests logging to this path.
    unsetenv("HEADUNIT_LOG");
    const std::string log = read_file(path);
    std::filesystem::remove_all(dir);
    // These must hold before the loop means anything, since an empty log would pass it without a
    // single check.
    ASSERT_NE(log.find("5559876"), std::string::npos) << log;
    ASSERT_NE(log.find("Secret Name"), std::string::npos) << log;
    ASSERT_NE(log.find("meet at five"), std::string::npos) << log;
    ASSERT_NE(log.find("running late"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.find(" D trelk: "), std::string::npos) << line;
}

}  // namespace
