// Device manager core against a recording link and user.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "bringup.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci.h"
#include "hci_fakes.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

// Builds the event with code 0x0E: length, credits, opcode low byte first, then the return
// parameters. The length counts the three bytes before those parameters too, so opcode 0x1405 with
// four of them starts 0E 07 01 05 14. A `ret` of more than 252 bytes would overflow the length
// byte.
std::vector<uint8_t> command_complete(uint16_t opcode, std::vector<uint8_t> ret, uint8_t credits = 1) {
    std::vector<uint8_t> ev;
    ev.reserve(5 + ret.size());
    for (uint8_t b : {(uint8_t)0x0E, (uint8_t)(3 + ret.size()), credits, (uint8_t)opcode, (uint8_t)(opcode >> 8)})
        ev.push_back(b);
    for (uint8_t b : ret) ev.push_back(b);
    return ev;
}

// The status comes before the credits here, while command_complete puts the credits first. The
// parameter length is fixed at 4.
std::vector<uint8_t> command_status(uint16_t opcode, uint8_t status, uint8_t credits = 1) {
    return {0x0F, 4, status, credits, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
}

std::vector<uint16_t> up_types() {
    std::vector<uint16_t> t;
    for (const auto &m : fake_up) t.push_back(m.type());
    return t;
}

// dm_state is global, so bringup_reset runs before the harness is built. fake_up is emptied last,
// which starts the test without records from the harness's construction.
class DmCore : public ::testing::Test {
protected:
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        fake_up.clear();
    }
    void TearDown() override { h_.reset(); }
    std::unique_ptr<StackHarness> h_;
};

// With no credits the three reads pile up in the wait list. An answer brings one credit and
// releases one command, and this holds for opcode 0 as well, which belongs to no command and
// merely hands out credit.
TEST_F(DmCore, waiting_commands_are_released_one_per_answer_including_opcode_0) {
    dm_state.dm_ctrl_init_done = true;
    dm_state.dm_hci_cmd_credits = 0;
    dm_hci_read_local_version(nullptr);
    dm_hci_read_scan_enable(nullptr);
    dm_hci_read_class_of_device(nullptr);
    h_->run();
    EXPECT_TRUE(h_->sent_opcodes().empty());
    struct Step {
        std::vector<uint8_t> answer;
        std::vector<uint16_t> sent;
    } steps[] = {
        {command_complete(0, {}), {0x1001}},
        {command_status(0, 0), {0x1001, 0x0C19}},
        {command_complete(0x1001, {0, 6, 0, 0, 6, 0x5D, 0, 0x61, 0x87}), {0x1001, 0x0C19, 0x0C23}},
    };
    // The sent commands are not cleared between steps, so `sent` is the whole list so far, not
    // just the newest command.
    for (const Step &s : steps) {
        h_->event(s.answer);
        EXPECT_EQ(h_->sent_opcodes(), s.sent);
    }
    EXPECT_EQ(up_types(), std::vector<uint16_t>{0x100B});
}

// These replies answer a question from the controller, so holding them back for a credit would
// stall pairing. The version read is queued first to show that they overtake it and that it stays
// behind.
TEST_F(DmCore, pin_and_link_key_replies_bypass_credits_and_queued_commands) {
    dm_state.dm_hci_cmd_credits = 0;
    dm_hci_read_local_version(nullptr);
    h_->run();
    struct PinReply {
        uint16_t type;
        BdAddr bd_addr;
        uint8_t pin_length;
        uint8_t pin[16];
    };
    for (uint16_t op : {0x040D, 0x040B, 0x040C}) {
        auto *r = static_cast<PinReply *>(sched_zalloc(sizeof(PinReply)));
        r->type = op;
        r->bd_addr = kPhone;
        // Called directly instead of posted, so the replies are on the link by the next check
        // without another run of the scheduler.
        dm_hci_send(r);
    }
    EXPECT_EQ(h_->sent_opcodes(), (std::vector<uint16_t>{0x040D, 0x040B, 0x040C}));
    EXPECT_EQ(fake_link_sent[0].bytes[2], 23);  // address, length, 16 PIN bytes
    EXPECT_EQ(dm_state.dm_hci_cmd_credits, 0);
}

