// Every head-unit command row: the line, its reply and event lines, the calls
// it makes of the profiles and services, and what it changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "call_audio_api.h"
#include "command_channel.h"
#include "command_table.h"
#include "command_fixture_test.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "hu_cmd_rig_test.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "service_api.h"
#include "spp_api.h"

namespace {

using Lines = std::vector<std::string>;

// The fields run lap, uap, nap, the reverse of the order in the text.
const BdAddr kPhone{0x334455, 0x22, 0x0011};  // "001122334455"

// Stands in for the real wait, so the tests take no time, and puts each wait in sequence with the
// calls: "DD" while connected must pause between the two disconnects.
void record_sleep(unsigned seconds) { record_call("sleep(" + std::to_string(seconds) + ")"); }

// A line of the head unit: CR LF framed lines up to the sentinel.
Lines run_line(PtyChannel &pty, const std::string &line) {
    // The handler has finished when this returns. The sentinel is sent after it, so whatever comes
    // before the sentinel is the command's answer, and a silent command gives an empty list
    // without waiting for the time-out.
    on_at_command(("AT#" + line).c_str());
    send_ind("END");
    const std::string end = "\r\nEND\r\n";
    std::string raw;
    // The results that start with "<" mark a broken exchange; the test with over-long arguments
    // looks for that character.
    if (!pty.unit.raw_until(end, &raw, 2000)) return {"<time-out>"};
    raw.resize(raw.size() - end.size());
    Lines out;
    size_t at = 0;
    // Each line carries its own CR LF on both sides, so two pairs meet between lines. For MF10 and
    // OK the raw text is 14 bytes: the first line closes at 6 and gives 4 characters, the second
    // starts at 8 and closes at 12, and the loop ends at 14.
    while (at < raw.size()) {
        if (raw.compare(at, 2, "\r\n") != 0) return {"<unframed>" + raw.substr(at)};
        size_t close = raw.find("\r\n", at + 2);
        if (close == std::string::npos) return {"<unframed>" + raw.substr(at)};
        out.push_back(raw.substr(at + 2, close - at - 2));
        at = close + 2;
    }
    return out;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        reset_neighbours();
        reset_rig();
        hu_commands_reset();
        // Must be in place before a command runs, or handlers that pause would really sleep.
        hu_commands_set_sleep(record_sleep);
        set_stack_ready(true);
        // The remembered phone that "SC1", "DC1" and "MI1" connect to; rows that need a missing or
        // short address overwrite it.
        g_nb.entry_addr = "001122334455";
        g_nb.entry_name = "Pixel";
    }
    // Takes the recorder out again, as the hook is global and outlives the fixture.
    void TearDown() override { hu_commands_set_sleep(nullptr); }
    PtyChannel pty;
    LogCapture log;
};

// One case of the table. The setup runs after the resets and before the command; k and calls are
// compared whole and in order, so an empty list demands silence or no call at all.
struct Row {
    const char *line;  // behind "AT#"
    std::function<void()> setup;
    // The order counts: "MF" reports MF10 before its OK, while "MO" answers OK before ML1.
    Lines k;
    std::vector<std::string> calls;
    std::function<void()> check = nullptr;  // what the row changed
};

// The loop calls setup without testing it for null, so a row with nothing to prepare still needs a
// function.
void none() {}
// State 3 is what makes "DD" drop the hands-free link as well as the audio one.
void connected() { HfState = 3; }
void streaming() { g_pf.streaming = 1; }

