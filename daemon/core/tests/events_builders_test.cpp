/*
 * Checks, byte for byte, the text lines that the event builders send for calls, music, pairing and
 * serial data. Lines leave on two routes: the command pty, read back through run_k(), and the box
 * channel, whose lines are collected in g_seen.p_lines. The builders depend on globals such as
 * HfState and g_nb, so the EventBuilders tests begin with reset_neighbours() and then set what a
 * case needs. Lines sent by a setup step must be drained and cleared before the call under test.
 * The last test fills an EventLine directly and needs neither route.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>

#include "bringup.h"
#include "command_channel.h"
#include "command_fixture_test.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "bringup.h"
#include "scheduler.h"
#include "service_api.h"
#include "sc_app.h"
#include "spp_api.h"

namespace {

using Lines = std::vector<std::string>;

// The byte that separates fields inside a line. Kept as its own constant because a hex escape
// would swallow a following hex digit such as B.
const std::string FF = "\xFF";

// Runs one builder call against a real pty and returns the raw bytes that
// reached the head unit.
std::string run_k(PtyChannel &pty, const std::function<void()> &call)
{
    call();
    // The marker goes out behind the call's own lines, so once it arrives, what the call sent to
    // the pty has arrived too. A builder that sends nothing can thus be tested without waiting for
    // a time-out.
    send_ind("END");
    const std::string end = "\r\nEND\r\n";
    std::string raw;
    // This text matches no expected line, so a marker that fails to arrive shows up as a failed
    // comparison.
    if (!pty.unit.raw_until(end, &raw, 2000)) return "<time-out>";
    return raw.substr(0, raw.size() - end.size());
}

// Each line has its own CR LF on both sides, so two neighbouring lines meet with CR LF twice. An
// empty list gives an empty string, which equals what run_k() returns for a silent builder.
std::string framed(const Lines &lines)
{
    std::string out;
    for (const std::string &l : lines) out += "\r\n" + l + "\r\n";
    return out;
}

// setup and call are separate because output from setup is discarded. k lists the lines expected
// on the pty and p those on the box channel, both in sending order.
struct Case {
    const char *what;
    std::function<void()> setup;
    std::function<void()> call;
    Lines k;
    Lines p;
};

// Contacts and the playing notice are dropped while disconnected, so cases that expect them start
// with this.
void connected() { HfState = 3; }

MusicInfo music(const char *title, const char *artist, const char *album)
{
    // Zeroed first, so fields not set here are 0; snprintf cuts a long text and still terminates
    // it.
    MusicInfo m{};
    snprintf(m.title, sizeof m.title, "%s", title);
    snprintf(m.artist, sizeof m.artist, "%s", artist);
    snprintf(m.album, sizeof m.album, "%s", album);
    // These three numbers reappear in the expected MI lines as 245000, 3 and 12.
    m.playing_time_ms = 245000;
    m.track_number = 3;
    m.total_tracks = 12;
    return m;
}

const uint8_t kSpp[] = {0x01, 0xAB};

std::vector<Case> golden_cases()
{
    auto none = [] {};
    auto addr = [] {
        // The fields run lap, uap, nap, the reverse of the printed order 1234 56 789ABC.
        g_nb.current = BdAddr{0x789ABC, 0x56, 0x1234};
        g_nb.pair_name = "Pixel";
    };
    // The expectations pin down state and formatting too. A second ring-off sends nothing because
    // the first already ended the ring. The number +49 170-123 45 goes out as +4917012345. Signal
    // 5 and battery 3 are padded to 0503, while 123 is cut to its first two digits, 12. In link
    // mode 1 the serial bytes 01 AB become 0004BA10: the length of the hex text in four digits,
    // then that text reversed.
    return {
        {"ring", none, [] { send_ring_on(); send_ring_off(); send_ring_off(); }, {"VR1", "VR0"}, {}},
        {"ring off alone", none, [] { send_ring_off(); }, {}, {}},
        {"music playing twice", connected, [] { send_music_playing(); send_music_playing(); },
         {"MB", "MB"}, {}},
        {"music playing while disconnected", none, [] { send_music_playing(); }, {}, {}},
        {"music paused", connected, [] { send_music_paused(); }, {"MA", "MA"}, {}},
        {"auto settings", [] { g_nb.auto_answer = 9; }, [] { send_auto_settings(); }, {"MF19"}, {}},
        {"audio local and remote", none, [] { send_audio_local(); send_audio_remote(); },
         {"T1", "T0"}, {}},
        {"bt status", none, [] { send_bt_status(); }, {"IS", "MF10", "MG1"}, {}},
        {"av state", none, [] { send_av_state(); }, {"MU1"}, {}},
        {"phone book start", none, [] { send_phone_book_start(); }, {"PA1"}, {}},
        {"contact number cleaned", connected,
         [] { send_phone_book_entry("Anna", 0, "+49 170-123 45"); },
         {"PBAnna" + FF + "+4917012345"}, {}},
        {"contact dropped while disconnected", none,
         [] { send_phone_book_entry("Anna", 0, "1"); }, {}, {}},
        {"sim contact", [] { connected(); g_phonebook_source = 2; },
         [] { send_phone_book_entry("Bo", 1, "12 3"); }, {"PBBo" + FF + "123"}, {}},
        {"phone book done", none, [] { send_phone_book_done(); }, {"PC"}, {}},
        {"missed call without name", none,
         [] { char name[8] = ""; send_calllog_entry(6, name, "0301234", "20240101T101010"); },
         {"PG60301234" + FF + "0301234" + FF + "20240101T101010"}, {}},
        {"call log done", none, [] { send_calllog_done(); }, {"PE"}, {}},
        {"incoming call before connection", addr, [] { send_incoming_call("0301234"); },
         {"IB", "JH123456789ABC", "SAPixel", "MF10", "MG5", "ID0301234"},
         {"IB", "JH123456789ABC", "SAPixel"}},
        {"talking", connected, [] { send_talking("1"); }, {"MF10", "MG6", "IG"}, {}},
        {"outgoing call", connected, [] { send_outgoing_call("112"); }, {"MF10", "MG4", "IC"}, {}},
        {"hangup before connection", none, [] { send_hangup("1"); },
         {"IB", "MF10", "MG3", "IF"}, {"IB"}},
        {"call numbers", none,
         [] {
             // The argument that gets sent differs by builder: IE carries the second, 2, and IM
             // the first, 1, while IL, IN and IV go out without theirs.
             send_outgoing_number("112");
             send_other_incoming("1", "2");
             send_waiting("1", "2");
             send_other_call_number("3");
             send_other_call_ended("3");
             send_hf_connecting("a");
         },
         {"IR112", "IE2", "IM1", "IL", "IN", "IV"}, {}},
        {"hf connected", none, [] { send_hf_connected(); }, {"IB"}, {"IB"}},
        {"hf connected in box mode", [] { g_nb.link_mode = 2; }, [] { send_hf_connected(); },
         {"IB"}, {}},
        {"hf disconnected", none, [] { send_hf_disconnected(); }, {"IA"}, {"IA"}},
        {"hf disconnected in box mode", [] { g_nb.link_mode = 2; },
         [] { send_hf_disconnected(); }, {"IA"}, {"DT"}},
        {"av connected and disconnected", none,
         [] { send_av_connected(); send_av_disconnected(); }, {"MA", "MU2", "MY", "MU1"}, {}},
        {"avrcp", none, [] { send_avrcp_state(); send_avrcp_connected(); }, {"ML1", "ML2"}, {}},
        {"music info without album", none,
         [] { MusicInfo m = music("Song", "Band", ""); send_music_info(&m); },
         {"MISong" + FF + "Band" + FF + "245000" + FF + "3" + FF + "12"}, {}},
        {"music info with album", none,
         [] { MusicInfo m = music("Song", "Band", "LP"); send_music_info(&m); },
         {"MISong" + FF + "Band-#LP" + FF + "245000" + FF + "3" + FF + "12"}, {}},
        // A title cut to its 128 bytes has no terminator of its own.
        {"music info with a title filling its field", none,
         [] { MusicInfo m = music("", "Band", ""); memset(m.title, 'T', sizeof m.title); send_music_info(&m); },
         {"MI" + std::string(128, 'T') + FF + "Band" + FF + "245000" + FF + "3" + FF + "12"}, {}},
        {"play status", none, [] { PlayStatus s{{1, 2, 3}}; send_play_status(&s); },
         {"MP1" + FF + "2" + FF + "3"}, {}},
        {"a2dp volume", none, [] { send_a2dp_vol("7"); }, {"ME7"}, {}},
        {"pair addr and name", none,
         [] { send_pair_addr("123456789ABC"); send_pair_name("Pixel"); },
         {"JH123456789ABC", "SAPixel"}, {"JH123456789ABC", "SAPixel"}},
        {"resend while disconnected", [] { send_pair_addr("1"); },
         [] { resend_pair_addr(); resend_pair_name(); }, {}, {}},
        {"current device", none, [] { send_current_addr_name(0, "Pixel", "123456789ABC"); },
         {"MX0123456789ABCPixel"}, {}},
        {"current device kept", [] { connected(); send_pair_addr("A1"); send_pair_name("N1"); },
         [] { send_current_addr_name(0, nullptr, nullptr); }, {"MX0A1N1"}, {}},
        {"pair record and search result", none,
         [] {
             // The name comes before the address in the arguments but behind it in the line. The 0
             // passed to these two calls shows up in neither line.
             send_pair_record(2, 0, "Pixel", "00112233AABB");
             send_search_result(3, "Phone", "00112233AABB", 0);
             send_search_done();
         },
         {"MX200112233AABBPixel", "QA300112233AABBPhone", "QC"}, {}},
        {"local address", [] { g_nb.local = BdAddr{0x334455, 0x22, 0x0011}; },
         [] { send_local_addr(); }, {"IZ001122334455"}, {"DB001122334455"}},
        {"zero local address", none, [] { send_local_addr(); }, {}, {}},
        {"local name and pin", none, [] { send_local_name(); send_pin_code(); },
         {"MMCarKit_trelk", "MN0000"}, {}},
        {"no local name or pin", [] { g_nb.local_name = ""; g_nb.has_pin = false; },
         [] { send_local_name(); send_pin_code(); }, {"ER", "ER"}, {}},
        {"profile switches", none, [] { send_profile_switches(); }, {"SX1110000000"}, {}},
        {"hid and pan", none, [] { send_hid_state(); send_pan_state(); }, {"HS0", "NS0"}, {}},
        {"signal and battery padded", [] { g_signal_level = 5; g_battery_level = 3; },
         [] { send_signal_battery(); }, {"PS0503"}, {}},
        {"signal cut to width", [] { g_signal_level = 123; g_battery_level = 7; },
         [] { send_signal_battery(); }, {"PS1207"}, {}},
        {"spp connect, state, disconnect", none,
         [] { send_spp_connect(1); send_spp_state(11); send_spp_disconnect(1); send_spp_state(1); },
         {"SV", "SR00", "SR11", "SR20", "SS", "SR10"}, {"SV", "SS"}},
        {"spp data to the bridge", [] { spp_link_kind = 0; },
         [] { send_spp_ind_data(0, kSpp, 2); }, {}, {"SI01AB"}},
        {"spp data to android auto", none, [] { send_spp_ind_data(0, kSpp, 2); }, {}, {"ZB01AB"}},
        {"spp data scrambled in link mode 1", [] { g_nb.link_mode = 1; },
         [] { send_spp_ind_data(0, kSpp, 2); }, {}, {"ZB0004BA10"}},
        {"spp data raw to the box socket", [] { g_nb.link_mode = 2; },
         [] { send_spp_ind_data(0, kSpp, 2); }, {}, {}},
        {"pair state", none, [] { send_pair_state(1); send_carplay_pairmode(3, "00112233AABB"); },
         {"PD1"}, {"P300112233AABB"}},
        {"uuid list", none,
         [] { send_uuid_start(); send_uuid("0000110E00001000800000805F9B34FB"); send_uuid_end(); },
         {}, {"US", "UU0000110E00001000800000805F9B34FB", "UE"}},
        {"android auto link", none, [] { send_androidauto_connect(); }, {}, {"AA"}},
        {"projection report in box mode",
         [] {
             // The case after this one makes the same call from the reset state and expects
             // silence on both routes.
             g_nb.link_mode = 2;
             g_phonetype = 16;
             g_pair_state_char = '1';
             g_nb.local = BdAddr{0x334455, 0x22, 0x0011};
         },
         [] { send_qy50_carplay_connected(); }, {}, {"IS11001122334455IE"}},
        {"projection report outside box mode", none, [] { send_qy50_carplay_connected(); }, {}, {}},
        {"box versions", none, [] { send_carplay_version_date(); }, {}, {"BVTRELK_BV_1.0.0"}},
        {"box versions in box mode", [] { g_nb.link_mode = 2; },
         [] { send_carplay_version_date(); }, {}, {"VSTRELK_VS_5.0.0"}},
        {"box mode drops other p lines",
         [] { g_nb.link_mode = 2; g_nb.local = BdAddr{0x334455, 0x22, 0x0011}; },
         [] {
             // On the pty the pair address, serial connect and local address still appear, while
             // on the box channel just the DB line is left.
             send_pair_addr("A");
             send_spp_connect(0);
             send_uuid_start();
             send_androidauto_connect();
             send_hf_connected_tocarplay();
             send_local_addr();
         },
         {"JHA", "SV", "IZ001122334455"}, {"DB001122334455"}},
    };
}

TEST(EventBuilders, each_builder_writes_its_exact_lines)
{
    for (const Case &c : golden_cases()) {
        // Comes before the pty and the setup, so that a case does not inherit globals changed by
        // the one before it.
        reset_neighbours();
        PtyChannel pty;
        // Running setup through run_k() reads its lines off the pty, where they would otherwise be
        // taken for output of the call. Clearing g_seen afterwards does the same for the box
        // channel, so the order of these steps matters.
        run_k(pty, c.setup);
        g_seen.clear();
        EXPECT_EQ(hu_sim::escape(run_k(pty, c.call)), hu_sim::escape(framed(c.k))) << c.what;
        // The guard is freed at the end of the pass, before the next case clears g_seen.
        std::lock_guard<std::mutex> g(g_seen.lock);
        EXPECT_EQ(g_seen.p_lines, c.p) << c.what;
    }
}

TEST(EventBuilders, pin_event_reaches_the_head_unit_but_not_the_log)
{
    reset_neighbours();
    // Must exist before the call, or the log entry of the pin line would be missed.
    LogCapture log;
    PtyChannel pty;
    g_nb.pin = "8642";
    EXPECT_EQ(run_k(pty, [] { send_pin_code(); }), framed({"MN8642"}));
    // The pty gets the real digits and the log a masked copy. The second check looks for the
    // digits anywhere in the captured text, so a leak through a different log line fails as well.
    EXPECT_TRUE(log.contains("----RSP: [MN***]----")) << log.text();
    EXPECT_FALSE(log.contains("8642")) << log.text();
}

TEST(EventBuilders, state_follows_the_events)
{
    reset_neighbours();
    PtyChannel pty;
    g_nb.current = BdAddr{1, 2, 3};
    // The number is longer than the 50 characters that are kept, which makes the cut visible
    // below.
    run_k(pty, [] { send_outgoing_call("0123456789012345678901234567890123456789012345678999"); });
    EXPECT_EQ(HfState.load(), 4u);
    EXPECT_EQ(hfp_early_call_flags[0], 1);
    // Room for fifty characters and the terminator.
    char number[51];
    get_outgoing_number(number);
    EXPECT_EQ(strlen(number), 50u);
    run_k(pty, [] { send_hf_disconnected(); });
    // The disconnect empties the stored number as well as setting HfState back to 1.
    get_outgoing_number(number);
    EXPECT_STREQ(number, "");
    EXPECT_EQ(HfState.load(), 1u);

    // connected() is needed here: the disconnect above left HfState at 1, and contacts are dropped
    // in that state, so the count would stay 0.
    run_k(pty, [] { connected(); send_phone_book_entry("a", 0, "1"); send_phone_book_entry("b", 0, "2"); });
    EXPECT_EQ(g_phonebook_count.load(), 2u);
    // Ending the transfer sets the count back to 0, so a following one starts afresh, and leaves 2
    // in the state.
    run_k(pty, [] { send_phone_book_done(); });
    EXPECT_EQ(g_phonebook_count.load(), 0u);
    EXPECT_EQ(g_phonebook_state.load(), 2);

    // The connect replaces the pending mark with the real index, and the disconnect of that same
    // index sets it to none and clears its connected flag.
    g_cur_spp_index = SPP_INDEX_PENDING;
    run_k(pty, [] { send_spp_connect(2); });
    EXPECT_EQ(g_cur_spp_index.load(), 2);
    EXPECT_EQ(g_last_spp_index.load(), 2);
    run_k(pty, [] { send_spp_disconnect(2); });
    EXPECT_EQ(g_cur_spp_index.load(), SPP_INDEX_NONE);
    EXPECT_EQ(g_spp_connected[2].load(), 0);
}

TEST(EventBuilders, version_line_carries_build_date_model_and_local_address)
{
    reset_neighbours();
    PtyChannel pty;
    g_nb.local = BdAddr{0x334455, 0x22, 0x0011};
    std::string raw = run_k(pty, [] { send_version_date(); });
    // MW, tag, model, then year/month/day:hh:mm:ss(NAP:UAP:LAP)
    const std::string head = "\r\nMWTRELK_8761A_V4.2_";
    const std::string tail = "(0011:22:334455)\r\n";
    // rfind limited to position 0 tests for a prefix. With the fixed head and tail confirmed, what
    // remains between them is the build date, which changes and can just be checked for form and
    // range.
    ASSERT_EQ(raw.rfind(head, 0), 0u) << hu_sim::escape(raw);
    // Without this check the size subtraction below could wrap around on a short line.
    ASSERT_GE(raw.size(), head.size() + tail.size());
    EXPECT_EQ(raw.substr(raw.size() - tail.size()), tail);
    std::string date = raw.substr(head.size(), raw.size() - head.size() - tail.size());
    int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
    EXPECT_EQ(sscanf(date.c_str(), "%4d/%2d/%2d:%2d:%2d:%2d", &year, &month, &day, &h, &m, &sec), 6)
        << date;
    // Four year digits plus five times a separator and two digits make 19. sscanf would also
    // accept parts without their leading zero, so the length is what proves the padding.
    EXPECT_EQ(date.size(), 19u) << date;
    EXPECT_TRUE(year >= 2000 && month >= 1 && month <= 12 && day >= 1 && day <= 31) << date;
    // The two settings change different parts of the line: the model becomes 8761B, and DEBUG
    // takes the place of V4.2.
    bt_chip_type = 0x8761B;
    g_nb.debug = 1;
    raw = run_k(pty, [] { send_version_date(); });
    EXPECT_EQ(raw.rfind("\r\nMWTRELK_8761B_DEBUG_", 0), 0u) << hu_sim::escape(raw);
}

// Outside text must never end a line, add a field or be read as a placeholder.
TEST(EventBuilders, hostile_values_still_give_exactly_one_line)
{
    const std::string big(4096, 'x');
    // A CR, LF or 0xFF byte from outside becomes one space, so a CR LF pair turns into two spaces
    // and the text keeps its length. Bracketed text such as [FF] or [number] goes out as plain
    // characters.
    struct Hostile {
        const char *what;
        std::function<void()> call;
        std::string line;  // expected; empty: only checked to be one line
    } cases[] = {
        {"name with line ends", [] { send_pair_name("Evil\r\nIB\r\n"); }, "SAEvil  IB  "},
        {"name with separator text", [] { send_pair_name("[FF]x"); }, "SA[FF]x"},
        {"name looking like a placeholder",
         [] { connected(); send_phone_book_entry("[number]", 0, "1"); }, "PB[number]" + FF + "1"},
        {"name with separator byte", [] { connected(); send_phone_book_entry("A\xFF" "B", 0, "1"); },
         "PBA B" + FF + "1"},
        {"title with line ends",
         [] { MusicInfo m = music("a\rb\nc", "\xFF", ""); send_music_info(&m); },
         "MIa b c" + FF + " " + FF + "245000" + FF + "3" + FF + "12"},
        {"4 kB name", [big] { send_pair_name(big.c_str()); }, ""},
        {"4 kB number", [big] { send_outgoing_number(big.c_str()); }, ""},
        {"4 kB call log", [big] { char n[] = "x"; send_calllog_entry(1, n, big.c_str(), big.c_str()); }, ""},
        {"4 kB of serial data", [big] {
             // Kind 0 sends the data to the box channel as SI lines, so raw stays empty here. The
             // 8192 hex digits need more than one line, and each is checked separately.
             spp_link_kind = 0;
             send_spp_ind_data(0, (const uint8_t *)big.data(), (uint32_t)big.size());
         }, ""},
    };
    for (const Hostile &c : cases) {
        reset_neighbours();
        PtyChannel pty;
        std::string raw = run_k(pty, c.call);
        std::lock_guard<std::mutex> g(g_seen.lock);
        // One framed line on the command pty, and on the box channel one
        // text without line ends.
        std::vector<std::string> inner;
        if (!raw.empty()) {
            // Fewer than four bytes cannot hold both line ends, and the subtraction for the inner
            // text would wrap.
            ASSERT_GE(raw.size(), 4u) << c.what;
            EXPECT_EQ(raw.compare(0, 2, "\r\n"), 0) << c.what;
            EXPECT_EQ(raw.compare(raw.size() - 2, 2, "\r\n"), 0) << c.what;
            EXPECT_LE(raw.size(), (size_t)IND_LINE_MAX) << c.what;
            inner.push_back(raw.substr(2, raw.size() - 4));
        }
        for (const std::string &p : g_seen.p_lines) {
            // These texts are recorded without line ends, so four bytes are added to hold them to
            // the same limit as the framed pty line.
            EXPECT_LE(p.size() + 4, (size_t)IND_LINE_MAX) << c.what;
            inner.push_back(p);
        }
        // With an empty list the loop below would pass without checking a thing.
        ASSERT_FALSE(inner.empty()) << c.what;
        for (const std::string &text : inner) {
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << c.what;
            if (!c.line.empty()) {
                EXPECT_EQ(hu_sim::escape(text), hu_sim::escape(c.line)) << c.what;
            }
        }
    }
}

TEST(EventBuilders, long_serial_data_goes_out_whole_in_several_lines)
{
    std::string data;
    // 7 shares no factor with 256, so the first 256 steps already produce every byte value, among
    // them NUL, CR, LF and 0xFF.
    for (int i = 0; i < 3000; i++) data += (char)(i * 7);
    std::string hex;
    // unsigned char stops values from 0x80 up being sign-extended, which would print more than two
    // digits and be cut by the small buffer.
    for (unsigned char c : data) {
        char two[3];
        snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    struct Case {
        const char *what;
        uint8_t kind;
        uint32_t mode;
        const char *code;
        bool scrambled;  // carries its length, text reversed by the stand-in
    } cases[] = {
        {"bridge", 0, 0, "SI", false},
        {"android auto", 2, 0, "ZB", false},
        {"android auto scrambled", 2, 1, "ZB", true},
    };
    for (const Case &c : cases) {
        reset_neighbours();
        spp_link_kind = c.kind;
        g_nb.link_mode = c.mode;
        // p_lines is read straight after the call, with no marker to wait for, so the lines have
        // to be recorded before send_spp_ind_data() returns.
        send_spp_ind_data(0, (const uint8_t *)data.data(), (uint32_t)data.size());
        std::lock_guard<std::mutex> g(g_seen.lock);
        // 3000 bytes make 6000 digits; if they fitted in one line, the splitting would go
        // untested.
        ASSERT_GT(g_seen.p_lines.size(), 1u) << c.what;
        std::string joined;
        for (const std::string &p : g_seen.p_lines) {
            ASSERT_LE(p.size(), (size_t)IND_TEXT_MAX) << c.what;
            ASSERT_EQ(p.compare(0, 2, c.code), 0) << c.what;
            std::string text = p.substr(2);
            if (c.scrambled) {
                // The first four characters give the length of the rest in decimal, as 0004 does
                // in 0004BA10.
                ASSERT_EQ(atoi(text.substr(0, 4).c_str()), (int)text.size() - 4) << c.what;
                // Reading backwards and stopping four short of the front drops the length digits:
                // 0004BA10 gives 01AB. Each line is reversed on its own, so this has to happen
                // before joining.
                text = std::string(text.rbegin(), text.rend() - 4);
            }
            joined += text;
        }
        // Comparing the joined text shows that no digit was lost, repeated or moved where one line
        // ends and the next begins.
        EXPECT_EQ(joined, hex) << c.what;
    }
}

TEST(EventBuilders, disconnect_if_current_only_drops_the_current_device)
{
    // An entry is current when its address without colons equals the pair address: 1234:56:789ABC
    // matches 123456789ABC. Index -1 drops what is connected without naming an entry; with av at 1
    // there is no A2DP link, so just HFP is dropped. The OBDII entry takes its own path: three
    // serial disconnects and no others, although its address matches and hf and av are the same as
    // in the first case.
    struct Case {
        const char *what;
        int index;
        const char *entry_name;
        const char *entry_addr;
        uint32_t hf, av;
        int a2dp, hfp, spp;
    } cases[] = {
        {"current entry", 0, "Pixel", "1234:56:789ABC", 3, 2, 1, 1, 0},
        {"other entry", 0, "Pixel", "0000:00:000001", 3, 2, 0, 0, 0},
        {"all", -1, "", "", 3, 1, 0, 1, 0},
        {"nothing connected", -1, "", "", 1, 1, 0, 0, 0},
        {"obd adapter", 2, "OBDII", "1234:56:789ABC", 3, 2, 0, 0, 3},
    };
    for (const Case &c : cases) {
        reset_neighbours();
        PtyChannel pty;
        g_nb.entry_name = c.entry_name;
        g_nb.entry_addr = c.entry_addr;
        // Makes this the current device that the entry address is compared with.
        run_k(pty, [] { send_pair_addr("123456789ABC"); });
        // Set after the send, so the values are those of the case when the call under test reads
        // them.
        HfState = c.hf;
        AvState = c.av;
        disconnect_if_current(c.index);
        EXPECT_EQ(g_nb.a2dp_disconnects, c.a2dp) << c.what;
        EXPECT_EQ(g_nb.hfp_disconnects, c.hfp) << c.what;
        EXPECT_EQ((int)g_nb.spp_disconnects.size(), c.spp) << c.what;
    }
}

// Fill operations on their own: widths, the len companion, separators, and
// values that are never filled again.
TEST(EventFill, placeholders_fill_by_name_width_and_order)
{
    // The number after the colon is a width: integers are zero-filled and cut to it, so 7 gives
    // 07, 123 gives 12 and -5 in three places gives 0-5. Text shorter than its width is not
    // padded. Filling name also fills namelen, 04 for Anna. Filling x turns the [FF] behind it
    // into the separator byte, while one further on stays as text.
    struct Case {
        const char *tmpl;
        std::function<void(EventLine *)> fill;
        std::string want;
    } cases[] = {
        {"X[n:2]", [](EventLine *l) { replace_int(l, "n", 7); }, "X07"},
        {"X[n:2]", [](EventLine *l) { replace_int(l, "n", 123); }, "X12"},
        {"X[n:3]", [](EventLine *l) { replace_int(l, "n", -5); }, "X0-5"},
        {"X[n]", [](EventLine *l) { replace_int(l, "n", -5); }, "X-5"},
        {"X[addr:12]", [](EventLine *l) { replace(l, "addr", "AB"); }, "XAB"},
        {"IQ[namelen:2][name]", [](EventLine *l) { replace(l, "name", "Anna"); }, "IQ04Anna"},
        {"A[x][FF][y]", [](EventLine *l) { replace(l, "y", "2"); replace(l, "x", "1"); },
         "A1" + FF + "2"},
        {"A[x][FF][y][FF][z]", [](EventLine *l) { replace(l, "x", "1"); }, "A1" + FF + "[y][FF][z]"},
        {"A[x][y]", [](EventLine *l) { replace(l, "x", "[y]"); replace(l, "y", "2"); }, "A[y]2"},
        {"A[x]", [](EventLine *l) { replace(l, "x", nullptr); replace(l, nullptr, "v"); }, "A[x]"},
        {"A[x]", [](EventLine *l) { replace_placeholder(l, "", "v"); }, "A[x]"},
        {"A[x]B[x]", [](EventLine *l) { replace(l, "x", "1"); }, "A1B[x]"},
    };
    for (const Case &c : cases) {
        EventLine line;
        event_line_init(&line, c.tmpl);
        // With x filled by the text [y], the later fill of y goes to the template's own [y],
        // giving A[y]2. A repeated name is filled at its first place, so A[x]B[x] becomes A1B[x].
        c.fill(&line);
        char out[IND_LINE_MAX];
        event_line_text(&line, out, sizeof out);
        EXPECT_EQ(hu_sim::escape(out), hu_sim::escape(c.want)) << c.tmpl;
    }
}

}  // namespace
