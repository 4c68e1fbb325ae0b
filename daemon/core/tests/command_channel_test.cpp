#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "command_channel.h"
#include "command_fixture_test.h"
#include "hu_events.h"

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

// Waits until the handler stand-ins saw `count` calls (or 2 s passed).
Calls wait_calls(size_t count)
{
    // Returns as soon as enough calls are there, or with whatever came when the time is up, so a
    // lost call shows as an unequal list and not as a hang. Taking the calls empties the record,
    // and a second wait counts from zero.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_seen.lock);
            if (g_seen.handlers.size() >= count || std::chrono::steady_clock::now() > end)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return g_seen.take_handlers();
}

// A line that reaches ON_PAIR_MODE; tells when everything before it was read.
const char kSentinel[] = "AT#DAend\r";

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_neighbours();
        // Set before the reader starts; otherwise the first line could meet a stack that is not
        // ready and be held up or refused.
        set_stack_ready(true);
        pty.start_reader();
    }
    // Declared ahead of the pty and therefore destroyed after it, so the log is still captured
    // while the channel shuts down.
    LogCapture log;
    PtyChannel pty;
};

TEST_F(ChannelTest, line_without_prefix_is_dropped_as_unsupported_without_reply)
{
    pty.unit.send_raw("XYDA\r");
    pty.unit.send_raw(kSentinel);
    // Only the sentinel may arrive. Since it was sent last, the bad line has been handled by then
    // and the log can be checked without a further wait.
    Calls calls = wait_calls(1);
    ASSERT_EQ(calls, (Calls{{"ON_PAIR_MODE", "end"}}));
    EXPECT_TRUE(log.contains("on_at_command error: XYDA   : Unsupported Command"));
    EXPECT_TRUE(pty.unit.expect_silence(20));
}

TEST_F(ChannelTest, unknown_code_is_logged_and_not_answered)
{
    pty.unit.send_raw("AT#QQ7\r");
    pty.unit.send_raw(kSentinel);
    EXPECT_EQ(wait_calls(1).size(), 1u);
    EXPECT_TRUE(log.contains("on_at_command error: The CMD Is Not Find (AT#QQ7)"));
    EXPECT_TRUE(pty.unit.expect_silence(20));
}

TEST_F(ChannelTest, pin_arguments_reach_the_handler_but_never_the_log)
{
    struct Case {
        const char *line;
        const char *handler;
        const char *logged;
        const char *secret;  // must not show in any log line
    } cases[] = {
        {"AT#MN908172", "ON_MODIFY_PIN_CODE", "----CMD: [AT#MN***]----", "908172"},
        {"AT#DB0022580A1B2C4711", "ON_START_PAIR", "----CMD: [AT#DB0022580A1B2C***]----", "4711"},
        {"AT#DB0022580A1B2C", "ON_START_PAIR", "----CMD: [AT#DB0022580A1B2C]----", nullptr},
        {"AT#MA", "ON_PLAY_PAUSE_MUSIC", "----CMD: [AT#MA]----", nullptr},
    };
    for (const Case &c : cases) {
        pty.unit.send_raw(std::string(c.line) + "\r");
        Calls calls = wait_calls(1);
        ASSERT_EQ(calls.size(), 1u) << c.line;
        EXPECT_EQ(calls[0].first, c.handler);
        // Puts the line together again from its code and the recorded argument, which proves that
        // the handler got the unmasked text.
        EXPECT_EQ("AT#" + std::string(c.line).substr(3, 2) + calls[0].second, c.line);
        EXPECT_TRUE(log.contains(c.logged)) << c.line << "\n" << log.text();
        if (c.secret) EXPECT_FALSE(log.contains(c.secret)) << c.line << "\n" << log.text();
    }
}

TEST_F(ChannelTest, every_line_end_ends_one_line_once)
{
    pty.unit.send_raw("AT#DAcr\r");
    pty.unit.send_raw("AT#DAlf\n");
    pty.unit.send_raw("AT#DAcrlf\r\n");
    // Behind the first line end come four more, in mixed order. They enclose empty lines only, and
    // those must not produce a call.
    pty.unit.send_raw("AT#DAlfcr\n\r\r\n\n");
    pty.unit.send_raw("AT#D");  // a line may come in pieces
    // The pause lets the reader take the first piece by itself, so the line has to be joined from
    // two reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pty.unit.send_raw("Asplit\r");
    Calls calls = wait_calls(5);
    EXPECT_EQ(calls, (Calls{{"ON_PAIR_MODE", "cr"},
                            {"ON_PAIR_MODE", "lf"},
                            {"ON_PAIR_MODE", "crlf"},
                            {"ON_PAIR_MODE", "lfcr"},
                            {"ON_PAIR_MODE", "split"}}));
}