// A code appears several times where its result depends on state or argument, once for each
// branch. "PM500" starts the download with 500, while "PM1001" is over the limit and keeps 20.
// "MS22" stores level 3 and "MS12" level 0, but "MS13" changes nothing and makes no call. "PT2"
// connects to slot 2, yet "PT0" is refused even with an address in slot 0. Rows are independent,
// so a new one can go anywhere. Commands that end the process cannot stand here, since they would
// end the test run; ExitCommands covers them.
const Row kRows[] = {
    // pairing and connecting
    {"DB001122334455", none, {"OK"}, {"pairBt(001122334455)"}},
    {"DB0011223344ZZ", none, {"ER"}, {}},
    {"DB0011223344551234", none, {}, {"pairBt(001122334455,1234)"}},
    {"DA", none, {"OK"}, {"CmWriteScanEnableReqBuild(9,0,0)"}},
    {"SC", none, {"OK"}, {"hfp_connect_last"}},
    {"SC1", none, {"OK"}, {"hfp_connect(001122334455,1)"}},
    {"SC0", none, {"ER"}, {}},
    {"SC2", [] { g_nb.entry_addr = ""; }, {"ER"}, {}},
    {"SC3", [] { g_nb.entry_addr = "00112233"; }, {"ER"}, {}},
    {"SC001122334455", none, {"OK"}, {"hfp_connect(001122334455,1)"}},
    {"SC00112233445Q", none, {"ER"}, {}},
    {"SH", none, {"ER"}, {"hfp_disconnect"}},
    {"DC1", none, {"OK"}, {"hfp_connect(001122334455,1)"}},
    {"DCxyz", none, {"ER"}, {}},
    {"DD", none, {"OK"}, {"a2dp_Disconnect"}},
    {"DD", connected, {"OK"}, {"a2dp_Disconnect", "sleep(1)", "hfp_disconnect"}},
    {"DD", [] { connected(); streaming(); }, {"OK"},
     {"a2dp_Disconnect", "sleep(1)", "sleep(2)", "hfp_disconnect"}},
    // calls
    {"DE", none, {"OK"}, {"hfp_AcceptIncoming"}},
    {"DF", none, {"OK"}, {"hfp_HangUp"}},
    {"DG", none, {"OK"}, {"hfp_HangUp"}},
    {"DH", none, {"OK"}, {"hfp_ReDail"}},
    {"DH", [] { strcpy(g_last_phone_number, "0301234"); }, {"OK"}, {"hfp_Dail(0301234,7)"}},
    {"DI", none, {"OK"}, {"at_send_cmd(AT+BVRA=1\\r)", "sched_timer_add(2000000)"},
     [] { EXPECT_EQ(g_voice_dial_requested, 1); }},
    {"DI", [] { g_voice_dial_requested = 1; }, {"OK"}, {}},
    {"DJ", [] { g_voice_dial_requested = 1; g_voice_dial_guard = 77; }, {"OK"},
     {"sched_timer_cancel(77)", "at_send_cmd(AT+BVRA=0\\r)"}, [] { EXPECT_EQ(g_voice_dial_requested, 0); }},
    {"DJ", none, {"OK"}, {}},
    {"MS12", none, {}, {"trelk_write_spkgain(0)"}, [] { EXPECT_EQ(g_spk_gain_level, 0u); }},
    {"MS22", none, {}, {"trelk_write_spkgain(3)"}, [] { EXPECT_EQ(g_spk_gain_level, 3u); }},
    {"MS13", [] { g_spk_gain_level = 2; }, {}, {}, [] { EXPECT_EQ(g_spk_gain_level, 2u); }},
    {"MS", none, {}, {}},
    {"MZ17", none, {}, {"trelk_write_micgain(1)"}, [] { EXPECT_EQ(g_mic_gain_level, 1u); }},
    {"MZ22", [] { g_pf.talking = 1; }, {},
     {"mixerSetValue(0,191,7)", "mixerSetValue(0,192,7)", "trelk_write_micgain(3)"},
     [] { EXPECT_FLOAT_EQ(g_mic_gain_factor, 2.2f); }},
    {"MZ1", [] { g_pf.talking = 1; }, {}, {"mixerSetValue(0,191,5)", "mixerSetValue(0,192,5)", "trelk_write_micgain(0)"},
     [] { EXPECT_FLOAT_EQ(g_mic_gain_factor, 1.0f); }},
    {"MZ9", [] { g_mic_gain_level = 2; }, {}, {"trelk_write_micgain(2)"}, [] { EXPECT_EQ(g_mic_gain_level, 2u); }},
    {"DM", none, {"OK"}, {}, [] { EXPECT_EQ(g_sco_mute, 1u); }},
    {"DM", [] { hfp_voice_dial_active = 1; g_voice_dial_requested = 1; }, {"OK"}, {"at_send_cmd(AT+BVRA=0\\r)"},
     [] { EXPECT_EQ(g_sco_mute, 0u); EXPECT_EQ(g_voice_dial_requested, 0); }},
    {"TF", none, {"OK"}, {"hfp_TransferBack"}},
    {"CP", none, {"OK"}, {"hfp_Transfer"}},
    {"DO", [] { hfp_audio_transfer_allowed = 1; g_pf.sco_on = 1; }, {"OK"}, {"hfp_TransferBack", "sleep(1)"},
     [] { EXPECT_EQ(hfp_audio_transfer_allowed, 0); }},
    {"DO", [] { hfp_audio_transfer_allowed = 1; }, {"OK"}, {"hfp_Transfer", "sleep(1)"}},
    {"DO", none, {"OK"}, {"sleep(1)"}},
    {"DO", [] { hfp_voice_dial_active = 1; }, {"OK"}, {"at_send_cmd(AT+BVRA=0\\r)"}},
    {"CQ", none, {"OK"}, {"hfp_HangUpWaitCall"}},
    {"CF", none, {"OK"}, {"hfp_HangUpCurrentAcceptWait"}},
    {"CS", none, {"OK"}, {"hfp_HoldCurrentAcceptWait"}},
    {"CT", none, {"OK"}, {"hfp_MergeCalls"}},
    {"DW0301234", none, {"OK"}, {"hfp_Dail(0301234,7)"},
     [] { EXPECT_STREQ(g_last_phone_number, "0301234"); }},
    {"DW#**#120", none, {"OK"}, {}, [] { EXPECT_EQ(g_trelk_aecdelay, 120); }},
    {"DW", none, {"OK"}, {}},
    {"DW0301234;+CHUP", none, {"OK"}, {}, [] { EXPECT_STREQ(g_last_phone_number, ""); }},
    {"DW12345678901234567890123456789012345678901234567890", none, {"OK"}, {}},
    {"DX5", none, {"OK"}, {"hfp_TransmitDTMFCode(5)"}},
    {"DX", none, {"ER"}, {}},
    // pair list
    {"DV", none, {"OK"}, {"pbap_deleteAllPairList"}},
    {"DV0", none, {"OK"}, {"pbap_deleteAllPairList"}},
    {"DV1", none, {"OK"}, {"pbap_deletePairIndex(0)"}},
    {"DVx", none, {"ER"}, {}},
    {"DV001122334455", [] { g_pf.index_by_addr = 4; }, {"OK"}, {"pbap_deletePairIndex(4)"}},
    {"DV001122334455", none, {"ER"}, {}},
    {"DV00112233", none, {"ER"}, {}},
    {"DY", none, {"MF10", "MG1", "MMCarKit_trelk", "MN0000", "MF10", "OK"}, {},
     [] { EXPECT_EQ(g_hfp_state_asked, 1); }},
    {"DZ2", connected, {}, {"a2dp_Disconnect", "sleep(1)", "hfp_disconnect"}},
    // music
    {"MI1", none, {"OK"}, {"a2dp_Connect(001122334455)"}},
    {"MI1", [] { g_pf.a2dp_connect = 0; }, {"ER"}, {"a2dp_Connect(001122334455)"}},
    {"MI0", none, {"ER"}, {}},
    {"MI1", [] { g_nb.entry_addr = "0011"; }, {"ER"}, {}},
    {"MJ", none, {"OK"}, {"a2dp_Disconnect"}},
    {"MA", none, {"OK"}, {"a2dp_Play"}},
    {"MA", streaming, {"OK"}, {"a2dp_Pause"}, [] { EXPECT_EQ(g_music_toggle, 1); }},
    {"MA", [] { streaming(); g_music_toggle = 1; }, {"OK"}, {"a2dp_Play"}, [] { EXPECT_EQ(g_music_toggle, 0); }},
    {"MC", none, {"OK"}, {}},
    {"MC", streaming, {"OK"}, {"a2dp_Pause"}},
    {"MB", streaming, {"OK"}, {"a2dp_Pause"}},
    {"MD", none, {"OK"}, {"a2dp_Next"}},
    {"ME", none, {"OK"}, {"a2dp_Last"}},
    {"MR", none, {"OK"}, {"a2dp_Play"}},
    {"MR", streaming, {"OK"}, {}},
    {"MV", [] { g_a2dp_volume = 9; }, {"MU1", "ME9", "OK"}, {}},
    {"VA", none, {"OK"}, {"a2dp_mute_on"}},
    {"VB", none, {"OK"}, {"a2dp_mute_off"}},
    {"VC", none, {"OK"}, {"a2dp_music_background"}},
    {"VD", none, {"OK"}, {"a2dp_music_normal"}},
    {"VI", none, {"MA", "OK"}, {}},
    {"MO", none, {"OK", "ML1"}, {}},
    {"MK", none, {"OK"}, {"a2dp_GetInfo"}},
    {"SW12", none, {"OK"}, {"a2dp_set_volume(12)"}, [] { EXPECT_EQ(g_a2dp_volume, 12); }},
    {"SW300", none, {"OK"}, {}, [] { EXPECT_EQ(g_a2dp_volume, 0); }},
    // settings and inquiries
    {"MF", none, {"MF10", "OK"}, {}},
    {"MG", none, {"MF10", "OK"}, {"pbap_setAutoConnect(1)"}},
    {"MH", none, {"MF00", "OK"}, {"pbap_setAutoConnect(0)"}},
    {"MMRadio", none, {"MMRadio", "OK"}, {"pbap_setLocalName(Radio)"}},
    {"MN1234", none, {"MN1234", "OK"}, {"pbap_setPincode(1234,4)"}},
    {"MN1234", [] { g_pf.set_pin_result = -1; }, {"ER"}, {"pbap_setPincode(1234,4)"}},
    {"MN", none, {"ER"}, {}},
    {"MP", [] { g_nb.auto_answer = 9; }, {"MF19", "OK"}, {"hfp_SetAutoAnswer(9)"}},
    {"MQ", [] { g_pf.auto_answer_store = 255; }, {"MF10", "ER"}, {"hfp_SetAutoAnswer(0)"}},
    {"MU0", none, {"ER"}, {}},
    {"MU1", none, {"ER"}, {}},
    {"MX", none, {"OK"}, {"pbap_getPairList"}},
    {"VE", [] { g_nb.local = kPhone; }, {"IZ001122334455", "OK"}, {}},
    {"QA", none, {"OK"}, {}},
    {"QB", none, {"OK"}, {}},
    {"QC", none, {"ER"}, {}},
    {"QD", none, {"OK", "PS0000"}, {}},
    {"SY", none, {"OK", "SR00", "SR10", "SR20"}, {}},
    {"HY", none, {"OK", "HS0"}, {}},
    {"NY", none, {"OK", "NS0"}, {}},
    {"NC", none, {"OK"}, {}},
    {"ND", none, {"OK"}, {}},
    {"DT", none, {"OK"}, {}},
    {"HF", none, {}, {}},
    {"PC", none, {"ER"}, {}},
    {"PQ0", none, {"ER"}, {}},
    {"PQ1", none, {"ER"}, {}},
    {"OS", none, {}, {}},
    {"HC", none, {}, {}},
    {"HE", none, {}, {}},
    {"HD", none, {}, {}},
    {"HKD1", none, {}, {}},
    {"HJ", none, {}, {}},
    {"HP", none, {}, {}},
    {"UP", none, {}, {}},
    {"YG", none, {}, {}},
    {"YI", none, {}, {}},
    {"LET", none, {}, {}},
    {"ZTM", none, {}, {}},
    // phone book
    {"PA", none, {"PA1"}, {"sleep(1)", "pbap_start(2) max 20"},
     [] { EXPECT_EQ(g_phonebook_source, 2u); EXPECT_EQ(g_photo_flag, 1); }},
    {"PN", none, {"PA1"}, {"sleep(1)", "pbap_start(1) max 20"}, [] { EXPECT_EQ(g_phonebook_source, 1u); }},
    {"PH", none, {"PA1"}, {"pbap_start(3) max 20"}},
    {"PI", none, {"PA1"}, {"pbap_start(5) max 20"}},
    {"PJ", none, {"PA1"}, {"pbap_start(4) max 20"}},
    {"PM500", none, {"PA1"}, {"pbap_start(6) max 500"}},
    {"PM1001", none, {"PA1"}, {"pbap_start(6) max 20"}},
    {"PX", none, {"OK"}, {}},
    {"PX", [] { g_phonebookStatus = 1; g_phonebook_flag = 4; }, {"PE", "OK"}, {},
     [] { EXPECT_EQ(g_phonebookStatus, 0); EXPECT_EQ(g_phonebook_flag, 0); }},
    {"PX", [] { g_phonebookStatus = 1; g_phonebook_flag = 1; }, {"PC", "OK"}, {}},
    {"PX", [] { connected(); g_phonebookStatus = 1; g_phonebook_flag = 1; }, {"OK"}, {"pbap_start(1) max 20"}},
    {"PX", [] { connected(); g_phonebookStatus = 1; g_phonebook_flag = 1; g_nDownloadPlace = 1; }, {"OK"}, {}},
    // search
    {"PR", none, {"OK"}, {"searchStart"}},
    {"PR", [] { set_stack_ready(false); }, {"QC"}, {}},
    {"PS", none, {"OK"}, {"searchStop"}},
    {"PD001122334455", [] { g_pf.search_name = "Pixel"; }, {"OK"}, {"hfp_connect(001122334455,1)"}},
    {"PD001122334455", [] { g_pf.search_name = "OBDII"; }, {"OK"},
     {"sc_app_set_obd_pairing", "pairBt(001122334455)"}},
    {"PDnothing", none, {}, {}},
    {"PT", none, {"OK"}, {"hfp_connect_last"}},
    {"PT2", [] { g_pf.search[2] = kPhone; }, {"OK"}, {"hfp_connect(001122334455,1)"}},
    {"PT0", [] { g_pf.search[0] = kPhone; }, {"ER"}, {}},
    {"PT3", none, {"ER"}, {}},
    {"PT12", none, {"ER"}, {}},
    // serial port
    {"VG01AB", none, {}, {"send_lastspp_data(01AB)"}},
    {"VG01A", none, {}, {}},
    {"VG01AX", none, {"ER"}, {}},
    {"VG01", [] { set_stack_ready(false); }, {}, {}},
    {"SD1", none, {"OK"}, {"disconnect_spp(1)", "sleep(1)"}},
    {"SD", none, {"OK"}, {"disconnect_spp(0)", "disconnect_spp(1)", "disconnect_spp(2)", "sleep(1)"}},
    {"SD3", none, {"ER"}, {}},
    {"SDx", none, {"ER"}, {}},
    {"QI", none, {"ER", "IA"}, {}},
    {"QI", [] { set_stack_ready(false); }, {}, {}},
    // Bluetooth on and off
    {"PO0", [] { g_bt_closed = 1; }, {"IS", "MF10", "MG1", "OK"}, {"sleep(2)", "set_reboot(0)", "bluetooth_active"},
     [] { EXPECT_EQ(g_bt_closed, 0); }},
    {"PO1", none, {"IS", "MF10", "MG1", "OK"}, {"set_reboot(3)", "bluetooth_deactive"},
     [] { EXPECT_EQ(g_bt_closed, 1); }},
    {"FC", none, {"OK"}, {"set_reboot(3)", "bluetooth_deactive"}, [] { EXPECT_EQ(g_bt_closed, 1); }},
    {"FC", [] { g_bt_closed = 1; }, {"OK"}, {}},
    {"FD", [] { g_bt_closed = 1; }, {"IS", "MF10", "MG1", "MF10", "MG1", "OK"},
     {"sleep(1)", "set_reboot(0)", "bluetooth_active"}, [] { EXPECT_EQ(g_bt_closed, 0); }},
    {"FD", none, {"OK"}, {}},
    {"SZ", none, {"SX1110000000"}, {}},
    {"SZ111000000", none, {}, {}},
    {"SZ11a0000000", none, {}, {}},
};

