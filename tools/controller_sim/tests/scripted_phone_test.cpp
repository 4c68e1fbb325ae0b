// The scripted phone's own checks: the driver's step order, the buffer count
// the host must keep to, and frames rebuilt from ACL fragments.

#include <gtest/gtest.h>

#include "scripted_phone.h"
#include "sim_wire.h"

namespace {

struct PhoneRig {
    PhoneRig() : phone(config())
    {
        phone.set_output([this](uint8_t type, std::vector<uint8_t> b) { out.push_back({type, b}); });
    }
    static sim::PhoneConfig config()
    {
        sim::PhoneConfig c;
        const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
        std::copy(a, a + 6, c.addr);
        c.acl_packets = 2;
        return c;
    }
    void command(uint16_t opcode, std::vector<uint8_t> params)
    {
        std::vector<uint8_t> b = {(uint8_t)opcode, (uint8_t)(opcode >> 8), (uint8_t)params.size()};
        b.insert(b.end(), params.begin(), params.end());
        phone.on_host_packet(sim::TYPE_HCI_COMMAND, b);
    }
    void acl(uint16_t flags, std::vector<uint8_t> payload)
    {
        uint16_t hf = (uint16_t)(0x0042 | flags);
        std::vector<uint8_t> b = {(uint8_t)hf, (uint8_t)(hf >> 8), (uint8_t)payload.size(), 0};
        b.insert(b.end(), payload.begin(), payload.end());
        phone.on_host_packet(sim::TYPE_ACL, b);
    }
    sim::ScriptedPhone phone;
    std::vector<sim::HciPacket> out;
};

TEST(ScriptedPhone, expect_steps_report_a_host_that_answers_otherwise)
{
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
        rig.command(0x041C, {0x42, 0x00, 1});
        EXPECT_TRUE(rig.phone.finished());
        EXPECT_EQ(!rig.phone.problems().empty(), c.problem) << rig.phone.summary();
        EXPECT_TRUE(rig.phone.link_up());
    }
}

TEST(ScriptedPhone, host_beyond_the_announced_buffers_is_a_problem_until_completions_come)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    ASSERT_TRUE(rig.phone.link_up());
    rig.acl(0x2000, {0, 0, 0x40, 0});
    rig.acl(0x2000, {0, 0, 0x40, 0});
    rig.phone.poll();  // both reported done
    EXPECT_EQ(rig.out.back().bytes, (std::vector<uint8_t>{0x13, 5, 1, 0x42, 0x00, 2, 0}));
    rig.acl(0x2000, {0, 0, 0x40, 0});
    rig.acl(0x2000, {0, 0, 0x40, 0});
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
    rig.acl(0x2000, {0, 0, 0x40, 0});
    EXPECT_EQ(rig.phone.problems().size(), 1u);
}

TEST(ScriptedPhone, frames_are_rebuilt_from_start_and_continuation_packets)
{
    PhoneRig rig;
    rig.command(0x0405, {1, 2, 3, 4, 5, 6, 0x18, 0xCC, 2, 0, 0, 0, 1});
    rig.phone.play({{sim::Step::expect, "frame", {{"cid", 0x0041}}, {'a', 'b', 'c'}}});
    rig.acl(0x2000, {3, 0, 0x41, 0, 'a'});
    EXPECT_FALSE(rig.phone.finished());
    rig.acl(0x1000, {'b', 'c'});
    EXPECT_TRUE(rig.phone.finished());
    ASSERT_EQ(rig.phone.host_frames().size(), 1u);
    EXPECT_EQ(rig.phone.host_frames()[0], (std::vector<uint8_t>{3, 0, 0x41, 0, 'a', 'b', 'c'}));
    EXPECT_TRUE(rig.phone.problems().empty()) << rig.phone.summary();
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
    rig.out.clear();
    rig.phone.play({
        {sim::Step::expect, "link_key_reply", {}, {}},
        {sim::Step::send, "io_capability_request", {}, {}},
        {sim::Step::expect, "set_connection_encryption", {{"on", 1}}, {}},
        {sim::Step::send, "encryption_change", {}, {}},
    });
    rig.command(0x040C, {1, 2, 3, 4, 5, 6});  // the negative reply where a key was expected
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_EQ(rig.out[0].bytes, (std::vector<uint8_t>{0x0E, 10, 1, 0x0C, 0x04, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.out[1].bytes[0], 0x31);
    ASSERT_EQ(rig.phone.problems().size(), 1u);
    EXPECT_NE(rig.phone.problems()[0].find("other answer"), std::string::npos);
    rig.out.clear();
    rig.command(0x0413, {0x42, 0x00, 1});
    ASSERT_EQ(rig.out.size(), 2u);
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
    std::vector<uint8_t> setup = {0x42, 0x00, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 12, 0, 0x60, 0, 1, 0x88, 0x03};
    rig.phone.play({{sim::Step::send, "mode_change", {{"mode", 2}}, {}}});
    rig.command(0x0428, setup);
    EXPECT_EQ(rig.out.back().bytes, (std::vector<uint8_t>{0x0F, 4, 0x0C, 1, 0x28, 0x04}));  // disallowed
    EXPECT_EQ(rig.phone.problems().size(), 1u);
    rig.command(0x0804, {0x42, 0x00});
    rig.command(0x0428, setup);
    ASSERT_TRUE(rig.phone.sync().up) << rig.phone.summary();
    EXPECT_EQ(rig.out.back().bytes[0], 0x2C);
    EXPECT_EQ(rig.out.back().bytes[12], 12);  // 2-EV3 every 12 slots
    EXPECT_EQ(rig.phone.problems().size(), 1u);
    struct Case {
        uint8_t length;
        size_t problems;
    } cases[] = {{48, 1}, {60, 2}};
    for (const Case &c : cases) {
        std::vector<uint8_t> sco = {0x01, 0x01, c.length};
        sco.resize(3u + c.length, 0x33);
        EXPECT_TRUE(rig.phone.on_host_packet(sim::TYPE_SCO, sco));
        EXPECT_EQ(rig.phone.problems().size(), c.problems) << (int)c.length;
    }
}

}  // namespace
