// Bring-up against a scripted controller on a driven clock.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <deque>

#include "bringup.h"
#include "config.h"
#include "dm_core.h"
#include "hci.h"
#include "hci_fakes.h"
#include "startup.h"
#include "uart_drv.h"

namespace {

// Answers are queued here instead of being delivered, so the test decides when the stack sees
// them. A fault hits the first error_count or drop_count commands with its opcode, after which
// they are answered normally.
struct Controller {
    uint8_t lmp_version = 6;
    uint16_t subversion = 0x8761;
    uint8_t rom_version = 2;
    uint16_t error_opcode = 0;
    unsigned error_count = 0;
    uint16_t drop_opcode = 0;
    unsigned drop_count = 0;
    std::deque<std::vector<uint8_t>> answers;
    std::vector<std::vector<uint8_t>> commands;

    // Runs for each packet the stack sends. Only channel 1 carries commands. The command is
    // recorded before the drop check, so of() also counts the ones that get no answer.
    void on_command(const LinkSend &s) {
        if (s.channel != 1) return;
        commands.push_back(s.bytes);
        uint16_t op = s.opcode();
        if (op == drop_opcode && drop_count > 0) {
            drop_count--;
            return;
        }
        // A lone zero status is the answer to a command without a case below, which covers the
        // host set-up commands as well.
        std::vector<uint8_t> ret = {0};
        if (op == error_opcode && error_count > 0) {
            error_count--;
            ret[0] = 0x12;
        } else if (op == 0x1001) {
            // Read Local Version returns: status, HCI version and revision, LMP version,
            // manufacturer, then the LMP subversion low byte first, so 0x8761 goes out as 61 87.
            ret = {0, 6, 0, 0, lmp_version, 0x5D, 0, (uint8_t)subversion, (uint8_t)(subversion >> 8)};
        } else if (op == 0xFC6D) {
            ret = {0, rom_version};
        } else if (op == 0xFC20) {
            // Echoes the fragment index without the end flag: 0x9F comes back as 31.
            ret = {0, (uint8_t)(s.bytes[3] & 0x7F)};
        }
        // Command Complete: the length covers the packet credit, the two opcode bytes and the
        // returns. A bare status for 0xFC17 becomes 0E 04 01 17 FC 00.
        std::vector<uint8_t> ev = {0x0E, (uint8_t)(3 + ret.size()), 1, (uint8_t)op, (uint8_t)(op >> 8)};
        ev.insert(ev.end(), ret.begin(), ret.end());
        answers.push_back(ev);
    }
    // Whole packets with this opcode in sending order, header included, so parameters start at
    // byte 3. Resends appear as further entries.
    std::vector<std::vector<uint8_t>> of(uint16_t op) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &c : commands)
            if ((uint16_t)(c[0] | c[1] << 8) == op) out.push_back(c);
        return out;
    }
};

class Bringup : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bringup_test_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        mkdir((root_ + "/data").c_str(), 0755);
        mkdir((root_ + "/data/kvt").c_str(), 0755);
        trelk_config_init();
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        // The hook reads ctl_ through this, so a test can assign a fresh Controller in the middle
        // without installing the hook again.
        fake_link_hook = [this](const LinkSend &s) { ctl_.on_command(s); };
        g_ulbaudRate = 500000;
    }
    void TearDown() override {
        h_.reset();
        bringup_reset();
        std::string cmd = "rm -rf " + root_;
        (void)system(cmd.c_str());
        unsetenv("HEADUNIT_ROOT");
    }
    // Delivers answers as they come; time moves only when nothing is due.
    void drive(uint64_t max_us = 5000000) {
        // The limit is on the fake clock. Delivering an answer does not move that clock, so a
        // controller that refuses at once is played through in no time at all.
        uint64_t end = fake_now_us() + max_us;
        while (fake_now_us() < end && bt_patch_state != 2) {
            if (!ctl_.answers.empty()) {
                // Copied and removed before delivery, because handling the event can send the next
                // command, which appends to the same queue.
                auto ev = ctl_.answers.front();
                ctl_.answers.pop_front();
                h_->event(ev);
            } else {
                h_->advance_us(10000);
            }
        }
    }
    std::string root_;
    Controller ctl_;
    std::unique_ptr<StackHarness> h_;
};