TEST_F(ChannelTest, tail_of_an_over_long_line_is_not_taken_as_a_command)
{
    // 2046 characters still make a line; one more and the whole line goes,
    // including what follows up to the next line end.
    std::string longest = "AT#DA" + std::string(COMMAND_LINE_MAX - 5, 'k');
    // The prefix and code take 5 characters and the filler the rest, so this line has exactly
    // COMMAND_LINE_MAX characters and must still reach its handler.
    pty.unit.send_raw(longest + "\r");
    // The filler alone is one character over the limit, so the valid-looking command sits in the
    // part to be thrown away. A reader that only emptied its buffer on overflow would go on to run
    // "AT#DAtail".
    pty.unit.send_raw(std::string(COMMAND_LINE_MAX + 1, 'x') + "AT#DAtail\r");
    pty.unit.send_raw(kSentinel);
    Calls calls = wait_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second.size(), COMMAND_LINE_MAX - 5u);
    EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"ON_PAIR_MODE", "end"}));
}

TEST_F(ChannelTest, first_command_runs_the_factory_test_check_once)
{
    // Both commands arrive in one write, so two lines can sit in a single read; the check still
    // has to run for the first alone.
    pty.unit.send_raw("AT#DAone\rAT#DAtwo\r");
    wait_calls(2);
    EXPECT_EQ(g_nb.entry_tests, 1);
}

TEST(ChannelFirstCommand, test_name_or_restart_skips_the_factory_test_check)
{
    // A local name containing "bttest" skips the check and logs that step. A restart skips it as
    // well, but without that log line, which is why the two outcomes are separate columns.
    struct Case {
        const char *name;
        uint8_t reboot;
        int entry_tests;
        bool logs_test_name;
    } cases[] = {
        {"CarKit_trelk", 0, 1, false},
        {"my bttest unit", 0, 0, true},
        {"CarKit_trelk", 1, 0, false},
    };
    for (const Case &c : cases) {
        reset_neighbours();
        set_stack_ready(true);
        g_nb.local_name = c.name;
        g_nb.reboot = c.reboot;
        LogCapture log;
        // Every row gets its own channel and reader, because only the first command triggers the
        // check and a shared reader would have used it up in the first row.
        PtyChannel pty;
        pty.start_reader();
        pty.unit.send_raw(kSentinel);
        wait_calls(1);
        EXPECT_EQ(g_nb.entry_tests, c.entry_tests) << c.name;
        EXPECT_EQ(log.contains("CUR TRELK_TEST_BTNAME STEP ENTRYTEST"), c.logs_test_name) << c.name;
    }
}

// Driven clock for the stack-ready wait: counts the seconds asked for.
std::atomic<int> g_slept{0};
// Returns at once and only adds up the seconds, so the wait costs no real time. The sum is atomic
// because the reader's thread adds while the test reads.
void counting_sleep(unsigned seconds) { g_slept += (int)seconds; }

TEST(ChannelStackReady, before_ready_only_reset_and_discovery_pass)
{
    reset_neighbours();
    LogCapture log;
    PtyChannel pty;
    g_slept = 0;
    // Installed before the reader starts, so that none of its waits can use the real sleep.
    command_set_sleep(counting_sleep);
    pty.start_reader();

    // This line meets the wait for the stack and is refused after it; the reset behind it passes
    // although the stack is still not ready. The count stays at 10 and not 20, so the second line
    // did not wait again.
    pty.unit.send_raw("AT#MA\r");
    pty.unit.send_raw("AT#DZ1\r");
    Calls calls = wait_calls(1);
    EXPECT_EQ(calls, (Calls{{"ON_RESET_BLUE", "1"}}));
    EXPECT_TRUE(log.contains("on_at_command error: g_bBtInitFlag == FALSE"));
    EXPECT_TRUE(pty.unit.expect_silence(20));
    // The wait for the stack is 10 s over the channel's whole life.
    EXPECT_EQ(g_slept.load(), 10);

    // Lines are handled in order: once discovery runs, the refused line
    // before it is done with.
    pty.unit.send_raw("AT#DD\r");
    pty.unit.send_raw("AT#PR\r");
    EXPECT_EQ(wait_calls(1), (Calls{{"ON_START_DISCOVERY", ""}}));
    EXPECT_EQ(g_slept.load(), 10);

    set_stack_ready(true);
    pty.unit.send_raw("AT#MA\r");
    EXPECT_EQ(wait_calls(1), (Calls{{"ON_PLAY_PAUSE_MUSIC", ""}}));
}