// Repeats the work of SetUp for each row, because the fixture is set up once for the whole table
// and a row must not see what an earlier one left. The sleep hook is not set again, so
// hu_commands_reset has to leave it alone: rows such as "DO" still expect "sleep(1)" in their
// calls.
TEST_F(Commands, every_row_answers_calls_and_reports_as_its_table_row_says) {
    for (const Row &row : kRows) {
        // Names the row in a failure message; the checks do not stop the loop, so one run shows
        // all the rows that fail.
        SCOPED_TRACE(row.line);
        reset_neighbours();
        reset_rig();
        hu_commands_reset();
        set_stack_ready(true);
        g_nb.entry_addr = "001122334455";
        g_nb.entry_name = "Pixel";
        // The first-command check belongs to the channel's own tests.
        g_first_command_flag = 1;
        row.setup();
        // Drops what the resets and the setup recorded, so only the command's own calls are
        // compared.
        take_calls();
        Lines k = run_line(pty, row.line);
        EXPECT_EQ(k, row.k);
        EXPECT_EQ(take_calls(), row.calls);
        // Optional: an empty std::function tests false, and calling it would throw.
        if (row.check) row.check();
    }
}

// Rows that an earlier code shadows on the command pty keep their handlers.
TEST_F(Commands, shadowed_rows_keep_their_handlers) {
    // Here row is an index into g_command_handlers, not a code, so adding or removing a table row
    // ahead of one of these moves its number.
    struct Shadowed {
        int row;
        Lines k;
        std::vector<std::string> calls;
    } rows[] = {
        {3, {"OK"}, {"CmWriteScanEnableReqBuild(9,0,1)"}},
        {38, {"OK"}, {"a2dp_Connect_Last"}},
        {72, {}, {}},
        {73, {}, {}},
        {81, {"OK"}, {}},
        {87, {"ER"}, {}},
        {89, {"OK"}, {"pbap_download_stop"}},
    };
    for (const Shadowed &s : rows) {
        SCOPED_TRACE(s.row);
        take_calls();
        // Calls the handler directly with an empty argument, as no line would reach it through the
        // dispatcher. Its answer is already on the pty when run_line collects it.
        g_command_handlers[s.row]("");
        EXPECT_EQ(run_line(pty, "QQ"), s.k);  // "QQ" matches no row: only the sentinel
        EXPECT_EQ(take_calls(), s.calls);
    }
}

