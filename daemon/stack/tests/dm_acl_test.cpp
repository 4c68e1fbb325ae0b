// ACL manager against a recording link, a recording connection manager and
// a recording L2CAP, on the driven clock.
#include <gtest/gtest.h>
#include <string.h>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci.h"
#include "hci_fakes.h"

namespace {

// The two addresses differ in all three parts, so a command or record made for the wrong device
// cannot match by accident.
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
const BdAddr kOther = {0x654321, 0x11, 0x2233};


// Takes the first list by value and returns it grown, so calls can be nested and braced byte lists
// passed directly.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Connection Request event. The length 10 covers six address bytes, three of device class and the
// link type, 1 for ACL.
std::vector<uint8_t> conn_request(const BdAddr &a) { return cat(cat({0x04, 10}, addr_bytes(a)), {0x0C, 0x02, 0x5A, 1}); }
// Connection Complete event, with the handle low byte first: 0x0042 goes in as 42 00. A non-zero
// status reports a failed page or accept, and the tests then pass handle 0.
std::vector<uint8_t> conn_complete(uint8_t status, uint16_t handle, const BdAddr &a) {
    return cat(cat({0x03, 11, status, (uint8_t)handle, (uint8_t)(handle >> 8)}, addr_bytes(a)), {1, 0});
}
// Answer to the remote extended features read. The 13 parameter bytes are status, handle, page,
// highest page and eight feature bytes; byte0 is the first of those. On page 1 its bit 0 is the
// peer host's simple pairing support.
std::vector<uint8_t> ext_features(uint8_t status, uint16_t handle, uint8_t page, uint8_t byte0) {
    return {0x23, 13, status, (uint8_t)handle, (uint8_t)(handle >> 8), page, 1, byte0, 0, 0, 0, 0, 0, 0, 0};
}
std::vector<uint8_t> disconnected(uint16_t handle, uint8_t reason) {
    return {0x05, 4, 0, (uint8_t)handle, (uint8_t)(handle >> 8), reason};
}
// The interval is fixed at 0x0320, 800 slots, whatever mode is passed, so tests can rely on the
// mode byte but not on the interval.
std::vector<uint8_t> mode_change(uint16_t handle, uint8_t mode) {
    return {0x14, 6, 0, (uint8_t)handle, (uint8_t)(handle >> 8), mode, 0x20, 0x03};
}
// The 5 after the status is the number of commands the controller will take now, so feeding this
// event also reports command credits.
std::vector<uint8_t> command_status(uint16_t opcode, uint8_t status) {
    return {0x0F, 4, status, 5, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
}
// The length counts three bytes ahead of the return parameters: the credit count and the two
// opcode bytes. The first return parameter is the command's status, so {0} means success.
std::vector<uint8_t> command_complete(uint16_t opcode, std::vector<uint8_t> ret) {
    return cat({0x0E, (uint8_t)(3 + ret.size()), 5, (uint8_t)opcode, (uint8_t)(opcode >> 8)}, ret);
}
// Role 0 means the local side is now master, 1 that it is slave.
std::vector<uint8_t> role_change(const BdAddr &a, uint8_t role) { return cat(cat({0x12, 8, 0}, addr_bytes(a)), {role}); }
// A first fragment: 0x20 in the second byte sets the packet boundary flag above the 12-bit handle.
// Five bytes follow the ACL header, namely an L2CAP header with length 1 and channel 0x0040, then
// one byte of payload. For handle 0x0042 the packet starts 42 20 05 00.
std::vector<uint8_t> acl_data(uint16_t handle) { return {(uint8_t)handle, (uint8_t)(0x20 | handle >> 8), 5, 0, 1, 0, 0x40, 0, 'x'}; }

// Keeps the order of fake_up, so comparing the result with a list checks order and number as well
// as presence.
std::vector<uint16_t> up_types(uint16_t queue) {
    std::vector<uint16_t> t;
    for (const auto &m : fake_up)
        if (m.queue == queue) t.push_back(m.type());
    return t;
}

// Searches backwards across all queues for the newest message of a type. The result points into
// fake_up, so it must not be used after that list is cleared; nullptr means there was none.
const UpMessage *last_up(uint16_t type) {
    for (auto it = fake_up.rbegin(); it != fake_up.rend(); ++it)
        if (it->type() == type) return &*it;
    return nullptr;
}



class DmAcl : public ::testing::Test {
protected:
    // The reset comes before the harness is built, so no state carries over from the test before.
    // The final run delivers the registration and buffer size messages; a test that compares whole
    // queues has to clear fake_up first.
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        h_->l2cap_register();
        dm_state.dm_hci_cmd_credits = 20;  // commands go out without answers
        dm_buffer_size(0, 339, 8);
        h_->run();
    }
    // The harness goes first and the counts are read afterwards. Some tests end with a link still
    // up, such as the one that walks the authentication states, so its record has to be gone by
    // the time the harness is destroyed.
    void TearDown() override {
        h_.reset();
        EXPECT_EQ(dm_acl_record_count(), 0u);
        EXPECT_EQ(dm_acl_cache_count(), 0u);
    }
    std::unique_ptr<StackHarness> h_;
};

TEST_F(DmAcl, incoming_link_is_accepted_with_the_role_rule_and_reported_up_after_page_1) {
    // Both come from SetUp: registering L2CAP gives the ready indication, and the buffer size call
    // gives the second.
    EXPECT_EQ(up_types(L2CAP_DM_QUEUE), (std::vector<uint16_t>{DM_ACL_READY_IND, DM_ACL_BUFFER_SIZE_IND}));
    fake_up.clear();
    h_->event(conn_request(kPhone));
    ASSERT_NE(last_sent(0x0409), nullptr);
    EXPECT_EQ(last_sent(0x0409)->bytes, cat(cat({0x09, 0x04, 7}, addr_bytes(kPhone)), {1}));  // alone: stay slave
    h_->event(conn_complete(0, 0x0042, kPhone));
    ASSERT_NE(last_sent(0x041C), nullptr);
    EXPECT_EQ(last_sent(0x041C)->bytes, (std::vector<uint8_t>{0x1C, 0x04, 3, 0x42, 0x00, 1}));
    // The connection manager hears of the link at Connection Complete, before page 1 has been
    // answered.
    ASSERT_EQ(up_types(CM_QUEUE), std::vector<uint16_t>{DM_ACL_OPENED_STATUS_IND});
    h_->event(ext_features(0, 0x0042, 1, 0x01));
    EXPECT_TRUE(up_types(L2CAP_DM_QUEUE).empty());  // L2CAP learns of it from the phone's data
    // This packet is what makes L2CAP a user of the link; nothing else in the test adds that bit.
    h_->acl(acl_data(0x0042));
    AclLink *link = dm_acl_find(&kPhone, ACL_FIND_CONNECTED);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->users, ACL_USER_L2CAP);
    EXPECT_EQ(link->state, ACL_ST_CONNECTED);
    // A second phone beside it: we become master.
    h_->event(conn_request(kOther));
    EXPECT_EQ(last_sent(0x0409)->bytes.back(), 0);
    // The same phone again while connected: refused.
    h_->event(conn_request(kPhone));
    EXPECT_EQ(last_sent(0x040A)->bytes, cat(cat({0x0A, 0x04, 7}, addr_bytes(kPhone)), {0x0D}));
    h_->event(disconnected(0x0042, 0x13));
    // fake_up was last cleared before the request, so the exact match also shows that L2CAP was
    // sent nothing else while the link lived.
    EXPECT_EQ(up_types(L2CAP_DM_QUEUE), std::vector<uint16_t>{DM_ACL_DISCONNECT_IND});
    // Ends the accept still pending for the second phone with a page timeout status.
    h_->event(conn_complete(0x04, 0x0000, kOther));
}

