// The scripted gateway's calls alone: AT lines of a hands-free unit written
// into it as RFCOMM frames on DLCI 6, and the result codes it sends back.

#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "phone_rig.h"
#include "phone_steps.h"

namespace {

// The frame check of a UIH frame: over its address and control bytes.
uint8_t fcs(const std::vector<uint8_t> &b)
{
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < 2; i++) {
        crc ^= b[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0xE0) : (uint8_t)(crc >> 1);
    }
    return (uint8_t)(0xFF - crc);
}

struct GatewayRig {
    GatewayRig()
    {
        rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});  // the unit pages the phone
    }
    // The unit's text in one UIH frame (the unit as initiator: C/R 1).
    void unit_sends(const std::string &text)
    {
        std::vector<uint8_t> f = {(uint8_t)(6 << 2 | 2 | 1), 0xEF, (uint8_t)(text.size() << 1 | 1)};
        f.insert(f.end(), text.begin(), text.end());
        f.push_back(fcs(f));
        std::vector<uint8_t> l2 = {(uint8_t)f.size(), 0, 0x41, 0};
        l2.insert(l2.end(), f.begin(), f.end());
        rig.acl(0x2000, l2);
        rig.phone.poll();
    }
    // The result codes the phone sent since the last call, each line
    // without its CR LF framing, in order.
    std::vector<std::string> results()
    {
        std::string all;
        for (; seen < rig.out.size(); seen++) {
            const std::vector<uint8_t> &b = rig.out[seen].bytes;
            if (rig.out[seen].type != sim::TYPE_ACL || b.size() < 12 || b[6] == 0x01)
                continue;
            const std::vector<uint8_t> f(b.begin() + 8, b.end());
            size_t at = 2, length = f[at] >> 1;
            if (!(f[at++] & 1))
                length |= (size_t)f[at++] << 7;
            if (f[1] & 0x10)
                at++;  // credits
            all.append(f.begin() + (long)at, f.begin() + (long)(at + length));
        }
        std::vector<std::string> lines;
        for (size_t from = 0; (from = all.find("\r\n", from)) != std::string::npos;) {
            const size_t to = all.find("\r\n", from + 2);
            if (to == std::string::npos)
                break;
            lines.push_back(all.substr(from + 2, to - from - 2));
            from = to + 2;
        }
        return lines;
    }
    PhoneRig rig;
    size_t seen = 0;
};

using Lines = std::vector<std::string>;

// While the phone waits for the dial, it answers what else comes from its
// table (maker and model as the script chose them, indicators as they
// stand, ERROR for what it does not know); the dial takes the call through
// its set-up to active, and the indicators it reported are what AT+CIND?
// and AT+CLCC answer next; AT+CHUP ends it.
TEST(GatewayCalls, a_dialled_call_goes_through_set_up_to_active_and_ends_with_chup)
{
    GatewayRig g;
    const sim::AgSetup s;
    sim::Script script = sim::ag_identity("\"Apple Inc.\"", "\"iPhone\"");
    script = [&] {
        sim::Script a = script, b = sim::ag_outgoing_call(s, "0123456789"), c = sim::ag_hang_up(s);
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        a.push_back(sim::ag_wait(s, ""));
        return a;
    }();
    g.rig.phone.play(script);
    g.unit_sends("AT+CGMI\r");
    g.unit_sends("AT+CGMM\rAT+CIND?\r");  // two lines in one frame
    g.unit_sends("AT+XYZ=");              // one line over two frames
    g.unit_sends("1\r");
    EXPECT_EQ(g.results(), (Lines{"+CGMI: \"Apple Inc.\"", "OK", "+CGMM: \"iPhone\"", "OK",
                                  "+CIND: 1,0,0,0,4,0,3", "OK", "ERROR"}));
    g.unit_sends("ATD0123456789;\r");
    EXPECT_EQ(g.results(), (Lines{"OK", "+CIEV: 3,2", "+CIEV: 3,3", "+CIEV: 2,1", "+CIEV: 3,0"}));
    g.unit_sends("AT+CIND?\r");
    g.unit_sends("AT+CLCC\r");
    EXPECT_EQ(g.results(), (Lines{"+CIND: 1,1,0,0,4,0,3", "OK", "+CLCC: 1,0,0,0,0,\"0123456789\",129", "OK"}));
    g.unit_sends("AT+CHUP\r");
    EXPECT_EQ(g.results(), (Lines{"OK", "+CIEV: 2,0"}));
    g.unit_sends("AT+CLCC\r");
    EXPECT_EQ(g.results(), (Lines{"OK"}));
    EXPECT_EQ(g.rig.phone.position(), script.size() - 1);
    EXPECT_TRUE(g.rig.phone.problems().empty()) << g.rig.phone.summary();
}