// LMP version 10 selects 0x8761B only together with subversion 0x8761. With 0x1234 the result is
// 0x8761A, and bring-up still completes. The SCO packet size and the blob length follow the chip.
TEST_F(Bringup, first_version_answer_selects_the_variant) {
    struct Case {
        uint8_t lmp;
        uint16_t sub;
        uint8_t rom;
        uint32_t chip, sco;
        uint32_t blob;
    } cases[] = {
        {10, 0x8761, 0, 0x8761B, 120, 45},
        {8, 0x8761, 2, 0x8761A, 48, 22},
        {10, 0x1234, 2, 0x8761A, 48, 22},  // wrong subversion: only logged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lmp);
        // Both sides start over for each case; an answer left in the old queue would otherwise be
        // taken for the new version answer.
        bringup_reset();
        ctl_ = Controller{};
        ctl_.lmp_version = c.lmp;
        ctl_.subversion = c.sub;
        ctl_.rom_version = c.rom;
        bringup_start();
        drive();
        EXPECT_EQ(bt_patch_state, 2u);
        EXPECT_EQ(bt_chip_type, c.chip);
        EXPECT_EQ(sco_packet_bytes, c.sco);
        uint32_t n = 0;
        bringup_config_blob(&n);
        EXPECT_EQ(n, c.blob);
    }
}