TEST_F(DmCore, by_address_commands_without_acl_answer_status_2_in_their_own_form) {
    struct Case {
        const char *name;
        std::function<void()> request;
        uint16_t up_type;
        // Offset of the status in the upstream record. It is 4 where the address follows at 8;
        // role discovery puts the address at 4, and its eight bytes move the status to 12.
        uint32_t status_at;
    } cases[] = {
        {"sniff", [] { dm_hci_sniff_mode(&kPhone, 800, 400, 4, 1, nullptr); }, 0x080F, 4},
        {"role discovery", [] { dm_hci_role_discovery(&kPhone, nullptr); }, 0x0812, 12},
        {"remote version", [] { dm_hci_read_remote_version_information(&kPhone, nullptr); }, 0x042B, 4},
        {"clock offset", [] { dm_hci_read_clock_offset(&kPhone, nullptr); }, 0x042C, 4},
        {"supervision timeout", [] { dm_hci_write_link_superv_timeout(&kPhone, 8000, nullptr); }, 0x0C66, 4},
        {"rssi", [] { dm_hci_read_rssi(&kPhone, nullptr); }, 0x140A, 4},
        {"extended features", [] { dm_hci_read_remote_extended_features(&kPhone, 1, nullptr); }, 0x7802, 4},
        {"afh map", [] { dm_hci_read_afh_channel_map(&kPhone, nullptr); }, 0x7811, 4},
    };
    for (const Case &c : cases) {
        fake_up.clear();
        fake_link_sent.clear();
        // The null last argument makes the builder post the request, so the core sees it when the
        // harness runs.
        c.request();
        h_->run();
        EXPECT_TRUE(fake_link_sent.empty()) << c.name;
        ASSERT_EQ(fake_up.size(), 1u) << c.name;
        EXPECT_EQ(fake_up[0].type(), c.up_type) << c.name;
        EXPECT_EQ(fake_up[0].bytes[c.status_at], DM_STATUS_UNKNOWN_CONNECTION) << c.name;
        BdAddr a;
        memcpy(&a, fake_up[0].bytes.data() + (c.status_at == 4 ? 8 : 4), sizeof a);
        EXPECT_TRUE(bd_addr_eq(&a, &kPhone)) << c.name;
    }
}

// The caller gives an address, and the core puts the link's handle 0x0042 into the command, low
// byte first. The answer carries the handle alone, which is turned back into the address for the
// user.
TEST_F(DmCore, by_address_command_takes_the_links_handle) {
    h_->connect_incoming(0x0042, kPhone);
    fake_link_sent.clear();
    dm_hci_read_rssi(&kPhone, nullptr);
    h_->run();
    ASSERT_EQ(fake_link_sent.size(), 1u);
    EXPECT_EQ(fake_link_sent[0].bytes, (std::vector<uint8_t>{0x05, 0x14, 2, 0x42, 0x00}));
    fake_up.clear();
    // 0xF6 read as a signed byte is -10. It lands at byte 16 of the upstream record, behind the
    // address in bytes 8 to 15.
    h_->event(command_complete(0x1405, {0, 0x42, 0x00, 0xF6}));
    ASSERT_EQ(fake_up.size(), 1u);
    EXPECT_EQ(fake_up[0].type(), 0x140A);
    BdAddr a;
    memcpy(&a, fake_up[0].bytes.data() + 8, sizeof a);
    EXPECT_TRUE(bd_addr_eq(&a, &kPhone));
    EXPECT_EQ((int8_t)fake_up[0].bytes[16], -10);
}