TEST_F(Commands, voice_dial_guard_resets_the_request_unless_the_phone_confirmed) {
    // Arms the guard. The reset left hfp_voice_dial_active at 0, so when the timer fires the phone
    // counts as not having answered and the request is withdrawn.
    run_line(pty, "DI");
    ASSERT_TRUE(timer_armed());
    fire_timer();
    EXPECT_EQ(g_voice_dial_requested, 0);
    EXPECT_TRUE(log.contains("because voice dial error, so reset flag"));
    // The id goes back to 0 because a timer that has run can no longer be cancelled.
    EXPECT_EQ(g_voice_dial_guard, 0u);

    // Sends the request afresh, which works only because the guard cleared the first one.
    run_line(pty, "DI");
    // Set between the command and the firing: the guard looks at the flag when it runs, not when
    // it is armed.
    hfp_voice_dial_active = 1;
    fire_timer();
    EXPECT_EQ(g_voice_dial_requested, 1);
    // A second "DI" while requested is not sent again.
    take_calls();
    // Still answered with OK, though nothing goes to the phone and no second timer starts.
    EXPECT_EQ(run_line(pty, "DI"), Lines{"OK"});
    EXPECT_EQ(take_calls(), std::vector<std::string>{});
}

// Arguments as long as a line can carry, and bytes no head unit sends, reach
// every row that stays in the process: each answers or stays silent.
TEST_F(Commands, every_row_survives_over_long_and_binary_arguments) {
    std::string binary;
    // Starts at 1 because a zero byte would end the C string that run_line passes on. Without CR
    // and LF, which frame the lines, 253 byte values remain.
    for (int b = 1; b < 256; b++) {
        if (b != '\r' && b != '\n') binary += static_cast<char>(b);
    }
    const std::string arguments[] = {
        std::string(2040, 'A'), std::string(2040, '9'), std::string(2040, '#'), binary, binary + binary,
    };
    // Passes over row 0, and below it rows with an empty code, which no line can name.
    for (int row = 1; row < COMMAND_ROWS; row++) {
        const char *code = g_command_codes[row];
        if (code[0] == '\0') continue;
        for (const std::string &arg : arguments) {
            SCOPED_TRACE(std::string(code) + " " + std::to_string(arg.size()));
            // Resets the rig only; the handlers' own state carries over from one argument to the
            // next.
            reset_rig();
            g_nb.entry_addr = "001122334455";
            // The 3 stands for "AT#", so prefix, code and argument together come to
            // COMMAND_LINE_MAX characters at most.
            Lines k = run_line(pty, std::string(code) + arg.substr(0, COMMAND_LINE_MAX - 3 - strlen(code)));
            // Checks only that the framing held and the sentinel arrived; what a row answers to
            // such input is left open.
            for (const std::string &line : k) EXPECT_NE(line.substr(0, 1), "<") << line;
        }
    }
}

