/*
 * Feeds pseudo-random input to the command reader, to on_at_command and to the event line builder,
 * and checks properties that must hold for whatever arrives. random_chunk supplies the bytes for
 * the first two tests: one sends them through the pty to the reader thread, the other cuts them to
 * a single line and calls the dispatcher directly. The third fills event templates with random
 * values. Fixed seeds make each generator repeat its sequence from run to run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "command_channel.h"
#include "command_fixture_test.h"
#include "hu_events.h"

namespace {

// Bytes a confused or hostile peer may send: noise, line ends, NULs, 0xFF,
// pieces of real commands, and runs longer than a line.
std::string random_chunk(std::mt19937 &rng)
{
    static const char *const pieces[] = {"AT#", "AT#DA", "AT#HKD", "AT#DZ", "AT#PR", "\r", "\n",
                                         "\r\n", "\xFF", "AT#MU0"};
    std::string out;
    // One to eight parts are joined without separators, so a command may be split, doubled or
    // buried in noise.
    int parts = (int)(rng() % 8) + 1;
    for (int i = 0; i < parts; i++) {
        switch (rng() % 5) {
        case 0: {
            int n = (int)(rng() % 64);
            for (int k = 0; k < n; k++) out += (char)(rng() & 0xFF);
            break;
        }
        case 1: out += pieces[rng() % (sizeof pieces / sizeof pieces[0])]; break;
        case 2: out += '\0'; break;
        case 3: out += std::string(rng() % 3000, (char)('a' + rng() % 26)); break;
        default: out += "AT#D" + std::string(1, (char)('A' + rng() % 26)) + "\r"; break;
        }
    }
    return out;
}

TEST(CommandSanitize, random_bytes_on_the_pty_never_stop_the_reader)
{
    reset_neighbours();
    LogCapture log;  // keeps the sweep's log out of the test output
    // Declared after log and so destroyed before it: the reader is joined while the log file is
    // still in place.
    PtyChannel pty;
    pty.start_reader();
    std::mt19937 rng(20240601);
    for (int round = 0; round < 300; round++) {
        // Rounds 0, 3, 6 and so on run with the stack not ready, so both states meet the noise.
        set_stack_ready(round % 3 != 0);
        ASSERT_TRUE(pty.unit.send_raw(random_chunk(rng))) << round;
        if (round % 20 == 0) pty.unit.drain_raw(0);
    }
    set_stack_ready(true);
    // Whatever half line is pending ends here; the next line is whole.
    pty.unit.send_raw("\rAT#DAalive\r");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool alive = false;
    while (!alive && std::chrono::steady_clock::now() < end) {
        // Each poll empties the list. The argument is compared as well, since the noise itself
        // contains "AT#DA" pieces.
        for (auto &call : g_seen.take_handlers())
            if (call.first == "ON_PAIR_MODE" && call.second == "alive") alive = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(alive);
}

TEST(CommandSanitize, random_lines_dispatch_at_most_one_handler_each)
{
    reset_neighbours();
    set_stack_ready(true);
    LogCapture log;
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; i++) {
        std::string line = "AT#" + random_chunk(rng);
        // Keeps what precedes the first line end or NUL: a chunk "AT#DK\r" becomes the line
        // "AT#AT#DK". The explicit length 3 is what puts the NUL into the search set.
        line = line.substr(0, line.find_first_of(std::string("\r\n\0", 3)));
        line.resize(std::min<size_t>(line.size(), COMMAND_LINE_MAX));
        // Drops the previous line's record, so the count below belongs to this line alone.
        g_seen.take_handlers();
        on_at_command(line.c_str());
        ASSERT_LE(g_seen.take_handlers().size(), 1u) << line;
    }
}

TEST(CommandSanitize, random_fills_keep_one_bounded_line)
{
    std::mt19937 rng(99);
    char out[IND_LINE_MAX];
    for (int i = 0; i < 3000; i++) {
        // Picks from row 1 upwards; row 0 is never used.
        const char *tmpl = g_ind_templates[1 + rng() % (IND_ROWS - 1)];
        EventLine line;
        event_line_init(&line, tmpl);
        static const char *const fields[] = {"name", "number", "addr", "index", "FF", "n", "", "len"};
        int fills = (int)(rng() % 6);
        std::vector<std::string> values;  // kept alive until the line is built
        // Prevents reallocation, which would move the strings and invalidate c_str() pointers
        // taken in earlier fills.
        values.reserve(fills);
        for (int k = 0; k < fills; k++) {
            std::string v;
            int n = (int)(rng() % 2500);
            // Values 1 to 255: no NUL cuts the value short, while "\r" and "\n" do occur and must
            // not reach the finished line.
            for (int b = 0; b < n; b++) v += (char)(1 + rng() % 255);
            values.push_back(v);
            const char *field = fields[rng() % (sizeof fields / sizeof fields[0])];
            if (rng() % 2)
                replace(&line, field, values.back().c_str());
            else
                replace_int(&line, field, (int32_t)rng());
        }
        int n = event_line_text(&line, out, sizeof out);
        ASSERT_LE(n, IND_TEXT_MAX);
        ASSERT_EQ(std::string(out, n).find_first_of("\r\n"), std::string::npos) << tmpl;
    }
}

}  // namespace