// Status 0 for 0x041D means the read was accepted and its result will follow as an event, so the
// command moves to the pending list. Once the link is gone that event cannot come, and the core
// must fail the read itself.
TEST_F(DmCore, pending_remote_version_is_failed_when_the_link_drops) {
    h_->connect_incoming(0x0042, kPhone);
    dm_hci_read_remote_version_information(&kPhone, nullptr);
    h_->run();
    h_->event(command_status(0x041D, 0));
    ASSERT_NE(dm_state.dm_cmd_pending_list, nullptr);
    fake_up.clear();
    h_->event({0x05, 4, 0, 0x42, 0x00, 0x13});
    EXPECT_EQ(dm_state.dm_cmd_pending_list, nullptr);
    // The failed read, then the link's close.
    ASSERT_EQ(up_types(), (std::vector<uint16_t>{0x042B, 0x3005}));
    EXPECT_EQ(fake_up[0].bytes[4], DM_STATUS_UNKNOWN_CONNECTION);
}

// A request by address as the upper layers post it.
void post_by_addr(uint16_t type, const BdAddr &a) {
    // The handle stays zero, so the core has to find the link by address. The record is queued,
    // and the caller must run the harness before the core sees it.
    auto *r = static_cast<DM_HANDLE_ADDR_U8_T *>(sched_zalloc(sizeof(DM_HANDLE_ADDR_U8_T)));
    r->type = type;
    r->bd_addr = a;
    sched_post(DM_QUEUE, DM_PRIM, r);
}

size_t list_length(DmCmdEntry *e) {
    size_t n = 0;
    for (; e != nullptr; e = e->next) n++;
    return n;
}