// The commands that end the child: each exits with status 0 and leaves the
// restart state the next child starts from.
class ExitCommands : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        g_first_command_flag = 1;
        // The fast style forks without starting the program again. The child thus inherits the
        // state a test has prepared, the environment, the pty and the shared byte; a child started
        // afresh would map a byte of its own and the parent would see no change.
        GTEST_FLAG_SET(death_test_style, "fast");
        *shared_restart_state() = 0xEE;
        // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
        // characters.
        char dir[] = "/tmp/hu_exit_XXXXXX";
        root_ = mkdtemp(dir);
        // Sends the handlers' file paths into the temporary tree, so a factory reset deletes these
        // files and not real ones.
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        mkdir((root_ + "/data").c_str(), 0755);
        mkdir((root_ + "/data/kvt").c_str(), 0755);
        for (const char *f : kFiles) std::ofstream(root_ + f) << "x";
    }
    void TearDown() override {
        // Files first, then directories from the inside out, because rmdir removes only empty
        // ones. A file that the child has already deleted makes unlink fail, which does no harm.
        for (const char *f : kFiles) unlink((root_ + f).c_str());
        rmdir((root_ + "/data/kvt").c_str());
        rmdir((root_ + "/data").c_str());
        rmdir(root_.c_str());
        unsetenv("HEADUNIT_ROOT");
        Commands::TearDown();
    }
    bool exists(const char *f) const { return access((root_ + f).c_str(), F_OK) == 0; }
    // Paths begin with a slash because they are appended to root_.
    static constexpr const char *kFiles[] = {"/data/kvt/bt_conf.ini", "/data/kvt/sc_db.db", "/data/kvt/sc_db.db.bad"};
    std::string root_;
};