TEST_F(Bringup, runs_every_step_in_order_and_downloads_patch_then_blob) {
    trelk_config_write(CONFIG_SECTION_CONFIGURE, "bdaddr", "0A1B2C3D4E5F");
    trelk_config_write(CONFIG_SECTION_CONFIGURE, "localname", "Kitchen");
    bringup_start();
    // Checked before the first answer is delivered, so the cancel belongs to bringup_start itself.
    EXPECT_EQ(fake_guard_cancels, 1);
    drive();
    ASSERT_EQ(bt_patch_state, 2u);
    std::vector<uint16_t> order;
    for (const auto &c : ctl_.commands) {
        uint16_t op = (uint16_t)(c[0] | c[1] << 8);
        // Runs of the same opcode collapse into one entry, which turns the 159 download commands
        // into a single step. 0x1001 stays in twice because the version is asked for again after
        // the download.
        if (order.empty() || order.back() != op) order.push_back(op);
    }
    EXPECT_EQ(order, (std::vector<uint16_t>{0x1001, 0xFC6D, 0xFC17, 0xFC20, 0x1001, 0x0C13}));
    EXPECT_EQ(fake_baud_changes, std::vector<uint32_t>{500000});
    EXPECT_EQ(ctl_.of(0xFC17)[0], (std::vector<uint8_t>{0x17, 0xFC, 4, 0x08, 0x50, 0, 0}));
    // Each fragment carries up to 252 data bytes: 39862 = 158 * 252 + 46, hence 159 fragments with
    // 46 bytes in the last.
    auto frags = ctl_.of(0xFC20);
    // Chip id 3 of the first image: 39840 patch bytes + 22 blob bytes.
    ASSERT_EQ(frags.size(), 159u);
    std::vector<uint8_t> data;
    for (size_t i = 0; i < frags.size(); i++) {
        // The index wraps to 1, not to 0: position 127 has 127, position 128 has 1 and position
        // 158 has 31. The top bit is added on the final fragment alone.
        uint8_t want = i <= 127 ? (uint8_t)i : (uint8_t)((i - 128) % 127 + 1);
        if (i + 1 == frags.size()) want |= 0x80;
        EXPECT_EQ(frags[i][3], want) << i;
        data.insert(data.end(), frags[i].begin() + 4, frags[i].end());
    }
    ASSERT_EQ(data.size(), 39840u + 22u);
    EXPECT_EQ(frags[128][3], 1);
    EXPECT_EQ(frags[158][3], 0x80 | 31);
    // The blob follows the patch without a gap. Its bytes 4 and 5 give the length after the
    // six-byte head, 22 - 6 = 16. The speed word at 9 matches the 0xFC17 parameter, and the
    // configured address sits at 16 in reverse byte order.
    const uint8_t *blob = data.data() + 39840;
    EXPECT_EQ(std::vector<uint8_t>(blob, blob + 6), (std::vector<uint8_t>{0x55, 0xAB, 0x23, 0x87, 16, 0}));
    EXPECT_EQ(std::vector<uint8_t>(blob + 9, blob + 13), (std::vector<uint8_t>{0x08, 0x50, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(blob + 16, blob + 22), (std::vector<uint8_t>{0x5F, 0x4E, 0x3D, 0x2C, 0x1B, 0x0A}));
    EXPECT_EQ(get_local_addr()->nap, 0x0A1B);
    auto name = ctl_.of(0x0C13)[0];
    // Three header bytes and the fixed 248-byte name field; a short name does not shorten the
    // command.
    ASSERT_EQ(name.size(), 3u + 248u);
    EXPECT_STREQ(reinterpret_cast<const char *>(name.data() + 3), "Kitchen");
}

// 10584 bytes fill 42 fragments exactly, and none of these may carry the end flag. A 43rd with
// length 1 follows just to bring index 42 with the top bit set.
TEST_F(Bringup, last_fragment_of_a_multiple_of_252_carries_only_its_index) {
    ctl_.rom_version = 3;  // chip id 4: 10562 + 22 = 42 * 252 bytes
    bringup_start();
    drive();
    auto frags = ctl_.of(0xFC20);
    ASSERT_EQ(frags.size(), 43u);
    EXPECT_EQ(frags.back(), (std::vector<uint8_t>{0x20, 0xFC, 1, 0x80 | 42}));
}

TEST_F(Bringup, unanswered_step_is_resent_after_2s) {
    ctl_.drop_opcode = 0xFC6D;
    ctl_.drop_count = 1;
    bringup_start();
    // Answering the version request by hand sends the second step, whose command is the one
    // dropped. The clock has not moved yet, so the checks at 1.99 s and 2.01 s enclose the 2 s
    // timeout.
    h_->event(ctl_.answers.front());
    ctl_.answers.pop_front();
    ASSERT_EQ(ctl_.of(0xFC6D).size(), 1u);
    h_->advance_us(1990000);
    EXPECT_EQ(ctl_.of(0xFC6D).size(), 1u);
    h_->advance_us(20000);
    EXPECT_EQ(ctl_.of(0xFC6D).size(), 2u);
    drive();
    EXPECT_EQ(bt_patch_state, 2u);
}

TEST_F(Bringup, error_answer_is_resent_at_once_and_a_refusing_controller_ends_the_process) {
    ctl_.error_opcode = 0xFC17;
    ctl_.error_count = 2;
    bringup_start();
    drive();
    EXPECT_EQ(bt_patch_state, 2u);
    // Two refusals and the accepted try make three sends.
    EXPECT_EQ(ctl_.of(0xFC17).size(), 3u);

    bringup_reset();
    ctl_ = Controller{};
    ctl_.error_opcode = 0x1001;
    ctl_.error_count = 1000;
    uint64_t t0 = fake_now_us();
    bringup_start();
    EXPECT_THROW(drive(), FakeExit);
    // The first send does not count against the limit. FakeExit stands for the end of the process,
    // and the unchanged clock shows that no resend waited for the step timeout.
    EXPECT_EQ(ctl_.of(0x1001).size(), 1u + BRINGUP_MAX_ERROR_RESENDS);
    EXPECT_EQ(fake_now_us(), t0);  // no waiting between the resends
}

// At 500000 both places hold 08 50 00 00. At 230400 the command still carries that value while the
// blob holds 02 80 00 00, so the two are not kept equal for a speed without an entry.
TEST_F(Bringup, unsupported_speed_keeps_blob_speed_word_and_parameter) {
    g_ulbaudRate = 230400;
    bringup_start();
    drive();
    EXPECT_EQ(ctl_.of(0xFC17)[0], (std::vector<uint8_t>{0x17, 0xFC, 4, 0x08, 0x50, 0, 0}));
    uint32_t n = 0;
    const uint8_t *blob = bringup_config_blob(&n);
    EXPECT_EQ(std::vector<uint8_t>(blob + 9, blob + 13), (std::vector<uint8_t>{0x02, 0x80, 0, 0}));
}

// An image in the vendor's layout with one patch, for ROM version 2.
std::vector<uint8_t> one_patch_image(uint16_t length) {
    // The header takes 22 bytes: signature 8, version 4, patch count 2, then chip id 2, length 2
    // and offset 4. The offset is therefore 22, right behind the header. Chip id 3 belongs to ROM
    // version 2, one higher.
    std::vector<uint8_t> img = {'R', 'e', 'a', 'l', 't', 'e', 'c', 'h', 1, 0, 0, 0, 1, 0, 3, 0,
                                (uint8_t)length, (uint8_t)(length >> 8), 22, 0, 0, 0};
    img.resize(img.size() + length, 0x3C);
    for (uint8_t b : {0x51, 0x04, 0xFD, 0x77}) img.push_back(b);
    return img;
}

// Patch and blob together must fit in 65535 bytes: 65513 + 22 just does, while 65514 + 22 = 65536
// does not and must end the process before anything is sent.
TEST_F(Bringup, patch_that_leaves_no_room_for_the_blob_in_16_bits_is_refused) {
    struct Case {
        uint16_t length;
        bool fits;  // with the 22-byte blob
    } cases[] = {{65513, true}, {65514, false}, {65535, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> image = one_patch_image(c.length);
        bringup_images[0] = {image.data(), (uint32_t)image.size()};
        bringup_reset();
        if (c.fits) {
            prepare_patch(2);
            EXPECT_EQ(bringup_state()->patch_total, c.length + 22u);
            uint32_t n = 0;
            const uint8_t *blob = bringup_config_blob(&n);
            EXPECT_EQ(memcmp(bringup_state()->patch_buffer + c.length, blob, n), 0);
        } else {
            EXPECT_THROW(prepare_patch(2), FakeExit);
        }
    }
    // bringup_images is global and its entry points into an image vector that died with the loop
    // pass, so the real image has to be put back for the tests that follow.
    bringup_images[0] = {patch_image_8761a, patch_image_8761a_size};
    bringup_reset();
}

// The patch is looked up by ROM version. Version 9 has no entry, and going on without a patch is
// not an option for bring-up.
TEST_F(Bringup, no_patch_for_the_rom_version_ends_the_process) {
    ctl_.rom_version = 9;
    bringup_start();
    EXPECT_THROW(drive(), FakeExit);
}

TEST_F(Bringup, new_link_after_a_controller_restart_runs_bringup_and_host_setup_again) {
    bringup_start();
    drive();
    ASSERT_EQ(bt_patch_state, 2u);
    // Host set-up answers come from the same scripted controller.
    for (int i = 0; i < 200 && !dm_state.dm_ready; i++) {
        if (!ctl_.answers.empty()) {
            auto ev = ctl_.answers.front();
            ctl_.answers.pop_front();
            h_->event(ev);
        } else {
            h_->advance_us(10000);
        }
    }
    ASSERT_TRUE(dm_state.dm_ctrl_init_done);
    // A link of the old controller never reports its end.
    h_->event({0x03, 11, 0, 0x01, 0x00, 0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A, 1, 0});
    ASSERT_EQ(hci_acl_slots()[0].in_use, 1);
    ctl_.commands.clear();
    ctl_.answers.clear();
    // The start itself must clear the set-up flag and the connection slots, which is why both are
    // checked before any answer arrives. Commands and answers were emptied first, so the counts at
    // the end cover the second run alone.
    bringup_start();
    EXPECT_FALSE(dm_state.dm_ctrl_init_done);
    EXPECT_EQ(hci_acl_slots()[0].in_use, 0);
    drive();
    EXPECT_EQ(bt_patch_state, 2u);
    EXPECT_EQ(ctl_.of(0xFC20).size(), 159u);
    h_->advance_us(200000);
    while (!ctl_.answers.empty()) {
        auto ev = ctl_.answers.front();
        ctl_.answers.pop_front();
        h_->event(ev);
    }
    EXPECT_EQ(ctl_.of(0x0C5B).size(), 1u);
    EXPECT_EQ(ctl_.of(0x0C33).size(), 1u);
    EXPECT_EQ(ctl_.of(0x0C01).size(), 1u);
}

}  // namespace