// A disconnect can catch a command waiting for credit, sent but unanswered, or accepted and
// pending its event. Each case fills one of these lists for two links, drops the first link and
// expects the second link's command to remain.
TEST_F(DmCore, commands_of_a_lost_link_that_need_no_answer_leave_every_list_silently) {
    const BdAddr kSecond = {0x654321, 0x87, 0xCBA9};
    struct Case {
        const char *name;
        DmCmdEntry *DmState::*list;
        std::function<void(StackHarness &)> queue;  // leaves commands of both links in the list
        size_t left;                                // of the other link
    } cases[] = {
        {"pending encryption", &DmState::dm_cmd_pending_list,
         [](StackHarness &h) {
             for (uint16_t handle : {0x0042, 0x0043}) {
                 auto *r = static_cast<DM_HANDLE_ADDR_U8_T *>(sched_zalloc(sizeof(DM_HANDLE_ADDR_U8_T)));
                 r->type = 0x0413;
                 r->handle = handle;
                 r->value = 1;
                 dm_hci_send(r);
                 // The accepted status moves the command to the pending list and brings the credit
                 // for the next handle's command.
                 h.event(command_status(0x0413, 0));
             }
         },
         1},
        {"sent key refresh", &DmState::dm_cmd_sent_list,
         [&](StackHarness &h) {
             dm_state.dm_hci_cmd_credits = 2;
             post_by_addr(0x7022, kPhone);
             post_by_addr(0x7022, kSecond);
             h.run();
         },
         1},
        {"waiting subrating, flush, channel map, clock", &DmState::dm_cmd_wait_list,
         [&](StackHarness &h) {
             // Nothing can leave without credit, so four commands of the first link and one of the
             // second wait; the drop takes the length from 5 to 1.
             dm_state.dm_hci_cmd_credits = 0;
             for (uint16_t type : {0x7016, 0x7019, 0x7011, 0x7012}) post_by_addr(type, kPhone);
             post_by_addr(0x7012, kSecond);
             h.run();
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // make_unique builds the new harness before the assignment destroys the old one, so
        // without this reset the two would overlap.
        h_.reset();  // one scheduler at a time
        h_ = std::make_unique<StackHarness>();
        dm_state.dm_ctrl_init_done = true;
        h_->connect_incoming(0x0042, kPhone);
        h_->connect_incoming(0x0043, kSecond);
        c.queue(*h_);
        // Without this guard, a length of 1 after the drop would also pass if the first link's
        // commands had not been queued.
        ASSERT_GT(list_length(dm_state.*c.list), c.left);
        fake_up.clear();
        fake_link_sent.clear();
        h_->event({0x05, 4, 0, 0x42, 0x00, 0x13});
        EXPECT_EQ(list_length(dm_state.*c.list), c.left);
        // None of them is answered, now or later: no failure forms go up.
        const std::vector<uint16_t> kAnswers = {0x784A, 0x7845, 0x7841, 0x7811, 0x7812};
        // Nothing of the lost link goes out later, and a reused handle
        // completes nothing.
        h_->connect_incoming(0x0042, kPhone);
        h_->event(command_complete(0, {}, 1));
        // An encryption change for the reused handle, which would complete an encryption command
        // left over from the old link.
        h_->event({0x08, 4, 0, 0x42, 0x00, 1});
        for (uint16_t t : up_types()) {
            EXPECT_EQ(std::count(kAnswers.begin(), kAnswers.end(), t), 0) << std::hex << t;
        }
        const std::vector<uint16_t> kDropped = {0x0413, 0x0C53, 0x0811, 0x0C5F, 0x1406, 0x1407};
        for (const LinkSend &sent : fake_link_sent) {
            // The handle follows two opcode bytes and a length. It has 12 bits, hence the mask on
            // the high byte: 42 00 gives 0x42. Sends shorter than five bytes hold no handle and
            // are skipped.
            bool same_link = sent.bytes.size() >= 5 && (sent.bytes[3] | (sent.bytes[4] & 0x0F) << 8) == 0x42;
            EXPECT_FALSE(sent.channel == 1 && same_link &&
                         std::count(kDropped.begin(), kDropped.end(), sent.opcode()) != 0)
                << std::hex << sent.opcode();
        }
        EXPECT_EQ(list_length(dm_state.dm_cmd_pending_list), c.list == &DmState::dm_cmd_pending_list ? 1u : 0u);
    }
}

TEST_F(DmCore, remote_version_event_completes_the_pending_command) {
    h_->connect_incoming(0x0042, kPhone);
    dm_hci_read_remote_version_information(&kPhone, nullptr);
    h_->run();
    h_->event(command_status(0x041D, 0));
    fake_up.clear();
    h_->event({0x0C, 8, 0, 0x42, 0x00, 8, 0x0F, 0x00, 0x34, 0x12});
    EXPECT_EQ(dm_state.dm_cmd_pending_list, nullptr);
    ASSERT_EQ(up_types(), std::vector<uint16_t>{0x042B});
    EXPECT_EQ(fake_up[0].bytes[4], 0);
    EXPECT_EQ(fake_up[0].bytes[16], 8);  // LMP version after the address
}

TEST_F(DmCore, command_the_packer_refuses_gives_its_credit_back_and_is_answered) {
    // Read PIN type is passed through but has no packed form.
    auto *r = static_cast<DM_TYPE_ONLY_T *>(sched_zalloc(sizeof(DM_TYPE_ONLY_T)));
    r->type = 0x0C09;
    sched_post(DM_QUEUE, DM_PRIM, r);
    h_->run();
    EXPECT_TRUE(fake_link_sent.empty());
    // Nothing reached the controller, so no answer will bring this credit back. If the core kept
    // it, the version read below would stay in the wait list.
    EXPECT_EQ(dm_state.dm_hci_cmd_credits, 1);
    EXPECT_EQ(dm_state.dm_cmd_sent_list, nullptr);
    ASSERT_EQ(up_types(), std::vector<uint16_t>{0x0C44});
    EXPECT_EQ(fake_up[0].bytes[4], DM_STATUS_UNKNOWN_COMMAND);
    // The next command still goes out.
    dm_hci_read_local_version(nullptr);
    h_->run();
    EXPECT_EQ(h_->sent_opcodes(), std::vector<uint16_t>{0x1001});
}

TEST_F(DmCore, refused_waiting_command_hands_its_credit_to_the_next_waiting_one) {
    dm_state.dm_ctrl_init_done = true;
    dm_state.dm_hci_cmd_credits = 0;
    auto *r = static_cast<DM_TYPE_ONLY_T *>(sched_zalloc(sizeof(DM_TYPE_ONLY_T)));
    r->type = 0x0C09;
    // Sent directly, so it enters the wait list ahead of the version read, which sits in the DM
    // queue until the run.
    dm_hci_send(r);
    dm_hci_read_local_version(nullptr);
    h_->run();
    EXPECT_TRUE(fake_link_sent.empty());
    h_->event(command_complete(0, {}));
    EXPECT_EQ(h_->sent_opcodes(), std::vector<uint16_t>{0x1001});
    // The arriving credit is taken, returned by the refused command and spent on 0x1001: 0 + 1 - 1
    // + 1 - 1 = 0.
    EXPECT_EQ(dm_state.dm_hci_cmd_credits, 0);
    EXPECT_EQ(dm_state.dm_cmd_wait_list, nullptr);
}

TEST_F(DmCore, return_link_keys_passes_at_most_ten) {
    // An entry is a 6-byte address and a 16-byte key. With the count byte, eleven entries make 243
    // bytes, which still fits the one-byte length.
    std::vector<uint8_t> ev = {0x15, 1 + 11 * 22, 11};
    for (int k = 0; k < 11; k++) {
        for (int i = 0; i < 22; i++) ev.push_back((uint8_t)(k + i));
    }
    h_->event(ev);
    ASSERT_EQ(up_types(), std::vector<uint16_t>{0x0427});
    EXPECT_EQ(fake_up[0].bytes[4], 10);
}

// Without simple pairing support the refusal needs no round trip to the controller: the level goes
// up at byte 4 and status 0x11 at byte 5.
TEST_F(DmCore, version_level_2_without_simple_pairing_features_is_refused_at_once) {
    dm_set_bt_version(2, nullptr);
    h_->run();
    EXPECT_TRUE(fake_link_sent.empty());
    ASSERT_EQ(up_types(), std::vector<uint16_t>{0x0003});
    EXPECT_EQ(fake_up[0].bytes[4], 2);
    EXPECT_EQ(fake_up[0].bytes[5], 0x11);
    // Level 1 sets the 2.0 mask and is confirmed by its answer.
    fake_up.clear();
    dm_set_bt_version(1, nullptr);
    h_->run();
    ASSERT_EQ(h_->sent_opcodes(), std::vector<uint16_t>{0x0C01});
    EXPECT_EQ(fake_link_sent[0].bytes, (std::vector<uint8_t>{0x01, 0x0C, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0}));
    h_->event(command_complete(0x0C01, {0}));
    ASSERT_EQ(up_types(), std::vector<uint16_t>{0x0003});
    EXPECT_EQ(fake_up[0].bytes[4], 1);
    EXPECT_EQ(dm_state.dm_bt_version, 1);
}

// Until bt_patch_state becomes 2 the timer drives the reset line and sends nothing on the link.
// After that the setup advances with the answers.
TEST_F(DmCore, chip_timer_toggles_reset_line_while_idle_then_sets_up_the_controller) {
    h_->advance_us(250000);
    auto cmds = h_->shell.commands();
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "rwrite /sys/class/sensor_i2c/bt 0");
    EXPECT_EQ(cmds[1], "rwrite /sys/class/sensor_i2c/bt 1");
    EXPECT_TRUE(fake_link_sent.empty());
    bt_patch_state = 2;
    h_->advance_us(100000);
    // Answers arrive one at a time with one credit each.
    fake_link_hook = [](const LinkSend &) {};
    std::vector<uint16_t> seq = h_->sent_opcodes();
    ASSERT_EQ(seq, (std::vector<uint16_t>{0x0C5B, 0x1005}));
    h_->event(command_complete(0x0C5B, {0}));
    // Reports an ACL length of 0x0400 = 1024, a SCO length of 60, and 8 ACL and 16 SCO buffers.
    h_->event(command_complete(0x1005, {0, 0x00, 0x04, 0x3C, 0x08, 0x00, 0x10, 0x00}));
    h_->event(command_complete(0x0C33, {0}));
    h_->event(command_complete(0x1003, {0, 0xFF, 0xFF, 0xFF, 0xFE, 0xDB, 0xFF, 0x7B, 0x87}));
    h_->event(command_complete(0x0C01, {0}));
    EXPECT_EQ(h_->sent_opcodes(), (std::vector<uint16_t>{0x0C5B, 0x1005, 0x0C33, 0x1003, 0x0C01}));
    // The host's own limits: ACL length 0x03FD = 1021, SCO length 60, 100 ACL packets and 16 SCO
    // packets.
    EXPECT_EQ(fake_link_sent[2].bytes, (std::vector<uint8_t>{0x33, 0x0C, 7, 0xFD, 0x03, 60, 100, 0, 16, 0}));
    EXPECT_EQ(fake_link_sent[4].bytes,
              (std::vector<uint8_t>{0x01, 0x0C, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0x1D}));
    EXPECT_TRUE(dm_state.dm_ready);
    // A reported 1024 is more than one link packet carries.
    EXPECT_EQ(dm_state.dm_acl_buf_len, HCI_ACL_PACKET_MAX);
    // Feature byte 6 is 0x7B; its bit 3 announces simple pairing.
    EXPECT_TRUE(dm_state.dm_ctrl_ssp_capable);
    // In an HCI packet type mask the EDR bits mean "do not use". 0xCCF8 leaves them (0x3306)
    // clear, so EDR packets are allowed.
    EXPECT_EQ(dm_state.acl_packet_types, 0xCCF8);
    EXPECT_EQ(up_types(), (std::vector<uint16_t>{0x0001, 0x100C, 0x0C40}));
    bt_patch_state = 0;
}

// The link must exist first, because several events name it by handle and the upstream record
// carries its address. The flush event shows this: handle 0x0042 becomes kPhone, whose lowest byte
// 0x56 is found at byte 8.
TEST_F(DmCore, events_reach_the_user_in_their_upstream_form) {
    h_->connect_incoming(0x0042, kPhone);
    fake_up.clear();
    struct Case {
        const char *name;
        std::vector<uint8_t> event;
        uint16_t up_type;
        uint32_t at;  // byte of the upstream record checked
        uint8_t value;
    } cases[] = {
        {"inquiry complete", {0x01, 1, 0x00}, 0x0425, 4, 0x00},
        {"inquiry result", {0x02, 15, 1, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0x0C, 0x02, 0x5A, 0x11, 0x22}, 0x0424, 4, 1},
        {"remote name without name", {0x07, 7, 0x04, 1, 2, 3, 4, 5, 6}, 0x0429, 4, 0x04},
        {"role change", {0x12, 8, 0, 0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A, 1}, 0x0813, 16, 1},
        {"clock offset by handle", {0x1C, 5, 0, 0x42, 0x00, 0x34, 0x12}, 0x042C, 16, 0x34},
        {"supervision timeout", {0x38, 4, 0x42, 0x00, 0x80, 0x0C}, 0x7848, 12, 0x80},
        {"enhanced flush", {0x39, 2, 0x42, 0x00}, 0x7845, 8, 0x56},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_up.clear();
        h_->event(c.event);
        ASSERT_EQ(up_types(), std::vector<uint16_t>{c.up_type});
        EXPECT_EQ(fake_up[0].bytes[c.at], c.value);
    }
}

TEST_F(DmCore, malformed_and_unexpected_events_are_survived) {
    dm_state.dm_ctrl_init_done = true;  // a cut-short answer reads as credit-only
    const std::vector<std::vector<uint8_t>> events = {
        {0x3E},                                   // unknown code, no length
        {0xFF, 0},                                // vendor event
        {0x0E, 3, 1, 0x34, 0x12},                 // answer to a command never sent
        {0x0E, 1, 1},                             // cut short
        {0x0F, 4, 0x0C, 1, 0x19, 0x04},           // status for a command never sent
        {0x05, 4, 0, 0x99, 0x00, 0x13},           // unknown handle
        {0x13, 9, 2, 0x42, 0x00, 1},              // counts beyond the data
        {0x2F, 3, 1, 2, 3},                       // extended inquiry cut short
        {0x22, 200, 3, 1, 2},                     // inquiry with RSSI cut short
    };
    // No link is connected here, so even the events naming handle 0x0042 refer to nothing. The
    // version read afterwards shows that the core can still send.
    for (const auto &e : events) h_->event(e);
    EXPECT_EQ(dm_state.dm_cmd_sent_list, nullptr);
    dm_hci_read_local_version(nullptr);
    h_->run();
    EXPECT_EQ(h_->sent_opcodes().back(), 0x1001);
}

}  // namespace