// Each row brings up a fresh link and answers the page 1 read differently. A failed or refused
// read must still finish the set-up, with simple pairing taken as absent. The failed row carries
// the support bit on purpose, to show that the features are ignored when the status is not 0.
TEST_F(DmAcl, peer_supports_simple_pairing_only_when_page_1_says_so) {
    struct Case {
        const char *name;
        std::vector<uint8_t> answer;
        bool ssp;
    } cases[] = {
        {"page 1 with host support", ext_features(0, 0x0042, 1, 0x01), true},
        {"page 1 without it", ext_features(0, 0x0042, 1, 0x00), false},
        {"read failed", ext_features(0x1A, 0x0042, 1, 0x01), false},
        {"refused by the controller", command_status(0x041C, 0x0C), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        h_->event(conn_request(kPhone));
        h_->event(conn_complete(0, 0x0042, kPhone));
        h_->event(c.answer);
        AclLink *link = dm_acl_find(&kPhone, ACL_FIND_CONNECTED);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->state, ACL_ST_CONNECTED);
        // "Known" is set in the failure rows too: it says the question is settled, while the other
        // flag holds the answer.
        EXPECT_TRUE(link->flags & ACL_FLAG_SSP_KNOWN);
        EXPECT_EQ((link->flags & ACL_FLAG_PEER_SSP) != 0, c.ssp);
        h_->event(disconnected(0x0042, 0x13));
    }
}

