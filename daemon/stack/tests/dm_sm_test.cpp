// Device-manager security against a recording link and recording users on
// the driven clock: access levels, pairing answers, the encrypt-or-drop rule
// and bonding.
#include <gtest/gtest.h>
#include <string.h>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sm.h"
#include "hci.h"
#include "hci_fakes.h"

namespace {

// The fields are lap, uap and nap. On the wire each goes out low byte first, so this address reads
// 56 34 12 78 BC 9A.
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
const BdAddr kOther = {0x654321, 0x11, 0x2233};
// The events below write the low byte of this handle and a literal 0 for the high byte, so the
// value has to stay below 0x100.
constexpr uint16_t kHandle = 0x0042;


// Places the address between head and tail. The length byte inside head is not worked out here, so
// callers must count it: {0x04, 10} is followed by 6 address bytes and 4 tail bytes.
std::vector<uint8_t> with_addr(std::vector<uint8_t> head, const BdAddr &a, const std::vector<uint8_t> &tail = {}) {
    auto b = addr_bytes(a);
    head.insert(head.end(), b.begin(), b.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}



// The result points into fake_up, so it must not be used after fake_up is cleared, nor kept while
// further messages may arrive.
std::vector<const UpMessage *> ups(uint16_t type) {
    std::vector<const UpMessage *> out;
    for (const auto &m : fake_up)
        if (m.type() == type) out.push_back(&m);
    return out;
}

template <typename T>
T *request(uint16_t type) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = type;
    return r;
}

class DmSm : public ::testing::Test {
protected:
    // Table tests call TearDown and SetUp themselves to give each row a fresh stack, so both have
    // to work when repeated within one test.
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        h_->l2cap_register();
        dm_state.dm_hci_cmd_credits = 20;  // commands go out without answers
        dm_buffer_size(0, 339, 8);
        h_->run();
    }
    void TearDown() override {
        // The harness goes before the counts are taken. A record that still exists then was
        // released neither by the test nor by the harness.
        h_.reset();
        EXPECT_EQ(dm_acl_record_count(), 0u);
        EXPECT_EQ(dm_sm_pending_count(), 0u);
        EXPECT_EQ(dm_sm_device_count(), 0u);
    }
    // Runs the stack until the request has been handled, so callers can check the effects at once.
    // The record is handed over with the post and must not be touched or freed afterwards.
    void post(void *r) {
        sched_post(DM_QUEUE, DM_PRIM, r);
        h_->run();
    }
    void mode4() {
        auto *r = request<DM_SM_SET_SEC_MODE_REQ_T>(DM_SM_SET_SEC_MODE_REQ);
        r->mode = 4;
        post(r);
        // Command Complete for opcode 0x0C56, Write Simple Pairing Mode, with status 0. The mode
        // is checked after this answer, and a failing ASSERT leaves just this helper, not the
        // calling test.
        h_->event({0x0E, 4, 5, 0x56, 0x0C, 0});
        ASSERT_EQ(dm_sm_mode(), 4);
    }
    void register_service(uint32_t protocol, uint32_t channel, uint16_t level) {
        auto *r = request<DM_SM_REGISTER_REQ_T>(DM_SM_REGISTER_REQ);
        r->protocol_id = protocol;
        r->channel = channel;
        r->security_level = level;
        post(r);
    }
    // An incoming link from a phone whose page-1 features say host simple pairing.
    AclLink *connect_ssp_phone() {
        // Connection Request: 6 address bytes, 3 of device class and link type 1 for ACL make up
        // the length of 10.
        h_->event(with_addr({0x04, 10}, kPhone, {0x0C, 0x02, 0x5A, 0x01}));
        h_->event(with_addr({0x03, 11, 0, (uint8_t)kHandle, 0}, kPhone, {1, 0}));
        // Remote extended features, page 1 of 1, with the lowest bit of the first feature byte
        // set. That bit marks the host's simple pairing support.
        h_->event({0x23, 13, 0, (uint8_t)kHandle, 0, 1, 1, 0x01, 0, 0, 0, 0, 0, 0, 0});
        AclLink *link = dm_acl_find(&kPhone, ACL_FIND_CONNECTED);
        // An EXPECT does not stop the test, so callers check the pointer again with ASSERT before
        // they use it.
        EXPECT_NE(link, nullptr);
        return link;
    }
    void access(uint32_t protocol, uint32_t channel) {
        auto *r = request<DM_SM_ACCESS_REQ_T>(DM_SM_ACCESS_REQ);
        r->queue = L2CAP_DM_QUEUE;
        r->bd_addr = kPhone;
        r->protocol_id = protocol;
        r->channel = channel;
        r->incoming = 1;
        post(r);
    }
    // Status of the last access confirm, -1 when none came.
    int access_status() const {
        auto all = ups(DM_SM_ACCESS_CFM);
        if (all.empty()) return -1;
        // Reads one unsigned byte at the field's offset, so a real status cannot be mistaken for
        // -1.
        return all.back()->bytes[offsetof(DM_SM_ACCESS_CFM_T, status)];
    }
    std::unique_ptr<StackHarness> h_;
};