TEST_F(ExitCommands, reset_one_restarts_fresh_and_keeps_the_settings) {
    // Starts from 3 to show that "DZ1" sets the state to 0 even then, unlike "DZ", which leaves a
    // 3 alone.
    g_nb.reboot = 3;
    // The command runs in a forked child, and the text is matched against what that child wrote to
    // stderr. Changes to ordinary globals are lost with it, so the lines below look at the shared
    // byte and at the files.
    EXPECT_EXIT(on_at_command("AT#DZ1"), ::testing::ExitedWithCode(0), "ON_RESET_BLUE ExitProcess");
    EXPECT_EQ(*shared_restart_state(), 0);
    EXPECT_TRUE(exists("/data/kvt/bt_conf.ini"));
    EXPECT_TRUE(exists("/data/kvt/sc_db.db"));
}

TEST_F(ExitCommands, factory_reset_forgets_settings_and_keys_and_restarts_as_reset) {
    EXPECT_EXIT(on_at_command("AT#DZ"), ::testing::ExitedWithCode(0), "ON_RESET_BLUE ExitProcess");
    // SetUp left 0xEE there, so a 2 can only have come from the child's set_reboot.
    EXPECT_EQ(*shared_restart_state(), 2);
    for (const char *f : kFiles) EXPECT_FALSE(exists(f)) << f;  // a key file set aside holds keys too
}