TEST_F(DmAcl, two_users_paging_one_address_give_one_create_connection) {
    fake_up.clear();
    h_->l2cap_connect(kPhone, 0x1001);
    dm_acl_open(&kPhone, nullptr);
    h_->l2cap_connect(kOther, 0x0001);  // waits for its turn
    h_->run();
    EXPECT_EQ(count_sent(0x0405), 1u);
    // With nothing cached for the address the page uses repetition mode 2 and clock offset 0. The
    // packet types 0xCC18 go out low byte first, and the last 0 disallows a role switch during the
    // page.
    EXPECT_EQ(last_sent(0x0405)->bytes, cat(cat({0x05, 0x04, 13}, addr_bytes(kPhone)), {0x18, 0xCC, 2, 0, 0, 0, 0}));
    h_->event(command_status(0x0405, 0));
    h_->event(conn_complete(0, 0x0042, kPhone));
    EXPECT_EQ(count_sent(0x0405), 1u);  // the 2.1 set-up still runs on the first
    // Page 1 completes the set-up. That confirms the link to both users and lets the queued page
    // go.
    h_->event(ext_features(0, 0x0042, 1, 0));
    const UpMessage *cfm = last_up(DM_ACL_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    DM_ACL_CONNECT_CFM_T c;
    memcpy(&c, cfm->bytes.data(), sizeof c);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.handle, 0x0042);
    EXPECT_TRUE(bd_addr_eq(&c.bd_addr, &kPhone));
    ASSERT_NE(last_up(DM_ACL_OPEN_CFM), nullptr);
    EXPECT_EQ(last_up(DM_ACL_OPEN_CFM)->bytes[12], 1);
    EXPECT_EQ(count_sent(0x0405), 2u);  // now the other address is paged
    // The page to the other one fails: L2CAP hears it, the record goes.
    h_->event(conn_complete(0x04, 0x0000, kOther));
    memcpy(&c, last_up(DM_ACL_CONNECT_CFM)->bytes.data(), sizeof c);
    EXPECT_EQ(c.status, 0x04);
    EXPECT_EQ(c.handle, ACL_NO_HANDLE);
    // The record that remains is the first phone's; the failed page removed the other.
    EXPECT_EQ(dm_acl_record_count(), 1u);
    // Both users leave: one Disconnect with reason 0x13.
    h_->l2cap_leave(0x0042, 0x13);
    // L2CAP has left, but dm_acl_open made a second user, so the link must stay up until that one
    // closes too.
    EXPECT_EQ(last_sent(0x0406), nullptr);
    dm_acl_close(&kPhone, nullptr);
    h_->run();
    ASSERT_NE(last_sent(0x0406), nullptr);
    EXPECT_EQ(last_sent(0x0406)->bytes, (std::vector<uint8_t>{0x06, 0x04, 3, 0x42, 0x00, 0x13}));
    h_->event(disconnected(0x0042, 0x16));
}

