// The scripted phone's own checks: the driver's step order, the buffer count
// the host must keep to, and frames rebuilt from ACL fragments.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <sbc/sbc.h>

#include "phone_rig.h"
#include "phone_steps.h"
#include "scripted_phone.h"
#include "sim_wire.h"

namespace {

TEST(ScriptedPhone, expect_steps_report_a_host_that_answers_otherwise)
{
    // The role byte of Accept Connection Request is the one difference between the cases: 1 stays
    // slave, 0 asks to become master.
    struct Case {
        const char *name;
        uint8_t role;
        bool problem;
    } cases[] = {{"stays slave as asked", 1, false}, {"takes the master role", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.phone.play(sim::phone_script("incoming"));
        ASSERT_EQ(rig.out.size(), 1u);
        EXPECT_EQ(rig.out[0].bytes[0], 0x04);  // Connection Request first
        rig.command(0x0409, {1, 2, 3, 4, 5, 6, c.role});
        // Read Remote Extended Features for handle 0x0042, page 1. It completes the script in both
        // cases: a wrong role is recorded as a problem but does not stop the steps or the link.
        rig.command(0x041C, {0x42, 0x00, 1});
        EXPECT_TRUE(rig.phone.finished());
        EXPECT_EQ(!rig.phone.problems().empty(), c.problem) << rig.phone.summary();
        EXPECT_TRUE(rig.phone.link_up());
    }
}

TEST(ScriptedPhone, a_pause_ends_by_time_alone_and_a_host_that_drops_the_link_meanwhile_is_a_problem)
{
    struct Case {
        const char *name;
        bool host_drops;
    } cases[] = {{"the host waits", false}, {"the host drops the link", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        sim::Script script = sim::phone_script("incoming");
        // The pause is an expect step with nothing to expect, so a Disconnect from the host counts
        // as a wrong answer to it. The disconnection step behind it then ends the script.
        script.push_back({sim::Step::expect, "pause", {{"ms", 3000}}, {}});
        script.push_back({sim::Step::send, "disconnection", {{"reason", 0x13}}, {}});
        rig.phone.play(script);
        rig.command(0x0409, {1, 2, 3, 4, 5, 6, 1});
        rig.command(0x041C, {0x42, 0x00, 1});
        // The pause counts from this poll: 10.0 s plus 3000 ms is 13.0 s, so 12.9 is still too
        // early and 13.0 is just enough.
        rig.phone.poll(10.0);
        if (c.host_drops) rig.command(0x0406, {0x42, 0x00, 0x13});
        // A drop ends the step as a wrong answer does; waiting, only time does.
        rig.phone.poll(12.9);
        EXPECT_EQ(rig.phone.finished(), c.host_drops);
        rig.phone.poll(13.0);
        EXPECT_TRUE(rig.phone.finished());
        EXPECT_EQ(!rig.phone.problems().empty(), c.host_drops) << rig.phone.summary();
    }
}

TEST(ScriptedPhone, host_beyond_the_announced_buffers_is_a_problem_until_completions_come)
{
    PhoneRig rig;
    // Create Connection to the phone's own address; the phone accepts it without any script, which
    // is the short way to a link on handle 0x0042.
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    ASSERT_TRUE(rig.phone.link_up());
    // An empty L2CAP frame: length 0 on channel 0x0040. Its content does not matter here, it only
    // takes up one of the two buffers the rig's configuration announces.
    rig.acl(0x2000, {0, 0, 0x40, 0});
    rig.acl(0x2000, {0, 0, 0x40, 0});
    rig.phone.poll();  // both reported done
    // Number Of Completed Packets: one handle, 0x0042, with 2 packets done. This gives both
    // buffers back, so the next two packets are within the limit again.
    EXPECT_EQ(rig.out.back().bytes, (std::vector<uint8_t>{0x13, 5, 1, 0x42, 0x00, 2, 0}));
    rig.acl(0x2000, {0, 0, 0x40, 0});
    rig.acl(0x2000, {0, 0, 0x40, 0});
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
    // No poll has run since the last report, so this third packet exceeds the two buffers and must
    // add exactly one problem.
    rig.acl(0x2000, {0, 0, 0x40, 0});
    EXPECT_EQ(rig.phone.problems().size(), 1u);
}

TEST(ScriptedPhone, frames_are_rebuilt_from_start_and_continuation_packets)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    rig.phone.play({{sim::Step::expect, "frame", {{"cid", 0x0041}}, {'a', 'b', 'c'}}});
    // The L2CAP header promises 3 bytes but only one is here, so the step has to keep waiting. The
    // continuation below carries bare payload, with no second L2CAP header.
    rig.acl(0x2000, {3, 0, 0x41, 0, 'a'});
    EXPECT_FALSE(rig.phone.finished());
    rig.acl(0x1000, {'b', 'c'});
    EXPECT_TRUE(rig.phone.finished());
    ASSERT_EQ(rig.phone.host_frames().size(), 1u);
    EXPECT_EQ(rig.phone.host_frames()[0], (std::vector<uint8_t>{3, 0, 0x41, 0, 'a', 'b', 'c'}));
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
    // Two packets are outstanding, the whole allowance. Without this poll the next one would also
    // break the buffer limit, and the single problem expected would not be the stray
    // continuation's alone.
    rig.phone.poll();
    rig.acl(0x1000, {'z'});
    EXPECT_EQ(rig.phone.problems().size(), 1u);  // a continuation without a start
}

// The phone's controller answers the host's pairing commands before the
// script's next events: Command Status ahead of Encryption Change, Command
// Complete naming the phone ahead of the next question.
TEST(ScriptedPhone, pairing_commands_are_answered_before_the_next_event_and_wrong_answers_are_problems)
{
    PhoneRig rig;
    rig.phone.play(sim::phone_script("incoming"));
    rig.command(0x0409, {1, 2, 3, 4, 5, 6, 1});
    rig.command(0x041C, {0x42, 0x00, 1});
    // The incoming script was needed only to bring the link up. Its packets are dropped so that
    // the indices below count from the first pairing answer.
    rig.out.clear();
    rig.phone.play({
        {sim::Step::expect, "link_key_reply", {}, {}},
        {sim::Step::send, "io_capability_request", {}, {}},
        {sim::Step::expect, "set_connection_encryption", {{"on", 1}}, {}},
        {sim::Step::send, "encryption_change", {}, {}},
    });
    rig.command(0x040C, {1, 2, 3, 4, 5, 6});  // the negative reply where a key was expected
    ASSERT_EQ(rig.out.size(), 2u);
    // Command Complete for opcode 0x040C, low byte first, with status 0 and the phone's address.
    // The wrong reply is still answered in form, and the script still moves on to its IO
    // Capability Request, event 0x31.
    EXPECT_EQ(rig.out[0].bytes, (std::vector<uint8_t>{0x0E, 10, 1, 0x0C, 0x04, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.out[1].bytes[0], 0x31);
    ASSERT_EQ(rig.phone.problems().size(), 1u);
    EXPECT_NE(rig.phone.problems()[0].find("other answer"), std::string::npos);
    rig.out.clear();
    rig.command(0x0413, {0x42, 0x00, 1});
    ASSERT_EQ(rig.out.size(), 2u);
    // Set Connection Encryption gets a Command Status, not a Command Complete: status 0, one
    // command allowed, opcode 0x0413. The Encryption Change that follows reports handle 0x0042
    // with encryption on.
    EXPECT_EQ(rig.out[0].bytes, (std::vector<uint8_t>{0x0F, 4, 0, 1, 0x13, 0x04}));
    EXPECT_EQ(rig.out[1].bytes, (std::vector<uint8_t>{0x08, 4, 0, 0x42, 0x00, 1}));
    EXPECT_TRUE(rig.phone.finished());
    rig.out.clear();
    rig.command(0x0413, {0x43, 0x00, 1});  // another link: the controller's business
    EXPECT_TRUE(rig.out.empty());
}

// The phone's controller carries voice only on an active link, and only
// SCO packets of its own size.
TEST(ScriptedPhone, sync_setup_on_a_sniffing_link_and_sco_of_another_size_are_problems)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    // Setup Synchronous Connection on handle 0x0042: 0x1F40 = 8000 bytes/s each way, latency at
    // most 12 ms, voice setting 0x0060. In packet type 0x0388 the bit 0x08 allows EV3 while 0x80,
    // 0x100 and 0x200 forbid 3-EV3, 2-EV5 and 3-EV5, which leaves 2-EV3 usable.
    std::vector<uint8_t> setup = {0x42, 0x00, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 12, 0, 0x60, 0, 1, 0x88, 0x03};
    // Mode 2 is sniff mode. The step is a send, so the link is already sniffing when the next
    // command arrives.
    rig.phone.play({{sim::Step::send, "mode_change", {{"mode", 2}}, {}}});
    rig.command(0x0428, setup);
    EXPECT_EQ(rig.out.back().bytes, (std::vector<uint8_t>{0x0F, 4, 0x0C, 1, 0x28, 0x04}));  // disallowed
    EXPECT_EQ(rig.phone.problems().size(), 1u);
    // Exit Sniff Mode makes the link active again, so the very same setup bytes now succeed. The
    // problem count stays at 1, from the refusal alone.
    rig.command(0x0804, {0x42, 0x00});
    rig.command(0x0428, setup);
    ASSERT_TRUE(rig.phone.sync().up) << rig.phone.summary();
    // Synchronous Connection Complete. Its transmission interval follows event code, length,
    // status, handle, address and link type: 2 + 1 + 2 + 6 + 1 = offset 12.
    EXPECT_EQ(rig.out.back().bytes[0], 0x2C);
    EXPECT_EQ(rig.out.back().bytes[12], 12);  // 2-EV3 every 12 slots
    EXPECT_EQ(rig.phone.problems().size(), 1u);
    // The problem counts are running totals: the refused setup already left 1, so 48 bytes adds
    // none and 60 adds one. The order of the cases therefore matters.
    struct Case {
        uint8_t length;
        size_t problems;
    } cases[] = {{48, 1}, {60, 2}};
    for (const Case &c : cases) {
        std::vector<uint8_t> sco = {0x01, 0x01, c.length};
        sco.resize(3u + c.length, 0x33);
        // The packet is taken as the phone's own even when its size is wrong; the fault shows only
        // in problems().
        EXPECT_TRUE(rig.phone.on_host_packet(sim::TYPE_SCO, sco));
        EXPECT_EQ(rig.phone.problems().size(), c.problems) << (int)c.length;
    }
}

}  // namespace

namespace {

// Nearby devices differ from the phone {1, 2, 3, 4, 5, 6} in their third byte.
std::vector<uint8_t> device(uint8_t n) { return {1, 2, (uint8_t)(3 ^ n), 4, 5, 6}; }

// Fits events that have one byte, a status or a response count, between the two-byte event header
// and the address: Remote Name Request Complete and the inquiry results with a single response.
std::vector<uint8_t> addr_in(const sim::HciPacket &p) { return {p.bytes.begin() + 3, p.bytes.begin() + 9}; }

TEST(ScriptedPhone, nearby_devices_answer_inquiry_and_name_requests_in_the_core_formats)
{
    PhoneRig rig;
    rig.phone.play(sim::phone_script("inquiry"));
    // Inquiry: the access code 0x9E8B33 low byte first, a length of 8 units of 1.28 s, and 0 for
    // no limit on responses.
    rig.command(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00});
    ASSERT_EQ(rig.out.size(), 4u);
    EXPECT_EQ(rig.out[0].bytes, (std::vector<uint8_t>{0x0F, 4, 0, 1, 0x01, 0x04}));
    // Extended Inquiry Result: one response, 15 bytes of fields, 240 of response.
    const auto &eir = rig.out[1].bytes;
    // The 15 bytes are response count 1, address 6, scan mode 1, reserved 1, class 3, clock offset
    // 2 and RSSI 1. With the 240-byte response that makes 255, the most an event's length byte can
    // hold.
    ASSERT_EQ(eir.size(), 2u + 15 + 240);
    EXPECT_EQ(eir[0], 0x2F);
    EXPECT_EQ(eir[1], 255);
    EXPECT_EQ(addr_in(rig.out[1]), device(1));
    EXPECT_EQ(eir[16], 0xD8);  // RSSI -40
    EXPECT_EQ(std::string(eir.begin() + 19, eir.begin() + 19 + 13), "Sim phone one");
    // The length byte of a response field counts its type byte too: 1 + 13 characters = 14. Type
    // 0x09 is a complete local name.
    EXPECT_EQ(eir[17], 14);
    EXPECT_EQ(eir[18], 0x09);
    EXPECT_EQ(addr_in(rig.out[2]), device(1));  // the same device again
    const auto &rssi = rig.out[3].bytes;
    EXPECT_EQ(rssi[0], 0x22);
    // Inquiry Result with RSSI has the same 15 bytes of fields but no extended response, so the
    // device's name is not in it and has to be asked for separately.
    EXPECT_EQ(rssi.size(), 2u + 15);
    EXPECT_EQ(addr_in(rig.out[3]), device(2));
    EXPECT_EQ((uint32_t)(rssi[11] | rssi[12] << 8 | rssi[13] << 16), 0x5A020Cu);

    rig.out.clear();
    // Inquiry Cancel: it ends the first inquiry with a Command Complete, and no Inquiry Complete
    // event follows.
    rig.command(0x0402, {});
    std::vector<uint8_t> name_req = device(2);
    // The rest of a Remote Name Request after the address: page scan mode 1, a reserved byte and a
    // clock offset of 0.
    name_req.insert(name_req.end(), {1, 0, 0, 0});
    rig.command(0x0419, name_req);
    ASSERT_EQ(rig.out.size(), 3u);
    EXPECT_EQ(rig.out[0].bytes, (std::vector<uint8_t>{0x0E, 4, 1, 0x02, 0x04, 0}));
    EXPECT_EQ(rig.out[1].bytes[0], 0x0F);
    const auto &name = rig.out[2].bytes;
    // The name field is 248 bytes whatever the name's length, after status and address. Reading it
    // as a C string below relies on the zero that follows the 58 characters.
    ASSERT_EQ(name.size(), 2u + 1 + 6 + 248);
    EXPECT_EQ(name[0], 0x07);
    EXPECT_EQ(name[2], 0);
    EXPECT_EQ(std::string((const char *)&name[9]), "Sim phone two with a name far longer than forty characters");

    rig.out.clear();
    // The second inquiry is left to run out: Command Status, one result, then Inquiry Complete
    // with status 0.
    rig.command(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00});
    ASSERT_EQ(rig.out.size(), 3u);
    EXPECT_EQ(addr_in(rig.out[1]), device(3));
    EXPECT_EQ(rig.out[2].bytes, (std::vector<uint8_t>{0x01, 1, 0}));
    EXPECT_TRUE(rig.phone.finished());
    EXPECT_TRUE(rig.phone.problems().empty());
}

TEST(ScriptedPhone, a_cancelled_name_request_ends_with_its_event_and_a_wrong_device_or_lap_is_a_problem)
{
    PhoneRig rig;
    // Both expect steps will get a wrong value. Each leaves a problem and still lets the script
    // advance, which is why the inquiry result of the last step goes out.
    rig.phone.play({
        {sim::Step::expect, "inquiry", {{"lap", 0x9E8B33}}, {}},
        {sim::Step::expect, "remote_name_request", {{"device", 4}}, {}},
        {sim::Step::send, "inquiry_result", {{"device", 5}, {"cod", 0x240404}}, {}},
    });
    // The access code here is 0x9E8B00 instead of 0x9E8B33; the problem text is checked for the
    // value the host really sent.
    rig.command(0x0401, {0x00, 0x8B, 0x9E, 0x08, 0x00});
    std::vector<uint8_t> other = device(7);
    other.insert(other.end(), {1, 0, 0, 0});
    rig.command(0x0419, other);
    ASSERT_EQ(rig.phone.problems().size(), 2u);
    EXPECT_NE(rig.phone.problems()[0].find("9E8B00"), std::string::npos);
    EXPECT_NE(rig.phone.problems()[1].find("another device"), std::string::npos);
    // The standard result: reserved bytes, class and clock offset, no RSSI.
    const auto &result = rig.out.back().bytes;
    EXPECT_EQ(result[0], 0x02);
    EXPECT_EQ(result.size(), 2u + 15);
    // This format has two reserved bytes where the RSSI format has one, so the class starts at
    // offset 12 here and at 11 there.
    EXPECT_EQ((uint32_t)(result[12] | result[13] << 8 | result[14] << 16), 0x240404u);

    rig.out.clear();
    // Remote Name Request Cancel. The script has no step that answers the name request for device
    // 7, so it is still open and can be cancelled.
    rig.command(0x041A, device(7));
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_EQ(rig.out[0].bytes[0], 0x0E);
    // After the event header, the command count, the opcode and the status, the address starts at
    // offset 6 of Command Complete.
    EXPECT_EQ(std::vector<uint8_t>(rig.out[0].bytes.begin() + 6, rig.out[0].bytes.end()), device(7));
    EXPECT_EQ(rig.out[1].bytes[0], 0x07);
    EXPECT_EQ(rig.out[1].bytes[2], 0x02);  // Unknown Connection Identifier
}

TEST(ScriptedPhone, a_connected_phone_tells_its_name_whenever_asked_and_a_step_waiting_for_the_question_answers_it)
{
    // Device 0 is the phone itself, since 3 ^ 0 leaves its third byte unchanged.
    std::vector<uint8_t> name_req = device(0);
    name_req.insert(name_req.end(), {1, 0, 0, 0});
    // Collects the names from the Remote Name Request Complete events sent so far and checks size,
    // status and address of each on the way. The events stay in out, so the test clears it before
    // each new question.
    const auto names = [](const PhoneRig &rig) {
        std::vector<std::string> n;
        for (const sim::HciPacket &p : rig.out)
            if (p.bytes[0] == 0x07) {
                EXPECT_EQ(p.bytes.size(), 2u + 1 + 6 + 248);
                EXPECT_EQ(p.bytes[2], 0);  // success
                EXPECT_EQ(addr_in(p), device(0));
                n.emplace_back((const char *)&p.bytes[9]);
            }
        return n;
    };
    PhoneRig rig;
    rig.command(0x0419, name_req);
    EXPECT_TRUE(names(rig).empty()) << "no link yet";
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    rig.out.clear();
    // No script is playing, so the answer comes from the phone itself, under its default name.
    rig.command(0x0419, name_req);
    EXPECT_EQ(names(rig), (std::vector<std::string>{"Phone"}));

    rig.out.clear();
    // While a step waits for the question, the script's answer replaces the automatic one: exactly
    // one name, Sim, is expected and not Phone as well.
    rig.phone.play({
        {sim::Step::expect, "remote_name_request", {{"device", 0}}, {}},
        {sim::Step::send, "remote_name_complete", {{"device", 0}}, {'S', 'i', 'm'}},
    });
    rig.command(0x0419, name_req);
    EXPECT_EQ(names(rig), (std::vector<std::string>{"Sim"}));
    EXPECT_TRUE(rig.phone.finished());
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
}

// The audio source's signalling and media against a host that answers by
// hand: commands carry the phone's labels, a wrong answer is a problem, and
// the media packets are RTP with SBC frames any decoder takes.
// As the acceptor of the host's signalling the source checks each command
// of the host and answers it with the host's own label and signal.
TEST(ScriptedPhone, audio_source_as_acceptor_checks_the_hosts_commands_and_answers_with_their_label)
{
    // Set Configuration's parameters: the phone's endpoint 1 and the host's 2, each shifted left
    // by 2, media transport, then an SBC codec entry of 6 bytes. 0x21 is 44.1 kHz joint stereo,
    // 0x15 is 16 blocks, 8 subbands and loudness allocation, and the bit pool runs from 2 to 32.
    const std::vector<uint8_t> configuration = {0x04, 0x08, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
    struct Case {
        const char *name;
        // The high four bits of byte0 are the label and the low two the message type: 0x50 is
        // label 5 as a command, 0x52 label 5 as an accept.
        uint8_t byte0, signal, max_bitpool;  // of the host's packet
        bool problem;
    } cases[] = {
        {"the configuration asked for", 0x50, 0x03, 32, false},
        {"bit pools beyond the phone's wish", 0x50, 0x03, 53, true},
        {"another signal", 0x50, 0x06, 32, true},
        {"an accept where a command was due", 0x52, 0x03, 32, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        sim::Script script = sim::phone_script("incoming");
        script.push_back({sim::Step::expect, "avdtp_host_command", {{"signal", 3}}, configuration});
        script.push_back({sim::Step::send, "avdtp_answer", {{"dcid", 0x0040}}, {}});
        rig.phone.play(script);
        rig.command(0x0409, {1, 2, 3, 4, 5, 6, 1});
        rig.command(0x041C, {0x42, 0x00, 1});
        std::vector<uint8_t> packet = {c.byte0, c.signal};
        packet.insert(packet.end(), configuration.begin(), configuration.end());
        // The last byte of the configuration is the largest bit pool, so 32 leaves it as the step
        // asked and 53 goes beyond it.
        packet.back() = c.max_bitpool;
        std::vector<uint8_t> f = {(uint8_t)packet.size(), 0, 0x41, 0};
        f.insert(f.end(), packet.begin(), packet.end());
        rig.acl(0x2000, f);
        rig.phone.poll();
        EXPECT_EQ(!rig.phone.problems().empty(), c.problem) << rig.phone.summary();
        if (c.problem) continue;
        EXPECT_TRUE(rig.phone.finished());
        std::vector<uint8_t> answer;
        for (const sim::HciPacket &p : rig.out)
            if (p.type == sim::TYPE_ACL) answer = p.bytes;
        // ACL header for handle 0x0042 with 6 bytes, L2CAP header for 2 bytes on channel 0x0040,
        // then the answer. The host's 0x50 comes back as 0x52, the same label marked as accept,
        // with signal 3 repeated.
        EXPECT_EQ(answer, (std::vector<uint8_t>{0x42, 0x20, 6, 0, 2, 0, 0x40, 0, 0x52, 0x03}));
    }
}

// Plays the host by hand through discovery, capabilities, configuration, open and start. Each of
// the host's accepts has to repeat the label of the phone's command, which rises by one each time,
// from 0 for DISCOVER to 4 for START.
TEST(ScriptedPhone, audio_source_signals_as_initiator_and_sends_sbc_media)
{
    struct Case {
        const char *name;
        // 0x02 is label 0 with accept, 0x03 is label 0 with reject, and 0x52 is an accept with
        // label 5, which no command of the phone has used.
        uint8_t discover_answer;  // byte 0 of the host's DISCOVER answer
        bool problem;
    } cases[] = {{"accept with the command's label", 0x02, false},
                 {"reject", 0x03, true},
                 {"another label", 0x52, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        sim::Script script = sim::phone_script("incoming");
        sim::Script avdtp = sim::a2dp_source_signalling({});
        script.insert(script.end(), avdtp.begin(), avdtp.end());
        rig.phone.play(script);
        rig.command(0x0409, {1, 2, 3, 4, 5, 6, 1});
        rig.command(0x041C, {0x42, 0x00, 1});
        auto acl_out = [&]() {
            std::vector<std::vector<uint8_t>> acl;
            for (const sim::HciPacket &p : rig.out)
                if (p.type == sim::TYPE_ACL) acl.push_back(p.bytes);
            return acl;
        };
        // DISCOVER on the host's channel 0x0040, label 0.
        ASSERT_FALSE(acl_out().empty());
        EXPECT_EQ(acl_out().back(), (std::vector<uint8_t>{0x42, 0x20, 6, 0, 2, 0, 0x40, 0, 0x00, 0x01}));
        auto answer = [&](std::vector<uint8_t> packet) {
            std::vector<uint8_t> f = {(uint8_t)packet.size(), 0, 0x41, 0};
            f.insert(f.end(), packet.begin(), packet.end());
            rig.acl(0x2000, f);
            rig.phone.poll();
        };
        // One endpoint is offered: 0x08 holds endpoint number 2 shifted left by 2, not in use, and
        // the second 0x08 marks an audio sink.
        answer({c.discover_answer, 0x01, 0x08, 0x08});
        if (c.problem) {
            EXPECT_FALSE(rig.phone.problems().empty()) << rig.phone.summary();
            continue;
        }
        // The capability answer arrives in three fragments.
        answer({0x16, 0x03, 0x02, 0x01, 0x00, 0x07});
        // Bits 2 and 3 of the first byte tell the fragments apart: 0x16 starts, 0x1A continues,
        // 0x1E ends, all with label 1 and accept. Only the start repeats the signal, after the
        // count of 3 packets. Joined, the payload is media transport plus an SBC entry offering
        // 0xFF 0xFF and bit pools 2 to 32.
        answer({0x1A, 0x06, 0x00, 0x00, 0xFF});
        answer({0x1E, 0xFF, 0x02, 0x20});
        const std::vector<uint8_t> set_config = acl_out().back();
        // Ten bytes come before the parameters: 4 of ACL header, 4 of L2CAP header, then label and
        // signal.
        ASSERT_GE(set_config.size(), 10u + 12u);
        EXPECT_EQ(set_config[8], 0x20) << "label 2, command";
        EXPECT_EQ(set_config[9], 0x03);
        // The endpoints are the host's 2, as discovered, and the phone's own 1. From the full
        // offer of 0xFF 0xFF the phone must pick one setting of each kind, 0x21 and 0x15.
        EXPECT_EQ(std::vector<uint8_t>(set_config.begin() + 10, set_config.end()),
                  (std::vector<uint8_t>{0x08, 0x04, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}));
        answer({0x22, 0x03});
        answer({0x32, 0x06});
        // Counted before START is accepted, so that the packets sent after it can be told from the
        // signalling.
        const size_t before_media = acl_out().size();
        answer({0x42, 0x07});
        EXPECT_TRUE(rig.phone.finished());
        EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
        const std::vector<std::vector<uint8_t>> sent = acl_out();
        ASSERT_EQ(sent.size(), before_media + 3);
        sbc_t sbc;
        // One decoder serves all three packets, because SBC synthesis carries state from frame to
        // frame.
        sbc_init(&sbc, 0);
        for (size_t n = 0; n < 3; n++) {
            const std::vector<uint8_t> &p = sent[before_media + n];
            // Eight bytes of ACL and L2CAP header, 12 of RTP header and 1 of SBC payload header
            // come before the first frame.
            ASSERT_GT(p.size(), 8u + 13u);
            const uint8_t *rtp = p.data() + 8;
            EXPECT_EQ(rtp[0], 0x80);
            EXPECT_EQ(rtp[1], 96);
            EXPECT_EQ(rtp[3], n + 1) << "sequence number";
            // Only the low 16 bits are read, which is enough here: 4 frames of 16 blocks by 8
            // subbands are 512 samples, so the three packets carry 0, 512 and 1024.
            EXPECT_EQ(rtp[7] | rtp[6] << 8, n * 4 * 128) << "timestamp in samples";
            EXPECT_EQ(rtp[12], 4) << "frames in the packet";
            size_t at = 13;
            for (int f = 0; f < 4; f++) {
                // One frame decodes to 128 samples for each of two channels, 256 values or 512
                // bytes, which is what written must report.
                int16_t pcm[256];
                size_t written = 0;
                // The return value is the number of encoded bytes used, so adding it to at finds
                // the next frame. After four frames at must stand exactly at the packet's end,
                // with no bytes left over.
                ssize_t used = sbc_decode(&sbc, rtp + at, p.size() - 8 - at, pcm, sizeof pcm, &written);
                ASSERT_GT(used, 0);
                EXPECT_EQ(written, sizeof pcm);
                at += (size_t)used;
            }
            EXPECT_EQ(at, p.size() - 8);
            EXPECT_EQ(sbc.frequency, SBC_FREQ_44100);
            EXPECT_EQ(sbc.mode, SBC_MODE_JOINT_STEREO);
            EXPECT_EQ(sbc.bitpool, 32);
        }
        sbc_finish(&sbc);
    }
}

// The phone's audio source record: found by its class, AVDTP 1.3 on PSM 25
// in its protocols, the A2DP 1.3 profile and a player.
TEST(ScriptedPhone, audio_source_record_names_avdtp_on_psm_25_and_the_a2dp_profile)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    rig.phone.play({{sim::Step::expect, "ag_sdp", {{"record", 4}}, {}}});
    // ServiceSearchAttributeRequest: {UUID 0x110A}, up to 0x0200 bytes, all attributes.
    const std::vector<uint8_t> params = {0x35, 0x03, 0x19, 0x11, 0x0A, 0x02, 0x00, 0x35, 0x05,
                                         0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
    // The SDP header is 5 bytes: request 0x06, transaction 1 and the parameter length, both high
    // byte first. The L2CAP length in front of it is low byte first.
    std::vector<uint8_t> f = {(uint8_t)(5 + params.size()), 0, 0x41, 0, 0x06, 0, 1, 0, (uint8_t)params.size()};
    f.insert(f.end(), params.begin(), params.end());
    rig.acl(0x2000, f);
    rig.phone.poll();
    // Keeps the last ACL packet, taking the whole answer to be in one. Nothing here joins
    // fragments, so a record too long for one packet would fail the searches below.
    std::vector<uint8_t> rsp;
    for (const sim::HciPacket &p : rig.out)
        if (p.type == sim::TYPE_ACL) rsp = p.bytes;
    ASSERT_GE(rsp.size(), 15u);
    ASSERT_EQ(rsp[8], 0x07);  // ServiceSearchAttributeResponse
    const std::vector<std::vector<uint8_t>> wanted = {
        {0x35, 0x03, 0x19, 0x11, 0x0A},                    // class: audio source
        {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19},  // L2CAP, PSM 25
        {0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x03},  // AVDTP 1.3
        {0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x03},  // A2DP 1.3
        {0x09, 0x03, 0x11, 0x09, 0x00, 0x01},              // supported features: player
    };
    for (const auto &w : wanted)
        EXPECT_NE(std::search(rsp.begin(), rsp.end(), w.begin(), w.end()), rsp.end()) << (int)w[3];
}

// The remote-control target serving on its own: a play-status registration
// answered INTERIM, GetPlayStatus with the step's length and position, the
// title asked with the step's data as the answer, every pass-through
// ACCEPTED; the pause key's release makes the registered status CHANGED to
// paused, and the release of the step's key ends it.
TEST(ScriptedPhone, remote_control_target_serves_status_and_title_and_follows_the_keys)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    const std::vector<uint8_t> title = sim::avrcp_element_attributes({"Song"});
    // Key 0x44 is play and ends the step on its release. Length and position are in milliseconds,
    // and title is returned as it stands.
    rig.phone.play({{sim::Step::expect, "avrcp_serve",
                     {{"scid", 0x0041}, {"dcid", 0x0040}, {"until", 0x44}, {"length", 200000}, {"position", 5000}},
                     title}});
    // The host's command with label 3: ctype, then the panel subunit and the operands.
    auto host = [&](uint8_t ctype, std::vector<uint8_t> operands) {
        // AVCTP header: 0x30 is label 3 as a single command, and 0x110E names the remote-control
        // profile. 0x48 is the panel subunit.
        std::vector<uint8_t> avctp = {0x30, 0x11, 0x0E, ctype, 0x48};
        avctp.insert(avctp.end(), operands.begin(), operands.end());
        std::vector<uint8_t> f = {(uint8_t)avctp.size(), 0, 0x41, 0};
        f.insert(f.end(), avctp.begin(), avctp.end());
        rig.out.clear();
        rig.acl(0x2000, f);
        rig.phone.poll();
        std::vector<std::vector<uint8_t>> answers;  // each from the response code on
        for (const sim::HciPacket &p : rig.out)
            if (p.type == sim::TYPE_ACL && p.bytes.size() > 11 && p.bytes[6] == 0x40 && p.bytes[8] == 0x32)
                answers.emplace_back(p.bytes.begin() + 11, p.bytes.end());
        return answers;
    };
    using Answers = std::vector<std::vector<uint8_t>>;
    auto metadata = [](uint8_t code, uint8_t pdu, std::vector<uint8_t> params) {
        // The fixed part of a vendor-dependent answer: opcode 0, the Bluetooth SIG's company
        // number 0x001958, the PDU, a single-packet mark and a two-byte length.
        std::vector<uint8_t> a = {code, 0x48, 0x00, 0x00, 0x19, 0x58, pdu, 0, 0, (uint8_t)params.size()};
        a.insert(a.end(), params.begin(), params.end());
        return a;
    };
    // Registers for event 1, playback status. Code 15 is INTERIM and the second 1 means playing.
    EXPECT_EQ(host(3, {0x00, 0x00, 0x19, 0x58, 0x31, 0, 0, 5, 1, 0, 0, 0, 0}),
              (Answers{metadata(15, 0x31, {1, 1})}));
    // Code 12 is STABLE. 200000 is 0x00030D40 and 5000 is 0x00001388, both high byte first, and
    // the final 1 is playing.
    EXPECT_EQ(host(1, {0x00, 0x00, 0x19, 0x58, 0x30, 0, 0, 0}),
              (Answers{metadata(12, 0x30, {0x00, 0x03, 0x0D, 0x40, 0x00, 0x00, 0x13, 0x88, 1})}));
    EXPECT_EQ(host(1, {0x00, 0x00, 0x19, 0x58, 0x20, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              (Answers{metadata(12, 0x20, title)}));
    EXPECT_EQ(host(0, {0x7C, 0x46, 0x00}), (Answers{{9, 0x48, 0x7C, 0x46, 0x00}}));
    // A release is the key with 0x80 added: 0x46 pressed, 0xC6 released. The key's own ACCEPTED
    // has to come before CHANGED, code 13, with status 2 for paused.
    EXPECT_EQ(host(0, {0x7C, 0xC6, 0x00}), (Answers{{9, 0x48, 0x7C, 0xC6, 0x00}, metadata(13, 0x31, {1, 2})}));
    EXPECT_FALSE(rig.phone.finished());
    EXPECT_EQ(host(0, {0x7C, 0xC4, 0x00}), (Answers{{9, 0x48, 0x7C, 0xC4, 0x00}}));
    EXPECT_TRUE(rig.phone.finished());
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
}

// The phone as a headset-only gateway: its record served on the SDP channel
// in pieces the host's byte limit allows, its continuation state taken
// back; an AT command the host cuts into two frames is one line; another
// command than the step's is a problem.
TEST(ScriptedPhone, headset_gateway_serves_its_record_in_pieces_and_joins_at_commands_over_frames)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    // DLCI 8 is the server channel 4 named in the record, shifted left by 1. The positions checked
    // below are indices into these four steps.
    rig.phone.play({
        {sim::Step::expect, "ag_sdp", {{"record", 2}, {"hs_channel", 4}}, {}},
        {sim::Step::expect, "ag_at", {{"dlci", 8}}, {'A', 'T', '+', 'C', 'K', 'P', 'D', '=', '2', '0', '0', '\r'}},
        {sim::Step::send, "ag_result", {{"dlci", 8}}, {'O', 'K'}},
        {sim::Step::expect, "ag_at", {{"dlci", 8}}, {'A', 'T', '+', 'V', 'G', 'S', '=', '0', '7', '\r'}},
    });
    auto acl_out = [&]() {
        std::vector<std::vector<uint8_t>> acl;
        for (const sim::HciPacket &p : rig.out)
            if (p.type == sim::TYPE_ACL) acl.push_back(p.bytes);
        return acl;
    };
    // ServiceSearchAttributeRequest: {UUID 0x1112}, at most 24 bytes, all
    // attributes; then again with the continuation state it answered.
    auto ask = [&](uint16_t tid, std::vector<uint8_t> cont) {
        // The byte limit is 24, so the record cannot come in one answer. The continuation state
        // goes last: its length byte, then its bytes, and a lone 0 when there is none.
        std::vector<uint8_t> params = {0x35, 0x03, 0x19, 0x11, 0x12, 0x00, 24, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
        params.insert(params.end(), cont.begin(), cont.end());
        std::vector<uint8_t> pdu = {0x06, (uint8_t)(tid >> 8), (uint8_t)tid, 0, (uint8_t)params.size()};
        pdu.insert(pdu.end(), params.begin(), params.end());
        std::vector<uint8_t> f = {(uint8_t)pdu.size(), 0, 0x41, 0};
        f.insert(f.end(), pdu.begin(), pdu.end());
        rig.acl(0x2000, f);
        rig.phone.poll();
        return acl_out().back();
    };
    std::vector<uint8_t> lists, cont = {0};
    // The loop is bounded at nine requests, so a phone that kept sending a continuation state
    // would fail the check after it and not hang the test.
    for (uint16_t tid = 1; tid < 10; tid++) {
        const std::vector<uint8_t> rsp = ask(tid, cont);
        ASSERT_GE(rsp.size(), 15u);
        ASSERT_EQ(rsp[8], 0x07);  // ServiceSearchAttributeResponse
        EXPECT_EQ(rsp[10], tid & 0xFF);
        // The count of list bytes in this piece. What follows those bytes is the continuation
        // state, which is sent back unchanged in the next request.
        const size_t n = (size_t)(rsp[13] << 8 | rsp[14]);
        ASSERT_LE(n, 24u);
        lists.insert(lists.end(), rsp.begin() + 15, rsp.begin() + 15 + (long)n);
        cont.assign(rsp.begin() + 15 + (long)n, rsp.end());
        if (cont == std::vector<uint8_t>{0}) break;
    }
    ASSERT_EQ(cont, std::vector<uint8_t>{0}) << "the record never ended";
    // One list of the headset gateway's five attributes, channel 4 in its protocols.
    ASSERT_GE(lists.size(), 4u);
    EXPECT_EQ(lists[0], 0x35);
    // The class list: headset gateway 0x1112, then generic audio 0x1203. The next pattern is the
    // RFCOMM protocol 0x0003 with channel 4 as a one-byte number.
    const std::vector<uint8_t> hs_class = {0x19, 0x11, 0x12, 0x19, 0x12, 0x03};
    const std::vector<uint8_t> rfcomm4 = {0x19, 0x00, 0x03, 0x08, 0x04};
    EXPECT_NE(std::search(lists.begin(), lists.end(), hs_class.begin(), hs_class.end()), lists.end());
    EXPECT_NE(std::search(lists.begin(), lists.end(), rfcomm4.begin(), rfcomm4.end()), lists.end());
    EXPECT_EQ(sim::ag_sdp_attributes_asked(rig.phone), (std::vector<uint16_t>{0x0000, 0x0001, 0x0004, 0x0009, 0x0100}));
    // The host closes the SDP channel: answered, and the script goes on.
    rig.acl(0x2000, {8, 0, 1, 0, 0x06, 9, 4, 0, 0x41, 0, 0x40, 0});
    EXPECT_EQ(acl_out().back()[8], 0x07) << "Disconnection Response";
    // UIH frames on DLCI 8 with "AT+CK" and "PD=200\r".
    auto uih = [&](const std::string &text) {
        // DLCI 8 with the command and end bits is 0x23, and the length is shifted left with its
        // end bit set: 5 characters give 0x0B.
        std::vector<uint8_t> f = {(uint8_t)(8 << 2 | 3), 0xEF, (uint8_t)(text.size() << 1 | 1)};
        f.insert(f.end(), text.begin(), text.end());
        f.push_back(0);  // the FCS is not checked by ag_at
        std::vector<uint8_t> l2 = {(uint8_t)f.size(), 0, 0x41, 0};
        l2.insert(l2.end(), f.begin(), f.end());
        rig.acl(0x2000, l2);
        rig.phone.poll();
    };
    uih("AT+CK");
    // Without its carriage return the line is not complete, so the step neither matches nor
    // reports a wrong command yet.
    EXPECT_EQ(rig.phone.position(), 1u);
    uih("PD=200\r");
    EXPECT_EQ(rig.phone.position(), 3u);  // and OK went out
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
    // A complete line that differs from the awaited AT+VGS=07 is what makes the problem.
    uih("AT+VGS=15\r");
    EXPECT_EQ(rig.phone.problems().size(), 1u);
}

}  // namespace