// One expected entry of the command table. The row is the index into g_command_codes and
// g_command_handlers; index 0 holds the prefix "AT#", so row n stands at kRows[n - 1].
struct Row {
    int row;
    const char *code;
    CommandHandler handler;
    const char *name;  // nullptr: the row has no action
};

// The #h turns the handler's identifier into text, so the expected name always matches the pointer
// beside it: R(2, "DA", ON_PAIR_MODE) becomes {2, "DA", ON_PAIR_MODE, "ON_PAIR_MODE"}.
#define R(n, code, h) {n, code, h, #h}
#define NONE(n, code) {n, code, ON_NO_ACTION, nullptr}
// The order is part of what is checked, because the first row whose code begins the line wins.
// Moving a short code such as HK ahead of or behind HKD changes which handler runs.
const Row kRows[] = {
    R(1, "DB", ON_START_PAIR), R(2, "DA", ON_PAIR_MODE), R(3, "DB", ON_CANCEL_PAIR_MOD),
    R(4, "SC", ON_CONNECT_HFP), R(5, "SH", ON_DISCONNECT_HFP), R(6, "DC", ON_CONNECT_DEVICE),
    R(7, "DD", ON_DISCONNECT_DEVICE), R(8, "DE", ON_ACCEPT_INCOMMING),
    R(9, "DF", ON_REJECT_INCOMMMING), R(10, "DG", ON_FINISH_PHONE), R(11, "DH", ON_REDIAL),
    R(12, "DI", ON_VOICE_DIAL), R(13, "DJ", ON_CANCEL_VOICE_DIAL), R(14, "MS", ON_VOLUME_UP),
    R(15, "MZ", ON_VOLUME_DOWN), R(16, "DM", ON_MIC_OPEN_CLOSE), R(17, "TF", ON_VOICE_TO_PHONE),
    R(18, "CP", ON_VOICE_TO_BLUE), R(19, "DO", ON_VOICE_TRANSFER),
    R(20, "CQ", ON_HANG_UP_WAIT_PHONE), R(21, "CF", ON_HANG_UP_CURRENT_ACCEPT_WAIT),
    R(22, "CS", ON_HOLD_CURRENT_ACCEPT_WAIT), R(23, "CT", ON_MEETING_PHONE),
    R(24, "DV", ON_DELETE_PAIR_LIST), R(25, "DW", ON_DIAL), R(26, "DX", ON_DTMF),
    R(27, "DY", ON_INQUIRY_HFP_STATUS), R(28, "DZ", ON_RESET_BLUE), R(29, "MI", ON_CONNECT_A2DP),
    R(30, "MJ", ON_DISCONNECT_A2DP), R(31, "MA", ON_PLAY_PAUSE_MUSIC), R(32, "MC", ON_STOP_MUSIC),
    R(33, "MD", ON_NEXT_SOUND), R(34, "ME", ON_PREV_SOUND),
    R(35, "MF", ON_INQUIRY_AUTO_CONNECT_ACCETP), R(36, "MG", ON_SET_AUTO_CONNECT_ON_POWER),
    R(37, "MH", ON_UNSET_AUTO_CONNECT_ON_POWER), R(38, "MI", ON_CONNECT_LAST_AV_DEVICE),
    R(39, "MM", ON_MODIFY_LOCAL_NAME), R(40, "MN", ON_MODIFY_PIN_CODE),
    R(41, "MP", ON_SET_AUTO_ANSWER), R(42, "MQ", ON_UNSET_AUTO_ANSWER),
    R(43, "", ON_FAST_FORWARD), R(44, "", ON_STOP_FAST_FORWARD), R(45, "MU0", ON_FAST_BACK),
    R(46, "MU1", ON_STOP_FAST_BACK), R(47, "MV", ON_INQUIRY_A2DP_STATUS),
    R(48, "MX", ON_INQUIRY_PAIR_RECORD), R(49, "MY", ON_INQUIRY_VERSION_DATE),
    R(50, "PA", ON_SET_SIM_PHONE_BOOK), R(51, "PN", ON_SET_PHONE_PHONE_BOOK),
    R(52, "PH", ON_SET_OUT_GOING_CALLLOG), R(53, "PI", ON_SET_INCOMING_CALLLOG),
    R(54, "PJ", ON_SET_MISSED_CALLLOG), R(55, "PM", ON_SET_COMBINED_CALLLOG),
    R(56, "PR", ON_START_DISCOVERY), R(57, "PS", ON_STOP_DISCOVERY), R(58, "VA", ON_MUSIC_MUTE),
    R(59, "VB", ON_MUSIC_UNMUTE), R(60, "VC", ON_MUSIC_BACKGROUND), R(61, "VD", ON_MUSIC_NORMAL),
    R(62, "VE", ON_LOCAL_ADDRESS), R(63, "OS", ON_OPP_SEND_FILE),
    R(64, "SC", ON_CONNECT_SPP_ADDRESS), R(65, "VG", ON_SPP_SEND_DATA),
    R(66, "SD", ON_SPP_DISCONNECT), R(67, "VI", ON_INQUIRY_PLAY_STATUS),
    R(68, "HC", ON_CONNECT_HID), R(69, "HE", ON_CONNECT_HID_LAST), R(70, "HD", ON_DISCONNECT_HID),
    R(71, "HK", ON_SEND_KEY), NONE(72, "HKD"), NONE(73, "HKU"), NONE(74, "HQ"), NONE(75, "HR"),
    NONE(76, "HS"), NONE(77, "HF"), NONE(78, "HH"), NONE(79, "HI"), NONE(80, "HG"),
    R(81, "HF", ON_HF_CMD), R(82, "PD", ON_PAIR_DEVICE), R(83, "MB", ON_PAUSE_MUSIC),
    R(84, "MO", ON_INQUIRY_AVRCP_STATUS), R(85, "MK", ON_INQUIRY_MUSIC_INFO),
    R(86, "PC", ON_READ_NEXT_PHONEBOOK_COUNT), R(87, "PD", ON_READ_LAST_PHONEBOOK_COUNT),
    R(88, "PX", ON_READ_ALL_PHONEBOOK), R(89, "PS", ON_STOP_PHONEBOOK_DOWN),
    R(90, "PQ0", ON_PAUSE_PHONEBOOK_DOWN), R(91, "PQ1", ON_PLAY_PHONEBOOK_DOWN),
    R(92, "HY", ON_INQUIRY_HID_STATUS), R(93, "HJ", ON_SET_TOUCH_RESOLUTION),
    R(94, "HP", ON_HID_ADJUST), R(95, "NC", ON_PAN_CONNECT), R(96, "ND", ON_PAN_DISCONNECT),
    R(97, "NY", ON_INQUIRY_PAN_STATUS), R(98, "PO0", ON_OPEN_BT), R(99, "PO1", ON_CLOSE_BT),
    R(100, "QA", ON_INQUIRY_CUR_BT_ADDR), R(101, "QB", ON_INQUIRY_CUR_BT_NAME),
    R(102, "QC", ON_INQUIRY_SPK_MIC_VAL), R(103, "QD", ON_INQUIRY_SIGNEL_BATTERY_VAL),
    R(104, "SY", ON_INQUIRY_SPP_STATUS), R(105, "SW", ON_MUSIC_VOL_SET),
    R(106, "UP", ON_UPDATE_PSKEY), R(107, "MR", ON_PLAY_MUSIC), NONE(108, "OP"), NONE(109, "TE"),
    R(110, "PT", ON_CONNECT_SEARCH_RESULT), R(111, "SZ", ON_SET_PROFILE_ENABLED),
    NONE(112, "YI"), NONE(113, "YS"), NONE(114, "YD"), R(115, "YG", ON_MSG_GET), NONE(116, "LS"),
    NONE(117, "LC"), NONE(118, "LD"), R(119, "DT", ON_ACCEPT_ONLY), NONE(120, "ZTM"),
    NONE(121, "LET"), R(122, "QI", ON_INQUIRY_CUR_BT_INFO), R(123, "FC", ON_CARPLAY_CONNECT),
    R(124, "FD", ON_CARPLAY_DISCONNECT),
};
#undef R
#undef NONE