TEST_F(DmAcl, power_table_sniffs_an_idle_link_after_10_s_and_traffic_restarts_the_count) {
    h_->connect_incoming(0x0042, kPhone);
    dm_state.dm_hci_cmd_credits = 20;
    // Policy 0x0005 allows role switch (bit 0) and sniff (bit 2).
    dm_hci_write_link_policy_settings(&kPhone, 0x0005, nullptr);
    h_->run();
    EXPECT_EQ(last_sent(0x080D)->bytes, (std::vector<uint8_t>{0x0D, 0x08, 4, 0x42, 0x00, 0x05, 0x00}));
    // The table's first entry holds the link active for 10 s of idleness, then the second asks for
    // sniff. The entry gives the interval as 400 then 800, while the command carries the maximum
    // first: 20 03 is 800, 90 01 is 400.
    h_->power_table(kPhone, {{POWER_MODE_ACTIVE, 0, 0, 0, 0, 10}, {POWER_MODE_SNIFF, 400, 800, 4, 1, 0}});
    ASSERT_NE(last_up(DM_LINK_POWER_TABLE_CFM), nullptr);
    EXPECT_EQ(last_up(DM_LINK_POWER_TABLE_CFM)->bytes[12], 0);
    h_->advance_us(5000000);
    h_->acl(acl_data(0x0042));
    // 14.9 s have passed since the table was set but 9.9 s since the data, so no sniff yet. The
    // next step brings the idle time to 10.1 s.
    h_->advance_us(9900000);
    EXPECT_EQ(count_sent(0x0803), 0u);
    h_->advance_us(200000);
    ASSERT_EQ(count_sent(0x0803), 1u);
    EXPECT_EQ(last_sent(0x0803)->bytes,
              (std::vector<uint8_t>{0x03, 0x08, 10, 0x42, 0x00, 0x20, 0x03, 0x90, 0x01, 4, 0, 1, 0}));
    h_->event(mode_change(0x0042, ACL_MODE_SNIFF));
    // Data in sniff: back to active at once, then sniff again 10 s later.
    h_->acl(acl_data(0x0042));
    EXPECT_EQ(count_sent(0x0804), 1u);
    h_->event(mode_change(0x0042, ACL_MODE_ACTIVE));
    h_->advance_us(9900000);
    EXPECT_EQ(count_sent(0x0803), 1u);
    h_->advance_us(200000);
    EXPECT_EQ(count_sent(0x0803), 2u);
    // A user's sniff request while the table drives the link is refused.
    dm_hci_sniff_mode(&kPhone, 800, 400, 4, 1, nullptr);
    h_->run();
    // Status 0x0C, command disallowed.
    EXPECT_EQ(last_up(0x080F)->bytes[4], 0x0C);
    h_->event(disconnected(0x0042, 0x08));
    // Losing the link has to cancel its power timer, or the timer would fire for a record that no
    // longer exists.
    EXPECT_EQ(dm_acl_timer_count(), 0u);
}

// The clock is put at 4289967296, so 10 s later is 5000000 once 32 bits wrap. A plain comparison
// of now against that deadline would sniff at once, which the check at 9.9 s catches; the one at
// 10.1 s catches a count that never ends.
TEST_F(DmAcl, idle_time_counts_on_across_the_wrap_of_the_microsecond_clock) {
    h_->connect_incoming(0x0042, kPhone);
    dm_state.dm_hci_cmd_credits = 20;
    dm_hci_write_link_policy_settings(&kPhone, 0x0005, nullptr);
    h_->run();
    h_->jump_us((1ull << 32) - fake_now_us() - 5000000);  // 5 s before the 32-bit clock wraps
    h_->power_table(kPhone, {{POWER_MODE_ACTIVE, 0, 0, 0, 0, 10}, {POWER_MODE_SNIFF, 400, 800, 4, 1, 0}});
    h_->advance_us(9900000);
    EXPECT_EQ(count_sent(0x0803), 0u);
    h_->advance_us(200000);
    EXPECT_EQ(count_sent(0x0803), 1u);
    h_->event(disconnected(0x0042, 0x13));
}