// The link is already marked as encrypted, so the level and the key type decide the outcome.
// Levels 0x0202 and 0x0002 differ in bit 0x0200: with that bit, key type 4 or 3 leads to an
// authentication request, while type 5 passes. Without it, type 4 is enough.
TEST_F(DmSm, mode_4_access_needs_an_authenticated_key_only_for_protected_services) {
    struct Case {
        const char *name;
        uint16_t level;
        uint8_t key_type;
        bool auth_requested;
    } cases[] = {
        {"protected service, unauthenticated key", 0x0202, 4, true},
        {"protected service, authenticated key", 0x0202, 5, false},
        {"authentication only, unauthenticated key", 0x0002, 4, false},
        {"protected service, debug key never counts as authenticated", 0x0202, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each row first takes down the fixture left
        // by the one before. The last row is taken down by the framework.
        TearDown();
        SetUp();
        mode4();
        register_service(1, 3, c.level);
        AclLink *link = connect_ssp_phone();
        ASSERT_NE(link, nullptr);
        // Key type and encryption flag are written straight into the link record, which avoids
        // playing through a whole pairing for each row.
        link->key_type = c.key_type;
        link->flags |= ACL_FLAG_ENCRYPTED;
        fake_up.clear();
        fake_link_sent.clear();
        access(1, 3);
        // 0x0411 is Authentication Requested. While its outcome is open the access request has no
        // answer yet, hence the -1 below.
        EXPECT_EQ(count_sent(0x0411), c.auth_requested ? 1u : 0u);
        EXPECT_EQ(access_status(), c.auth_requested ? -1 : 0);
        h_->event({0x05, 4, 0, (uint8_t)kHandle, 0, 0x13});
        if (c.auth_requested) EXPECT_EQ(access_status(), 0x02);  // the link went: failed
    }
}

TEST_F(DmSm, unencrypted_ssp_link_is_dropped_after_2_s_except_for_sdp) {
    struct Case {
        const char *name;
        uint32_t protocol, channel;
        bool encrypt_at_1s;
        bool dropped;
    } cases[] = {
        {"rfcomm, never encrypted", 1, 3, false, true},
        {"rfcomm, encrypted in time", 1, 3, true, false},
        {"sdp is exempt", 0, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mode4();
        register_service(c.protocol, c.channel, 0x0002);
        AclLink *link = connect_ssp_phone();
        ASSERT_NE(link, nullptr);
        // The link has a key but no encryption flag, which is the state the time limit applies to.
        link->key_type = 4;
        fake_link_sent.clear();
        fake_up.clear();
        access(c.protocol, c.channel);
        // The clock moves 1.0 s and then 1.1 s. Encryption thus arrives inside the 2 s limit, and
        // the check at 2.1 s comes just after it.
        h_->advance_us(1000000);
        if (c.encrypt_at_1s) h_->event({0x08, 4, 0, (uint8_t)kHandle, 0, 1});
        h_->advance_us(1100000);
        // 0x0406 is Disconnect, whose last parameter is the reason. Reason 0x05 is an
        // authentication failure.
        const LinkSend *disc = last_sent(0x0406);
        EXPECT_EQ(disc != nullptr, c.dropped);
        if (disc != nullptr) EXPECT_EQ(disc->bytes.back(), 0x05);
        if (c.encrypt_at_1s) EXPECT_EQ(access_status(), 0);
        // The link is ended in each row, dropped or not, so that a still waiting access request
        // has to be answered. Any status counts here, while -1 would mean that the requester was
        // left without one.
        h_->event({0x05, 4, 0, (uint8_t)kHandle, 0, 0x05});
        EXPECT_GE(access_status(), 0);  // answered either way
    }
}

TEST_F(DmSm, pin_reply_of_length_0_is_refused_and_a_pin_is_padded) {
    h_->connect_incoming(kHandle, kPhone);
    h_->event(with_addr({0x16, 6}, kPhone));
    ASSERT_EQ(ups(0x2C17).size(), 1u);
    // pin_length stays 0, which has to turn into the negative reply 0x040E and not into a PIN
    // reply with an empty PIN.
    auto *none = request<DM_SM_PIN_REQUEST_RSP_T>(DM_SM_PIN_REQUEST_RSP);
    none->bd_addr = kPhone;
    post(none);
    ASSERT_NE(last_sent(0x040E), nullptr);
    EXPECT_EQ(count_sent(0x040D), 0u);
    // No second PIN event is fed in. The device manager still passes on this later response for
    // the same address.
    auto *pin = request<DM_SM_PIN_REQUEST_RSP_T>(DM_SM_PIN_REQUEST_RSP);
    pin->bd_addr = kPhone;
    pin->pin_length = 4;
    memcpy(pin->pin, "1234", 4);
    post(pin);
    ASSERT_NE(last_sent(0x040D), nullptr);
    std::vector<uint8_t> want = with_addr({0x0D, 0x04, 23}, kPhone, {4, '1', '2', '3', '4'});
    // The 23 parameter bytes are 6 of address, 1 of length and a 16-byte PIN field. Growing the
    // vector to 26 fills the 12 unused PIN bytes with zeros.
    want.resize(3 + 23, 0);
    EXPECT_EQ(last_sent(0x040D)->bytes, want);
    h_->event({0x05, 4, 0, (uint8_t)kHandle, 0, 0x13});
}

// HCI sends nothing of the testing group but device-under-test mode, so
// asking for debug mode fails and debug keys stay refused.
TEST_F(DmSm, debug_key_is_refused_and_never_stored) {
    struct Case {
        const char *name;
        uint16_t config;
    } cases[] = {{"debug mode off", 0}, {"debug mode asked for", SEC_CONFIG_DEBUG_MODE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto *cfg = request<DM_SM_CONFIGURE_REQ_T>(DM_SM_CONFIGURE_REQ);
        cfg->config = c.config;
        post(cfg);
        AclLink *link = connect_ssp_phone();
        ASSERT_NE(link, nullptr);
        // The phone is made a known device first. Otherwise there would be no device entry to read
        // back, and the check that nothing was stored would prove little.
        auto *add = request<DM_SM_ADD_DEVICE_REQ_T>(DM_SM_ADD_DEVICE_REQ);
        add->bd_addr = kPhone;
        post(add);
        fake_up.clear();
        fake_link_sent.clear();
        // Link Key Notification: 6 address bytes, 16 key bytes and the key type add up to 23. Type
        // 3 is the debug combination key.
        std::vector<uint8_t> note = with_addr({0x18, 23}, kPhone);
        note.insert(note.end(), 16, 0xAB);
        note.push_back(3);
        h_->event(note);
        ASSERT_NE(last_sent(0x0406), nullptr);
        EXPECT_EQ(last_sent(0x0406)->bytes.back(), 0x05);
        EXPECT_TRUE(ups(0x2C18).empty());
        // The link record can still be read here, because the disconnect has been requested but
        // its completion event is fed in further down.
        EXPECT_EQ(link->key_type, ACL_KEY_NONE);
        auto *read = request<DM_ADDR_T>(DM_SM_READ_DEVICE_REQ);
        read->bd_addr = kPhone;
        post(read);
        ASSERT_EQ(ups(0x2C2A).size(), 1u);
        // The offset is counted by hand: 4 bytes, the address, then 2 more. It has to change along
        // with the layout of the confirm.
        EXPECT_EQ(ups(0x2C2A)[0]->bytes[4 + sizeof(BdAddr) + 2], ACL_KEY_NONE);  // nothing stored
        h_->event({0x05, 4, 0, (uint8_t)kHandle, 0, 0x05});
        // The device added above outlives the link, so it is removed before TearDown expects a
        // device count of 0.
        auto *rm = request<DM_ADDR_T>(DM_SM_REMOVE_DEVICE_REQ);
        rm->bd_addr = kPhone;
        post(rm);
    }
}

TEST_F(DmSm, bonding_cancel_while_paging_cancels_the_page_and_answers_cancelled) {
    auto *bond = request<DM_ADDR_T>(DM_SM_BOND_REQ);
    bond->bd_addr = kOther;
    post(bond);
    // 0x0C12 is Delete Stored Link Key and 0x0405 is Create Connection, so bonding clears the
    // controller's old key as well as paging the device.
    EXPECT_EQ(count_sent(0x0C12), 1u);
    ASSERT_EQ(count_sent(0x0405), 1u);
    auto *cancel = request<DM_SM_BONDING_CANCEL_REQ_T>(DM_SM_BONDING_CANCEL_REQ);
    cancel->bd_addr = kOther;
    post(cancel);
    // 0x0408 is Create Connection Cancel, with the address as its sole parameter.
    ASSERT_NE(last_sent(0x0408), nullptr);
    EXPECT_EQ(last_sent(0x0408)->bytes, with_addr({0x08, 0x04, 6}, kOther));
    // The cancelled page still ends in a Connection Complete, here with status 0x02 and handle 0.
    // One bonding confirm must have come by then, not one for the cancel and another for the
    // failed page.
    h_->event(with_addr({0x03, 11, 0x02, 0, 0}, kOther, {1, 0}));  // the page ends cancelled
    auto done = ups(0x2C29);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->bytes[4 + sizeof(BdAddr)], 2);
}

// No link to kOther exists, so there is no user to ask. Each question needs exactly one negative
// reply, because the controller would otherwise wait for its answer.
TEST_F(DmSm, questions_for_unknown_addresses_get_negative_replies_and_leave_nothing) {
    struct Case {
        const char *name;
        std::vector<uint8_t> event;
        uint16_t reply;
    } cases[] = {
        {"pin request", with_addr({0x16, 6}, kOther), 0x040E},
        {"link key request", with_addr({0x17, 6}, kOther), 0x040C},
        {"io capability request", with_addr({0x31, 6}, kOther), 0x0434},
        {"user confirmation", with_addr({0x33, 10}, kOther, {1, 2, 3, 4}), 0x042D},
        {"passkey request", with_addr({0x34, 6}, kOther), 0x042F},
        {"remote oob request", with_addr({0x35, 6}, kOther), 0x0433},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_link_sent.clear();
        h_->event(c.event);
        EXPECT_EQ(count_sent(c.reply), 1u);
    }
    h_->event({0x06, 3, 0, 0x77, 0});  // authentication complete for no link
    // Encryption Change for the same unknown handle 0x0077. Neither event may create a pending
    // entry.
    h_->event({0x08, 4, 0, 0x77, 0, 1});
    EXPECT_EQ(dm_sm_pending_count(), 0u);
}

// An outgoing link for a service that wants authentication is paged with
// authentication enabled in simple pairing mode, at the configured level.
TEST_F(DmSm, outgoing_link_for_an_authenticated_service_is_paged_with_authentication_on) {
    struct Case {
        const char *name;
        bool ssp_mode;
        uint16_t level;
        bool auth_on;
    } cases[] = {
        {"outgoing authentication", true, 0x0010, true},
        {"outgoing encryption", true, 0x0020, true},
        {"authorisation only", true, 0x0008, false},
        {"not in simple pairing mode", false, 0x0010, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.ssp_mode) mode4();
        auto *cfg = request<DM_SM_CONFIGURE_REQ_T>(DM_SM_CONFIGURE_REQ);
        cfg->pairing_mode = 1;
        post(cfg);
        // This entry shares protocol 0 with the service under test but has another channel, so a
        // lookup by protocol alone could pick the wrong level.
        register_service(0, 0x0019, 0);  // another service, no level
        auto *out = request<DM_SM_REGISTER_OUTGOING_REQ_T>(DM_SM_REGISTER_OUTGOING_REQ);
        out->bd_addr = kOther;
        out->protocol_id = 0;
        out->remote_channel = 0x0017;
        out->security_level = c.level;
        post(out);
        // Clears the commands of the set-up, so that the counts below cover the connection attempt
        // alone.
        fake_link_sent.clear();
        h_->l2cap_connect(kOther, 0x0017);
        // 0x0C20 is Write Authentication Enable. Levels 0x0010 and 0x0020 call for it, while
        // 0x0008 does not, and neither does 0x0010 without simple pairing mode.
        const LinkSend *enable = last_sent(0x0C20);
        EXPECT_EQ(enable != nullptr, c.auth_on);
        if (enable != nullptr) {
            EXPECT_EQ(enable->bytes.back(), 1);
            EXPECT_EQ(count_sent(0x0405), 0u);  // paging waits for it
            // The command's successful completion releases the held page. In the other rows the
            // page has already gone out, so the count below is 1 in both cases.
            h_->event({0x0E, 4, 5, 0x20, 0x0C, 0});
        }
        EXPECT_EQ(count_sent(0x0405), 1u);
    }
}

}  // namespace