// Rows that a line can never reach, and the earlier row that takes it.
int reached_row(int row)
{
    // Two things hide a row: the same code further up, as with SC in rows 4 and 64, or a shorter
    // code that is its beginning, as HK in row 71 is for HKD and HKU. A new row with either
    // property needs a case here.
    switch (row) {
    case 3: return 1;
    case 38: return 29;
    case 64: return 4;
    case 72: return 71;
    case 73: return 71;
    case 81: return 77;
    case 87: return 82;
    case 89: return 57;
    // These rows have an empty code, which begins every text. The search has to pass over them, or
    // they would catch the lines meant for the rows below.
    case 43:
    case 44: return -1;
    default: return row;
    }
}

TEST_F(ChannelTest, each_code_line_reaches_the_first_row_whose_code_it_starts_with)
{
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 124u);
    EXPECT_STREQ(g_command_codes[0], "AT#");
    Calls expected;
    for (const Row &r : kRows) {
        ASSERT_STREQ(g_command_codes[r.row], r.code) << "row " << r.row;
        EXPECT_EQ(g_command_handlers[r.row], r.handler) << "row " << r.row;
        // The added "=arg" shows how much of the line was used up as code.
        std::string text = std::string(r.code) + "=arg";
        int want = reached_row(r.row);
        EXPECT_EQ(command_find_row(text.c_str()), want) << "row " << r.row;
        pty.unit.send_raw("AT#" + text + "\r");
        // The line was sent all the same, so a handler that ran for it would appear as an extra
        // call in the final comparison.
        if (want < 0) continue;
        // The argument is cut by the code of the row that was hit, not of the row under test:
        // "HKD=arg" lands in row 71, whose code is HK, and its handler gets "D=arg".
        const Row &hit = kRows[want - 1];
        if (hit.name)
            expected.emplace_back(hit.name, text.substr(strlen(hit.code)));
    }
    pty.unit.send_raw(kSentinel);
    expected.emplace_back("ON_PAIR_MODE", "end");
    EXPECT_EQ(wait_calls(expected.size()), expected);
}