// Authentication enable is a controller-wide setting, so another page started between the two
// writes would be authenticated as well. The rows are one continuous sequence, each depending on
// the state the row before left, and the page to kOther stays queued until the second write is
// answered.
TEST_F(DmAcl, bonding_with_authentication_pages_between_two_authentication_enable_writes) {
    dm_acl_user_request(&kPhone, ACL_USER_BONDING, 1);
    h_->run();
    h_->l2cap_connect(kOther, 0x0001);  // waits for the whole step
    struct Row {
        const char *name;
        std::vector<uint8_t> event;
        // An empty list means the row does not check what was sent, not that nothing was sent.
        // Otherwise it is compared as a prefix of the newest command.
        std::vector<uint8_t> sent;  // last command sent after it: opcode bytes, length, parameters
        uint8_t state;
    } rows[] = {
        {"authentication on first", {}, {0x20, 0x0C, 1, 1}, ACL_ST_AUTH_ON_SENT},
        {"then the page", command_complete(0x0C20, {0}), {}, ACL_ST_PAGING_AUTH},
        {"an incoming request meanwhile", conn_request(kOther), {0x0A, 0x04, 7}, ACL_ST_PAGING_AUTH},
        {"connected: authentication off, page 1 read", conn_complete(0, 0x0042, kPhone), {0x1C, 0x04, 3, 0x42, 0, 1},
         ACL_ST_AUTH_OFF_AFTER},
        {"page 1 answered", ext_features(0, 0x0042, 1, 0), {}, 0xC3},
        {"authentication off written", command_complete(0x0C20, {0}), {0x05, 0x04, 13}, ACL_ST_CONNECTED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.event.empty()) h_->event(r.event);
        AclLink *link = dm_acl_find(&kPhone, ACL_FIND_ANY);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->state, r.state);
        if (!r.sent.empty()) {
            const LinkSend &last = fake_link_sent.back();
            ASSERT_GE(last.bytes.size(), r.sent.size());
            EXPECT_EQ(std::vector<uint8_t>(last.bytes.begin(), last.bytes.begin() + r.sent.size()), r.sent);
        }
    }
    // The row that connects sees the page 1 read as the newest command, so the write that turns
    // authentication off is proved by this count.
    EXPECT_EQ(count_sent(0x0C20), 2u);
    // The prefix in the last row stops after the length byte, so the address is checked here.
    EXPECT_EQ(fake_link_sent[fake_link_sent.size() - 1].bytes[3], addr_bytes(kOther)[0]);  // the next page
    ASSERT_NE(last_sent(0x040A), nullptr);
    // Reason 0x38, host busy with pairing: the incoming request arrived during the authenticated
    // page.
    EXPECT_EQ(last_sent(0x040A)->bytes.back(), 0x38);
}

// A link made without authentication is dropped and paged again with it on. The connection
// manager's use does not prevent that, but L2CAP's does, since its channels would be lost with the
// link.
TEST_F(DmAcl, bonding_a_legacy_peer_makes_the_link_again_with_authentication_unless_l2cap_holds_it) {
    struct Case {
        const char *name;
        uint8_t other_user;
        bool again;
    } cases[] = {{"no other user", 0, true}, {"the connection manager", ACL_USER_CM, true}, {"L2CAP", ACL_USER_L2CAP, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the L2CAP row, which expects no Disconnect, would find the one from an
        // earlier row.
        fake_link_sent.clear();
        h_->connect_incoming(0x0042, kPhone);  // page 1 without simple pairing
        dm_state.dm_hci_cmd_credits = 20;
        AclLink *link = dm_acl_find(&kPhone, ACL_FIND_CONNECTED);
        ASSERT_NE(link, nullptr);
        // Overwrites the whole user mask, so that the row alone decides who holds the link.
        link->users = c.other_user;
        dm_acl_user_request(&kPhone, ACL_USER_BONDING, 2);
        h_->run();
        if (!c.again) {
            EXPECT_EQ(link->state, ACL_ST_CONNECTED);
            EXPECT_EQ(last_sent(0x0406), nullptr);
            h_->event(disconnected(0x0042, 0x13));
            continue;
        }
        EXPECT_EQ(link->state, ACL_ST_DISCONNECTING_AUTH);
        ASSERT_NE(last_sent(0x0406), nullptr);
        EXPECT_EQ(last_sent(0x0406)->bytes.back(), 0x13);
        h_->event(disconnected(0x0042, 0x16));
        // Looked up again rather than reusing the pointer, as the disconnection may have replaced
        // the record. It must exist and still carry the bonding user, because the new page is made
        // on its behalf.
        link = dm_acl_find(&kPhone, ACL_FIND_ANY);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->state, ACL_ST_AUTH_ON_SENT);
        EXPECT_TRUE(link->users & ACL_USER_BONDING);
        EXPECT_EQ(fake_link_sent.back().bytes, (std::vector<uint8_t>{0x20, 0x0C, 1, 1}));
        // The bonding gives up: the page fails, authentication goes off, the record goes.
        link->users = 0;
        // The order matters: the answered write starts the page, the failed page starts the write
        // that turns authentication off, and that write's answer frees the record.
        h_->event(command_complete(0x0C20, {0}));
        h_->event(conn_complete(0x04, 0, kPhone));
        h_->event(command_complete(0x0C20, {0}));
        EXPECT_EQ(dm_acl_record_count(), 0u);
    }
}