// Incoming calls ring with or without the caller's number; answered with
// ATA they become active; the redial and a tone are taken with OK.
TEST(GatewayCalls, incoming_calls_ring_with_or_without_clip_and_ata_answers)
{
    struct Case {
        const char *number;
        Lines rings;
        const char *clcc;
    } cases[] = {
        {"5551234", {"+CIEV: 3,1", "RING", "+CLIP: \"5551234\",129", "RING", "+CLIP: \"5551234\",129"},
         "+CLCC: 1,1,0,0,0,\"5551234\",129"},
        {"+495551234", {"+CIEV: 3,1", "RING", "+CLIP: \"+495551234\",129", "RING", "+CLIP: \"+495551234\",129"},
         "+CLCC: 1,1,0,0,0,\"+495551234\",145"},
        {"", {"+CIEV: 3,1", "RING", "RING"}, nullptr},
    };
    const sim::AgSetup s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        GatewayRig g;
        sim::Script script = {sim::ag_wait(s, "AT+CLIP=1")};
        for (const sim::Script &part : {sim::ag_ringing(s, c.number, 2), sim::ag_answered(s, c.number),
                                        sim::ag_dtmf(s, '5'), sim::ag_hang_up(s), sim::ag_redial(s, "0123")})
            script.insert(script.end(), part.begin(), part.end());
        g.rig.phone.play(script);
        g.unit_sends("AT+CLIP=1\r");
        EXPECT_EQ(g.results(), c.rings);
        g.unit_sends("ATA\r");
        EXPECT_EQ(g.results(), (Lines{"OK", "+CIEV: 2,1", "+CIEV: 3,0"}));
        g.unit_sends("AT+CLCC\r");
        EXPECT_EQ(g.results(), (c.clcc ? Lines{c.clcc, "OK"} : Lines{"OK"}));
        g.unit_sends("AT+VTS=5\r");
        g.unit_sends("AT+CHUP\r");
        g.unit_sends("AT+BLDN\r");
        EXPECT_EQ(g.results(), (Lines{"OK", "OK", "+CIEV: 2,0", "OK", "+CIEV: 3,2", "+CIEV: 3,3", "+CIEV: 2,1",
                                      "+CIEV: 3,0"}));
        EXPECT_TRUE(g.rig.phone.finished());
        EXPECT_TRUE(g.rig.phone.problems().empty()) << g.rig.phone.summary();
    }
}

// A second call beside an active one: +CCWA announces it waiting; each
// AT+CHLD variant is answered OK and moves the indicators as the phone
// carries it out, with the other call waiting or already held; battery
// and signal changes are indicator events too.
TEST(GatewayCalls, call_hold_variants_move_the_indicators_of_the_waiting_or_held_call)
{
    struct Case {
        int variant;
        bool waiting;
        Lines after;
        const char *cind;
    } cases[] = {
        {0, true, {"OK", "+CIEV: 3,0"}, "+CIND: 1,1,0,0,2,0,1"},
        {1, true, {"OK", "+CIEV: 3,0"}, "+CIND: 1,1,0,0,2,0,1"},
        {2, true, {"OK", "+CIEV: 4,1", "+CIEV: 3,0"}, "+CIND: 1,1,0,1,2,0,1"},
        {3, true, {"ERROR"}, "+CIND: 1,1,1,0,2,0,1"},  // a waiting call is not joined
        {0, false, {"OK", "+CIEV: 4,0"}, "+CIND: 1,1,0,0,2,0,1"},
        {1, false, {"OK", "+CIEV: 4,0"}, "+CIND: 1,1,0,0,2,0,1"},
        {2, false, {"OK", "+CIEV: 4,1"}, "+CIND: 1,1,0,1,2,0,1"},
        {3, false, {"OK", "+CIEV: 4,0"}, "+CIND: 1,1,0,0,2,0,1"},
    };
    const sim::AgSetup s;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.variant) + (c.waiting ? " waiting" : " held"));
        GatewayRig g;
        sim::Script script = {sim::ag_wait(s, "AT+CCWA=1"), sim::ag_ciev(s, sim::AgIndicator::call, 1)};
        if (c.waiting) {
            const sim::Script w = sim::ag_waiting_call(s, "0123", "0456");
            script.insert(script.end(), w.begin(), w.end());
        } else {
            script.push_back(sim::ag_ciev(s, sim::AgIndicator::callheld, 1));
        }
        const sim::Script hold = sim::ag_call_hold(s, c.variant, c.waiting, "0123", "0456");
        script.insert(script.end(), hold.begin(), hold.end());
        const sim::Script bs = sim::ag_battery_and_signal(s, 1, 2);
        script.insert(script.end(), bs.begin(), bs.end());
        script.push_back(sim::ag_wait(s, ""));
        g.rig.phone.play(script);
        g.unit_sends("AT+CCWA=1\r");
        EXPECT_EQ(g.results(), c.waiting ? (Lines{"+CIEV: 2,1", "+CCWA: \"0456\",129,1", "+CIEV: 3,1"})
                                         : (Lines{"+CIEV: 2,1", "+CIEV: 4,1"}));
        g.unit_sends("AT+CHLD=" + std::to_string(c.variant) + "\r");
        Lines after = c.after;
        after.insert(after.end(), {"+CIEV: 7,1", "+CIEV: 5,2"});
        EXPECT_EQ(g.results(), after);
        g.unit_sends("AT+CIND?\r");
        EXPECT_EQ(g.results(), (Lines{c.cind, "OK"}));
        EXPECT_TRUE(g.rig.phone.problems().empty()) << g.rig.phone.summary();
    }
}