TEST_F(ExitCommands, factory_reset_while_closed_keeps_bluetooth_closed) {
    // Set before the fork, so the child starts with Bluetooth closed.
    g_nb.reboot = 3;
    EXPECT_EXIT(on_at_command("AT#DZ"), ::testing::ExitedWithCode(0), "ON_RESET_BLUE ExitProcess");
    EXPECT_EQ(*shared_restart_state(), 0xEE);  // left at 3: not set again
    EXPECT_FALSE(exists("/data/kvt/bt_conf.ini"));
}

TEST_F(ExitCommands, profile_switches_are_reported_then_the_child_restarts) {
    EXPECT_EXIT(on_at_command("AT#SZ1101000000"), ::testing::ExitedWithCode(0), "ON_SET_PROFILE_ENABLED ExitProcess");
    std::string line;
    // The child wrote to the pty it inherited, so its line can still be read here after it has
    // ended. An assertion, as without a line there is nothing to compare.
    ASSERT_TRUE(pty.unit.next_line(&line, 2000));
    EXPECT_EQ(line, "SX1110000000");  // the stand-in switches; the real ones are stored
    // Still the value from SetUp: this restart does not call set_reboot.
    EXPECT_EQ(*shared_restart_state(), 0xEE);
}

TEST_F(ExitCommands, discovery_in_test_conditions_restarts_in_test_mode) {
    // Both conditions are needed, a name with "bttest" in it and a positive entry_test; the next
    // test leaves the name ordinary and gets a search.
    g_nb.local_name = "unit bttest 7";
    g_nb.entry_test_result = 1;
    EXPECT_EXIT(on_at_command("AT#PR"), ::testing::ExitedWithCode(0), "ON_START_DISCOVERY ExitProcess");
    std::string line;
    ASSERT_TRUE(pty.unit.next_line(&line, 2000));
    EXPECT_EQ(line, "QC");
    // The same state 5 under which entry_test accepts the test file, so the next child goes on in
    // test mode.
    EXPECT_EQ(*shared_restart_state(), 5);
}

TEST_F(ExitCommands, discovery_on_an_ordinary_unit_searches) {
    // The file alone does not count, so the command neither exits nor reports QC.
    g_nb.entry_test_result = 1;
    EXPECT_EQ(run_line(pty, "PR"), Lines{"OK"});
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"searchStart"}));
}

}  // namespace