TEST_F(DmAcl, failed_authenticated_page_turns_authentication_off_and_frees_the_record) {
    dm_acl_user_request(&kPhone, ACL_USER_BONDING, 1);
    h_->run();
    h_->event(command_complete(0x0C20, {0}));
    h_->event(conn_complete(0x04, 0, kPhone));
    // The record outlives the failed page because authentication is still on in the controller; it
    // is released once the write of 0 is answered.
    EXPECT_EQ(dm_acl_find(&kPhone, ACL_FIND_ANY)->state, ACL_ST_AUTH_OFF_FAILED);
    EXPECT_EQ(fake_link_sent.back().bytes, (std::vector<uint8_t>{0x20, 0x0C, 1, 0}));
    dm_acl_find(&kPhone, ACL_FIND_ANY)->users = 0;  // the security manager gave up meanwhile
    h_->event(command_complete(0x0C20, {0}));
    EXPECT_EQ(dm_acl_record_count(), 0u);
}

// A role switch asked for in sniff is held back: Exit Sniff goes first and the switch follows when
// the controller reports active mode. One switch can wait per link, and a second request is
// refused at once.
TEST_F(DmAcl, role_switch_waits_for_active_mode_and_link_policy_keeps_its_settings) {
    h_->connect_incoming(0x0042, kPhone);
    dm_state.dm_hci_cmd_credits = 20;
    dm_hci_sniff_mode(&kPhone, 800, 400, 4, 1, nullptr);
    h_->run();
    ASSERT_EQ(count_sent(0x0803), 1u);
    h_->event(mode_change(0x0042, ACL_MODE_SNIFF));
    dm_hci_switch_role(&kPhone, 0, nullptr);
    h_->run();
    EXPECT_EQ(count_sent(0x080B), 0u);
    EXPECT_EQ(count_sent(0x0804), 1u);  // out of sniff first
    dm_hci_switch_role(&kPhone, 0, nullptr);
    h_->run();
    ASSERT_NE(last_up(0x0813), nullptr);
    EXPECT_EQ(last_up(0x0813)->bytes[4], 0x32);  // one is already waiting
    h_->event(mode_change(0x0042, ACL_MODE_ACTIVE));
    ASSERT_EQ(count_sent(0x080B), 1u);
    EXPECT_EQ(last_sent(0x080B)->bytes, cat(cat({0x0B, 0x08, 7}, addr_bytes(kPhone)), {0}));
    h_->event(role_change(kPhone, 0));
    // The link was accepted as slave, as happens for a lone incoming link, so this flag changes
    // with the role event.
    EXPECT_FALSE(dm_acl_find(&kPhone, ACL_FIND_CONNECTED)->flags & ACL_FLAG_SLAVE);
    dm_hci_switch_role(&kOther, 0, nullptr);
    h_->run();
    EXPECT_EQ(last_up(0x0813)->bytes[4], DM_STATUS_UNKNOWN_CONNECTION);

    struct Policy {
        uint16_t settings;
        std::vector<uint8_t> sent;  // empty: nothing written
    } policies[] = {
        {0x0005, {0x0D, 0x08, 4, 0x42, 0, 0x05, 0}},
        {DM_LINK_POLICY_KEEP, {}},
        {0x0001, {0x0D, 0x08, 4, 0x42, 0, 0x01, 0}},
    };
    for (const Policy &p : policies) {
        // Cleared for each row, or the "keep" row would find the write made by the row before it.
        fake_link_sent.clear();
        dm_hci_write_link_policy_settings(&kPhone, p.settings, nullptr);
        h_->run();
        if (p.sent.empty()) {
            EXPECT_EQ(last_sent(0x080D), nullptr) << p.settings;
        } else {
            ASSERT_NE(last_sent(0x080D), nullptr) << p.settings;
            EXPECT_EQ(last_sent(0x080D)->bytes, p.sent);
        }
    }
    h_->event(disconnected(0x0042, 0x13));
}

