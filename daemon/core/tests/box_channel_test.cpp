// The phone-link box channel: its command line on the second pty, the
// challenge and its answer, the scrambled data tunnel, and the box socket's
// data pump.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "box_channel.h"
#include "command_channel.h"
#include "command_fixture_test.h"
#include "hfp_api.h"
#include "hu_sim.h"
#include "local_sockets.h"
#include "socket_server.h"
#include "spp_api.h"

using Calls = std::vector<std::pair<std::string, std::string>>;

// The serial-port application and the start-up values the sockets use.
uint8_t a2dp_mute_state = 0;
extern "C" {
// The bytes come with a length and need no terminator, so the string is built from both.
void send_lastspp_data(uint32_t length, const uint8_t *bytes) {
    record_call("send_lastspp_data(" + std::string(reinterpret_cast<const char *>(bytes), length) + ")");
}
void send_spp_data(uint8_t, uint32_t, const uint8_t *) {}
uint8_t connect_spp(const BdAddr *) { return 0; }
int get_serial_ptmfs_fd(void) { return -1; }
}

namespace {

const char kChallenge[] = "5A3C96E1F0B4D2870E1C3A5B7D9F2468";
// The expected answer to kChallenge, with its HR code in front. The two constants hold only as a
// pair: changing one needs the other recomputed.
const char kResponse[] = "HR8E4B1D7A3F09C65E2B7D41A0F3C9E58B";

// The second pty with the box on its slave side.
struct BoxPty {
    int master = -1;
    std::string slave_path;
    hu_sim::HeadUnit box;
    BoxPty() {
        // The order matters: opening the pty yields the slave path, the box attaches to that path,
        // and only then does the channel get the master.
        master = open_raw_pty(&slave_path);
        box.open(slave_path);
        box_set_descriptor(master);
    }
    ~BoxPty() {
        box.close();
        // Withdrawn before the close, so the channel is not left with a descriptor number that the
        // system may hand out again.
        box_set_descriptor(-1);
        close(master);
    }
};

class BoxChannel : public ::testing::Test {
protected:
    void SetUp() override {
        reset_neighbours();
        set_stack_ready(true);
        g_command_reader_running = 1;
        g_box_threads_running = 1;
    }
    // Runs before the fixture's members are destroyed, so the reader is joined while the pty it
    // reads from is still open.
    void TearDown() override { stop(); }
    void start_reader() {
        pthread_create(&reader_, nullptr, spp_reader, nullptr);
        reading_ = true;
    }
    void stop() {
        // The flag has to fall before the join, which otherwise waits for a thread that was never
        // told to end. Tests without a reader skip the join through reading_.
        g_box_threads_running = 0;
        if (reading_) pthread_join(reader_, nullptr);
        reading_ = false;
    }
    // Handlers the reader reached, once `count` arrived or 2 s passed.
    Calls handlers(size_t count) {
        // Polls once a millisecond and gives the lock back before each sleep, so that the reader
        // can record its calls. After a time-out the calls seen so far are returned, and the
        // caller's comparison shows what is missing. Taking them empties the record, so the next
        // call sees only newer ones.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            {
                std::lock_guard<std::mutex> g(g_seen.lock);
                if (g_seen.handlers.size() >= count || std::chrono::steady_clock::now() > end) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return g_seen.take_handlers();
    }
    LogCapture log;
    PtyChannel k;  // the command pty, where replies go
    BoxPty p;
    pthread_t reader_{};
    bool reading_ = false;
};

// The link mode decides which codes count: CD disconnects in modes 0 and 1, while mode 2 uses DR
// for that and IR where mode 0 has QI. An empty list means that no handler may run, as for VE
// without its AT# prefix. The lines are passed in directly on the test's thread, so no waiting is
// needed.
TEST_F(BoxChannel, box_codes_reach_their_command_rows) {
    struct Case {
        uint32_t link_mode;
        const char *line;
        Calls calls;
    } cases[] = {
        {0, "AT#VE", {{"ON_LOCAL_ADDRESS", ""}}},
        {0, "AT#SP001122334455", {{"ON_CONNECT_SPP_ADDRESS", "001122334455"}}},
        {0, "AT#SH1", {{"ON_SPP_DISCONNECT", "1"}}},
        {0, "AT#SG01AB", {{"ON_SPP_SEND_DATA", "01AB"}}},
        {0, "AT#ZA01AB", {{"ON_SPP_SEND_DATA", "01AB"}}},
        {0, "AT#CD", {{"ON_DISCONNECT_DEVICE", ""}}},
        {0, "AT#QI", {{"ON_INQUIRY_CUR_BT_INFO", ""}}},
        {0, "AT#FC", {{"ON_CARPLAY_CONNECT", ""}}},
        {0, "AT#FD", {{"ON_CARPLAY_DISCONNECT", ""}}},
        {1, "AT#CD", {{"ON_DISCONNECT_DEVICE", ""}}},
        {2, "AT#DR", {{"ON_DISCONNECT_DEVICE", ""}}},
        {2, "AT#IR", {{"ON_INQUIRY_CUR_BT_INFO", ""}}},
        {2, "AT#VE", {}},
        {2, "AT#CD", {}},
        {0, "AT#DR", {}},
        {0, "VE", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        g_nb.link_mode = c.link_mode;
        g_seen.take_handlers();
        on_at_carplay_command(c.line);
        EXPECT_EQ(g_seen.take_handlers(), c.calls);
    }
}

// The same line gives a different link kind by phone type: type 16 leads to 1, type 4 to 2.
TEST_F(BoxChannel, sp_marks_the_link_kind_by_phone_type) {
    g_phonetype = 16;
    on_at_carplay_command("AT#SP");
    EXPECT_EQ(spp_link_kind, 1);
    g_phonetype = 4;
    on_at_carplay_command("AT#SP");
    EXPECT_EQ(spp_link_kind, 2);
}

TEST_F(BoxChannel, versions_answer_on_the_box_line_and_not_before_the_stack_outside_mode_2) {
    on_at_carplay_command("AT#QV");
    EXPECT_TRUE(p.box.expect("BVTRELK_BV_1.0.0", 1000));
    // With the stack not ready, mode 0 refuses QV and logs it. Mode 2 still answers VR in that
    // state but refuses CD, so the exemption covers single codes and not the whole mode.
    set_stack_ready(false);
    on_at_carplay_command("AT#QV");
    EXPECT_TRUE(p.box.expect_silence(20));
    EXPECT_TRUE(log.contains("cur bt init Failed, so return"));
    g_nb.link_mode = 2;
    on_at_carplay_command("AT#VR");
    EXPECT_TRUE(p.box.expect("VSTRELK_VS_5.0.0", 1000));
    on_at_carplay_command("AT#CD");
    EXPECT_TRUE(log.contains("cur bt init Failed, skip cmd(AT#CD), so return"));
}

TEST_F(BoxChannel, challenge_is_answered_in_mode_2_even_before_the_stack_is_ready) {
    g_nb.link_mode = 2;
    set_stack_ready(false);
    on_at_carplay_command((std::string("AT#HR") + kChallenge).c_str());
    EXPECT_TRUE(p.box.expect(kResponse, 1000));
    on_at_carplay_command("AT#HR00000000000000000000000000000000");
    // Dropping the first digit leaves 31 of the 32, and a challenge of the wrong length gets no
    // answer. Below, mode 0 ignores even the complete one.
    on_at_carplay_command((std::string("AT#HR") + std::string(kChallenge).substr(1)).c_str());
    EXPECT_TRUE(p.box.expect_silence(30));
    g_nb.link_mode = 0;
    on_at_carplay_command((std::string("AT#HR") + kChallenge).c_str());
    EXPECT_TRUE(p.box.expect_silence(30));
}

TEST_F(BoxChannel, phone_book_lines_go_to_the_box_unlogged) {
    // The byte 0xFF parts the name from the number. The literal is split after it because a hex
    // escape takes every hex digit that follows, and would swallow the number's digits.
    send_carplay_ind("PBAnna\xFF" "0301234");
    send_carplay_ind("IB");
    EXPECT_TRUE(p.box.expect("PBAnna\xFF" "0301234", 1000));
    EXPECT_TRUE(p.box.expect("IB", 1000));
    EXPECT_FALSE(log.contains("Anna"));
    EXPECT_TRUE(log.contains("----CARPLAY RSP: [IB]----"));
}

std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

TEST_F(BoxChannel, scrambling_then_unscrambling_returns_every_payload_up_to_300_bytes) {
    std::mt19937 rng(7);
    bool changed_some = false;
    for (int32_t len = 0; len <= 300; len++) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> in(len);
        for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
        in.reserve(1);  // data() is never null
        // Two characters for each byte and one spare: 5 bytes give a buffer of 11, of which the
        // encoder reports 10 used. The resize below drops the spare one before the comparison.
        std::string hex(2 * len + 1, '\0');
        ASSERT_EQ(spp_tunnel_encode(in.data(), &hex[0], len), 2 * len);
        hex.resize(2 * len);
        // Collected over all lengths, because a single one proves little: at length 0 both strings
        // are empty and therefore equal.
        changed_some |= hex != hex_of(in);
        std::vector<uint8_t> out(len + 1);
        ASSERT_EQ(spp_tunnel_decode(hex.c_str(), out.data(), len), len);
        out.resize(len);
        EXPECT_EQ(out, in);
    }
    EXPECT_TRUE(changed_some);  // it is no plain hex copy
    uint8_t key[4] = {1, 0, 3, 2};
    uint8_t twice[5] = {9, 8, 7, 6, 5};
    EXPECT_EQ(spp_tunnel_scramble(nullptr, twice, twice, 5), -1);
    EXPECT_EQ(spp_tunnel_scramble(key, nullptr, twice, 5), -1);
    uint8_t b[1];
    // The last argument is the room in the output. A character that is no hex digit fails, and so
    // does "0102", which needs two bytes where one is offered; the lone digit "A" still counts as
    // one byte.
    EXPECT_EQ(spp_tunnel_decode("0G", b, 1), -1);
    EXPECT_EQ(spp_tunnel_decode("0102", b, 1), -1);
    EXPECT_EQ(spp_tunnel_decode("A", b, 1), 1);
}

// Mode 1: SPP data from the box arrives as "ZA", a four-character length and
// the scrambled hex of the data's hex text.
TEST_F(BoxChannel, tunnel_round_trip_hands_the_data_to_the_spp_row) {
    g_nb.link_mode = 1;
    const std::string data_hex = "48656C6C6F";  // "Hello"
    // Hex is applied twice: the 5 bytes of "Hello" are 10 hex digits, and the encoder turns those
    // into 20 characters, so the length field becomes "0020". The handler must get the 10 digits
    // back, not the 5 bytes.
    std::string scrambled(2 * data_hex.size() + 1, '\0');
    int n = spp_tunnel_encode(reinterpret_cast<const uint8_t *>(data_hex.data()), &scrambled[0],
                              static_cast<int32_t>(data_hex.size()));
    scrambled.resize(n);
    char len[8];
    snprintf(len, sizeof len, "%04d", n);
    on_at_carplay_command(("AT#ZA" + std::string(len) + scrambled).c_str());
    EXPECT_EQ(g_seen.take_handlers(), (Calls{{"ON_SPP_SEND_DATA", data_hex}}));
    // Neither line may reach a handler: the first has two of the four length characters, the
    // second announces 10 characters and brings 3.
    on_at_carplay_command("AT#ZA00");
    on_at_carplay_command("AT#ZA0010XYZ");
    EXPECT_EQ(g_seen.take_handlers(), Calls{});
}

// A short "ZA" must not reach into what an earlier line left in the buffer.
TEST_F(BoxChannel, za_without_its_length_field_is_dropped) {
    g_nb.link_mode = 1;
    start_reader();
    const std::string data_hex = "0102";
    char scrambled[16];
    int n = spp_tunnel_encode(reinterpret_cast<const uint8_t *>(data_hex.data()), scrambled, 4);
    // Adding 10000 and cutting the leading 1 pads the length to four digits: n is 8 here, so 10008
    // becomes "0008".
    std::string first = "AT#ZA" + std::to_string(10000 + n).substr(1) + std::string(scrambled, n);
    p.box.send_raw(first + "\r");
    EXPECT_EQ(handlers(1), (Calls{{"ON_SPP_SEND_DATA", data_hex}}));
    p.box.send_raw("AT#ZA1\r");
    // Lines are handled in order, so once this command arrives the short ZA line before it has
    // been dealt with, and the list must hold nothing else.
    p.box.send_raw("AT#CD\r");
    EXPECT_EQ(handlers(1), (Calls{{"ON_DISCONNECT_DEVICE", ""}}));
    EXPECT_TRUE(log.contains("no length field"));
}

TEST_F(BoxChannel, a_box_that_hangs_up_mid_line_leaves_no_half_command) {
    start_reader();
    p.box.send_raw("AT#FC");
    // Gives the reader time to take in the half line before the hang-up; otherwise the test could
    // pass without one ever being buffered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.box.close();
    EXPECT_TRUE(log.wait_for("box hung up", 2000));
    ASSERT_TRUE(p.box.open(p.slave_path));
    // The leading carriage return would complete a half line that had survived the hang-up, and
    // ON_CARPLAY_CONNECT would then show up ahead of the disconnect.
    p.box.send_raw("\rAT#CD\r");
    EXPECT_EQ(handlers(1), (Calls{{"ON_DISCONNECT_DEVICE", ""}}));
}

TEST_F(BoxChannel, over_long_lines_are_dropped_whole) {
    start_reader();
    // FC is a valid code, so a line that was merely cut short would still run its handler. The
    // command behind it shows that reading resumes at the line end.
    p.box.send_raw("AT#FC" + std::string(3000, '7') + "\rAT#CD\r");
    EXPECT_EQ(handlers(1), (Calls{{"ON_DISCONNECT_DEVICE", ""}}));
    EXPECT_TRUE(p.box.expect_silence(20));
}

// Adds a socket pair to the pty fixture: pair_[0] is the daemon's end and goes to g_qy_server,
// which closes it, while pair_[1] plays the box and stays with the test.
class BoxPump : public BoxChannel {
protected:
    void SetUp() override {
        BoxChannel::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        socket_take_client(&g_qy_server, pair_[0]);
        on_qy_socket_connected(pair_[0]);
    }
    void TearDown() override {
        // Comes first because it clears g_box_threads_running, which the pump needs to see before
        // it can be joined. The socket is closed only after that, when no thread uses it any more.
        BoxChannel::TearDown();
        if (pump_) pthread_join(pump_thread_, nullptr);
        socket_client_close(&g_qy_server);
        on_qy_socket_connected(-1);
        if (pair_[1] >= 0) close(pair_[1]);
    }
    void start_pump() {
        pthread_create(&pump_thread_, nullptr, qy_serial_socket_reader, nullptr);
        pump_ = true;
    }
    int pair_[2] = {-1, -1};
    pthread_t pump_thread_{};
    bool pump_ = false;
};

TEST_F(BoxPump, data_flows_both_ways_and_a_closed_box_is_let_go) {
    send_qy50carplay_data("to box", 6);
    char got[16] = {};
    ASSERT_EQ(read(pair_[1], got, sizeof got), 6);
    EXPECT_STREQ(got, "to box");

    start_pump();
    ASSERT_EQ(write(pair_[1], "from box", 8), 8);
    // The pump works on its own thread, so its log line is awaited before the recorded calls are
    // looked at.
    ASSERT_TRUE(log.wait_for("qylink5 send 8 count", 2000));
    EXPECT_EQ(take_calls(), std::vector<std::string>{"send_lastspp_data(from box)"});

    close(pair_[1]);
    // Marks the descriptor as closed, so that TearDown does not close the same number a second
    // time.
    pair_[1] = -1;
    ASSERT_TRUE(log.wait_for("qylink5 box closed", 2000));
    EXPECT_EQ(get_qy_socket_fd(), -1);
    {
        std::lock_guard<std::mutex> g(g_qy_server.lock);
        EXPECT_EQ(g_qy_server.client_fd, -1);
    }
    send_qy50carplay_data("lost", 4);
    EXPECT_TRUE(log.contains("send_qy50carplay_data error: virtual serial port open failed!"));
}

}  // namespace