TEST_F(ChannelTest, reply_and_binary_lines_are_framed_by_crlf)
{
    send_ind("OK");
    uint8_t payload[5] = {0x00, 0xFF, 0x41};
    // Binary data gets a line end behind it but none in front, unlike text.
    send_bin(payload, 3);
    // Line-end characters inside a text are replaced by blanks, one for each. Otherwise the unit
    // would read "IB" as a reply of its own.
    send_ind("bad\r\nIB");
    // The explicit length 5 is needed because the data begins with a NUL byte. The literal is
    // split before the A because that is a hex digit and would be read as part of the escape.
    EXPECT_EQ(pty.unit.drain_raw(30), std::string("\r\nOK\r\n") + std::string("\0\xFF" "A\r\n", 5) +
                                          "\r\nbad  IB\r\n");
}

TEST_F(ChannelTest, slow_reader_loses_no_line_from_concurrent_writers)
{
    constexpr int kLines = 600;
    // Each line carries its writer's letter, a running number and 90 more letters, 1 + 4 + 90 = 95
    // characters, so a lost, torn or mixed line can be told apart.
    auto writer = [](char tag) {
        for (int i = 0; i < kLines; i++) {
            char text[128];
            snprintf(text, sizeof text, "%c%04d%s", tag, i, std::string(90, tag).c_str());
            send_ind(text);
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    int next[2] = {0, 0};
    std::string line;
    int got = 0;
    while (got < 2 * kLines && pty.unit.next_line(&line, 3000)) {
        ASSERT_EQ(line.size(), 95u);
        int who = line[0] == 'a' ? 0 : 1;
        // The two writers may alternate in any way, but each one's own numbers must come without a
        // gap and in order.
        ASSERT_EQ(atoi(line.substr(1, 4).c_str()), next[who]) << line;
        ASSERT_EQ(line.substr(5), std::string(90, line[0]));
        next[who]++;
        // Pausing after every 50th line keeps the reader behind the writers, so that they have to
        // wait for room.
        if (++got % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    a.join();
    b.join();
    EXPECT_EQ(got, 2 * kLines);
}

TEST_F(ChannelTest, writer_gives_up_on_a_reader_that_takes_nothing)
{
    // A short limit keeps the test quick. If every one of the 2000 lines waited it out, they would
    // need about 100 s, so the 2 s bound below also shows that a stalled reader is not waited for
    // anew with each line.
    command_set_write_stall_ms(50);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; i++) send_ind(std::string(100, 'z').c_str());
    auto took = std::chrono::steady_clock::now() - start;
    // Raised again so that the short limit does not carry over into later tests.
    command_set_write_stall_ms(1000);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(log.contains("send_ind error: ------fd["));
    // Once the application reads again, lines flow again.
    pty.unit.drain_raw(20);
    send_ind("back");
    EXPECT_TRUE(pty.unit.wait_for("back", 1000));
}

TEST_F(ChannelTest, simulator_script_checks_lines_silence_and_sends)
{
    send_ind("IA");
    send_ind("OK");
    // What only a file shows (the daemon's log, the phone's summary) is
    // awaited there.
    const std::string file = ::testing::TempDir() + "hu_await_" + std::to_string(getpid());
    std::ofstream(file) << "first line\nphone: step 7 of 9\n";
    std::string report;
    // Two steps are meant to fail, the reply MG1 that never comes and the text "step 8" that the
    // file lacks. The send stands behind the first of them and still reaches its handler, so a
    // failed step does not end the script.
    int failed = hu_sim::run_script(pty.unit,
                                    {"expect IA 500", "# comment", "wait OK 500", "silence 20", "expect MG1 20",
                                     "send DAs", "await " + file + " phone: step 7 of 9 5000",
                                     "await " + file + " step 8 20"},
                                    &report);
    unlink(file.c_str());
    EXPECT_EQ(failed, 2) << report;
    EXPECT_NE(report.find("FAIL expect MG1 20 (got <time-out>)"), std::string::npos) << report;
    EXPECT_NE(report.find("ok   await " + file + " phone: step 7 of 9 5000"), std::string::npos) << report;
    EXPECT_NE(report.find("FAIL await " + file + " step 8 20"), std::string::npos) << report;
    EXPECT_EQ(wait_calls(1), (Calls{{"ON_PAIR_MODE", "s"}}));
}

// Wake-ups of every thread but the calling one, from /proc.
long other_threads_wakeups()
{
    long total = 0;
    pid_t self = (pid_t)syscall(SYS_gettid);
    DIR *dir = opendir("/proc/self/task");
    // A result of -1 means that the thread list could not be opened, which differs from a count of
    // 0.
    if (!dir) return -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
        // Only lines that begin with the name count, which leaves out the "nonvoluntary" counter;
        // 24 is the length of the name with its colon. The kernel raises this counter when a
        // thread gives up the processor by itself, as it does for each sleep or blocking call.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) total += atol(l.c_str() + 24);
    }
    closedir(dir);
    return total;
}

TEST(ChannelIdle, reader_does_not_wake_up_while_idle_or_hung_up)
{
    reset_neighbours();
    set_stack_ready(true);
    PtyChannel pty;
    pty.start_reader();
    // Gets the start and the work tied to the first command over with before counting begins.
    pty.unit.send_raw(kSentinel);
    wait_calls(1);
    long before = other_threads_wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pty.unit.close();  // no application: the master sees a hang-up
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The difference covers 200 ms with a silent unit and 300 ms after the hang-up. A reader that
    // polled every millisecond would come to some 500 wake-ups, far above the limit of 20.
    long wakeups = other_threads_wakeups() - before;
    // Sleeping in poll, and backing off while hung up: a handful, not
    // thousands a second.
    EXPECT_LT(wakeups, 20);
}

TEST(ChannelStart, missing_command_pty_ends_the_process)
{
    reset_neighbours();
    // The statement runs in a child process, so the exit does not take the test program with it.
    // The child must end with status 0 and its error output must contain the message, which ties
    // the exit to trelk_command_start.
    EXPECT_EXIT(
        {
            LogCapture log;
            trelk_command_start();
        },
        ::testing::ExitedWithCode(0), "trelk_command_start ExitProcess");
}

}  // namespace