// Covers the cache's whole life: written by request, used by both the name request and the page,
// refreshed by an inquiry, then cleared.
TEST_F(DmAcl, page_parameters_come_from_the_cache) {
    dm_write_cached_page_mode(&kPhone, 1, 1, nullptr);
    dm_write_cached_clock_offset(&kPhone, 0x1234, nullptr);
    dm_hci_remote_name_request(&kPhone, nullptr);
    h_->run();
    // The cached offset 0x1234 goes out as 34 92, that is 0x9234: bit 15 is set to tell the
    // controller that the offset is valid.
    EXPECT_EQ(last_sent(0x0419)->bytes, cat(cat({0x19, 0x04, 10}, addr_bytes(kPhone)), {1, 1, 0x34, 0x92}));
    h_->l2cap_connect(kPhone, 0x1001);
    EXPECT_EQ(last_sent(0x0405)->bytes, cat(cat({0x05, 0x04, 13}, addr_bytes(kPhone)), {0x18, 0xCC, 1, 1, 0x34, 0x92, 0}));
    // An inquiry result updates the entry it has; it adds none.
    std::vector<uint8_t> inquiry = cat(cat({0x02, 15, 2}, addr_bytes(kPhone)), {2, 0, 0, 0x0C, 0x02, 0x5A, 0x21, 0x00});
    inquiry = cat(cat(inquiry, addr_bytes(kOther)), {2, 0, 0, 0x0C, 0x02, 0x5A, 0x21, 0x00});
    inquiry[1] = (uint8_t)(inquiry.size() - 2);
    h_->event(inquiry);
    // Still one entry: the phone's was updated and kOther, which had none, was not added.
    EXPECT_EQ(dm_acl_cache_count(), 1u);
    h_->event(conn_complete(0x04, 0, kPhone));
    dm_hci_remote_name_request(&kPhone, nullptr);
    h_->run();
    // The inquiry replaced both page mode values and the offset; 0x0021 with the valid bit is
    // 0x8021, sent as 21 80.
    EXPECT_EQ(last_sent(0x0419)->bytes, cat(cat({0x19, 0x04, 10}, addr_bytes(kPhone)), {2, 0, 0x21, 0x80}));
    dm_clear_param_cache(&kPhone, nullptr);
    // The second clear finds no entry and is answered with 0x0C instead of 0.
    dm_clear_param_cache(&kPhone, nullptr);
    h_->run();
    std::vector<uint8_t> statuses;
    for (const auto &m : fake_up)
        if (m.type() == DM_CLEAR_PARAM_CACHE_CFM) statuses.push_back(m.bytes[4]);
    EXPECT_EQ(statuses, (std::vector<uint8_t>{0, 0x0C}));
}