// Call audio: the tone goes out at the link's pace (48 bytes, 3 ms a
// packet) from the first tick, whether the unit answers or not, never more
// than its count; the step ends at the unit's first packet after the last;
// the samples are the tone's, continuous across packets.
TEST(GatewayCalls, tone_goes_at_the_links_pace_and_ends_when_the_unit_answers_after_the_last)
{
    GatewayRig g;
    const sim::AgSetup s;
    sim::Script script = {{sim::Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
                          {sim::Step::expect, "accept_sync_connection", {}, {}}};
    const sim::Script tone = sim::ag_tone(s, 10, 1000, 8000);
    script.insert(script.end(), tone.begin(), tone.end());
    script.push_back(sim::ag_wait(s, ""));
    g.rig.phone.play(script);
    // Accept Synchronous Connection Request: 8000 bytes/s each way, CVSD over 16-bit linear.
    g.rig.command(0x0429, {1, 2, 3, 4, 5, 6, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 10, 0, 0x60, 0, 0xFF, 0x8F, 0x03});
    auto tone_packets = [&] {
        std::vector<std::vector<uint8_t>> sco;
        for (const sim::HciPacket &p : g.rig.out)
            if (p.type == sim::TYPE_SCO) sco.emplace_back(p.bytes.begin() + 3, p.bytes.end());
        return sco;
    };
    std::vector<uint8_t> packet = {0x01, 0x01, 48};
    packet.resize(3 + 48, 0x11);
    EXPECT_EQ(tone_packets().size(), 0u);
    g.rig.phone.poll(100.0);
    EXPECT_EQ(tone_packets().size(), 1u);
    g.rig.phone.poll(100.0 + 0.0125);  // four packets' time later
    EXPECT_EQ(tone_packets().size(), 5u);
    g.rig.phone.on_host_packet(sim::TYPE_SCO, packet);
    EXPECT_EQ(g.rig.phone.position(), 3u) << "ended before the last packet went";
    g.rig.phone.poll(101.0);
    EXPECT_EQ(tone_packets().size(), 10u);
    g.rig.phone.on_host_packet(sim::TYPE_SCO, packet);
    EXPECT_EQ(g.rig.phone.position(), 4u);
    g.rig.phone.poll(102.0);
    EXPECT_EQ(tone_packets().size(), 10u);
    // 1 kHz at 8 kHz: eight samples a period.
    const auto sco = tone_packets();
    for (size_t n = 0; n < 10; n++)
        for (size_t i = 0; i < 24; i++) {
            const int16_t v = (int16_t)(sco[n][2 * i] | sco[n][2 * i + 1] << 8);
            ASSERT_NEAR(v, 8000 * sin(2 * M_PI * (double)(n * 24 + i) / 8), 1) << n << " " << i;
        }
    EXPECT_EQ(g.rig.phone.sync().host_sco.size(), 2u);
    EXPECT_TRUE(g.rig.phone.problems().empty()) << g.rig.phone.summary();
}

}  // namespace