// Bit 0 of the mode chooses between the two pairs of opened and closed indications. Bit 2 is set
// in both rows to check that it is kept independently: the confirmations carry 5 and 4.
TEST_F(DmAcl, indication_mode_selects_the_link_indications_and_detach_uses_its_reason) {
    struct Case {
        uint32_t mode;
        uint16_t opened, closed;
        // A plain function pointer suffices because the lambdas capture nothing; kPhone is at
        // namespace scope.
        void (*leave)();
        uint8_t reason;
    } cases[] = {
        {1, DM_ACL_OPENED_STATUS_IND, DM_ACL_CLOSED_STATUS_IND, [] { dm_acl_close(&kPhone, nullptr); }, 0x13},
        {0, DM_ACL_OPENED_IND, DM_ACL_CLOSED_IND, [] { dm_acl_detach(&kPhone, 0x05, nullptr); }, 0x05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        dm_set_acl_ind_mode(c.mode | 4, nullptr);
        h_->run();
        ASSERT_NE(last_up(DM_SET_ACL_IND_MODE_CFM), nullptr);
        EXPECT_EQ(last_up(DM_SET_ACL_IND_MODE_CFM)->bytes[4], c.mode | 4);
        EXPECT_TRUE(dm_acl_ind_mode_has(4));
        dm_acl_open(&kPhone, nullptr);
        h_->run();
        h_->event(conn_complete(0, 0x0042, kPhone));
        // Status 0 merely accepts the page 1 read, so the set-up goes on waiting for the features
        // event. A non-zero status here would end it.
        h_->event(command_status(0x041C, 0));
        h_->event(ext_features(0, 0x0042, 1, 0));
        ASSERT_NE(last_up(c.opened), nullptr);
        c.leave();
        h_->run();
        ASSERT_NE(last_sent(0x0406), nullptr);
        EXPECT_EQ(last_sent(0x0406)->bytes.back(), c.reason);
        // Cleared so that the exact comparison sees just what the disconnection caused.
        fake_up.clear();
        h_->event(disconnected(0x0042, 0x16));
        EXPECT_EQ(up_types(CM_QUEUE), std::vector<uint16_t>{c.closed});
        fake_link_sent.clear();
    }
}

TEST_F(DmAcl, completed_packets_and_host_flow_control_reach_l2cap) {
    fake_up.clear();
    // Nine parameter bytes: a count of 2, then a handle and packet count for each, 3 packets on
    // 0x0042 and 1 on 0x0043. Neither handle has a link in this test, and the counts are passed up
    // all the same as one indication.
    h_->event({0x13, 9, 2, 0x42, 0x00, 3, 0x00, 0x43, 0x00, 1, 0x00});
    ASSERT_EQ(up_types(L2CAP_DM_QUEUE), std::vector<uint16_t>{DM_ACL_COMPLETED_PACKETS_IND});
    EXPECT_EQ(fake_up[0].bytes[4], 2);  // the pair blocks went with it and were freed there
    dm_state.dm_hci_cmd_credits = 20;
    // Posted straight to the queue instead of through a request function. The message is handed
    // over with the post, so the test neither reads nor frees it afterwards.
    auto *r = static_cast<DM_U8_T *>(sched_zalloc(sizeof(DM_U8_T)));
    r->type = 0x0C31;
    r->value = 1;
    sched_post(DM_QUEUE, DM_PRIM, r);
    h_->run();
    ASSERT_EQ(up_types(L2CAP_DM_QUEUE).back(), DM_ACL_FLOW_CONTROL_IND);
    EXPECT_EQ(fake_up.back().bytes[4], 1);
}

// The steps run in order on one stack with no check after each; the counts at the end show whether
// any left something behind. Early steps name handles without a record, later ones repeat a
// completion under another handle, drop the link before page 1 is answered and fail an accept.
TEST_F(DmAcl, bad_input_leaves_no_record_or_timer) {
    struct Step {
        const char *name;
        std::vector<uint8_t> event;
    } sweep[] = {
        {"disconnection of an unknown handle", disconnected(0x0999, 0x13)},
        {"mode change of an unknown handle", mode_change(0x0999, 2)},
        {"features of an unknown handle", ext_features(0, 0x0999, 1, 1)},
        {"completion without a request", conn_complete(0, 0x0043, kOther)},
        {"incoming request", conn_request(kPhone)},
        {"completion twice", conn_complete(0, 0x0042, kPhone)},
        {"completion twice", conn_complete(0, 0x0044, kPhone)},
        {"link lost in the 2.1 set-up", disconnected(0x0042, 0x08)},
        {"features after the link", ext_features(0, 0x0042, 1, 1)},
        {"incoming request", conn_request(kPhone)},
        {"page fails", conn_complete(0x08, 0x0000, kPhone)},
    };
    for (const Step &s : sweep) {
        SCOPED_TRACE(s.name);
        h_->event(s.event);
    }
    // Link lost while paging, with a power table request for it in between.
    h_->l2cap_connect(kOther, 0x1001);
    h_->power_table(kOther, {PowerTableEntry{}});
    // Result 2 instead of 0: the link is still being paged, so the table is refused and must not
    // start a timer.
    EXPECT_EQ(last_up(DM_LINK_POWER_TABLE_CFM)->bytes[12], 2);
    // A refused Create Connection gets no Connection Complete, so this status alone has to end the
    // page and free the record.
    h_->event(command_status(0x0405, 0x0C));
    EXPECT_EQ(dm_acl_record_count(), 0u);
    EXPECT_EQ(dm_acl_timer_count(), 0u);
}

}  // namespace
